#include "qxsim/host.h"

#include <linux/hdreg.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

#include "qxsim/adapter.h"
#include "qxsim/machine.h"

namespace qxsim {

namespace {

constexpr uint8_t kSafeMode = 0x0B;
constexpr uint32_t kScsiDiskMajor = 8, kMdMajor = 9, kDmMajor = 253, kNvmeMajor = 259;

std::string numbers(uint32_t major, uint32_t minor) {
  return std::to_string(major) + ":" + std::to_string(minor);
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

[[noreturn]] void refuseHost(const std::string& what) { throw std::invalid_argument(what); }

}  // namespace

void HostView::clear() { *this = HostView(); }

void HostView::addDisk(const std::string& name, uint32_t major, uint32_t minor, const std::string& serial,
                       const std::string& origin) {
  // A name enters the order list once, or its files and nodes would be rendered twice. Adding a
  // known name again replaces its whole record, including INQUIRY overrides and adapter marks, but
  // keeps its place.
  if (!devices_.count(name)) order_.push_back(name);
  HostDevice d;
  d.name = name;
  d.major = major;
  d.minor = minor;
  d.serial = serial;
  d.origin = origin;
  devices_[name] = d;
}

void HostView::addPartition(const std::string& disk, const std::string& name, uint32_t major,
                            uint32_t minor) {
  if (!devices_.count(disk)) refuseHost("partition " + name + " of " + disk + ": no such disk");
  if (!devices_.count(name)) order_.push_back(name);
  HostDevice d;
  d.name = name;
  d.parent = disk;
  d.major = major;
  d.minor = minor;
  d.origin = "partition of " + disk;
  devices_[name] = d;
}

void HostView::addHolder(const std::string& name, uint32_t major, uint32_t minor,
                         const std::vector<std::string>& slaves, const std::string& dmName,
                         const std::string& origin) {
  if (!devices_.count(name)) order_.push_back(name);
  HostDevice d;
  d.name = name;
  d.major = major;
  d.minor = minor;
  d.slaves = slaves;
  d.dmName = dmName;
  // An explicit origin wins; without one, a device-mapper name decides between the two default
  // texts.
  d.origin = origin.empty() ? (dmName.empty() ? "md array" : "device-mapper " + dmName) : origin;
  devices_[name] = d;
}

void HostView::addNode(const std::string& path, uint32_t major, uint32_t minor) {
  extraNodes_.push_back({path, major, minor, ""});
}

void HostView::setInquiry(const std::string& disk, const HostInquiry& answer) {
  auto d = devices_.find(disk);
  if (d == devices_.end()) refuseHost(disk + ": no such disk");
  d->second.inquiry = answer;
}

void HostView::setSerial(const std::string& disk, const std::string& serial) {
  auto d = devices_.find(disk);
  if (d == devices_.end()) refuseHost(disk + ": no such disk");
  d->second.serial = serial;
}

void HostView::markAdapterDevice(const std::string& disk, unsigned adapter, int vdId, int hdId) {
  auto d = devices_.find(disk);
  if (d == devices_.end()) refuseHost(disk + ": no such disk");
  d->second.adapter = static_cast<int>(adapter);
  d->second.vdId = vdId;
  d->second.hdId = hdId;
}

// A negative status means that the tools are missing; zero or above is the exit status their
// scripts end with.
void HostView::setLvm(std::string lvdisplay, std::string pvdisplay, int status) {
  lvdisplay_ = std::move(lvdisplay);
  pvdisplay_ = std::move(pvdisplay);
  lvmStatus_ = status;
}

const HostDevice* HostView::find(const std::string& name) const {
  auto d = devices_.find(name);
  return d == devices_.end() ? nullptr : &d->second;
}

namespace {
// The letters of SCSI disk @index as the kernel names them: a..z, aa..zz, ...
std::string scsiLetters(unsigned index) {
  // The letters are digits from 1 to 26 with no zero, hence the n - 1 in both steps. Index 25
  // gives z; index 26 starts with n = 27, yields a, leaves n = 1 and yields a again, so aa.
  std::string s;
  for (unsigned n = index + 1; n > 0; n = (n - 1) / 26)
    s.insert(s.begin(), static_cast<char>('a' + (n - 1) % 26));
  return s;
}
// Inverse of scsiLetters(): aa counts 1, then 1 * 26 + 1 = 27, and returns 26. It needs at least
// one letter, all lowercase, because an empty string would wrap below zero.
unsigned scsiIndex(const std::string& letters) {
  unsigned n = 0;
  for (char c : letters) n = n * 26 + static_cast<unsigned>(c - 'a' + 1);
  return n - 1;
}
}  // namespace

// Takes the lowest free name, so gaps between the layout's own disks are filled first: with sda
// and sdc present, the next is sdb. The name is not reserved; the caller must add the disk before
// asking again.
std::string HostView::nextScsiName() const {
  for (unsigned i = 0;; ++i) {
    const std::string name = "sd" + scsiLetters(i);
    if (!devices_.count(name)) return name;
  }
}

void HostView::scsiNumbers(const std::string& name, uint32_t& major, uint32_t& minor) {
  // Skips the two characters of "sd", so the name must start with them. For example, sdr has index
  // 17, which gives major 65 and minor 16 and leaves minors 17 to 31 for its partitions.
  const unsigned index = scsiIndex(name.substr(2));
  // The first 16 disks on major 8, then 65-71, 16 minors each.
  major = index < 16 ? kScsiDiskMajor : 65 + (index - 16) / 16 % 7;
  minor = index % 16 * 16;
}

std::string HostView::partitionName(const std::string& disk, unsigned number) {
  // A disk name ending in a digit needs the p to keep the numbers apart: sda gives sda2, nvme0n1
  // gives nvme0n1p2.
  const bool digitLast = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
  return disk + (digitLast ? "p" : "") + std::to_string(number);
}

std::vector<HostView::File> HostView::sysfsFiles() const {
  std::vector<File> files;
  for (const auto& name : order_) {
    const HostDevice& d = devices_.at(name);
    const std::string dir = d.parent.empty() ? "/sys/block/" + name : "/sys/block/" + d.parent + "/" + name;
    files.push_back({dir + "/dev", numbers(d.major, d.minor) + "\n"});
    if (!d.parent.empty()) {
      // The partition number is the run of digits at the end of the name, so nvme0n1p12 gives 12
      // and the digits before the p are left out.
      const std::string number = name.substr(name.find_last_not_of("0123456789") + 1);
      files.push_back({dir + "/partition", number + "\n"});
      // The remaining entries belong to whole devices only.
      continue;
    }
    // A slave is shown as an empty file; the entry's name alone tells which device lies below.
    for (const auto& s : d.slaves) files.push_back({dir + "/slaves/" + s, ""});
    if (!d.dmName.empty()) files.push_back({dir + "/dm/name", d.dmName + "\n"});
    // Disks named sd or hd give their serial through ioctl() instead, so a serial file appears
    // only for other kinds such as NVMe.
    if (d.disk() && !startsWith(name, "sd") && !startsWith(name, "hd"))
      files.push_back({dir + "/device/serial", d.serial + "\n"});
  }
  return files;
}

// Each whole device gets a slaves directory, so the directory can be listed even when the device
// has no slaves and sysfsFiles() puts nothing in it.
std::vector<std::string> HostView::sysfsDirectories() const {
  std::vector<std::string> dirs{"/sys/block", "/sys/dev/block"};
  for (const auto& name : order_)
    if (devices_.at(name).parent.empty()) dirs.push_back("/sys/block/" + name + "/slaves");
  return dirs;
}

std::vector<std::pair<std::string, std::string>> HostView::sysfsLinks() const {
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& name : order_) {
    const HostDevice& d = devices_.at(name);
    // The target is relative to /sys/dev/block, so two steps up reach /sys: 8:1 for sda1 points to
    // ../../block/sda/sda1. This matches the directories that sysfsFiles() uses.
    links.emplace_back("/sys/dev/block/" + numbers(d.major, d.minor),
                       "../../block/" + (d.parent.empty() ? name : d.parent + "/" + name));
  }
  return links;
}

std::vector<HostView::Node> HostView::nodes() const {
  std::vector<Node> nodes;
  for (const auto& name : order_) {
    const HostDevice& d = devices_.at(name);
    nodes.push_back({"/dev/" + name, d.major, d.minor, d.disk() ? name : ""});
    // A device-mapper device has two nodes with the same numbers, one under its dm name and one
    // under /dev/mapper.
    if (!d.dmName.empty()) nodes.push_back({"/dev/mapper/" + d.dmName, d.major, d.minor, ""});
  }
  nodes.insert(nodes.end(), extraNodes_.begin(), extraNodes_.end());
  return nodes;
}

namespace {

// Follows the ioctl convention: 0 on success, or -1 with errno set. The identity request fills 512
// bytes, so the argument must have room for a whole identity block.
int ata(const HostDevice& d, unsigned long request, void* arg) {
  if (request == HDIO_GET_MULTCOUNT) {
    const long count = 16;  // a long, as the kernel's driver writes it
    std::memcpy(arg, &count, sizeof count);
    return 0;
  }
  if (request == HDIO_GET_IDENTITY) {
    auto* id = static_cast<uint8_t*>(arg);
    std::memset(id, 0, 512);
    // The serial field is 20 bytes padded with blanks and has no terminator; a longer serial is
    // cut to fit.
    std::memset(id + 20, ' ', 20);
    std::memcpy(id + 20, d.serial.data(), std::min<size_t>(d.serial.size(), 20));
    std::memcpy(id + 46, "FW01    ", 8);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

int inquiry(const HostDevice& d, sg_io_hdr_t* io) {
  // A configured error comes before any check of the request, so even a malformed one fails with
  // that error.
  if (d.inquiry.error) {
    errno = d.inquiry.error;
    return -1;
  }
  const auto* cdb = static_cast<const uint8_t*>(io->cmdp);
  // The serial-number page only: other requests are no host's business here.
  if (io->interface_id != 'S' || io->cmd_len != 6 || !cdb || cdb[0] != 0x12 || (cdb[1] & 1) == 0 ||
      cdb[2] != 0x80 || io->dxfer_direction != SG_DXFER_FROM_DEV) {
    errno = EINVAL;
    return -1;
  }
  uint8_t page[256] = {};
  // The page code and length can be overridden to give a misleading header. The override changes
  // only that header byte: the serial and the number of bytes moved still follow the real length.
  page[1] = d.inquiry.page.value_or(0x80);
  // Four bytes go to the page header, so at most 252 serial characters fit, which also keeps the
  // length within one byte.
  const size_t n = std::min<size_t>(d.serial.size(), sizeof page - 4);
  page[3] = d.inquiry.pageLength.value_or(static_cast<uint8_t>(n));
  std::memcpy(page + 4, d.serial.data(), n);
  // The transfer is the smallest of the caller's buffer, the allocation length in CDB bytes 3 and
  // 4, and the page itself. A 20-character serial makes a 24-byte page; with 255 allowed by both,
  // 24 bytes move and resid becomes 231.
  const size_t room = std::min<size_t>({io->dxfer_len, size_t{cdb[3]} << 8 | cdb[4], n + 4});
  if (room && io->dxferp) std::memcpy(io->dxferp, page, room);
  io->status = 0;
  io->masked_status = 0;
  io->host_status = 0;
  io->driver_status = 0;
  io->sb_len_wr = 0;
  io->resid = static_cast<int>(io->dxfer_len - room);
  return 0;
}

}  // namespace

// The name's prefix picks the protocol: hd disks answer the IDE requests, sd disks only SG_IO. An
// unknown disk gives ENXIO, and a request the disk does not handle gives ENOTTY.
int HostView::ioctl(const std::string& disk, unsigned long request, void* arg) const {
  const HostDevice* d = find(disk);
  if (!d) {
    errno = ENXIO;
    return -1;
  }
  if (startsWith(d->name, "hd")) return ata(*d, request, arg);
  if (startsWith(d->name, "sd") && request == SG_IO) return inquiry(*d, static_cast<sg_io_hdr_t*>(arg));
  errno = ENOTTY;
  return -1;
}

std::string HostView::describe() const {
  std::ostringstream out;
  out << "block devices:\n";
  for (const auto& name : order_) {
    const HostDevice& d = devices_.at(name);
    out << "  " << (d.parent.empty() ? "" : "  ") << name << "  " << numbers(d.major, d.minor) << "  "
        << d.origin;
    if (d.disk()) out << "  serial \"" << d.serial << "\"";
    if (!d.slaves.empty()) {
      out << "  on";
      for (const auto& s : d.slaves) out << " " << s;
    }
    if (!d.dmName.empty()) out << "  /dev/mapper/" << d.dmName;
    if (d.inquiry.error) out << "  INQUIRY fails: " << std::strerror(d.inquiry.error);
    if (d.inquiry.page) out << "  INQUIRY page " << unsigned{*d.inquiry.page};
    if (d.inquiry.pageLength) out << "  INQUIRY page length " << unsigned{*d.inquiry.pageLength};
    out << "\n";
  }
  for (const auto& n : extraNodes_) out << "  " << n.path << "  " << numbers(n.major, n.minor) << "\n";
  out << "mount table (/etc/mtab):";
  if (!mountTable_) {
    out << " none\n";
  } else {
    out << "\n";
    std::istringstream lines(*mountTable_);
    // Lines over 120 characters are shown as their first 60 and their length, so a deliberately
    // long mount line does not swamp the text.
    for (std::string line; std::getline(lines, line);)
      out << "  "
          << (line.size() > 120 ? line.substr(0, 60) + "... (" + std::to_string(line.size()) + " characters)"
                                : line)
          << "\n";
  }
  // Volume groups as the reports give them: each group's PVs and LVs.
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> groups;
  // The first pass reads the LV report, the second the PV report. Both have the device path in the
  // first colon-separated field and the group in the second, so one parser serves both.
  for (int report = 0; report < 2; ++report) {
    std::istringstream lines(report ? pvdisplay_ : lvdisplay_);
    for (std::string line; std::getline(lines, line);) {
      const auto b = line.find_first_not_of(' ');
      const auto first = line.find(':');
      if (b == std::string::npos || first == std::string::npos || first < b) continue;
      const auto second = line.find(':', first + 1);
      // With no second colon the count is npos and the group name runs to the end of the line. In
      // "  /dev/vg0/root:vg0:3" the group is vg0 and the path loses its leading blanks.
      const std::string vg =
          line.substr(first + 1, second == std::string::npos ? second : second - first - 1);
      auto& g = groups[vg];
      (report ? g.first : g.second).push_back(line.substr(b, first - b));
    }
  }
  out << "volume groups:" << (groups.empty() ? " none" : "") << "\n";
  for (const auto& [vg, g] : groups) {
    out << "  " << vg << "  PVs";
    for (const auto& pv : g.first) out << " " << pv;
    out << "  LVs";
    for (const auto& lv : g.second) out << " " << lv;
    out << "\n";
  }
  out << "lvdisplay -c, pvdisplay -c:";
  if (lvmStatus_ < 0) {
    out << " missing\n";
  } else {
    out << (lvmStatus_ ? " exit " + std::to_string(lvmStatus_) : " exit 0") << "\n";
    for (const std::string* text : {&lvdisplay_, &pvdisplay_}) {
      std::istringstream lines(*text);
      for (std::string line; std::getline(lines, line);) out << "  " << line << "\n";
    }
  }
  return out.str();
}

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Device-mapper names of LVs double their dashes: vg-0/root -> vg--0-root.
std::string lvDmName(const std::string& vg, const std::string& lv) {
  auto doubled = [](const std::string& s) {
    std::string out;
    for (char c : s) out += c == '-' ? std::string("--") : std::string(1, c);
    return out;
  };
  // With inner dashes doubled, the single dash left marks the border: a-b with c gives a--b-c,
  // while a with b-c gives a-b--c.
  return doubled(vg) + "-" + doubled(lv);
}

}  // namespace

namespace {

// The names an lvdisplay report line's LV goes by: /dev/VG/LV and /dev/mapper/VG-LV; none for no LV line.
std::vector<std::string> lvPaths(const std::string& line) {
  const auto b = line.find_first_not_of(' ');
  const auto colon = line.find(':');
  if (b == std::string::npos || colon == std::string::npos || colon < b) return {};
  const std::string path = line.substr(b, colon - b);
  const auto slash = path.rfind('/');
  // A path outside /dev, or one with no group directory, has no mapper name. For /dev/vg0/root the
  // last slash is at 8, so the group is the three characters from 5 and the LV is what follows the
  // slash.
  if (path.rfind("/dev/", 0) != 0 || slash <= 5) return {path};
  return {path, "/dev/mapper/" + lvDmName(path.substr(5, slash - 5), path.substr(slash + 1))};
}

}  // namespace

// Matches an LV by either of its names and returns its report lines unchanged, or an empty string
// when none match. The break keeps one line from being added twice.
std::string HostView::lvdisplayOf(const std::string& path) const {
  std::string out;
  std::istringstream lines(lvdisplay_);
  for (std::string line; std::getline(lines, line);)
    for (const auto& p : lvPaths(line))
      if (p == path) {
        out += line + "\n";
        break;
      }
  return out;
}

std::vector<std::pair<std::string, std::string>> HostView::toolScripts() const {
  // Missing tools are returned as names with empty text, so the caller still learns which two
  // tools are meant.
  if (lvmStatus_ < 0) return {{"lvdisplay", ""}, {"pvdisplay", ""}};
  const std::string head = "#!/bin/sh\n# qxsim: the emulated host's report\n";
  const std::string status = "exit " + std::to_string(lvmStatus_) + "\n";
  // The generated script looks only at its last argument, which is taken as the LV path; options
  // before it have no effect.
  std::string lv = head + "for a in \"$@\"; do last=$a; done\ncase \"$last\" in\n";
  std::istringstream lines(lvdisplay_);
  for (std::string line; std::getline(lines, line);) {
    const auto paths = lvPaths(line);
    if (paths.empty()) continue;
    std::string pattern;
    for (const auto& p : paths) pattern += (pattern.empty() ? "" : "|") + quoted(p);
    // Each LV becomes one case branch that accepts both its names. Pattern and line are quoted and
    // printed through %s, so the shell and printf leave special characters in them alone.
    lv += "  " + pattern + ") printf '%s\\n' " + quoted(line) + " ;;\n";
  }
  // An unknown path exits with 5 whatever the configured status is; the configured status applies
  // after a branch has printed its line.
  lv += "  *) echo \"  Failed to find logical volume \\\"$last\\\"\" >&2; exit 5 ;;\nesac\n" + status;
  // The quoted end marker stops the shell from expanding anything in the report. The marker must
  // stand on a line of its own, so a newline is added when the report lacks one.
  std::string pv = head + "cat <<'QXSIM_END'\n" + pvdisplay_ +
                   (pvdisplay_.empty() || pvdisplay_.back() == '\n' ? "" : "\n") + "QXSIM_END\n" + status;
  return {{"lvdisplay", lv}, {"pvdisplay", pv}};
}

// --- The adapters' disks -------------------------------------------------------

std::string hostSerialOfVd(const Adapter& adapter, uint16_t vdId) {
  const auto& storage = adapter.storage();
  for (const auto& vd : storage.vds()) {
    if (vd.id != vdId) continue;
    // In this mode the VD shows the serial of a member disk instead of its GUID. Members are
    // followed from block id to block to disk, and the first with ssdType 0 wins; with none, the
    // serial is empty.
    if (vd.raidMode == kSafeMode) {
      // The host sees the VD's HDD member.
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
      // The low half of each byte comes first, so 0x1A is written as a1.
      s += kHex[g & 0x0F];
      s += kHex[g >> 4];
    }
    return s;
  }
  return "";
}

// Can be called again on the same host: VDs already shown keep their names and only new ones get a
// device. The result also holds devices marked for this adapter earlier, even if their VD is no
// longer listed.
std::map<uint16_t, std::string> presentVds(HostView& host, const Adapter& adapter, unsigned adapterIndex) {
  std::map<uint16_t, std::string> names;
  auto vds = adapter.storage().vds();
  // Names are handed out in order of VD id, so the letters do not depend on the order in which
  // storage lists the VDs.
  std::sort(vds.begin(), vds.end(), [](const Vd& a, const Vd& b) { return a.id < b.id; });
  for (const auto& [name, d] : host.devices())
    if (d.adapter == static_cast<int>(adapterIndex) && d.vdId >= 0)
      names[static_cast<uint16_t>(d.vdId)] = name;
  for (const auto& vd : vds) {
    if (names.count(vd.id)) continue;
    const std::string name = host.nextScsiName();
    uint32_t major = 0, minor = 0;
    HostView::scsiNumbers(name, major, minor);
    host.addDisk(name, major, minor, hostSerialOfVd(adapter, vd.id),
                 "VD " + std::to_string(vd.id) + " of adapter " + std::to_string(adapterIndex));
    // The mark must follow addDisk(), which stores a fresh record and would wipe an earlier mark.
    host.markAdapterDevice(name, adapterIndex, vd.id, -1);
    names[vd.id] = name;
  }
  return names;
}

// Each call makes another device, even for a disk already shown, so the caller must prevent
// repeats as Derivation::passThrough() does. An unknown disk id returns an empty name and adds
// nothing.
std::string presentPassThrough(HostView& host, const Adapter& adapter, uint16_t hdId, unsigned adapterIndex) {
  for (const auto& d : adapter.storage().disks()) {
    if (d.id != hdId) continue;
    const std::string name = host.nextScsiName();
    uint32_t major = 0, minor = 0;
    HostView::scsiNumbers(name, major, minor);
    host.addDisk(
        name, major, minor, d.serial,
        "disk " + std::to_string(hdId) + " of adapter " + std::to_string(adapterIndex) + " passed through");
    host.markAdapterDevice(name, adapterIndex, -1, hdId);
    return name;
  }
  return "";
}

// --- A layout's host ------------------------------------------------------------

HostRef parseHostRef(const std::string& text, unsigned partition) {
  HostRef r;
  r.text = text;
  r.partition = partition;
  const auto colon = text.find(':');
  if (colon == std::string::npos) refuseHost("\"" + text + "\": write vd:N, pd:N or host:NAME");
  const std::string kind = text.substr(0, colon);
  std::string rest = text.substr(colon + 1);
  if (kind == "host") {
    if (rest.empty() || rest.find('/') != std::string::npos)
      refuseHost("\"" + text + "\": host:NAME needs a name");
    r.kind = HostRef::Host;
    r.name = rest;
    return r;
  }
  if (kind != "vd" && kind != "pd") refuseHost("\"" + text + "\": write vd:N, pd:N or host:NAME");
  r.kind = kind == "vd" ? HostRef::Vd : HostRef::Pd;
  auto number = [&](const std::string& s, unsigned long limit) {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
      refuseHost("\"" + text + "\": " + kind + ":N needs a number");
    const unsigned long v = std::stoul(s);
    if (v > limit)
      refuseHost("\"" + text + "\": " + std::to_string(v) + " is above " + std::to_string(limit));
    return v;
  };
  if (const auto second = rest.find(':'); second != std::string::npos) {
    r.adapter = static_cast<unsigned>(number(rest.substr(0, second), 11));
    rest = rest.substr(second + 1);
  }
  r.id = static_cast<uint16_t>(number(rest, 0xFFFE));
  return r;
}

namespace {

class Derivation {
 public:
  Derivation(const HostLayout& layout, const Machine& machine) : layout_(layout), machine_(machine) {}

