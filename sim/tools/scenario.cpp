/*
 * Turns the JSON text of a scenario into checked descriptions of adapters, storage, host and
 * events, and builds a simulated machine from them. loadScenario reads a file and hands its text
 * to parseScenario, which converts the tree key by key and turns the place named by a refusal into
 * a line and column. Each adapter is read, held against its own limits, given PHYs and built once
 * on a scratch storage; after that the adapters are compared with each other. populate repeats the
 * build on the real machine through the same buildStorage. assignCharacterNodes is a separate step
 * that fills in missing device names in the scenario.
 */
#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "scenario_fields.h"
#include "scenario_host.h"
#include "scenario_json.h"

namespace qxsim::tools {

namespace {

using Json = nlohmann::json;

using fields::fail;

// Plain range tests, so the locale plays no part: 'b' gives 98 - 97 + 10 = 11. Decimal texts use
// it as well; digitsValue turns away digits that reach its base.
std::optional<unsigned> hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// Digits of @base, at most @max; nullopt when @text holds anything else.
std::optional<uint64_t> digitsValue(std::string_view text, unsigned base, uint64_t max, bool& over) {
  // Two separate outcomes: nullopt means a character that is no digit, @over means digits
  // throughout but too large a number. Callers look at @over before they use the value.
  over = false;
  // An empty text is no number, which is also how toVersion catches the empty part in "1..3.4".
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    const auto d = hexValue(c);
    if (!d || *d >= base) return std::nullopt;
    // Tests before multiplying, so nothing wraps. With base 10, max 255 and value 25, the digit 5
    // passes, since (255 - 5) / 10 is 25; the digit 6 gives 24 and sets @over. @max must not be
    // below a single digit.
    if (value > (max - *d) / base) over = true;
    // After an overflow the scan goes on without counting, so a wrong character further along
    // still makes the text no number at all.
    if (!over) value = value * base + *d;
  }
  return value;
}

// Narrows to the type of the field that receives the value, so the range follows from the
// declaration: 300 for a uint8_t is refused with "300 is above 255".
template <typename T>
T checkedMax(uint64_t value, bool over, const std::string& text, const std::string& at) {
  // After an overflow @value is just the part that still fitted, so the message quotes the
  // scenario's own text in its place.
  if (over || value > std::numeric_limits<T>::max())
    fail(at, (over ? text : std::to_string(value)) + " is above " +
                 std::to_string(std::numeric_limits<T>::max()));
  return static_cast<T>(value);
}

// Integers come as JSON numbers or, for IDs and bit fields, as hexadecimal
// text ("0x1E2C"); decimal text would hide a typo, and a leading zero reads
// as octal elsewhere, so both are refused.
template <typename T>
T toNumber(const Json& v, const std::string& at) {
  // The order of these tests matters. nlohmann counts unsigned numbers as integers too, so the
  // unsigned case goes first and what then remains as an integer is negative. A number written as
  // 1.0 is a float and is refused, although it is whole.
  if (v.is_number_unsigned()) return checkedMax<T>(v.get<uint64_t>(), false, "", at);
  if (v.is_number_integer()) fail(at, "must not be negative");
  if (v.is_number_float()) fail(at, "must be a whole number");
  if (!v.is_string()) fail(at, "must be a number");
  const std::string text = v.get<std::string>();
  bool over = false;
  // More than two characters are required, so a bare "0x" falls through to the last message.
  // "0x1E2C" gives 7724.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    if (auto value = digitsValue(std::string_view(text).substr(2), 16, UINT64_MAX, over))
      return checkedMax<T>(*value, over, text, at);
  // Decimal text is recognised just to give it a message that tells the user how to write it; the
  // value is dropped. An overflowing decimal lands here too, since digitsValue returns a value
  // beside @over.
  if (digitsValue(text, 10, UINT64_MAX, over))
    fail(at, "\"" + text +
                 "\" is a number written as text: write it as a number, or in hexadecimal as \"0x...\"");
  fail(at, "\"" + text + "\" is not a number");
}

// The limit counts bytes, not characters: a letter that takes two bytes in UTF-8 counts twice. A
// JSON escape can put a NUL inside a std::string, where a reader of C strings would stop early,
// hence the second test.
std::string toText(const Json& v, const std::string& at, size_t maxBytes) {
  if (!v.is_string()) fail(at, "must be a text");
  std::string text = v.get<std::string>();
  if (text.size() > maxBytes) fail(at, "longer than " + std::to_string(maxBytes) + " bytes");
  if (text.find('\0') != std::string::npos) fail(at, "must not hold a NUL byte");
  return text;
}

// "a.b.c.d", decimal
template <typename T>
std::array<T, 4> toVersion(const Json& v, const std::string& at) {
  const std::string text = toText(v, at, 64);
  std::array<T, 4> parts{};
  std::istringstream in(text);
  std::string part;
  size_t n = 0;
  // getline yields the parts between dots but no empty part after a final dot. "1.2.3.4."
  // therefore gives four good parts and is caught below by its last character.
  while (std::getline(in, part, '.')) {
    // Checked before parts[n++] is written, which keeps the index inside the array of four.
    if (n == 4) fail(at, "\"" + text + "\" has more than four parts");
    bool over = false;
    const auto value = digitsValue(part, 10, UINT64_MAX, over);
    if (!value) fail(at, "\"" + text + "\" is not a version a.b.c.d");
    parts[n++] = checkedMax<T>(*value, over, part, at);
  }
  // The count is tested first: an empty text has n == 0, and back() must not be called on an empty
  // string.
  if (n != 4 || text.back() == '.') fail(at, "\"" + text + "\" is not a version a.b.c.d");
  return parts;
}

// "50:01:E2:C0:00:00:00:01" or "5001E2C000000001"
std::array<uint8_t, 8> toWwn(const Json& v, const std::string& at) {
  // Colons are dropped wherever they stand, so the grouping is free; what counts is the number of
  // digits left.
  std::string hex;
  for (char c : toText(v, at, 64))
    if (c != ':') hex += c;
  std::array<uint8_t, 8> out{};
  bool over = false;
  // digitsValue is called for its check of the characters alone. Sixteen hexadecimal digits fill
  // 64 bits exactly, so @over cannot be set, and the hexValue results below can be dereferenced
  // without a test.
  if (hex.size() != 16 || !digitsValue(hex, 16, UINT64_MAX, over)) fail(at, "a WWN has 16 hex digits");
  // The first pair of digits becomes byte 0, so the array keeps the order of the text: "50:01"
  // gives 0x50, then 0x01.
  for (size_t i = 0; i < 8; ++i)
    out[i] = static_cast<uint8_t>(*hexValue(hex[2 * i]) * 16 + *hexValue(hex[2 * i + 1]));
  return out;
}

using Setter = std::function<void(const Json&, const std::string&, AdapterDescription&)>;

// Makes a setter from a pointer to a member. T is deduced from that member, so toNumber applies
// the range of the field and the table below needs no limits of its own.
template <typename T>
Setter number(T AdapterDescription::*member) {
  return [member](const Json& v, const std::string& at, AdapterDescription& d) {
    d.*member = toNumber<T>(v, at);
  };
}
// The four parts are checked against 16 bits, so a part of 65536 is refused; driverVersion takes
// 32-bit parts and has its own setter in the table.
Setter cimVersion(CimVersion AdapterDescription::*member) {
  return [member](const Json& v, const std::string& at, AdapterDescription& d) {
    auto p = toVersion<uint16_t>(v, at);
    d.*member = CimVersion{p[0], p[1], p[2], p[3]};
  };
}
Setter text(std::string AdapterDescription::*member, size_t maxBytes) {
  return [member, maxBytes](const Json& v, const std::string& at, AdapterDescription& d) {
    d.*member = toText(v, at, maxBytes);
  };
}

// The Adapter_Info values a scenario may set, by their description names.
const std::map<std::string, Setter>& infoFields() {
  using D = AdapterDescription;
  // Built at the first call and shared from then on. The keys are the names accepted under "info":
  // readAdapter refuses a key that is not here, and a field the scenario leaves out keeps the
  // default of its description. A new field needs a line here to become settable.
  static const std::map<std::string, Setter> fields = {
      {"driverVersion",
       [](const Json& v, const std::string& at, D& d) {
         auto p = toVersion<uint32_t>(v, at);
         d.driverVersion = DriverVersion{p[0], p[1], p[2], p[3]};
       }},
      {"biosVersion", cimVersion(&D::biosVersion)},
      {"firmwareVersion", cimVersion(&D::firmwareVersion)},
      {"bootLoaderVersion", cimVersion(&D::bootLoaderVersion)},
      {"pciBus", number(&D::pciBus)},
      {"pciSlot", number(&D::pciSlot)},
      {"interruptLevel", number(&D::interruptLevel)},
      {"interruptVector", number(&D::interruptVector)},
      {"vendorId", number(&D::vendorId)},
      {"subVendorId", number(&D::subVendorId)},
      {"deviceId", number(&D::deviceId)},
      {"flashBufferCapacity", number(&D::flashBufferCapacity)},
      {"subDeviceId", number(&D::subDeviceId)},
      {"revisionId", number(&D::revisionId)},
      {"portCount", number(&D::portCount)},
      {"portSupportType", number(&D::portSupportType)},
      {"maxSpeed", number(&D::maxSpeed)},
      {"currentSpeed", number(&D::currentSpeed)},
      {"maxLinkWidth", number(&D::maxLinkWidth)},
      {"currentLinkWidth", number(&D::currentLinkWidth)},
      {"maxPDPerVD", number(&D::maxPDPerVD)},
      {"maxPDPerDG", number(&D::maxPDPerDG)},
      {"maxVDPerDG", number(&D::maxVDPerDG)},
      {"maxParityDisks", number(&D::maxParityDisks)},
      {"maxDiskGroup", number(&D::maxDiskGroup)},
      {"maxTotalBlocks", number(&D::maxTotalBlocks)},
      {"maxBlockPerPD", number(&D::maxBlockPerPD)},
      {"maxHD", number(&D::maxHD)},
      {"maxExpander", number(&D::maxExpander)},
      {"maxPM", number(&D::maxPM)},
      {"maxLogicalDrive", number(&D::maxLogicalDrive)},
      {"maxHDExt", number(&D::maxHDExt)},
      {"maxBufferSize", number(&D::maxBufferSize)},
      {"maxTotalBlocksV2", number(&D::maxTotalBlocksV2)},
      {"maxAESPort", number(&D::maxAESPort)},
      {"maxTandrelHdd", number(&D::maxTandrelHdd)},
      {"maxSSDPerTandrel", number(&D::maxSSDPerTandrel)},
      {"maxAESEntry", number(&D::maxAESEntry)},
      {"maxSSDSegment", number(&D::maxSSDSegment)},
      {"stripeSizeSupported", number(&D::stripeSizeSupported)},
      {"features", number(&D::features)},
      {"alarmSupport", number(&D::alarmSupport)},
      {"advancedFeatures", number(&D::advancedFeatures)},
      {"advancedFeatures2", number(&D::advancedFeatures2)},
      {"logicalDriverMode", number(&D::logicalDriverMode)},
      {"wwn", [](const Json& v, const std::string& at, D& d) { d.wwn = toWwn(v, at); }},
      {"serial", text(&D::serial, 20)},
      {"model", text(&D::model, 20)},
      {"imageHealth", number(&D::imageHealth)},
  };
  return fields;
}

using fields::objectAt;

// At the top of the scenario @at is empty, and the key is then named without a leading dot, so
// that the place still matches the JSON tree.
void checkKeys(const Json& object, const std::string& at, const std::set<std::string>& known) {
  for (const auto& [key, value] : object.items())
    if (!known.count(key)) fail(at.empty() ? key : at + "." + key, "unknown field");
}

// Keys reserved for families the emulator does not model yet.
const std::set<std::string> kReserved = {"enclosures", "events"};
// The storage keys of an adapter.
const std::set<std::string> kStorageKeys = {"expanders",    "portMultipliers",       "disks", "blocks",
                                            "virtualDisks", "extendedDiskListFails", "raid",  "diskGroups"};

// An empty list passes, so a scenario may carry a reserved key as long as it asks for nothing.
// Keys must be in the caller's set of known keys as well, because checkKeys runs first.
void checkReserved(const Json& object, const std::string& at, const std::set<std::string>& keys = kReserved) {
  for (const auto& key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    const std::string where = at.empty() ? key : at + "." + key;
    if (!it->is_array()) fail(where, "must be a list");
    if (!it->empty()) fail(where, "this qxsim does not emulate " + key + " yet");
  }
}

// --- Storage -----------------------------------------------------------------

bool toBool(const Json& v, const std::string& at) {
  if (!v.is_boolean()) fail(at, "must be true or false");
  return v.get<bool>();
}

// Hands back the same reference it was given, so callers can test and use the list in one
// expression.
const Json& listAt(const Json& v, const std::string& at) {
  if (!v.is_array()) fail(at, "must be a list");
  return v;
}

// The order of the list is kept, because a link pairs phys[k] with ownPhys[k]. Range and
// duplicates are left to PhyMap, which knows how many PHYs the parent has; here each number just
// has to fit a byte.
std::vector<uint8_t> toPhys(const Json& v, const std::string& at) {
  std::vector<uint8_t> phys;
  for (size_t i = 0; i < listAt(v, at).size(); ++i)
    phys.push_back(toNumber<uint8_t>(v[i], at + "[" + std::to_string(i) + "]"));
  if (phys.empty() || phys.size() > 8) fail(at, "one to eight PHYs");
  return phys;
}

// The keys of an object, read by a table of readers.
template <typename Target>
using Reader = std::function<void(const Json&, const std::string&, Target&)>;

// Walks the keys of the object, not the table, so a key that is left out keeps the default in
// @target and required keys are the caller's to check. nlohmann keeps object keys sorted, so
// readers run in alphabetical order whatever order the scenario uses; readers that touch the same
// field depend on it.
template <typename Target>
void readObject(const Json& object, const std::string& at,
                const std::map<std::string, Reader<Target>>& readers, Target& target) {
  objectAt(object, at);
  for (const auto& [key, value] : object.items()) {
    auto r = readers.find(key);
    if (r == readers.end()) fail(at + "." + key, "unknown field");
    r->second(value, at + "." + key, target);
  }
}

// The counterparts of the adapter setters for any target type: each captures a pointer to a member
// and returns a reader for it, with the value's range taken from the member's type.
template <typename Target, typename T>
Reader<Target> numberInto(T Target::*member) {
  return [member](const Json& v, const std::string& at, Target& t) { t.*member = toNumber<T>(v, at); };
}
template <typename Target>
Reader<Target> boolInto(bool Target::*member) {
  return [member](const Json& v, const std::string& at, Target& t) { t.*member = toBool(v, at); };
}
template <typename Target>
Reader<Target> textInto(std::string Target::*member, size_t maxBytes) {
  return [member, maxBytes](const Json& v, const std::string& at, Target& t) {
    t.*member = toText(v, at, maxBytes);
  };
}

// Where a device hangs, shared by expanders, port multipliers and disks.
template <typename Target>
void addAttachmentReaders(std::map<std::string, Reader<Target>>& readers, Attachment Target::*link) {
  // The readers go through @link, the member that holds the attachment in Target, so the three
  // kinds of device share one set of keys. It must run before a table is first used, and each
  // table does so while it is being initialised.
  readers["parent"] = [link](const Json& v, const std::string& at, Target& t) {
    (t.*link).parentId = toNumber<uint16_t>(v, at);
    // kNoParent is the key under which PhyMap files the adapter's own PHYs, so a device's id must
    // not be written that way.
    if ((t.*link).parentId == kNoParent) fail(at, "0xFFFF is the adapter itself: leave parent out");
  };
  readers["phys"] = [link](const Json& v, const std::string& at, Target& t) {
    (t.*link).parentPhys = toPhys(v, at);
  };
  readers["ownPhys"] = [link](const Json& v, const std::string& at, Target& t) {
    (t.*link).ownPhys = toPhys(v, at);
  };
  readers["sasAddress"] = [link](const Json& v, const std::string& at, Target& t) {
    (t.*link).sasAddress = toWwn(v, at);
  };
  readers["enclosure"] = [link](const Json& v, const std::string& at, Target& t) {
    (t.*link).enclosureId = toNumber<uint16_t>(v, at);
  };
}

// Shared by disks and virtual disks. The result is still in the scenario's units; buildStorage
// converts it to the model's Activity.
ActivityLayout toActivity(const Json& v, const std::string& at) {
  static const std::map<std::string, Reader<ActivityLayout>> readers = {
      {"code", numberInto(&ActivityLayout::code)},
      {"state", numberInto(&ActivityLayout::state)},
      {"ext", numberInto(&ActivityLayout::ext)},
      {"ratePerSecond", numberInto(&ActivityLayout::ratePerSecond)},
      {"progressPercent", numberInto(&ActivityLayout::progressPercent)},
  };
  ActivityLayout a;
  readObject(v, at, readers, a);
  // Covers a missing code and an explicit 0 with one message, since a.code alone would not show
  // whether the scenario named it.
  if (!v.contains("code") || a.code == 0) fail(at + ".code", "an activity needs a code other than 0");
  if (a.progressPercent >= 100) fail(at + ".progressPercent", "below 100 (an activity at 100 % has ended)");
  return a;
}

Expander toExpander(const Json& v, const std::string& at) {
  // The lambda lets a const table be filled in two steps: the expander's own keys, then the
  // attachment keys. It runs once, at the first call.
  static const std::map<std::string, Reader<Expander>> readers = [] {
    std::map<std::string, Reader<Expander>> r = {
        {"id", numberInto(&Expander::id)},
        {"phyCount", numberInto(&Expander::phyCount)},
        {"changeCount", numberInto(&Expander::changeCount)},
        {"maxRouteIndexes", numberInto(&Expander::maxRouteIndexes)},
        {"configuring", boolInto(&Expander::configuring)},
        {"routeTableConfigurable", boolInto(&Expander::routeTableConfigurable)},
        {"vendor", textInto(&Expander::vendor, 8)},
        {"product", textInto(&Expander::product, 16)},
        {"revision", textInto(&Expander::revision, 4)},
        {"componentVendor", textInto(&Expander::componentVendor, 8)},
        {"componentId", numberInto(&Expander::componentId)},
        {"componentRevision", numberInto(&Expander::componentRevision)},
    };
    addAttachmentReaders(r, &Expander::link);
    return r;
  }();
  // The id is tested in the JSON because afterwards an id left at its default would look like one
  // that was given. objectAt comes first, so a value that is no object is refused before contains
  // is asked.
  if (!objectAt(v, at).contains("id")) fail(at + ".id", "missing");
  Expander e;
  readObject(v, at, readers, e);
  return e;
}

PortMultiplier toPortMultiplier(const Json& v, const std::string& at) {
  static const std::map<std::string, Reader<PortMultiplier>> readers = [] {
    std::map<std::string, Reader<PortMultiplier>> r = {
        {"id", numberInto(&PortMultiplier::id)},
        {"ports", numberInto(&PortMultiplier::ports)},
        {"productRevision", numberInto(&PortMultiplier::productRevision)},
        {"specRevision", numberInto(&PortMultiplier::specRevision)},
        {"vendorId", numberInto(&PortMultiplier::vendorId)},
        {"deviceId", numberInto(&PortMultiplier::deviceId)},
    };
    addAttachmentReaders(r, &PortMultiplier::link);
    // With the reader gone, "parent" is refused as an unknown field, and placeDevices can use
    // kNoParent for each port multiplier.
    r.erase("parent");  // port multipliers hang on the adapter's ports
    return r;
  }();
  if (!objectAt(v, at).contains("id")) fail(at + ".id", "missing");
  PortMultiplier p;
  readObject(v, at, readers, p);
  return p;
}

RCT_Record toRct(const Json& v, const std::string& at) {
  const Json& object = objectAt(v, at);
  checkKeys(object, at, {"lba", "sectors", "flag"});
  for (const char* key : {"lba", "sectors"})
    if (!object.contains(key)) fail(at + "." + key, "missing");
  RCT_Record r;
  // Clears the record as a whole, so the flag is 0 when the scenario leaves it out and no byte is
  // left undefined.
  std::memset(&r, 0, sizeof r);
  const uint64_t lba = toNumber<uint64_t>(object["lba"], at + ".lba");
  // Splits the address into its low and high 32 bits: 0x123456789 becomes 0x23456789 and 0x1.
  r.lba = QX_U64{static_cast<QX_U32>(lba), static_cast<QX_U32>(lba >> 32)};
  r.sec = toNumber<uint32_t>(object["sectors"], at + ".sectors");
  if (object.contains("flag")) r.flag = toNumber<uint8_t>(object["flag"], at + ".flag");
  return r;
}

DiskRole toRole(const Json& v, const std::string& at) {
  static const std::map<std::string, DiskRole> roles = {{"free", DiskRole::Free},
                                                        {"globalSpare", DiskRole::GlobalSpare},
                                                        {"dgSpare", DiskRole::DgSpare},
                                                        {"foreign", DiskRole::Foreign},
                                                        {"failed", DiskRole::Failed}};
  const std::string name = toText(v, at, 64);
  // Singled out before the lookup because it is a plausible name: the general message would not
  // tell the user that membership comes from listing the disk in a virtual disk.
  if (name == "member") fail(at, "a disk is a member through a virtual disk, not by its role");
  auto r = roles.find(name);
  if (r == roles.end()) fail(at, "\"" + name + "\" is none of free, globalSpare, dgSpare, foreign, failed");
  return r->second;
}

DiskLayout toDisk(const Json& v, const std::string& at) {
  using D = DiskLayout;
  // Built in two layers. Most keys set fields of Disk, and their table is written for Disk, so
  // that addAttachmentReaders can use &Disk::link. The result is then wrapped for DiskLayout,
  // which holds the Disk as a member beside the activity and the rct entries.
  static const std::map<std::string, Reader<D>> readers = [] {
    std::map<std::string, Reader<Disk>> r = {
        {"id", numberInto(&Disk::id)},
        {"sectors", numberInto(&Disk::sectors)},
        {"sectorSize", numberInto(&Disk::sectorSize)},
        {"model", textInto(&Disk::model, 40)},
        {"serial", textInto(&Disk::serial, 20)},
        {"firmware", textInto(&Disk::firmware, 8)},
        {"rotationRate", numberInto(&Disk::rotationRate)},
        {"deviceType", numberInto(&Disk::deviceType)},
        {"hdType", numberInto(&Disk::hdType)},
        {"connectionType", numberInto(&Disk::connectionType)},
        {"elementIndex", numberInto(&Disk::elementIndex)},
        {"sesDeviceType", numberInto(&Disk::sesDeviceType)},
        {"locateLed", numberInto(&Disk::locateLed)},
        {"writeCache", boolInto(&Disk::writeCache)},
        {"smart", boolInto(&Disk::smartOn)},
        {"online", boolInto(&Disk::online)},
        {"driveSpeed", numberInto(&Disk::driveSpeed)},
        {"crypto", numberInto(&Disk::crypto)},
        {"aesPercentage", numberInto(&Disk::aesPercentage)},
        {"smartThresholdExceeded", boolInto(&Disk::smartThresholdExceeded)},
        {"mbr", boolInto(&Disk::hasMbr)},
        {"dg", numberInto(&Disk::dgId)},
        {"wwn", [](const Json& j, const std::string& a, Disk& d) { d.wwn = toWwn(j, a); }},
        {"ssd", [](const Json& j, const std::string& a, Disk& d) { d.ssdType = toBool(j, a) ? 1 : 0; }},
        {"hidden",
         [](const Json& j, const std::string& a, Disk& d) {
           // Adds a bit to hdType instead of assigning it. "hdType" sorts before "hidden", so
           // readObject has already stored an explicit hdType when this runs and the bit is not
           // overwritten. Renaming either key could reverse that. A false value leaves the type as
           // it is.
           if (toBool(j, a)) d.hdType |= QX_HDTYPE_HIDDEN;
         }},
        {"role", [](const Json& j, const std::string& a, Disk& d) { d.role = toRole(j, a); }},
        {"kind",
         [](const Json& j, const std::string& a, Disk& d) {
           const std::string kind = toText(j, a, 16);
           if (kind == "sata")
             d.devType = kDevSataDisk;
           else if (kind == "sas")
             d.devType = kDevSasDisk;
           else
             fail(a, "\"" + kind + "\" is none of sata, sas");
         }},
    };
    addAttachmentReaders(r, &Disk::link);
    std::map<std::string, Reader<D>> out;
    // Each wrapper holds its own copy of the inner reader, since r ceases to exist when the lambda
    // returns, and passes it the Disk inside the layout.
    for (auto& entry : r)
      out[entry.first] = [reader = entry.second](const Json& j, const std::string& a, D& d) {
        reader(j, a, d.disk);
      };
    // These keys belong to the layout, not to the Disk in it, so they are added after the wrapping
    // and get the whole DiskLayout.
    out["activity"] = [](const Json& j, const std::string& a, D& d) { d.activity = toActivity(j, a); };
    out["smartAttributes"] = readDiskPassThroughKey;
    out["rct"] = [](const Json& j, const std::string& a, D& d) {
      for (size_t i = 0; i < listAt(j, a).size(); ++i)
        d.rct.push_back(toRct(j[i], a + "[" + std::to_string(i) + "]"));
    };
    out["oem"] = [](const Json& j, const std::string& a, D& d) {
      // The size is tested before the first byte is stored, which keeps the index inside the fixed
      // array. A shorter list sets the leading bytes and leaves the others at their default.
      if (listAt(j, a).size() > d.disk.oem.size()) fail(a, "at most 32 bytes");
      for (size_t i = 0; i < j.size(); ++i)
        d.disk.oem[i] = toNumber<uint8_t>(j[i], a + "[" + std::to_string(i) + "]");
    };
    return out;
  }();
  const Json& object = objectAt(v, at);
  // "sectors" has to be written even when it is 0, as for disk 72 of the built-in scenario, so a
  // forgotten size is not taken for an empty device.
  for (const char* key : {"id", "sectors"})
    if (!object.contains(key)) fail(at + "." + key, "missing");
  DiskLayout d;
  readObject(v, at, readers, d);
  return d;
}

BlockLayout toBlock(const Json& v, const std::string& at) {
  static const std::map<std::string, Reader<BlockLayout>> readers = {
      {"disk", numberInto(&BlockLayout::disk)},
      {"start", numberInto(&BlockLayout::start)},
      {"sectors", numberInto(&BlockLayout::sectors)},
      {"reserve", numberInto(&BlockLayout::reserve)},
  };
  const Json& object = objectAt(v, at);
  // "reserve" is the one key that may be left out; it then keeps the default of BlockLayout.
  for (const char* key : {"disk", "start", "sectors"})
    if (!object.contains(key)) fail(at + "." + key, "missing");
  BlockLayout b;
  readObject(v, at, readers, b);
  return b;
}

uint8_t toLevel(const Json& v, const std::string& at) {
  static const std::map<std::string, uint8_t> levels = {
      {"raid0", 0x00}, {"raid1", 0x01},  {"raid10", 0x10}, {"raid1e", 0x11},  {"raid5", 0x05},
      {"raid6", 0x06}, {"raid50", 0x50}, {"raid60", 0x60}, {"tandrel", 0x0A}, {"tandrelSafe", 0x0B},
  };
  // toText refuses JSON numbers, so a level is either a name or hexadecimal text.
  const std::string name = toText(v, at, 16);
  auto l = levels.find(name);
  if (l != levels.end()) return l->second;
  // rfind with position 0 is a test for the prefix. The original value goes to toNumber, which
  // parses it and checks the range: "0x0A" gives the same code as "tandrel". Codes outside the
  // table pass as well, as long as they fit a byte.
  if (name.rfind("0x", 0) == 0) return toNumber<uint8_t>(v, at);
  fail(at, "\"" + name +
               "\" is none of raid0, raid1, raid10, raid1e, raid5, raid6, raid50, raid60, tandrel, "
               "tandrelSafe, or a code 0x..");
}

uint8_t toVdStatus(const Json& v, const std::string& at) {
  static const std::map<std::string, uint8_t> states = {
      {"normal", kVdNormal}, {"degraded", kVdDegraded}, {"rebuilding", kVdRebuilding},
      {"failed", kVdFailed}, {"offline", kVdOffline},   {"missing", kVdMissing}};
  // A JSON number is taken as the raw status code, up to 255. A text must be one of the names, so
  // a hexadecimal text is refused here, unlike in toLevel.
  if (!v.is_string()) return toNumber<uint8_t>(v, at);
  const std::string name = toText(v, at, 16);
  auto s = states.find(name);
  if (s == states.end())
    fail(at, "\"" + name + "\" is none of normal, degraded, rebuilding, failed, offline, missing");
  return s->second;
}

VdLayout toVd(const Json& v, const std::string& at) {
  using L = VdLayout;
  // Fields under l.vd go into createVd; cacheMode, autoRebuild and activity stay beside it,
  // because buildStorage applies them to the finished VD in a second step. The order of "disks" is
  // the order of the members.
  static const std::map<std::string, Reader<L>> readers = {
      {"id", [](const Json& j, const std::string& a, L& l) { l.vd.id = toNumber<uint16_t>(j, a); }},
      {"level", [](const Json& j, const std::string& a, L& l) { l.vd.raidMode = toLevel(j, a); }},
      {"disks",
       [](const Json& j, const std::string& a, L& l) {
         for (size_t i = 0; i < listAt(j, a).size(); ++i)
           l.vd.disks.push_back(toNumber<uint16_t>(j[i], a + "[" + std::to_string(i) + "]"));
       }},
      {"memberSectors",
       [](const Json& j, const std::string& a, L& l) { l.vd.memberSectors = toNumber<uint64_t>(j, a); }},
      {"reserve", [](const Json& j, const std::string& a, L& l) { l.vd.reserve = toNumber<uint32_t>(j, a); }},
      {"parityDisks",
       [](const Json& j, const std::string& a, L& l) { l.vd.parityDisks = toNumber<uint8_t>(j, a); }},
      {"stripeBlocks",
       [](const Json& j, const std::string& a, L& l) { l.vd.stripeBlocks = toNumber<uint16_t>(j, a); }},
      {"dg", [](const Json& j, const std::string& a, L& l) { l.vd.dgId = toNumber<uint16_t>(j, a); }},
      {"name", [](const Json& j, const std::string& a, L& l) { l.vd.name = toText(j, a, 15); }},
      {"status", [](const Json& j, const std::string& a, L& l) { l.vd.status = toVdStatus(j, a); }},
      {"cacheMode", [](const Json& j, const std::string& a, L& l) { l.cacheMode = toNumber<uint8_t>(j, a); }},
      {"autoRebuild", [](const Json& j, const std::string& a, L& l) { l.autoRebuild = toBool(j, a); }},
      {"activity", [](const Json& j, const std::string& a, L& l) { l.activity = toActivity(j, a); }},
  };
  const Json& object = objectAt(v, at);
  // The id is not required: a VD without one gets the id that createVd returns.
  for (const char* key : {"level", "disks"})
    if (!object.contains(key)) fail(at + "." + key, "missing");
  VdLayout l;
  readObject(v, at, readers, l);
  return l;
}

// A missing key gives an empty list, while a value of another type is refused. Entry i of the
// result comes from entry i of the JSON list; readStorage and placeDevices rely on this when they
// look up whether entry i named a key.
template <typename T, typename F>
std::vector<T> readList(const Json& adapter, const char* key, const std::string& at, F read) {
  std::vector<T> out;
  if (!adapter.contains(key)) return out;
  const std::string where = at + "." + key;
  const Json& list = listAt(adapter[key], where);
  for (size_t i = 0; i < list.size(); ++i)
    out.push_back(read(list[i], where + "[" + std::to_string(i) + "]"));
  return out;
}

// Collects what the scenario says about one adapter without checking the parts against each other,
// apart from the default for disks behind an expander. Limits, PHYs and the rules of the model
// follow in readAdapter.
StorageLayout readStorage(const Json& a, const std::string& at) {
  StorageLayout s;
  s.expanders = readList<Expander>(a, "expanders", at, toExpander);
  s.portMultipliers = readList<PortMultiplier>(a, "portMultipliers", at, toPortMultiplier);
  s.disks = readList<DiskLayout>(a, "disks", at, toDisk);
  // A disk behind an expander is connected through it unless the scenario says otherwise.
  std::set<uint16_t> expanderIds;
  for (const Expander& e : s.expanders) expanderIds.insert(e.id);
  // The JSON is asked whether "connectionType" was written, because the value in the layout does
  // not tell a default from a choice. A disk whose parent is no expander in this list is left
  // alone.
  for (size_t i = 0; i < s.disks.size(); ++i)
    if (expanderIds.count(s.disks[i].disk.link.parentId) && !a["disks"][i].contains("connectionType"))
      s.disks[i].disk.connectionType = QX_CONN_EXPANDER;
  s.blocks = readList<BlockLayout>(a, "blocks", at, toBlock);
  s.virtualDisks = readList<VdLayout>(a, "virtualDisks", at, toVd);
  s.raid = readRaidScenario(a, at);
  s.diskGroups = readDgScenario(a, at);
  if (a.contains("extendedDiskListFails")) {
    s.extendedDiskListFailure = toNumber<uint8_t>(a["extendedDiskListFails"], at + ".extendedDiskListFails");
    // The field is optional: leaving the key out means no failure, so a 0 would be a second way to
    // say the same and is refused.
    if (*s.extendedDiskListFailure == 0) fail(at + ".extendedDiskListFails", "0 is success: leave it out");
  }
  return s;
}

// The adapter's limits, which the library reads from Adapter_Info and trusts.
void checkLimits(const StorageLayout& s, const AdapterDescription& d, const std::string& at) {
  // A count equal to the limit is allowed: with a limit of 4, four entries pass and the fifth is
  // refused.
  auto over = [&](const char* key, size_t count, unsigned limit, const char* limitName) {
    if (count > limit)
      fail(at + "." + key, std::to_string(count) + " is more than the adapter's " + limitName + " (" +
                               std::to_string(limit) + ")");
  };
  // A maxHDExt of 0 stands for a limit that is not given, and maxHD takes its place; the per-VD
  // limit below falls back the same way.
  over("disks", s.disks.size(), d.maxHDExt ? d.maxHDExt : d.maxHD, "maxHDExt");
  over("expanders", s.expanders.size(), d.maxExpander, "maxExpander");
  over("portMultipliers", s.portMultipliers.size(), d.maxPM, "maxPM");
  // Each member of a virtual disk counts as one block beside the listed blocks. For the first
  // adapter of the built-in scenario that is 1 + 2 + 3 = 6.
  size_t blocks = s.blocks.size();
  for (size_t i = 0; i < s.virtualDisks.size(); ++i) {
    const VdLayout& v = s.virtualDisks[i];
    const std::string where = at + ".virtualDisks[" + std::to_string(i) + "]";
    blocks += v.vd.disks.size();
    const unsigned perVd = d.maxPDPerVD ? d.maxPDPerVD : (d.maxHDExt ? d.maxHDExt : d.maxHD);
    if (v.vd.disks.size() > perVd)
      fail(where + ".disks", "more members than the adapter's maxPDPerVD (" + std::to_string(perVd) + ")");
    // Ids count from 0, so with a maxLogicalDrive of 64 the highest is 63. A VD without an id is
    // skipped here; the total number of VDs is checked after the loop.
    if (v.vd.id && *v.vd.id >= d.maxLogicalDrive)
      fail(where + ".id",
           "not below the adapter's maxLogicalDrive (" + std::to_string(d.maxLogicalDrive) + ")");
  }
  if (s.virtualDisks.size() > d.maxLogicalDrive)
    fail(at + ".virtualDisks",
         "more than the adapter's maxLogicalDrive (" + std::to_string(d.maxLogicalDrive) + ")");
  // maxTotalBlocksV2 wins when it is not 0; otherwise the older maxTotalBlocks sets the limit.
  const unsigned maxBlocks = d.maxTotalBlocksV2 ? d.maxTotalBlocksV2 : d.maxTotalBlocks;
  if (blocks > maxBlocks)
    fail(at, std::to_string(blocks) + " blocks are more than the adapter's maxTotalBlocksV2 (" +
                 std::to_string(maxBlocks) + ")");
}

// The PHYs of the adapter, its expanders and port multipliers, each used by
// one link at most: a device without "phys" takes the lowest free PHY of its
// parent, an expander without "ownPhys" the lowest free ones of its own.
class PhyMap {
 public:
  // Files the adapter under kNoParent and each expander and port multiplier under its id, the same
  // values that Attachment::parentId holds, so a link finds its parent with one lookup. The words
  // stored beside the count are for messages.
  PhyMap(const StorageLayout& s, const AdapterDescription& d) {
    parents_[kNoParent] = {"the adapter", "PHY", "portCount", d.portCount};
    for (const PortMultiplier& p : s.portMultipliers)
      parents_[p.id] = {"port multiplier " + std::to_string(p.id), "port", "ports", p.ports};
    for (const Expander& e : s.expanders)
      parents_[e.id] = {"expander " + std::to_string(e.id), "PHY", "phyCount", e.phyCount};
  }

