// The /sys/block walk and the disk serial numbers of the system disk scan:
// sysfs entries, partitions, slave chains and device-mapper marks made from
// the input, the disks answering INQUIRY page 0x80 (sd*), the ATA IDENTIFY
// ioctls (hd*) or keeping their number in sysfs (the others).
//
// Input: a device count (u8, 0-8), then per device: its name (u8, from a
// table), a shape byte (bit 0: a partition of the device named by the next
// byte; bit 1: a device-mapper mark; bit 2: slaves, the devices of the next
// byte's bits), major and minor (u8 each), an answer byte (sd*: bit 0 the
// ioctl fails, bit 1 CHECK CONDITION; hd*: bit 0 HDIO_GET_MULTCOUNT fails,
// bit 1 HDIO_GET_IDENTITY; others: bit 0 no sysfs serial file) and the
// answer's bytes (a text: the INQUIRY data, the IDENTIFY data or the file).
// Then the root (u8: bit 7 clear: "/dev/<name of device n>", set: the node
// /dev/root with device n's numbers) and the rest of the mount table's line.
// Checks: the INQUIRY is the one for the serial-number page, into a buffer of
// its allocation length; a resolved scan lists distinct whole disks without
// slaves, each with the serial number its answer gives (page and length
// checked, cut at a NUL, trimmed, at most 32 characters, never blank), and
// a root that is such a disk by itself is exactly the list; otherwise there
// is a reason and no list.
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "function/SystemDisk/systemDiskScanner.h"
#include "support/fuzz_support.h"

namespace {

using qxtest::fuzz::platform;

const char* const kNames[] = {"sda",  "sdb",  "sdc", "hda",  "hdb",  "vda",  "vdb",   "nvme0n1",
                              "dm-0", "dm-1", "md0", "sda1", "sdb2", "hda1", "loop0", "xvda"};

struct Device {
  std::string name;
  int parent = -1;
  bool dm = false;
  std::vector<int> slaves;
  unsigned maj = 0, min = 0;
  uint8_t answer = 0;
  std::string bytes;
};

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The serial number the rules give a whole disk, or nothing when its query fails.
std::optional<std::string> expectedSerial(const Device& d) {
  std::string original;
  auto upToNul = [](const std::string& s) { return s.substr(0, std::min(s.find('\0'), s.size())); };
  if (startsWith(d.name, "sd")) {
    if (d.answer & 3) return std::nullopt;
    std::string page = d.bytes.substr(0, 252);
    page.resize(252, '\0');
    if (static_cast<uint8_t>(page[1]) != 0x80) return std::nullopt;
    original = upToNul(page.substr(4, std::min<size_t>(static_cast<uint8_t>(page[3]), 248)));
  } else if (startsWith(d.name, "hd")) {
    if (d.answer & 3) return std::nullopt;
    std::string identify = d.bytes.substr(0, 512);
    identify.resize(512, '\0');
    original = upToNul(identify.substr(20, 20));
  } else {
    if (d.answer & 1) return std::nullopt;
    std::string s = d.bytes.substr(0, 256);
    if (s.empty()) return std::nullopt;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    original = upToNul(s);
  }
  original = original.substr(0, 80);
  const auto b = original.find_first_not_of(std::string(" \0", 2));
  if (b == std::string::npos) return std::nullopt;
  const auto e = original.find_last_not_of(std::string(" \0", 2));
  return original.substr(b, e - b + 1).substr(0, 32);
}

// Answers the disks' nodes, /dev/<name>, from the devices of the input.
class HostDisks final : public qx::os::DeviceBackend {
 public:
  std::vector<Device>* devices = nullptr;

  int openDevice(dev_t, const std::string& path) override {
    for (size_t i = 0; i < devices->size(); ++i)
      if (path == "/dev/" + (*devices)[i].name) {
        open_[next_] = i;
        return next_++;
      }
    return -ENXIO;
  }
  void closeDevice(int handle) override { open_.erase(handle); }
  int ioctlDevice(int handle, unsigned long request, void* arg) override {
    auto o = open_.find(handle);
    QX_FUZZ_CHECK(o != open_.end());
    const Device& d = (*devices)[o->second];
    errno = 0;
    if (startsWith(d.name, "sd") && request == SG_IO) {
      auto* io = static_cast<sg_io_hdr_t*>(arg);
      static const uint8_t kCdb[6] = {0x12, 0x01, 0x80, 0x00, 252, 0x00};
      QX_FUZZ_CHECK(io->interface_id == 'S' && io->cmd_len == 6 && std::memcmp(io->cmdp, kCdb, 6) == 0);
      QX_FUZZ_CHECK(io->dxfer_direction == SG_DXFER_FROM_DEV && io->dxfer_len == 252);
      qxtest::fuzz::touch(io->dxferp, io->dxfer_len);
      if (io->mx_sb_len > 0) qxtest::fuzz::touch(io->sbp, io->mx_sb_len);
      if (d.answer & 1) return errno = EIO, -1;
      io->status = (d.answer & 2) ? 2 : 0;
      io->host_status = io->driver_status = 0;
      std::memcpy(io->dxferp, d.bytes.data(), std::min<size_t>(d.bytes.size(), io->dxfer_len));
      return 0;
    }
    if (startsWith(d.name, "hd") && request == HDIO_GET_MULTCOUNT) {
      if (d.answer & 1) return errno = EINVAL, -1;
      long count = 16;
      std::memcpy(arg, &count, sizeof count);
      return 0;
    }
    if (startsWith(d.name, "hd") && request == HDIO_GET_IDENTITY) {
      if (d.answer & 2) return errno = EIO, -1;
      std::vector<uint8_t> identify(512, 0);
      std::memcpy(identify.data(), d.bytes.data(), std::min<size_t>(d.bytes.size(), 512));
      std::memcpy(arg, identify.data(), identify.size());
      return 0;
    }
    return errno = ENOTTY, -1;
  }

