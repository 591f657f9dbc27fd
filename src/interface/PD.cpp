// The physical disk family: the disk list, expanders and port multipliers,
// and the per-disk status and configuration queries (groups 0xF3 and 0xF1).
#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "function/enclosure/enclosure.h"
#include "interface/familyFrame.h"
#include "interface/pdInternal.h"
#include "transfer/share/dataPackage.h"

using namespace qx;
using qx::family::Cdb;

namespace {
constexpr QX_U8 kGetHDInfo = 0x00;
constexpr QX_U8 kGetExpander = 0x01;
constexpr QX_U8 kGetPM = 0x02;
constexpr QX_U8 kGetConfig = 0x03;
constexpr QX_U8 kGetSmart = 0x08;
constexpr QX_U8 kGetHDInfoExt = 0x09;
constexpr QX_U8 kOemData = 0x0F;
constexpr QX_U8 kRaidStatus = 0x0E;
constexpr QX_U8 kFreeSpace = 0x14;
constexpr QX_U8 kMbr = 0x15;
constexpr QX_U8 kRctCount = 0x1A;
constexpr QX_U8 kRct = 0x1B;
constexpr QX_U8 kBga = 0x1E;
constexpr QX_U16 kUnfilled8 = 0x00FF;
constexpr QX_U16 kUnfilled16 = 0xFFFF;
// The family's answer for a NULL request or record.
constexpr QX_U8 kNoRecord = QX_STATUS_INVALID_PARAMETER;

// Offset of Link.Self.DevType in the disk, expander and PM records.
constexpr size_t kSelfDevType = offsetof(Link_Entity, Self) + offsetof(Link_Endpoint, DevType);

void setNumReturnedZero(void* request) { inter_SetNumReturned(request, 0); }

// Marks the first numRequested slots of records of @size bytes: @value at @offset (@width bytes).
void premark(void* request, size_t size, size_t offset, const void* value, size_t width) {
  // Read at the time of the call, so after checkMemorySize() the loop stops at the fitted count
  // and not at the caller's.
  const QX_U16 n = inter_ReadHeader(request).numRequested;
  for (QX_U16 i = 0; i < n; ++i) std::memcpy(inter_Entries(request) + i * size + offset, value, width);
}

// What a list pre-marks in each slot the firmware may leave unfilled.
struct Mark {
  size_t offset;
  // Only pointed to, so the value must live until sendMarkedList() returns.
  const void* value;
  size_t width;
};

// DevType 0 is what getHDInfo() marks unfilled slots with, so an empty record is no disk; neither
// is an enclosure device.
bool usableDisk(const HD_Info& info) {
  return info.Link.Self.DevType != 0 && info.DeviceType != QX_DEVICETYPE_SES;
}

// The list frame of this family: count of answered records fitted, or a failure.
template <typename Record>
QX_U8 sendList(AdapterData* adapter, void* request, QX_U8 group, QX_U8 sub, QX_U8 byte4 = 0) {
  Cdb cdb(group, sub);
  cdb.bytes[4] = byte4;
  // The length comes from numRequested alone, so the caller's buffer must have room for the header
  // and that many records.
  const QX_U32 length =
      static_cast<QX_U32>(sizeof(RequestHeader) + sizeof(Record) * inter_ReadHeader(request).numRequested);
  return inter_SendRequest(adapter, request, length, cdb.bytes, sizeof(Record));
}

// The list frame with the slots pre-marked once the package has fitted numRequested to the
// transfer limit: only the slots that go out are marked, so a paged walk stays linear.
template <typename Record>
QX_U8 sendMarkedList(AdapterData* adapter, void* request, QX_U8 group, QX_U8 sub, const Mark& mark) {
  Cdb cdb(group, sub);
  const QX_U32 length =
      static_cast<QX_U32>(sizeof(RequestHeader) + sizeof(Record) * inter_ReadHeader(request).numRequested);
  AdapterDataPackage* package = adapter->m_dataPackage;
  DataRequest r;
  package->addData(r, request, length, cdb.bytes);
  if (QX_U8 status = package->checkMemorySize(r, sizeof(Record)); status != QX_STATUS_SUCCESS) return status;
  // The marks must be in the buffer before process() runs: a slot the answer leaves alone then
  // still holds the mark, and the caller's filter drops it.
  premark(request, sizeof(Record), mark.offset, mark.value, mark.width);
  return package->process(r, QX_DATA_BOTH);
}

QX_U8 getHDInfo(QX_U8 AdapterID, Info_Request* req, QX_U8 sub) {
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  // init_PD_GetHDInfo
  setNumReturnedZero(req);
  const QX_U8 unfilled = 0;
  return sendMarkedList<HD_Info>(adapter, req, QX_CDB_PD, sub, Mark{kSelfDevType, &unfilled, 1});
}

// True when the slot's disk exists for the by-ID lookup's record area.
bool diskExists(QX_U8 AdapterID, QX_U16 id, HD_Info_Request& lookup, QX_U8& status) {
  // The status is the lookup's own result, so a record that is found but is no usable disk gives
  // false together with QX_STATUS_SUCCESS.
  status = inter_GetHDInfoById(AdapterID, id, &lookup);
  HD_Info info;
  std::memcpy(&info, &lookup.info, sizeof info);
  return status == QX_STATUS_SUCCESS && usableDisk(info);
}
}  // namespace