  HostView run() {
    for (const auto& d : layout_.disks) addHostDisk(d);
    for (const auto& r : passThroughRefs()) passThrough(r);
    for (size_t i = 0; i < machine_.adapterCount(); ++i)
      for (const auto& [id, name] : presentVds(host_, machine_.adapter(i), static_cast<unsigned>(i)))
        vdNames_[{static_cast<unsigned>(i), id}] = name;
    for (const auto& f : layout_.faults) {
      const std::string disk = wholeDiskOf(f.on);
      if (f.inquiry.error || f.inquiry.page || f.inquiry.pageLength) host_.setInquiry(disk, f.inquiry);
      if (f.serial) host_.setSerial(disk, *f.serial);
    }
    unsigned mdNumber = 0;
    for (const auto& m : layout_.md) {
      std::vector<std::string> slaves;
      for (const auto& r : m.members) slaves.push_back(resolve(r));
      if (host_.find(m.name)) refuseHost("md " + m.name + ": the name is taken");
      host_.addHolder(m.name, kMdMajor, mdNumber++, slaves, "", "md array");
    }
    for (const auto& c : layout_.crypt) addDm(c.name, {resolve(c.on)}, "dm-crypt " + c.name);
    std::string lvs, pvs;
    for (const auto& vg : layout_.volumeGroups) {
      std::vector<std::string> pvNames;
      for (const auto& r : vg.pvs) {
        pvNames.push_back(resolve(r));
        const HostDevice& pv = *host_.find(pvNames.back());
        // pvdisplay names device-mapper PVs by their /dev/mapper name.
        const std::string path = pv.dmName.empty() ? "/dev/" + pv.name : "/dev/mapper/" + pv.dmName;
        pvs += "  " + path + ":" + vg.name + ":1953125000:-1:8:8:-1:4096:238418:0:238418:" + "QXpv" +
               std::to_string(pvCount_++) + "\n";
      }
      for (const auto& lv : vg.lvs) {
        std::vector<std::string> on;
        for (const auto& r : lv.on) {
          on.push_back(resolve(r));
          if (std::find(pvNames.begin(), pvNames.end(), on.back()) == pvNames.end())
            refuseHost("volume group " + vg.name + ", LV " + lv.name + ": " + r.text +
                       " is no PV of the group");
        }
        if (on.empty()) on = pvNames;
        const std::string dm = lvDmName(vg.name, lv.name);
        const std::string dev = addDm(dm, on, "LV " + vg.name + "/" + lv.name);
        lvs += "  /dev/" + vg.name + "/" + lv.name + ":" + vg.name +
               ":3:1:-1:1:41943040:5120:-1:0:-1:" + std::to_string(kDmMajor) + ":" + dev.substr(3) + "\n";
      }
    }
    host_.setLvm(lvs, pvs, layout_.lvmMissing ? -1 : layout_.lvmFails ? 5 : 0);
    mountTable();
    return std::move(host_);
  }

