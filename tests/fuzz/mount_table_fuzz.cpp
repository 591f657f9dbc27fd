// The mount table and the LVM tools' reports: the line parser, the report
// field reader, and the system disk scan that uses both, over a fixed host
// (vda with partitions vda1 and vda2, vdb, vdc without a serial number,
// dm-0 over vda2 and vdb, dm-1 over dm-0, md0 over vdb and vdc; nodes
// /dev/root, /dev/mapper/vg-root and /dev/vg/root).
//
// Input: a flag byte (bit 0: the LVM tools are missing; bit 1: lvdisplay
// fails; bit 2: pvdisplay fails), the mount table, lvdisplay's and
// pvdisplay's reports (each a text: u16 length + bytes), then two fields
// (texts) and the rest of a line for the round trip of the line parser.
// Checks: a line made of two fields written with the table's octal escapes
// reads back as exactly those fields, whatever follows; the report reader
// gives the trimmed first and second colon fields; the scan either resolves
// to distinct whole disks of the host with their serial numbers, the disks
// under the root's own device among them, or gives a reason and no list; the
// tools run from the system directories only, the source after "--".
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/sysmacros.h>

#include "function/SystemDisk/systemDiskScanner.h"
#include "support/fuzz_support.h"

namespace {

using qxtest::fuzz::platform;

struct HostDevice {
  const char* name;
  unsigned maj, min;
  const char* parent;               // partitions only
  std::vector<const char*> slaves;  // holders only
  const char* serial;               // whole disks without slaves; null: none
};

const std::vector<HostDevice>& host() {
  static const std::vector<HostDevice> devices = {
      {"vda", 252, 0, nullptr, {}, "QXV-A0001"},    {"vda1", 252, 1, "vda", {}, nullptr},
      {"vda2", 252, 2, "vda", {}, nullptr},         {"vdb", 252, 16, nullptr, {}, " QXV-B0002 "},
      {"vdc", 252, 32, nullptr, {}, nullptr},       {"dm-0", 253, 0, nullptr, {"vda2", "vdb"}, nullptr},
      {"dm-1", 253, 1, nullptr, {"dm-0"}, nullptr}, {"md0", 9, 0, nullptr, {"vdb", "vdc"}, nullptr},
  };
  return devices;
}

void layHost() {
  for (const HostDevice& d : host()) {
    const std::string dir =
        d.parent ? std::string("/sys/block/") + d.parent + "/" + d.name : std::string("/sys/block/") + d.name;
    platform().makeDirectories(dir);
    platform().writeFile(dir + "/dev", std::to_string(d.maj) + ":" + std::to_string(d.min) + "\n");
    if (d.parent) platform().writeFile(dir + "/partition", "1\n");
    if (!d.slaves.empty()) platform().makeDirectories(dir + "/slaves");
    for (const char* s : d.slaves) platform().makeDirectories(dir + "/slaves/" + s);
    if (std::string(d.name).rfind("dm-", 0) == 0) platform().makeDirectories(dir + "/dm");
    if (d.serial) platform().writeFile(dir + "/device/serial", std::string(d.serial) + "\n");
  }
  platform().makeDirectories("/dev/mapper");
  platform().makeDirectories("/dev/vg");
  platform().addCharNode("/dev/root", makedev(252, 1));
  platform().addCharNode("/dev/mapper/vg-root", makedev(253, 0));
  platform().addCharNode("/dev/vg/root", makedev(253, 1));
}

const HostDevice* deviceNamed(const std::string& name) {
  for (const HostDevice& d : host())
    if (name == d.name) return &d;
  return nullptr;
}

// The whole disks below @name in the fixed host.
void disksBelow(const std::string& name, std::set<std::string>& out) {
  const HostDevice* d = deviceNamed(name);
  if (!d) return;
  if (d->parent) return disksBelow(d->parent, out);
  if (d->slaves.empty()) out.insert(d->name);
  for (const char* s : d->slaves) disksBelow(s, out);
}

// The sysfs name of a mount source as the fixed host resolves it.
std::string hostName(const std::string& source) {
  const std::string base = source.substr(source.rfind('/') + 1);
  if (deviceNamed(base)) return base;
  if (source == "/dev/root") return "vda1";
  if (source == "/dev/mapper/vg-root") return "dm-0";
  if (source == "/dev/vg/root") return "dm-1";
  return {};
}

std::string escaped(const std::string& field) {
  std::string out;
  for (unsigned char c : field) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\' || c == '\0') {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool laid = (layHost(), true);
  (void)laid;
  qxtest::fuzz::Reader in(data, size);
  const uint8_t flags = in.u8();
  const std::string table = in.text();
  const std::string lvs = in.text();
  const std::string pvs = in.text();
  const std::string first = in.text();
  const std::string second = in.text();
  const std::string tail = in.rest();

  // The line parser: two escaped fields come back as they were.
  if (!first.empty() && !second.empty()) {
    std::string source = "stale", mountPoint = "stale";
    const std::string line = escaped(first) + (tail.empty() ? " " : "\t ") + escaped(second) + " " + tail;
    QX_FUZZ_CHECK(qx::inter_ParseMountLine(line, source, mountPoint));
    QX_FUZZ_CHECK(source == first && mountPoint == second);
  }
  for (const std::string& line : linesOf(table)) {
    std::string source, mountPoint;
    if (qx::inter_ParseMountLine(line, source, mountPoint))
      QX_FUZZ_CHECK(source.size() <= line.size() && mountPoint.size() <= line.size());
  }

  // The report reader.
  for (const std::string& line : linesOf(lvs + "\n" + pvs)) {
    const size_t colon = line.find(':');
    QX_FUZZ_CHECK(qx::inter_get_vol_info(line, "PV Name") == trimmed(line.substr(0, colon)));
    std::string vg;
    if (colon != std::string::npos) {
      const size_t next = line.find(':', colon + 1);
      vg = trimmed(line.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1));
    }
    QX_FUZZ_CHECK(qx::inter_get_vol_info(line, "VG Name") == vg);
    QX_FUZZ_CHECK(qx::inter_get_vol_info(line, "LV Name").empty());
  }