namespace {
thread_local unsigned ledsSkipped = 0;
}  // namespace

namespace qx {

WithoutLocateLed::WithoutLocateLed() { ++ledsSkipped; }
WithoutLocateLed::~WithoutLocateLed() { --ledsSkipped; }

void map_PD_GetHDInfo(QX_U8 AdapterID, void* request) {
  const QX_U16 n = inter_AnsweredCount(request);
  // The enclosure pages read for the LEDs are cached for this list and released at its end.
  std::unique_lock enclosures = encFunctionManagement_lockAdapter(AdapterID);
  const QX_U16 kept = inter_Compact<HD_Info>(request, n, [&](HD_Info& d) {
    if (d.Link.Self.DevType == 0 || d.DeviceType == QX_DEVICETYPE_SES || (d.HDType & QX_HDTYPE_HIDDEN))
      return false;
    const QX_U16 enclosure = d.Link.Self.EnclosureID;
    if (ledsSkipped == 0 && d.ConnectionType != 0 && !(d.ConnectionType & QX_CONN_NO_ENCLOSURE) &&
        enclosure != 0xFF && enclosure != 0xFFFF)
      inner_setLocateLEDStatus(AdapterID, enclosure, d);
    d.AdapterID = AdapterID;
    if (d.BlockSize < 1024) d.BlockSize = 512;
    d.Size = inter_ToU64(inter_BlocksToKiB(inter_FromU64(d.Size), d.BlockSize));
    d.LocateLEDStatus &= 0xF9;
    if (d.ConnectionType & QX_CONN_DIRECT) d.ConnectionType &= static_cast<QX_U8>(~QX_CONN_EXPANDER);
    return true;
  });
  encFunctionManagement_freeEncCache(AdapterID);
  inter_SetNumReturned(request, kept);
}

QX_U8 inter_GetHDInfoById(QX_U8 adapterId, QX_U16 hdId, HD_Info_Request* request) {
  std::memset(request, 0, sizeof *request);
  RequestHeader h{};
  h.requestType = QX_REQUEST_BY_ID;
  h.startingIndexOrId = hdId;
  h.numRequested = 1;
  inter_WriteHeader(request, h);
  auto* req = reinterpret_cast<Info_Request*>(request);
  WithoutLocateLed noLed;
  QX_U8 status = QX_PD_GetHDInfo_Ext(adapterId, req);
  if (status != QX_STATUS_SUCCESS) status = QX_PD_GetHDInfo(adapterId, req);
  return status;
}

}  // namespace qx

extern "C" QX_API QX_U8 QX_PD_GetHDInfo(QX_U8 AdapterID, Info_Request* pHdInfoReq) {
  if (family::missing(pHdInfoReq)) return kNoRecord;
  QX_U8 status = getHDInfo(AdapterID, pHdInfoReq, kGetHDInfo);
  if (status != QX_STATUS_SUCCESS) {
    setNumReturnedZero(pHdInfoReq);
    return status;
  }
  map_PD_GetHDInfo(AdapterID, pHdInfoReq);
  return QX_STATUS_SUCCESS;
}

