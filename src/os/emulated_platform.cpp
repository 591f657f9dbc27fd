/*
 * Runs the library against a make-believe machine: files lie below a temporary root, device nodes
 * exist only in a table, and calls on them go to a DeviceBackend. A path is normalised, then
 * looked up among the injected faults and virtual nodes, and only then reaches the real file
 * system. After shareDevices, a forked process sends its device calls over a Unix socket to the
 * process that shared them, where DeviceServer runs them on the backend. mutex_ guards the tables
 * and is let go before a local backend call. Shared memory is the real kernel's, kept apart by a
 * prefix for each instance.
 */
#include "os/emulated_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <poll.h>
#include <pthread.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <qxapi/driver.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace qx::os {

namespace {
// Numbers the platforms made in one process, so that two of them never build the same IPC prefix.
std::atomic<unsigned> instanceCounter{0};

// Shared mode: the calls and the data of an ioctl as they travel.
enum : uint32_t { kOpOpen = 1, kOpClose = 2, kOpIoctl = 3 };
constexpr uint32_t kMaxRegion = 32u << 20;  // far above any management transfer

// The client process whose calls this thread serves, or 0 on a thread that serves none;
// requestingProcess turns 0 into the caller's own pid.
thread_local pid_t servingFor = 0;

// Serving threads hold it shared while they work; fork waits for them, so a child never inherits a lock
// (an allocator's among them) that one of them held.
std::shared_mutex forkGate;
// The fork handler that runs before the fork: the exclusive lock is granted only when no serving
// thread holds the gate shared.
void closeForkGate() { forkGate.lock(); }
// Runs after the fork in both the parent and the child, since each has its own copy of the locked
// gate.
void openForkGate() { forkGate.unlock(); }

// Repeats until all bytes are out, because a stream socket may take only part of them.
// MSG_NOSIGNAL turns a vanished peer into a false result instead of a SIGPIPE that would end the
// process.
bool sendAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// True only when the full length arrived. A recv result of 0 means the peer closed, so a value cut
// off in the middle counts as a failure too.
bool receiveAll(int fd, void* data, size_t length) {
  auto* p = static_cast<uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::recv(fd, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Values travel as raw bytes in host order, which works because both ends are forks of one program
// on one machine.
template <typename T>
bool sendValue(int fd, T v) {
  return sendAll(fd, &v, sizeof v);
}
template <typename T>
bool receiveValue(int fd, T& v) {
  return receiveAll(fd, &v, sizeof v);
}

// Writes the count, then a length and the bytes for each region. Two regions of 3 and 0 bytes take
// 4 + (4 + 3) + (4 + 0) = 15 bytes on the wire.
bool sendRegions(int fd, const std::vector<std::vector<uint8_t>>& regions) {
  if (!sendValue<uint32_t>(fd, static_cast<uint32_t>(regions.size()))) return false;
  for (const auto& r : regions)
    if (!sendValue<uint32_t>(fd, static_cast<uint32_t>(r.size())) || !sendAll(fd, r.data(), r.size()))
      return false;
  return true;
}

bool receiveRegions(int fd, std::vector<std::vector<uint8_t>>& regions) {
  uint32_t count = 0;
  // The limit is checked before anything is allocated. The largest request that layoutOf describes
  // needs four regions: the SG_IO record and its three buffers.
  if (!receiveValue(fd, count) || count > 8) return false;
  regions.assign(count, {});
  for (auto& r : regions) {
    uint32_t length = 0;
    if (!receiveValue(fd, length) || length > kMaxRegion) return false;
    r.resize(length);
    if (!receiveAll(fd, r.data(), length)) return false;
  }
  return true;
}

// Where an ioctl's argument keeps its data: the record and the buffers its pointers name.
struct ArgLayout {
  // Stays 0 for a null argument or an unknown request; the record region then travels empty and
  // the backend gets a null argument.
  size_t recordSize = 0;
  struct Buffer {
    // Byte offset, within the record, of the pointer that names this buffer.
    size_t pointerAt;
    size_t length;
  };
  std::vector<Buffer> buffers;
};

// Copies the field out instead of casting, because the record may sit in a byte vector where
// alignment and type give no right to read it directly.
template <typename T>
T fieldOf(const void* record, size_t at) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(record) + at, sizeof v);
  return v;
}

// False for an argument that cannot travel (a scatter list).
bool layoutOf(unsigned long request, const void* arg, ArgLayout& out) {
  out = ArgLayout{};
  if (!arg) return true;
  switch (request) {
    case QX_IOCTL_CHAR_COMMAND:
    case QX_IOCTL_CHAR_IDENTIFY:
    case QX_IOCTL_VIRTUAL_COMMAND:
    case QX_IOCTL_VIRTUAL_IDENTIFY:
      out.recordSize = sizeof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER);
      // The offsets are those of SCSI_PASS_THROUGH_DIRECT although the record is the larger type,
      // so the code relies on that part standing at the start of the record.
      out.buffers.push_back({offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer),
                             fieldOf<QX_U32>(arg, offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength))});
      break;
    case SG_IO: {
      out.recordSize = sizeof(sg_io_hdr_t);
      sg_io_hdr_t h;
      std::memcpy(&h, arg, sizeof h);
      // With a scatter list dxferp names an array of further pointers, which a single copied
      // region cannot carry; remoteCall answers EINVAL.
      if (h.iovec_count != 0) return false;
      // The order of these entries is part of the protocol: client and server both run this
      // function, and region i + 1 belongs to buffers[i].
      out.buffers.push_back({offsetof(sg_io_hdr_t, cmdp), h.cmd_len});
      out.buffers.push_back({offsetof(sg_io_hdr_t, dxferp), h.dxfer_len});
      out.buffers.push_back({offsetof(sg_io_hdr_t, sbp), h.mx_sb_len});
      break;
    }
    case HDIO_GET_MULTCOUNT:
      out.recordSize = sizeof(long);
      break;
    case HDIO_GET_IDENTITY:
      out.recordSize = 512;
      break;
    default:
      break;  // the backend answers requests it does not know without their argument
  }
  // A buffer with length 0 still gets a region, an empty one, so the numbering holds; the serving
  // side puts a null pointer in its place.
  for (auto& b : out.buffers)
    if (b.length > kMaxRegion || !fieldOf<void*>(arg, b.pointerAt)) b.length = 0;
  return true;
}
}  // namespace

