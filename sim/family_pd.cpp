// F3 and the disk commands of F1: the disk list, topology and per-disk
// queries, all answered from the adapter's storage model.
#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/pd.h>

#include <algorithm>
#include <cstring>

#include "qxsim/families.h"
#include "qxsim/storage_commands.h"

namespace qxsim {

namespace {
// Handler over the adapter's storage: @answer(storage, command) -> status.
template <typename F>
Handler onStorage(F answer) {
  return [answer](Adapter& a, Command& c) { return answer(a, a.storage(), c); };
}

uint16_t diskIdOf(const HD_Info& r) { return r.Link.Self.DevID; }

uint8_t hdInfo(Adapter& a, Storage& s, Command& c) {
  return answerRecords(a, c, s.hdInfoRecords(), diskIdOf);
}

uint8_t hdInfoExt(Adapter& a, Storage& s, Command& c) {
  if (auto failure = s.extendedDiskListFailure()) return *failure;
  return answerRecords(a, c, s.hdInfoRecords(), diskIdOf);
}

uint8_t expanders(Adapter& a, Storage& s, Command& c) {
  return answerRecords(a, c, s.expanderRecords(), [](const Exp_Info& r) { return r.Link.Self.DevID; });
}

uint8_t portMultipliers(Adapter& a, Storage& s, Command& c) {
  return answerRecords(a, c, s.pmRecords(), [](const PM_Info& r) { return r.Link.Self.DevID; });
}

uint8_t config(Adapter& a, Storage& s, Command& c) {
  return answerRecords(a, c, s.configRecords(), [](const HD_CONFIG& r) { return r.HDID; });
}

uint8_t smart(Adapter& a, Storage& s, Command& c) {
  return answerRecords(a, c, s.smartRecords(), [](const HD_SMART_STATUS& r) { return r.HDID; });
}

uint8_t raidStatus(Adapter& a, Storage& s, Command& c) {
  return answerRecords(a, c, s.raidStatusRecords(), [](const HD_RAID_STATUS& r) { return r.HDID; });
}

uint8_t freeSpace(Adapter& a, Storage& s, Command& c) {
  auto records = s.freeSpaceRecords();
  // Without a request header the host finds the end of the list by an ID of 0xFF.
  if (!(c.paged() && a.transferLimit() != 0)) {
    HD_FreeSpaceInfo end{};
    end.ID = 0xFF;
    records.push_back(end);
  }
  return answerRecords(a, c, records, [](const HD_FreeSpaceInfo& r) { return r.ID; });
}

uint8_t bga(Adapter& a, Storage& s, Command& c) {
  return answerRecords(a, c, s.bgaRecords(), [](const HD_BGA_STATUS& r) { return r.HDID; });
}

uint8_t mbr(Adapter&, Storage& s, Command& c) {
  if (c.length < sizeof(HD_MBR_Info)) return kStatusInvalidRequest;
  HD_MBR_Info r = s.mbrRecord();
  std::memcpy(c.data, &r, sizeof r);
  return kStatusSuccess;
}

// The RCT list lives with the disk's debug state, which the debug commands share.
uint8_t rctCount(Adapter& a, Storage& s, Command& c) {
  if (!s.disk(cdbId(c))) return kStatusNoSuchEntry;
  if (c.length < sizeof(QX_U32)) return kStatusInvalidRequest;
  const auto n = static_cast<QX_U32>(a.firmware().disks[cdbId(c)].rct.size());
  std::memcpy(c.data, &n, sizeof n);
  return kStatusSuccess;
}

uint8_t rctList(Adapter& a, Storage& s, Command& c) {
  if (!s.disk(cdbId(c))) return kStatusNoSuchEntry;
  const auto& list = a.firmware().disks[cdbId(c)].rct;
  const size_t n = std::min<size_t>(c.length / sizeof(RCT_Record), list.size());
  if (n) std::memcpy(c.data, list.data(), n * sizeof(RCT_Record));
  return kStatusSuccess;
}

// F3 0F: flow 1 stores the data area, anything else reads it back.
uint8_t oem(Adapter& a, Storage& s, Command& c) {
  if (!(a.description().advancedFeatures & QX_ADV_OEM_DATA)) return kStatusUnknownCommand;
  constexpr size_t kData = offsetof(PD_OEM_Data, data);
  if (c.length < kData || c.length > sizeof(PD_OEM_Data)) return kStatusInvalidRequest;
  const bool write = c.data[offsetof(PD_OEM_Data, flow)] == 1;
  if (!s.oemData(cdbId(c), write, c.data + kData, c.length - kData)) return kStatusNoSuchEntry;
  return kStatusSuccess;
}
}  // namespace

void registerPdFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_PD, 0x00, onStorage(hdInfo));
  adapter.registerCommand(QX_CDB_PD, 0x01, onStorage(expanders));
  adapter.registerCommand(QX_CDB_PD, 0x02, onStorage(portMultipliers));
  adapter.registerCommand(QX_CDB_PD, 0x03, onStorage(config));
  adapter.registerCommand(QX_CDB_PD, 0x08, onStorage(smart));
  adapter.registerCommand(QX_CDB_PD, 0x09, onStorage(hdInfoExt));
  adapter.registerCommand(QX_CDB_PD, 0x0F, onStorage(oem));
  adapter.registerCommand(QX_CDB_LOGICAL, 0x0E, onStorage(raidStatus));
  adapter.registerCommand(QX_CDB_LOGICAL, 0x14, onStorage(freeSpace));
  adapter.registerCommand(QX_CDB_LOGICAL, 0x15, onStorage(mbr));
  adapter.registerCommand(QX_CDB_LOGICAL, 0x1A, onStorage(rctCount), QX_DATA_IN);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x1B, onStorage(rctList), QX_DATA_IN);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x1E, onStorage(bga));
}

}  // namespace qxsim
