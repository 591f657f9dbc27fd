// Enclosures: enclosure list|show|elements|thresholds, and the slot locate LED (pd locate).
#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <qxapi/enc.h>
#include <qxapi/pd.h>

#include "objects.h"
#include "storage_output.h"

namespace qxcli {
namespace enclosure_commands {
namespace {

// Turns the enclosure and disk records of the qxapi library into Documents, which carry one set of
// fields for both JSON and table output. Each command takes the adapter ID from its arguments,
// fetches fixed-size records, builds rows of Fields and returns the Document. The elements and
// thresholds commands first settle which enclosure is meant and check that it exists, then share
// the same leading columns. The locate command reads the disk before and after switching the LED.
// Failures leave through check, usageError and noSuchObject, and no state is kept between
// commands.
template <size_t N>
std::string textOf(const QX_U8 (&field)[N]) {
  // N comes from the array's own type, so the length handed to fixedText is the full width of the
  // field.
  uint8_t copy[N];
  std::memcpy(copy, field, N);
  return fixedText(copy, N);
}

std::vector<Enclosure_Info> enclosures(QX_U8 id) {
  return listAll<Enclosure_Info>(id, QX_ENC_GetEnclosureInfo,
                                 fmt::format("listing the enclosures of adapter {}", id));
}

// The copy takes sizeof ids bytes, so the record's field must hold at least QX_ENC_MAX_EXPANDERS
// 16-bit IDs. A count of zero gives an empty list.
std::vector<uint64_t> expanderIds(const Enclosure_Info& e) {
  QX_U16 ids[QX_ENC_MAX_EXPANDERS];
  std::memcpy(ids, e.ExpanderIDs, sizeof ids);
  std::vector<uint64_t> out;
  // Both limits are needed: ExpanderCount says how many entries are filled, and the constant keeps
  // a larger reported count from reading past ids.
  for (size_t i = 0; i < e.ExpanderCount && i < QX_ENC_MAX_EXPANDERS; ++i) out.push_back(ids[i]);
  return out;
}

std::string elementTypeWord(uint32_t type) {
  switch (type) {
    case QX_ENC_TYPE_DEVICE:
      return "device slot";
    case QX_ENC_TYPE_POWER:
      return "power supply";
    case QX_ENC_TYPE_COOLING:
      return "cooling";
    case QX_ENC_TYPE_TEMPERATURE:
      return "temperature sensor";
    case QX_ENC_TYPE_DOOR_LOCK:
      return "door lock";
    case QX_ENC_TYPE_ALARM:
      return "audible alarm";
    case QX_ENC_TYPE_DISPLAY:
      return "display";
    case QX_ENC_TYPE_VOLTAGE:
      return "voltage sensor";
    case QX_ENC_TYPE_ARRAY_DEVICE:
      return "array device slot";
    default:
      // A type without a word keeps its number, padded to two hex digits, so that 0xA would read
      // "type 0x0a".
      return fmt::format("type 0x{:02x}", type);
  }
}

// SES element status codes.
std::string elementStatusWord(uint32_t code) {
  // The status code is the index, so the order of the words is fixed. Code 5 gives "not
  // installed"; code 9 falls outside the table and gives "status 9". A ninth word would also need
  // the bound below raised.
  static const char* const words[] = {
      "unsupported",   "OK",      "critical",     "noncritical", "unrecoverable",
      "not installed", "unknown", "not available"};
  return code < 8 ? words[code] : fmt::format("status {}", code);
}

// An enclosure's state, read as the summary bits of its SES status page: 0 is OK.
std::string enclosureStatusWord(uint32_t bits) {
  if (bits == 0) return "OK";
  static const std::pair<uint32_t, const char*> words[] = {{0x01, "unrecoverable"},
                                                           {0x02, "critical"},
                                                           {0x04, "noncritical"},
                                                           {0x08, "information"},
                                                           {0x10, "invalid operation"}};
  std::vector<std::string> names;
  uint32_t rest = bits;
  for (const auto& [bit, word] : words)
    if (bits & bit) {
      names.emplace_back(word);
      rest &= ~bit;
    }
  for (uint32_t bit = 0x20; bit <= 0x80; bit <<= 1)
    if (rest & bit) names.push_back(fmt::format("bit 0x{:02x}", bit));
  return fmt::format("{}", fmt::join(names, ", "));
}

// Each flag into the JSON object; the table names those that are set.
void addFlags(nlohmann::ordered_json& data, std::vector<std::string>& shown,
              const std::vector<std::pair<const char*, bool>>& flags) {
  for (const auto& [name, on] : flags) {
    data[name] = on;
    if (on) {
      // The replacement works on a copy, so the JSON key keeps its underscores while the table
      // shows, for example, "hot swap" for hot_swap.
      std::string word = name;
      std::replace(word.begin(), word.end(), '_', ' ');
      shown.push_back(std::move(word));
    }
  }
}

// What an element's type-specific part says: JSON an object, the table a short text.
Field decoded(const EncElementType_Info& r) {
  // Created as an object explicitly because a default JSON value is null; a type without a case
  // below then yields {} and not null.
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  std::vector<std::string> shown;
  // The type decides which member of the union holds meaning, so each case reads only its own
  // member or the raw bytes.
  switch (r.type) {
    case QX_ENC_TYPE_DEVICE:
    case QX_ENC_TYPE_ARRAY_DEVICE: {
      const bool ident = r.type == QX_ENC_TYPE_DEVICE ? r.u.device.Ident : r.u.arrayDevice.Ident;
      if (r.type == QX_ENC_TYPE_DEVICE) {
        data["slot_address"] = r.u.device.SlotAddress;
        // The unary plus turns the field into a plain int, so format gets a number and takes no
        // reference to the record's member.
        shown.push_back(fmt::format("slot {}", +r.u.device.SlotAddress));
      } else {
        addFlags(data, shown, {{"ok", r.u.arrayDevice.Ok}, {"hot_spare", r.u.arrayDevice.HotSpare}});
      }
      data["ident"] = ident;
      // The off state is written out too, unlike the flags of addFlags, which leave no trace in
      // the table when clear.
      shown.push_back(ident ? "IDENT on" : "IDENT off");
      break;
    }
    case QX_ENC_TYPE_POWER:
      addFlags(data, shown,
               {{"dc_over_voltage", r.u.power.DCOverVoltage},
                {"dc_under_voltage", r.u.power.DCUnderVoltage},
                {"dc_over_current", r.u.power.DCOverCurrent},
                {"hot_swap", r.u.power.hotSwap},
                {"temperature_warning", r.u.power.tempWarn}});
      break;
    case QX_ENC_TYPE_COOLING: {
      QX_U16 rpm;
      // The speed is the first two bytes of the element's raw code, taken in the host's byte
      // order.
      std::memcpy(&rpm, r.u.unCode, sizeof rpm);
      data["rpm"] = rpm;
      data["speed_code"] = r.u.fan.curSpeedcode;
      shown.push_back(fmt::format("{} rpm", rpm));
      break;
    }
    case QX_ENC_TYPE_TEMPERATURE: {
      // The raw value is offset by 20 so that it can express degrees below zero: raw 45 is 25
      // degrees and raw 0 is -20. The result must stay a signed int.
      const int celsius = r.u.temperatureSensor.temperature - 20;
      data["celsius"] = celsius;
      shown.push_back(fmt::format("{} \u00B0C", celsius));
      addFlags(data, shown,
               {{"over_temperature_failure", r.u.temperatureSensor.OTFailure},
                {"over_temperature_warning", r.u.temperatureSensor.OTWarning},
                {"under_temperature_failure", r.u.temperatureSensor.UTFailure},
                {"under_temperature_warning", r.u.temperatureSensor.UTWarning}});
      break;
    }
    case QX_ENC_TYPE_VOLTAGE: {
      QX_U16 centivolts;
      std::memcpy(&centivolts, r.u.unCode, sizeof centivolts);
      data["volts"] = centivolts / 100.0;
      // Integer division and remainder avoid rounding, and the two-digit padding keeps the zero:
      // 1205 prints as 12.05 V, where plain digits would give 12.5.
      shown.push_back(fmt::format("{}.{:02} V", centivolts / 100, centivolts % 100));
      addFlags(data, shown,
               {{"warning_over", r.u.voltageSensor.warnOver},
                {"warning_under", r.u.voltageSensor.warnUnder},
                {"critical_over", r.u.voltageSensor.critOver},
                {"critical_under", r.u.voltageSensor.critUnder}});
      break;
    }
    case QX_ENC_TYPE_DOOR_LOCK:
      data["unlocked"] = r.u.doorLock.unlocked != 0;
      shown.push_back(r.u.doorLock.unlocked ? "unlocked" : "locked");
      break;
    case QX_ENC_TYPE_ALARM:
      data["muted"] = static_cast<bool>(r.u.alarm.mute);
      data["remind"] = static_cast<bool>(r.u.alarm.remind);
      shown.push_back(r.u.alarm.mute ? "muted" : "not muted");
      if (r.u.alarm.remind) shown.emplace_back("remind");
      break;
    case QX_ENC_TYPE_DISPLAY: {
      const char chars[2] = {static_cast<char>(r.u.display.character1),
                             static_cast<char>(r.u.display.character2)};
      const std::string characters = fixedText(reinterpret_cast<const uint8_t*>(chars), sizeof chars);
      data["characters"] = characters;
      data["mode"] = r.u.display.mode;
      shown.push_back(fmt::format("\"{}\"", characters));
      break;
    }
    default:
      break;
  }
  // A dash does not mean that nothing was decoded: a power supply with no flag set has five false
  // values in JSON and an empty list here.
  return {"details", "Details", std::move(data),
          shown.empty() ? "-" : fmt::format("{}", fmt::join(shown, ", "))};
}

// The common head of an element or threshold record.
std::vector<Field> elementHead(QX_U16 enclosure, QX_U16 sub, QX_U8 type, QX_U8 index, QX_U8 status) {
  // The order matters to elements, which inserts the disk at position 4, between index and status.
  // A field added before status needs that position checked.
  return {number("enclosure", "Enclosure", enclosure), jsonOnly(number("subenclosure", "Subenclosure", sub)),
          state("type", "Type", type, elementTypeWord(type)), number("index", "Index", index),
          state("status", "Status", status, elementStatusWord(status))};
}

// ENC_ID of the element calls: the one named, or every enclosure.
QX_U16 enclosureArg(const Args& args) {
  if (!args.has("--enclosure")) return QX_ENC_ALL;
  // The cast keeps only the low 16 bits, so the 0xFFFF given for this option in enclosureCommands
  // must not grow beyond that width.
  const auto enc = static_cast<QX_U16>(args.number("--enclosure"));
  // The wildcard is refused as a typed ID, so that reading all enclosures is only ever the result
  // of leaving the option out.
  if (enc == QX_ENC_ALL) usageError("enclosure 255 stands for every enclosure: leave --enclosure out");
  return enc;
}

// Completes the phrases passed to check, as in "reading the elements of enclosure 3 of adapter 0".
std::string which(QX_U8 id, QX_U16 enc) {
  return enc == QX_ENC_ALL ? fmt::format("the enclosures of adapter {}", id)
                           : fmt::format("enclosure {} of adapter {}", enc, id);
}

// An enclosure the adapter does not list is named before any page is read.
void checkEnclosure(QX_U8 id, QX_U16 enc) {
  // The wildcard names no single enclosure, so there is nothing to look up and the list is not
  // read.
  if (enc == QX_ENC_ALL) return;
  for (const Enclosure_Info& e : enclosures(id))
    if (e.Link.Self.DevID == enc) return;
  noSuchObject(fmt::format("adapter {} has no enclosure {}", id, enc));
}

Document list(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const Enclosure_Info& e : enclosures(id))
    rows.push_back({"",
                    {number("id", "ID", e.Link.Self.DevID), text("vendor", "Vendor", textOf(e.VendorID)),
                     text("product", "Product", textOf(e.ProductID)),
                     coded("status", "Status", e.Status, enclosureStatusWord(e.Status)),
                     idList("expanders", "Expanders", expanderIds(e))}});
  return Document().columns("enclosures", std::move(rows), fmt::format("Adapter {} has no enclosures.", id));
}

Document show(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto enc = static_cast<QX_U16>(args.number("--enclosure"));
  for (const Enclosure_Info& e : enclosures(id)) {
    if (e.Link.Self.DevID != enc) continue;
    uint8_t logical[8];
    std::memcpy(logical, e.LogicalID, sizeof logical);
    return Document().record(
        "enclosure",
        {"",
         {adapterField(id), number("id", "ID", e.Link.Self.DevID),
          text("vendor", "Vendor", textOf(e.VendorID)), text("product", "Product", textOf(e.ProductID)),
          text("revision", "Revision", textOf(e.RevisionLevel)),
          address("logical_id", "Logical ID", logical, sizeof logical),
          coded("status", "Status", e.Status, enclosureStatusWord(e.Status)),
          idList("expanders", "Expanders", expanderIds(e)), jsonOnly(number("path", "Path", e.path)),
          jsonOnly(number("target", "Target", e.target)), jsonOnly(number("lun", "LUN", e.lun)),
          tableOnly(text("address", "SCSI address", fmt::format("{}:{}:{}", +e.path, +e.target, +e.lun)))}});
  }
  noSuchObject(fmt::format("adapter {} has no enclosure {}", id, enc));
}

// The disk in each enclosure slot, by (enclosure, SES type, element index); empty when the list fails.
std::map<std::tuple<uint16_t, uint8_t, uint8_t>, uint16_t> slotDisks(QX_U8 id) {
  std::map<std::tuple<uint16_t, uint8_t, uint8_t>, uint16_t> out;
  // The disk is an extra column: without the disk list the elements can still be shown, so an
  // Error is swallowed here and each slot simply has no disk. If two disks share a key, the later
  // one in the list wins.
  try {
    for (const HD_Info& d : diskList(id))
      out[{d.Link.Self.EnclosureID, d.SesDeviceType, d.ElementIdx}] = d.Link.Self.DevID;
  } catch (const Error&) {
  }
  return out;
}

Document elements(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 enc = enclosureArg(args);
  checkEnclosure(id, enc);
  const auto disks = slotDisks(id);
  // The library call is given no capacity, so the buffer must have room for the library's maximum.
  // Only the first count entries are meaningful afterwards.
  std::vector<EncElementType_Info> out(QX_ENC_MAX_ELEMENTS);
  QX_U8 count = 0;
  check(QX_ENC_GetElementInfo(id, enc, out.data(), &count),
        fmt::format("reading the elements of {}", which(id, enc)));
  std::vector<Row> rows;
  for (size_t i = 0; i < count; ++i) {
    const EncElementType_Info& r = out[i];
    std::vector<Field> fields = elementHead(r.enclosureID, r.magicID, r.type, r.elementID, r.status);
    const bool slot = r.type == QX_ENC_TYPE_DEVICE || r.type == QX_ENC_TYPE_ARRAY_DEVICE;
    // Other element types skip the lookup and take the same end iterator as a slot without a known
    // disk.
    const auto disk = slot ? disks.find({r.enclosureID, r.type, r.elementID}) : disks.end();
    // 0xFFFF is passed both as the value and as the marker for no ID, so an empty slot is not
    // shown as a disk numbered 65535.
    fields.insert(fields.begin() + 4,
                  optionalId("disk", "Disk", disk == disks.end() ? 0xFFFF : disk->second, 0xFFFF));
    fields.push_back(decoded(r));
    rows.push_back({"", std::move(fields)});
  }
  return Document().columns("elements", std::move(rows),
                            fmt::format("{} report no elements.", which(id, enc)));
}

// A threshold in the sensor's unit: degrees C for temperature, percent of nominal for voltage.
Field threshold(std::string key, std::string label, QX_U8 type, QX_U8 raw) {
  // Temperatures use the same offset as in decoded: raw 75 is 55 degrees.
  if (type == QX_ENC_TYPE_TEMPERATURE) return number(std::move(key), std::move(label), raw - 20, "\u00B0C");
  // Types other than temperature count in half percents: raw 15 gives 7.5 in JSON, and in the
  // table 15 / 2 = 7 with the odd remainder adding ".5".
  return {std::move(key), std::move(label), raw / 2.0, fmt::format("{}.{} %", raw / 2, raw % 2 ? 5 : 0)};
}

Document thresholds(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 enc = enclosureArg(args);
  checkEnclosure(id, enc);
  std::vector<EncElement_Config> out(QX_ENC_MAX_ELEMENTS);
  QX_U8 count = 0;
  check(QX_ENC_GetElementConfig(id, enc, out.data(), &count),
        fmt::format("reading the thresholds of {}", which(id, enc)));
  std::vector<Row> rows;
  for (size_t i = 0; i < count; ++i) {
    const EncElement_Config& r = out[i];
    std::vector<Field> fields = elementHead(r.enclosureID, r.magicID, r.type, r.elementID, r.status);
    fields.push_back(threshold("high_critical", "High critical", r.type, r.highCriticalThreshold));
    fields.push_back(threshold("high_warning", "High warning", r.type, r.highWarningThreshold));
    fields.push_back(threshold("low_warning", "Low warning", r.type, r.lowWarningThreshold));
    fields.push_back(threshold("low_critical", "Low critical", r.type, r.lowCriticalThreshold));
    // JSON also keeps the four unconverted bytes, in the order of the columns above. The temporary
    // vector lives until the end of this statement, so bytes may read through the pointer but must
    // not keep it.
    fields.push_back(jsonOnly(bytes("raw", "Raw",
                                    std::vector<uint8_t>{r.highCriticalThreshold, r.highWarningThreshold,
                                                         r.lowWarningThreshold, r.lowCriticalThreshold}
                                        .data(),
                                    4)));
    rows.push_back({"", std::move(fields)});
  }
  return Document().columns("thresholds", std::move(rows),
                            fmt::format("{} report no thresholds.", which(id, enc)));
}

// The disk's record by ID (extended, then basic); a disk the adapter lacks is exit code 6.
HD_Info disk(QX_U8 id, QX_U16 diskId) {
  HD_Info d;
  // Cleared first so that the record holds zeros, not stack contents, wherever a call leaves it
  // unfilled.
  std::memset(&d, 0, sizeof d);
  bool found = false;
  QX_U8 status = byId(id, QX_PD_GetHDInfo_Ext, diskId, &d, sizeof d, found);
  // The basic call runs only when the extended one returns a nonzero status, and its status
  // replaces the first, so an error reported below is that of the basic call.
  if (status != 0) status = byId(id, QX_PD_GetHDInfo, diskId, &d, sizeof d, found);
  if (status != 0 || !found) {
    // The list is read only after a failed lookup, to tell two cases apart: a disk that is listed
    // but could not be read reports the library's status, while an unlisted one is reported as
    // missing.
    for (const HD_Info& listed : diskList(id))
      if (listed.Link.Self.DevID == diskId) {
        check(status, fmt::format("reading disk {} of adapter {}", diskId, id));
        break;
      }
    noSuchObject(fmt::format("adapter {} has no disk {}", id, diskId));
  }
  return d;
}

Document locate(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 diskId = diskOf(args, id);
  const bool on = args.boolean("--led");
  check(QX_LocateArrayDevice(id, 0, diskId, on ? 1 : 0),
        fmt::format("switching the locate LED of disk {} of adapter {} {}", diskId, id, on ? "on" : "off"));
  const HD_Info after = disk(id, diskId);
  return Document().record(
      "locate",
      {"",
       {adapterField(id), number("disk", "Disk", diskId), flag("requested", "Requested", on, "on", "off"),
        flag("locate_led", "Locate LED", (after.LocateLEDStatus & 1) != 0, "on", "off")}});
}

// Shared by all the commands below, so the adapter argument is described the same way in each.
const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};

}  // namespace
}  // namespace enclosure_commands

std::vector<CommandEntry> enclosureCommands() {
  using namespace enclosure_commands;
  return {
      {{"enclosure", "list"}, "List the enclosures of an adapter", {kId}, list},
      {{"enclosure", "show"},
       "Show every field of one enclosure",
       {kId, {"--enclosure", "Enclosure ID", Value::Number, 0xFFFF, true}},
       show},
      {{"enclosure", "elements"},
       "Show the state of each element of one enclosure, or of all",
       {kId, {.name = "--enclosure", .help = "Enclosure ID", .max = 0xFFFF, .byDefault = "every enclosure"}},
       elements},
      {{"enclosure", "thresholds"},
       "Show the thresholds of each sensor of one enclosure, or of all",
       {kId, {.name = "--enclosure", .help = "Enclosure ID", .max = 0xFFFF, .byDefault = "every enclosure"}},
       thresholds},
      {{"pd", "locate"},
       "Switch the locate LED of a disk's enclosure slot",
       {kId,
        {.name = "--disk", .help = "Disk ID, or serial:SERIAL", .value = Value::Disk, .required = true},
        {"--led", "on or off", Value::Switch, 0, true}},
       locate},
  };
}

}  // namespace qxcli
