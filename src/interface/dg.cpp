// The disk-group family: DG lists and settings, creating or modifying a DG
// and a VD inside one, deleting a DG (group 0xF1).
#include <qxapi/adapter.h>
#include <qxapi/dg.h>
#include <qxapi/driver.h>
#include <qxapi/osDisk.h>
#include <qxapi/scsi.h>
#include <qxapi/status.h>
#include <qxapi/vd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "function/osCheck/osCheck.h"
#include "interface/dgInternal.h"
#include "interface/familyFrame.h"
#include "interface/pdInternal.h"
#include "interface/vdInternal.h"

using namespace qx;
using qx::family::Cdb;

namespace {
// Reads, creates, modifies and deletes disk groups, and creates or modifies VDs inside them. The
// list queries mark the slots of the caller's buffer as unfilled, send it, and count records up to
// the first mark still standing. The create calls work on a CallerRecord copy: they derive the
// fields that follow from the RAID level, check values in the caller's units, convert them to
// blocks, send, and convert the resulting size to KiB. Checks must come before conversion, since
// both use the same fields. Deletion first runs the OS check on the group's VDs.
constexpr QX_U8 kCreateOrModifyDg = 0x1F;
constexpr QX_U8 kCreateOrModifyVd = 0x20;
constexpr QX_U8 kDeleteDg = 0x21;
constexpr QX_U8 kGetInfo = 0x22;
constexpr QX_U8 kGetConfig = 0x2A;
constexpr QX_U8 kSetConfig = 0x2B;
// Equals two 0xFF bytes, so the memset fills of the ID arrays in QX_DG_GetInfo produce this same
// mark in each 16-bit entry.
constexpr QX_U16 kUnfilled = 0xFFFF;
// MiB values from here on overflow 64 bits when turned into bytes.
constexpr unsigned long long kSizeLimitMiB = 1ull << 44;

// A caller's name field as a terminated string for the platform's name check.
bool nameAccepted(const QX_U8 (&field)[16]) {
  // One byte longer than the field, so a name that uses all 16 bytes still ends in a zero.
  char name[17] = {};
  std::memcpy(name, field, sizeof field);
  return onlycharandnum(name);
}

// A by-ID request for one DG record.
struct QX_PACKED OneDG {
  // Packed so that the record follows the header without a gap, because inter_ReadDG passes the
  // whole as a PInfo_Request.
  RequestHeader header;
  DG_Info info;
};
static_assert(sizeof(OneDG) == 704, "one DG request");

// With either status the record holds a size in blocks that the create calls must turn into KiB;
// after any other status they leave Size alone.
bool sizeAdjustedOrDone(QX_U8 status) {
  return status == QX_STATUS_SUCCESS || status == QX_ADAPTER_STATUS_SIZE_CONVERTED;
}
}  // namespace