  // The scan.
  platform().writeFile("/etc/mtab", table);
  platform().clearProgramLog();
  const int missing = -1;
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    platform().scriptProgram(std::string(dir) + "lvdisplay",
                             (flags & 1)   ? missing
                             : (flags & 2) ? 5
                                           : 0,
                             lvs);
    platform().scriptProgram(std::string(dir) + "pvdisplay",
                             (flags & 1)   ? missing
                             : (flags & 4) ? 5
                                           : 0,
                             pvs);
  }
  qx::LinuxSystemDiskScanner scanner;
  scanner.scan();

  std::string root;
  for (const std::string& line : linesOf(table)) {
    std::string source, mountPoint;
    if (qx::inter_ParseMountLine(line, source, mountPoint) && mountPoint == "/" &&
        source.rfind("/dev/", 0) == 0) {
      root = source;
      break;
    }
  }
  const auto& names = scanner.diskNames();
  QX_FUZZ_CHECK(names.size() == scanner.getList().size());
  if (!scanner.resolved()) {
    QX_FUZZ_CHECK(names.empty() && !scanner.reason().empty());
  } else {
    QX_FUZZ_CHECK(!root.empty());
    std::set<std::string> distinct(names.begin(), names.end());
    QX_FUZZ_CHECK(distinct.size() == names.size());
    // Names the fixed host does not know by itself ("/dev/mapper/../root") are left to the other checks.
    std::set<std::string> own;
    disksBelow(hostName(root), own);
    for (const std::string& d : own) QX_FUZZ_CHECK(distinct.count(d));
    for (size_t i = 0; i < names.size(); ++i) {
      const HostDevice* d = deviceNamed(names[i]);
      QX_FUZZ_CHECK(d && !d->parent && d->slaves.empty() && d->serial);
      QX_FUZZ_CHECK(scanner.getList()[i].getSerialNumber() == trimmed(d->serial));
    }
  }
  for (const auto& argv : platform().programLog()) {
    QX_FUZZ_CHECK(argv[0] == "/usr/sbin/lvdisplay" || argv[0] == "/sbin/lvdisplay" ||
                  argv[0] == "/usr/sbin/pvdisplay" || argv[0] == "/sbin/pvdisplay");
    if (argv[0].find("lvdisplay") != std::string::npos)
      QX_FUZZ_CHECK(argv.size() == 4 && argv[1] == "-c" && argv[2] == "--" && argv[3] == root);
    else
      QX_FUZZ_CHECK(argv.size() == 2 && argv[1] == "-c");
  }
  return 0;
}
