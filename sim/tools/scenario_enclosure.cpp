// adapters[N].enclosures of a scenario: the state of an enclosure beyond the
// storage model (texts, slots, sensors, fans, supplies, offered pages, a
// malformed page on request), by the enclosure ID an expander or port
// multiplier of the same adapter names.
#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>

#include <qxsim/enclosure.h>
#include <nlohmann/json.hpp>

#include "scenario.h"
#include "scenario_fields.h"

namespace qxsim::tools {

namespace {

using Json = nlohmann::json;

using fields::fail;

// Numbers as JSON numbers or hexadecimal text, as everywhere in a scenario; @min may be negative.
long long integer(const Json& v, const std::string& at, long long min, long long max) {
  // Takes the value as text because a number above the long long range must be reported too.
  auto outside = [&](const std::string& value) {
    fail(at, value + " is outside " + std::to_string(min) + " to " + std::to_string(max));
  };
  // Stays empty for anything but a text, so the hexadecimal branch below is passed over by its
  // length test.
  const std::string hex = v.is_string() ? v.get<std::string>() : "";
  long long value = 0;
  // Compared while still unsigned: 2^63 or more would turn negative in a long long and be reported
  // as a wrong value. The cast of max requires that callers pass no negative maximum.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(max)) outside(v.dump());
    value = static_cast<long long>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    value = v.get<long long>();
  } else if (hex.size() > 2 && hex.size() <= 10 && hex.rfind("0x", 0) == 0 &&
             hex.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos) {
    // At most eight digits follow "0x", which fits a long long. "0xFE" gives 254; an upper-case
    // "0X" or a sign is not accepted, so negative values must be JSON numbers.
    value = std::stoll(hex.substr(2), nullptr, 16);
  } else if (v.is_number_float()) {
    fail(at, "must be a whole number");
  } else {
    fail(at, "must be a number");
  }
  // Checks the minimum for every notation, and the maximum for signed and hexadecimal values,
  // which have not been compared yet.
  if (value < min || value > max) outside(std::to_string(value));
  return value;
}

// The range comes from the target type, so the cast cannot lose bits: uint8_t takes 0 to 255. The
// type's maximum must fit a long long, which rules out uint64_t.
template <typename T>
T unsignedOf(const Json& v, const std::string& at) {
  return static_cast<T>(integer(v, at, 0, std::numeric_limits<T>::max()));
}

bool boolean(const Json& v, const std::string& at) {
  if (!v.is_boolean()) fail(at, "must be true or false");
  return v.get<bool>();
}

// Since only ASCII passes, the byte limit is also a limit in characters. An empty text is
// accepted.
std::string sesText(const Json& v, const std::string& at, size_t maxBytes) {
  if (!v.is_string()) fail(at, "must be a text");
  const std::string s = v.get<std::string>();
  if (s.size() > maxBytes) fail(at, "longer than " + std::to_string(maxBytes) + " bytes");
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
      fail(at, "printable ASCII only, as SES texts are");
  return s;
}

// Returns its own argument once checked, so that callers can use it inside an expression. The
// reference lives no longer than the JSON value passed in.
const Json& list(const Json& v, const std::string& at, size_t most) {
  if (!v.is_array()) fail(at, "must be a list");
  if (v.size() > most) fail(at, "at most " + std::to_string(most) + " entries");
  return v;
}

// The reader of one key: it gets the value, its place for fault messages, and the object to fill.
// The tables below map key names to such readers.
template <typename Target>
using Field = std::function<void(const Json&, const std::string&, Target&)>;

// Walks the keys that are present rather than the table: an unknown key is a fault, and an absent
// one leaves the target's default. Keys arrive in the JSON object's order, so a reader must not
// count on another key having been read.
template <typename Target>
void readFields(const Json& v, const std::string& at, const std::map<std::string, Field<Target>>& fields,
                Target& target) {
  if (!v.is_object()) fail(at, "must be an object");
  for (const auto& [key, value] : v.items()) {
    auto f = fields.find(key);
    if (f == fields.end()) fail(at + "." + key, "unknown field");
    f->second(value, at + "." + key, target);
  }
}

// The loop condition calls list(), so the type and the limit of 255 entries are checked before the
// first element is read. An empty list gives an empty vector. Faults inside an element carry its
// index, as in "fans[2].rpm".
template <typename T, typename Read>
std::vector<T> listOf(const Json& v, const std::string& at, Read read) {
  std::vector<T> out;
  for (size_t i = 0; i < list(v, at, 255).size(); ++i)
    out.push_back(read(v[i], at + "[" + std::to_string(i) + "]"));
  return out;
}

// A SES element status code has four bits, hence 0 to 15. The enclosure's own "status" key does
// not go through here and takes a whole byte.
uint8_t elementStatus(const Json& v, const std::string& at) {
  return static_cast<uint8_t>(integer(v, at, 0, 15));
}

// The table is static, so it is built at the first call and shared by later ones; its lambdas
// capture nothing and work only on the supply passed in. An empty object yields a supply with the
// defaults of PowerSupply.
PowerSupply supply(const Json& v, const std::string& at) {
  static const std::map<std::string, Field<PowerSupply>> fields = {
      {"status", [](const Json& j, const std::string& a, PowerSupply& p) { p.status = elementStatus(j, a); }},
      {"overVoltage",
       [](const Json& j, const std::string& a, PowerSupply& p) { p.overVoltage = boolean(j, a); }},
      {"underVoltage",
       [](const Json& j, const std::string& a, PowerSupply& p) { p.underVoltage = boolean(j, a); }},
      {"overCurrent",
       [](const Json& j, const std::string& a, PowerSupply& p) { p.overCurrent = boolean(j, a); }},
      {"temperatureWarning",
       [](const Json& j, const std::string& a, PowerSupply& p) { p.tempWarn = boolean(j, a); }},
      {"hotSwap", [](const Json& j, const std::string& a, PowerSupply& p) { p.hotSwap = boolean(j, a); }},
  };
  PowerSupply p;
  readFields(v, at, fields, p);
  return p;
}

// 20470 is 2047, the largest 11-bit count, times 10. The value is kept in rpm here, not in counts.
// The speed code has three bits, hence 0 to 7.
Fan fan(const Json& v, const std::string& at) {
  static const std::map<std::string, Field<Fan>> fields = {
      {"status", [](const Json& j, const std::string& a, Fan& f) { f.status = elementStatus(j, a); }},
      // The status element counts in 10 rpm with 11 bits.
      {"rpm", [](const Json& j, const std::string& a,
                 Fan& f) { f.rpm = static_cast<uint16_t>(integer(j, a, 0, 20470)); }},
      {"speedCode", [](const Json& j, const std::string& a,
                       Fan& f) { f.speedCode = static_cast<uint8_t>(integer(j, a, 0, 7)); }},
  };
  Fan f;
  readFields(v, at, fields, f);
  return f;
}

// The position gives the meaning, from high critical down to low critical: [60, 50, 10, 5] puts 60
// into out[0] and 5 into out[3]. A partial list is refused, since the missing limits could not be
// told apart.
template <typename T, typename Read>
std::array<T, 4> four(const Json& v, const std::string& at, Read read) {
  if (!v.is_array() || v.size() != 4)
    fail(at, "four values: high critical, high warning, low warning, low critical");
  std::array<T, 4> out{};
  for (size_t i = 0; i < 4; ++i) out[i] = read(v[i], at + "[" + std::to_string(i) + "]");
  return out;
}

// SES carries temperatures as degrees C + 20 in one byte.
int celsius(const Json& v, const std::string& at) { return static_cast<int>(integer(v, at, -20, 235)); }

// Reading and limits share the range of celsius(): with the offset of 20 added, -20 to 235 fills
// exactly the byte values 0 to 255. The offset is not applied here; the fields hold plain degrees.
TemperatureSensor temperature(const Json& v, const std::string& at) {
  static const std::map<std::string, Field<TemperatureSensor>> fields = {
      {"celsius",
       [](const Json& j, const std::string& a, TemperatureSensor& t) { t.celsius = celsius(j, a); }},
      {"limits", [](const Json& j, const std::string& a,
                    TemperatureSensor& t) { t.limits = four<int>(j, a, celsius); }},
  };
  TemperatureSensor t;
  readFields(v, at, fields, t);
  return t;
}

// The reading is in hundredths of a volt, so 1205 means 12.05 V, and cannot be negative. The
// limits are single bytes taken as given, so they cannot be written on the scale of the reading.
VoltageSensor voltage(const Json& v, const std::string& at) {
  static const std::map<std::string, Field<VoltageSensor>> fields = {
      {"centivolts", [](const Json& j, const std::string& a,
                        VoltageSensor& s) { s.centivolts = unsignedOf<uint16_t>(j, a); }},
      {"limits", [](const Json& j, const std::string& a,
                    VoltageSensor& s) { s.limits = four<uint8_t>(j, a, unsignedOf<uint8_t>); }},
  };
  VoltageSensor s;
  readFields(v, at, fields, s);
  return s;
}

// The name is quoted in the fault message, so sesText first makes sure that it is short and
// printable.
Malformed malformed(const Json& v, const std::string& at) {
  static const std::map<std::string, Malformed> names = {
      {"none", Malformed::None},
      {"pageLengthPastData", Malformed::PageLengthPastData},
      {"typeCountPastHeaders", Malformed::TypeCountPastHeaders},
      {"elementsPastPage", Malformed::ElementsPastPage}};
  const std::string name = sesText(v, at, 64);
  auto it = names.find(name);
  if (it == names.end())
    fail(at, "\"" + name + "\" is none of none, pageLengthPastData, typeCountPastHeaders, elementsPastPage");
  return it->second;
}

// Accepts the pages in any order and returns them sorted: [5, 0, 2, 1] becomes [0, 1, 2, 5]. The
// limit of four entries matches the four codes allowed.
std::vector<uint8_t> pages(const Json& v, const std::string& at) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < list(v, at, 4).size(); ++i) {
    const auto code = unsignedOf<uint8_t>(v[i], at + "[" + std::to_string(i) + "]");
    if (code != 0 && code != 1 && code != 2 && code != 5)
      fail(at + "[" + std::to_string(i) + "]", "the emulated enclosure builds pages 0, 1, 2 and 5 only");
    if (std::find(out.begin(), out.end(), code) != out.end())
      fail(at + "[" + std::to_string(i) + "]", "page " + std::to_string(code) + " is listed twice");
    out.push_back(code);
  }
  // Runs after the loop because the order is free. It also refuses an empty list, which leaves
  // page 5 as the only optional one.
  for (uint8_t needed : {0, 1, 2})
    if (std::find(out.begin(), out.end(), needed) == out.end())
      fail(at, "pages 0, 1 and 2 are always offered");
  std::sort(out.begin(), out.end());
  return out;
}