  // Marks @phys of @parent as used by @owner; @at names the list in the scenario.
  void use(uint16_t parent, const std::vector<uint8_t>& phys, const std::string& at,
           const std::string& owner) {
    auto p = parents_.find(parent);
    if (p == parents_.end()) return;  // a missing parent: the model names it
    // Each number is checked against the parent's count before it is entered, and the place names
    // the single list entry at fault, not just the list.
    for (size_t k = 0; k < phys.size(); ++k) {
      const std::string place = at + "[" + std::to_string(k) + "]";
      const std::string phy = p->second.unit + " " + std::to_string(phys[k]);
      if (phys[k] >= p->second.count)
        fail(place, phy + " is beyond " + p->second.name + "'s " + p->second.countKey + " (" +
                        std::to_string(p->second.count) + ")");
      // emplace leaves an existing entry untouched, so on a clash @taken still names the first
      // owner, and that name goes into the message.
      auto [taken, fresh] = owners_.emplace(std::make_pair(parent, phys[k]), owner);
      // The same owner can meet its own entry just when one list repeats a number. This relies on
      // distinct owner texts for distinct links; an expander's ownPhys has its own text for that
      // reason.
      if (!fresh && taken->second == owner) fail(place, phy + " is listed twice");
      if (!fresh) fail(place, phy + " of " + p->second.name + " is taken by " + taken->second);
    }
  }

