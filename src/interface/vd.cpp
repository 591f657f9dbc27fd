// The VD query family: VD lists, one VD, status and settings (group 0xF1).
#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/scsi.h>
#include <qxapi/status.h>
#include <qxapi/vd.h>

#include <cstring>
#include <memory>
#include <new>

#include "interface/familyFrame.h"
#include "interface/pdInternal.h"

using namespace qx;
using qx::family::Cdb;

namespace {
constexpr QX_U8 kGetInfo = 0x02;
constexpr QX_U8 kGetTarget = 0x03;
constexpr QX_U8 kGetStatus = 0x05;
constexpr QX_U8 kGetConfig = 0x06;
constexpr QX_U8 kSetConfig = 0x07;
constexpr QX_U8 kCrossInfo = 0x30;
constexpr QX_U16 kNoVd = 255;
// The family's answer for a NULL request or record.
constexpr QX_U8 kNoRecord = QX_STATUS_INVALID_PARAMETER;
// Written into the Status of each slot before sending. A slot that still holds it afterwards was
// not filled by the adapter.
constexpr QX_U8 kUnfilled = QX_LD_STATUS_UNFILLED;
// Sizes between 80 and 100 MiB are reported as 100 MiB.
constexpr unsigned long long kRoundFrom = 81920, kRoundTo = 102400;

// Folds the raw states 3 and 6 into the one offline code; other values pass unchanged.
QX_U8 offlineStatus(QX_U8 status) { return status == 3 || status == 6 ? QX_LD_STATUS_OFFLINE : status; }
}  // namespace

namespace qx {

// Converts one raw record and must run just once on it: the size goes from blocks to KiB and the
// stripe size is rescaled, so a second pass would convert them again.
void inter_MapLDInfo(QX_U8 AdapterID, LD_Info& ld) {
  for (unsigned i = ld.HDCount; i < QX_LD_MAX_BLOCKS; ++i) ld.BlockIDs[i] = kNoVd;
  // After this the block size is 512 or at least 1024, which keeps the divisor 1024 / blockSize
  // below from becoming zero.
  if (ld.BlockSize < 1024) ld.BlockSize = 512;
  ld.SectorCoefficient = 1;
  unsigned long long size = inter_BlocksToKiB(inter_FromU64(ld.Size), ld.BlockSize);
  const QX_U32 blockSize = ld.BlockSize;
  // Turns the stripe size from blocks into KiB. With 512-byte blocks 128 becomes 64 (divided by
  // 2); with 4096-byte blocks 16 becomes 64 (times 4); with 1024 it stays as it is.
  ld.StripeBlockSize = blockSize > 1024 ? static_cast<QX_U16>((blockSize >> 10) * ld.StripeBlockSize)
                                        : static_cast<QX_U16>(ld.StripeBlockSize / (1024 / blockSize));
  ld.BGAStatus &= 0x0F;
  ld.AdapterID = AdapterID;
  // Both limits are exclusive and in KiB: 81920 stays, while 81921 becomes 102400.
  if (size > kRoundFrom && size < kRoundTo) size = kRoundTo;
  ld.Size = inter_ToU64(size);
  if (ld.Status == QX_LD_STATUS_OFFLINE) ld.BGAStatus = 0;
  ld.Status = offlineStatus(ld.Status);
}

// Expects @info as inter_MapLDInfo left it, with the offline states already folded. An offline VD
// shows no background activity; otherwise the state comes from @info and the percentage stays as
// the adapter sent it.
void inter_MapLDStatus(QX_U8 /*AdapterID*/, LD_STATUS& s, const LD_Info& info) {
  s.Status = offlineStatus(s.Status);
  if (info.Status == QX_LD_STATUS_OFFLINE) {
    s.BgaPercentage = 0;
    s.BgaState = 0;
  } else {
    s.BgaState = info.BGAStatus;
  }
}

void inter_MapLDConfig(QX_U8 /*AdapterID*/, LD_Config& c) {
  if (c.Status == 3) c.Status = QX_LD_STATUS_OFFLINE;
}

}  // namespace qx

