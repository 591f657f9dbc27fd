// The block family: extents of physical disks that VDs are built of (group 0xF2).
#include <qxapi/blk.h>
#include <qxapi/driver.h>
#include <qxapi/status.h>

#include <cstring>

#include "interface/familyFrame.h"
#include "interface/pdInternal.h"

using namespace qx;
using qx::family::Cdb;

namespace {
// Lists blocks, and the blocks that lie on each disk, by passing the caller's request buffer to
// the adapter and tidying the answer in place. Both queries zero the returned count first, hold a
// CallGuard while they use the adapter, send through inter_SendFittedRequest and then close the
// gaps left by empty records. Block records also pass through inter_MapBlockInfo, which turns
// block counts into KiB.
constexpr QX_U8 kGetInfo = 0x00;
constexpr QX_U8 kGetHDBlock = 0x01;
constexpr QX_U16 kNoBlock = 0x00FF;
}  // namespace

namespace qx {

// Rewrites the record in place, so it may run just once per record: a second pass would take KiB
// for blocks. With Size 2048, a reserve of 48 and 512-byte blocks, the 2000 usable blocks become
// 1000 KiB.
void inter_MapBlockInfo(QX_U8 /*adapterId*/, BLOCK_INFO& b) {
  const unsigned long long size = inter_FromU64(b.Size);
  const unsigned long long reserve = b.ReservedSpaceForMigration;
  // A reserve larger than the block leaves nothing usable, not a wrapped-around giant.
  unsigned long long usable = size > reserve ? size - reserve : 0;
  // Must precede the three conversions, which all depend on this size; zero or any other value
  // below 1024 counts as 512.
  if (b.BlockSize < 1024) b.BlockSize = 512;
  b.Size = inter_ToU64(inter_BlocksToKiB(usable, b.BlockSize));
  b.ReservedSpaceForMigration = static_cast<QX_U32>(inter_BlocksToKiB(reserve, b.BlockSize));
  b.StartLBA = inter_ToU64(inter_BlocksToKiB(inter_FromU64(b.StartLBA), b.BlockSize));
}

}  // namespace qx

extern "C" QX_API QX_U8 QX_BLK_GetInfo(QX_U8 adapterId, Info_Request* pBlkInfoReq) {
  if (family::missing(pBlkInfoReq)) return QX_STATUS_FAILURE;
  inter_SetNumReturned(pBlkInfoReq, 0);
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  const QX_U16 maxBlock = adapter->getMaxBlock();
  Cdb cdb(QX_CDB_BLOCK, kGetInfo);
  QX_U8 status = inter_SendFittedRequest(adapter, pBlkInfoReq, sizeof(BLOCK_INFO), cdb.bytes,
                                         [&](const RequestHeader& h) -> QX_U8 {
                                           const QX_U16 start = h.startingIndexOrId;
                                           return start >= maxBlock ? QX_STATUS_INVALID_START : 0;
                                         });
  if (status != QX_STATUS_SUCCESS) {
    inter_SetNumReturned(pBlkInfoReq, 0);
    return status;
  }
  QX_U16 n = inter_AnsweredCount(pBlkInfoReq);
  if (n > maxBlock) n = maxBlock;
  QX_U16 kept = inter_Compact<BLOCK_INFO>(pBlkInfoReq, n, [&](BLOCK_INFO& b) {
    if (b.Flags == 0) return false;
    inter_MapBlockInfo(adapterId, b);
    return true;
  });
  inter_SetNumReturned(pBlkInfoReq, kept);
  return QX_STATUS_SUCCESS;
}

extern "C" QX_API QX_U8 QX_BLK_GetHDBlock(QX_U8 adapterId, Info_Request* pHdBlkInfoReq) {
  if (family::missing(pHdBlkInfoReq)) return QX_STATUS_FAILURE;
  inter_SetNumReturned(pHdBlkInfoReq, 0);
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  const QX_U16 asked = inter_ReadHeader(pHdBlkInfoReq).numRequested;
  for (QX_U16 i = 0; i < asked; ++i) {
    HD_Block_Info slot = inter_ReadRecord<HD_Block_Info>(pHdBlkInfoReq, i);
    slot.BlkCount = 0;
    for (unsigned j = 0; j < QX_HD_MAX_BLOCKS; ++j) slot.BlockIDs[j] = kNoBlock;
    inter_WriteRecord(pHdBlkInfoReq, i, slot);
  }
  Cdb cdb(QX_CDB_BLOCK, kGetHDBlock);
  QX_U8 status = inter_SendFittedRequest(adapter, pHdBlkInfoReq, sizeof(HD_Block_Info), cdb.bytes,
                                         [](const RequestHeader&) { return QX_U8{0}; });
  if (status != QX_STATUS_SUCCESS) {
    inter_SetNumReturned(pHdBlkInfoReq, 0);
    return status;
  }
  const QX_U16 maxHD = family::infoOf(adapter).MaxHD_Ext;
  QX_U16 kept = 0;
  const QX_U16 n = inter_AnsweredCount(pHdBlkInfoReq);
  for (QX_U16 i = 0; i < n && kept < maxHD; ++i) {
    HD_Block_Info slot = inter_ReadRecord<HD_Block_Info>(pHdBlkInfoReq, i);
    if (slot.Type == 0) continue;
    inter_WriteRecord(pHdBlkInfoReq, kept++, slot);
  }
  inter_SetNumReturned(pHdBlkInfoReq, kept);
  return QX_STATUS_SUCCESS;
}