  // The @n lowest PHYs of @parent nobody uses, marked as used by @owner.
  std::vector<uint8_t> take(uint16_t parent, size_t n, const std::string& owner) {
    auto p = parents_.find(parent);
    // The parent does not exist. A placeholder list of one PHY lets the placing go on to the end,
    // and the scratch build then reports the missing parent with a better message.
    if (p == parents_.end()) return {0};
    std::vector<uint8_t> phys;
    // The counter is wider than a byte, so a parent with 256 PHYs ends the loop; a uint8_t would
    // wrap to 0 and never reach the count.
    for (unsigned phy = 0; phy < p->second.count && phys.size() < n; ++phy)
      if (!owners_.count({parent, static_cast<uint8_t>(phy)})) phys.push_back(static_cast<uint8_t>(phy));
    // All or nothing: a link that cannot get @n PHYs is refused before any is marked as used.
    if (phys.size() < n)
      fail(owner, "no free " + p->second.unit + " left on " + p->second.name + " (" + p->second.countKey +
                      " " + std::to_string(p->second.count) + "): give it \"phys\"");
    use(parent, phys, owner, owner);
    return phys;
  }

 private:
  struct Parent {
    std::string name, unit, countKey;
    unsigned count = 0;
  };
  std::map<uint16_t, Parent> parents_;
  // Keyed by parent and PHY number, so PHY 3 of the adapter and PHY 3 of an expander are separate
  // entries.
  std::map<std::pair<uint16_t, uint8_t>, std::string> owners_;
};

// Puts every device of @s on PHYs no other link uses, within its parent's
// count, and checks what the model cannot see: a disk's size in bytes fits 64 bits.
void placeDevices(StorageLayout& s, const Json& a, const AdapterDescription& d, const std::string& at) {
  // Asks the JSON whether a key was written, since the layout holds a default either way. @i is
  // valid for both because readList keeps the order.
  auto given = [&](const char* list, size_t i, const char* key) { return a[list][i].contains(key); };
  auto item = [&](const char* list, size_t i) { return at + "." + list + "[" + std::to_string(i) + "]"; };
  // Tells whether the scenario gave ownPhys, and refuses a list whose length differs from that of
  // phys. It has to run after parentPhys has its final value, so the loops below settle phys
  // first.
  auto pairedOwn = [&](Attachment& link, const char* list, size_t i) {
    if (!given(list, i, "ownPhys")) return false;
    if (link.ownPhys.size() != link.parentPhys.size())
      fail(item(list, i) + ".ownPhys",
           std::to_string(link.ownPhys.size()) + (link.ownPhys.size() == 1 ? " PHY" : " PHYs") +
               " for a link of " + std::to_string(link.parentPhys.size()) + " (phys): a link pairs them");
    return true;
  };
  PhyMap map(s, d);
  // What the scenario names first, then the defaults in the order written.
  for (size_t i = 0; i < s.expanders.size(); ++i) {
    // Claiming the named PHYs of all devices before any default keeps a default from occupying a
    // PHY that a later entry asks for by number.
    Expander& e = s.expanders[i];
    if (given("expanders", i, "phys"))
      map.use(e.link.parentId, e.link.parentPhys, item("expanders", i) + ".phys", item("expanders", i));
    // An expander's own side is claimed under its id, in the same space as the devices behind it.
    // In the built-in scenario expander 32 uses PHYs 8 to 11 for its link to the adapter, so none
    // of its disks may have them.
    if (given("expanders", i, "ownPhys"))
      map.use(e.id, e.link.ownPhys, item("expanders", i) + ".ownPhys", item("expanders", i) + ".ownPhys");
  }
  for (size_t i = 0; i < s.portMultipliers.size(); ++i)
    if (given("portMultipliers", i, "phys"))
      map.use(kNoParent, s.portMultipliers[i].link.parentPhys, item("portMultipliers", i) + ".phys",
              item("portMultipliers", i));
  for (size_t i = 0; i < s.disks.size(); ++i)
    if (given("disks", i, "phys"))
      map.use(s.disks[i].disk.link.parentId, s.disks[i].disk.link.parentPhys, item("disks", i) + ".phys",
              item("disks", i));

  for (size_t i = 0; i < s.expanders.size(); ++i) {
    Attachment& link = s.expanders[i].link;
    // Defaults go out in the order expanders, port multipliers, disks. With PHYs 0 and 1 of the
    // adapter named elsewhere, the first device without "phys" gets PHY 2 and the next one PHY 3.
    if (!given("expanders", i, "phys")) link.parentPhys = map.take(link.parentId, 1, item("expanders", i));
    // As many own PHYs as the link has on the parent's side: an expander on phys 4 to 7 without
    // "ownPhys" takes the four lowest free ones of its own.
    if (!pairedOwn(link, "expanders", i))
      link.ownPhys = map.take(s.expanders[i].id, link.parentPhys.size(), item("expanders", i) + ".ownPhys");
  }
  // Port multipliers and disks number their own side from 0 without asking the map, since that
  // side is not shared with other links. A link of two PHYs gets 0 and 1.
  auto ownDefault = [](Attachment& link) {
    link.ownPhys.resize(link.parentPhys.size());
    for (size_t k = 0; k < link.ownPhys.size(); ++k) link.ownPhys[k] = static_cast<uint8_t>(k);
  };
  for (size_t i = 0; i < s.portMultipliers.size(); ++i) {
    Attachment& link = s.portMultipliers[i].link;
    if (!given("portMultipliers", i, "phys"))
      link.parentPhys = map.take(kNoParent, 1, item("portMultipliers", i));
    if (!pairedOwn(link, "portMultipliers", i)) ownDefault(link);
  }
  for (size_t i = 0; i < s.disks.size(); ++i) {
    Disk& disk = s.disks[i].disk;
    if (!given("disks", i, "phys")) disk.link.parentPhys = map.take(disk.link.parentId, 1, item("disks", i));
    if (!pairedOwn(disk.link, "disks", i)) ownDefault(disk.link);
    // Dividing the maximum avoids the overflow that a multiplication would hide, and the test for
    // 0 avoids a division by zero. With 4096-byte sectors the largest count is 4503599627370495.
    if (disk.sectorSize != 0 && disk.sectors > UINT64_MAX / disk.sectorSize)
      fail(item("disks", i) + ".sectors", std::to_string(disk.sectors) + " sectors of " +
                                              std::to_string(disk.sectorSize) +
                                              " bytes are more bytes than 64 bits count");
  }
}

NodeKind toKind(const Json& v, const std::string& at) {
  static const std::map<std::string, NodeKind> kinds = {{"character", NodeKind::Character},
                                                        {"virtualDevice", NodeKind::VirtualDevice},
                                                        {"atapi", NodeKind::Atapi}};
  const std::string name = toText(v, at, 64);
  auto it = kinds.find(name);
  if (it == kinds.end()) fail(at, "\"" + name + "\" is none of character, virtualDevice, atapi");
  return it->second;
}

// The order of the steps matters. Keys are checked first, then the description is filled, "info"
// included, because the storage checks take their limits from it. PHYs are placed before the
// enclosures are read and the scratch storage is built, so both work on the final links.
AdapterSpec readAdapter(const Json& a, const std::string& at) {
  objectAt(a, at);
  std::set<std::string> known = {"node", "virtualDeviceId", "major", "minor", "driverName", "nodePath",
                                 "sg",   "inquiry",         "info"};
  // "enclosures" counts as known through kReserved but is read by readEnclosures further down;
  // that is why checkReserved gets just "events" here.
  known.insert(kReserved.begin(), kReserved.end());
  known.insert(kStorageKeys.begin(), kStorageKeys.end());
  checkKeys(a, at, known);
  checkReserved(a, at, {"events"});
  if (!a.contains("node")) fail(at + ".node", "missing (character, virtualDevice or atapi)");

  AdapterSpec entry;
  entry.kind = toKind(a["node"], at + ".node");
  AdapterDescription& d = entry.description;
  // Splits the keys into two groups: four that belong to character adapters and two that belong to
  // the other kinds. A key from the wrong group is refused, not ignored, so a wrong "node" shows
  // at once.
  const bool character = entry.kind == NodeKind::Character;
  for (const char* key : {"major", "minor", "driverName", "nodePath"})
    if (!character && a.contains(key)) fail(at + "." + key, "only character adapters have it");
  for (const char* key : {"sg", "inquiry"})
    if (character && a.contains(key)) fail(at + "." + key, "only SCSI generic adapters have it");

  if (a.contains("virtualDeviceId"))
    d.virtualDeviceId = toNumber<uint32_t>(a["virtualDeviceId"], at + ".virtualDeviceId");
  if (a.contains("major")) {
    d.charMajor = toNumber<uint8_t>(a["major"], at + ".major");
    if (*d.charMajor == 0) fail(at + ".major", "0 is no driver's major");
  }
  if (a.contains("minor")) d.charMinor = toNumber<uint8_t>(a["minor"], at + ".minor");
  if (a.contains("driverName")) {
    d.driverName = toText(a["driverName"], at + ".driverName", 32);
    // White space would break the line of names that the message refers to. An empty name is
    // refused by the same message.
    if (d.driverName.find_first_of(" \t\n") != std::string::npos || d.driverName.empty())
      fail(at + ".driverName", "one word, as /proc/devices shows it");
  }
  if (a.contains("nodePath")) {
    d.charNodePath = toText(a["nodePath"], at + ".nodePath", 64);
    // These are the names assignCharacterNodes hands out as well, so the two lists have to change
    // together.
    static const std::set<std::string> paths = {"/dev/qx1", "/dev/qx2", "/dev/qx3", "/dev/qx4"};
    if (!paths.count(d.charNodePath)) fail(at + ".nodePath", "one of /dev/qx1 to /dev/qx4");
  }
  if (a.contains("sg")) d.sgIndex = toNumber<uint16_t>(a["sg"], at + ".sg");
  if (a.contains("inquiry")) {
    const std::string iat = at + ".inquiry";
    const Json& inquiry = objectAt(a["inquiry"], iat);
    checkKeys(inquiry, iat, {"vendor", "product", "revision"});
    // The lengths of 8, 16 and 4 bytes are those of the vendor, product and revision fields in a
    // standard SCSI INQUIRY answer.
    if (inquiry.contains("vendor")) d.inquiryVendor = toText(inquiry["vendor"], iat + ".vendor", 8);
    if (inquiry.contains("product")) d.inquiryProduct = toText(inquiry["product"], iat + ".product", 16);
    if (inquiry.contains("revision")) d.inquiryRevision = toText(inquiry["revision"], iat + ".revision", 4);
  }
  if (a.contains("info")) {
    const std::string iat = at + ".info";
    const Json& info = objectAt(a["info"], iat);
    const auto& fields = infoFields();
    for (const auto& [key, value] : info.items()) {
      auto field = fields.find(key);
      if (field == fields.end()) fail(iat + "." + key, "unknown field");
      field->second(value, iat + "." + key, d);
    }
  }
  entry.storage = readStorage(a, at);
  // Carried along in the layout because buildStorage gets no description, yet has to pass the
  // limit on to applyDgScenario.
  entry.storage.maxVds = d.maxLogicalDrive;
  checkLimits(entry.storage, d, at);
  placeDevices(entry.storage, a, d, at);
  entry.enclosures = readEnclosures(a, at, entry.storage);
  // Discarded at the end of the function. populate later repeats the same build with the same
  // layout on the real adapter, so a refusal by the model appears while the scenario is still
  // being read and can be given a line.
  Storage scratch;  // the model's own checks, before anything runs
  buildStorage(scratch, entry.storage, at);
  return entry;
}

ScsiDeviceSpec readScsiDevice(const Json& s, const std::string& at) {
  objectAt(s, at);
  checkKeys(s, at, {"vendor", "model", "sg"});
  ScsiDeviceSpec entry;
  if (!s.contains("vendor") || !s.contains("model")) fail(at, "needs a vendor and a model");
  entry.vendor = toText(s["vendor"], at + ".vendor", 8);
  entry.model = toText(s["model"], at + ".model", 16);
  if (s.contains("sg")) entry.sgIndex = toNumber<uint16_t>(s["sg"], at + ".sg");
  return entry;
}

// Checks the numbers and names that devices share across the machine. It compares just what the
// scenario wrote: an sg number or node left out is skipped and gets a free value later.
void checkMachine(const Scenario& scenario) {
  std::set<unsigned> sg;
  std::set<std::string> nodes;
  std::set<std::pair<unsigned, unsigned>> numbers;
  for (size_t i = 0; i < scenario.adapters.size(); ++i) {
    const AdapterSpec& a = scenario.adapters[i];
    const std::string at = "adapters[" + std::to_string(i) + "]";
    if (a.kind == NodeKind::Character) {
      const AdapterDescription& d = a.description;
      if (!d.charNodePath.empty() && !nodes.insert(d.charNodePath).second)
        fail(at + ".nodePath", d.charNodePath + " is taken by an earlier adapter");
      // The pair has to be unique, not the major alone, so two adapters may share a major with
      // different minors. Without a major, nothing is compared.
      if (d.charMajor && !numbers.insert({*d.charMajor, d.charMinor}).second)
        fail(at, "major and minor are taken by an earlier adapter");
    } else if (a.description.sgIndex && !sg.insert(*a.description.sgIndex).second) {
      fail(at + ".sg", "/dev/sg" + std::to_string(*a.description.sgIndex) + " is taken by an earlier device");
    }
  }
  // Uses the set already filled by the adapters, because SCSI devices and adapters draw on the
  // same /dev/sg numbers.
  for (size_t i = 0; i < scenario.scsiDevices.size(); ++i) {
    const auto& s = scenario.scsiDevices[i];
    if (s.sgIndex && !sg.insert(*s.sgIndex).second)
      fail("scsiDevices[" + std::to_string(i) + "].sg", "/dev/sg" + std::to_string(*s.sgIndex) + " is taken");
  }
}

using Address = std::array<uint8_t, 8>;

std::string hexOf(const Address& a) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : a) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// An adapter's ports take the SAS addresses from its WWN up, as Adapter_Info lists them.
std::vector<Address> portAddresses(const AdapterDescription& d) {
  std::vector<Address> out;
  // An adapter with a portCount of 0 still gets one address, so its WWN is claimed among the SAS
  // addresses too. A WWN ending in 01 with 8 ports covers 01 to 08.
  for (unsigned port = 0; port < std::max<unsigned>(d.portCount, 1); ++port) {
    Address a = d.wwn;
    a[7] = static_cast<uint8_t>(a[7] + port);
    out.push_back(a);
  }
  return out;
}

