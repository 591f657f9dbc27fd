/*
 * qxapi/blk.h - blocks: the extents of physical disks that VDs are built of
 * (opcode group 0xF2).
 *
 * Ownership: the caller provides the request, a RequestHeader followed by
 * room for numRequested records. On success unfilled slots are dropped and
 * the kept ones moved down; numReturned never exceeds the fitted
 * numRequested. Block extents are in KiB: Size without the migration
 * reserve, StartLBA as a KiB offset.
 *
 * Statuses: 13 no such adapter (also before initialisation, after
 * finalisation and while a rescan runs), 12 a block list started at or beyond the
 * adapter's block count, 19 the adapter has no RAID support, 163/5/6 the
 * request does not fit the adapter (see qxapi/pd.h); any other value is the
 * adapter's own. numReturned is 0 after every failure.
 */
#ifndef QXAPI_BLK_H
#define QXAPI_BLK_H

#include <qxapi/request.h>
#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/* BLOCK_INFO.LDID of a block that belongs to no VD. */
#define QX_BLOCK_NO_VD 0xFF
/* BLOCK_INFO.Flags bit: the block is in use by a VD. */
#define QX_BLOCK_IN_USE 0x02

typedef struct QX_PACKED BLOCK_INFO {
  QX_U16 ID;                        /*  0 */
  QX_U16 HDID;                      /*  2 disk holding the block */
  QX_U16 Flags;                     /*  4 0: slot not filled */
  QX_U16 LDID;                      /*  6 VD using the block; 0xFF: none */
  QX_U8 Status;                     /*  8 */
  QX_U8 Reserved;                   /*  9 */
  QX_U16 BlockSize;                 /* 10 sector size; below 1024 reported as 512 */
  QX_U32 ReservedSpaceForMigration; /* 12 KiB (sectors on the wire) */
  QX_U64 StartLBA;                  /* 16 KiB offset (sector on the wire) */
  QX_U64 Size;                      /* 24 KiB without the reserve (sectors with it on the wire) */
} BLOCK_INFO, *PBLOCK_INFO;
typedef BLOCK_INFO Block_Info, *PBlock_Info;

#define QX_HD_MAX_BLOCKS 16

typedef struct QX_PACKED HD_Block_Info {
  QX_U16 ID;                         /* 0 disk ID */
  QX_U8 Type;                        /* 2 0: slot not filled */
  QX_U8 BlkCount;                    /* 3 valid entries of BlockIDs */
  QX_U8 Reserved1[4];                /* 4 */
  QX_U16 BlockIDs[QX_HD_MAX_BLOCKS]; /* 8 */
} HD_Block_Info, *PHD_Block_Info;

/* One-record forms for by-ID questions. */
typedef struct QX_PACKED BlockInfoRequest {
  RequestHeader header;
  BLOCK_INFO info;
} BlockInfoRequest, *PBlockInfoRequest;

typedef struct QX_PACKED HDBlockInfoRequest {
  RequestHeader header;
  HD_Block_Info info;
} HDBlockInfoRequest, *PHDBlockInfoRequest;

QX_STATIC_ASSERT(sizeof(BLOCK_INFO) == 32, "BLOCK_INFO size");
QX_STATIC_ASSERT(offsetof(BLOCK_INFO, ReservedSpaceForMigration) == 12,
                 "BLOCK_INFO.ReservedSpaceForMigration");
QX_STATIC_ASSERT(offsetof(BLOCK_INFO, StartLBA) == 16, "BLOCK_INFO.StartLBA");
QX_STATIC_ASSERT(offsetof(BLOCK_INFO, Size) == 24, "BLOCK_INFO.Size");
QX_STATIC_ASSERT(sizeof(HD_Block_Info) == 40, "HD_Block_Info size");
QX_STATIC_ASSERT(offsetof(HD_Block_Info, BlockIDs) == 8, "HD_Block_Info.BlockIDs");
QX_STATIC_ASSERT(sizeof(BlockInfoRequest) == 48, "BlockInfoRequest size");
QX_STATIC_ASSERT(sizeof(HDBlockInfoRequest) == 56, "HDBlockInfoRequest size");

/* QX_BLK_GetInfo - lists blocks (F2 00, 32 bytes each). Return: see above. */
QX_API QX_U8 QX_BLK_GetInfo(QX_U8 adapterId, PInfo_Request pBlkInfoReq);

/*
 * QX_BLK_GetHDBlock - the blocks of each disk (F2 01, 40 bytes each), at
 * most the adapter's disk count of them. Slots the adapter leaves alone
 * read BlkCount 0 and BlockIDs 0x00FF. Return: see above.
 */
QX_API QX_U8 QX_BLK_GetHDBlock(QX_U8 adapterId, PInfo_Request pHdBlkInfoReq);

QX_EXTERN_C_END

#endif /* QXAPI_BLK_H */