extern "C" QX_API QX_U8 QX_PD_GetHDInfo_Ext(QX_U8 AdapterID, Info_Request* pHdInfoReq) {
  if (family::missing(pHdInfoReq)) return kNoRecord;
  const QX_U16 asked = inter_ReadHeader(pHdInfoReq).numRequested;
  QX_U8 status = getHDInfo(AdapterID, pHdInfoReq, kGetHDInfoExt);
  if (status == QX_STATUS_SUCCESS) map_PD_GetHDInfo(AdapterID, pHdInfoReq);
  inter_SetNumRequested(pHdInfoReq, asked);
  return status;
}

extern "C" QX_API QX_U8 QX_PD_GetExpanderInfo(QX_U8 adapterId, Info_Request* pExpInfoReq) {
  if (family::missing(pExpInfoReq)) return kNoRecord;
  setNumReturnedZero(pExpInfoReq);
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  if (adapter->getMaxExp() == 0) return QX_STATUS_NOT_SUPPORTED;
  QX_U8 status = sendList<Exp_Info>(adapter, pExpInfoReq, QX_CDB_PD, kGetExpander);
  if (status != QX_STATUS_SUCCESS) {
    setNumReturnedZero(pExpInfoReq);
    return status;
  }
  QX_U16 kept = inter_Compact<Exp_Info>(pExpInfoReq, inter_AnsweredCount(pExpInfoReq), [&](Exp_Info& e) {
    if (e.Link.Self.DevType == 0) return false;
    e.AdapterID = adapterId;
    e.VendorID[8] = 0;
    e.ProductID[16] = 0;
    e.ProductRev[4] = 0;
    e.ComponentVendorID[8] = 0;
    e.RouteTableConfigurable = e.RouteTableConfigurable == 0 ? 1 : 0;
    return true;
  });
  inter_SetNumReturned(pExpInfoReq, kept);
  return QX_STATUS_SUCCESS;
}

extern "C" QX_API QX_U8 QX_PD_GetPMInfo(QX_U8 adapterId, Info_Request* pPmInfoReq) {
  if (family::missing(pPmInfoReq)) return kNoRecord;
  setNumReturnedZero(pPmInfoReq);
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  if (adapter->getMaxPM() == 0) return QX_STATUS_NOT_SUPPORTED;
  QX_U8 status = sendList<PM_Info>(adapter, pPmInfoReq, QX_CDB_PD, kGetPM);
  if (status != QX_STATUS_SUCCESS) {
    setNumReturnedZero(pPmInfoReq);
    return status;
  }
  QX_U16 kept = inter_Compact<PM_Info>(pPmInfoReq, inter_AnsweredCount(pPmInfoReq), [&](PM_Info& p) {
    if (p.Link.Self.DevType == 0) return false;
    p.AdapterID = adapterId;
    return true;
  });
  inter_SetNumReturned(pPmInfoReq, kept);
  return QX_STATUS_SUCCESS;
}

extern "C" QX_API QX_U8 QX_PD_GetFreeSpaceInfo(QX_U8 AdapterID, Info_Request* pHdFreeSpaceReq) {
  if (family::missing(pHdFreeSpaceReq)) return kNoRecord;
  setNumReturnedZero(pHdFreeSpaceReq);
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  QX_U8 status = sendList<HD_FreeSpaceInfo>(adapter, pHdFreeSpaceReq, QX_CDB_LOGICAL, kFreeSpace);
  if (status != QX_STATUS_SUCCESS) {
    setNumReturnedZero(pHdFreeSpaceReq);
    return status;
  }
  const QX_U16 n = inter_AnsweredCount(pHdFreeSpaceReq);
  QX_U16 walked = 0;
  for (; walked < n; ++walked) {
    HD_FreeSpaceInfo f = inter_ReadRecord<HD_FreeSpaceInfo>(pHdFreeSpaceReq, walked);
    if (f.ID == kUnfilled8) break;
    f.AdapterID = AdapterID;
    if (f.BlockSize < 1024) f.BlockSize = 512;
    f.Size = inter_ToU64(inter_BlocksToKiB(inter_FromU64(f.Size), f.BlockSize));
    inter_WriteRecord(pHdFreeSpaceReq, walked, f);
  }
  inter_SetNumReturned(pHdFreeSpaceReq, walked);
  return QX_STATUS_SUCCESS;
}