namespace {
// Marks the first @n slots unfilled: Status at @offset.
void premarkStatus(void* request, size_t recordSize, size_t offset, QX_U16 n) {
  // Writes one byte per record: for record 2 of 16-byte records it is byte 32 + @offset behind the
  // header.
  for (QX_U16 i = 0; i < n; ++i) inter_Entries(request)[i * recordSize + offset] = kUnfilled;
}
}  // namespace

extern "C" QX_API QX_U8 QX_LD_GetInfo(QX_U8 adapterId, Info_Request* pLdInfoReq) {
  if (family::missing(pLdInfoReq)) return kNoRecord;
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  const QX_U16 asked = inter_ReadHeader(pLdInfoReq).numRequested;
  inter_SetNumReturned(pLdInfoReq, 0);
  Cdb cdb(QX_CDB_LOGICAL, kGetInfo);
  QX_U8 status =
      inter_SendFittedRequest(adapter, pLdInfoReq, sizeof(LD_Info), cdb.bytes, [&](const RequestHeader& h) {
        const QX_U16 fitted = h.numRequested;
        for (QX_U16 i = 0; i < fitted; ++i) {
          LD_Info slot = inter_ReadRecord<LD_Info>(pLdInfoReq, i);
          slot.Status = kUnfilled;
          for (unsigned j = 0; j < 32; ++j) slot.BlockIDs[j] = kNoVd;
          inter_WriteRecord(pLdInfoReq, i, slot);
        }
        return QX_U8{0};
      });
  if (status == QX_STATUS_SUCCESS) {
    const QX_U16 n = inter_AnsweredCount(pLdInfoReq);
    QX_U16 count = 0;
    for (; count < n; ++count) {
      LD_Info ld = inter_ReadRecord<LD_Info>(pLdInfoReq, count);
      if (ld.Status == kUnfilled) break;
      inter_MapLDInfo(adapterId, ld);
      inter_WriteRecord(pLdInfoReq, count, ld);
    }
    inter_SetNumReturned(pLdInfoReq, count);
  }
  inter_SetNumRequested(pLdInfoReq, asked);
  return status;
}

extern "C" QX_API QX_U8 QX_LD_GetTargetLDInfo(QX_U8 adapterId, QX_U16 LD_ID, LD_Info* pLDInfo) {
  if (family::missing(pLDInfo)) return kNoRecord;
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  if (LD_ID == kNoVd) return QX_STATUS_INVALID_VD;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  Cdb cdb(QX_CDB_LOGICAL, kGetTarget);
  cdb.putU16(2, LD_ID);
  QX_U8 status = adapter->process(cdb.bytes, pLDInfo, sizeof(LD_Info), QX_DATA_IN);
  if (status == QX_STATUS_SUCCESS) {
    LD_Info ld;
    std::memcpy(&ld, pLDInfo, sizeof ld);
    inter_MapLDInfo(adapterId, ld);
    std::memcpy(pLDInfo, &ld, sizeof ld);
  }
  return status;
}

