// Scenario keys of what a disk answers when commands are passed through to
// it: its SMART attributes and thresholds.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "scenario.h"
#include "scenario_fields.h"

namespace qxsim::tools {

namespace {
using Json = nlohmann::json;

using fields::fail;

// A whole number, or a text of one in hexadecimal ("0x33") as the other scenario keys take them.
uint64_t numberOrHex(const Json& v, const std::string& at, uint64_t max) {
  uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_string()) {
    const std::string t = v.get<std::string>();
    // "0x" and 1 to 16 digits, so the value fits 64 bits and stoull cannot overflow. A decimal
    // text such as "51" is refused.
    if (t.size() < 3 || t.size() > 18 || (t.compare(0, 2, "0x") != 0 && t.compare(0, 2, "0X") != 0) ||
        t.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
      fail(at, "\"" + t + "\" is no number (decimal, or hexadecimal text \"0x..\")");
    n = std::stoull(t.substr(2), nullptr, 16);
  } else {
    // Negative numbers and fractions end here too, as the parser does not store them as unsigned.
    fail(at, "not a whole number of 0 or more");
  }
  // Applied to both notations, so the callers' narrowing casts lose nothing: "0x1FF" for a byte is
  // refused, not cut to 0xFF.
  if (n > max) fail(at, "above " + std::to_string(max));
  return n;
}
}  // namespace

// Fills a local table and stores it at the end, so a fault leaves the disk as it was. Attribute i
// and threshold i belong together by index. An empty list still sets disk.smart, and with it the
// flag.
void readDiskPassThroughKey(const Json& value, const std::string& at, DiskLayout& disk) {
  if (!value.is_array()) fail(at, "not a list");
  if (value.size() > QX_SMART_ATTRIBUTES) fail(at, "at most 30 attributes");
  SmartTables t;
  for (size_t i = 0; i < value.size(); ++i) {
    const std::string place = at + "[" + std::to_string(i) + "]";
    const Json& a = value[i];
    if (!a.is_object()) fail(place, "not an object");
    for (const char* key : {"id", "value"})
      if (!a.contains(key)) fail(place + "." + key, "missing");
    SMART_ATTRIBUTE& e = t.attributes[i];
    // The keys come in the JSON object's order, not the file's, so no branch may depend on
    // another; what does is settled after the loop.
    for (const auto& [key, v] : a.items()) {
      const std::string where = place + "." + key;
      if (key == "id") {
        e.Id = static_cast<uint8_t>(numberOrHex(v, where, 255));
        if (e.Id == 0) fail(where, "0 marks an empty entry");
      } else if (key == "value") {
        e.CurrentValue = static_cast<uint8_t>(numberOrHex(v, where, 255));
      } else if (key == "worst") {
        e.WorstValue = static_cast<uint8_t>(numberOrHex(v, where, 255));
      } else if (key == "flags") {
        // Low byte first: 0x0133 gives StatusFlags1 0x33 and StatusFlags2 0x01.
        const uint64_t f = numberOrHex(v, where, 0xFFFF);
        e.StatusFlags1 = static_cast<uint8_t>(f);
        e.StatusFlags2 = static_cast<uint8_t>(f >> 8);
      } else if (key == "raw") {
        // At most 48 bits, least significant byte first: 0x1234 is stored as 34 12 and then zeros.
        const uint64_t r = numberOrHex(v, where, 0xFFFFFFFFFFFFull);
        for (size_t b = 0; b < sizeof e.RawValue; ++b) e.RawValue[b] = static_cast<uint8_t>(r >> (8 * b));
      } else if (key == "threshold") {
        t.thresholds[i].ThresholdValue = static_cast<uint8_t>(numberOrHex(v, where, 255));
      } else {
        fail(where, "unknown field");
      }
    }
    if (!a.contains("worst")) e.WorstValue = e.CurrentValue;
    // The threshold row repeats the ID even when no "threshold" was given, so the two tables stay
    // matched.
    t.thresholds[i].Id = e.Id;
    for (size_t j = 0; j < i; ++j)
      if (t.attributes[j].Id == e.Id)
        fail(place + ".id", "attribute " + std::to_string(e.Id) + " given twice");
  }
  disk.smart = t;
  // The sectors decide the flag; a scenario that also states it must agree (checked when built).
  disk.disk.smartThresholdExceeded = t.exceeded();
}

void buildDiskPassThrough(Adapter& adapter, const DiskLayout& disk, const std::string& at) {
  if (!disk.smart) return;
  // These differ only if the flag was changed after readDiskPassThroughKey derived it from the
  // same tables.
  if (disk.disk.smartThresholdExceeded != disk.smart->exceeded())
    fail(at + ".smartThresholdExceeded", "disagrees with the thresholds of smartAttributes");
  setSmartTables(adapter, disk.disk.id, *disk.smart);
}

}  // namespace qxsim::tools