extern "C" QX_API QX_U8 QX_PD_GetConfig(QX_U8 AdapterID, Info_Request* pHdConfigReq) {
  if (family::missing(pHdConfigReq)) return kNoRecord;
  setNumReturnedZero(pHdConfigReq);
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  QX_U8 status = sendMarkedList<HD_CONFIG>(adapter, pHdConfigReq, QX_CDB_PD, kGetConfig,
                                           Mark{offsetof(HD_CONFIG, HDID), &kUnfilled16, 2});
  if (status != QX_STATUS_SUCCESS) {
    setNumReturnedZero(pHdConfigReq);
    return status;
  }
  std::unique_ptr<HD_Info_Request> lookup(new (std::nothrow) HD_Info_Request);
  if (!lookup) return QX_STATUS_NO_MEMORY;
  QX_U16 kept = inter_Compact<HD_CONFIG>(pHdConfigReq, inter_AnsweredCount(pHdConfigReq), [&](HD_CONFIG& c) {
    QX_U8 lookupStatus = 0;
    return c.HDID != kUnfilled16 && diskExists(AdapterID, c.HDID, *lookup, lookupStatus);
  });
  inter_SetNumReturned(pHdConfigReq, kept);
  return QX_STATUS_SUCCESS;
}

extern "C" QX_API QX_U8 QX_PD_GetSmartStatus(QX_U8 AdapterID, Info_Request* pHdSmartStatusReq) {
  if (family::missing(pHdSmartStatusReq)) return kNoRecord;
  setNumReturnedZero(pHdSmartStatusReq);
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  QX_U8 status = sendList<HD_SMART_STATUS>(adapter, pHdSmartStatusReq, QX_CDB_PD, kGetSmart, 4);
  if (status != QX_STATUS_SUCCESS) {
    setNumReturnedZero(pHdSmartStatusReq);
    return status;
  }
  QX_U16 kept = inter_Compact<HD_SMART_STATUS>(pHdSmartStatusReq, inter_AnsweredCount(pHdSmartStatusReq),
                                               [](HD_SMART_STATUS& s) { return s.HDID != kUnfilled8; });
  inter_SetNumReturned(pHdSmartStatusReq, kept);
  return QX_STATUS_SUCCESS;
}