// Serves the device calls of forked processes from the sharing process's backend.
class EmulatedPlatform::DeviceServer {
 public:
  DeviceServer(int listenFd, EmulatedPlatform& platform) : listen_(listenFd), platform_(platform) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    // Started in the body and not in the initialiser list, because the loop uses mutex_, fds_ and
    // connections_, which are declared after accepter_ and would not exist yet.
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~DeviceServer() {
    // The accepter ends first, so no connection can be added while the existing ones are being
    // shut down.
    stopping_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    accepter_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      // Shutting down makes a blocked recv return, which ends the serving thread. The descriptor
      // itself is closed by that thread, so its number cannot be reused while still in use there.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      connections.swap(connections_);
    }
    // Joined without mutex_, because a serving thread takes that mutex as its last step and would
    // otherwise wait for this one forever.
    for (auto& t : connections) t.join();
    ::close(listen_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

 private:
  void acceptLoop() {
    for (;;) {
      // Waits on the listening socket and the wake pipe together, so the destructor can end a wait
      // that has no timeout.
      struct pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
      if (stopping_ || (p[1].revents & POLLIN)) return;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::shared_lock working(forkGate);
      // The kernel records the peer's pid at connect time. It names the right process because
      // remoteCall opens a new connection in each process instead of using an inherited one.
      struct ucred peer {};
      socklen_t length = sizeof peer;
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
      std::lock_guard lock(mutex_);
      // Entered before its thread starts, so the destructor, which has joined the accepter by
      // then, finds every live connection here.
      fds_.insert(fd);
      connections_.emplace_back([this, fd, pid = peer.pid] { serve(fd, pid); });
    }
  }

  // Serves one client process until its connection ends. A request is op, handle, request number,
  // a spare value and the regions; the reply is result, errno and regions. The client must read
  // and write in just this order.
  void serve(int fd, pid_t pid) {
    servingFor = pid;
    std::set<int> opened;  // closed when the process goes, as the kernel closes a dead process's files
    for (;;) {
      uint32_t op = 0;
      // Waits for the next call without holding the fork gate, so an idle connection does not hold
      // up a fork. Once an op has arrived the gate is held until the reply is out.
      if (!receiveValue(fd, op)) break;
      std::shared_lock working(forkGate);
      int32_t handle = 0;
      uint64_t request = 0, unused = 0;  // an open carries the device number as its request
      std::vector<std::vector<uint8_t>> regions;
      if (!receiveValue(fd, handle) || !receiveValue(fd, request) || !receiveValue(fd, unused) ||
          !receiveRegions(fd, regions))
        break;
      // These defaults are the answer to an op that is unknown or comes with the wrong number of
      // regions.
      int32_t rc = -1, err = 0;
      std::vector<std::vector<uint8_t>> back;
      if (op == kOpOpen && regions.size() == 1) {
        const std::string path(regions[0].begin(), regions[0].end());
        rc = withBackend(
            [&](DeviceBackend* b) { return b ? b->openDevice(static_cast<dev_t>(request), path) : -ENXIO; });
        if (rc >= 0) opened.insert(rc);
      } else if (op == kOpClose) {
        // Only a handle opened over this connection reaches the backend, and only once, since
        // erase finds it a single time. Other handles are left alone and the answer is still 0.
        if (opened.erase(handle))
          withBackend([&](DeviceBackend* b) {
            if (b) b->closeDevice(handle);
            return 0;
          });
        rc = 0;
      } else if (op == kOpIoctl && !regions.empty()) {
        std::vector<uint8_t>& record = regions[0];
        ArgLayout layout;
        void* arg = record.empty() ? nullptr : record.data();
        // The layout is worked out again from the received record and must agree with the record
        // size and region count that came with it; otherwise the call ends in EINVAL without
        // reaching the backend.
        if (arg && (!layoutOf(request, arg, layout) || layout.recordSize != record.size() ||
                    layout.buffers.size() + 1 != regions.size())) {
          err = EINVAL;
        } else {
          for (size_t i = 0; i < layout.buffers.size(); ++i) {
            // The pointers in the record are addresses in the client's memory and mean nothing
            // here, so each one is replaced by the address of the region that carried its data.
            void* local = regions[i + 1].empty() ? nullptr : regions[i + 1].data();
            std::memcpy(record.data() + layout.buffers[i].pointerAt, &local, sizeof local);
          }
          rc = withBackend([&](DeviceBackend* b) {
            // Cleared first, so that a successful call reports 0 and not an error left over from
            // earlier work on this thread.
            errno = 0;
            if (!b) return (errno = ENODEV, -1);
            return b->ioctlDevice(handle, static_cast<unsigned long>(request), arg);
          });
          err = errno;
          // The record and all buffers go back whole, because the backend may have written to any
          // of them.
          back = std::move(regions);
        }
      }
      if (!sendValue(fd, rc) || !sendValue(fd, err) || !sendRegions(fd, back)) break;
    }
    // Taken afresh, as the loop's own hold ended with its last pass. From here on the client is
    // gone and what it left open is closed.
    std::shared_lock working(forkGate);
    withBackend([&](DeviceBackend* b) {
      for (int h : opened)
        if (b) b->closeDevice(h);
      return 0;
    });
    // Removing and closing under one lock keeps the destructor from shutting down a number that
    // has already passed to another file.
    std::lock_guard lock(mutex_);
    fds_.erase(fd);
    ::close(fd);
  }

  // Each call takes the platform's backend as it is then, and keeps it from being replaced meanwhile.
  template <typename F>
  int withBackend(F&& f) {
    // Held shared for the whole call, so setBackend, which wants it exclusively, waits until f has
    // returned. f gets a null backend when none is set.
    std::shared_lock use(platform_.backendUse_);
    DeviceBackend* backend = platform_.backend();
    return f(backend);
  }

  const int listen_;
  EmulatedPlatform& platform_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::mutex mutex_;
  // Sockets of the connections now being served, guarded by mutex_.
  std::set<int> fds_;
  // Guarded by mutex_. A thread whose client has gone stays in the list until the destructor joins
  // it.
  std::vector<std::thread> connections_;
};

// Lets a backend learn who really asks: during a forwarded call the serving thread runs in the
// sharing process, so getpid alone would name the wrong one.
pid_t EmulatedPlatform::requestingProcess() { return servingFor ? servingFor : ::getpid(); }

// Must run before the fork, because a child learns the socket path and the sharing pid only from
// the memory it inherits. It needs a backend, and a second call changes nothing and returns true.
bool EmulatedPlatform::shareDevices() {
  std::lock_guard lock(mutex_);
  if (server_) return true;
  if (!backend_) return false;
  socketPath_ = root_ + "/.devices.sock";
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // A socket address has a short fixed array for its path, 108 bytes on Linux with the closing
  // null, so a very long temporary directory makes sharing fail here.
  if (socketPath_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  static std::once_flag gate;
  // Fork handlers cannot be taken back, so they are registered once per process however many
  // platforms share devices. This comes before the server starts, so its threads never run without
  // the gate.
  std::call_once(gate, [] { ::pthread_atfork(closeForkGate, openForkGate, openForkGate); });
  sharingProcess_ = ::getpid();
  server_ = std::make_unique<DeviceServer>(fd, *this);
  return true;
}

// True only in a process forked from the sharing one. If process 100 shares and forks 101, this is
// false in 100 and true in 101; without sharing it is false everywhere.
bool EmulatedPlatform::forwarding() const {
  const pid_t sharing = sharingProcess_;
  return sharing != 0 && ::getpid() != sharing;
}

// One call forwarded to the sharing process; the result as the backend gave it, errno set.
int EmulatedPlatform::remoteCall(uint32_t op, int handle, unsigned long request, const std::string& path,
                                 void* arg) {
  ArgLayout layout;
  if (op == kOpIoctl && !layoutOf(request, arg, layout)) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::vector<uint8_t>> regions;
  // An open sends its path as the only region, an ioctl the record followed by its buffers, and a
  // close none.
  if (op == kOpOpen) regions.emplace_back(path.begin(), path.end());
  if (op == kOpIoctl) {
    const auto* record = static_cast<const uint8_t*>(arg);
    regions.emplace_back(record, record + layout.recordSize);
    for (const auto& b : layout.buffers) {
      const auto* data = fieldOf<const uint8_t*>(arg, b.pointerAt);
      regions.emplace_back(data, data + b.length);
    }
  }
  // Held for the whole exchange: all threads of this process use one connection, and replies carry
  // no mark that would tell whose they are.
  std::lock_guard lock(clientMutex_);
  if (clientPid_ != ::getpid()) {
    // A connection inherited from the parent is the parent's; this process makes its own.
    clientFd_ = -1;
    clientPid_ = ::getpid();
  }
  if (clientFd_ < 0) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The length needs no check here, because forwarding starts only after shareDevices has found
    // that the path fits.
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      errno = ENODEV;
      return -1;
    }
    clientFd_ = fd;
  }
  int32_t rc = -1, err = ENODEV;
  std::vector<std::vector<uint8_t>> back;
  // After a failure part way through, the position in the stream is unknown, so the connection is
  // dropped and the next call makes a new one. Handles opened over the old connection are closed
  // by the server when it ends.
  if (!sendValue(clientFd_, op) || !sendValue<int32_t>(clientFd_, handle) ||
      !sendValue<uint64_t>(clientFd_, request) || !sendValue<uint64_t>(clientFd_, 0) ||
      !sendRegions(clientFd_, regions) || !receiveValue(clientFd_, rc) || !receiveValue(clientFd_, err) ||
      !receiveRegions(clientFd_, back)) {
    ::close(clientFd_);
    clientFd_ = -1;
    errno = ENODEV;  // the machine is gone
    return -1;
  }
  // Nothing is written to the caller's memory unless the reply has the same shape as the request.
  if (op == kOpIoctl && back.size() == regions.size() && !back.empty() &&
      back[0].size() == layout.recordSize) {
    auto* record = static_cast<uint8_t*>(arg);
    for (size_t i = 0; i < layout.buffers.size(); ++i) {
      if (back[i + 1].size() != layout.buffers[i].length || back[i + 1].empty()) continue;
      // The target address is read from the caller's own record, which is why the buffers are
      // filled before that record is overwritten below.
      std::memcpy(fieldOf<uint8_t*>(arg, layout.buffers[i].pointerAt), back[i + 1].data(),
                  back[i + 1].size());
      // The record keeps this process's pointers.
      std::memcpy(back[0].data() + layout.buffers[i].pointerAt, record + layout.buffers[i].pointerAt,
                  sizeof(void*));
    }
    std::memcpy(record, back[0].data(), back[0].size());
  }
  errno = err;
  return rc;
}

