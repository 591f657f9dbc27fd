/*
 * Models SES enclosures: it builds the information record and the diagnostic pages from
 * per-enclosure state and the disks in the storage view, and applies control pages back to both.
 * elementTypes fixes the order and number of elements, and sesPage and applyControlPage walk that
 * same list, so an element has the same offset in the status, threshold and control pages. State
 * is created the first time an enclosure ID is used. A control page is accepted only with the
 * exact expected length and the current generation.
 */
#include "qxsim/enclosure.h"

#include <algorithm>
#include <cstring>

#include "qxsim/adapter.h"

namespace qxsim {

namespace {
// Page code, one page-specific byte, two length bytes and four generation bytes, as begin lays
// them out.
constexpr size_t kHeader = 8;
// Adds up as 4 + 8 + 8 + 16 + 4. Page 0x01 announces the 36 bytes after the first four, so this
// must change together with the putText widths there.
constexpr size_t kDescriptor = 40;  // 4 + 36: logical ID, vendor, product, revision

// Finds or creates the state. An existing entry is left as it is, and the reference leads into the
// firmware's map, so changes made through it last.
EnclosureState& stateOf(Adapter& a, uint16_t id) {
  auto [i, fresh] = a.firmware().enclosures.try_emplace(id);
  // A new enclosure gets the low byte of its ID as the last logical ID byte: ID 3 ends in 03. IDs
  // that differ only in the high byte end alike.
  if (fresh) i->second.logicalId[7] = static_cast<uint8_t>(id);
  return i->second;
}

// The disks in enclosure @id, by (SES type, element index).
std::map<std::pair<uint8_t, uint8_t>, const Disk*> slotsOf(const Storage::View& v, uint16_t id) {
  // The pointers come from the view, so use the map only while the view lives. If two disks claim
  // the same type and index, the later one in diskIds order replaces the earlier.
  std::map<std::pair<uint8_t, uint8_t>, const Disk*> out;
  for (uint16_t d : v.diskIds()) {
    const Disk* disk = v.disk(d);
    // An SES device is not a slot's occupant; enclosureInfo reports it as the target instead.
    if (disk->link.enclosureId == id && disk->deviceType != QX_DEVICETYPE_SES)
      out[{disk->sesDeviceType, disk->elementIndex}] = disk;
  }
  return out;
}

// The map is sorted by type first, so with mixed types the lowest one wins. An enclosure without
// disks counts as having array slots.
uint8_t slotTypeOf(const std::map<std::pair<uint8_t, uint8_t>, const Disk*>& slots) {
  return slots.empty() ? uint8_t{kSesArraySlot} : slots.begin()->first.first;
}

// High byte first, as the pages need: 0x0124 becomes 01 24. Values above 65535 lose their upper
// bits, and both positions must already exist.
void put16(std::vector<uint8_t>& p, size_t at, size_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

// Pads with spaces or cuts to the width, without a terminator: "AB" in width 4 becomes A, B and
// two spaces.
void putText(std::vector<uint8_t>& p, const std::string& s, size_t width) {
  for (size_t i = 0; i < width; ++i) p.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : ' ');
}

// Header of a page; the length goes in when the page is complete (finish).
std::vector<uint8_t> begin(uint8_t code, uint8_t byte1, uint32_t generation) {
  // The generation goes high byte first into bytes 4 to 7, where applyControlPage reads it back.
  return {code,
          byte1,
          0,
          0,
          static_cast<uint8_t>(generation >> 24),
          static_cast<uint8_t>(generation >> 16),
          static_cast<uint8_t>(generation >> 8),
          static_cast<uint8_t>(generation)};
}

std::vector<uint8_t> finish(std::vector<uint8_t> p, const EnclosureState& s) {
  // The length leaves out the first four bytes, so a 9-byte page says 5. The page must hold at
  // least four bytes, or the subtraction wraps around.
  size_t length = p.size() - 4;
  // Only the announced length grows; no bytes are added to match it.
  if (s.malformed == Malformed::PageLengthPastData) length += 64;
  put16(p, 2, length);
  return p;
}

// Builds the four status bytes of one slot; a null disk stands for an empty slot.
std::array<uint8_t, 4> slotElement(const Disk* disk, uint8_t type, uint8_t index, const EnclosureState& s,
                                   const Storage::View& v) {
  std::array<uint8_t, 4> e{};
  e[0] = disk ? kSesOk : kSesNotInstalled;
  bool ident = false;
  if (disk) {
    // An occupied slot shows its disk's LED. An empty one shows what the last control page stored
    // for that index.
    ident = disk->locateLed & 1;
  } else if (auto i = s.emptySlotIdent.find(index); i != s.emptySlotIdent.end()) {
    ident = i->second;
  }
  // Byte 1 depends on the slot type: array slots carry RAID flags, device slots their own address.
  if (type == kSesArraySlot) {
    if (disk) e[1] |= 0x80;                                                 // OK
    if (disk && v.roleOf(disk->id) == DiskRole::GlobalSpare) e[1] |= 0x20;  // HOT SPARE
    if (disk && v.roleOf(disk->id) == DiskRole::Failed) e[1] |= 0x04;       // IN FAILED ARRAY
  } else {
    e[1] = index;  // slot address
  }
  if (ident) e[2] |= 0x02;
  // Fault requests are kept by slot index, so they outlast a change of disk and apply to empty
  // slots too.
  if (auto f = s.faultRequested.find(index); f != s.faultRequested.end() && f->second) e[3] |= 0x20;
  return e;
}
}  // namespace

// Collects the IDs from expanders and port multipliers only; an enclosure ID found just on a disk
// is not listed.
std::vector<uint16_t> enclosureIds(const Adapter& adapter) {
  const Storage::View v = adapter.storage().view();
  std::vector<uint16_t> ids;
  for (uint16_t e : v.expanderIds()) ids.push_back(v.expander(e)->link.enclosureId);
  for (uint16_t p : v.portMultiplierIds()) ids.push_back(v.portMultiplier(p)->link.enclosureId);
  std::erase_if(ids, [](uint16_t id) { return id == kNoEnclosure || id == 0xFF; });
  // unique drops neighbouring duplicates only, so the sort has to come first: 3, 1, 3 becomes 1,
  // 3, 3 and then 1, 3.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Enclosure_Info enclosureInfo(Adapter& adapter, uint16_t id) {
  const Storage::View v = adapter.storage().view();
  const EnclosureState& s = stateOf(adapter, id);
  Enclosure_Info r{};
  r.Link.Self.DevID = id;
  // Expander is the default, also for an ID that matches nothing; a port multiplier with this
  // enclosure ID overrides it.
  r.Link.Self.DevType = kDevExpander;
  for (uint16_t p : v.portMultiplierIds())
    if (v.portMultiplier(p)->link.enclosureId == id) r.Link.Self.DevType = kDevPortMultiplier;
  r.Link.Self.EnclosureID = id;
  r.Status = s.status;
  std::memcpy(r.LogicalID, s.logicalId.data(), 8);
  auto copy = [](QX_U8* to, const std::string& from, size_t width) {
    std::memset(to, ' ', width);
    std::memcpy(to, from.data(), std::min(width, from.size()));
  };
  // The firmware fills every byte of the text fields; terminating them is the host's business.
  copy(r.VendorID, s.vendor, sizeof r.VendorID);
  copy(r.ProductID, s.product, sizeof r.ProductID);
  copy(r.RevisionLevel, s.revision, sizeof r.RevisionLevel);
  QX_U16 expanders[QX_ENC_MAX_EXPANDERS] = {};
  uint8_t n = 0;
  for (uint16_t e : v.expanderIds()) {
    // Expanders beyond the array's capacity are skipped, so the count and the array stay in step.
    if (v.expander(e)->link.enclosureId != id || n == QX_ENC_MAX_EXPANDERS) continue;
    // The parent comes from the first matching expander; without one it stays zero.
    if (n == 0) r.Link.Parent.DevID = v.expander(e)->link.parentId;
    expanders[n++] = e;
  }
  r.ExpanderCount = n;
  std::memcpy(r.ExpanderIDs, expanders, sizeof expanders);
  // The SES device's own slot, when the model holds one.
  for (uint16_t d : v.diskIds()) {
    const Disk* disk = v.disk(d);
    if (disk->deviceType == QX_DEVICETYPE_SES && disk->link.enclosureId == id) {
      r.target = static_cast<QX_U8>(disk->id);
      break;
    }
  }
  return r;
}

// Lists the element groups in page order with their counts. Moving an entry shifts the offsets in
// the pages and in the control pages hosts must send.
std::vector<ElementType> elementTypes(Adapter& adapter, uint16_t id) {
  const Storage::View v = adapter.storage().view();
  const EnclosureState& s = stateOf(adapter, id);
  const auto slots = slotsOf(v, id);
  // Zero means the count is derived: at least 8, or the highest occupied index plus one, so a disk
  // at index 11 gives 12.
  size_t slotCount = s.slots;
  if (slotCount == 0) {
    slotCount = 8;
    for (const auto& [key, disk] : slots) slotCount = std::max<size_t>(slotCount, key.second + 1u);
  }
  // Counts travel in one byte. Without the cap 256 would turn into 0; with it, an index below the
  // count also stays inside the sensor vectors.
  auto count = [](size_t n) { return static_cast<uint8_t>(std::min<size_t>(n, 255)); };
  std::vector<ElementType> types = {
      {slotTypeOf(slots), count(slotCount), 0, "Drive slot"},
      {kSesPowerSupply, count(s.supplies.size()), 0, "Power supply"},
      {kSesCooling, count(s.fans.size()), 0, "Fan"},
      {kSesTemperature, count(s.temperatures.size()), 0, "Temperature"},
      {kSesDoorLock, 1, 0, "Door"},
      {kSesAlarm, 1, 0, "Alarm"},
      {kSesDisplay, 1, 0, "Display"},
      {kSesVoltage, count(s.voltages.size()), 0, "Voltage"},
      {kSesController, 1, 0, "Controller"},
  };
  return types;
}

// Returns a complete page, or an empty vector when the enclosure does not offer the code or no
// case builds it.
std::vector<uint8_t> sesPage(Adapter& adapter, uint16_t id, uint8_t code) {
  const EnclosureState& s = stateOf(adapter, id);
  if (std::find(s.pages.begin(), s.pages.end(), code) == s.pages.end()) return {};
  const Storage::View v = adapter.storage().view();
  const std::vector<ElementType> types = elementTypes(adapter, id);
  switch (code) {
    case 0x00: {
      // This page has no generation, so its codes start right after the four-byte header and begin
      // is not used.
      std::vector<uint8_t> p{0, 0, 0, 0};
      p.insert(p.end(), s.pages.begin(), s.pages.end());
      return finish(p, s);
    }
    case 0x01: {
      std::vector<uint8_t> p = begin(1, s.secondaries, s.generation);
      for (uint8_t sub = 0; sub <= s.secondaries; ++sub) {
        // The primary enclosure's descriptor announces all type headers; secondaries announce
        // none.
        size_t headers = sub == 0 ? types.size() : 0;
        if (sub == 0 && s.malformed == Malformed::TypeCountPastHeaders) headers += 4;
        p.insert(p.end(), {0x11, sub, static_cast<uint8_t>(headers), kDescriptor - 4});
        p.insert(p.end(), s.logicalId.begin(), s.logicalId.end());
        // The last byte is still that of the logical ID here, so this must precede the text.
        // Secondary 1 of an enclosure ending in 03 ends in 04.
        p.back() = static_cast<uint8_t>(p.back() + sub);
        putText(p, s.vendor, 8);
        putText(p, s.product, 16);
        putText(p, s.revision, 4);
      }
      for (size_t i = 0; i < types.size(); ++i) {
        uint8_t n = types[i].count;
        // Only the count written to this page changes; the status page keeps the real number.
        if (i == 0 && s.malformed == Malformed::ElementsPastPage) n = 255;
        p.insert(p.end(),
                 {types[i].type, n, types[i].subEnclosure, static_cast<uint8_t>(types[i].text.size())});
      }
      // The texts follow after all the headers and in the same order, since a reader finds each
      // one by adding up the lengths.
      for (const ElementType& t : types) p.insert(p.end(), t.text.begin(), t.text.end());
      return finish(p, s);
    }
    case 0x02: {
      const auto slots = slotsOf(v, id);
      std::vector<uint8_t> p = begin(2, 0, s.generation);
      uint8_t summary = 0;
      // Gathers the critical bit while elements are appended; it reaches byte 1 once the whole
      // page is built.
      auto add = [&](std::array<uint8_t, 4> e) {
        if ((e[0] & 0x0F) == kSesCritical) summary |= 0x02;  // CRIT
        p.insert(p.end(), e.begin(), e.end());
      };
      for (const ElementType& t : types) {
        add({kSesUnsupported, 0, 0, 0});  // overall element
        for (uint8_t i = 0; i < t.count; ++i) {
          switch (t.type) {
            case kSesDeviceSlot:
            case kSesArraySlot: {
              auto d = slots.find({t.type, i});
              add(slotElement(d == slots.end() ? nullptr : d->second, t.type, i, s, v));
              break;
            }
            case kSesPowerSupply: {
              const PowerSupply& ps = s.supplies[i];
              add({ps.status, 0,
                   static_cast<uint8_t>((ps.overVoltage ? 0x08 : 0) | (ps.underVoltage ? 0x04 : 0) |
                                        (ps.overCurrent ? 0x02 : 0)),
                   static_cast<uint8_t>((ps.hotSwap ? 0x80 : 0) | 0x20 | (ps.tempWarn ? 0x04 : 0))});
              break;
            }
            case kSesCooling: {
              const Fan& f = s.fans[i];
              // Speed is sent in tens of rpm within 11 bits: 3000 rpm becomes 300, bytes 01 2C.
              // Anything above 20470 rpm is capped.
              const uint16_t tens = static_cast<uint16_t>(std::min(f.rpm / 10, 0x7FF));
              add({f.status, static_cast<uint8_t>(tens >> 8), static_cast<uint8_t>(tens),
                   static_cast<uint8_t>(f.speedCode & 7)});
              break;
            }
            case kSesTemperature: {
              const TemperatureSensor& ts = s.temperatures[i];
              const auto& l = ts.limits;
              // Limits run from high critical through high warning and low warning to low
              // critical. With 60, 50, 10, 0 a reading of 52 sets 0x04 and status 3, while 61 sets
              // 0x0C and is critical, as mask 0x0A picks the two critical bits.
              const uint8_t flags =
                  static_cast<uint8_t>((ts.celsius >= l[0] ? 0x08 : 0) | (ts.celsius >= l[1] ? 0x04 : 0) |
                                       (ts.celsius <= l[3] ? 0x02 : 0) | (ts.celsius <= l[2] ? 0x01 : 0));
              const uint8_t st = (flags & 0x0A) ? kSesCritical : (flags ? 3 : kSesOk);
              // An offset of 20 lets a byte hold temperatures from -20 to 235; 52 degrees is sent
              // as 72.
              add({st, 0, static_cast<uint8_t>(std::clamp(ts.celsius + 20, 0, 255)), flags});
              break;
            }
            case kSesDoorLock:
              add({kSesOk, 0, 0, static_cast<uint8_t>(s.doorUnlocked ? 1 : 0)});
              break;
            case kSesAlarm:
              add({kSesOk, 0, 0, static_cast<uint8_t>(s.alarmMuted ? 0x40 : 0)});
              break;
            case kSesDisplay:
              add({kSesOk, 0, static_cast<uint8_t>(s.display.size() > 0 ? s.display[0] : ' '),
                   static_cast<uint8_t>(s.display.size() > 1 ? s.display[1] : ' ')});
              break;
            case kSesVoltage: {
              const VoltageSensor& vs = s.voltages[i];
              add({kSesOk, 0, static_cast<uint8_t>(vs.centivolts >> 8), static_cast<uint8_t>(vs.centivolts)});
              break;
            }
            default:
              add({kSesOk, 0, 0, 0});
          }
        }
      }
      p[1] = summary;
      return finish(p, s);
    }
    case 0x05: {
      std::vector<uint8_t> p = begin(5, 0, s.generation);
      for (const ElementType& t : types) {
        p.insert(p.end(), {0, 0, 0, 0});
        for (uint8_t i = 0; i < t.count; ++i) {
          // Elements without thresholds still take four zero bytes, which keeps the later offsets
          // right.
          std::array<uint8_t, 4> e{};
          if (t.type == kSesTemperature) {
            for (size_t k = 0; k < 4; ++k)
              e[k] = static_cast<uint8_t>(std::clamp(s.temperatures[i].limits[k] + 20, 0, 255));
          } else if (t.type == kSesVoltage) {
            e = s.voltages[i].limits;
          }
          p.insert(p.end(), e.begin(), e.end());
        }
      }
      return finish(p, s);
    }
    default:
      return {};
  }
}

// Checks the whole page before changing any setting, so a refused page has no partial effect.
// Success does not raise the generation.
uint8_t applyControlPage(Adapter& adapter, uint16_t id, const uint8_t* page, size_t length) {
  EnclosureState& s = stateOf(adapter, id);
  if (length < kHeader) return kStatusInvalidField;
  const bool thresholds = page[0] == 0x05;
  if (page[0] != 0x02 && !thresholds) return kStatusPageNotOffered;
  if (thresholds && std::find(s.pages.begin(), s.pages.end(), 0x05) == s.pages.end())
    return kStatusPageNotOffered;
  const size_t claimed = static_cast<size_t>(page[2] << 8 | page[3]) + 4;
  const std::vector<ElementType> types = elementTypes(adapter, id);
  // Each type takes four bytes for its overall element and four per element: 8 slots add 36. The
  // loops below index the page without further checks and rely on this sum.
  size_t expected = kHeader;
  for (const ElementType& t : types) expected += 4u * (1u + t.count);
  if (claimed != expected || length < expected) return kStatusInvalidField;
  const uint32_t generation =
      static_cast<uint32_t>(page[4]) << 24 | page[5] << 16 | page[6] << 8 | static_cast<uint32_t>(page[7]);
  if (generation != s.generation) return kStatusStaleGeneration;
  if (thresholds) {
    // Threshold out: every individual sensor element sets its four thresholds.
    size_t at = kHeader;
    for (const ElementType& t : types) {
      at += 4;
      for (uint8_t i = 0; i < t.count; ++i, at += 4) {
        const uint8_t* e = page + at;
        // Undoes the offset of 20 that page 0x05 adds; voltage limits are kept as raw bytes.
        if (t.type == kSesTemperature)
          for (size_t k = 0; k < 4; ++k) s.temperatures[i].limits[k] = e[k] - 20;
        else if (t.type == kSesVoltage)
          std::copy(e, e + 4, s.voltages[i].limits.begin());
      }
    }
    return kStatusSuccess;
  }
  const Storage::View v = adapter.storage().view();
  const auto slots = slotsOf(v, id);
  size_t at = kHeader;
  for (const ElementType& t : types) {
    at += 4;  // the overall element sets nothing here
    for (uint8_t i = 0; i < t.count; ++i, at += 4) {
      const uint8_t* e = page + at;
      // Elements without the select bit keep their settings. The offset still advances, because
      // the loop header moves it.
      if (!(e[0] & 0x80)) continue;  // not selected
      if (t.type != kSesArraySlot && t.type != kSesDeviceSlot) continue;
      const bool ident = e[2] & 0x02;     // RQST IDENT
      s.faultRequested[i] = e[3] & 0x20;  // RQST FAULT
      auto d = slots.find({t.type, i});
      if (d == slots.end()) {
        s.emptySlotIdent[i] = ident;
      } else {
        // The view gives const disks, so the LED is changed through the storage.
        adapter.storage().updateDisk(d->second->id, [&](Disk& disk) { disk.locateLed = ident ? 1 : 0; });
      }
    }
  }
  return kStatusSuccess;
}

}  // namespace qxsim