// Every adapter on its own PCI location and WWN: what a scenario leaves out
// takes the next free one, what it names must not be taken. SAS addresses
// (the adapters' ports, expanders, port multipliers, disks) and disk WWNs are
// unique as well; zero means none.
void placeAdapters(Scenario& scenario, const Json& adapters) {
  // Tells a value the scenario wrote from a default. The JSON list and scenario.adapters have the
  // same order, so one index serves both.
  auto info = [&](size_t i, const char* key) {
    const Json& a = adapters[i];
    return a.contains("info") && a["info"].contains(key);
  };
  auto at = [](size_t i) { return "adapters[" + std::to_string(i) + "]"; };
  std::map<std::pair<uint32_t, uint32_t>, size_t> locations;
  std::map<Address, std::string> sas, wwns;
  for (size_t i = 0; i < scenario.adapters.size(); ++i)
    if (info(i, "pciBus") || info(i, "pciSlot")) {
      // Naming one of the two keys is enough to fix the location; the other half then comes from
      // the description's default. Such an adapter is never moved, and a clash is an error.
      const AdapterDescription& d = scenario.adapters[i].description;
      auto [taken, fresh] = locations.emplace(std::make_pair(d.pciBus, d.pciSlot), i);
      if (!fresh) {
        char bdf[32];
        // Bus and slot in hexadecimal, as PCI tools print them: bus 10, slot 0 reads "0a:00".
        std::snprintf(bdf, sizeof bdf, "%02x:%02x", d.pciBus, d.pciSlot);
        fail(at(i) + ".info." + (info(i, "pciBus") ? "pciBus" : "pciSlot"),
             std::string("PCI location ") + bdf + " (bus:slot) is taken by " + at(taken->second));
      }
    }
  // @owner is remembered for later clashes, while @place is where a clash found now is reported.
  // They differ for adapter ports: the port is the owner, but info.wwn is the key to change.
  auto claim = [](std::map<Address, std::string>& set, const Address& a, const std::string& owner,
                  const std::string& place, const char* what) {
    // An address of zeros means none, so many devices may leave theirs out without clashing.
    if (a == Address{}) return;
    auto [taken, fresh] = set.emplace(a, owner);
    if (!fresh) fail(place, std::string(what) + " " + hexOf(a) + " is taken by " + taken->second);
  };
  for (size_t i = 0; i < scenario.adapters.size(); ++i) {
    // Addresses of devices are claimed before those of any adapter, so that the search for a free
    // default WWN below steers around them.
    const StorageLayout& st = scenario.adapters[i].storage;
    const std::string base = at(i) + ".";
    for (size_t k = 0; k < st.expanders.size(); ++k) {
      const std::string place = base + "expanders[" + std::to_string(k) + "].sasAddress";
      claim(sas, st.expanders[k].link.sasAddress, place, place, "SAS address");
    }
    for (size_t k = 0; k < st.portMultipliers.size(); ++k) {
      const std::string place = base + "portMultipliers[" + std::to_string(k) + "].sasAddress";
      claim(sas, st.portMultipliers[k].link.sasAddress, place, place, "SAS address");
    }
    for (size_t k = 0; k < st.disks.size(); ++k) {
      const std::string disk = base + "disks[" + std::to_string(k) + "]";
      claim(sas, st.disks[k].disk.link.sasAddress, disk + ".sasAddress", disk + ".sasAddress", "SAS address");
      // WWNs have a map of their own, apart from the SAS addresses, so a disk may use the same
      // number for both.
      claim(wwns, st.disks[k].disk.wwn, disk + ".wwn", disk + ".wwn", "WWN");
    }
  }
  // Claims the WWN once as a name and once more, in the other map, as the first of the port
  // addresses. The later ports follow from it.
  auto claimAdapter = [&](size_t i) {
    const AdapterDescription& d = scenario.adapters[i].description;
    const std::vector<Address> ports = portAddresses(d);
    claim(wwns, d.wwn, at(i) + ".info.wwn", at(i) + ".info.wwn", "WWN");
    for (size_t port = 0; port < ports.size(); ++port)
      claim(sas, ports[port], "port " + std::to_string(port) + " of " + at(i), at(i) + ".info.wwn",
            ("the SAS address of port " + std::to_string(port) + ",").c_str());
  };
  // Adapters with a WWN of their own go first; otherwise a default chosen for an earlier adapter
  // could take the one that a later adapter names.
  for (size_t i = 0; i < scenario.adapters.size(); ++i)
    if (info(i, "wwn")) claimAdapter(i);
  for (size_t i = 0; i < scenario.adapters.size(); ++i) {
    AdapterDescription& d = scenario.adapters[i].description;
    // Moves up from the default bus until the pair is free: with 2:0 and 3:0 taken, an adapter
    // that starts at 2:0 ends at 4:0. The result is entered so that the next adapter moves past
    // it.
    if (!info(i, "pciBus") && !info(i, "pciSlot")) {
      while (locations.count({d.pciBus, d.pciSlot})) ++d.pciBus;
      locations.emplace(std::make_pair(d.pciBus, d.pciSlot), i);
    }
    if (info(i, "wwn")) continue;
    // The next block of 256 addresses whose first ports nothing uses.
    auto isFree = [&] {
      // Both maps have to be clear: the WWN among the names and each port's address among the SAS
      // addresses.
      if (wwns.count(d.wwn)) return false;
      for (const Address& a : portAddresses(d))
        if (sas.count(a)) return false;
      return true;
    };
    // Byte 6 is the second lowest, so one step moves the WWN by 256: an ending of 00:01 becomes
    // 01:01. The search goes upwards from the default, and byte 6 is not carried into byte 5.
    while (!isFree()) {
      if (d.wwn[6] == 0xFF) fail(at(i) + ".info", "no free WWN left: give it \"wwn\"");
      ++d.wwn[6];
    }
    // Claimed before the next turn of the loop, so two adapters with the same default end up in
    // different blocks.
    claimAdapter(i);
  }
}

}  // namespace

