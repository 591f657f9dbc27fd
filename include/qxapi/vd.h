/*
 * qxapi/vd.h - virtual disk queries and settings (opcode group 0xF1).
 *
 * Ownership: the caller provides every record and request buffer. List
 * requests are a RequestHeader followed by room for numRequested records;
 * numRequested comes back as the caller gave it and numReturned never
 * exceeds what was fitted to the adapter. Records are normalised in place:
 * sizes and stripes in KiB, sector sizes below 1024 read as 512, the
 * adapter's states 3 and 6 reported as 4 (LD_Config: 3 only).
 *
 * Statuses: 13 no such adapter, 8 VD ID 255, 4 a working request cannot be
 * allocated, 19 the adapter has no RAID support (or, for the cross-VD
 * record, too few Tandrel SSDs), 72 the name is rejected, 163/5/6 the
 * request does not fit the adapter (see qxapi/pd.h); any other value is the
 * adapter's own. Before initialisation, after finalisation and while a
 * rescan runs no adapter exists: every operation answers 13, except
 * QX_LD_GetCrossInfo, which answers 19 (a missing adapter has no Tandrel SSDs).
 */
#ifndef QXAPI_VD_H
#define QXAPI_VD_H

#include <qxapi/request.h>
#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/* VD states the library itself knows about; the others are the firmware's. */
#define QX_LD_STATUS_UNFILLED 0xFF
#define QX_LD_STATUS_OFFLINE 4

#define QX_LD_MAX_BLOCKS 128

typedef struct QX_PACKED LD_Info {
  QX_U16 ID;                         /*   0 */
  QX_U8 Status;                      /*   2 0xFF: slot not filled */
  QX_U8 BGAStatus;                   /*   3 low 4 bits; 0 when Status is 4 */
  QX_U16 StripeBlockSize;            /*   4 KiB (blocks on the wire) */
  QX_U8 RaidMode;                    /*   6 RAID level code */
  QX_U8 HDCount;                     /*   7 valid entries of BlockIDs */
  QX_U8 CacheMode;                   /*   8 */
  QX_U8 LD_GUID[8];                  /*   9 */
  QX_U8 SectorCoefficient;           /*  17 reported as 1 */
  QX_U8 AdapterID;                   /*  18 set by the library */
  QX_U8 BlkCount;                    /*  19 */
  QX_U16 time_hi;                    /*  20 */
  QX_U16 DGID;                       /*  22 */
  QX_U64 Size;                       /*  24 KiB (blocks on the wire) */
  QX_U8 Name[16];                    /*  32 NUL-padded */
  QX_U16 BlockIDs[QX_LD_MAX_BLOCKS]; /*  48 member blocks; 255 from HDCount on */
  QX_U8 SubLDCount;                  /* 304 */
  QX_U8 NumParityDisk;               /* 305 */
  QX_U16 time_low;                   /* 306 */
  QX_U32 BlockSize;                  /* 308 */
} LD_Info, *PLD_Info;

typedef struct QX_PACKED LD_STATUS {
  QX_U8 Status;         /* 0 0xFF: slot not filled */
  QX_U8 Bga;            /* 1 */
  QX_U16 BgaPercentage; /* 2 */
  QX_U8 BgaState;       /* 4 the VD's normalised BGAStatus */
  QX_U8 BgaExt;         /* 5 */
  QX_U16 LDID;          /* 6 */
} LD_STATUS, *PLD_STATUS;
typedef LD_STATUS LD_Status, *PLD_Status;

typedef struct QX_PACKED LD_Config {
  QX_U8 CacheMode;          /* 0 */
  QX_U8 TandrelWaterMark;   /* 1 */
  QX_BOOLEAN AutoRebuildOn; /* 2 */
  QX_U8 Status;             /* 3 0xFF: slot not filled */
  QX_U16 LDID;              /* 4 */
  QX_U8 TandrelRebuildMode; /* 6 */
  QX_U8 Reserved2;          /* 7 */
  QX_U8 Name[16];           /* 8 byte 15 forced to NUL on a write */
} LD_Config, *PLD_Config;

typedef struct QX_PACKED Cross_VD_Info {
  QX_U16 ID;          /*  0 entry asked for */
  QX_U8 Reserved1[6]; /*  2 */
  QX_U64 SSDStartLBA; /*  8 */
  QX_U64 SSDEndLBA;   /* 16 */
} Cross_VD_Info, *PCross_VD_Info;

#define QX_LD_MAX_MEMBERS 128