namespace {
// Without AES: keep the slots whose disk the by-ID lookup finds.
QX_U8 raidStatusPlain(QX_U8 AdapterID, Info_Request* req, HD_Info_Request& lookup) {
  // Holds the status of the latest disk lookup. It is returned only when no record is left, so an
  // empty answer, which causes no lookup, still counts as success.
  QX_U8 last = QX_STATUS_SUCCESS;
  QX_U16 kept = inter_Compact<HD_RAID_STATUS>(req, inter_AnsweredCount(req), [&](HD_RAID_STATUS& s) {
    return s.HDID != kUnfilled16 && diskExists(AdapterID, s.HDID, lookup, last);
  });
  inter_SetNumReturned(req, kept);
  return kept > 0 ? QX_STATUS_SUCCESS : last;
}

// With AES: complete the list from the disk list, then compare each disk's
// encryption state with its port's.
QX_U8 raidStatusAes(QX_U8 AdapterID, Info_Request* req) {
  RequestHeader h = inter_ReadHeader(req);
  std::vector<QX_U8> list;
  try {
    // The disk list covers the same start index and count as the status request, so it needs room
    // for h.numRequested disk records; the product is formed in size_t and cannot wrap at 16 or 32
    // bits.
    list.assign(sizeof(RequestHeader) + sizeof(HD_Info) * size_t{h.numRequested}, 0);
  } catch (const std::bad_alloc&) {
    return QX_STATUS_NO_MEMORY;
  }
  RequestHeader lh{};
  lh.requestType = QX_REQUEST_LIST;
  lh.startingIndexOrId = h.startingIndexOrId;
  lh.numRequested = h.numRequested;
  inter_WriteHeader(list.data(), lh);
  auto* listReq = reinterpret_cast<Info_Request*>(list.data());
  QX_U8 result = QX_PD_GetHDInfo_Ext(AdapterID, listReq);
  if (result != QX_STATUS_SUCCESS) result = QX_PD_GetHDInfo(AdapterID, listReq);
  // If both disk queries fail, listed is 0: nothing is added, diskOf() finds no disk, the
  // compaction drops all records and the function returns the query's error.
  const QX_U16 listed = result == QX_STATUS_SUCCESS ? inter_AnsweredCount(listReq) : 0;
  auto diskOf = [&](QX_U16 id, HD_Info& out) {
    for (QX_U16 j = 0; j < listed; ++j) {
      HD_Info d = inter_ReadRecord<HD_Info>(list.data(), j);
      if (d.Link.Self.DevID == id) {
        out = d;
        return true;
      }
    }
    return false;
  };

  QX_U16 n = inter_AnsweredCount(req);
  // Appends a free record for each listed disk the answer lacks. With 5 and 7 answered, 5, 6 and 7
  // listed and room for 4, the result is 5, 7, 6. The limit h.numRequested keeps the writes inside
  // the caller's buffer, and as n grows with each addition, an ID listed twice is added once.
  for (QX_U16 j = 0; j < listed && n < h.numRequested; ++j) {
    const QX_U16 id = inter_ReadRecord<HD_Info>(list.data(), j).Link.Self.DevID;
    bool present = false;
    for (QX_U16 i = 0; i < n && !present; ++i) present = inter_ReadRecord<HD_RAID_STATUS>(req, i).HDID == id;
    if (present) continue;
    HD_RAID_STATUS added{};
    added.HDID = id;
    added.Status = QX_HD_ROLE_FREE;
    inter_WriteRecord(req, n++, added);
  }
  QX_U16 kept = inter_Compact<HD_RAID_STATUS>(req, n, [&](HD_RAID_STATUS& s) {
    HD_Info d;
    // Also removes answered records whose ID is not in the disk list, which the later pass relies
    // on.
    return diskOf(s.HDID, d) && usableDisk(d);
  });
  inter_SetNumReturned(req, kept);
  RequestHeader answered = inter_ReadHeader(req);
  // The merged list follows the disk list's window, so the next page has to start where the disk
  // list stopped.
  answered.nextStartingIndex = inter_ReadHeader(list.data()).nextStartingIndex;
  inter_WriteHeader(req, answered);

  for (QX_U16 i = 0; i < kept; ++i) {
    HD_RAID_STATUS s = inter_ReadRecord<HD_RAID_STATUS>(req, i);
    HD_Info d{};
    // The result needs no test: the compaction kept only records whose disk this search finds.
    diskOf(s.HDID, d);
    QX_U8 aesEnable = 0;
    result = inter_GetPortAesState(AdapterID, d.Link.Parent.PhyID[0], aesEnable);
    // A port whose state cannot be read is treated as having encryption off.
    if (result != QX_STATUS_SUCCESS) aesEnable = 0;
    // Packed, so the record follows the header without padding, as in the larger request buffers.
    struct {
      RequestHeader header;
      HD_CONFIG config;
    } QX_PACKED one{};
    one.header.requestType = QX_REQUEST_BY_ID;
    one.header.startingIndexOrId = s.HDID;
    one.header.numRequested = 1;
    result = QX_PD_GetConfig(AdapterID, reinterpret_cast<Info_Request*>(&one));
    // Without a configuration there is nothing to compare, so the record stays in the list without
    // the mismatch flag.
    if (result != QX_STATUS_SUCCESS) continue;
    const QX_U8 crypto = one.config.crypto;
    // With encryption on at the port, both low bits must be set: 3 matches, while 1 and 2 do not.
    // Otherwise bit 0 alone decides, so 1 is a mismatch and 2 is not.
    const bool mismatch = aesEnable == 1 ? (crypto & 3) != 3 : (crypto & 1) != 0;
    if (mismatch) s.Status |= QX_HD_ROLE_CRYPTO_MISMATCH;
    inter_WriteRecord(req, i, s);
  }
  return result;
}
}  // namespace

extern "C" QX_API QX_U8 QX_PD_GetHDRaidStatus(QX_U8 AdapterID, Info_Request* pHdRaidStatusReq) {
  if (family::missing(pHdRaidStatusReq)) return kNoRecord;
  setNumReturnedZero(pHdRaidStatusReq);
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  QX_U8 status = sendList<HD_RAID_STATUS>(adapter, pHdRaidStatusReq, QX_CDB_LOGICAL, kRaidStatus);
  // A failed answer stays a failure: made-up "free" records would hide member disks.
  if (status != QX_STATUS_SUCCESS) {
    setNumReturnedZero(pHdRaidStatusReq);
    return status;
  }
  std::unique_ptr<HD_Info_Request> lookup(new (std::nothrow) HD_Info_Request);
  if (!lookup) return QX_STATUS_FAILURE;
  if (family::infoOf(adapter).AdvancedFeatures & QX_ADV_AES)
    return raidStatusAes(AdapterID, pHdRaidStatusReq);
  return raidStatusPlain(AdapterID, pHdRaidStatusReq, *lookup);
}