 private:
  std::string addDm(const std::string& dmName, const std::vector<std::string>& slaves,
                    const std::string& origin) {
    for (const auto& [name, d] : host_.devices())
      if (d.dmName == dmName) refuseHost("device-mapper name " + dmName + " is taken");
    const std::string name = "dm-" + std::to_string(dmNumber_);
    host_.addHolder(name, kDmMajor, dmNumber_++, slaves, dmName, origin);
    return name;
  }

  void addHostDisk(const HostLayout::Disk& d) {
    uint32_t major = 0, minor = 0;
    if (startsWith(d.name, "sd") && d.name.size() > 2 &&
        d.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz", 2) == std::string::npos) {
      HostView::scsiNumbers(d.name, major, minor);
    } else if (d.name.size() == 3 && startsWith(d.name, "hd") && d.name[2] >= 'a' && d.name[2] <= 'h') {
      static const uint32_t kIdeMajors[] = {3, 22, 33, 34};
      const unsigned index = static_cast<unsigned>(d.name[2] - 'a');
      major = kIdeMajors[index / 2];
      minor = index % 2 * 64;
    } else if (startsWith(d.name, "nvme") && d.name.find('n', 4) != std::string::npos) {
      major = kNvmeMajor;
      minor = nvmeMinor_;
      nvmeMinor_ += 1 + d.partitions;
    } else {
      refuseHost("host disk \"" + d.name + "\": sdX, hdX (a-h) or nvmeXnY");
    }
    if (host_.find(d.name)) refuseHost("host disk " + d.name + " is there twice");
    if (d.partitions > 15) refuseHost("host disk " + d.name + ": at most 15 partitions");
    host_.addDisk(d.name, major, minor, d.serial);
    for (unsigned p = 1; p <= d.partitions; ++p)
      host_.addPartition(d.name, HostView::partitionName(d.name, p), major, minor + p);
  }