/* RAID level codes (RaidMode); 0x10 and 0x11 go to the adapter as 0x01, told apart by member count. */
#define QX_RAID_0 0x00            /* striping; no member rule */
#define QX_RAID_1 0x01            /* mirror: exactly 2 members */
#define QX_RAID_10 0x10           /* striped mirrors: an even count, at least 4 */
#define QX_RAID_1_ODD 0x11        /* mirror over an odd count, at least 3 */
#define QX_RAID_5 0x05            /* at least 3 */
#define QX_RAID_6 0x06            /* at least 3; 2 parity disks or more, fewer than the members */
#define QX_RAID_50 0x50           /* two RAID 5 sub-VDs: an even count, at least 6 */
#define QX_RAID_60 0x60           /* two RAID 6 sub-VDs: an even count, at least 6; 4 parity disks or more */
#define QX_RAID_TANDREL 0x0A      /* Tandrel SSD/HDD tiering */
#define QX_RAID_TANDREL_SAFE 0x0B /* Tandrel in safe mode */
#define QX_RAID_TANDREL_0C 0x0C   /* Tandrel, third mode */

/* Adapter_Info.LogicalDriverMode bits announcing each RAID level (Tandrel: QX_LDM_TANDREL_*). */
#define QX_LDM_RAID_0 0x0001u
#define QX_LDM_RAID_1 0x0002u
#define QX_LDM_RAID_10 0x0004u
#define QX_LDM_RAID_1_ODD 0x0008u
#define QX_LDM_RAID_5 0x0010u
#define QX_LDM_RAID_6 0x0020u
#define QX_LDM_RAID_50 0x0040u
#define QX_LDM_RAID_60 0x0100u

/* Create_LD_Param.RoundingScheme: minimum sizes of 1 000 and 10 000 MiB. */
#define QX_LD_ROUNDING_NONE 0
#define QX_LD_ROUNDING_1000 1
#define QX_LD_ROUNDING_10000 2

/* Create_LD_Param.CachePolicy: bits 0x0B hold 0 or one of these; the other bits pass through. */
#define QX_LD_CACHE_MASK 0x0Bu

/* QX_LD_StartINIT types; QX_LD_INIT_ERASE_MBR erases the VD's partition table. */
#define QX_LD_INIT_FAST 0
#define QX_LD_INIT_FOREGROUND 1
#define QX_LD_INIT_BACKGROUND 2
#define QX_LD_INIT_ERASE_MBR 15

/* QX_LD_BGAControl actions (0 and 7 are the adapter's; 7 is checked against the running system). */
#define QX_LD_BGA_PAUSE 2
#define QX_LD_BGA_RESUME 3
#define QX_LD_BGA_ABORT 4
#define QX_LD_BGA_RESTART 7

/* LD_STATUS.Bga of a VD that is migrating. */
#define QX_LD_BGA_MIGRATION 0x20

/* VD creation and migration: the caller's record, rewritten in place before it is sent. */
typedef struct QX_PACKED Create_LD_Param {
  QX_U8 RaidMode;                  /*   0 RAID level code */
  QX_U8 HDCount;                   /*   1 valid entries of HDIDs */
  QX_U8 RoundingScheme;            /*   2 */
  QX_U8 SubLDCount;                /*   3 */
  QX_U16 StripeBlockSize;          /*   4 KiB from the caller, blocks on the wire */
  QX_U8 NumParityDisk;             /*   6 */
  QX_U8 CachePolicy;               /*   7 */
  QX_U8 InitializationOption;      /*   8 */
  QX_U8 SectorCoefficient;         /*   9 */
  QX_U16 LDID;                     /*  10 */
  QX_U8 SpecifiedBlkSeq;           /*  12 */
  QX_U8 TandrelWaterMark;          /*  13 */
  QX_U8 Reserved2;                 /*  14 */
  QX_U8 ReservedForApp;            /*  15 */
  QX_U16 HDIDs[QX_LD_MAX_MEMBERS]; /*  16 member disk IDs */
  QX_U8 Name[16];                  /* 272 */
  QX_U64 Size;                     /* 288 MiB from the caller, blocks on the wire */
} Create_LD_Param, *PCreate_LD_Param;

