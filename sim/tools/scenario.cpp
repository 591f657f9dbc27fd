#include "scenario.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qxsim::tools {

namespace {

using Json = nlohmann::json;

[[noreturn]] void fail(const std::string& at, const std::string& what) {
  throw ScenarioError(at + ": " + what);
}

// Integers come as JSON numbers or as text ("0x1E2C", "250").
template <typename T>
T toNumber(const Json& v, const std::string& at) {
  uint64_t value = 0;
  if (v.is_number_unsigned()) {
    value = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    fail(at, "must not be negative");
  } else if (v.is_string()) {
    const std::string text = v.get<std::string>();
    size_t used = 0;
    try {
      if (!text.empty() && text[0] != '-' && text[0] != '+') value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != text.size()) fail(at, "\"" + text + "\" is not a number");
  } else {
    fail(at, "must be a number");
  }
  if (value > std::numeric_limits<T>::max())
    fail(at, std::to_string(value) + " is above " + std::to_string(std::numeric_limits<T>::max()));
  return static_cast<T>(value);
}

std::string toText(const Json& v, const std::string& at, size_t maxBytes) {
  if (!v.is_string()) fail(at, "must be a text");
  std::string text = v.get<std::string>();
  if (text.size() > maxBytes) fail(at, "longer than " + std::to_string(maxBytes) + " bytes");
  return text;
}

// "a.b.c.d"
template <typename T>
std::array<T, 4> toVersion(const Json& v, const std::string& at) {
  const std::string text = toText(v, at, 64);
  std::array<T, 4> parts{};
  std::istringstream in(text);
  std::string part;
  size_t n = 0;
  while (std::getline(in, part, '.')) {
    if (n == 4) fail(at, "\"" + text + "\" has more than four parts");
    parts[n++] = toNumber<T>(Json(part), at);
  }
  if (n != 4) fail(at, "\"" + text + "\" is not a version a.b.c.d");
  return parts;
}

// "50:01:E2:C0:00:00:00:01" or "5001E2C000000001"
std::array<uint8_t, 8> toWwn(const Json& v, const std::string& at) {
  std::string hex;
  for (char c : toText(v, at, 64))
    if (c != ':') hex += c;
  std::array<uint8_t, 8> out{};
  if (hex.size() != 16) fail(at, "a WWN has 16 hex digits");
  for (size_t i = 0; i < 8; ++i) out[i] = toNumber<uint8_t>(Json("0x" + hex.substr(2 * i, 2)), at);
  return out;
}

using Setter = std::function<void(const Json&, const std::string&, AdapterDescription&)>;

template <typename T>
Setter number(T AdapterDescription::*member) {
  return [member](const Json& v, const std::string& at, AdapterDescription& d) {
    d.*member = toNumber<T>(v, at);
  };
}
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

const Json& objectAt(const Json& v, const std::string& at) {
  if (!v.is_object()) fail(at, "must be an object");
  return v;
}

void checkKeys(const Json& object, const std::string& at, const std::set<std::string>& known) {
  for (const auto& [key, value] : object.items())
    if (!known.count(key)) fail(at.empty() ? key : at + "." + key, "unknown field");
}

// Keys reserved for families the emulator does not model yet.
const std::set<std::string> kReserved = {"disks", "virtualDisks", "enclosures", "events"};

void checkReserved(const Json& object, const std::string& at) {
  for (const auto& key : kReserved) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    const std::string where = at.empty() ? key : at + "." + key;
    if (!it->is_array()) fail(where, "must be a list");
    if (!it->empty()) fail(where, "this qxsim does not emulate " + key + " yet");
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

AdapterSpec readAdapter(const Json& a, const std::string& at) {
  objectAt(a, at);
  std::set<std::string> known = {"node", "virtualDeviceId", "major", "minor", "driverName", "nodePath",
                                 "sg",   "inquiry",         "info"};
  known.insert(kReserved.begin(), kReserved.end());
  checkKeys(a, at, known);
  checkReserved(a, at);
  if (!a.contains("node")) fail(at + ".node", "missing (character, virtualDevice or atapi)");

  AdapterSpec spec;
  spec.kind = toKind(a["node"], at + ".node");
  AdapterDescription& d = spec.description;
  const bool character = spec.kind == NodeKind::Character;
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
    if (d.driverName.find_first_of(" \t\n") != std::string::npos || d.driverName.empty())
      fail(at + ".driverName", "one word, as /proc/devices shows it");
  }
  if (a.contains("nodePath")) {
    d.charNodePath = toText(a["nodePath"], at + ".nodePath", 64);
    static const std::set<std::string> paths = {"/dev/qx1", "/dev/qx2", "/dev/qx3", "/dev/qx4"};
    if (!paths.count(d.charNodePath)) fail(at + ".nodePath", "one of /dev/qx1 to /dev/qx4");
  }
  if (a.contains("sg")) d.sgIndex = toNumber<uint16_t>(a["sg"], at + ".sg");
  if (a.contains("inquiry")) {
    const std::string iat = at + ".inquiry";
    const Json& inquiry = objectAt(a["inquiry"], iat);
    checkKeys(inquiry, iat, {"vendor", "product", "revision"});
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
  return spec;
}

ScsiDeviceSpec readScsiDevice(const Json& s, const std::string& at) {
  objectAt(s, at);
  checkKeys(s, at, {"vendor", "model", "sg"});
  ScsiDeviceSpec spec;
  if (!s.contains("vendor") || !s.contains("model")) fail(at, "needs a vendor and a model");
  spec.vendor = toText(s["vendor"], at + ".vendor", 8);
  spec.model = toText(s["model"], at + ".model", 16);
  if (s.contains("sg")) spec.sgIndex = toNumber<uint16_t>(s["sg"], at + ".sg");
  return spec;
}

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
      if (d.charMajor && !numbers.insert({*d.charMajor, d.charMinor}).second)
        fail(at, "major and minor are taken by an earlier adapter");
    } else if (a.description.sgIndex && !sg.insert(*a.description.sgIndex).second) {
      fail(at + ".sg", "/dev/sg" + std::to_string(*a.description.sgIndex) + " is taken by an earlier device");
    }
  }
  for (size_t i = 0; i < scenario.scsiDevices.size(); ++i) {
    const auto& s = scenario.scsiDevices[i];
    if (s.sgIndex && !sg.insert(*s.sgIndex).second)
      fail("scsiDevices[" + std::to_string(i) + "].sg", "/dev/sg" + std::to_string(*s.sgIndex) + " is taken");
  }
}

}  // namespace

