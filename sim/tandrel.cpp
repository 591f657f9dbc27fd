// F1 30-3B: the Tandrel tiering commands, answered from the adapter's
// TandrelState (qxsim/tandrel.h) and the Tandrel VDs of its storage model.
#include "qxsim/tandrel.h"

#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/request.h>
#include <qxapi/tandrel.h>
#include <qxapi/vd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "qxsim/adapter.h"
#include "qxsim/families.h"
#include "qxsim/list_command.h"
#include "qxsim/storage_commands.h"

namespace qxsim {

namespace {
using View = Storage::View;

bool isTandrel(const Vd* v) { return v && (v->raidMode == 0x0A || v->raidMode == 0x0B); }

// One SSD block of a Tandrel VD in the tier's LBA space.
struct TierPart {
  uint16_t vdId = 0;
  uint64_t start = 0;
  uint64_t size = 0;
};

// The tier: the SSD blocks of the Tandrel VDs end to end, VD ID order then member order.
std::vector<TierPart> tierOf(const View& v) {
  std::vector<TierPart> parts;
  uint64_t next = 0;
  for (uint16_t id : v.vdIds()) {
    if (!isTandrel(v.vd(id))) continue;
    const std::optional<VdGeometry> g = v.geometry(id);
    if (!g) continue;
    for (const VdGeometry::Member& m : g->members) {
      const Disk* d = v.disk(m.hdId);
      if (!d || d->ssdType == 0) continue;
      parts.push_back({id, next, m.sectors});
      next += m.sectors;
    }
  }
  return parts;
}

// Drops what belongs to VDs that are gone or no longer Tandrel VDs, and links to disks that left.
void prune(TandrelState& t, const View& v) {
  auto goneVd = [&](uint16_t id) { return !isTandrel(v.vd(id)); };
  std::erase_if(t.segments, [&](const TandrelSegment& s) { return goneVd(s.vdId); });
  std::erase_if(t.links, [&](const TandrelLink& l) { return goneVd(l.vdId) || !v.disk(l.hdId); });
  std::erase_if(t.entries, [&](const auto& e) { return goneVd(e.first); });
  std::erase_if(t.oem, [&](const auto& e) { return !v.vd(e.first); });
}

// The state, made consistent with the storage model first.
TandrelState& stateOf(Adapter& a, const View& v) {
  TandrelState& t = a.firmware().tandrel;
  prune(t, v);
  return t;
}

bool hasFeature(const Adapter& a, uint32_t bit) { return (a.description().advancedFeatures & bit) != 0; }

uint64_t u64(const QX_U64& v) { return static_cast<uint64_t>(v.high) << 32 | v.low; }
QX_U64 toU64(uint64_t v) { return QX_U64{static_cast<QX_U32>(v), static_cast<QX_U32>(v >> 32)}; }

template <typename Record>
bool readRecord(const Command& c, Record& r) {
  if (c.length < sizeof r) return false;
  std::memcpy(&r, c.data, sizeof r);
  return true;
}
template <typename Record>
void writeRecord(Command& c, const Record& r) {
  std::memcpy(c.data, &r, sizeof r);
}

// F1 30: cross entry ID = the ID-th SSD block of the tier, its first and last LBA; zeros past the tier.
uint8_t crossInfo(Adapter& a, Command& c) {
  Cross_VD_Info in;
  if (!readRecord(c, in)) return kStatusInvalidRequest;
  const std::vector<TierPart> tier = tierOf(a.storage().view());
  Cross_VD_Info out{};
  out.ID = in.ID;
  if (in.ID < tier.size() && tier[in.ID].size) {
    out.SSDStartLBA = toU64(tier[in.ID].start);
    out.SSDEndLBA = toU64(tier[in.ID].start + tier[in.ID].size - 1);
  }
  writeRecord(c, out);
  return kStatusSuccess;
}

// F1 31: the tier less its segments; the ID comes back as it was sent.
uint8_t freeSize(Adapter& a, Command& c) {
  Tandrel_Free_Info in;
  if (!readRecord(c, in)) return kStatusInvalidRequest;
  const View v = a.storage().view();
  const TandrelState& t = stateOf(a, v);
  uint64_t total = 0, used = 0;
  for (const TierPart& p : tierOf(v)) total += p.size;
  for (const TandrelSegment& s : t.segments) used += s.size;
  Tandrel_Free_Info out{};
  out.ID = in.ID;
  out.TandrelFreeSize = toU64(total - std::min(used, total));
  writeRecord(c, out);
  return kStatusSuccess;
}

// F1 32: byte 2 type, bytes 4-5 the count high byte first, bytes 6-7 the VD low byte first.
uint8_t addEntries(Adapter& a, Command& c) {
  if (!hasFeature(a, QX_ADV_TANDREL_ENTRY)) return kStatusUnknownCommand;
  const uint16_t n = static_cast<uint16_t>(c.cdb[4] << 8 | c.cdb[5]);
  const uint16_t vdId = static_cast<uint16_t>(c.cdb[6] | c.cdb[7] << 8);
  const size_t header = c.paged() ? sizeof(RequestHeader) : 0;
  if (n == 0 || c.length < header + size_t{n} * 16) return kStatusInvalidRequest;
  const View v = a.storage().view();
  TandrelState& t = stateOf(a, v);
  if (!isTandrel(v.vd(vdId))) return kStatusNoSuchEntry;
  auto& table = t.entries[vdId];
  if (table.size() + n > t.entryCapacity) return kStatusTandrelFull;
  for (uint16_t i = 0; i < n; ++i) {
    std::array<uint8_t, 16> e;
    std::memcpy(e.data(), c.data + header + size_t{i} * 16, e.size());
    table.push_back(e);
  }
  if (c.paged()) {
    RequestHeader h;
    std::memcpy(&h, c.data, sizeof h);
    h.numReturned = n;
    h.nextStartingIndex = QX_NO_MORE_ENTRIES;
    std::memcpy(c.data, &h, sizeof h);
  }
  return kStatusSuccess;
}

// F1 33: empties the VD's table.
uint8_t removeEntries(Adapter& a, Command& c) {
  if (!hasFeature(a, QX_ADV_TANDREL_ENTRY)) return kStatusUnknownCommand;
  const View v = a.storage().view();
  TandrelState& t = stateOf(a, v);
  if (!isTandrel(v.vd(cdbId(c)))) return kStatusNoSuchEntry;
  t.entries.erase(cdbId(c));
  return kStatusSuccess;
}

// F1 34: TotalCount = the table's capacity, RemainCount = its free entries.
uint8_t entriesInfo(Adapter& a, Command& c) {
  if (!hasFeature(a, QX_ADV_TANDREL_ENTRY)) return kStatusUnknownCommand;
  if (c.length < sizeof(Tandrel_Entry_Table)) return kStatusInvalidRequest;
  const View v = a.storage().view();
  TandrelState& t = stateOf(a, v);
  if (!isTandrel(v.vd(cdbId(c)))) return kStatusNoSuchEntry;
  const auto e = t.entries.find(cdbId(c));
  const size_t used = e == t.entries.end() ? 0 : e->second.size();
  Tandrel_Entry_Table out{};
  out.TotalCount = t.entryCapacity;
  out.RemainCount = static_cast<QX_U16>(t.entryCapacity - used);
  writeRecord(c, out);
  return kStatusSuccess;
}

// F1 35: a segment inside its VD's SSD blocks, overlapping none, within MaxSSDSegment.
uint8_t addSegment(Adapter& a, Command& c) {
  if (!hasFeature(a, QX_ADV_TANDREL_SEGMENT)) return kStatusUnknownCommand;
  Tandrel_Map_Info m;
  if (!readRecord(c, m)) return kStatusInvalidRequest;
  const View v = a.storage().view();
  TandrelState& t = stateOf(a, v);
  if (!isTandrel(v.vd(m.VDID))) return kStatusNoSuchEntry;
  const uint64_t start = u64(m.SegmentStartLBA), size = u64(m.SegmentSize);
  if (size == 0 || start + size < start) return kStatusInvalidField;
  const std::vector<TierPart> tier = tierOf(v);
  const bool inside = std::any_of(tier.begin(), tier.end(), [&](const TierPart& p) {
    return p.vdId == m.VDID && start >= p.start && start + size <= p.start + p.size;
  });
  if (!inside) return kStatusLbaOutOfRange;
  for (const TandrelSegment& s : t.segments) {
    if (s.vdId == m.VDID && s.segmentId == m.SegmentID) return kStatusInvalidField;
    if (start < s.start + s.size && s.start < start + size) return kStatusInvalidField;
  }
  if (t.segments.size() >= a.info().MaxSSDSegment) return kStatusTandrelFull;
  t.segments.push_back({m.VDID, m.SegmentID, start, size});
  return kStatusSuccess;
}

// F1 36: the segments as a list, by position.
uint8_t getSegments(Adapter& a, Command& c) {
  if (!hasFeature(a, QX_ADV_TANDREL_SEGMENT)) return kStatusUnknownCommand;
  const View v = a.storage().view();
  const TandrelState& t = stateOf(a, v);
  std::vector<ListRecord> records;
  for (const TandrelSegment& s : t.segments) {
    Tandrel_Map_Info m{};
    m.VDID = s.vdId;
    m.SegmentID = s.segmentId;
    m.SegmentStartLBA = toU64(s.start);
    m.SegmentSize = toU64(s.size);
    ListRecord r;
    r.id = static_cast<uint16_t>(records.size());
    r.bytes.resize(sizeof m);
    std::memcpy(r.bytes.data(), &m, sizeof m);
    records.push_back(std::move(r));
  }
  return answerList(a, c, sizeof(Tandrel_Map_Info), records);
}

// F1 37: releases every segment of the VD.
uint8_t removeSegments(Adapter& a, Command& c) {
  if (!hasFeature(a, QX_ADV_TANDREL_SEGMENT)) return kStatusUnknownCommand;
  const View v = a.storage().view();
  TandrelState& t = stateOf(a, v);
  if (!isTandrel(v.vd(cdbId(c)))) return kStatusNoSuchEntry;
  std::erase_if(t.segments, [&](const TandrelSegment& s) { return s.vdId == cdbId(c); });
  return kStatusSuccess;
}

// F1 38: the links as a list, by position.
uint8_t getLinks(Adapter& a, Command& c) {
  const View v = a.storage().view();
  const TandrelState& t = stateOf(a, v);
  std::vector<ListRecord> records;
  for (const TandrelLink& l : t.links) {
    VD_HDD_Link link{};
    link.VDID = l.vdId;
    link.HDD = l.hdId;
    ListRecord r;
    r.id = static_cast<uint16_t>(records.size());
    r.bytes.resize(sizeof link);
    std::memcpy(r.bytes.data(), &link, sizeof link);
    records.push_back(std::move(r));
  }
  return answerList(a, c, sizeof(VD_HDD_Link), records);
}

// F1 39: a Tandrel VD with a hard disk that is not its member, at most MaxTandrelHdd links.
uint8_t addLink(Adapter& a, Command& c) {
  VD_HDD_Link in;
  if (!readRecord(c, in)) return kStatusInvalidRequest;
  const View v = a.storage().view();
  TandrelState& t = stateOf(a, v);
  if (!isTandrel(v.vd(in.VDID))) return kStatusNoSuchEntry;
  const Disk* d = v.disk(in.HDD);
  if (!d) return kStatusNoSuchEntry;
  if (d->ssdType != 0 || d->deviceType != 0) return kStatusInvalidField;
  for (const Block* b : v.blocksOf(in.HDD))
    if (b->ldId == in.VDID) return kStatusWrongState;
  for (const TandrelLink& l : t.links)
    if (l.vdId == in.VDID && l.hdId == in.HDD) return kStatusWrongState;
  if (t.links.size() >= a.info().MaxTandrelHdd) return kStatusTandrelFull;
  t.links.push_back({in.VDID, in.HDD});
  return kStatusSuccess;
}

// F1 3B: flow 1 stores the data area, anything else reads it back.
uint8_t vdOemData(Adapter& a, Command& c) {
  if (!hasFeature(a, QX_ADV_OEM_DATA)) return kStatusUnknownCommand;
  constexpr size_t kData = offsetof(VD_OEM_Data, data);
  if (c.length < kData || c.length > sizeof(VD_OEM_Data)) return kStatusInvalidRequest;
  const View v = a.storage().view();
  TandrelState& t = stateOf(a, v);
  if (!v.vd(cdbId(c))) return kStatusNoSuchEntry;
  auto& kept = t.oem[cdbId(c)];
  const size_t n = c.length - kData;
  if (c.data[offsetof(VD_OEM_Data, flow)] == 1)
    std::memcpy(kept.data(), c.data + kData, n);
  else
    std::memcpy(c.data + kData, kept.data(), n);
  return kStatusSuccess;
}
}  // namespace

void registerTandrelFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_LOGICAL, 0x30, crossInfo);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x31, freeSize);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x32, addEntries);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x33, removeEntries);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x34, entriesInfo);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x35, addSegment);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x36, getSegments);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x37, removeSegments);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x38, getLinks);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x39, addLink);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x3B, vdOemData);
}

}  // namespace qxsim
