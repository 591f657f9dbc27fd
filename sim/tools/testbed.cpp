#include "testbed.h"

#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <qxapi/driver.h>
#include <umockdev.h>

#include "ses_nodes.h"

namespace qxsim::tools {

namespace {

namespace fs = std::filesystem;
using Record = SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER;

// Far above any management transfer; a larger length is a broken record, not a request to copy it.
constexpr uint32_t kMaxTransfer = 16u << 20;

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

template <typename T>
T field(const UMockdevIoctlData* data, size_t offset) {
  T value;
  std::memcpy(&value, data->data + offset, sizeof value);
  return value;
}

bool resolve(UMockdevIoctlData* data, size_t offset, size_t length, UMockdevIoctlData** out) {
  GError* error = nullptr;
  *out = umockdev_ioctl_data_resolve(data, offset, length, &error);
  if (error) g_error_free(error);
  return *out != nullptr;
}

// The States whose clients may still call back: a client finalised on umockdev's thread while a State is
// destroyed must find it gone instead of touching freed memory.
std::mutex liveStatesMutex;
std::set<const void*> liveStates;

}  // namespace

struct Testbed::State {
  Machine& machine;
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  std::string root;

  bool trace = false;  // QXSIM_TRACE: one line per descriptor opened or closed and per ioctl, on stderr

  // The firmware's clock follows the wall: background activities advance while programs run.
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  uint64_t secondsGiven = 0;
  void advanceClock();

  // The host's block devices (null: none), served by their own handler.
  const HostView* host = nullptr;
  UMockdevIoctlBase* hostHandler = nullptr;
  std::map<std::string, std::string> hostDisks;  // disk name by device path
  void addHost();
  void serveHost(UMockdevIoctlClient* client);
  static gboolean onHostIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state);

  std::mutex mutex;
  std::map<std::string, Node*> nodes;           // by device path
  std::map<UMockdevIoctlClient*, int> handles;  // machine handle of each open descriptor
  std::vector<SesNode> ses;                     // the enclosures' SES devices, served here

  explicit State(Machine& m) : machine(m) {
    std::lock_guard live(liveStatesMutex);
    liveStates.insert(this);
  }
  ~State() {
    if (testbed) g_object_unref(testbed);  // stops the worker and removes the testbed's files
    {
      // Clients still alive keep their weak references (one may be finalising right now, its reference
      // already gone); they find this State no longer live and do nothing.
      std::lock_guard live(liveStatesMutex);
      liveStates.erase(this);
      std::lock_guard lock(mutex);
      for (const auto& [client, handle] : handles) machine.close(handle);
      handles.clear();
    }
    if (handler) g_object_unref(handler);
    if (hostHandler) g_object_unref(hostHandler);
  }

  int handleOf(UMockdevIoctlClient* client, Node*& node);
  bool release(UMockdevIoctlClient* client, const char* why);
  void serve(UMockdevIoctlClient* client);
  bool serveSes(UMockdevIoctlClient* client);
  static int resolveRecord(UMockdevIoctlData* arg, bool passThrough, void** local);
  static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state);
  static void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state);
  static void onFinalized(gpointer state, GObject* client);
};

int Testbed::State::handleOf(UMockdevIoctlClient* client, Node*& node) {
  std::lock_guard lock(mutex);
  const std::string path = umockdev_ioctl_client_get_devnode(client);
  auto n = nodes.find(path);
  if (n == nodes.end()) return -ENODEV;
  node = n->second;
  auto h = handles.find(client);
  if (h != handles.end()) return h->second;
  const int handle = machine.open(node->device(), path);
  if (trace)
    std::fprintf(stderr, "qxsim: open %s client %p -> handle %d\n", path.c_str(), static_cast<void*>(client),
                 handle);
  if (handle < 0) return handle;
  handles[client] = handle;
  // umockdev 0.17.16 never emits client-vanished and reuses a freed client's
  // address for the next descriptor: the handle dies with the client object.
  g_object_weak_ref(G_OBJECT(client), State::onFinalized, this);
  return handle;
}

