/*
 * Finds the whole disks under the running system's root file system and reads their serial
 * numbers. scanOSDisk takes the root's source from the mount table, and a Resolver follows it
 * through sysfs, from partition to disk and from stacked device to its slaves. When device mapper
 * is on the way, the LVM tools add the other disks of the volume group. The result is all or
 * nothing: a step that cannot be resolved empties the lists and leaves a reason, except that
 * failing LVM tools are tolerated.
 */
#include "function/SystemDisk/systemDiskScanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "os/platform.h"
#include "util/trusted_file.h"

namespace qx {

namespace {

// The starting device has depth 0, so a chain may have nine levels, a step from partition to disk
// included.
constexpr int kMaxDepth = 8;
// The LVM tools' only places: no search path decides which program runs.
const char* const kToolDirectories[] = {"/usr/sbin/", "/sbin/"};

// Far above any mount table or sysfs value.
constexpr size_t kMostFileBytes = 16u << 20;

// A regular file only (never blocking on a FIFO or a device at the name), at most kMostFileBytes. With
// @trusted, only a file of the caller or root that nobody else may write (the mount table: "/etc/mtab" is
// often a link into /proc, which is followed).
bool readWhole(const std::string& path, std::string& out, bool trusted = false) {
  os::Platform& p = os::platform();
  const int fd = p.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  struct stat st;
  // Judged on the open descriptor, so the file checked is the file read.
  bool ok = p.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!trusted || judgeFile(st) == Untrusted::None);
  char buf[4096];
  while (ok) {
    const ssize_t n = p.read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    // Passing the limit makes the read fail; @out then holds partial text, as it does after a read
    // error.
    ok = out.size() <= kMostFileBytes;
  }
  p.close(fd);
  return ok;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool exists(const std::string& path) {
  struct stat st;
  return os::platform().stat(path, &st) == 0;
}

// The block devices sysfs shows: whole disks and their partitions, with device numbers.
struct SysfsEntry {
  std::string parent;  // the whole disk of a partition; empty for a disk
  std::string dev;     // "MAJ:MIN"
};

// Disks and partitions share one map: sda may give {"", "8:0"} and sda1 {"sda", "8:1"}. If
// /sys/block cannot be listed the map is empty, and the root's lookup fails later.
std::map<std::string, SysfsEntry> readSysfs() {
  os::Platform& p = os::platform();
  std::map<std::string, SysfsEntry> entries;
  std::vector<std::string> disks;
  if (!p.listDirectory("/sys/block", disks)) return entries;
  for (const auto& d : disks) {
    std::string dev;
    readWhole("/sys/block/" + d + "/dev", dev);
    entries[d] = {"", trimmed(dev)};
    std::vector<std::string> children;
    if (!p.listDirectory("/sys/block/" + d, children)) continue;
    for (const auto& c : children) {
      const std::string dir = "/sys/block/" + d + "/" + c;
      if (!exists(dir + "/partition")) continue;
      std::string pdev;
      readWhole(dir + "/dev", pdev);
      entries[c] = {d, trimmed(pdev)};
    }
  }
  return entries;
}

// One Resolver serves a whole scan: visited_ and disks_ last from walk to walk, so walking the
// physical volumes adds only disks not yet found.
class Resolver {
 public:
  explicit Resolver(std::map<std::string, SysfsEntry> sysfs) : sysfs_(std::move(sysfs)) {}

  // The sysfs name of the block device @source ("/dev/sda1", "/dev/root"); @root allows the root's device
  // number.
  std::optional<std::string> nameOf(const std::string& source, bool root) {
    const std::string base = source.substr(source.rfind('/') + 1);
    // A direct name needs no stat. "/dev/mapper/vg-root" gives "vg-root", which sysfs does not
    // list, so it is found by device number instead.
    if (sysfs_.count(base)) return base;
    struct stat st;
    os::Platform& p = os::platform();
    dev_t dev = 0;
    // When the source has no usable node, the device number of "/" stands in, but only for the
    // root; for a physical volume it would name the wrong device.
    if (p.stat(source, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)))
      dev = st.st_rdev;
    else if (root && p.stat("/", &st) == 0)
      dev = st.st_dev;
    else
      return std::nullopt;
    const std::string number = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    for (const auto& [name, e] : sysfs_)
      if (e.dev == number) return name;
    return std::nullopt;
  }

  // Follows @name down to whole disks; false with @reason when the chain cannot be followed.
  bool walk(const std::string& name, int depth, std::string& reason) {
    if (depth > kMaxDepth) {
      reason = "device chain deeper than " + std::to_string(kMaxDepth) + " at " + name;
      return false;
    }
    // A device reached twice, such as a disk under two legs of a mirror, is no error, and a loop
    // ends here.
    if (!visited_.insert(name).second) return true;
    auto e = sysfs_.find(name);
    if (e == sysfs_.end()) {
      reason = name + " is not in /sys/block";
      return false;
    }
    if (!e->second.parent.empty()) return walk(e->second.parent, depth + 1, reason);
    std::vector<std::string> slaves;
    os::platform().listDirectory("/sys/block/" + name + "/slaves", slaves);
    // A disk with no slaves is the end of a chain. A root on dm-0 with slaves sda2 and sdb1 ends
    // at sda and sdb.
    if (slaves.empty()) {
      if (std::find(disks_.begin(), disks_.end(), name) == disks_.end()) disks_.push_back(name);
      return true;
    }
    if (name.rfind("dm-", 0) == 0 || exists("/sys/block/" + name + "/dm")) sawDeviceMapper_ = true;
    for (const auto& s : slaves)
      if (!walk(s, depth + 1, reason)) return false;
    return true;
  }

