// F5: debug access, on the adapter's storage model.
//
// A disk or VD exists when the storage model has it. Addresses are in
// 512-byte debug sectors whatever the disk's sector size: a sector of 512 or
// 520 bytes (512 of data and its protection bytes) is one, a 4096-byte
// sector eight. F5 00 / F5 02: raw sectors of disk / VD (bytes 2-3 the ID,
// byte 4 1 read, 0 write), within the disk's or VD's size, kept in a sparse
// store per disk. A VD's sectors are its members' sectors: the VD's level
// and blocks map them (qxsim/raid_layout.h); a write lands on every copy and
// updates the row's first parity. F5 01: the address map, VD to disk
// (mapDirection 0: where the data lies, on the first copy) or disk to VD
// (1: what the disk sector holds; parity set for a parity sector). F5 03-05:
// the disk's RCT list through its request header (F1 1A and 1B read the
// same list): 03 counts it into numReturned, 04 clears it, 05 adds
// numRequested one-sector entries from disk sector startingIndexOrId. F5
// 06-09: the disk's 16-entry error-injection table: 06 adds the record, 07
// removes the entry with its LBA, 08 clears the table, 09 reads all 16.
#include <qxapi/driver.h>
#include <qxapi/request.h>

#include <algorithm>
#include <cstring>

#include "qxsim/adapter.h"
#include "qxsim/families.h"
#include "qxsim/raid_layout.h"