extern "C" QX_API QX_U8 QX_PD_GetMBRInfo(QX_U8 AdapterID, HD_MBR_Info* pMBRInfo) {
  if (family::missing(pMBRInfo)) return kNoRecord;
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  // init_PD_GetMBRInfo
  const QX_U8 asked = std::min<QX_U8>(pMBRInfo->HDCount, QX_MBR_MAX_HD);
  std::memset(pMBRInfo->hasMBR, 0, asked);
  Cdb cdb(QX_CDB_LOGICAL, kMbr);
  QX_U8 status = adapter->process(cdb.bytes, pMBRInfo, sizeof(HD_MBR_Info), QX_DATA_BOTH);
  // inter_MapMBRInfo: a count above the table would send readers past its end.
  if (pMBRInfo->HDCount > QX_MBR_MAX_HD) pMBRInfo->HDCount = QX_MBR_MAX_HD;
  for (unsigned i = pMBRInfo->HDCount; i < QX_MBR_MAX_HD; ++i) {
    const QX_U16 none = kUnfilled16;
    std::memcpy(reinterpret_cast<QX_U8*>(pMBRInfo) + offsetof(HD_MBR_Info, HDIDs) + 2 * i, &none, 2);
    pMBRInfo->hasMBR[i] = 0xFF;
  }
  return status;
}

extern "C" QX_API QX_U8 QX_PD_RCT_GetCount(QX_U8 AdapterID, QX_U16 HD_ID, QX_U32* pCount) {
  if (family::missing(pCount)) return kNoRecord;
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  Cdb cdb(QX_CDB_LOGICAL, kRctCount);
  cdb.putU16(2, HD_ID);
  return adapter->process(cdb.bytes, pCount, sizeof(QX_U32), QX_DATA_IN);
}

extern "C" QX_API QX_U8 QX_PD_GetRCT(QX_U8 AdapterID, QX_U16 HD_ID, RCT_Record* pRCT_Record, QX_U32 Count) {
  if (family::missing(pRCT_Record)) return kNoRecord;
  // 16 x Count must not wrap into a short transfer into a large buffer.
  if (Count > 0xFFFFFFFFu / sizeof(RCT_Record)) return QX_STATUS_INVALID_PARAMETER;
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  Cdb cdb(QX_CDB_LOGICAL, kRct);
  cdb.putU16(2, HD_ID);
  return adapter->process(cdb.bytes, pRCT_Record, static_cast<QX_U32>(sizeof(RCT_Record) * Count),
                          QX_DATA_IN);
}

extern "C" QX_API QX_U8 QX_PD_GetBGAStatus(QX_U8 AdapterID, Info_Request* pHdBgaStatusReq) {
  if (family::missing(pHdBgaStatusReq)) return kNoRecord;
  setNumReturnedZero(pHdBgaStatusReq);
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  QX_U8 status = sendList<HD_BGA_STATUS>(adapter, pHdBgaStatusReq, QX_CDB_LOGICAL, kBga);
  if (status != QX_STATUS_SUCCESS) {
    setNumReturnedZero(pHdBgaStatusReq);
    return status;
  }
  QX_U16 kept = inter_Compact<HD_BGA_STATUS>(pHdBgaStatusReq, inter_AnsweredCount(pHdBgaStatusReq),
                                             [](HD_BGA_STATUS& b) { return b.Status != 0xFF; });
  inter_SetNumReturned(pHdBgaStatusReq, kept);
  return QX_STATUS_SUCCESS;
}

extern "C" QX_API QX_U8 QX_PD_OEMData(QX_U8 AdapterID, PD_OEM_Data* data) {
  if (family::missing(data)) return kNoRecord;
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  if (!(family::infoOf(adapter).AdvancedFeatures & QX_ADV_OEM_DATA)) return QX_STATUS_NOT_SUPPORTED;
  // The answer comes back in place: never let the adapter write past the 48-byte block.
  const QX_U16 length = data->cbSize;
  if (length == 0 || length > sizeof(PD_OEM_Data)) return QX_STATUS_INVALID_PARAMETER;
  Cdb cdb(QX_CDB_PD, kOemData);
  cdb.putU16(2, data->ID);
  return adapter->process(cdb.bytes, data, length, QX_DATA_BOTH);
}