extern "C" QX_API QX_U8 QX_LD_GetStatus(QX_U8 adapterId, Info_Request* pLdStatusReq) {
  if (family::missing(pLdStatusReq)) return kNoRecord;
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  const QX_U16 asked = inter_ReadHeader(pLdStatusReq).numRequested;
  inter_SetNumReturned(pLdStatusReq, 0);
  Cdb cdb(QX_CDB_LOGICAL, kGetStatus);
  QX_U8 status =
      inter_SendFittedRequest(adapter, pLdStatusReq, sizeof(LD_STATUS), cdb.bytes, [&](const RequestHeader&) {
        premarkStatus(pLdStatusReq, sizeof(LD_STATUS), offsetof(LD_STATUS, Status), asked);
        return QX_U8{0};
      });
  if (status != QX_STATUS_SUCCESS) {
    inter_SetNumRequested(pLdStatusReq, asked);
    return status;
  }
  const QX_U16 n = inter_AnsweredCount(pLdStatusReq);
  struct QX_PACKED OneLD {
    RequestHeader header;
    LD_Info info;
  };
  std::unique_ptr<OneLD> one(new (std::nothrow) OneLD);
  if (!one) {
    inter_SetNumRequested(pLdStatusReq, asked);
    return QX_STATUS_NO_MEMORY;
  }
  const QX_U16 maxVd = adapter->getMaxVD();
  QX_U16 count = 0;
  for (QX_U16 i = 0; i < maxVd && i < n; ++i) {
    LD_STATUS s = inter_ReadRecord<LD_STATUS>(pLdStatusReq, i);
    if (s.Status == kUnfilled) break;
    if (s.LDID >= maxVd) continue;
    std::memset(one.get(), 0, sizeof *one);
    one->header.requestType = QX_REQUEST_BY_ID;
    one->header.startingIndexOrId = s.LDID;
    one->header.numRequested = 1;
    status = QX_LD_GetInfo(adapterId, reinterpret_cast<Info_Request*>(one.get()));
    if (status != QX_STATUS_SUCCESS) break;
    LD_Info info;
    std::memcpy(&info, &one->info, sizeof info);
    inter_MapLDStatus(adapterId, s, info);
    // Kept records move down over the dropped ones.
    inter_WriteRecord(pLdStatusReq, count++, s);
  }
  inter_SetNumReturned(pLdStatusReq, count);
  inter_SetNumRequested(pLdStatusReq, asked);
  return status;
}

extern "C" QX_API QX_U8 QX_LD_GetConfig(QX_U8 adapterId, Info_Request* pLdConfigReq) {
  if (family::missing(pLdConfigReq)) return kNoRecord;
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  const QX_U16 asked = inter_ReadHeader(pLdConfigReq).numRequested;
  inter_SetNumReturned(pLdConfigReq, 0);
  Cdb cdb(QX_CDB_LOGICAL, kGetConfig);
  // Fitted and checked like its siblings: an unfitted request overruns the adapter's transfer limit.
  QX_U8 status = inter_SendFittedRequest(
      adapter, pLdConfigReq, sizeof(LD_Config), cdb.bytes, [&](const RequestHeader& h) {
        premarkStatus(pLdConfigReq, sizeof(LD_Config), offsetof(LD_Config, Status), h.numRequested);
        return QX_U8{0};
      });
  if (status == QX_STATUS_SUCCESS) {
    const QX_U16 n = inter_AnsweredCount(pLdConfigReq);
    const QX_U16 maxVd = adapter->getMaxVD();
    QX_U16 count = 0;
    for (; count < maxVd && count < n; ++count) {
      LD_Config c = inter_ReadRecord<LD_Config>(pLdConfigReq, count);
      if (c.Status == kUnfilled) break;
      inter_MapLDConfig(adapterId, c);
      inter_WriteRecord(pLdConfigReq, count, c);
    }
    inter_SetNumReturned(pLdConfigReq, count);
  }
  inter_SetNumRequested(pLdConfigReq, asked);
  return status;
}

extern "C" QX_API QX_U8 QX_LD_SetConfig(QX_U8 adapterId, QX_U16 LD_ID, LD_Config* pLDConfig) {
  if (family::missing(pLDConfig)) return kNoRecord;
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  if (LD_ID == kNoVd) return QX_STATUS_INVALID_VD;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  // Terminated before the name check reads it.
  pLDConfig->Name[15] = 0;
  char name[16];
  std::memcpy(name, pLDConfig->Name, sizeof name);
  if (!onlycharandnum(name)) return QX_STATUS_NAME_REJECTED;
  Cdb cdb(QX_CDB_LOGICAL, kSetConfig);
  cdb.putU16(2, LD_ID);
  return adapter->process(cdb.bytes, pLDConfig, sizeof(LD_Config), QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_LD_GetCrossInfo(QX_U8 adapterId, Cross_VD_Info* pInfo) {
  if (family::missing(pInfo)) return kNoRecord;
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  const QX_U16 id = pInfo->ID;
  if (id >= family::infoOf(adapter).MaxSSDPerTandrel) return QX_STATUS_NOT_SUPPORTED;
  Cdb cdb(QX_CDB_LOGICAL, kCrossInfo);
  return adapter->process(cdb.bytes, pInfo, sizeof(Cross_VD_Info), QX_DATA_BOTH);
}
