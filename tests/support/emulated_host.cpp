/*
 * Keeps a model of the host's disks in a HostView and mirrors it onto an emulated platform as
 * sysfs entries, device nodes, a mount table and scripted LVM tools. Changes to the model are made
 * under mutex_, and lay() or layLvm() then writes the result out. Those two take the same
 * non-recursive mutex, so they must be called after it is released. Device opens and ioctls come
 * in through Backend, which reads the same model and passes on whatever is not a host disk.
 */
#include "support/emulated_host.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

namespace qxtest {

namespace {
// Splits the handle space: handles from 2^28 (268435456) up belong to the host disks, lower ones
// to the next backend. This holds only while the next backend's handles stay below that value.
constexpr int kHandleBase = 1 << 28;
}  // namespace

// Answers the host disks' nodes and hands every other device to the backend it stands in front of.
class EmulatedHost::Backend : public qx::os::DeviceBackend {
 public:
  // The next backend may be null; a device that is no host disk then fails to open with -ENXIO.
  Backend(EmulatedHost& host, qx::os::DeviceBackend* next) : host_(host), next_(next) {}
  // Matches on the device number alone, so a node under another name with the same numbers opens
  // the same disk. Failure is returned as a negative errno, unlike ioctlDevice, which returns -1
  // and sets errno.
  int openDevice(dev_t dev, const std::string& path) override {
    {
      // The inner block ends the lock before the next backend is called, so that backend never
      // runs under the host's mutex.
      std::lock_guard lock(host_.mutex_);
      for (const auto& [name, d] : host_.view_.devices())
        if (d.disk() && makedev(d.major, d.minor) == dev) {
          const int handle = kHandleBase + nextHandle_++;
          // Stores the name and not a pointer, because present() and clear() can replace the view
          // while the handle is open. Each ioctl looks the disk up again by name.
          open_[handle] = name;
          return handle;
        }
    }
    return next_ ? next_->openDevice(dev, path) : -ENXIO;
  }
  void closeDevice(int handle) override {
    if (handle >= kHandleBase) {
      std::lock_guard lock(host_.mutex_);
      open_.erase(handle);
      return;
    }
    if (next_) next_->closeDevice(handle);
  }
  int ioctlDevice(int handle, unsigned long request, void* arg) override {
    if (handle < kHandleBase) return next_ ? next_->ioctlDevice(handle, request, arg) : (errno = ENOTTY, -1);
    std::lock_guard lock(host_.mutex_);
    auto o = open_.find(handle);
    if (o == open_.end()) return errno = EBADF, -1;
    // Cleared so that a value left by an earlier call is not taken for this one's result.
    errno = 0;
    return host_.view_.ioctl(o->second, request, arg);
  }
  qx::os::DeviceBackend* next() const { return next_; }

 private:
  EmulatedHost& host_;
  qx::os::DeviceBackend* next_;
  // This map and nextHandle_ are guarded by the host's mutex_. Handle numbers are not reused, so
  // an ioctl on a closed handle gets EBADF.
  std::map<int, std::string> open_;
  int nextHandle_ = 0;
};

// Takes the platform's current backend as the next one, so that backend has to be set before this
// object is made.
EmulatedHost::EmulatedHost(qx::os::EmulatedPlatform& platform) : platform_(platform) {
  backend_ = std::make_unique<Backend>(*this, platform_.backend());
  platform_.setBackend(backend_.get());
}

// Puts the earlier backend back before backend_ is destroyed, so the platform is not left pointing
// at a dead object. The platform must still be alive here.
EmulatedHost::~EmulatedHost() { platform_.setBackend(backend_->next()); }

void EmulatedHost::clear() {
  std::vector<std::string> nodes;
  {
    std::lock_guard lock(mutex_);
    view_.clear();
    // Takes the list out under the lock, so the unlinking below runs without it.
    nodes.swap(nodes_);
  }
  for (const auto& n : nodes) platform_.unlink(n);
  // The error code overloads keep a directory that was never created from throwing.
  std::error_code ec;
  std::filesystem::remove_all(platform_.realPath("/sys/block"), ec);
  std::filesystem::remove_all(platform_.realPath("/sys/dev/block"), ec);
  std::filesystem::remove_all(platform_.realPath("/dev/mapper"), ec);
  removeMountTable();
  lvm("", "", -1);
}

void EmulatedHost::presentDefault() {
  clear();
  disk("sda", 8, 0, "QXHOST0001");
  partition("sda", "sda1", 8, 1);
  mountTable("/dev/sda1 / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n");
}

// Clears first because assigning the view alone would leave the old view's nodes and sysfs entries
// on the platform.
void EmulatedHost::present(const qxsim::HostView& view) {
  clear();
  {
    std::lock_guard lock(mutex_);
    view_ = view;
  }
  lay();
  layLvm();
  if (!view.mountTable()) return;
  mountTable(*view.mountTable());
  // The scripted lvdisplay answers one argument: the root's source, the one the scan asks about.
  std::istringstream lines(*view.mountTable());
  // Takes the first line mounted on "/" from a /dev/ source. "/dev/sda1 / ext4 rw" yields
  // /dev/sda1, while "proc /proc proc rw" is passed over.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string source, mountPoint;
    if (!(fields >> source >> mountPoint) || mountPoint != "/" || source.rfind("/dev/", 0) != 0) continue;
    const int status = view.lvmStatus();
    // Has to follow layLvm(), which scripts the same lvdisplay paths with the whole report.
    // pvdisplay keeps that report.
    for (const char* dir : {"/usr/sbin/", "/sbin/"})
      platform_.scriptProgram(std::string(dir) + "lvdisplay", status < 0 ? -1 : status,
                              view.lvdisplayOf(source));
    break;
  }
}

