/*
 * Turns the scenario's "host" object into a HostLayout and stores it in the scenario. readHost
 * walks the object key by key. Small readers check one value each and take its place as text, so a
 * refusal deep in a list still names its exact spot. The layout is built in a local variable and
 * moved into the scenario as the last step, so input refused halfway leaves scenario.host as it
 * was. Only the shape of the values is checked here; whether a named device exists is not looked
 * up.
 */
#include "scenario_host.h"
#include "scenario_fields.h"

#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>

namespace qxsim::tools {

namespace {

using Json = nlohmann::json;

using fields::fail;

// Extends a place by a list index counted from 0: "host.md" and 1 give "host.md[1]".
std::string item(const std::string& at, size_t i) { return at + "[" + std::to_string(i) + "]"; }

// The object test has to come first, because items() also walks lists and single values. Callers
// rely on it too: once this returns they can use contains and operator[] on the value.
void keys(const Json& object, const std::string& at, const std::set<std::string>& known) {
  if (!object.is_object()) fail(at, "must be an object");
  for (const auto& [key, value] : object.items())
    if (!known.count(key)) fail(at + "." + key, "unknown field");
}

// The limit counts bytes, not characters, so a text with multibyte characters reaches it sooner.
// An empty text passes; callers that need content check for it themselves.
std::string text(const Json& v, const std::string& at, size_t maxBytes = 255) {
  if (!v.is_string()) fail(at, "must be a text");
  std::string s = v.get<std::string>();
  if (s.size() > maxBytes) fail(at, "longer than " + std::to_string(maxBytes) + " bytes");
  if (s.find('\0') != std::string::npos) fail(at, "must not hold a NUL byte");
  return s;
}

// A name the host shows in /dev and sysfs: no slash, no blank, not empty.
std::string name(const Json& v, const std::string& at) {
  std::string s = text(v, at, 64);
  // "." and ".." pass the slash and blank tests but would mean a directory when used as part of a
  // path, so they are refused by name.
  if (s.empty() || s == "." || s == ".." || s.find_first_of("/ \t\n") != std::string::npos)
    fail(at, "\"" + s + "\" is no device name");
  return s;
}

// Accepts 0 to limit, both included; negative numbers and fractions fail the first test. The value
// is compared at 64 bits before it is narrowed, so 4294967297 is refused and does not wrap to 1.
// Callers choose a limit that fits their field, which is what makes their later casts lossless.
unsigned number(const Json& v, const std::string& at, unsigned limit) {
  if (!v.is_number_unsigned()) fail(at, "must be a number from 0 to " + std::to_string(limit));
  const auto n = v.get<uint64_t>();
  if (n > limit) fail(at, std::to_string(n) + " is above " + std::to_string(limit));
  return static_cast<unsigned>(n);
}

bool flag(const Json& v, const std::string& at) {
  if (!v.is_boolean()) fail(at, "must be true or false");
  return v.get<bool>();
}

const Json& list(const Json& v, const std::string& at) {
  if (!v.is_array()) fail(at, "must be a list");
  return v;
}

// Reads a device written either as plain text or as an object with "on" and an optional partition.
// Partition 0 stands for the whole device, so it is what plain text gets and it may not be written
// out. {"on": "vd:1", "partition": 2} becomes parseHostRef("vd:1", 2).
HostRef ref(const Json& v, const std::string& at) {
  std::string written;
  unsigned partition = 0;
  std::string where = at;
  if (v.is_object()) {
    keys(v, at, {"on", "partition"});
    // Reading a missing key through a const Json with operator[] is undefined, so each needed key
    // is tested with contains before it is read.
    if (!v.contains("on")) fail(at, "\"on\" names the device");
    where = at + ".on";
    written = text(v["on"], where);
    if (v.contains("partition")) partition = number(v["partition"], at + ".partition", 15);
    if (v.contains("partition") && partition == 0) fail(at + ".partition", "partitions count from 1");
  } else {
    written = text(v, at);
  }
  try {
    return parseHostRef(written, partition);
  } catch (const std::invalid_argument& e) {
    // The parser knows nothing of places, so its message is rethrown with one. For the object form
    // the place ends in ".on", pointing at the text that was refused and not at the whole object.
    fail(where, e.what());
  }
}

std::vector<HostRef> refs(const Json& v, const std::string& at) {
  std::vector<HostRef> out;
  // list runs in the loop condition, so a value that is no list is refused before anything is
  // indexed. An empty list gives an empty result.
  for (size_t i = 0; i < list(v, at).size(); ++i) out.push_back(ref(v[i], item(at, i)));
  return out;
}

// Takes an errno by name or as a number from 1 to 4095. Names give the platform's own value, and a
// name outside the table is refused, not passed on as 0.
int errnoValue(const Json& v, const std::string& at) {
  static const std::map<std::string, int> kNames = {
      {"EIO", EIO},     {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY}, {"ENODEV", ENODEV},
      {"ENXIO", ENXIO}, {"EACCES", EACCES}, {"EPERM", EPERM},   {"EBUSY", EBUSY}};
  if (v.is_string()) {
    auto n = kNames.find(v.get<std::string>());
    if (n == kNames.end())
      fail(at, "an errno number or EIO, EINVAL, ENOTTY, ENODEV, ENXIO, EACCES, EPERM, EBUSY");
    return n->second;
  }
  const unsigned n = number(v, at, 4095);
  if (n == 0) fail(at, "0 is no error");
  return static_cast<int>(n);
}

void readMountTable(const Json& v, const std::string& at, HostLayout& h) {
  // A plain true or false sets just the switch and returns, leaving the other mount table fields
  // at their defaults.
  if (v.is_boolean()) {
    h.mountTable = v.get<bool>();
    return;
  }
  keys(v, at, {"fsType", "rootfs", "devRoot", "lines", "longLine"});
  if (v.contains("fsType")) h.rootFsType = name(v["fsType"], at + ".fsType");
  if (v.contains("rootfs")) h.rootfsLine = flag(v["rootfs"], at + ".rootfs");
  if (v.contains("devRoot")) h.devRoot = flag(v["devRoot"], at + ".devRoot");
  if (v.contains("longLine")) h.longLine = number(v["longLine"], at + ".longLine", 65536);
  if (v.contains("lines")) {
    const Json& lines = list(v["lines"], at + ".lines");
    for (size_t i = 0; i < lines.size(); ++i) {
      // Lines may be far longer than the usual 255 bytes of a text, up to 65536.
      const std::string line = text(lines[i], item(at + ".lines", i), 65536);
      // A newline inside an entry would make two table lines out of one list element.
      if (line.find('\n') != std::string::npos) fail(item(at + ".lines", i), "one line each");
      h.lines.push_back(line);
    }
  }
}

}  // namespace

void readHost(const Json& root, Scenario& scenario) {
  if (!root.contains("host")) return;
  const std::string at = "host";
  const Json& v = root["host"];
  keys(v, at, {"root", "disks", "passThrough", "md", "crypt", "volumeGroups", "mountTable", "lvm", "faults"});
  HostLayout h;
  if (v.contains("root")) h.root = ref(v["root"], at + ".root");
  if (v.contains("disks")) {
    const Json& disks = list(v["disks"], at + ".disks");
    for (size_t i = 0; i < disks.size(); ++i) {
      const std::string place = item(at + ".disks", i);
      keys(disks[i], place, {"name", "serial", "partitions"});
      if (!disks[i].contains("name")) fail(place, "\"name\" is needed (sda, hda, nvme0n1)");
      HostLayout::Disk d;
      d.name = name(disks[i]["name"], place + ".name");
      // The default serial is built from the name, so disks with different names get different
      // serials: sda gets QXHOSTsda.
      d.serial =
          disks[i].contains("serial") ? text(disks[i]["serial"], place + ".serial", 64) : "QXHOST" + d.name;
      if (disks[i].contains("partitions"))
        d.partitions = number(disks[i]["partitions"], place + ".partitions", 15);
      h.disks.push_back(d);
    }
  }
  if (v.contains("passThrough")) h.passThrough = refs(v["passThrough"], at + ".passThrough");
  if (v.contains("md")) {
    const Json& md = list(v["md"], at + ".md");
    for (size_t i = 0; i < md.size(); ++i) {
      const std::string place = item(at + ".md", i);
      keys(md[i], place, {"name", "members"});
      if (!md[i].contains("name") || !md[i].contains("members"))
        fail(place, "\"name\" and \"members\" are needed");
      HostLayout::Md m{name(md[i]["name"], place + ".name"), refs(md[i]["members"], place + ".members")};
      if (m.members.empty()) fail(place + ".members", "an array needs members");
      h.md.push_back(m);
    }
  }
  if (v.contains("crypt")) {
    const Json& crypt = list(v["crypt"], at + ".crypt");
    for (size_t i = 0; i < crypt.size(); ++i) {
      const std::string place = item(at + ".crypt", i);
      keys(crypt[i], place, {"name", "on"});
      if (!crypt[i].contains("name") || !crypt[i].contains("on"))
        fail(place, "\"name\" and \"on\" are needed");
      h.crypt.push_back({name(crypt[i]["name"], place + ".name"), ref(crypt[i]["on"], place + ".on")});
    }
  }
  if (v.contains("volumeGroups")) {
    const Json& vgs = list(v["volumeGroups"], at + ".volumeGroups");
    for (size_t i = 0; i < vgs.size(); ++i) {
      const std::string place = item(at + ".volumeGroups", i);
      keys(vgs[i], place, {"name", "pvs", "lvs"});
      if (!vgs[i].contains("name") || !vgs[i].contains("pvs")) fail(place, "\"name\" and \"pvs\" are needed");
      HostLayout::VolumeGroup g;
      g.name = name(vgs[i]["name"], place + ".name");
      g.pvs = refs(vgs[i]["pvs"], place + ".pvs");
      // Volumes are optional, and so is each volume's "on", which stays empty when left out.
      if (vgs[i].contains("lvs")) {
        const Json& lvs = list(vgs[i]["lvs"], place + ".lvs");
        for (size_t j = 0; j < lvs.size(); ++j) {
          const std::string lplace = item(place + ".lvs", j);
          keys(lvs[j], lplace, {"name", "on"});
          if (!lvs[j].contains("name")) fail(lplace, "\"name\" is needed");
          HostLayout::Lv lv;
          lv.name = name(lvs[j]["name"], lplace + ".name");
          if (lvs[j].contains("on")) lv.on = refs(lvs[j]["on"], lplace + ".on");
          g.lvs.push_back(lv);
        }
      }
      h.volumeGroups.push_back(g);
    }
  }
  if (v.contains("mountTable")) readMountTable(v["mountTable"], at + ".mountTable", h);
  if (v.contains("lvm")) {
    const std::string lvm = text(v["lvm"], at + ".lvm");
    if (lvm != "works" && lvm != "fails" && lvm != "missing") fail(at + ".lvm", "works, fails or missing");
    // The two flags are never both set: "fails" sets the first, "missing" the second, and "works"
    // clears both.
    h.lvmFails = lvm == "fails";
    h.lvmMissing = lvm == "missing";
  }
  if (v.contains("faults")) {
    const Json& faults = list(v["faults"], at + ".faults");
    for (size_t i = 0; i < faults.size(); ++i) {
      const std::string place = item(at + ".faults", i);
      const Json& f = faults[i];
      keys(f, place, {"on", "inquiryErrno", "page", "pageLength", "serial"});
      if (!f.contains("on")) fail(place, "\"on\" names the disk");
      HostLayout::Fault fault;
      fault.on = ref(f["on"], place + ".on");
      // A nonzero partition means the reference names a part of a disk, which a fault cannot be
      // tied to.
      if (fault.on.partition) fail(place + ".on", "faults belong to whole disks");
      if (f.contains("inquiryErrno"))
        fault.inquiry.error = errnoValue(f["inquiryErrno"], place + ".inquiryErrno");
      if (f.contains("page"))
        fault.inquiry.page = static_cast<uint8_t>(number(f["page"], place + ".page", 255));
      if (f.contains("pageLength"))
        fault.inquiry.pageLength = static_cast<uint8_t>(number(f["pageLength"], place + ".pageLength", 255));
      if (f.contains("serial")) fault.serial = text(f["serial"], place + ".serial", 252);
      h.faults.push_back(fault);
    }
  }
  scenario.host = std::move(h);
}

}  // namespace qxsim::tools