QX_STATIC_ASSERT(sizeof(LD_Info) == 312, "LD_Info size");
QX_STATIC_ASSERT(offsetof(LD_Info, LD_GUID) == 9, "LD_Info.LD_GUID");
QX_STATIC_ASSERT(offsetof(LD_Info, DGID) == 22, "LD_Info.DGID");
QX_STATIC_ASSERT(offsetof(LD_Info, Size) == 24, "LD_Info.Size");
QX_STATIC_ASSERT(offsetof(LD_Info, BlockIDs) == 48, "LD_Info.BlockIDs");
QX_STATIC_ASSERT(offsetof(LD_Info, SubLDCount) == 304, "LD_Info.SubLDCount");
QX_STATIC_ASSERT(offsetof(LD_Info, BlockSize) == 308, "LD_Info.BlockSize");
QX_STATIC_ASSERT(sizeof(LD_STATUS) == 8, "LD_STATUS size");
QX_STATIC_ASSERT(offsetof(LD_STATUS, LDID) == 6, "LD_STATUS.LDID");
QX_STATIC_ASSERT(sizeof(LD_Config) == 24, "LD_Config size");
QX_STATIC_ASSERT(offsetof(LD_Config, Name) == 8, "LD_Config.Name");
QX_STATIC_ASSERT(sizeof(Cross_VD_Info) == 24, "Cross_VD_Info size");
QX_STATIC_ASSERT(sizeof(Create_LD_Param) == 296, "Create_LD_Param size");
QX_STATIC_ASSERT(offsetof(Create_LD_Param, StripeBlockSize) == 4, "Create_LD_Param.StripeBlockSize");
QX_STATIC_ASSERT(offsetof(Create_LD_Param, LDID) == 10, "Create_LD_Param.LDID");
QX_STATIC_ASSERT(offsetof(Create_LD_Param, HDIDs) == 16, "Create_LD_Param.HDIDs");
QX_STATIC_ASSERT(offsetof(Create_LD_Param, Name) == 272, "Create_LD_Param.Name");
QX_STATIC_ASSERT(offsetof(Create_LD_Param, Size) == 288, "Create_LD_Param.Size");
QX_STATIC_ASSERT(offsetof(Create_LD_Param, NumParityDisk) == 6, "Create_LD_Param.NumParityDisk");
QX_STATIC_ASSERT(offsetof(Create_LD_Param, InitializationOption) == 8,
                 "Create_LD_Param.InitializationOption");
QX_STATIC_ASSERT(offsetof(Create_LD_Param, ReservedForApp) == 15, "Create_LD_Param.ReservedForApp");

/* QX_LD_GetInfo - lists VDs (F1 02, 312 bytes each); the walk stops at the first unfilled slot. Return: see
 * above. */
QX_API QX_U8 QX_LD_GetInfo(QX_U8 adapterId, PInfo_Request pLdInfoReq);

/* QX_LD_GetTargetLDInfo - one VD's record (F1 03). Return: 8 for LD_ID 255; see above. */
QX_API QX_U8 QX_LD_GetTargetLDInfo(QX_U8 adapterId, QX_U16 LD_ID, PLD_Info pLDInfo);

/*
 * QX_LD_GetStatus - VD status records (F1 05, 8 bytes each), completed from
 * each VD's LD_Info; records naming a VD beyond the adapter's count are
 * dropped. Return: 4 without memory for the working request, the status of
 * a failing LD_Info lookup (numReturned: the records done so far); see above.
 */
QX_API QX_U8 QX_LD_GetStatus(QX_U8 adapterId, PInfo_Request pLdStatusReq);

/* QX_LD_GetConfig - VD settings (F1 06, 24 bytes each). Return: see above. */
QX_API QX_U8 QX_LD_GetConfig(QX_U8 adapterId, PInfo_Request pLdConfigReq);

/* QX_LD_SetConfig - changes one VD's settings (F1 07); the name is cut to 15 characters. Return: see above.
 */
QX_API QX_U8 QX_LD_SetConfig(QX_U8 adapterId, QX_U16 LD_ID, PLD_Config pLDConfig);

/*
 * QX_LD_GetCrossInfo - the Tandrel cross-VD record pInfo->ID (F1 30), as
 * the adapter gives it. Return: 19 when ID is not below the adapter's
 * MaxSSDPerTandrel; the adapter's status.
 */
QX_API QX_U8 QX_LD_GetCrossInfo(QX_U8 adapterId, PCross_VD_Info pInfo);