namespace qxsim {

namespace {
uint16_t idOf(const Command& c) { return static_cast<uint16_t>(c.cdb[2] | c.cdb[3] << 8); }

uint64_t toU64(const QX_U64& v) { return uint64_t{v.high} << 32 | v.low; }
QX_U64 fromU64(uint64_t v) { return QX_U64{static_cast<QX_U32>(v), static_cast<QX_U32>(v >> 32)}; }

// Debug sectors in one sector of @sectorSize bytes.
uint64_t unitsPerSector(uint32_t sectorSize) { return std::max<uint32_t>(sectorSize / kSectorSize, 1); }

uint64_t diskUnits(const Disk& d) { return d.sectors * unitsPerSector(d.sectorSize); }

// A VD's layout in debug sectors.
RaidLayout layoutOf(const VdGeometry& g) {
  const uint64_t k = unitsPerSector(g.sectorSize);
  RaidLayout l;
  l.raidMode = g.raidMode;
  l.parity = g.parityDisks;
  l.stripe = std::max<uint64_t>(g.stripeBlocks, 1) * k;
  l.members = g.members.size();
  l.capacity = g.sectors * k;
  return l;
}

// [lba, lba + count) within @units.
bool within(uint64_t lba, uint64_t count, uint64_t units) { return lba <= units && count <= units - lba; }

// The raw sector transfer of F5 00 and F5 02: checks the header, the length it implies and the limit.
struct Transfer {
  bool read = false;
  uint64_t lba = 0;
  uint32_t count = 0;
  uint8_t* payload = nullptr;
};
uint8_t transferOf(const Adapter& adapter, Command& c, Transfer& t) {
  if (c.cdb[4] > 1) return kStatusInvalidField;
  t.read = c.cdb[4] == 1;
  if (c.length < sizeof(DBG_DATA)) return kStatusInvalidRequest;
  DBG_DATA header;
  std::memcpy(&header, c.data, sizeof header);
  if (c.length != sizeof(DBG_DATA) + uint64_t{kSectorSize} * header.NumSectors) return kStatusInvalidRequest;
  const uint32_t limit = adapter.transferLimit();
  if (limit != 0 && c.length > limit) return kStatusTransferTooLarge;
  t.lba = toU64(header.LBA);
  t.count = header.NumSectors;
  t.payload = c.data + sizeof(DBG_DATA);
  return kStatusSuccess;
}

uint8_t diskSectors(Adapter& adapter, Command& c) {
  const Storage::View v = adapter.storage().view();
  const Disk* d = v.disk(idOf(c));
  if (!d) return kStatusNoSuchEntry;
  Transfer t;
  if (uint8_t s = transferOf(adapter, c, t)) return s;
  if (!within(t.lba, t.count, diskUnits(*d))) return kStatusLbaOutOfRange;
  SectorStore& store = adapter.firmware().disks[d->id].sectors;
  if (t.read)
    store.read(t.lba, t.payload, t.count);
  else
    store.write(t.lba, t.payload, t.count);
  return kStatusSuccess;
}

uint8_t vdSectors(Adapter& adapter, Command& c) {
  const Storage::View v = adapter.storage().view();
  const std::optional<VdGeometry> g = v.geometry(idOf(c));
  if (!g) return kStatusNoSuchEntry;
  Transfer t;
  if (uint8_t s = transferOf(adapter, c, t)) return s;
  const RaidLayout layout = layoutOf(*g);
  if (!within(t.lba, t.count, layout.capacity)) return kStatusLbaOutOfRange;
  const uint64_t k = unitsPerSector(g->sectorSize);
  auto& disks = adapter.firmware().disks;
  auto storeOf = [&](const RaidPlace& p) -> SectorStore& { return disks[g->members[p.member].hdId].sectors; };
  auto lbaOf = [&](const RaidPlace& p) { return g->members[p.member].start * k + p.lba; };
  for (uint32_t i = 0; i < t.count; ++i) {
    uint8_t* sector = t.payload + size_t{i} * kSectorSize;
    const RaidUnit u = locate(layout, t.lba + i);
    if (t.read) {
      storeOf(u.copies.front()).read(lbaOf(u.copies.front()), sector, 1);
      continue;
    }
    for (const RaidPlace& p : u.copies) storeOf(p).write(lbaOf(p), sector, 1);
    if (!u.parity) continue;
    std::array<uint8_t, kSectorSize> parity{}, data{};
    for (const RaidPlace& p : u.row) {
      storeOf(p).read(lbaOf(p), data.data(), 1);
      for (size_t b = 0; b < kSectorSize; ++b) parity[b] ^= data[b];
    }
    storeOf(*u.parity).write(lbaOf(*u.parity), parity.data(), 1);
  }
  return kStatusSuccess;
}

uint8_t map(Adapter& adapter, Command& c) {
  if (c.length < sizeof(DBG_MAP)) return kStatusInvalidRequest;
  DBG_MAP m;
  std::memcpy(&m, c.data, sizeof m);
  if (m.mapDirection > 1) return kStatusInvalidField;
  const Storage::View v = adapter.storage().view();
  if (m.mapDirection == 0) {
    const std::optional<VdGeometry> g = v.geometry(m.VDID);
    if (!g) return kStatusNoSuchEntry;
    const RaidLayout layout = layoutOf(*g);
    const uint64_t lba = toU64(m.VD_LBA);
    if (lba >= layout.capacity) return kStatusLbaOutOfRange;
    const RaidPlace p = locate(layout, lba).copies.front();
    m.PDID = g->members[p.member].hdId;
    m.PD_LBA = fromU64(g->members[p.member].start * unitsPerSector(g->sectorSize) + p.lba);
    m.parity = 0;
  } else {
    const Disk* d = v.disk(m.PDID);
    if (!d) return kStatusNoSuchEntry;
    const uint64_t lba = toU64(m.PD_LBA);
    if (lba >= diskUnits(*d)) return kStatusLbaOutOfRange;
    const uint64_t k = unitsPerSector(d->sectorSize);
    std::optional<RaidOrigin> found;
    for (const Block* b : v.blocksOf(d->id)) {
      if (b->ldId == kNoVd || lba < b->start * k || lba >= (b->start + b->usable()) * k) continue;
      const std::optional<VdGeometry> g = v.geometry(b->ldId);
      const Vd* vd = v.vd(b->ldId);
      const size_t member = static_cast<size_t>(std::find(vd->blockIds.begin(), vd->blockIds.end(), b->id) -
                                                vd->blockIds.begin());
      found = origin(layoutOf(*g), member, lba - b->start * k);
      m.VDID = b->ldId;
      break;
    }
    // Free space, a reserve or a sector past the VD's data holds no VD sector.
    if (!found) return kStatusNoSuchEntry;
    m.VD_LBA = fromU64(found->vdLba);
    m.parity = found->parity;
  }
  std::memcpy(c.data, &m, sizeof m);
  return kStatusSuccess;
}

// F5 03-05: only the request header travels.
uint8_t rct(Adapter& adapter, Command& c) {
  const Storage::View v = adapter.storage().view();
  const Disk* d = v.disk(idOf(c));
  if (!d) return kStatusNoSuchEntry;
  if (c.length < sizeof(RequestHeader)) return kStatusInvalidRequest;
  RequestHeader h;
  std::memcpy(&h, c.data, sizeof h);
  std::vector<RCT_Record>& list = adapter.firmware().disks[d->id].rct;
  switch (c.sub()) {
    case 0x04:
      list.clear();
      break;
    case 0x05:
      if (!within(h.startingIndexOrId, h.numRequested, d->sectors)) return kStatusLbaOutOfRange;
      for (uint16_t i = 0; i < h.numRequested; ++i) {
        RCT_Record r{};
        r.lba = fromU64(uint64_t{h.startingIndexOrId} + i);
        r.sec = 1;
        r.flag = 1;
        list.push_back(r);
      }
      break;
    default:
      break;
  }
  h.numReturned = static_cast<uint16_t>(std::min<size_t>(list.size(), 0xFFFF));
  h.nextStartingIndex = QX_NO_MORE_ENTRIES;
  std::memcpy(c.data, &h, sizeof h);
  return kStatusSuccess;
}

// F5 06-09
uint8_t injection(Adapter& adapter, Command& c) {
  if (!adapter.storage().view().disk(idOf(c))) return kStatusNoSuchEntry;
  auto& table = adapter.firmware().disks[idOf(c)].injections;
  if (c.sub() == 0x09) {
    if (c.length < sizeof table) return kStatusInvalidRequest;
    std::memcpy(c.data, table.data(), sizeof table);
    return kStatusSuccess;
  }
  if (c.length < sizeof(DBG_Error_Injection)) return kStatusInvalidRequest;
  DBG_Error_Injection e;
  std::memcpy(&e, c.data, sizeof e);
  auto sameLba = [&](const DBG_Error_Injection& t) {
    return t.Count != 0 && t.LBA.low == e.LBA.low && t.LBA.high == e.LBA.high;
  };
  switch (c.sub()) {
    case 0x06: {
      if (e.Count == 0) return kStatusInvalidField;
      auto free =
          std::find_if(table.begin(), table.end(), [](const DBG_Error_Injection& t) { return t.Count == 0; });
      if (free == table.end()) return kStatusTableFull;
      e.HDID = idOf(c);
      *free = e;
      std::memcpy(c.data, &e, sizeof e);
      return kStatusSuccess;
    }
    case 0x07: {
      auto found = std::find_if(table.begin(), table.end(), sameLba);
      if (found == table.end()) return kStatusNoSuchEntry;
      *found = DBG_Error_Injection{};
      return kStatusSuccess;
    }
    default:
      table.fill(DBG_Error_Injection{});
      return kStatusSuccess;
  }
}
}  // namespace

void registerDebugFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_DEBUG, 0x00, diskSectors);
  adapter.registerCommand(QX_CDB_DEBUG, 0x01, map);
  adapter.registerCommand(QX_CDB_DEBUG, 0x02, vdSectors);
  for (uint8_t sub = 0x03; sub <= 0x05; ++sub) adapter.registerCommand(QX_CDB_DEBUG, sub, rct);
  for (uint8_t sub = 0x06; sub <= 0x09; ++sub) adapter.registerCommand(QX_CDB_DEBUG, sub, injection);
}

}  // namespace qxsim
