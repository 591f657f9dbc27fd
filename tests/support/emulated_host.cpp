#include "support/emulated_host.h"

#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qxtest {

namespace {
constexpr int kHandleBase = 1 << 28;
constexpr uint8_t kSafeMode = 0x0B;

std::string devText(dev_t dev) {
  return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + "\n";
}
}  // namespace

// Answers the host disks' nodes and hands every other device to the backend it stands in front of.
class EmulatedHost::Backend : public qx::os::DeviceBackend {
 public:
  Backend(EmulatedHost& host, qx::os::DeviceBackend* next) : host_(host), next_(next) {}
  int openDevice(dev_t dev, const std::string& path) override {
    {
      std::lock_guard lock(host_.mutex_);
      for (const auto& [name, d] : host_.disks_)
        if (d.dev == dev) {
          const int handle = kHandleBase + nextHandle_++;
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
    const HostDisk& d = host_.disks_.at(o->second);
    errno = 0;
    if (d.name.rfind("hd", 0) == 0) return ata(d, request, arg);
    if (d.name.rfind("sd", 0) == 0 && request == SG_IO) return inquiry(d, static_cast<sg_io_hdr_t*>(arg));
    return errno = ENOTTY, -1;
  }
  qx::os::DeviceBackend* next() const { return next_; }

 private:
  static int ata(const HostDisk& d, unsigned long request, void* arg) {
    if (request == HDIO_GET_MULTCOUNT) {
      *static_cast<int*>(arg) = 16;
      return 0;
    }
    if (request == HDIO_GET_IDENTITY) {
      auto* id = static_cast<uint8_t*>(arg);
      std::memset(id, 0, 512);
      std::memset(id + 20, ' ', 20);
      std::memcpy(id + 20, d.serial.data(), std::min<size_t>(d.serial.size(), 20));
      std::memcpy(id + 46, "FW01    ", 8);
      return 0;
    }
    return errno = ENOTTY, -1;
  }
  static int inquiry(const HostDisk& d, sg_io_hdr_t* io) {
    if (d.inquiry.error) return errno = d.inquiry.error, -1;
    const auto* cdb = static_cast<const uint8_t*>(io->cmdp);
    if (io->interface_id != 'S' || io->cmd_len != 6 || cdb[0] != 0x12 || (cdb[1] & 1) == 0 ||
        cdb[2] != 0x80 || io->dxfer_direction != SG_DXFER_FROM_DEV)
      return errno = EINVAL, -1;
    uint8_t page[256] = {};
    page[1] = d.inquiry.page.value_or(0x80);
    const size_t n = std::min<size_t>(d.serial.size(), sizeof page - 4);
    page[3] = d.inquiry.pageLength.value_or(static_cast<uint8_t>(n));
    std::memcpy(page + 4, d.serial.data(), n);
    const size_t room = std::min<size_t>({io->dxfer_len, size_t{cdb[3]} << 8 | cdb[4], n + 4});
    std::memcpy(io->dxferp, page, room);
    io->status = 0;
    io->host_status = 0;
    io->driver_status = 0;
    io->resid = static_cast<int>(io->dxfer_len - room);
    return 0;
  }

  EmulatedHost& host_;
  qx::os::DeviceBackend* next_;
  std::map<int, std::string> open_;
  int nextHandle_ = 0;
};

EmulatedHost::EmulatedHost(qx::os::EmulatedPlatform& platform) : platform_(platform) {
  backend_ = std::make_unique<Backend>(*this, platform_.backend());
  platform_.setBackend(backend_.get());
}

EmulatedHost::~EmulatedHost() { platform_.setBackend(backend_->next()); }

void EmulatedHost::clear() {
  std::vector<std::string> nodes;
  {
    std::lock_guard lock(mutex_);
    disks_.clear();
    nodes.swap(nodes_);
  }
  for (const auto& n : nodes) platform_.unlink(n);
  std::error_code ec;
  std::filesystem::remove_all(platform_.realPath("/sys/block"), ec);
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

void EmulatedHost::mountTable(const std::string& text) { platform_.writeFile("/etc/mtab", text); }

void EmulatedHost::removeMountTable() {
  std::error_code ec;
  std::filesystem::remove(platform_.realPath("/etc/mtab"), ec);
}

void EmulatedHost::node(const std::string& path, unsigned maj, unsigned min) {
  platform_.makeDirectories(path.substr(0, path.rfind('/')));
  platform_.addCharNode(path, makedev(maj, min));
  std::lock_guard lock(mutex_);
  nodes_.push_back(path);
}

void EmulatedHost::disk(const std::string& name, unsigned maj, unsigned min, const std::string& serial) {
  const dev_t dev = makedev(maj, min);
  platform_.writeFile("/sys/block/" + name + "/dev", devText(dev));
  platform_.makeDirectories("/sys/block/" + name + "/slaves");
  if (name.rfind("sd", 0) != 0 && name.rfind("hd", 0) != 0)
    platform_.writeFile("/sys/block/" + name + "/device/serial", serial + "\n");
  {
    std::lock_guard lock(mutex_);
    disks_[name] = HostDisk{name, dev, serial, {}};
  }
  node("/dev/" + name, maj, min);
}

void EmulatedHost::partition(const std::string& disk, const std::string& name, unsigned maj, unsigned min) {
  const std::string dir = "/sys/block/" + disk + "/" + name;
  platform_.writeFile(dir + "/dev", devText(makedev(maj, min)));
  platform_.writeFile(dir + "/partition", name.substr(name.find_last_not_of("0123456789") + 1) + "\n");
  node("/dev/" + name, maj, min);
}

void EmulatedHost::holder(const std::string& name, unsigned maj, unsigned min,
                          const std::vector<std::string>& slaves, const std::string& dmName) {
  platform_.writeFile("/sys/block/" + name + "/dev", devText(makedev(maj, min)));
  platform_.makeDirectories("/sys/block/" + name + "/slaves");
  for (const auto& s : slaves) platform_.writeFile("/sys/block/" + name + "/slaves/" + s, "");
  if (!dmName.empty()) {
    platform_.writeFile("/sys/block/" + name + "/dm/name", dmName + "\n");
    node("/dev/mapper/" + dmName, maj, min);
  }
  node("/dev/" + name, maj, min);
}

void EmulatedHost::inquiry(const std::string& disk, const Inquiry& answer) {
  std::lock_guard lock(mutex_);
  disks_.at(disk).inquiry = answer;
}

void EmulatedHost::lvm(const std::string& lvdisplay, const std::string& pvdisplay, int status) {
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    // Missing tools: scripted as not runnable.
    platform_.scriptProgram(std::string(dir) + "lvdisplay", status < 0 ? -1 : status, lvdisplay);
    platform_.scriptProgram(std::string(dir) + "pvdisplay", status < 0 ? -1 : status, pvdisplay);
  }
}

std::string EmulatedHost::nextScsiName() const {
  std::lock_guard lock(mutex_);
  for (char c = 'a'; c <= 'z'; ++c) {
    const std::string name = std::string("sd") + c;
    if (!disks_.count(name)) return name;
  }
  return "sdzz";
}

std::string EmulatedHost::vdSerial(const qxsim::Adapter& adapter, uint16_t vdId) {
  const auto& storage = adapter.storage();
  for (const auto& vd : storage.vds()) {
    if (vd.id != vdId) continue;
    if (vd.raidMode == kSafeMode) {
      const auto blocks = storage.blocks();
      const auto disks = storage.disks();
      for (uint16_t b : vd.blockIds)
        for (const auto& blk : blocks)
          if (blk.id == b)
            for (const auto& d : disks)
              if (d.id == blk.hdId && d.ssdType == 0) return d.serial;
      return "";
    }
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t g : vd.guid) {
      s += kHex[g & 0x0F];
      s += kHex[g >> 4];
    }
    return s;
  }
  return "";
}

std::map<uint16_t, std::string> EmulatedHost::presentVds(const qxsim::Adapter& adapter) {
  std::map<uint16_t, std::string> names;
  for (const auto& vd : adapter.storage().vds()) {
    const std::string name = nextScsiName();
    const unsigned index = static_cast<unsigned>(name[2] - 'a');
    disk(name, 8, index * 16, vdSerial(adapter, vd.id));
    names[vd.id] = name;
  }
  return names;
}

std::string EmulatedHost::presentPassThrough(const qxsim::Adapter& adapter, uint16_t hdId) {
  for (const auto& d : adapter.storage().disks()) {
    if (d.id != hdId) continue;
    const std::string name = nextScsiName();
    disk(name, 8, static_cast<unsigned>(name[2] - 'a') * 16, d.serial);
    return name;
  }
  return "";
}

}  // namespace qxtest