// Closes the client's machine handle; false when it had none.
bool Testbed::State::release(UMockdevIoctlClient* client, const char* why) {
  std::lock_guard lock(mutex);
  auto h = handles.find(client);
  if (h == handles.end()) return false;
  if (trace)
    std::fprintf(stderr, "qxsim: close handle %d (client %p %s)\n", h->second, static_cast<void*>(client),
                 why);
  machine.close(h->second);
  handles.erase(h);
  return true;
}

void Testbed::State::advanceClock() {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  uint32_t due = 0;
  {
    std::lock_guard lock(mutex);
    const uint64_t now = static_cast<uint64_t>(elapsed.count());
    if (now <= secondsGiven) return;
    due = static_cast<uint32_t>(now - secondsGiven);
    secondsGiven = now;
  }
  for (size_t i = 0; i < machine.adapterCount(); ++i) machine.adapter(i).storage().advanceClock(due);
}

// One ioctl of a client. Every request ends here with a completion: a
// request left to umockdev would reach the empty backing file (request 1 is
// FIBMAP there) instead of failing as the driver does.
void Testbed::State::serve(UMockdevIoctlClient* client) {
  if (serveSes(client)) return;
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  Node* node = nullptr;
  const int handle = handleOf(client, node);
  if (handle < 0) {
    umockdev_ioctl_client_complete(client, -1, -handle);
    return;
  }
  const NodeKind kind = node->kind();
  const bool passThrough = (kind == NodeKind::Character &&
                            (request == QX_IOCTL_CHAR_COMMAND || request == QX_IOCTL_CHAR_IDENTIFY)) ||
                           (kind == NodeKind::VirtualDevice &&
                            (request == QX_IOCTL_VIRTUAL_COMMAND || request == QX_IOCTL_VIRTUAL_IDENTIFY));
  const bool sgIo = kind != NodeKind::Character && request == kSgIo;

  void* local = nullptr;
  if (passThrough || sgIo) {
    const int err = resolveRecord(umockdev_ioctl_client_get_arg(client), passThrough, &local);
    if (err) {
      umockdev_ioctl_client_complete(client, -1, err);
      return;
    }
  }
  advanceClock();
  // Requests the node does not know go to the machine without an argument; it answers ENOTTY.
  const int rc = machine.ioctl(handle, request, local);
  const int err = rc < 0 ? errno : 0;
  if (trace)
    std::fprintf(stderr, "qxsim: ioctl %s handle %d request %#lx -> %d errno %d\n", node->path().c_str(),
                 handle, request, rc, err);
  umockdev_ioctl_client_complete(client, rc, err);
}

// An ioctl on an enclosure's SES node, answered from its adapter's model; false for other nodes.
bool Testbed::State::serveSes(UMockdevIoctlClient* client) {
  const std::string path = umockdev_ioctl_client_get_devnode(client);
  auto n = std::find_if(ses.begin(), ses.end(), [&](const SesNode& e) { return e.path == path; });
  if (n == ses.end()) return false;
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  void* local = nullptr;
  int err = 0;
  if (request == kSgIo) {
    err = resolveRecord(arg, false, &local);
  } else if (request == SG_GET_VERSION_NUM || request == SG_EMULATED_HOST) {
    UMockdevIoctlData* value = nullptr;
    if (field<uintptr_t>(arg, 0) == 0 || !resolve(arg, 0, sizeof(int), &value)) err = EFAULT;
    if (value) local = value->data;
  }
  const int rc = err ? -1 : serveSesIoctl(*n, request, local, err);
  if (trace)
    std::fprintf(stderr, "qxsim: ioctl %s (SES) request %#lx -> %d errno %d\n", path.c_str(), request, rc,
                 err);
  umockdev_ioctl_client_complete(client, rc, err);
  return true;
}