// The limits for vendor, product and revision, 8, 16 and 4 bytes, are the widths of those fields
// in SCSI INQUIRY data. A new key of an enclosure needs an entry here, or readFields rejects it;
// "id" has an empty reader for that reason.
const std::map<std::string, Field<EnclosureState>>& enclosureFields() {
  using S = EnclosureState;
  static const std::map<std::string, Field<S>> fields = {
      {"id", [](const Json&, const std::string&, S&) {}},  // read first, by the caller
      {"vendor", [](const Json& j, const std::string& a, S& s) { s.vendor = sesText(j, a, 8); }},
      {"product", [](const Json& j, const std::string& a, S& s) { s.product = sesText(j, a, 16); }},
      {"revision", [](const Json& j, const std::string& a, S& s) { s.revision = sesText(j, a, 4); }},
      {"status", [](const Json& j, const std::string& a, S& s) { s.status = unsignedOf<uint8_t>(j, a); }},
      {"slots", [](const Json& j, const std::string& a, S& s) { s.slots = unsignedOf<uint8_t>(j, a); }},
      {"secondaries", [](const Json& j, const std::string& a,
                         S& s) { s.secondaries = static_cast<uint8_t>(integer(j, a, 0, 8)); }},
      {"pages", [](const Json& j, const std::string& a, S& s) { s.pages = pages(j, a); }},
      {"supplies",
       [](const Json& j, const std::string& a, S& s) { s.supplies = listOf<PowerSupply>(j, a, supply); }},
      {"fans", [](const Json& j, const std::string& a, S& s) { s.fans = listOf<Fan>(j, a, fan); }},
      {"temperatures", [](const Json& j, const std::string& a,
                          S& s) { s.temperatures = listOf<TemperatureSensor>(j, a, temperature); }},
      {"voltages",
       [](const Json& j, const std::string& a, S& s) { s.voltages = listOf<VoltageSensor>(j, a, voltage); }},
      {"doorUnlocked", [](const Json& j, const std::string& a, S& s) { s.doorUnlocked = boolean(j, a); }},
      {"alarmMuted", [](const Json& j, const std::string& a, S& s) { s.alarmMuted = boolean(j, a); }},
      {"display", [](const Json& j, const std::string& a, S& s) { s.display = sesText(j, a, 2); }},
      {"malformed", [](const Json& j, const std::string& a, S& s) { s.malformed = malformed(j, a); }},
  };
  return fields;
}

}  // namespace