namespace qx {

// Works in place and takes block counts, so a record that has been through it once must not go
// through it again. QX_DG_GetInfo applies it to each record it returns, which is why users of
// inter_ReadDG already see KiB.
void inter_MapDGInfo(QX_U8 AdapterID, DG_Info& d) {
  d.AdapterID = AdapterID;
  if (d.BlockSize < 1024) d.BlockSize = 512;
  const QX_U32 bs = d.BlockSize;
  d.TotalManagedSpace = inter_ToU64(inter_BlocksToKiB(inter_FromU64(d.TotalManagedSpace), bs));
  d.RemainingManagedSpace = inter_ToU64(inter_BlocksToKiB(inter_FromU64(d.RemainingManagedSpace), bs));
  d.SmallestAvailablePDSize = inter_ToU64(inter_BlocksToKiB(inter_FromU64(d.SmallestAvailablePDSize), bs));
  // The adapter's slot count is also capped by the array length, so a larger count cannot run past
  // VDSlotSize.
  for (unsigned i = 0; i < d.VDSlotCount && i < QX_DG_MAX_VD_SLOTS; ++i)
    d.VDSlotSize[i] = inter_ToU64(inter_BlocksToKiB(inter_FromU64(d.VDSlotSize[i]), bs));
  // Both branches yield KiB without a fraction in the factor: 128 blocks of 512 bytes are divided
  // by 2 and give 64, while 16 blocks of 4096 bytes are multiplied by 4 and also give 64.
  d.StripeBlockSize = bs <= 1024 ? static_cast<QX_U16>(d.StripeBlockSize / (1024 / bs))
                                 : static_cast<QX_U16>(d.StripeBlockSize * (bs >> 10));
  if (d.BgaType == 1) d.Status = 1;
}

// Judges RAID 60 per sub-VD and RAID 6 as a whole. RAID 60 with 2 sub-VDs, 8 disks and 4 parity
// disks gives 2 parity in 4 disks, which passes if the adapter allows 2; with 6 disks it gives 2
// in 3, and 3 / 2 = 1 is below 2, so it is refused. The caller must have checked that the adapter
// exists.
QX_U8 inter_Check_RAID6_Param(QX_U8 RaidMode, QX_U8 SubVDCount, QX_U8 NumParityDisk, QX_U8 PDCount,
                              QX_U8 adapterId) {
  unsigned parity = NumParityDisk, disks = PDCount;
  if (RaidMode == QX_RAID_60) {
    // Keeps the remainder and the two divisions below from dividing by zero.
    if (SubVDCount == 0) return QX_STATUS_MEMBER_COUNT;
    if (NumParityDisk % SubVDCount != 0) return QX_STATUS_PARITY_COUNT;
    parity = NumParityDisk / SubVDCount;
    disks = PDCount / SubVDCount;
  }
  CallGuard guard;
  const Adapter_Info info = family::infoOf(family::adapterOf(guard, adapterId));
  if (parity > info.MaxParityDisks || parity <= 1) return QX_STATUS_PARITY_COUNT;
  // QX_CreateOrModify_VD passes 0 disks, so for a VD the parity count alone is judged.
  if (disks == 0) return QX_STATUS_SUCCESS;
  return disks / 2 < parity ? QX_STATUS_PARITY_COUNT : QX_STATUS_SUCCESS;
}

// The product fits 32 bits even for a stripe of 65535 KiB. At 512 bytes per block, 64 KiB gives
// 128 blocks, 32767 KiB gives 65534 and still fits, and 32768 KiB gives 65536 and is refused. The
// output stays untouched on refusal; blockSize must not be zero.
bool inter_StripeToBlocks(QX_U16 stripeKiB, QX_U32 blockSize, QX_U16& blocks) {
  const QX_U32 b = (QX_U32{stripeKiB} * 1024) / blockSize;
  if (b > 0xFFFF) return false;
  blocks = static_cast<QX_U16>(b);
  return true;
}

bool inter_SizeToBlocks(unsigned long long sizeMiB, QX_U32 blockSize, unsigned long long& blocks) {
  if (sizeMiB >= kSizeLimitMiB) return false;
  // The limit above keeps the shift within 64 bits, as 2^44 MiB would be 2^64 bytes. 1024 MiB in
  // 512-byte blocks gives 2097152.
  blocks = (sizeMiB << 20) / blockSize;
  return true;
}

// PDCount must already be within QX_DG_MAX_PD, the length of the local ID array. The status is
// that of the first check to fail.
QX_U8 inter_CHKDGCreate(QX_U8 adapterId, CreateOrModify_DG_Param& p) {
  if (!nameAccepted(p.Name)) return QX_STATUS_NAME_REJECTED;
  QX_U16 ids[QX_DG_MAX_PD];
  std::memcpy(ids, p.PDIDs, sizeof ids);
  QX_U32 blockSize = 512;
  if (QX_U8 status = CheckUsabePdAndGetBlockSize(adapterId, p.PDCount, ids, &blockSize)) return status;
  // Replaces whatever the caller gave; inter_MapDGCreate divides by this value, so it has to run
  // after this check.
  p.BlockSize = blockSize;
  return inter_OSGuard(adapterId, QX_OS_CHECK_HD, p.PDCount, ids);
}

QX_U8 inter_MapDGCreate(QX_U8 /*adapterId*/, CreateOrModify_DG_Param& p) {
  if (p.RaidMode == QX_RAID_10 || p.RaidMode == QX_RAID_1_ODD) p.RaidMode = QX_RAID_1;
  if (p.BlockSize < 1024) p.BlockSize = 512;
  QX_U16 stripe = 0;
  unsigned long long size = 0;
  // A stripe or a size the wire's fields cannot hold is refused, not cut.
  if (!inter_StripeToBlocks(p.StripeBlockSize, p.BlockSize, stripe)) return QX_STATUS_INVALID_PARAMETER;
  if (!inter_SizeToBlocks(inter_FromU64(p.Size), p.BlockSize, size)) return QX_STATUS_INVALID_PARAMETER;
  // Stored once both conversions have succeeded, so a refusal never leaves one field in blocks and
  // the other in the caller's units.
  p.StripeBlockSize = stripe;
  p.Size = inter_ToU64(size);
  return QX_STATUS_SUCCESS;
}

// Expects Size still in MiB, so it must run before inter_Map_LD_Create. Size 0 passes every size
// rule.
QX_U8 inter_CHK_LD_Create(QX_U8 /*adapterId*/, CreateOrModify_VD_Param& p) {
  if (!nameAccepted(p.Name)) return QX_STATUS_NAME_REJECTED;
  const unsigned long long size = inter_FromU64(p.Size);
  if (size >= 1 && size <= 99) return QX_STATUS_INVALID_PARAMETER;
  // The masked bits may name one setting at most: 0x01 and 0x08 pass alone, but 0x09 is refused.
  const QX_U8 cache = p.CachePolicy & QX_LD_CACHE_MASK;
  if (cache != 0 && cache != 0x01 && cache != 0x08) return QX_STATUS_INVALID_PARAMETER;
  // A size below the rounding step is refused: 999 MiB fails with the 1000 scheme, while 1000
  // passes.
  if (size != 0 && ((p.RoundingScheme == QX_LD_ROUNDING_1000 && size <= 999) ||
                    (p.RoundingScheme == QX_LD_ROUNDING_10000 && size <= 9999)))
    return QX_STATUS_INVALID_PARAMETER;
  return QX_STATUS_SUCCESS;
}

QX_U8 inter_Map_LD_Create(QX_U8 /*adapterId*/, CreateOrModify_VD_Param& p) {
  if (p.BlockSize < 1024) p.BlockSize = 512;
  p.SectorCoefficient = 1;
  QX_U16 stripe = 0;
  unsigned long long size = 0;
  if (!inter_SizeToBlocks(inter_FromU64(p.Size), p.BlockSize, size)) return QX_STATUS_INVALID_PARAMETER;
  if (!inter_StripeToBlocks(p.StripeBlockSize, p.BlockSize, stripe)) return QX_STATUS_INVALID_PARAMETER;
  p.Size = inter_ToU64(size);
  p.StripeBlockSize = stripe;
  if (p.RaidMode == QX_RAID_10 || p.RaidMode == QX_RAID_1_ODD) p.RaidMode = QX_RAID_1;
  // RAID 0 does not go out with option 2; the request is changed to option 0 and not refused.
  if (p.RaidMode == QX_RAID_0 && p.InitializationOption == 2) p.InitializationOption = 0;
  return QX_STATUS_SUCCESS;
}

// Goes through QX_DG_GetInfo, so the record comes back in KiB. Except when the allocation fails,
// out is written even if the read fails, so callers must test the status before they use it.
QX_U8 inter_ReadDG(QX_U8 adapterId, QX_U16 dgId, DG_Info& out) {
  std::unique_ptr<OneDG> one(new (std::nothrow) OneDG);
  if (!one) return QX_STATUS_NO_MEMORY_REQUEST;
  std::memset(one.get(), 0, sizeof *one);
  one->header.requestType = QX_REQUEST_BY_ID;
  one->header.startingIndexOrId = dgId;
  one->header.numRequested = 1;
  const QX_U8 status = QX_DG_GetInfo(adapterId, reinterpret_cast<PInfo_Request>(one.get()));
  std::memcpy(&out, &one->info, sizeof out);
  if (status != QX_STATUS_SUCCESS) return status;
  // A DG the adapter did not answer cannot be judged.
  return one->header.numReturned >= 1 ? QX_STATUS_SUCCESS : QX_STATUS_FAILURE;
}

}  // namespace qx