namespace {

// Reads the adapters one by one and then looks at them together: placeAdapters needs the whole
// list and the raw JSON, checkMachine the finished entries. Host and events come last and build on
// the adapters read so far.
Scenario readScenario(const Json& root) {
  objectAt(root, "scenario");
  std::set<std::string> known = {"name",  "comment",      "adapters", "scsiDevices",
                                 "disks", "virtualDisks", "host"};
  known.insert(kReserved.begin(), kReserved.end());
  known.insert(std::begin(kEventScenarioKeys), std::end(kEventScenarioKeys));
  checkKeys(root, "", known);
  checkReserved(root, "");
  // The two keys are known at the top so that storage put in the wrong place gets a message that
  // says where it belongs; an empty list does no harm and passes.
  for (const char* key : {"disks", "virtualDisks"})
    if (root.contains(key) && !(root[key].is_array() && root[key].empty()))
      fail(key, std::string("storage belongs to an adapter: adapters[N].") + key);

  Scenario scenario;
  if (root.contains("name")) scenario.name = toText(root["name"], "name", 200);
  // The comment is checked for type and length, and its text is then dropped.
  if (root.contains("comment")) toText(root["comment"], "comment", 4000);
  // The key is required, but an empty list is accepted.
  if (!root.contains("adapters") || !root["adapters"].is_array()) fail("adapters", "a list is needed");
  const Json& adapters = root["adapters"];
  if (adapters.size() > 12) fail("adapters", "at most 12 (the library registers no more)");
  for (size_t i = 0; i < adapters.size(); ++i)
    scenario.adapters.push_back(readAdapter(adapters[i], "adapters[" + std::to_string(i) + "]"));
  if (root.contains("scsiDevices")) {
    const Json& devices = root["scsiDevices"];
    if (!devices.is_array()) fail("scsiDevices", "must be a list");
    for (size_t i = 0; i < devices.size(); ++i)
      scenario.scsiDevices.push_back(readScsiDevice(devices[i], "scsiDevices[" + std::to_string(i) + "]"));
  }
  placeAdapters(scenario, adapters);
  checkMachine(scenario);
  readHost(root, scenario);
  scenario.events = readEventScenario(root, scenario.adapters.size());
  return scenario;
}

// The form source:line:column, which editors and terminals recognise as a position in a file.
std::string located(const std::string& source, TextPosition p, const std::string& what) {
  return source + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) + ": " + what;
}

}  // namespace