// Expects the expanders, port multipliers and disks in storage to be read already, as IDs and
// slots are checked against them. An enclosure that is named there but not described gets no entry
// in the result.
std::map<uint16_t, EnclosureState> readEnclosures(const Json& adapter, const std::string& at,
                                                  const StorageLayout& storage) {
  std::map<uint16_t, EnclosureState> out;
  if (!adapter.contains("enclosures")) return out;
  const std::string lat = at + ".enclosures";
  const Json& entries = list(adapter["enclosures"], lat, 255);
  // IDs that some expander or port multiplier refers to; several may share one, which the set
  // folds together.
  std::set<uint16_t> named;
  for (const Expander& e : storage.expanders) named.insert(e.link.enclosureId);
  for (const PortMultiplier& p : storage.portMultipliers) named.insert(p.link.enclosureId);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string eat = lat + "[" + std::to_string(i) + "]";
    const Json& e = entries[i];
    if (!e.is_object()) fail(eat, "must be an object");
    if (!e.contains("id"))
      fail(eat + ".id", "missing: the enclosure ID an expander or port multiplier names");
    // Read ahead of the other keys because the checks and the logical ID below need it. 0xFF is
    // not accepted as an ID.
    const auto id = static_cast<uint16_t>(integer(e["id"], eat + ".id", 0, 0xFE));
    if (!named.count(id))
      fail(eat + ".id", "no expander or port multiplier names enclosure " + std::to_string(id));
    if (out.count(id)) fail(eat + ".id", "enclosure " + std::to_string(id) + " is described twice");
    EnclosureState s;
    // Gives each described enclosure a logical ID of its own: enclosure 5 has 05 in this byte. No
    // key in enclosureFields() changes it.
    s.logicalId[7] = static_cast<uint8_t>(id);
    // Has to precede the slot check, which needs the final count. Slots count from 0: with 8
    // slots, index 7 is the last and a disk at index 8 is refused. A count of 0 skips the check,
    // and SES devices are exempt from it.
    readFields(e, eat, enclosureFields(), s);
    // A disk in a slot the enclosure does not have would be in neither page nor list.
    if (s.slots != 0)
      for (const DiskLayout& d : storage.disks)
        if (d.disk.link.enclosureId == id && d.disk.deviceType != QX_DEVICETYPE_SES &&
            d.disk.elementIndex >= s.slots)
          fail(eat + ".slots", "disk " + std::to_string(d.disk.id) + " sits in slot " +
                                   std::to_string(d.disk.elementIndex) + ", beyond " +
                                   std::to_string(s.slots) + " slots");
    out.emplace(id, std::move(s));
  }
  return out;
}

}  // namespace qxsim::tools