// Passes when the OS check accepts the group's VDs. A group that cannot be read is refused with
// the error, so deletion does not go ahead on unknown members.
extern "C" QX_API QX_U8 inter_CHKDGVDMember(QX_U8 adapterId, QX_U16 arrayID) {
  DG_Info dg;
  const QX_U8 status = inter_ReadDG(adapterId, arrayID, dg);
  if (status == QX_STATUS_NO_MEMORY_REQUEST) return QX_STATUS_FAILURE;
  if (status != QX_STATUS_SUCCESS) return status;
  // Slots may be sparse: every one of the 32 that names a VD is checked.
  QX_U16 ids[QX_DG_MAX_VD_SLOTS];
  std::memcpy(ids, dg.VDIDs, sizeof ids);
  QX_U16 vds[QX_DG_MAX_VD_SLOTS];
  QX_U8 n = 0;
  // Closes the gaps for the check: 3, 0xFFFF, 7 becomes 3, 7 with n = 2.
  for (QX_U16 id : ids)
    if (id != kUnfilled) vds[n++] = id;
  return inter_OSGuard(adapterId, QX_OS_CHECK_VD, n, vds);
}

extern "C" QX_API QX_U8 QX_DG_GetInfo(QX_U8 adapterId, PInfo_Request pDgInfoReq) {
  if (family::missing(pDgInfoReq)) return QX_STATUS_INVALID_PARAMETER;
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  const QX_U16 asked = inter_ReadHeader(pDgInfoReq).numRequested;
  inter_SetNumReturned(pDgInfoReq, 0);
  QX_U16 fitted = 0;
  Cdb cdb(QX_CDB_LOGICAL, kGetInfo);
  const QX_U8 status =
      inter_SendFittedRequest(t.adapter, pDgInfoReq, sizeof(DG_Info), cdb.bytes, [&](const RequestHeader& h) {
        fitted = h.numRequested;
        for (QX_U16 i = 0; i < fitted; ++i) {
          DG_Info slot = inter_ReadRecord<DG_Info>(pDgInfoReq, i);
          // DGID marks the slot unfilled: a fixed-record adapter claims every slot it was given.
          slot.DGID = kUnfilled;
          std::memset(slot.PDIDs, 0xFF, sizeof slot.PDIDs);
          std::memset(slot.VDIDs, 0xFF, sizeof slot.VDIDs);
          std::memset(slot.SparePDIDs, 0xFF, sizeof slot.SparePDIDs);
          inter_WriteRecord(pDgInfoReq, i, slot);
        }
        return QX_U8{0};
      });
  QX_U16 count = 0;
  if (status == QX_STATUS_SUCCESS) {
    const QX_U16 n = std::min(inter_AnsweredCount(pDgInfoReq), fitted);
    for (; count < n; ++count) {
      DG_Info dg = inter_ReadRecord<DG_Info>(pDgInfoReq, count);
      if (dg.DGID == kUnfilled) break;
      inter_MapDGInfo(adapterId, dg);
      inter_WriteRecord(pDgInfoReq, count, dg);
    }
  }
  inter_SetNumReturned(pDgInfoReq, count);
  inter_SetNumRequested(pDgInfoReq, asked);
  return status;
}

