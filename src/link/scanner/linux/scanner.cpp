/*
 * Finds adapter nodes in three passes, opens them, wraps each in the matching handle kind and
 * registers those that identify. The character pass starts from the driver's majors in
 * /proc/devices and creates a missing node; the other two choose SCSI generic nodes by the vendor
 * and model in sysfs. The passes share nothing but the registry, and as it only appends, their
 * order decides the index a device gets.
 */
#include "link/scanner/linux/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "link/fileHandle/fileHandle.h"
#include "link/fileHandle/share/deviceHandleManagement.h"
#include "os/platform.h"
#include "util/util.h"

namespace qx {

namespace {

constexpr size_t kLineBuffer = 1024;
constexpr size_t kSysfsValueLength = 256;
constexpr mode_t kCharNodeMode = 0x21a4;  // character device, 0644
constexpr const char* kScsiGenericDir = "/sys/class/scsi_generic/";

struct DevTable {
  QX_I16 majornum;
  QX_I16 minornum;
  bool isExist;
};

bool nodeNumbers(const std::string& path, int& major, int& minor) {
  struct stat st;
  if (os::platform().stat(path, &st) != 0) return false;
  // Splits the number into two 8-bit halves, the reverse of the major * 256 + minor used for
  // mknod: 0xF102 gives major 241 and minor 2.
  major = static_cast<int>((st.st_rdev >> 8) & 0xFF);
  minor = static_cast<int>(st.st_rdev & 0xFF);
  return true;
}

bool nodeExists(const std::string& path) {
  struct stat st;
  return os::platform().stat(path, &st) == 0;
}

void tryHandle(DeviceHandleManagement* management, std::unique_ptr<DeviceFileHandle> handle) {
  // A handle that does not identify, or finds the registry full, is destroyed
  // here and closes its descriptor.
  if (handle->identify()) management->registerFileHandle(std::move(handle));
}

std::vector<std::string> scsiGenericEntries() {
  std::vector<std::string> names;
  os::platform().listDirectory(kScsiGenericDir, names);
  std::vector<std::string> kept;
  for (auto& n : names)
    if (n.find("sg") != std::string::npos) kept.push_back(n);
  return kept;
}

}  // namespace

void Scanner::scan() {
  LinuxCharacterScanner_scan(m_management);
  LinuxBlockScanner_scan(m_management);
  LinuxATAPIScanner_scan(m_management);
}

std::unique_ptr<Scanner> ScannerClass(DeviceHandleManagement* management) {
  return std::make_unique<Scanner>(management);
}

void getMajor(QX_I16* majornum, int num) {
  os::Platform& p = os::platform();
  int fd = p.open("/proc/devices", O_RDONLY);
  if (fd < 0) return;
  char line[kLineBuffer];
  size_t len = 0;
  int n = 0;
  auto endLine = [&] {
    line[len] = '\0';
    char* qx = std::strstr(line, "qx");
    // The number stands before the name, so a match at the very start of a line has none and is
    // skipped. In "241 qx" the line is cut at the match and atoi reads 241.
    if (qx && qx != line) {
      *qx = '\0';
      if (n < num) majornum[n] = static_cast<QX_I16>(std::atoi(line));
      ++n;
    }
    len = 0;
  };
  char buf[512];
  // A line can span two reads, so line and len keep their contents from one 512-byte piece to the
  // next.
  for (;;) {
    ssize_t got = p.read(fd, buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') {
        endLine();
      } else if (len + 1 < kLineBuffer) {
        line[len++] = buf[i];
      }  // the rest of an overlong line is dropped
    }
  }
  p.close(fd);
}