// Copies the view's lists under the lock and writes them without it. It writes the whole view each
// time and only adds or overwrites, so taking entries away needs clear().
void EmulatedHost::lay() {
  std::vector<qxsim::HostView::File> files;
  std::vector<std::string> dirs;
  std::vector<qxsim::HostView::Node> nodes;
  std::vector<std::pair<std::string, std::string>> links;
  {
    std::lock_guard lock(mutex_);
    files = view_.sysfsFiles();
    dirs = view_.sysfsDirectories();
    nodes = view_.nodes();
    links = view_.sysfsLinks();
  }
  for (const auto& d : dirs) platform_.makeDirectories(d);
  for (const auto& f : files) platform_.writeFile(f.path, f.content);
  for (const auto& [path, target] : links) {
    std::error_code ec;
    // create_symlink fails on an existing path, and lay() runs again after each added disk, so the
    // old link goes first.
    std::filesystem::remove(platform_.realPath(path), ec);
    std::filesystem::create_symlink(target, platform_.realPath(path), ec);
  }
  for (const auto& n : nodes) {
    // The node's parent directory: "/dev/mapper/root" gives "/dev/mapper".
    platform_.makeDirectories(n.path.substr(0, n.path.rfind('/')));
    platform_.addCharNode(n.path, makedev(n.major, n.minor));
    std::lock_guard lock(mutex_);
    // Recorded so that clear() knows which nodes to unlink.
    nodes_.push_back(n.path);
  }
}

void EmulatedHost::layLvm() {
  std::string lvs, pvs;
  int status = -1;
  {
    std::lock_guard lock(mutex_);
    lvs = view_.lvdisplay();
    pvs = view_.pvdisplay();
    status = view_.lvmStatus();
  }
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    // Missing tools: scripted as not runnable.
    platform_.scriptProgram(std::string(dir) + "lvdisplay", status < 0 ? -1 : status, lvs);
    platform_.scriptProgram(std::string(dir) + "pvdisplay", status < 0 ? -1 : status, pvs);
  }
}

// Goes straight to the platform and not into view_, so it needs no lock and lay() does not rewrite
// it.
void EmulatedHost::mountTable(const std::string& text) { platform_.writeFile("/etc/mtab", text); }

void EmulatedHost::removeMountTable() {
  std::error_code ec;
  std::filesystem::remove(platform_.realPath("/etc/mtab"), ec);
}

void EmulatedHost::node(const std::string& path, unsigned maj, unsigned min) {
  {
    std::lock_guard lock(mutex_);
    view_.addNode(path, maj, min);
  }
  lay();
}

void EmulatedHost::disk(const std::string& name, unsigned maj, unsigned min, const std::string& serial) {
  {
    std::lock_guard lock(mutex_);
    view_.addDisk(name, maj, min, serial);
  }
  lay();
}

void EmulatedHost::partition(const std::string& disk, const std::string& name, unsigned maj, unsigned min) {
  {
    std::lock_guard lock(mutex_);
    view_.addPartition(disk, name, maj, min);
  }
  lay();
}

void EmulatedHost::holder(const std::string& name, unsigned maj, unsigned min,
                          const std::vector<std::string>& slaves, const std::string& dmName) {
  {
    std::lock_guard lock(mutex_);
    view_.addHolder(name, maj, min, slaves, dmName);
  }
  lay();
}

// Needs no lay(): the answer is read from the view when an ioctl arrives, so disks already open
// see it too.
void EmulatedHost::inquiry(const std::string& disk, const Inquiry& answer) {
  std::lock_guard lock(mutex_);
  view_.setInquiry(disk, answer);
}

void EmulatedHost::lvm(const std::string& lvdisplay, const std::string& pvdisplay, int status) {
  {
    std::lock_guard lock(mutex_);
    view_.setLvm(lvdisplay, pvdisplay, status);
  }
  layLvm();
}

std::string EmulatedHost::vdSerial(const qxsim::Adapter& adapter, uint16_t vdId) {
  return qxsim::hostSerialOfVd(adapter, vdId);
}

std::map<uint16_t, std::string> EmulatedHost::presentVds(const qxsim::Adapter& adapter) {
  std::map<uint16_t, std::string> names;
  {
    std::lock_guard lock(mutex_);
    names = qxsim::presentVds(view_, adapter);
  }
  // Runs before the names are returned, so the caller can open the new nodes at once.
  lay();
  return names;
}

std::string EmulatedHost::presentPassThrough(const qxsim::Adapter& adapter, uint16_t hdId) {
  std::string name;
  {
    std::lock_guard lock(mutex_);
    name = qxsim::presentPassThrough(view_, adapter, hdId);
  }
  lay();
  return name;
}

}  // namespace qxtest