  std::vector<HostRef> passThroughRefs() const {
    // The listed ones, then every pd: the layout names elsewhere.
    std::vector<HostRef> refs = layout_.passThrough;
    auto add = [&](const HostRef& r) {
      if (r.kind != HostRef::Pd) return;
      // Compares adapter and disk but not the partition, so references to two partitions of one
      // disk pass it through once.
      for (const auto& e : refs)
        if (e.adapter == r.adapter && e.id == r.id) return;
      refs.push_back(r);
    };
    if (layout_.root) add(*layout_.root);
    for (const auto& m : layout_.md)
      for (const auto& r : m.members) add(r);
    for (const auto& c : layout_.crypt) add(c.on);
    for (const auto& vg : layout_.volumeGroups)
      for (const auto& r : vg.pvs) add(r);
    for (const auto& f : layout_.faults) add(f.on);
    return refs;
  }

  const Adapter& adapterOf(const HostRef& r) const {
    if (r.adapter >= machine_.adapterCount())
      refuseHost(r.text + ": there is no adapter " + std::to_string(r.adapter));
    return machine_.adapter(r.adapter);
  }

  void passThrough(const HostRef& r) {
    if (r.kind != HostRef::Pd) refuseHost(r.text + ": only adapter disks (pd:N) are passed through");
    if (pdNames_.count({r.adapter, r.id})) return;
    // The adapter shows the host its VDs, never their members.
    const auto disks = adapterOf(r).storage().disks();
    const bool known = std::any_of(disks.begin(), disks.end(), [&](const Disk& d) { return d.id == r.id; });
    if (known && adapterOf(r).storage().roleOf(r.id) == DiskRole::Member)
      refuseHost(r.text + ": disk " + std::to_string(r.id) +
                 " is a VD member, which the adapter does not pass through");
    const std::string name = presentPassThrough(host_, adapterOf(r), r.id, r.adapter);
    if (name.empty())
      refuseHost(r.text + ": adapter " + std::to_string(r.adapter) + " has no disk " + std::to_string(r.id));
    pdNames_[{r.adapter, r.id}] = name;
  }