extern "C" QX_API QX_U8 QX_DG_GetConfig(QX_U8 adapterId, PInfo_Request pDgConfigReq) {
  if (family::missing(pDgConfigReq)) return QX_STATUS_INVALID_PARAMETER;
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  const QX_U16 asked = inter_ReadHeader(pDgConfigReq).numRequested;
  inter_SetNumReturned(pDgConfigReq, 0);
  QX_U16 fitted = 0;
  Cdb cdb(QX_CDB_LOGICAL, kGetConfig);
  const QX_U8 status = inter_SendFittedRequest(
      t.adapter, pDgConfigReq, sizeof(DG_CONFIG), cdb.bytes, [&](const RequestHeader& h) {
        fitted = h.numRequested;
        for (QX_U16 i = 0; i < fitted; ++i) {
          DG_CONFIG slot = inter_ReadRecord<DG_CONFIG>(pDgConfigReq, i);
          slot.DGID = kUnfilled;
          inter_WriteRecord(pDgConfigReq, i, slot);
        }
        return QX_U8{0};
      });
  QX_U16 count = 0;
  if (status == QX_STATUS_SUCCESS) {
    const QX_U16 n = std::min(inter_AnsweredCount(pDgConfigReq), fitted);
    while (count < n && inter_ReadRecord<DG_CONFIG>(pDgConfigReq, count).DGID != kUnfilled) ++count;
  }
  inter_SetNumReturned(pDgConfigReq, count);
  inter_SetNumRequested(pDgConfigReq, asked);
  return status;
}