  bool sawDeviceMapper() const { return sawDeviceMapper_; }
  const std::vector<std::string>& disks() const { return disks_; }

 private:
  std::map<std::string, SysfsEntry> sysfs_;
  std::set<std::string> visited_;
  std::vector<std::string> disks_;
  bool sawDeviceMapper_ = false;
};

// Runs an LVM tool from the system directories; false when none could be run or it failed.
bool runTool(const std::string& tool, std::vector<std::string> args, std::string& output) {
  for (const char* dir : kToolDirectories) {
    std::vector<std::string> argv{std::string(dir) + tool};
    argv.insert(argv.end(), args.begin(), args.end());
    // Only a tool that could not be run is looked for in the next directory; one that ran and
    // failed ends the search.
    const int status = os::platform().runProgram(argv, output);
    // 127: the shell convention for a program that could not be executed.
    if (status == -1 || status == 127) continue;
    return status == 0;
  }
  return false;
}

}  // namespace

bool inter_ParseMountLine(const std::string& line, std::string& source, std::string& mountPoint) {
  std::vector<std::string> fields;
  std::string f;
  bool in = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      // A field is stored only if one was begun, so runs of blanks count as one separator.
      if (in) fields.push_back(f), f.clear(), in = false;
      if (fields.size() == 2) break;
      continue;
    }
    in = true;
    if (c == '\\' && i + 3 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '3' && line[i + 2] >= '0' &&
        line[i + 2] <= '7' && line[i + 3] >= '0' && line[i + 3] <= '7') {
      // The mount table writes blanks inside names as octal escapes: \040 gives 0 * 64 + 4 * 8 + 0
      // = 32, a space. A first digit of at most 3 keeps the value within a byte.
      f += static_cast<char>((line[i + 1] - '0') * 64 + (line[i + 2] - '0') * 8 + (line[i + 3] - '0'));
      i += 3;
      continue;
    }
    f += c;
  }
  // A second field that ends with the line has no blank after it to store it.
  if (in && fields.size() < 2) fields.push_back(f);
  if (fields.size() < 2) return false;
  source = fields[0];
  mountPoint = fields[1];
  return true;
}

// Takes the colon-separated lines of both tools, which carry the group second:
// "/dev/sda2:vg0:1000" gives "/dev/sda2" as PV Name and "vg0" as VG Name. Without a colon the
// group is empty.
std::string inter_get_vol_info(const std::string& line, const std::string& field) {
  const auto first = line.find(':');
  if (field == "PV Name") return trimmed(line.substr(0, first));
  if (field == "VG Name" && first != std::string::npos) {
    const auto second = line.find(':', first + 1);
    return trimmed(
        line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  }
  return {};
}

void LinuxSystemDiskScanner::scanOSDisk() {
  clearList();
  m_names.clear();
  m_reason.clear();
  // Both lists are emptied together, so a failure halfway through leaves no partial set of disks.
  auto unresolved = [this](std::string why) {
    m_DiskList.clear();
    m_names.clear();
    m_resolved = false;
    m_reason = std::move(why);
  };

  std::string table;
  if (!readWhole("/etc/mtab", table, true)) return unresolved("no mount table");
  std::string source;
  for (const auto& line : linesOf(table)) {
    std::string s, mp;
    // The first line for "/" with a /dev source wins; entries such as an overlay are passed over.
    if (!inter_ParseMountLine(line, s, mp) || mp != "/" || s.rfind("/dev/", 0) != 0) continue;
    source = s;
    break;
  }
  if (source.empty()) return unresolved("the root file system is on no /dev device");

  Resolver r(readSysfs());
  std::string reason;
  const auto root = r.nameOf(source, true);
  if (!root) return unresolved(source + " is not in /sys/block");
  if (!r.walk(*root, 0, reason)) return unresolved(reason);

  // The slaves show only the disks the root's own volume lies on; the tools widen this to every
  // physical volume of its group.
  if (r.sawDeviceMapper()) {
    std::string lvs, pvs;
    // Without the tools, the disks under the root's own device stand.
    if (runTool("lvdisplay", {"-c", "--", source}, lvs) && runTool("pvdisplay", {"-c"}, pvs)) {
      std::set<std::string> groups;
      for (const auto& l : linesOf(lvs)) {
        const std::string vg = inter_get_vol_info(l, "VG Name");
        // An empty name must stay out, or physical volumes that belong to no group would match it
        // below.
        if (!vg.empty()) groups.insert(vg);
      }
      for (const auto& l : linesOf(pvs)) {
        if (!groups.count(inter_get_vol_info(l, "VG Name"))) continue;
        const std::string pv = inter_get_vol_info(l, "PV Name");
        const auto name = r.nameOf(pv, false);
        if (!name) return unresolved("physical volume " + pv + " is not in /sys/block");
        if (!r.walk(*name, 1, reason)) return unresolved(reason);
      }
    }
  }

  for (const auto& name : r.disks()) {
    LinuxSystemDiskCreator creator(name);
    // One disk without a readable serial fails the whole scan, as a shorter list would look
    // complete.
    if (!creator.QuerySerialNumber()) return unresolved("/dev/" + name + ": " + creator.failure());
    m_DiskList.emplace_back("", creator.getSerialNumber(), creator.getOriginalNumber());
    // Added in step with m_DiskList, so the same index in both means the same disk.
    m_names.push_back(name);
  }
  m_resolved = true;
}

std::unique_ptr<SystemDiskScanner> getSystemDiskScannerInstance() {
  return std::make_unique<LinuxSystemDiskScanner>();
}

}  // namespace qx