/*
 * Creating, changing and deleting VDs. The record operations rewrite the
 * caller's Create_LD_Param in place (units, SubLDCount, NumParityDisk,
 * SectorCoefficient, RaidMode 0x10/0x11 to 0x01, Name[15]): refill it
 * before a repeated call. Nothing is sent when a host-side check fails.
 * Operations that would destroy data first ask QX_DiskHasOS (qxapi/osDisk.h)
 * and refuse with its answer: 158 a VD holds the running system, 159 a free
 * disk does, 1 the system's disks are not known; a failing disk or VD read
 * of that check is returned as it came.
 *
 * Statuses beside those above: 7 a parameter out of range (size 1-99 MiB,
 * too small for the rounding scheme, above 2^44 MiB, a stripe that does not
 * fit 16 bits in blocks, cache bits, no record), 57 a member or parity count
 * the level does not allow (also more than 128 members), 65 a disk of a kind
 * that cannot join a VD, 66 parity disks outside the adapter's limits,
 * 73 disk kinds mixed where the adapter forbids it, 74 sector sizes differ,
 * 153 an action or type outside the accepted values or a VD in state 4,
 * 160 the adapter has no RAID support, 161 a VD is migrating already.
 */

/*
 * QX_LD_Create - creates a VD (F1 00) from the caller's record: Size in MiB
 * (0: as large as possible), StripeBlockSize in KiB, HDCount members in
 * HDIDs. On an adapter whose DevID is above 0x6300 the size is sent as 0
 * unless ReservedForApp is 1. Return: see above.
 */
QX_API QX_U8 QX_LD_Create(QX_U8 adapterId, PCreate_LD_Param pCreateLDParam);

/*
 * QX_LD_GetMaxSize - the largest VD the record's members allow (F1 01);
 * Size comes back in KiB, in steps of the first member's sector size in KiB.
 * Return: 4 without memory for the disk read; see above.
 */
QX_API QX_U8 QX_LD_GetMaxSize(QX_U8 adapterId, PCreate_LD_Param pCreateLDParam);

/*
 * QX_LD_Delete - deletes VD LD_ID (F1 04); deleteMBR non-zero first erases
 * its partition table (QX_LD_StartINIT type 15, whose status is not used).
 * Return: 8 for LD_ID 255; see above.
 */
QX_API QX_U8 QX_LD_Delete(QX_U8 adapterId, QX_U16 LD_ID, QX_U8 deleteMBR);

/* QX_LD_StartRebuild - rebuilds VD LD_ID onto disk Rebuild_HD_ID (F1 08). Return: 8 for LD_ID 255. */
QX_API QX_U8 QX_LD_StartRebuild(QX_U8 adapterId, QX_U16 LD_ID, QX_U16 Rebuild_HD_ID);

/* QX_LD_StartConsistencyCheck - checks VD LD_ID (F1 09); Type 0 checks, 1 checks and fixes. */
QX_API QX_U8 QX_LD_StartConsistencyCheck(QX_U8 adapterId, QX_U16 LD_ID, QX_U8 Type);

/* QX_LD_StartINIT - initialises VD LD_ID (F1 0A) with a QX_LD_INIT_* type. */
QX_API QX_U8 QX_LD_StartINIT(QX_U8 adapterId, QX_U16 LD_ID, QX_U8 Init_Type);

/* QX_LD_BGAControl - controls VD LD_ID's background activity (F1 0C) with a QX_LD_BGA_* action or 0. */
QX_API QX_U8 QX_LD_BGAControl(QX_U8 adapterId, QX_U16 LD_ID, QX_U8 Actions);

/* QX_LD_PauseAll - pauses every background activity of the adapter (F1 13). */
QX_API QX_U8 QX_LD_PauseAll(QX_U8 adapterId);

/* QX_LD_Import - imports foreign VD LD_ID (F1 2D). */
QX_API QX_U8 QX_LD_Import(QX_U8 adapterId, QX_U16 LD_ID);

/* QX_LD_Report - reports VD LD_ID to the adapter (F1 2F). */
QX_API QX_U8 QX_LD_Report(QX_U8 adapterId, QX_U16 LD_ID);

/*
 * QX_LD_StartMigration - migrates VD LDID (F1 0B) to the record's level and
 * complete new member set (old members and new disks); Size and
 * StripeBlockSize are sent as given. Only the new disks go to the OS check.
 * Return: 7 without a record; see above.
 */
QX_API QX_U8 QX_LD_StartMigration(QX_U8 adapterId, PCreate_LD_Param pMigrateLD);

/*
 * QX_LD_GetMigratedLdSize - the size VD LDID would have after that
 * migration (F1 16); Size comes back in KiB. Return: 8 for LDID 255, 4
 * without memory for the disk read; see above.
 */
QX_API QX_U8 QX_LD_GetMigratedLdSize(QX_U8 adapterId, PCreate_LD_Param pMigrateLD);

QX_EXTERN_C_END

#endif /* QXAPI_VD_H */