// @source is used in messages alone, as a file's path or another name for the text. Syntax errors
// bring their own position; errors of content name a place such as adapters[0].disks[3], which is
// looked up in the positions kept from the parse.
Scenario parseScenario(const std::string& text, const std::string& source) {
  // The limit is in bytes; shifting by 20 turns it into MiB for the message.
  if (text.size() > kMaxScenarioBytes)
    throw ScenarioError(source + ": larger than " + std::to_string(kMaxScenarioBytes >> 20) +
                        " MiB, more than any scenario needs");
  PositionedJson read;
  try {
    read = readStrictJson(text);
  } catch (const JsonSyntaxError& e) {
    throw ScenarioError(located(source, e.where(), std::string("not valid JSON: ") + e.what()));
  }
  try {
    return readScenario(read.value);
  } catch (const ScenarioError& e) {
    // Faults the storage model finds carry their place in the message.
    std::string place = e.place();
    // Takes what stands before the first ": " as the place. A message that begins
    // "adapters[0].disks[3]: " gives adapters[0].disks[3]; without a ": " the whole message is
    // used.
    if (place.empty()) place = std::string(e.what()).substr(0, std::string(e.what()).find(": "));
    throw ScenarioError(located(source, read.positionOf(place), e.what()));
  }
}

Scenario loadScenario(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ScenarioError(path + ": cannot be read: " + std::strerror(errno));
  // Closes the descriptor on each way out of the function, the throws and the return included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ScenarioError(path + ": cannot be read: " + std::strerror(errno));
  // Opening a directory for reading succeeds, and the failure would come from read with a less
  // helpful text, so it is named here.
  if (S_ISDIR(st.st_mode)) throw ScenarioError(path + ": is a directory, not a scenario file");
  const std::string tooLarge = path + ": larger than " + std::to_string(kMaxScenarioBytes >> 20) +
                               " MiB, more than any scenario needs";
  // Refuses a large regular file before any of it is read. The size can still change afterwards,
  // so the loop below counts for itself.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxScenarioBytes)
    throw ScenarioError(tooLarge);
  // Pipes and devices have no size: read one byte past the limit at most.
  std::string text;
  char buffer[65536];
  while (text.size() <= kMaxScenarioBytes) {
    // Never asks for more than limit + 1 - size bytes. One byte beyond the limit is enough to tell
    // a text that is too large from one that just fits, and an endless device cannot fill the
    // memory.
    const size_t want = std::min(sizeof buffer, kMaxScenarioBytes + 1 - text.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ScenarioError(path + ": cannot be read: " + std::strerror(errno));
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  if (text.size() > kMaxScenarioBytes) throw ScenarioError(tooLarge);
  // parseScenario tests the size again, which matters for callers that bring their text from
  // elsewhere.
  return parseScenario(text, path);
}

// Returned as text and parsed like a user's file, so it must pass the same checks. Its PHYs are
// fully used: disks 0 to 3 and the expander's link take the adapter's 8, and the link and twelve
// disks take the expander's 16. A further disk needs a larger count. Adapter 0 covers the SAS
// addresses ending in 01 to 08; with 16 ports it would reach 10, which belongs to adapter 1.
std::string defaultScenarioJson() {
  // Adapter 0 is a current RAID adapter with every family of the library;
  // examples/scenarios/older-adapters.json keeps the earlier, narrower one (the example storage of
  // qxsim::addExampleStorage).
  return R"({
  "name": "default: a RAID adapter with every family (SMART and pass-through, AES, Tandrel tiering, disk groups, an enclosure, spares) on the driver's character device, and an ATAPI-style controller",
  "comment": "Disk 3 of DG 0 is worn: its reallocated-sector attribute is past its threshold. Disks 8 and 9 are the SSD tier of the Tandrel VD 2. Disks 4, 66 and 67 are free, 5, 6 and 7 global spares.",
  "adapters": [
    {
      "node": "character",
      "major": 250,
      "nodePath": "/dev/qx1",
      "info": {"model": "QX-7380-8i", "serial": "QX7380A0000001", "portCount": 8, "pciBus": 2, "pciSlot": 0,
               "wwn": "50:01:E2:C0:00:00:00:01", "advancedFeatures": "0xF8C03009", "advancedFeatures2": "0x06",
               "logicalDriverMode": "0x06BF", "maxAESPort": 8, "maxAESEntry": 4, "maxSSDSegment": 8,
               "maxTandrelHdd": 4, "maxSSDPerTandrel": 2},
      "expanders": [{"id": 32, "phys": [4, 5, 6, 7], "ownPhys": [8, 9, 10, 11], "sasAddress": "5001E2C000000020",
                     "enclosure": 48, "phyCount": 16}],
      "disks": [
        {"id": 0, "phys": [0], "sectors": 7814037168, "serial": "QXS480100", "wwn": "5000C50000480100"},
        {"id": 1, "phys": [1], "sectors": 7814037168, "serial": "QXS480101", "wwn": "5000C50000480110"},
        {"id": 2, "phys": [2], "sectors": 7814037168, "serial": "QXS480102", "wwn": "5000C50000480120"},
        {"id": 3, "phys": [3], "sectors": 7814037168, "serial": "QXS480103", "wwn": "5000C50000480130",
         "smartAttributes": [{"id": 5, "value": 20, "worst": 20, "threshold": 36, "raw": 1840, "flags": "0x0033"},
                             {"id": 9, "value": 91, "raw": 39400, "flags": "0x0032"},
                             {"id": 194, "value": 36, "worst": 30, "raw": 36, "flags": "0x0022"}]},
        {"id": 4, "parent": 32, "phys": [4], "sasAddress": "5001E2C000000024", "enclosure": 48, "elementIndex": 4,
         "sectors": 7814037168, "serial": "QXS480104", "wwn": "5000C50000480140"},
        {"id": 5, "parent": 32, "phys": [5], "sasAddress": "5001E2C000000025", "enclosure": 48, "elementIndex": 5,
         "sectors": 7814037168, "serial": "QXS480105", "wwn": "5000C50000480150", "role": "globalSpare"},
        {"id": 6, "parent": 32, "phys": [6], "sasAddress": "5001E2C000000026", "enclosure": 48, "elementIndex": 6,
         "sectors": 488378646, "sectorSize": 4096, "model": "QXD-2000N", "serial": "QXS480106",
         "wwn": "5000C50000480160", "role": "globalSpare"},
        {"id": 7, "parent": 32, "phys": [7], "sasAddress": "5001E2C000000027", "enclosure": 48, "elementIndex": 7,
         "sectors": 488378646, "sectorSize": 4096, "model": "QXS-2000", "serial": "QXS480107",
         "wwn": "5000C50000480170", "ssd": true, "role": "globalSpare"},
        {"id": 8, "parent": 32, "phys": [13], "sasAddress": "5001E2C00000002D", "enclosure": 48, "elementIndex": 8,
         "sectors": 1875385008, "model": "QXS-960", "serial": "QXS480108", "wwn": "5000C50000480180", "ssd": true},
        {"id": 9, "parent": 32, "phys": [14], "sasAddress": "5001E2C00000002E", "enclosure": 48, "elementIndex": 9,
         "sectors": 1875385008, "model": "QXS-960", "serial": "QXS480109", "wwn": "5000C50000480190", "ssd": true},
        {"id": 10, "parent": 32, "phys": [15], "sasAddress": "5001E2C00000002F", "enclosure": 48, "elementIndex": 10,
         "sectors": 7814037168, "serial": "QXS480110", "wwn": "5000C500004801A0"},
        {"id": 64, "kind": "sas", "parent": 32, "phys": [0], "sasAddress": "5000C50000490101", "enclosure": 48,
         "elementIndex": 0, "sectors": 7814037168, "serial": "QXS490100", "wwn": "5000C50000490100"},
        {"id": 65, "kind": "sas", "parent": 32, "phys": [1], "sasAddress": "5000C50000490111", "enclosure": 48,
         "elementIndex": 1, "sectors": 7814037168, "serial": "QXS490101", "wwn": "5000C50000490110"},
        {"id": 66, "kind": "sas", "parent": 32, "phys": [2], "sasAddress": "5000C50000490121", "enclosure": 48,
         "elementIndex": 2, "sectors": 7814037168, "serial": "QXS490102", "wwn": "5000C50000490120"},
        {"id": 67, "kind": "sas", "parent": 32, "phys": [3], "sasAddress": "5000C50000490131", "enclosure": 48,
         "elementIndex": 3, "sectors": 7814037168, "serial": "QXS490103", "wwn": "5000C50000490130"},
        {"id": 72, "kind": "sas", "parent": 32, "phys": [12], "sasAddress": "5001E2C00000303E", "enclosure": 48,
         "deviceType": 13, "sectors": 0, "model": "QX-JBOD-SES", "serial": "QXSES0030",
         "wwn": "5000C50000490300"}
      ],
      "virtualDisks": [
        {"id": 1, "level": "raid1", "disks": [64, 65], "memberSectors": 1000000000, "name": "mirror",
         "status": "rebuilding", "activity": {"code": 2, "ratePerSecond": 200}},
        {"id": 2, "level": "tandrel", "disks": [8, 9, 10], "memberSectors": 800000000, "name": "tiered"}
      ],
      "blocks": [{"disk": 4, "start": 0, "sectors": 409600000}],
      "diskGroups": [
        {"level": "raid5", "disks": [0, 1, 2, 3], "name": "main", "virtualDisks": [{"sectors": 6000000000, "name": "data"}]}
      ]
    },
    {
      "node": "atapi",
      "sg": 0,
      "inquiry": {"vendor": "Vorlinx ", "product": "K7xx Config"},
      "info": {"model": "QX-K7-4i", "serial": "QXK7A0000000002", "deviceId": "0x7340", "portCount": 4, "pciBus": 3,
               "pciSlot": 0, "wwn": "50:01:E2:C0:00:00:00:10"}
    }
  ],
  "host": {
    "disks": [{"name": "sda", "serial": "QXHOST0001", "partitions": 2}],
    "root": {"on": "host:sda", "partition": 1}
  }
}
)";
}