 private:
  std::map<int, size_t> open_;
  int next_ = 1;
};

std::vector<std::string> laidNodes;

void lay(const std::vector<Device>& devices) {
  std::error_code ec;
  std::filesystem::remove_all(platform().realPath("/sys/block"), ec);
  for (const std::string& n : laidNodes) platform().unlink(n);
  laidNodes.clear();
  platform().makeDirectories("/sys/block");
  for (size_t i = 0; i < devices.size(); ++i) {
    const Device& d = devices[i];
    const std::string dir =
        d.parent >= 0 ? "/sys/block/" + devices[d.parent].name + "/" + d.name : "/sys/block/" + d.name;
    platform().makeDirectories(dir);
    platform().writeFile(dir + "/dev", std::to_string(d.maj) + ":" + std::to_string(d.min) + "\n");
    if (d.parent >= 0) platform().writeFile(dir + "/partition", "1\n");
    if (d.dm) platform().makeDirectories(dir + "/dm");
    if (!d.slaves.empty()) platform().makeDirectories(dir + "/slaves");
    for (int s : d.slaves) platform().makeDirectories(dir + "/slaves/" + devices[s].name);
    if (d.parent < 0 && !startsWith(d.name, "sd") && !startsWith(d.name, "hd") && !(d.answer & 1))
      platform().writeFile("/sys/block/" + d.name + "/device/serial", d.bytes);
    if (d.parent < 0 && (startsWith(d.name, "sd") || startsWith(d.name, "hd"))) {
      platform().addCharNode("/dev/" + d.name, makedev(d.maj, d.min));
      laidNodes.push_back("/dev/" + d.name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostDisks backend;
  static const bool installed = (platform().setBackend(&backend), platform().makeDirectories("/dev"), true);
  (void)installed;
  qxtest::fuzz::Reader in(data, size);
  const size_t count = in.u8() % 9;
  std::vector<Device> devices;
  std::set<std::string> used;
  for (size_t i = 0; i < count; ++i) {
    Device d;
    d.name = kNames[in.u8() % std::size(kNames)];
    const uint8_t shape = in.u8();
    if ((shape & 1) && i > 0) {
      // A partition of a device that is no partition itself.
      const int p = in.u8() % static_cast<int>(i);
      if (devices[p].parent < 0) d.parent = p;
    }
    d.dm = shape & 2;
    if (shape & 4) {
      const uint8_t mask = in.u8();
      for (size_t s = 0; s < count; ++s)
        if (mask & (1u << s)) d.slaves.push_back(static_cast<int>(s));
    }
    d.maj = in.u8();
    d.min = in.u8();
    d.answer = in.u8();
    d.bytes = in.text();
    // Names are unique in /sys/block, as the kernel's are.
    if (!used.insert(d.name).second) return 0;
    devices.push_back(d);
  }
  // Slave entries name devices only once all are known.
  for (Device& d : devices) {
    std::vector<int> known;
    for (int s : d.slaves)
      if (s < static_cast<int>(devices.size())) known.push_back(s);
    d.slaves = known;
  }
  const uint8_t rootChoice = in.u8();
  const std::string rest = in.rest();
  backend.devices = &devices;
  lay(devices);

  std::string source = "/dev/none";
  const int rootIndex = devices.empty() ? -1 : (rootChoice & 0x7F) % static_cast<int>(devices.size());
  if (rootIndex >= 0 && !(rootChoice & 0x80)) source = "/dev/" + devices[rootIndex].name;
  if (rootIndex >= 0 && (rootChoice & 0x80)) {
    source = "/dev/root";
    platform().addCharNode(source, makedev(devices[rootIndex].maj, devices[rootIndex].min));
    laidNodes.push_back(source);
  }
  platform().writeFile("/etc/mtab", source + " / " + rest + "\n");

  qx::LinuxSystemDiskScanner scanner;
  scanner.scan();
  const auto& names = scanner.diskNames();
  QX_FUZZ_CHECK(names.size() == scanner.getList().size());
  if (!scanner.resolved()) {
    QX_FUZZ_CHECK(names.empty() && !scanner.reason().empty());
    return 0;
  }
  std::set<std::string> distinct(names.begin(), names.end());
  QX_FUZZ_CHECK(distinct.size() == names.size() && names.size() <= devices.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const Device* d = nullptr;
    for (const Device& x : devices)
      if (x.name == names[i] && x.parent < 0) d = &x;
    QX_FUZZ_CHECK(d != nullptr && d->slaves.empty());
    const std::optional<std::string> want = expectedSerial(*d);
    QX_FUZZ_CHECK(want && scanner.getList()[i].getSerialNumber() == *want);
    QX_FUZZ_CHECK(scanner.getList()[i].getOriginalNumber().size() <= 80);
  }
  // A root on a whole disk that stands by itself: that disk alone.
  if (rootIndex >= 0 && !(rootChoice & 0x80)) {
    const Device& r = devices[rootIndex];
    bool alone = r.parent < 0 && r.slaves.empty();
    for (const Device& x : devices)
      if (x.parent >= 0 && x.name == r.name) alone = false;
    if (alone) QX_FUZZ_CHECK(names.size() == 1 && names[0] == r.name);
  }
  return 0;
}