// Brings the client's record and the buffers it points at into this
// process. The record's pointers are resolved in place: they then point at
// local copies, which umockdev writes back (with the client's own pointers)
// on completion. Returns 0 or the errno the driver would give.
int Testbed::State::resolveRecord(UMockdevIoctlData* arg, bool passThrough, void** local) {
  struct Buffer {
    size_t pointerAt;
    uint32_t length;
  };
  std::vector<Buffer> buffers;
  UMockdevIoctlData* record = nullptr;
  if (field<uintptr_t>(arg, 0) == 0) return EFAULT;
  if (passThrough) {
    if (!resolve(arg, 0, sizeof(Record), &record)) return EFAULT;
    Record r;
    std::memcpy(&r, record->data, sizeof r);
    buffers.push_back({offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer), r.sptd.DataTransferLength});
  } else {
    if (!resolve(arg, 0, sizeof(sg_io_hdr_t), &record)) return EFAULT;
    sg_io_hdr_t h;
    std::memcpy(&h, record->data, sizeof h);
    // The driver's scatter lists are not emulated; the library sends one buffer.
    if (h.iovec_count != 0) return EINVAL;
    buffers.push_back({offsetof(sg_io_hdr_t, cmdp), h.cmd_len});
    buffers.push_back({offsetof(sg_io_hdr_t, dxferp), h.dxfer_len});
    buffers.push_back({offsetof(sg_io_hdr_t, sbp), h.mx_sb_len});
  }
  for (const Buffer& b : buffers) {
    if (b.length == 0 || field<uintptr_t>(record, b.pointerAt) == 0) continue;
    if (b.length > kMaxTransfer) return EINVAL;
    UMockdevIoctlData* child = nullptr;
    if (!resolve(record, b.pointerAt, b.length, &child)) return EFAULT;
  }
  *local = record->data;
  return 0;
}

gboolean Testbed::State::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state) {
  static_cast<State*>(state)->serve(client);
  return TRUE;
}

// Later umockdev releases announce a closed descriptor; the weak reference stays for those that do not.
void Testbed::State::onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state) {
  auto* s = static_cast<State*>(state);
  if (s->release(client, "vanished")) g_object_weak_unref(G_OBJECT(client), State::onFinalized, s);
}

void Testbed::State::onFinalized(gpointer state, GObject* client) {
  std::lock_guard live(liveStatesMutex);
  if (liveStates.count(state) == 0) return;
  static_cast<State*>(state)->release(reinterpret_cast<UMockdevIoctlClient*>(client), "finalized");
}

// --- The host's block devices ---------------------------------------------------

// Lays the host's sysfs entries and /dev nodes and attaches the disks' nodes to the host handler.
void Testbed::State::addHost() {
  for (const auto& dir : host->sysfsDirectories()) fs::create_directories(root + dir);
  for (const auto& f : host->sysfsFiles()) writeFile(root + f.path, f.content);
  for (const auto& [path, target] : host->sysfsLinks()) {
    fs::create_directories(fs::path(root + path).parent_path());
    fs::create_symlink(target, root + path);
  }
  hostHandler = umockdev_ioctl_base_new();
  g_signal_connect(hostHandler, "handle-ioctl", G_CALLBACK(State::onHostIoctl), this);
  const std::string socketDir = root + "/ioctl";
  for (const auto& n : host->nodes()) {
    if (fs::exists(root + n.path))
      throw std::runtime_error("the host's node " + n.path + " is the machine's too");
    writeFile(root + n.path, "");
    // umockdev's record of a node's numbers (dev/.node/NAME, slashes as underscores): stat shows a device.
    std::string record = n.path.substr(std::string("/dev/").size());
    for (char& c : record)
      if (c == '/') c = '_';
    fs::create_directories(root + "/dev/.node");
    fs::create_symlink(std::to_string(n.major) + ":" + std::to_string(n.minor),
                       root + "/dev/.node/" + record);
    if (n.disk.empty()) continue;
    if (socketDir.size() + n.path.size() >= sizeof(sockaddr_un{}.sun_path))
      throw std::runtime_error("the testbed path " + root + " is too long for umockdev's sockets");
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, n.path.c_str(), hostHandler, &error)) {
      std::string what = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      throw std::runtime_error("umockdev cannot serve " + n.path + ": " + what);
    }
    hostDisks[n.path] = n.disk;
  }
}