// "built-in scenario" stands where a path would be in an error message.
Scenario defaultScenario() { return parseScenario(defaultScenarioJson(), "built-in scenario"); }

void assignCharacterNodes(Scenario& scenario) {
  // Names the scenario gives are collected first, so a default cannot take a name that a later
  // adapter has asked for.
  std::set<std::string> taken;
  for (const auto& a : scenario.adapters)
    if (a.kind == NodeKind::Character && !a.description.charNodePath.empty())
      taken.insert(a.description.charNodePath);
  for (auto& a : scenario.adapters) {
    if (a.kind != NodeKind::Character || !a.description.charNodePath.empty()) continue;
    // Takes the first name that is free; insert both tests and reserves it. With /dev/qx1 given to
    // the last of three adapters, the first two get /dev/qx2 and /dev/qx3.
    for (int n = 1; n <= 4 && a.description.charNodePath.empty(); ++n) {
      const std::string path = "/dev/qx" + std::to_string(n);
      if (taken.insert(path).second) a.description.charNodePath = path;
    }
    if (a.description.charNodePath.empty())
      throw ScenarioError("adapters: more character adapters than the four names /dev/qx1 to /dev/qx4");
  }
}

// Adds the adapters, then the other SCSI devices, then starts the events, which therefore find the
// machine complete. Each adapter gets its storage before the firmware details and pass-through
// data that refer to its disks.
void populate(Machine& machine, const Scenario& scenario) {
  // Devices without an sg number take the lowest ones no device asked for.
  std::set<unsigned> taken;
  for (const auto& a : scenario.adapters)
    if (a.kind != NodeKind::Character && a.description.sgIndex) taken.insert(*a.description.sgIndex);
  for (const auto& s : scenario.scsiDevices)
    if (s.sgIndex) taken.insert(*s.sgIndex);
  // Moves upwards and is never reset. With 0 and 2 taken, the calls give 1, 3 and 4.
  unsigned next = 0;
  auto freeIndex = [&] {
    while (taken.count(next)) ++next;
    taken.insert(next);
    return next;
  };
  for (size_t i = 0; i < scenario.adapters.size(); ++i) {
    const AdapterSpec& a = scenario.adapters[i];
    // A copy, because the scenario is const and the sg number chosen here belongs to this machine
    // alone.
    AdapterDescription d = a.description;
    if (a.kind != NodeKind::Character && !d.sgIndex) d.sgIndex = freeIndex();
    Adapter& adapter = machine.addAdapter(a.kind, d);
    buildStorage(adapter.storage(), a.storage, "adapters[" + std::to_string(i) + "]");
    // These values live in the firmware's state, not in the storage model, and are filed by disk
    // id and enclosure id. Disks without rct entries are passed over, so their state is not
    // touched.
    adapter.withFirmware([&](FirmwareState& f) {
      for (const DiskLayout& disk : a.storage.disks)
        if (!disk.rct.empty()) f.disks[disk.disk.id].rct = disk.rct;
      for (const auto& [id, enclosure] : a.enclosures) f.enclosures[id] = enclosure;
    });
    for (size_t k = 0; k < a.storage.disks.size(); ++k)
      buildDiskPassThrough(adapter, a.storage.disks[k],
                           "adapters[" + std::to_string(i) + "].disks[" + std::to_string(k) + "]");
  }
  // SCSI devices without a number come after the adapters, so they get higher ones than the
  // adapters that had none either.
  for (const auto& s : scenario.scsiDevices)
    machine.addScsiDevice(s.vendor, s.model, s.sgIndex ? *s.sgIndex : freeIndex());
  // The events get the current time in seconds, cut to 32 bits, as their start.
  startEvents(machine, scenario.events, static_cast<uint32_t>(std::time(nullptr)));
}

