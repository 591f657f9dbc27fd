// Tandrel tiering (opcode group F1): SSD segments, VD-disk links, free SSD
// space, entry tables, VD OEM data, and the translation between adapter IDs
// and the host device paths of the device maps.
#include <qxapi/driver.h>
#include <qxapi/status.h>
#include <qxapi/tandrel.h>
#include <qxapi/vd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "function/SystemDisk/systemDisk.h"
#include "function/SystemDisk/systemDiskScanner.h"
#include "function/deviceMap/deviceMap.h"
#include "interface/familyFrame.h"
#include "interface/pdInternal.h"

using namespace qx;
using qx::family::Cdb;

namespace {
// Builds short command blocks for the tiering functions and sends them to the adapter, either
// directly or as a list request with a header and records. Some calls first test a feature bit and
// refuse with "not supported" when the adapter lacks it. A second group sends no tiering command:
// it fills in IDs or device paths by comparing the caller's entries with the device maps. The last
// function pages through the VD list to find the Tandrel VD behind a system disk. Caller records
// are copied in and out with memcpy, so they need no alignment.
constexpr QX_U8 kFreeSize = 0x31;
constexpr QX_U8 kAddFSEntries = 0x32;
constexpr QX_U8 kRemoveEntries = 0x33;
constexpr QX_U8 kEntriesInfo = 0x34;
constexpr QX_U8 kAddSegment = 0x35;
constexpr QX_U8 kGetSegment = 0x36;
constexpr QX_U8 kRemoveSegments = 0x37;
constexpr QX_U8 kGetLink = 0x38;
constexpr QX_U8 kAddLink = 0x39;
constexpr QX_U8 kVdOemData = 0x3B;

constexpr QX_U16 kNone = QX_TANDREL_NONE;
// The family's answer for a NULL request or record.
constexpr QX_U8 kNoRecord = QX_STATUS_INVALID_PARAMETER;
// Bounds each read and write of an entry's magic. A path that fills the whole field has no
// terminator, so the field must not be passed to plain strlen or strcpy.
constexpr size_t kMagic = QX_TANDREL_MAGIC_SIZE;
// VDs per page of the system-disk search.
constexpr QX_U16 kLinkPage = 3;

// True when at least one of the bits in @bit is set in the adapter's AdvancedFeatures.
bool hasFeature(AdapterData* adapter, QX_U32 bit) {
  return (family::infoOf(adapter).AdvancedFeatures & bit) != 0;
}

// A command without data of its own, bytes 2-3 = @id.
QX_U8 byId(AdapterData* adapter, QX_U8 sub, QX_U16 id, void* data, QX_U32 length, QX_U8 dataFlow) {
  Cdb cdb(QX_CDB_LOGICAL, sub);
  cdb.putU16(2, id);
  return adapter->process(cdb.bytes, data, length, dataFlow);
}

// A list request through the package; numReturned stays 0 unless the adapter answers.
QX_U8 listRequest(AdapterData* adapter, QX_U8 sub, PInfo_Request request, QX_U32 recordSize) {
  inter_SetNumReturned(request, 0);
  Cdb cdb(QX_CDB_LOGICAL, sub);
  const QX_U32 length =
      static_cast<QX_U32>(sizeof(RequestHeader)) + recordSize * inter_ReadHeader(request).numRequested;
  return inter_SendRequest(adapter, request, length, cdb.bytes, recordSize, QX_DATA_BOTH);
}

Tandrel_HDD_Info readEntry(const PTandrel_HDD_Info entries, size_t i) {
  Tandrel_HDD_Info e;
  std::memcpy(&e, entries + i, sizeof e);
  return e;
}
void writeEntry(PTandrel_HDD_Info entries, size_t i, const Tandrel_HDD_Info& e) {
  std::memcpy(entries + i, &e, sizeof e);
}

// The entry's magic as a string of at most 24 characters.
std::string magicOf(const Tandrel_HDD_Info& e) { return std::string(e.magic, strnlen(e.magic, kMagic)); }

// Zeroes the field before copying, so no bytes of a longer earlier path remain. A path of 24 or
// more characters fills the field without a terminator; magicOf reads it back with the same bound.
void setMagic(Tandrel_HDD_Info& e, const char* magic) {
  std::memset(e.magic, 0, sizeof e.magic);
  std::memcpy(e.magic, magic, strnlen(magic, kMagic));
}

// Compares at most the first 24 characters, so a full path still matches an entry that had to cut
// it. Shorter strings must be equal in length too: "/dev/sda" does not match "/dev/sdab". Two long
// paths that differ only after character 24 count as the same.
bool sameMagic(const std::string& a, const std::string& b) { return a.compare(0, kMagic, b, 0, kMagic) == 0; }

using MapsFn = QX_U8 (*)(AdapterData*, DeviceMap*, QX_U8*);

// The adapter's maps of one kind (room for @capacity), or the failure.
QX_U8 mapsOf(AdapterData* adapter, MapsFn get, QX_U8 capacity, std::vector<DeviceMap>& out) {
  out.assign(capacity, DeviceMap{});
  // Goes in as the room available and is read back as the number of maps.
  QX_U8 count = capacity;
  const QX_U8 status = get(adapter, out.data(), &count);
  if (status != QX_STATUS_SUCCESS) {
    out.clear();
    return status;
  }
  // The reported count is capped at the capacity, so the resize cannot add maps beyond those the
  // call had room for.
  out.resize(std::min(count, capacity));
  // Without lists yet the count stays as it was over unwritten slots; every map has a path.
  std::erase_if(out, [](const DeviceMap& m) { return m.magic[0] == '\0'; });
  return QX_STATUS_SUCCESS;
}

// Each entry's magic from the maps by ID; failed maps leave every magic empty.
QX_U8 magicsById(AdapterData* adapter, MapsFn get, QX_U8 capacity, QX_U16 count, PTandrel_HDD_Info entries) {
  // Reads the maps once and then searches them for each entry. Entries are rewritten even when the
  // maps failed, so no old path survives in the caller's array. An ID without a map does not
  // change the status, so callers must look at each magic.
  std::vector<DeviceMap> maps;
  const QX_U8 status = mapsOf(adapter, get, capacity, maps);
  for (QX_U16 i = 0; i < count; ++i) {
    Tandrel_HDD_Info e = readEntry(entries, i);
    setMagic(e, "");
    // An entry marked as having no ID is not looked up. For the others the first map with the ID
    // wins: ID 5 with a map {5, "/dev/sdb"} gets "/dev/sdb".
    if (status == QX_STATUS_SUCCESS && e.ID != kNone)
      for (const DeviceMap& m : maps)
        if (m.id == e.ID) {
          setMagic(e, m.magic);
          break;
        }
    writeEntry(entries, i, e);
  }
  return status;
}

// Each entry's ID from the maps by magic; failed maps leave every ID 0xFFFF.
QX_U8 idsByMagic(AdapterData* adapter, MapsFn get, QX_U8 capacity, QX_U16 count, PTandrel_HDD_Info entries) {
  // The reverse of magicsById, with the same single read of the maps and the same rewriting on
  // failure. Success means that the maps were read, not that each entry was found: an unmatched
  // one comes back with ID kNone.
  std::vector<DeviceMap> maps;
  const QX_U8 status = mapsOf(adapter, get, capacity, maps);
  for (QX_U16 i = 0; i < count; ++i) {
    Tandrel_HDD_Info e = readEntry(entries, i);
    e.ID = kNone;
    if (status == QX_STATUS_SUCCESS) {
      // An entry whose magic starts with a zero byte matches nothing, since mapsOf has dropped the
      // maps without a path.
      const std::string wanted = magicOf(e);
      for (const DeviceMap& m : maps)
        if (sameMagic(std::string(m.magic, strnlen(m.magic, sizeof m.magic)), wanted)) {
          e.ID = m.id;
          break;
        }
    }
    writeEntry(entries, i, e);
  }
  return status;
}

bool isTandrel(QX_U8 raidMode) { return raidMode == QX_RAID_TANDREL || raidMode == QX_RAID_TANDREL_SAFE; }
}  // namespace

