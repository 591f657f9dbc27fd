// AES encryption of the adapter ports (group 0xF7, and F3 0D): key entries,
// port configuration, links, with the checks that keep disks in use safe.
#include <qxapi/adapter.h>
#include <qxapi/aes.h>
#include <qxapi/blk.h>
#include <qxapi/driver.h>
#include <qxapi/osDisk.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "function/osCheck/osCheck.h"
#include "interface/familyFrame.h"
#include "interface/pdInternal.h"
#include "transfer/share/dataPackage.h"

using namespace qx;
using qx::family::Cdb;

namespace {
constexpr QX_U8 kGetEntryInfo = 0x00;
constexpr QX_U8 kSetLink = 0x01;
constexpr QX_U8 kClearLink = 0x02;
constexpr QX_U8 kGetPortConfig = 0x03;
constexpr QX_U8 kSetPortConfig = 0x04;
constexpr QX_U8 kGetEntryConfig = 0x05;
constexpr QX_U8 kSetEntryConfig = 0x06;
constexpr QX_U8 kVerifyKey = 0x07;
constexpr QX_U8 kChangePwd = 0x08;
constexpr QX_U8 kOnlyGetPortInfo = 0x09;
constexpr QX_U8 kOnlyGetEntryInfo = 0x0A;
constexpr QX_U8 kForcePDOnline = 0x0D;
constexpr QX_U16 kDefaultDisksPerPage = 128;
constexpr QX_U16 kDefaultBlocksPerPage = 512;
// Pages of a walk a firmware may answer before it counts as never ending.
constexpr unsigned kMaxPages = 0x10000;
// The family's answer for a NULL request or record.
constexpr QX_U8 kNoRecord = QX_STATUS_FAILURE;

bool hasAes(AdapterData* adapter) { return (family::infoOf(adapter).AdvancedFeatures & QX_ADV_AES) != 0; }

// The common frame: 13 for a number that names no adapter, 19 without the AES feature.
QX_U8 aesAdapter(family::Target& target, QX_U8 adapterId) {
  if (!target.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  if (!hasAes(target.adapter)) return QX_STATUS_NOT_SUPPORTED;
  return QX_STATUS_SUCCESS;
}

QX_U8 direct(QX_U8 adapterId, const Cdb& cdb, void* data, QX_U32 length, QX_U8 dataFlow) {
  family::Target target;
  if (QX_U8 status = aesAdapter(target, adapterId)) return status;
  return target.adapter->process(cdb.bytes, data, length, dataFlow);
}

QX_U8 sendList(AdapterData* adapter, Info_Request* req, QX_U8 sub, QX_U32 recordSize) {
  inter_SetNumReturned(req, 0);
  const QX_U32 length =
      static_cast<QX_U32>(sizeof(RequestHeader)) + recordSize * inter_ReadHeader(req).numRequested;
  Cdb cdb(QX_CDB_AES, sub);
  return inter_SendRequest(adapter, req, length, cdb.bytes, recordSize);
}

QX_U8 list(QX_U8 adapterId, Info_Request* req, QX_U8 sub, QX_U32 recordSize) {
  inter_SetNumReturned(req, 0);
  family::Target target;
  if (QX_U8 status = aesAdapter(target, adapterId)) return status;
  return sendList(target.adapter, req, sub, recordSize);
}

// The "Only" lists take the adapter without the count check: a number that names none gets the null
// adapter, which has no feature bits.
QX_U8 onlyList(QX_U8 adapterId, Info_Request* req, QX_U8 sub) {
  inter_SetNumReturned(req, 0);
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  if (!hasAes(adapter)) return QX_STATUS_NOT_SUPPORTED;
  return sendList(adapter, req, sub, 8);
}

// Records per page of @recordSize bytes within the adapter's transfer limit, @fallback without one.
QX_U16 perPage(AdapterData* adapter, size_t recordSize, QX_U16 fallback) {
  const size_t kib = family::infoOf(adapter).MaxBufferSize;
  if (kib == 0) return fallback;
  const size_t n = (kib * 1024 - sizeof(RequestHeader)) / recordSize;
  return static_cast<QX_U16>(std::clamp<size_t>(n, 1, 1024));
}

// A zeroed request buffer for @n records of @size bytes; empty when it cannot be allocated.
std::unique_ptr<QX_U8[]> allocRequest(QX_U16 n, size_t size) {
  return std::unique_ptr<QX_U8[]>(new (std::nothrow) QX_U8[sizeof(RequestHeader) + size * n]());
}

void prepare(QX_U8* buf, QX_U16 start, QX_U16 n) {
  RequestHeader h{};
  h.requestType = QX_REQUEST_LIST;
  h.startingIndexOrId = start;
  h.numRequested = n;
  h.nextStartingIndex = QX_NO_MORE_ENTRIES;
  inter_WriteHeader(buf, h);
}

// True when a walk's next page is the end, and @ok false when the firmware's paging does not advance.
bool lastPage(const RequestHeader& h, QX_U16 start, bool& ok) {
  ok = true;
  if (h.nextStartingIndex == QX_NO_MORE_ENTRIES) return true;
  if (h.nextStartingIndex <= start) ok = false;
  return !ok;
}

// The IDs of every disk whose AES port (Link.Parent.PhyID[0]) is @port, through all pages of the
// extended list (the basic list when that fails; an extended answer of 55 is usable as it stands).
// A failure is returned; nothing is then known of the port.
QX_U8 disksOnPort(QX_U8 adapterId, AdapterData* adapter, QX_U8 port, std::vector<QX_U16>& ids,
                  QX_U8 noMemory) {
  const QX_U16 n = perPage(adapter, sizeof(HD_Info), kDefaultDisksPerPage);
  std::unique_ptr<QX_U8[]> buf = allocRequest(n, sizeof(HD_Info));
  if (!buf) return noMemory;
  auto* req = reinterpret_cast<Info_Request*>(buf.get());
  QX_U16 start = 0;
  for (unsigned page = 0; page < kMaxPages; ++page) {
    prepare(buf.get(), start, n);
    QX_U8 status = QX_PD_GetHDInfo_Ext(adapterId, req);
    if (status != QX_STATUS_SUCCESS && status != QX_ADAPTER_STATUS_EXT_INFO_USABLE) {
      prepare(buf.get(), start, n);
      status = QX_PD_GetHDInfo(adapterId, req);
      if (status != QX_STATUS_SUCCESS) return status;
    }
    const RequestHeader h = inter_ReadHeader(buf.get());
    const QX_U16 answered = inter_AnsweredCount(buf.get());
    for (QX_U16 i = 0; i < answered; ++i) {
      const HD_Info d = inter_ReadRecord<HD_Info>(buf.get(), i);
      if (d.Link.Self.DevType != 0 && d.Link.Parent.PhyID[0] == port) ids.push_back(d.Link.Self.DevID);
    }
    bool ok = true;
    if (lastPage(h, start, ok)) return ok ? QX_STATUS_SUCCESS : QX_STATUS_FAILURE;
    start = h.nextStartingIndex;
  }
  return QX_STATUS_FAILURE;
}

// True when one of @disks holds a block in use by a VD. A block list that cannot be read counts as
// "in use" with its status in @status; an adapter without blocks (12 for the first page, 19 without
// RAID) holds none.
bool holdsBlockInUse(QX_U8 adapterId, AdapterData* adapter, const std::vector<QX_U16>& disks, QX_U8& status) {
  status = QX_STATUS_SUCCESS;
  if (disks.empty()) return false;
  const QX_U16 m = perPage(adapter, sizeof(BLOCK_INFO), kDefaultBlocksPerPage);
  std::unique_ptr<QX_U8[]> buf = allocRequest(m, sizeof(BLOCK_INFO));
  if (!buf) {
    status = QX_STATUS_NO_MEMORY;
    return true;
  }
  auto* req = reinterpret_cast<Info_Request*>(buf.get());
  QX_U16 start = 0;
  for (unsigned page = 0; page < kMaxPages; ++page) {
    std::memset(buf.get(), 0, sizeof(RequestHeader) + sizeof(BLOCK_INFO) * m);
    prepare(buf.get(), start, m);
    const QX_U8 listed = QX_BLK_GetInfo(adapterId, req);
    if (listed == QX_STATUS_NOT_SUPPORTED || (listed == QX_STATUS_INVALID_START && start == 0)) return false;
    if (listed != QX_STATUS_SUCCESS) {
      status = listed;
      return true;
    }
    const RequestHeader h = inter_ReadHeader(buf.get());
    const QX_U16 answered = inter_AnsweredCount(buf.get());
    for (QX_U16 i = 0; i < answered; ++i) {
      const BLOCK_INFO b = inter_ReadRecord<BLOCK_INFO>(buf.get(), i);
      if ((b.Flags & QX_BLOCK_IN_USE) && std::find(disks.begin(), disks.end(), b.HDID) != disks.end())
        return true;
    }
    bool ok = true;
    if (lastPage(h, start, ok)) {
      if (!ok) status = QX_STATUS_FAILURE;
      return !ok;
    }
    start = h.nextStartingIndex;
  }
  status = QX_STATUS_FAILURE;
  return true;
}

}  // namespace

namespace qx {

// Does the disk on @port_id hold a block in use? What cannot be told counts as "yes", with the
// failure's status in @status (4 when a working request cannot be allocated).
bool isMemberDisk(QX_U8 adapterId, AdapterData* adapter, QX_U8 port_id, QX_U8& status) {
  std::vector<QX_U16> disks;
  status = disksOnPort(adapterId, adapter, port_id, disks, QX_STATUS_NO_MEMORY);
  if (status != QX_STATUS_SUCCESS) return true;
  return holdsBlockInUse(adapterId, adapter, disks, status);
}

QX_U8 inter_GetPortAesState(QX_U8 AdapterID, QX_U8 port, QX_U8& aesEnable) {
  aesEnable = 0;
  struct {
    RequestHeader header;
    AES_Port_Config config;
  } QX_PACKED one{};
  one.header.requestType = QX_REQUEST_BY_ID;
  one.header.startingIndexOrId = port;
  one.header.numRequested = 1;
  const QX_U8 status = QX_AES_GetPortConfig(AdapterID, reinterpret_cast<Info_Request*>(&one));
  if (status == QX_STATUS_SUCCESS) aesEnable = one.config.aes_enable;
  return status;
}

}  // namespace qx

extern "C" QX_API QX_U8 QX_AES_GetEntryInfo(QX_U8 adapterId, aes_entry_info* pInfo) {
  if (family::missing(pInfo)) return kNoRecord;
  return direct(adapterId, Cdb(QX_CDB_AES, kGetEntryInfo), pInfo, sizeof(aes_entry_info), QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_AES_SetLink(QX_U8 adapterId, entry_link* pLink) {
  if (family::missing(pLink)) return kNoRecord;
  family::Target target;
  if (QX_U8 status = aesAdapter(target, adapterId)) return status;
  QX_U8 status = QX_STATUS_SUCCESS;
  // Callers test for 13 on a port whose disk is in use; a check that failed keeps its own status.
  if (isMemberDisk(adapterId, target.adapter, pLink->port_id, status))
    return status != QX_STATUS_SUCCESS ? status : QX_STATUS_NO_ADAPTER;
  Cdb cdb(QX_CDB_AES, kSetLink);
  cdb.bytes[15] = 1;
  return target.adapter->process(cdb.bytes, pLink, sizeof(entry_link), QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_AES_ClearLink(QX_U8 adapterId, QX_U8 PortID) {
  Cdb cdb(QX_CDB_AES, kClearLink);
  cdb.bytes[2] = PortID;
  cdb.bytes[15] = 1;
  return direct(adapterId, cdb, nullptr, 0, QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_AES_GetPortConfig(QX_U8 adapterId, Info_Request* pPortConfigReq) {
  if (family::missing(pPortConfigReq)) return kNoRecord;
  return list(adapterId, pPortConfigReq, kGetPortConfig, sizeof(AES_Port_Config));
}

extern "C" QX_API QX_U8 QX_AES_SetPortConfig(QX_U8 adapterId, AES_Port_Config* pAESPortCfg) {
  if (family::missing(pAESPortCfg)) return kNoRecord;
  family::Target target;
  if (QX_U8 status = aesAdapter(target, adapterId)) return status;
  AdapterData* adapter = target.adapter;
  std::vector<QX_U16> disks;
  // A port whose disks cannot be listed is not known to be safe.
  if (QX_U8 status =
          disksOnPort(adapterId, adapter, pAESPortCfg->port_id, disks, QX_STATUS_AES_PORT_NOT_EVALUATED))
    return status;
  if (!(family::infoOf(adapter).AdvancedFeatures & QX_ADV_AES_PORT))
    for (QX_U16 disk : disks)
      if (QX_U8 refused = inter_OSGuard(adapterId, QX_OS_CHECK_HD, 1, &disk)) return refused;
  QX_U8 status = QX_STATUS_SUCCESS;
  if (holdsBlockInUse(adapterId, adapter, disks, status))
    return status != QX_STATUS_SUCCESS ? status : QX_STATUS_DISK_MIX;
  Cdb cdb(QX_CDB_AES, kSetPortConfig);
  return adapter->process(cdb.bytes, pAESPortCfg, sizeof(AES_Port_Config), QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_AES_GetEntryConfig(QX_U8 adapterId, Info_Request* pEntryConfigReq) {
  if (family::missing(pEntryConfigReq)) return kNoRecord;
  return list(adapterId, pEntryConfigReq, kGetEntryConfig, sizeof(AES_Entry_Config));
}

extern "C" QX_API QX_U8 QX_AES_SetEntryConfig(QX_U8 adapterId, AES_Entry_Config* pAESEntryCfg) {
  if (family::missing(pAESEntryCfg)) return kNoRecord;
  return direct(adapterId, Cdb(QX_CDB_AES, kSetEntryConfig), pAESEntryCfg, sizeof(AES_Entry_Config),
                QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_AES_VerifyKey(QX_U8 adapterId, AES_Entry_Verify* pAESEntryVerify) {
  if (family::missing(pAESEntryVerify)) return kNoRecord;
  return direct(adapterId, Cdb(QX_CDB_AES, kVerifyKey), pAESEntryVerify, sizeof(AES_Entry_Verify),
                QX_DATA_BOTH);
}

extern "C" QX_API QX_U8 QX_AES_ChangePwd(QX_U8 adapterId, AES_Change_Passwd* pAESChangePwd) {
  if (family::missing(pAESChangePwd)) return kNoRecord;
  return direct(adapterId, Cdb(QX_CDB_AES, kChangePwd), pAESChangePwd, sizeof(AES_Change_Passwd),
                QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_AES_ForcePDOnline(QX_U8 adapterId, AES_Entry_Config* AESEntry, QX_U8 PDID,
                                             QX_U8 percentage) {
  if (family::missing(AESEntry)) return kNoRecord;
  Cdb cdb(QX_CDB_PD, kForcePDOnline);
  cdb.bytes[2] = PDID;
  cdb.bytes[3] = 1;
  cdb.bytes[4] = percentage;
  return direct(adapterId, cdb, AESEntry, sizeof(AES_Entry_Config), QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_AES_OnlyGetPortInfo(QX_U8 adapterId, Info_Request* pPortInfo) {
  if (family::missing(pPortInfo)) return kNoRecord;
  return onlyList(adapterId, pPortInfo, kOnlyGetPortInfo);
}

extern "C" QX_API QX_U8 QX_AES_OnlyGetEntryInfo(QX_U8 adapterId, Info_Request* pEntryInfo) {
  if (family::missing(pEntryInfo)) return kNoRecord;
  return onlyList(adapterId, pEntryInfo, kOnlyGetEntryInfo);
}