Scenario parseScenario(const std::string& text) {
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw ScenarioError(std::string("not valid JSON: ") + e.what());
  }
  objectAt(root, "scenario");
  std::set<std::string> known = {"name", "comment", "adapters", "scsiDevices"};
  known.insert(kReserved.begin(), kReserved.end());
  checkKeys(root, "", known);
  checkReserved(root, "");

  Scenario scenario;
  if (root.contains("name")) scenario.name = toText(root["name"], "name", 200);
  if (root.contains("comment")) toText(root["comment"], "comment", 4000);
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
  checkMachine(scenario);
  return scenario;
}

Scenario loadScenario(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ScenarioError(path + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return parseScenario(text.str());
  } catch (const ScenarioError& e) {
    throw ScenarioError(path + ": " + e.what());
  }
}

std::string defaultScenarioJson() {
  return R"({
  "name": "default: a RAID adapter on the driver's character device and an ATAPI-style controller",
  "adapters": [
    {
      "node": "character",
      "major": 250,
      "nodePath": "/dev/qx1",
      "info": {"model": "QX-7380-8i", "serial": "QX7380A0000001", "portCount": 8}
    },
    {
      "node": "atapi",
      "sg": 0,
      "inquiry": {"vendor": "Vorlinx ", "product": "K7xx Config"},
      "info": {"model": "QX-K7-4i", "serial": "QXK7A0000000002", "deviceId": "0x7340", "portCount": 4,
               "wwn": "50:01:E2:C0:00:00:00:02"}
    }
  ]
}
)";
}

Scenario defaultScenario() { return parseScenario(defaultScenarioJson()); }

void assignCharacterNodes(Scenario& scenario) {
  std::set<std::string> taken;
  for (const auto& a : scenario.adapters)
    if (a.kind == NodeKind::Character && !a.description.charNodePath.empty())
      taken.insert(a.description.charNodePath);
  for (auto& a : scenario.adapters) {
    if (a.kind != NodeKind::Character || !a.description.charNodePath.empty()) continue;
    for (int n = 1; n <= 4 && a.description.charNodePath.empty(); ++n) {
      const std::string path = "/dev/qx" + std::to_string(n);
      if (taken.insert(path).second) a.description.charNodePath = path;
    }
    if (a.description.charNodePath.empty())
      throw ScenarioError("adapters: more character adapters than the four names /dev/qx1 to /dev/qx4");
  }
}

void populate(Machine& machine, const Scenario& scenario) {
  // Devices without an sg number take the lowest ones no device asked for.
  std::set<unsigned> taken;
  for (const auto& a : scenario.adapters)
    if (a.kind != NodeKind::Character && a.description.sgIndex) taken.insert(*a.description.sgIndex);
  for (const auto& s : scenario.scsiDevices)
    if (s.sgIndex) taken.insert(*s.sgIndex);
  unsigned next = 0;
  auto freeIndex = [&] {
    while (taken.count(next)) ++next;
    taken.insert(next);
    return next;
  };
  for (const auto& a : scenario.adapters) {
    AdapterDescription d = a.description;
    if (a.kind != NodeKind::Character && !d.sgIndex) d.sgIndex = freeIndex();
    machine.addAdapter(a.kind, d);
  }
  for (const auto& s : scenario.scsiDevices)
    machine.addScsiDevice(s.vendor, s.model, s.sgIndex ? *s.sgIndex : freeIndex());
}

}  // namespace qxsim::tools