extern "C" QX_API QX_U8 QX_Tandrel_GetFreeSize(QX_U8 adapterId, PTandrel_Free_Info pTandrelFree) {
  if (family::missing(pTandrelFree)) return kNoRecord;
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  Cdb cdb(QX_CDB_LOGICAL, kFreeSize);
  return t.adapter->process(cdb.bytes, pTandrelFree, sizeof(Tandrel_Free_Info), QX_DATA_BOTH);
}

extern "C" QX_API QX_U8 QX_Tandrel_AddFSEntries(QX_U8 adapterID, QX_U16 TandrelID, PInfo_Request pEntriesReq,
                                                QX_U8 type) {
  if (family::missing(pEntriesReq)) return kNoRecord;
  family::Target t;
  if (!t.exists(adapterID)) return QX_STATUS_NO_ADAPTER;
  if (!hasFeature(t.adapter, QX_ADV_TANDREL_ENTRY)) return QX_STATUS_NOT_SUPPORTED;
  Cdb cdb(QX_CDB_LOGICAL, kAddFSEntries);
  AdapterDataPackage* package = t.adapter->m_dataPackage;
  const QX_U32 length = static_cast<QX_U32>(
      sizeof(RequestHeader) + sizeof(Tandrel_FS_Entry) * inter_ReadHeader(pEntriesReq).numRequested);
  DataRequest r;
  package->addData(r, pEntriesReq, length, cdb.bytes);
  if (QX_U8 status = package->checkMemorySize(r, sizeof(Tandrel_FS_Entry)); status != QX_STATUS_SUCCESS)
    return status;
  // The entries that go out once the package fitted them, and the type the fixed-record package would reuse.
  QX_U8* sent = package->getCDB(r);
  const QX_U16 n = r.header().numRequested;
  sent[2] = type;
  sent[4] = static_cast<QX_U8>(n >> 8);
  sent[5] = static_cast<QX_U8>(n);
  sent[6] = static_cast<QX_U8>(TandrelID);
  sent[7] = static_cast<QX_U8>(TandrelID >> 8);
  return package->process(r, QX_DATA_IN);
}

