// F5: debug access.
//
// F5 00 / F5 02: raw sectors of disk / VD (bytes 2-3 the ID, byte 4 1 read,
// 0 write) into a sparse store per disk and per VD; later families look at
// the store to see what destructive commands did. F5 01: address map; until
// VDs are modelled, VD n lies on disk n sector for sector. F5 03-05: the
// disk's RCT list through its request header: 03 counts it into numReturned,
// 04 clears it, 05 adds numRequested one-sector entries from LBA
// startingIndexOrId. F5 06-09: the disk's 16-entry error-injection table:
// 06 adds the record, 07 removes the entry with its LBA, 08 clears the
// table, 09 reads all 16 entries.
#include <qxapi/driver.h>
#include <qxapi/request.h>

#include <algorithm>
#include <cstring>

#include "qxsim/adapter.h"
#include "qxsim/families.h"

namespace qxsim {

namespace {
uint16_t idOf(const Command& c) { return static_cast<uint16_t>(c.cdb[2] | c.cdb[3] << 8); }

uint64_t toU64(const QX_U64& v) { return uint64_t{v.high} << 32 | v.low; }
QX_U64 fromU64(uint64_t v) { return QX_U64{static_cast<QX_U32>(v), static_cast<QX_U32>(v >> 32)}; }

bool diskExists(const Adapter& adapter, uint16_t id) {
  Adapter_Info info = adapter.info();
  const uint16_t maxHD = info.MaxHD_Ext != 0 ? info.MaxHD_Ext : info.MaxHD;
  return id < maxHD;
}

bool vdExists(const Adapter& adapter, uint16_t id) { return id < adapter.info().MaxLogicalDrive; }

// F5 00 and F5 02 share the checks: the header, the length it implies, the limit and the direction.
uint8_t sectors(Adapter& adapter, Command& c, SectorStore& store) {
  if (c.cdb[4] > 1) return kStatusInvalidField;
  const bool read = c.cdb[4] == 1;
  if (read ? c.direction == QX_DATA_OUT : c.direction == QX_DATA_IN) return kStatusInvalidRequest;
  if (c.length < sizeof(DBG_DATA)) return kStatusInvalidRequest;
  DBG_DATA header;
  std::memcpy(&header, c.data, sizeof header);
  if (c.length != sizeof(DBG_DATA) + uint64_t{kSectorSize} * header.NumSectors) return kStatusInvalidRequest;
  const uint32_t limit = adapter.transferLimit();
  if (limit != 0 && c.length > limit) return kStatusTransferTooLarge;
  uint8_t* payload = c.data + sizeof(DBG_DATA);
  if (read)
    store.read(toU64(header.LBA), payload, header.NumSectors);
  else
    store.write(toU64(header.LBA), payload, header.NumSectors);
  return kStatusSuccess;
}

uint8_t diskSectors(Adapter& adapter, Command& c) {
  if (!diskExists(adapter, idOf(c))) return kStatusNoSuchEntry;
  return sectors(adapter, c, adapter.firmware().disks[idOf(c)].sectors);
}

uint8_t vdSectors(Adapter& adapter, Command& c) {
  if (!vdExists(adapter, idOf(c))) return kStatusNoSuchEntry;
  return sectors(adapter, c, adapter.firmware().vds[idOf(c)]);
}

uint8_t map(Adapter& adapter, Command& c) {
  if (c.length < sizeof(DBG_MAP)) return kStatusInvalidRequest;
  DBG_MAP m;
  std::memcpy(&m, c.data, sizeof m);
  if (m.mapDirection > 1) return kStatusInvalidField;
  if (m.mapDirection == 0) {
    if (!vdExists(adapter, m.VDID)) return kStatusNoSuchEntry;
    m.PDID = m.VDID;
    m.PD_LBA = m.VD_LBA;
  } else {
    if (!diskExists(adapter, m.PDID)) return kStatusNoSuchEntry;
    m.VDID = m.PDID;
    m.VD_LBA = m.PD_LBA;
  }
  m.parity = 0;
  std::memcpy(c.data, &m, sizeof m);
  return kStatusSuccess;
}

// F5 03-05: only the request header travels.
uint8_t rct(Adapter& adapter, Command& c) {
  if (!diskExists(adapter, idOf(c))) return kStatusNoSuchEntry;
  if (c.length < sizeof(RequestHeader)) return kStatusInvalidRequest;
  RequestHeader h;
  std::memcpy(&h, c.data, sizeof h);
  std::vector<RCT_Record>& list = adapter.firmware().disks[idOf(c)].rct;
  switch (c.sub()) {
    case 0x04:
      list.clear();
      break;
    case 0x05:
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
  if (!diskExists(adapter, idOf(c))) return kStatusNoSuchEntry;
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
  // Reads and writes share a sub-command; the diagnostic pages carry the data both ways.
  adapter.registerCommand(QX_CDB_DEBUG, 0x00, diskSectors, QX_DATA_BOTH);
  adapter.registerCommand(QX_CDB_DEBUG, 0x01, map, QX_DATA_BOTH);
  adapter.registerCommand(QX_CDB_DEBUG, 0x02, vdSectors, QX_DATA_BOTH);
  for (uint8_t sub = 0x03; sub <= 0x05; ++sub) adapter.registerCommand(QX_CDB_DEBUG, sub, rct, QX_DATA_BOTH);
  for (uint8_t sub = 0x06; sub <= 0x09; ++sub)
    adapter.registerCommand(QX_CDB_DEBUG, sub, injection, QX_DATA_BOTH);
}

}  // namespace qxsim