// Serves both the trial on a scratch storage and the real build. Errors arrive in two ways: a call
// that rejects its arguments throws std::invalid_argument inside its step, and the check of the
// finished model throws Refusal after the steps. Both leave as ScenarioError with a place in the
// scenario.
void buildStorage(Storage& storage, const StorageLayout& layout, const std::string& at) {
  std::string where;
  // Runs one build call and ties an std::invalid_argument from it to the entry being built. Other
  // exceptions pass through.
  auto step = [&](const std::string& place, auto&& build) {
    where = at + "." + place;
    try {
      build();
    } catch (const std::invalid_argument& e) {
      throw ScenarioError(where, e.what());
    }
  };
  auto item = [](const char* key, size_t i) { return std::string(key) + "[" + std::to_string(i) + "]"; };
  // The model is checked once, when all is built; its refusal names an object, placed by this map.
  std::map<std::string, std::string> places;
  // The key joins a kind and an id, as in "expander 32", and has to be spelled as
  // Refusal::object() spells it, or the lookup below finds nothing.
  auto built = [&](const char* what, uint16_t id, const std::string& place) {
    places.emplace(std::string(what) + " " + std::to_string(id), place);
  };
  try {
    // The order inside the batch follows the dependencies: expanders and port multipliers, the
    // disks that hang on them, the virtual disks made of disks, then the blocks.
    storage.batch([&] {
      for (size_t i = 0; i < layout.expanders.size(); ++i)
        step(item("expanders", i),
             [&] { built("expander", storage.addExpander(layout.expanders[i]), item("expanders", i)); });
      for (size_t i = 0; i < layout.portMultipliers.size(); ++i)
        step(item("portMultipliers", i), [&] { storage.addPortMultiplier(layout.portMultipliers[i]); });
      for (size_t i = 0; i < layout.disks.size(); ++i)
        step(item("disks", i), [&] {
          const DiskLayout& d = layout.disks[i];
          Disk disk = d.disk;
          if (d.activity) {
            // Percent becomes thousandths of a percent: 42 is stored as 42000. toActivity keeps
            // the input below 100, so the result stays below 100000.
            disk.activity = Activity{d.activity->code, d.activity->state, d.activity->ext,
                                     d.activity->progressPercent * 1000, d.activity->ratePerSecond};
          }
          built("disk", storage.addDisk(disk), item("disks", i));
        });
      for (size_t i = 0; i < layout.virtualDisks.size(); ++i)
        step(item("virtualDisks", i), [&] {
          const VdLayout& v = layout.virtualDisks[i];
          // The returned id is used from here on, since the scenario may have left it to the
          // storage to choose.
          const uint16_t id = storage.createVd(v.vd);
          built("VD", id, item("virtualDisks", i));
          storage.updateVd(id, [&](Vd& vd) {
            if (v.activity) {
              vd.activity = Activity{v.activity->code, v.activity->state, v.activity->ext,
                                     v.activity->progressPercent * 1000, v.activity->ratePerSecond};
            }
            // Applied just when the scenario named it; otherwise the VD keeps what createVd gave
            // it.
            if (v.cacheMode) vd.cacheMode = *v.cacheMode;
            if (v.autoRebuild) vd.autoRebuild = *v.autoRebuild;
          });
        });
      // Free blocks come last: a VD takes the largest free extent of each of its disks.
      for (size_t i = 0; i < layout.blocks.size(); ++i)
        step(item("blocks", i), [&] {
          const BlockLayout& b = layout.blocks[i];
          built("block", storage.addBlock(b.disk, b.start, b.sectors, b.reserve), item("blocks", i));
        });
    });
  } catch (const Refusal& e) {
    // An object without an entry in the map is reported at the adapter as a whole.
    auto place = places.find(e.object());
    throw ScenarioError(place == places.end() ? at : at + "." + place->second, e.what());
  }
  // Comes after the batch, as do the disk groups and the raid settings, so these steps find the
  // disks and virtual disks in place.
  storage.failExtendedDiskList(layout.extendedDiskListFailure);
  applyDgScenario(storage, layout.diskGroups, layout.maxVds, at);
  applyRaidScenario(storage, layout.raid, at);
}

}  // namespace qxsim::tools