extern "C" QX_API QX_U8 QX_Tandrel_RemoveEntriesTable(QX_U8 adapterID, QX_U16 TandrelID) {
  family::Target t;
  if (!t.exists(adapterID)) return QX_STATUS_NO_ADAPTER;
  if (!hasFeature(t.adapter, QX_ADV_TANDREL_ENTRY)) return QX_STATUS_NOT_SUPPORTED;
  return byId(t.adapter, kRemoveEntries, TandrelID, nullptr, 0, QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_Tandrel_GetEntriesTableInfo(QX_U8 adapterID, QX_U16 TandrelID,
                                                       PTandrel_Entry_Table table) {
  if (family::missing(table)) return kNoRecord;
  family::Target t;
  if (!t.exists(adapterID)) return QX_STATUS_NO_ADAPTER;
  if (!hasFeature(t.adapter, QX_ADV_TANDREL_ENTRY)) return QX_STATUS_NOT_SUPPORTED;
  return byId(t.adapter, kEntriesInfo, TandrelID, table, sizeof(Tandrel_Entry_Table), QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_Tandrel_AddSegment(QX_U8 adapterId, PTandrel_Map_Info pMap) {
  if (family::missing(pMap)) return kNoRecord;
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  if (!hasFeature(adapter, QX_ADV_TANDREL_SEGMENT)) return QX_STATUS_NOT_SUPPORTED;
  Cdb cdb(QX_CDB_LOGICAL, kAddSegment);
  return adapter->process(cdb.bytes, pMap, sizeof(Tandrel_Map_Info), QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_Tandrel_GetSegment(QX_U8 adapterId, PInfo_Request pLdSegmentReq) {
  if (family::missing(pLdSegmentReq)) return kNoRecord;
  inter_SetNumReturned(pLdSegmentReq, 0);
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  if (!hasFeature(adapter, QX_ADV_TANDREL_SEGMENT)) return QX_STATUS_NOT_SUPPORTED;
  return listRequest(adapter, kGetSegment, pLdSegmentReq, sizeof(Tandrel_Map_Info));
}

extern "C" QX_API QX_U8 QX_Tandrel_RemoveSegments(QX_U8 adapterId, QX_U16 LD_ID) {
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  if (!hasFeature(adapter, QX_ADV_TANDREL_SEGMENT)) return QX_STATUS_NOT_SUPPORTED;
  return byId(adapter, kRemoveSegments, LD_ID, nullptr, 0, QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_VDHDD_GetLink(QX_U8 adapterId, PInfo_Request pLinkReq) {
  if (family::missing(pLinkReq)) return kNoRecord;
  inter_SetNumReturned(pLinkReq, 0);
  CallGuard guard;
  return listRequest(family::adapterOf(guard, adapterId), kGetLink, pLinkReq, sizeof(VD_HDD_Link));
}

extern "C" QX_API QX_U8 QX_VDHDD_AddLink(QX_U8 adapterId, PVD_HDD_Link pLink) {
  if (family::missing(pLink)) return kNoRecord;
  CallGuard guard;
  Cdb cdb(QX_CDB_LOGICAL, kAddLink);
  return family::adapterOf(guard, adapterId)->process(cdb.bytes, pLink, sizeof(VD_HDD_Link), QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_VD_OEMData(QX_U8 AdapterID, PVD_OEM_Data data) {
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  if (!hasFeature(adapter, QX_ADV_OEM_DATA)) return QX_STATUS_NOT_SUPPORTED;
  if (family::missing(data)) return kNoRecord;
  // The answer comes back in place: never let the adapter write past the 48-byte block.
  QX_U16 length;
  std::memcpy(&length, &data->cbSize, sizeof length);
  if (length == 0 || length > sizeof(VD_OEM_Data)) return QX_STATUS_INVALID_PARAMETER;
  QX_U16 id;
  std::memcpy(&id, &data->ID, sizeof id);
  return byId(adapter, kVdOemData, id, data, length, QX_DATA_BOTH);
}

extern "C" QX_API QX_U8 QX_Tandrel_GetVDMagic(QX_U8 adapterId, QX_U16 count, PTandrel_HDD_Info pTandrelInfo) {
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  if (count == 0) return QX_STATUS_SUCCESS;
  if (family::missing(pTandrelInfo)) return kNoRecord;
  DeviceListMNT_VDChange(t.adapter->getDeviceID());
  LD_Info first;
  if (QX_U8 status = inter_QueryOneById(QX_LD_GetInfo, adapterId, readEntry(pTandrelInfo, 0).ID, first);
      status != QX_STATUS_SUCCESS)
    return status;
  return magicsById(t.adapter, DeviceListMNT_getVDDeviceMaps, kVDMapCapacity, count, pTandrelInfo);
}

extern "C" QX_API QX_U8 QX_Tandrel_GetHDMagic(QX_U8 adapterId, QX_U16 count, PTandrel_HDD_Info pTandrelInfo) {
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  if (count == 0) return QX_STATUS_SUCCESS;
  if (family::missing(pTandrelInfo)) return kNoRecord;
  DeviceListMNT_HDChange(t.adapter->getDeviceID());
  return magicsById(t.adapter, DeviceListMNT_getHDDeviceMaps, kPDMapCapacity, count, pTandrelInfo);
}

extern "C" QX_API QX_U8 QX_Tandrel_GetVDLink(QX_U8 adapterId, QX_U16 count, PTandrel_HDD_Info pTandrelInfo) {
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  if (count == 0) return QX_STATUS_SUCCESS;
  if (family::missing(pTandrelInfo)) return kNoRecord;
  return idsByMagic(t.adapter, DeviceListMNT_getVDDeviceMaps, kVDMapCapacity, count, pTandrelInfo);
}

extern "C" QX_API QX_U8 QX_Tandrel_GetHDLink(QX_U8 adapterId, QX_U16 count, PTandrel_HDD_Info pTandrelInfo) {
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  if (count == 0) return QX_STATUS_SUCCESS;
  if (family::missing(pTandrelInfo)) return kNoRecord;
  return idsByMagic(t.adapter, DeviceListMNT_getHDDeviceMaps, kPDMapCapacity, count, pTandrelInfo);
}

extern "C" QX_API QX_U8 QX_Tandrel_GetLinkInfo(QX_U8 adapterId, PTandrel_HDD_Info pTandrelInfo) {
  if (family::missing(pTandrelInfo)) return kNoRecord;

  std::unique_ptr<SystemDiskScanner> scanner = getSystemDiskScannerInstance();
  if (!scanner) return QX_STATUS_FAILURE;
  Tandrel_HDD_Info entry = readEntry(pTandrelInfo, 0);
  entry.ID = kNone;
  writeEntry(pTandrelInfo, 0, entry);
  const std::string wanted = magicOf(entry);
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  // The disks that hold the running system, which a Tandrel VD may be one of.
  scanner->scan();
  const std::vector<SystemDisk>& system = scanner->getList();
  // The scan keeps no path in its disks' magic; the Linux scan names them in list order.
  const auto* linux = dynamic_cast<const LinuxSystemDiskScanner*>(scanner.get());
  std::vector<std::string> paths;
  for (size_t i = 0; i < system.size(); ++i) {
    std::string path = system[i].getMagic();
    if (path.empty() && linux && i < linux->diskNames().size()) path = "/dev/" + linux->diskNames()[i];
    paths.push_back(std::move(path));
  }

  std::unique_ptr<QX_U8[]> request(new (std::nothrow)
                                       QX_U8[sizeof(RequestHeader) + kLinkPage * sizeof(LD_Info)]);
  if (!request) return QX_STATUS_FAILURE;
  QX_U16 start = 0;
  for (;;) {
    std::memset(request.get(), 0, sizeof(RequestHeader) + kLinkPage * sizeof(LD_Info));
    RequestHeader h{};
    h.requestType = QX_REQUEST_LIST;
    h.startingIndexOrId = start;
    h.numRequested = kLinkPage;
    inter_WriteHeader(request.get(), h);
    // A failed page ends the search with its status; asking again would get the same answer forever.
    if (QX_U8 status = QX_LD_GetInfo(adapterId, reinterpret_cast<PInfo_Request>(request.get()));
        status != QX_STATUS_SUCCESS)
      return status;
    const RequestHeader answer = inter_ReadHeader(request.get());
    for (QX_U16 i = 0; i < inter_AnsweredCount(request.get()); ++i) {
      const LD_Info vd = inter_ReadRecord<LD_Info>(request.get(), i);
      if (!isTandrel(vd.RaidMode)) continue;
      const VDIdentification identity(adapterId, vd);
      // A blank serial stands for every disk and names none of them.
      if (identity.blank()) continue;
      for (size_t d = 0; d < system.size(); ++d) {
        if (!identity.equal(system[d]) || !sameMagic(paths[d], wanted)) continue;
        entry.ID = vd.ID;
        writeEntry(pTandrelInfo, 0, entry);
        return QX_STATUS_SUCCESS;
      }
    }
    // A next index that does not move on would page forever.
    if (answer.nextStartingIndex > 0xFFFE || answer.nextStartingIndex <= start) break;
    start = answer.nextStartingIndex;
  }
  return QX_STATUS_NO_TANDREL_VD;
}
