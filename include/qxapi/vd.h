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

QX_EXTERN_C_END

#endif /* QXAPI_VD_H */