EmulatedPlatform::EmulatedPlatform() {
  std::string base = std::filesystem::temp_directory_path().string() + "/qxtest-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable copy with a closing null.
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  root_ = buf.data();
  // The pid alone is not enough: another test run on the machine may have had it, and left names behind.
  char nonce[16];
  // Eight hexadecimal digits. Process 4242 with its first platform and the number 0x1a2b3c4d gets
  // the prefix "qxt4242_0_1a2b3c4d_".
  std::snprintf(nonce, sizeof nonce, "%08x", std::random_device{}());
  ipcPrefix_ =
      "qxt" + std::to_string(::getpid()) + "_" + std::to_string(instanceCounter++) + "_" + nonce + "_";
  // Tests run with short waits; each test may change them further.
  timing().lockWaitMs = 200;
  timing().eventWorkerPeriodMs = 20;
  timing().diskPatrolPeriodMs = 20;
  timing().rescanListenerPeriodMs = 10;
  timing().rescanCycleTimeoutMs = 300;
  timing().workerSecondMs = 10;
  effectiveUid_ = ::geteuid();
}

EmulatedPlatform::~EmulatedPlatform() {
  // Forwarded calls end first: what they opened is closed while the backend is still there.
  server_.reset();
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
  // Closes on the backend what the code under test left open through open().
  for (auto& [fd, dev] : devices_) {
    if (backend_) backend_->closeDevice(dev.handle);
  }
  if (const int dir = ipcDirectory_.load(); dir >= 0) ::close(dir);
  if (DIR* d = ::opendir("/dev/shm")) {
    // Names are gathered first and removed after the listing is closed, so the directory does not
    // change while it is being read.
    std::vector<std::string> files;
    while (struct dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, ipcPrefix_.c_str(), ipcPrefix_.size()) == 0) files.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& f : files) ::unlink(("/dev/shm/" + f).c_str());
  }
  // Has to run before the root is removed, because the keys are worked out again from the files in
  // its tmp directory.
  for (key_t key : liveSegmentKeys()) {
    int id = ::shmget(key, 0, 0);
    if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// Gives each path one spelling, since the tables are keyed by it: "dev//qx1/" becomes "/dev/qx1"
// and an empty path becomes "/". Dots and links are not resolved.
std::string EmulatedPlatform::normalise(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

std::string EmulatedPlatform::realPath(const std::string& path) const { return root_ + normalise(path); }

DeviceBackend* EmulatedPlatform::backend() const {
  std::lock_guard lock(mutex_);
  return backend_;
}

void EmulatedPlatform::setBackend(DeviceBackend* backend) {
  // Waits for the forwarded calls that still use the old backend. backendUse_ comes before mutex_
  // here as it does in withBackend; the opposite order in one of them could deadlock.
  std::unique_lock use(backendUse_);
  std::lock_guard lock(mutex_);
  backend_ = backend;
}

// The caller holds mutex_. The first number stays, so rewriting a file does not move it in a
// listing, while a name that was unlinked and made again gets a new one.
void EmulatedPlatform::recordCreated(const std::string& path) {
  std::string p = normalise(path);
  if (!created_.count(p)) created_[p] = ++sequence_;
}

// The renamed name keeps its place in the creation order.
void EmulatedPlatform::recordRenamed(const std::string& from, const std::string& to) {
  // A rename counts as a change of the target, so replacing a file by a temporary one shows up in
  // fileChanges. Both names must already be normalised.
  ++fileChanges_[to];
  auto it = created_.find(from);
  const uint64_t seq = it != created_.end() ? it->second : ++sequence_;
  created_.erase(from);
  // A target that was known before keeps its own number: moving a file numbered 5 onto one
  // numbered 2 leaves 2.
  if (!created_.count(to)) created_[to] = seq;
}

// Creates the path one level at a time: "/a/b" tries "/a", then "/a/b". Only levels that mkdir
// really made are recorded. It takes mutex_ itself, so callers must not hold it.
void EmulatedPlatform::makeDirectories(const std::string& path) {
  std::string p = normalise(path);
  std::string partial;
  size_t pos = 1;
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    if (next == std::string::npos) next = p.size();
    partial = p.substr(0, next);
    std::string real = root_ + partial;
    if (::mkdir(real.c_str(), 0755) == 0) {
      std::lock_guard lock(mutex_);
      recordCreated(partial);
    }
    pos = next + 1;
  }
}

// Replaces the content and creates missing parents. This is a test's own set-up and does not count
// in fileChanges.
void EmulatedPlatform::writeFile(const std::string& path, const std::string& content) {
  std::string p = normalise(path);
  makeDirectories(p.substr(0, p.rfind('/')));
  std::ofstream out(root_ + p, std::ios::binary | std::ios::trunc);
  out << content;
  std::lock_guard lock(mutex_);
  recordCreated(p);
}

// A file that is missing or cannot be opened reads as an empty string.
std::string EmulatedPlatform::readFile(const std::string& path) const {
  std::ifstream in(realPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool EmulatedPlatform::exists(const std::string& path) const {
  if (isVirtualNode(path)) return true;
  struct stat st;
  // Looks at the link itself, so a symbolic link with no target still exists.
  return ::lstat(realPath(path).c_str(), &st) == 0;
}

void EmulatedPlatform::addCharNode(const std::string& path, dev_t dev) {
  std::string p = normalise(path);
  makeDirectories(p.substr(0, p.rfind('/')));
  std::lock_guard lock(mutex_);
  // The node is only a table entry, so it needs no privilege, and it is not entered in mknodLog_,
  // which holds the nodes made through mknod.
  nodes_[p] = VirtualNode{static_cast<mode_t>(S_IFCHR | 0644), dev};
  recordCreated(p);
}

bool EmulatedPlatform::isVirtualNode(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return nodes_.count(normalise(path)) != 0;
}

dev_t EmulatedPlatform::virtualNodeDevice(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(normalise(path));
  return it == nodes_.end() ? 0 : it->second.dev;
}

std::vector<std::string> EmulatedPlatform::mknodLog() const {
  std::lock_guard lock(mutex_);
  return mknodLog_;
}

std::vector<std::string> EmulatedPlatform::unlinkLog() const {
  std::lock_guard lock(mutex_);
  return unlinkLog_;
}

void EmulatedPlatform::makeSymlink(const std::string& path, const std::string& target) {
  std::string p = normalise(path);
  makeDirectories(p.substr(0, p.rfind('/')));
  // An absolute target is moved below the root, as the kernel would otherwise follow it into the
  // real machine: "/sys/x" becomes the root plus "/sys/x". A relative target is kept as it is.
  std::string real = !target.empty() && target[0] == '/' ? realPath(target) : target;
  if (::symlink(real.c_str(), (root_ + p).c_str()) != 0) {
    std::perror("symlink");
    std::abort();
  }
  std::lock_guard lock(mutex_);
  recordCreated(p);
}

// A positive count makes that many opens fail, a negative one makes them all fail, and 0 switches
// the fault off. With 2, the third open goes through.
void EmulatedPlatform::failOpen(const std::string& path, int err, int count) {
  std::lock_guard lock(mutex_);
  openFaults_[normalise(path)] = OpenFault{err, count};
}

void EmulatedPlatform::scriptProgram(const std::string& name, int exitStatus, const std::string& output) {
  std::lock_guard lock(mutex_);
  scripts_[name] = Script{exitStatus, output};
}

std::vector<std::vector<std::string>> EmulatedPlatform::programLog() const {
  std::lock_guard lock(mutex_);
  return programLog_;
}

void EmulatedPlatform::clearProgramLog() {
  std::lock_guard lock(mutex_);
  programLog_.clear();
}

size_t EmulatedPlatform::openDeviceCount() const {
  std::lock_guard lock(mutex_);
  return devices_.size();
}

int EmulatedPlatform::open(const std::string& path, int flags, mode_t mode) {
  std::string p = normalise(path);
  std::unique_lock lock(mutex_);
  // Checked before the node table, so a fault can be set on a virtual device as well as on a real
  // file.
  if (auto f = openFaults_.find(p); f != openFaults_.end() && f->second.count != 0) {
    int err = f->second.err;
    if (f->second.count > 0) --f->second.count;
    errno = err;
    return -1;
  }
  if (auto n = nodes_.find(p); n != nodes_.end()) {
    if (!backend_) {
      errno = ENXIO;
      return -1;
    }
    dev_t dev = n->second.dev;
    DeviceBackend* backend = backend_;
    const bool remote = forwarding();
    // The backend may take long or call back into the platform, so it runs without mutex_.
    lock.unlock();
    int handle = remote ? remoteCall(kOpOpen, -1, static_cast<unsigned long>(dev), p, nullptr)
                        : backend->openDevice(dev, p);
    lock.lock();
    if (remote && handle < 0) return -1;  // errno as the sharing process's backend set it
    if (handle < 0) {
      // A local backend reports failure as a negative errno value: -ENXIO becomes a result of -1
      // with errno ENXIO.
      errno = -handle;
      return -1;
    }
    // An invented number that the kernel does not know, so calls such as read and write must sort
    // it out before they reach the kernel.
    int fd = nextDeviceFd_++;
    devices_[fd] = OpenDevice{handle, dev, p, ::getpid()};
    return fd;
  }
  std::string real = root_ + p;
  // Asked before the open, because afterwards a file that O_CREAT has just made looks like one
  // that was there already.
  bool existed = ::access(real.c_str(), F_OK) == 0;
  int fd = ::open(real.c_str(), flags | O_CLOEXEC, mode);
  if (fd >= 0 && !existed) recordCreated(p);
  // Remembers the path of a writable descriptor, so that write, which sees only the number, can
  // count changes per file.
  if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY) writable_[fd] = p;
  return fd;
}

int EmulatedPlatform::close(int fd) {
  std::unique_lock lock(mutex_);
  if (auto d = devices_.find(fd); d != devices_.end()) {
    int handle = d->second.handle;
    // Compared with the pid stored at open, since a forked child holds a copy of the parent's
    // table.
    const bool own = d->second.opener == ::getpid();
    devices_.erase(d);
    DeviceBackend* backend = backend_;
    const bool remote = forwarding();
    lock.unlock();
    // A descriptor inherited across fork closes for this process only; the opener's stays open.
    if (remote && own) remoteCall(kOpClose, handle, 0, {}, nullptr);
    if (!remote && backend) backend->closeDevice(handle);
    return 0;
  }
  // Forgotten before the real close: once closed, the number may be given to another thread's
  // open, whose new entries would then be erased.
  writable_.erase(fd);
  directories_.erase(fd);
  lock.unlock();
  return ::close(fd);
}

ssize_t EmulatedPlatform::read(int fd, void* buf, size_t len) {
  if (fd >= kDeviceFdBase) {
    errno = EINVAL;
    return -1;
  }
  return ::read(fd, buf, len);
}

ssize_t EmulatedPlatform::write(int fd, const void* buf, size_t len) {
  if (fd >= kDeviceFdBase) {
    errno = EINVAL;
    return -1;
  }
  {
    std::lock_guard lock(mutex_);
    // Counts calls, whatever the write below returns.
    if (auto w = writable_.find(fd); w != writable_.end()) ++fileChanges_[w->second];
  }
  return ::write(fd, buf, len);
}

size_t EmulatedPlatform::fileChanges(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto c = fileChanges_.find(normalise(path));
  return c == fileChanges_.end() ? 0 : c->second;
}

off_t EmulatedPlatform::seek(int fd, off_t offset, int whence) {
  if (fd >= kDeviceFdBase) {
    errno = ESPIPE;
    return -1;
  }
  return ::lseek(fd, offset, whence);
}

// A device descriptor is answered from the table with a character-device mode and its number. The
// inner block ends before applyOwner, which takes mutex_ itself.
int EmulatedPlatform::fstat(int fd, struct stat* st) {
  {
    std::lock_guard lock(mutex_);
    if (auto d = devices_.find(fd); d != devices_.end()) {
      std::memset(st, 0, sizeof *st);
      st->st_mode = S_IFCHR | 0644;
      st->st_rdev = d->second.dev;
      return 0;
    }
  }
  const int rc = ::fstat(fd, st);
  applyOwner(rc, st);
  return rc;
}

int EmulatedPlatform::ioctl(int fd, unsigned long request, void* arg) {
  std::unique_lock lock(mutex_);
  auto d = devices_.find(fd);
  if (d == devices_.end() || !backend_) {
    lock.unlock();
    if (fd >= kDeviceFdBase || d == devices_.end()) {
      errno = EBADF;
      return -1;
    }
    return ::ioctl(fd, request, arg);
  }
  int handle = d->second.handle;
  DeviceBackend* backend = backend_;
  const bool remote = forwarding();
  // The handle and backend were copied under the lock, which is released so that a long command
  // does not block other calls on the platform.
  lock.unlock();
  if (remote) return remoteCall(kOpIoctl, handle, request, {}, arg);
  return backend->ioctlDevice(handle, request, arg);
}

int EmulatedPlatform::stat(const std::string& path, struct stat* st) {
  {
    std::lock_guard lock(mutex_);
    if (auto n = nodes_.find(normalise(path)); n != nodes_.end()) {
      std::memset(st, 0, sizeof *st);
      st->st_mode = n->second.mode;
      st->st_rdev = n->second.dev;
      return 0;
    }
  }
  const int rc = ::stat(realPath(path).c_str(), st);
  applyOwner(rc, st);
  return rc;
}

int EmulatedPlatform::lstat(const std::string& path, struct stat* st) {
  {
    std::lock_guard lock(mutex_);
    if (auto n = nodes_.find(normalise(path)); n != nodes_.end()) {
      std::memset(st, 0, sizeof *st);
      st->st_mode = n->second.mode;
      st->st_rdev = n->second.dev;
      return 0;
    }
  }
  const int rc = ::lstat(realPath(path).c_str(), st);
  applyOwner(rc, st);
  return rc;
}

int EmulatedPlatform::mknod(const std::string& path, mode_t mode, dev_t dev) {
  std::string p = normalise(path);
  std::string parent = realPath(p.substr(0, p.rfind('/')));
  std::lock_guard lock(mutex_);
  struct stat st;
  // An existing name is reported before a missing parent. lstat makes a dangling link count as
  // existing too.
  if (nodes_.count(p) || ::lstat((root_ + p).c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  // The mode is stored as given, type bits included, and stat returns it unchanged.
  nodes_[p] = VirtualNode{mode, dev};
  recordCreated(p);
  mknodLog_.push_back(p);
  return 0;
}

int EmulatedPlatform::unlink(const std::string& path) {
  std::string p = normalise(path);
  std::lock_guard lock(mutex_);
  // Logged before the attempt, so the log also shows names whose removal failed.
  unlinkLog_.push_back(p);
  if (nodes_.erase(p)) {
    created_.erase(p);
    return 0;
  }
  int rc = ::unlink((root_ + p).c_str());
  if (rc == 0) created_.erase(p);
  return rc;
}

int EmulatedPlatform::mkdir(const std::string& path, mode_t mode) {
  int rc = ::mkdir(realPath(path).c_str(), mode);
  if (rc == 0) {
    std::lock_guard lock(mutex_);
    recordCreated(path);
  }
  return rc;
}

int EmulatedPlatform::rename(const std::string& from, const std::string& to) {
  int rc = ::rename(realPath(from).c_str(), realPath(to).c_str());
  if (rc == 0) {
    std::lock_guard lock(mutex_);
    recordRenamed(normalise(from), normalise(to));
  }
  return rc;
}

// Lists real entries and virtual nodes together in creation order. The directory itself must exist
// below the root; if not, names is left empty and the result is false.
bool EmulatedPlatform::listDirectory(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  std::string dir = normalise(path);
  std::string real = root_ + dir;
  DIR* d = ::opendir(real.c_str());
  if (!d) return false;
  // A set, so a name that is both a real file and a virtual node appears once.
  std::set<std::string> found;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    found.insert(e->d_name);
  }
  ::closedir(d);
  std::lock_guard lock(mutex_);
  std::string prefix = dir == "/" ? "/" : dir + "/";
  for (const auto& [p, node] : nodes_) {
    // Takes direct children only: for "/dev/" the node "/dev/qx1" matches, while "/dev/a/b" has a
    // further slash and is left out.
    if (p.compare(0, prefix.size(), prefix) == 0 && p.find('/', prefix.size()) == std::string::npos)
      found.insert(p.substr(prefix.size()));
  }
  std::vector<std::pair<uint64_t, std::string>> ordered;
  for (const auto& name : found) {
    auto it = created_.find(prefix + name);
    // Files that were made without the platform's knowledge have no number and come last, sorted
    // among themselves by name.
    ordered.emplace_back(it == created_.end() ? UINT64_MAX : it->second, name);
  }
  std::sort(ordered.begin(), ordered.end());
  for (auto& [seq, name] : ordered) names.push_back(name);
  return true;
}

// Starts no process: it logs the arguments and answers from the script set for argv[0]. A program
// without a script gives -1 and empty output, and is logged all the same.
int EmulatedPlatform::runProgram(const std::vector<std::string>& argv, std::string& output) {
  output.clear();
  std::lock_guard lock(mutex_);
  programLog_.push_back(argv);
  if (argv.empty()) return -1;
  auto it = scripts_.find(argv[0]);
  if (it == scripts_.end()) return -1;
  output = it->second.output;
  return it->second.exitStatus;
}

std::string EmulatedPlatform::ipcFilePath(const std::string& name) const {
  return "/dev/shm/" + ipcPrefix_ + name;
}

int EmulatedPlatform::openDirectory(const std::string& path) {
  const int fd = ::open(realPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    std::lock_guard lock(mutex_);
    // Remembered so that openAt, unlinkAt, renameAt and mkdirAt can turn a descriptor and a name
    // back into a full path.
    directories_[fd] = normalise(path);
  }
  return fd;
}

// Names below a directory this platform opened are host paths too: faults and creation order apply.
int EmulatedPlatform::openAt(int dirfd, const std::string& name, int flags, mode_t mode) {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    // A descriptor that is not in the table, such as the one from ipcDirectory, leaves path empty;
    // the open then goes straight to the kernel with no faults and no records.
    if (auto d = directories_.find(dirfd); d != directories_.end()) {
      path = normalise(d->second + "/" + name);
      if (auto f = openFaults_.find(path); f != openFaults_.end() && f->second.count != 0) {
        if (f->second.count > 0) --f->second.count;
        errno = f->second.err;
        return -1;
      }
    }
  }
  struct stat st;
  const bool existed = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const int fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
  if (fd >= 0 && !path.empty()) {
    std::lock_guard lock(mutex_);
    if (!existed) recordCreated(path);
    // A subdirectory opened this way is remembered too, so lookups can go on below it.
    if (flags & O_DIRECTORY) directories_[fd] = path;
    if ((flags & O_ACCMODE) != O_RDONLY) writable_[fd] = path;
  }
  return fd;
}
int EmulatedPlatform::statAt(int dirfd, const std::string& name, struct stat* st) {
  const int rc = ::fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
  applyOwner(rc, st);
  return rc;
}
int EmulatedPlatform::unlinkAt(int dirfd, const std::string& name, int flags) {
  const int rc = ::unlinkat(dirfd, name.c_str(), flags);
  std::lock_guard lock(mutex_);
  if (auto d = directories_.find(dirfd); d != directories_.end()) {
    const std::string path = normalise(d->second + "/" + name);
    // Failed removals are logged as well, as in unlink, but only success frees the creation
    // number.
    unlinkLog_.push_back(path);
    if (rc == 0) created_.erase(path);
  }
  return rc;
}
int EmulatedPlatform::renameAt(int dirfd, const std::string& from, const std::string& to) {
  const int rc = ::renameat(dirfd, from.c_str(), dirfd, to.c_str());
  std::lock_guard lock(mutex_);
  if (auto d = directories_.find(dirfd); rc == 0 && d != directories_.end())
    recordRenamed(normalise(d->second + "/" + from), normalise(d->second + "/" + to));
  return rc;
}
int EmulatedPlatform::mkdirAt(int dirfd, const std::string& name, mode_t mode) {
  const int rc = ::mkdirat(dirfd, name.c_str(), mode);
  std::lock_guard lock(mutex_);
  if (auto d = directories_.find(dirfd); rc == 0 && d != directories_.end())
    recordCreated(normalise(d->second + "/" + name));
  return rc;
}

// The machine's /dev/shm: this platform's names carry its prefix.
int EmulatedPlatform::ipcDirectory() {
  int fd = ipcDirectory_.load();
  if (fd >= 0) return fd;
  fd = ::open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int none = -1;
  // Two threads may open the directory at once. The loser's exchange writes the winner's
  // descriptor into none, so it closes its own and both return the same one. A failed open stores
  // nothing and is tried again on the next call.
  if (fd >= 0 && !ipcDirectory_.compare_exchange_strong(none, fd)) {
    ::close(fd);
    fd = none;
  }
  return fd;
}
void* EmulatedPlatform::mapShared(int fd, size_t length) {
  // A failure comes back as MAP_FAILED, not as a null pointer.
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}
int EmulatedPlatform::unmap(void* address, size_t length) { return ::munmap(address, length); }

int EmulatedPlatform::futexWait(void* word, uint32_t expected, unsigned timeoutMs) {
  return real::futexWait(word, expected, timeoutMs);
}
int EmulatedPlatform::futexWake(void* word, int count) { return real::futexWake(word, count); }
pid_t EmulatedPlatform::threadId() { return real::threadId(); }
uint32_t EmulatedPlatform::threadStartTime(pid_t tid) { return real::threadStartTime(tid); }
bool EmulatedPlatform::threadAlive(pid_t tid) { return real::threadAlive(tid); }

// Takes a path on the real machine, not one below the root. The owner is tied to device and inode,
// so it survives a rename, while a new file put under the same name does not inherit it.
void EmulatedPlatform::pretendOwnerOf(const std::string& realPath, uid_t uid) {
  struct stat st;
  if (::lstat(realPath.c_str(), &st) != 0) {
    std::perror(realPath.c_str());
    std::abort();
  }
  std::lock_guard lock(mutex_);
  pretendOwners_[{st.st_dev, st.st_ino}] = uid;
}

void EmulatedPlatform::pretendSegmentOwner(int id, uid_t cuid, uid_t uid) {
  std::lock_guard lock(mutex_);
  pretendSegments_[id] = {cuid, uid};
}

// Changes only the reported uid, and only after a successful stat, as the structure is otherwise
// not filled in. It takes mutex_, so callers must have released it.
void EmulatedPlatform::applyOwner(int rc, struct stat* st) const {
  if (rc != 0) return;
  std::lock_guard lock(mutex_);
  if (auto it = pretendOwners_.find({st->st_dev, st->st_ino}); it != pretendOwners_.end())
    st->st_uid = it->second;
}

gid_t EmulatedPlatform::effectiveGid() { return ::getegid(); }

int EmulatedPlatform::shmStat(int id, struct shmid_ds* ds) {
  const int rc = ::shmctl(id, IPC_STAT, ds);
  if (rc != 0) return rc;
  std::lock_guard lock(mutex_);
  // The real segment stays as it is; only the creator and owner in this answer are replaced.
  if (auto it = pretendSegments_.find(id); it != pretendSegments_.end()) {
    ds->shm_perm.cuid = it->second.first;
    ds->shm_perm.uid = it->second.second;
  }
  return rc;
}

std::string EmulatedPlatform::ipcName(std::string_view name) const { return ipcPrefix_ + std::string(name); }

// The prefix goes into the hash so that two platforms get different keys for the same file. The
// order of the mix calls is part of the key: processes must agree on it to find the same segment.
key_t EmulatedPlatform::ftok(const struct stat& keyFile, int projId) {
  // FNV-1a over the prefix, the file's identity and the project id.
  uint32_t h = 2166136261u;
  auto mix = [&h](const void* data, size_t len) {
    const auto* b = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < len; ++i) h = (h ^ b[i]) * 16777619u;
  };
  mix(ipcPrefix_.data(), ipcPrefix_.size());
  uint64_t ino = keyFile.st_ino, dev = keyFile.st_dev;
  mix(&ino, sizeof ino);
  mix(&dev, sizeof dev);
  // Only the low eight bits count: 0x141 gives the same key as 0x41.
  unsigned char proj = static_cast<unsigned char>(projId);
  mix(&proj, 1);
  // Dropping the top bit keeps the key from being negative.
  key_t key = static_cast<key_t>(h & 0x7fffffffu);
  // 0 is IPC_PRIVATE on Linux, with which shmget makes a new segment on each call, so a hash of 0
  // is replaced by 1.
  return key == 0 || key == IPC_PRIVATE ? 1 : key;
}

pid_t EmulatedPlatform::processId() { return ::getpid(); }
// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to another user. Values of 0 and below would address process groups and are refused.
bool EmulatedPlatform::processAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::vector<key_t> EmulatedPlatform::liveSegmentKeys() {
  std::vector<key_t> keys;
  DIR* d = ::opendir((root_ + "/tmp").c_str());
  if (!d) return keys;
  std::vector<std::string> files;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') files.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& f : files) {
    struct stat st;
    if (::lstat((root_ + "/tmp/" + f).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The project id is the last character of the file name, so "name.A" is looked up with 'A',
    // which is 65. A segment keyed in another way is not found, and the destructor would not
    // remove it.
    key_t key = ftok(st, f.back());
    // Without IPC_CREAT this only looks the key up and never makes a segment.
    if (::shmget(key, 0, 0) >= 0) keys.push_back(key);
  }
  return keys;
}

// Keeping a file's mode and owner, and undoing a short append: real files below the root.
int EmulatedPlatform::fchmod(int fd, mode_t mode) {
  if (fd >= kDeviceFdBase) {
    errno = EPERM;
    return -1;
  }
  return ::fchmod(fd, mode);
}
int EmulatedPlatform::fchown(int fd, uid_t uid, gid_t gid) {
  if (fd >= kDeviceFdBase) {
    errno = EPERM;
    return -1;
  }
  return ::fchown(fd, uid, gid);
}
int EmulatedPlatform::ftruncate(int fd, off_t length) {
  if (fd >= kDeviceFdBase) {
    errno = EINVAL;
    return -1;
  }
  return ::ftruncate(fd, length);
}

struct timespec EmulatedPlatform::realtimeNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}
struct timespec EmulatedPlatform::monotonicNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}
void EmulatedPlatform::sleepMicros(unsigned micros) { ::usleep(micros); }

// Answers only from what setVariable stored and never from the real environment, so results do not
// depend on the machine. An unknown name leaves value untouched.
bool EmulatedPlatform::variableValue(const std::string& name, std::string& value) {
  std::lock_guard lock(mutex_);
  auto v = variables_.find(name);
  if (v == variables_.end()) return false;
  value = v->second;
  return true;
}
// Known only for users given to setHomeDirectory; the system's user database is not asked.
bool EmulatedPlatform::homeDirectory(const std::string& user, std::string& home) {
  std::lock_guard lock(mutex_);
  auto h = homes_.find(user);
  if (h == homes_.end()) return false;
  home = h->second;
  return true;
}
void EmulatedPlatform::setVariable(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  variables_[name] = value;
}
void EmulatedPlatform::setHomeDirectory(const std::string& user, const std::string& home) {
  std::lock_guard lock(mutex_);
  homes_[user] = home;
}

}  // namespace qx::os