  // The whole device @r names.
  std::string wholeDiskOf(const HostRef& r) const {
    if (r.kind == HostRef::Vd) {
      adapterOf(r);
      auto n = vdNames_.find({r.adapter, r.id});
      if (n == vdNames_.end())
        refuseHost(r.text + ": adapter " + std::to_string(r.adapter) + " has no VD " + std::to_string(r.id));
      return n->second;
    }
    if (r.kind == HostRef::Pd) return pdNames_.at({r.adapter, r.id});
    if (host_.find(r.name)) return r.name;
    for (const auto& [name, d] : host_.devices())
      if (!d.dmName.empty() && d.dmName == r.name) return name;
    refuseHost(r.text + ": the host has no " + r.name +
               " (yet: md arrays, dm-crypt devices, then volume groups)");
  }

  // The sysfs name of @r, its partition made when the layout asks for one.
  std::string resolve(const HostRef& r) {
    const std::string whole = wholeDiskOf(r);
    if (r.partition == 0) return whole;
    const HostDevice& d = *host_.find(whole);
    if (!d.parent.empty()) refuseHost(r.text + ": " + whole + " is a partition already");
    if (r.partition > 15) refuseHost(r.text + ": partition " + std::to_string(r.partition) + " is above 15");
    const std::string name = HostView::partitionName(whole, r.partition);
    if (!host_.find(name)) {
      uint32_t major = d.major, minor = d.minor + r.partition;
      // Partitions of holders and NVMe disks take the extended major's numbers, as the kernel gives them.
      if (!d.disk() || d.major == kNvmeMajor) {
        major = kNvmeMajor;
        minor = 1000 + extMinor_++;
      }
      host_.addPartition(whole, name, major, minor);
    }
    return name;
  }