void LinuxCharacterScanner_scan(DeviceHandleManagement* management) {
  os::Platform& p = os::platform();
  DevTable table[kMaxScannedNodes];
  QX_I16 majors[kMaxScannedNodes];
  for (int i = 0; i < kMaxScannedNodes; ++i) {
    table[i] = DevTable{-1, -1, false};
    majors[i] = -1;
  }
  getMajor(majors, kMaxScannedNodes);
  for (int i = 0; i < kMaxScannedNodes; ++i) {
    if (majors[i] == -1) continue;
    // A major listed twice stands for two devices: with 241 found twice, the entries become 241:0
    // and 241:1.
    QX_I16 minor = 0;
    for (int j = 0; j < i; ++j)
      if (table[j].majornum == majors[i]) ++minor;
    table[i] = DevTable{majors[i], minor, false};
  }

  // Nodes that exist claim the entry of their major, or a free one.
  for (const char* path : CHARDEVNODE) {
    int major, minor;
    if (!nodeNumbers(path, major, minor)) continue;
    for (auto& entry : table) {
      // The minor of an existing node replaces the assumed one: if the entry is 241:0 and /dev/qx1
      // is 241:3, the entry becomes 241:3.
      if (entry.majornum == major && !entry.isExist) {
        entry.minornum = static_cast<QX_I16>(minor);
        entry.isExist = true;
        break;
      }
      // A node whose major has no unclaimed entry is still tried, in the first free entry; whether
      // it is an adapter is left to identify().
      if (entry.majornum == -1) {
        entry = DevTable{static_cast<QX_I16>(major), static_cast<QX_I16>(minor), true};
        break;
      }
    }
  }

  for (auto& entry : table) {
    // Entries are filled from the front without gaps, so the first free one ends the table.
    if (entry.majornum == -1) break;
    const char* node = nullptr;
    for (const char* path : CHARDEVNODE) {
      int major, minor;
      if (nodeNumbers(path, major, minor) && major == entry.majornum && minor == entry.minornum) {
        node = path;
        break;
      }
    }
    bool created = false;
    if (!node) {
      for (const char* path : CHARDEVNODE) {
        if (nodeExists(path)) continue;
        dev_t dev = static_cast<dev_t>(entry.majornum) * 256 + static_cast<dev_t>(entry.minornum);
        // A failed mknod does not end the attempt; the open below decides. created stays false, so
        // the path is not unlinked afterwards.
        if (p.mknod(path, kCharNodeMode, dev) == 0) created = true;
        node = path;
        break;
      }
      if (!node) continue;  // all four paths are taken by other numbers
    }
    int fd = p.open(node, O_RDWR);
    if (fd < 0) {
      // Only a node this scan made is removed again.
      if (created) p.unlink(node);
      continue;
    }
    tryHandle(management, std::make_unique<LinuxCharacterDeviceFileHandle>(fd));
  }
}

std::vector<std::string> getVirtualSCSIDevice_V2() {
  std::vector<std::string> kept;
  for (const auto& name : scsiGenericEntries()) {
    std::string model;
    if (get_value(std::string(kScsiGenericDir) + name + "/device", "model", model, kSysfsValueLength) != 0)
      continue;
    if (model.find("Virtual Device") != std::string::npos) kept.push_back(name);
  }
  return kept;
}

void LinuxBlockScanner_scan(DeviceHandleManagement* management) {
  std::vector<std::string> names = getVirtualSCSIDevice_V2();
  int taken = 0;
  for (const auto& name : names) {
    // This limit counts nodes tried, not handles registered, so one that fails to open still uses
    // up one of the eight.
    if (taken++ >= kMaxScannedNodes) break;
    int fd = os::platform().open("/dev/" + name, O_RDWR);
    if (fd < 0) continue;
    tryHandle(management, std::make_unique<LinuxBlockDeviceFileHandle>(fd));
  }
}

std::vector<std::string> getPeltoDevice_V2() {
  static constexpr const char* kModels[] = {"Cmdport", "7730-4e2c", "K5xx Config", "K7xx Config",
                                            "TB40xx Config"};
  std::vector<std::string> kept;
  for (const auto& name : scsiGenericEntries()) {
    // Here the limit counts matches, so other SCSI generic nodes listed earlier do not use it up.
    if (kept.size() >= kMaxScannedNodes) break;
    std::string dir = std::string(kScsiGenericDir) + name + "/device";
    std::string vendor, model;
    if (get_value(dir, "vendor", vendor, kSysfsValueLength) != 0) continue;
    if (get_value(dir, "model", model, kSysfsValueLength) != 0) continue;
    // Either the vendor or one of the model strings is enough to keep a node.
    bool keep = vendor.find("Vorlinx") != std::string::npos;
    for (const char* m : kModels)
      if (model.find(m) != std::string::npos) keep = true;
    if (keep) kept.push_back(name);
  }
  return kept;
}

void LinuxATAPIScanner_scan(DeviceHandleManagement* management) {
  for (const auto& name : getPeltoDevice_V2()) {
    std::string path = "/dev/" + name;
    if (!nodeExists(path)) continue;
    int fd = os::platform().open(path, O_RDWR);
    if (fd < 0) return;  // a controller node that cannot be opened ends this scan
    tryHandle(management, std::make_unique<LinuxATAPIDeviceFileHandle>(fd));
  }
}

}  // namespace qx