extern "C" QX_API QX_U8 QX_DG_SetConfig(QX_U8 adapterId, QX_U16 DG_ID, PDG_Config pConfig) {
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  if (family::missing(pConfig)) return QX_STATUS_INVALID_PARAMETER;
  // The adapter takes the name as a string.
  pConfig->Name[15] = 0;
  Cdb cdb(QX_CDB_LOGICAL, kSetConfig);
  cdb.putU16(2, DG_ID);
  return t.adapter->process(cdb.bytes, pConfig, sizeof(DG_CONFIG), QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_CreateOrModify_DG(QX_U8 adapterId, PCreateOrModify_DG_Param pParam,
                                             QX_BOOLEAN returnSizeOnly) {
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  // From here on each return, refusals included, writes the working copy back to the caller.
  CallerRecord<CreateOrModify_DG_Param> rec(pParam);
  if (!rec.given()) return QX_STATUS_INVALID_PARAMETER;
  CreateOrModify_DG_Param& p = rec.p;
  const Adapter_Info info = family::infoOf(t.adapter);
  if (info.LogicalDriverMode == 0) return QX_STATUS_NO_RAID;
  if (p.PDCount > info.MaxHD_Ext || p.PDCount > QX_DG_MAX_PD) return QX_STATUS_MEMBER_COUNT;
  // Derived from the level whatever the caller sent, and set before the parity check, which
  // divides by it.
  p.SubVDCount = inter_SubVDsOf(p.RaidMode);
  if (p.RaidMode == QX_RAID_6 || p.RaidMode == QX_RAID_60)
    if (QX_U8 status =
            inter_Check_RAID6_Param(p.RaidMode, p.SubVDCount, p.NumParityDisk, p.PDCount, adapterId))
      return status;
  if (p.RaidMode == QX_RAID_5) p.NumParityDisk = 1;
  if (p.RaidMode == QX_RAID_50) p.NumParityDisk = 2;
  p.Name[15] = 0;
  if (QX_U8 status = inter_CHKDGCreate(adapterId, p)) return status;
  if (QX_U8 status = inter_MapDGCreate(adapterId, p)) return status;
  Cdb cdb(QX_CDB_LOGICAL, kCreateOrModifyDg);
  cdb.bytes[2] = returnSizeOnly ? 1 : 0;
  const QX_U8 status = t.adapter->process(cdb.bytes, &p, sizeof p, QX_DATA_BOTH);
  // The request took MiB but the answer is in KiB: 1024 MiB goes out as 2097152 blocks of 512
  // bytes and, if unchanged, returns as 1048576.
  if (sizeAdjustedOrDone(status)) p.Size = inter_ToU64(inter_BlocksToKiB(inter_FromU64(p.Size), p.BlockSize));
  return status;
}

extern "C" QX_API QX_U8 QX_CreateOrModify_VD(QX_U8 adapterId, PCreateOrModify_VD_Param pParam) {
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  CallerRecord<CreateOrModify_VD_Param> rec(pParam);
  if (!rec.given()) return QX_STATUS_INVALID_PARAMETER;
  CreateOrModify_VD_Param& p = rec.p;
  if (family::infoOf(t.adapter).LogicalDriverMode == 0) return QX_STATUS_NO_RAID;
  p.SubVDCount = inter_SubVDsOf(p.RaidMode);
  if (p.RaidMode == QX_RAID_6 || p.RaidMode == QX_RAID_60)
    if (QX_U8 status = inter_Check_RAID6_Param(p.RaidMode, p.SubVDCount, p.NumParityDisk, 0, adapterId))
      return status;
  if (p.RaidMode == QX_RAID_5) p.NumParityDisk = 1;
  if (p.RaidMode == QX_RAID_50) p.NumParityDisk = 2;
  // Zero means the group's own stripe. inter_ReadDG delivers it in KiB, the unit
  // inter_Map_LD_Create expects, so this must stay ahead of that conversion.
  if (p.StripeBlockSize == 0) {
    DG_Info dg;
    const QX_U8 read = inter_ReadDG(adapterId, p.DGID, dg);
    if (read == QX_STATUS_NO_MEMORY_REQUEST) return QX_STATUS_NO_MEMORY;
    if (read != QX_STATUS_SUCCESS) return QX_STATUS_FAILURE;
    p.StripeBlockSize = dg.StripeBlockSize;
  }
  p.Name[15] = 0;
  if (QX_U8 status = inter_CHK_LD_Create(adapterId, p)) return status;
  if (QX_U8 status = inter_Map_LD_Create(adapterId, p)) return status;
  Cdb cdb(QX_CDB_LOGICAL, kCreateOrModifyVd);
  const QX_U8 status = t.adapter->process(cdb.bytes, &p, sizeof p, QX_DATA_BOTH);
  if (sizeAdjustedOrDone(status)) p.Size = inter_ToU64(inter_BlocksToKiB(inter_FromU64(p.Size), p.BlockSize));
  return status;
}

extern "C" QX_API QX_U8 QX_DG_Delete(QX_U8 adapterId, QX_U16 DG_ID) {
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  // The adapter deletes the DG's VDs with it.
  if (QX_U8 refused = inter_CHKDGVDMember(adapterId, DG_ID)) return refused;
  Cdb cdb(QX_CDB_LOGICAL, kDeleteDg);
  cdb.putU16(2, DG_ID);
  return t.adapter->process(cdb.bytes, nullptr, 0, QX_DATA_OUT);
}