  void mountTable() {
    // No table at all is kept distinct from a table with no lines; describe() prints "none" only
    // for the former.
    if (!layout_.mountTable) return host_.setMountTable(std::nullopt);
    std::string text;
    if (layout_.rootfsLine) text += "rootfs / rootfs rw 0 0\n";
    for (const auto& l : layout_.lines) text += l + "\n";
    if (layout_.longLine) {
      const std::string head = "tmpfs /mnt/";
      const std::string tail = " tmpfs rw 0 0";
      // The target length leaves out the newline. The fixed parts take 11 and 13 characters, so a
      // length of 40 gives 16 filler characters; a target too short for them still gives one, so
      // that the mount point has a name.
      const size_t pad =
          layout_.longLine > head.size() + tail.size() ? layout_.longLine - head.size() - tail.size() : 1;
      text += head + std::string(pad, 'x') + tail + "\n";
    }
    if (layout_.root) {
      const std::string name = resolve(*layout_.root);
      const HostDevice& d = *host_.find(name);
      std::string source = "/dev/" + (d.dmName.empty() ? name : "mapper/" + d.dmName);
      if (layout_.devRoot) {
        source = "/dev/root";
        // The node has the real root's numbers, so /dev/root can be traced to the device only
        // through them.
        host_.addNode(source, d.major, d.minor);
      }
      text += source + " / " + layout_.rootFsType + " rw,relatime 0 0\n";
    }
    text += "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n";
    text += "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n";
    host_.setMountTable(text);
  }

  const HostLayout& layout_;
  const Machine& machine_;
  HostView host_;
  // Keyed by adapter and id together, because ids can repeat between adapters.
  std::map<std::pair<unsigned, uint16_t>, std::string> vdNames_, pdNames_;
  uint32_t dmNumber_ = 0, nvmeMinor_ = 0, extMinor_ = 0;
  unsigned pvCount_ = 0;
};

}  // namespace

HostView deriveHost(const HostLayout& layout, const Machine& machine) {
  return Derivation(layout, machine).run();
}

}  // namespace qxsim