// One ioctl on a host disk: the serial queries, answered by the host view like the kernel's drivers.
void Testbed::State::serveHost(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  const std::string path = umockdev_ioctl_client_get_devnode(client);
  auto disk = hostDisks.find(path);
  if (disk == hostDisks.end()) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  void* local = nullptr;
  int err = 0;
  if (request == kSgIo) {
    err = resolveRecord(arg, false, &local);
  } else if (request == HDIO_GET_MULTCOUNT || request == HDIO_GET_IDENTITY) {
    UMockdevIoctlData* buffer = nullptr;
    if (field<uintptr_t>(arg, 0) == 0 ||
        !resolve(arg, 0, request == HDIO_GET_IDENTITY ? 512 : sizeof(long), &buffer))
      err = EFAULT;
    else
      local = buffer->data;
  }
  if (err) {
    umockdev_ioctl_client_complete(client, -1, err);
    return;
  }
  errno = 0;
  const int rc = local ? host->ioctl(disk->second, request, local) : (errno = ENOTTY, -1);
  const int answerErr = rc < 0 ? errno : 0;
  if (trace)
    std::fprintf(stderr, "qxsim: host ioctl %s request %#lx -> %d errno %d\n", path.c_str(), request, rc,
                 answerErr);
  umockdev_ioctl_client_complete(client, rc, answerErr);
}

gboolean Testbed::State::onHostIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state) {
  static_cast<State*>(state)->serveHost(client);
  return TRUE;
}

Testbed::Testbed(Machine& machine, const HostView* host) : state_(std::make_unique<State>(machine)) {
  State& s = *state_;
  s.host = host;
  const char* trace = std::getenv("QXSIM_TRACE");
  s.trace = trace && *trace;
  s.testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(s.testbed);
  s.root = root;
  g_free(root);

  Presentation p = machine.nodes();
  s.ses = sesNodes(machine, p);
  presentSesNodes(s.ses, p);
  const std::string socketDir = s.root + "/ioctl";
  for (const auto& d : p.devices)
    if (socketDir.size() + d.path.size() >= sizeof(sockaddr_un{}.sun_path))
      throw std::runtime_error("the testbed path " + s.root +
                               " is too long for umockdev's sockets; use a shorter TMPDIR");

  s.handler = umockdev_ioctl_base_new();
  g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(State::onIoctl), &s);
  g_signal_connect(s.handler, "client-vanished", G_CALLBACK(State::onVanished), &s);

  for (const auto& d : p.devices) {
    const std::string name = d.path.substr(std::string("/dev/").size());
    const std::string numbers = std::to_string(::major(d.device)) + ":" + std::to_string(::minor(d.device));
    const char* subsystem = ::major(d.device) == kSgMajor ? "scsi_generic" : "qx";
    gchar* syspath =
        umockdev_testbed_add_device(s.testbed, subsystem, name.c_str(), nullptr, "dev", numbers.c_str(),
                                    nullptr, "DEVNAME", d.path.c_str(), nullptr);
    if (!syspath) throw std::runtime_error("umockdev refused the device " + d.path);
    g_free(syspath);
    // umockdev records the node's numbers; the node itself must exist for open and stat to be redirected.
    const fs::path node = s.root + d.path;
    if (!fs::exists(node)) writeFile(node, "");
  }
  for (const auto& dir : p.directories) fs::create_directories(s.root + dir);
  for (const auto& f : p.files) writeFile(s.root + f.path, f.content);
  if (host) s.addHost();
  writeFile(s.root + kSentinelPath,
            std::string("qxsim testbed, ") + (sizeof(void*) == 8 ? "64" : "32") + "-bit\n");

  {
    std::lock_guard lock(s.mutex);
    for (Node* n : machine.devices())
      if (!n->removed()) s.nodes[n->path()] = n;
  }
  for (const auto& d : p.devices) {
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(s.testbed, d.path.c_str(), s.handler, &error)) {
      std::string what = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      throw std::runtime_error("umockdev cannot serve " + d.path + ": " + what);
    }
  }
}

Testbed::~Testbed() = default;

std::string Testbed::root() const { return state_->root; }

}  // namespace qxsim::tools
