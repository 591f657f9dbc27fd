/*
 * qxapi/dg.h - disk groups, VDs inside them, package VDs and the disk-group
 * rebuild (opcode groups 0xF1 and 0xF0).
 *
 * A disk group (DG) binds a set of physical disks under one RAID level; VDs
 * are carved out of its space, each in a VD slot. Records are little-endian
 * and packed: sizes are blocks of BlockSize bytes on the wire, stripe sizes
 * blocks on the wire. Callers on a big-endian host convert them with the
 * SWAP_* functions of qxapi/endian.h.
 */
#ifndef QXAPI_DG_H
#define QXAPI_DG_H

#include <qxapi/request.h>
#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

#define QX_DG_MAX_PD 128
#define QX_DG_MAX_VD_SLOTS 32
#define QX_DG_MAX_SPARES 8

/* One DG's information record; ID slots the adapter leaves alone read 0xFFFF. */
typedef struct QX_PACKED DG_Info {
  QX_U16 DGID;                           /*   0 */
  QX_U8 Reserved1[2];                    /*   2 */
  QX_U8 Name[16];                        /*   4 */
  QX_U8 RaidMode;                        /*  20 RAID level code */
  QX_U8 SubVDCount;                      /*  21 */
  QX_U8 NumParityDisk;                   /*  22 */
  QX_U8 AdapterID;                       /*  23 set by the library */
  QX_U8 Reserved2[2];                    /*  24 */
  QX_U16 StripeBlockSize;                /*  26 */
  QX_U32 BlockSize;                      /*  28 sector size of the members */
  QX_U64 TotalManagedSpace;              /*  32 */
  QX_U64 RemainingManagedSpace;          /*  40 */
  QX_U64 SmallestAvailablePDSize;        /*  48 */
  QX_U8 Status;                          /*  56 */
  QX_BOOLEAN PDBgaRunning;               /*  57 */
  QX_U8 Reserved3;                       /*  58 */
  QX_U8 PDCount;                         /*  59 valid entries of PDIDs */
  QX_U16 PDIDs[QX_DG_MAX_PD];            /*  60 */
  QX_U8 Reserved4[3];                    /* 316 */
  QX_U8 VDSlotCount;                     /* 319 VD slots in use */
  QX_U64 VDSlotSize[QX_DG_MAX_VD_SLOTS]; /* 320 */
  QX_U16 VDIDs[QX_DG_MAX_VD_SLOTS];      /* 576 */
  QX_U8 Reserved5[3];                    /* 640 */
  QX_U8 SparePDCount;                    /* 643 valid entries of SparePDIDs */
  QX_U16 SparePDIDs[QX_DG_MAX_SPARES];   /* 644 */
  QX_U16 BgaType;                        /* 660 */
  QX_U8 BgaState;                        /* 662 */
  QX_U8 Reserved6[25];                   /* 663 */
} DG_Info, *PDG_Info;

/* One DG's changeable settings. */
typedef struct QX_PACKED DG_CONFIG {
  QX_U16 DGID;             /*  0 */
  QX_BOOLEAN WriteCacheOn; /*  2 */
  QX_U8 Reserved;          /*  3 */
  QX_U8 Name[16];          /*  4 */
  QX_U8 Reserved1[12];     /* 20 */
} DG_CONFIG, *PDG_CONFIG;

/* Creation, modification or migration of a DG. */
typedef struct QX_PACKED CreateOrModify_DG_Param {
  QX_U16 DGID;                /*   0 */
  QX_U8 Reserved1[2];         /*   2 */
  QX_U8 Name[16];             /*   4 */
  QX_U8 RaidMode;             /*  20 */
  QX_U8 SubVDCount;           /*  21 */
  QX_U8 NumParityDisk;        /*  22 */
  QX_U8 Reserved2[7];         /*  23 */
  QX_U16 StripeBlockSize;     /*  30 */
  QX_U64 Size;                /*  32 */
  QX_U32 BlockSize;           /*  40 */
  QX_U8 InitializationOption; /*  44 */
  QX_U8 Reserved3[2];         /*  45 */
  QX_U8 PDCount;              /*  47 valid entries of PDIDs */
  QX_U16 PDIDs[QX_DG_MAX_PD]; /*  48 */
  QX_U8 Reserved4[128];       /* 304 */
} CreateOrModify_DG_Param, *PCreateOrModify_DG_Param;

/* Creation or modification of a VD inside a DG. */
typedef struct QX_PACKED CreateOrModify_VD_Param {
  QX_U16 VDID;                /*  0 */
  QX_U16 DGID;                /*  2 */
  QX_U8 Name[16];             /*  4 */
  QX_U8 RaidMode;             /* 20 */
  QX_U8 SubVDCount;           /* 21 */
  QX_U8 NumParityDisk;        /* 22 */
  QX_U8 DGSlotNum;            /* 23 */
  QX_U8 Reserved1[6];         /* 24 */
  QX_U16 StripeBlockSize;     /* 30 */
  QX_U64 Size;                /* 32 */
  QX_U8 RoundingScheme;       /* 40 */
  QX_U8 CachePolicy;          /* 41 */
  QX_U8 InitializationOption; /* 42 */
  QX_U8 SectorCoefficient;    /* 43 */
  QX_U32 BlockSize;           /* 44 */
  QX_U8 Reserved[256];        /* 48 */
} CreateOrModify_VD_Param, *PCreateOrModify_VD_Param;

/* A package VD: a DG and its single VD made by one command. */
typedef struct QX_PACKED Create_PackageVD_Param {
  CreateOrModify_VD_Param vd;    /*   0 */
  CreateOrModify_DG_Param array; /* 304 */
} Create_PackageVD_Param, *PCreate_PackageVD_Param;

/* A DG-level rebuild onto the disks listed. */
typedef struct QX_PACKED Rebuild_Param {
  QX_U16 ID;                  /*   0 */
  QX_U8 RebuildType;          /*   2 */
  QX_U8 PDCount;              /*   3 valid entries of PDIDs */
  QX_U8 Reserved1[4];         /*   4 */
  QX_U16 PDIDs[QX_DG_MAX_PD]; /*   8 */
  QX_U8 Reserved2[64];        /* 264 */
} Rebuild_Param, *PRebuild_Param;

/* The two commands of a package VD deletion, handed to the adapter as the data of one command. */
typedef struct QX_PACKED Delete_PackageVD_Param {
  QX_U8 array_cdb[16]; /*  0 DG delete of the package */
  QX_U8 vd_cdb[16];    /* 16 VD delete of the package */
} Delete_PackageVD_Param, *PDelete_PackageVD_Param;

/* One row of the RAID level table of a quick create (host memory only). */
typedef struct QX_PACKED RaidSupport {
  QX_U8 raidmode;        /* 0 RAID level code */
  QX_U8 minhdcount;      /* 1 fewest disks */
  QX_BOOLEAN isEvenNum;  /* 2 an even count only */
  QX_BOOLEAN isOddNum;   /* 3 an odd count only */
  QX_BOOLEAN isExactNum; /* 4 taken whatever the count */
} RaidSupport, *PRaidSupport;

/* The settings record as QX_DG_SetConfig names it. */
typedef DG_CONFIG DG_Config, *PDG_Config;

QX_STATIC_ASSERT(sizeof(DG_Info) == 688, "DG_Info size");
QX_STATIC_ASSERT(offsetof(DG_Info, StripeBlockSize) == 26, "DG_Info.StripeBlockSize");
QX_STATIC_ASSERT(offsetof(DG_Info, TotalManagedSpace) == 32, "DG_Info.TotalManagedSpace");
QX_STATIC_ASSERT(offsetof(DG_Info, PDIDs) == 60, "DG_Info.PDIDs");
QX_STATIC_ASSERT(offsetof(DG_Info, VDSlotCount) == 319, "DG_Info.VDSlotCount");
QX_STATIC_ASSERT(offsetof(DG_Info, VDSlotSize) == 320, "DG_Info.VDSlotSize");
QX_STATIC_ASSERT(offsetof(DG_Info, VDIDs) == 576, "DG_Info.VDIDs");
QX_STATIC_ASSERT(offsetof(DG_Info, SparePDIDs) == 644, "DG_Info.SparePDIDs");
QX_STATIC_ASSERT(offsetof(DG_Info, BgaType) == 660, "DG_Info.BgaType");
QX_STATIC_ASSERT(sizeof(DG_CONFIG) == 32, "DG_CONFIG size");
QX_STATIC_ASSERT(offsetof(DG_CONFIG, Name) == 4, "DG_CONFIG.Name");
QX_STATIC_ASSERT(sizeof(CreateOrModify_DG_Param) == 432, "CreateOrModify_DG_Param size");
QX_STATIC_ASSERT(offsetof(CreateOrModify_DG_Param, StripeBlockSize) == 30,
                 "CreateOrModify_DG_Param.StripeBlockSize");
QX_STATIC_ASSERT(offsetof(CreateOrModify_DG_Param, Size) == 32, "CreateOrModify_DG_Param.Size");
QX_STATIC_ASSERT(offsetof(CreateOrModify_DG_Param, PDCount) == 47, "CreateOrModify_DG_Param.PDCount");
QX_STATIC_ASSERT(offsetof(CreateOrModify_DG_Param, PDIDs) == 48, "CreateOrModify_DG_Param.PDIDs");
QX_STATIC_ASSERT(sizeof(CreateOrModify_VD_Param) == 304, "CreateOrModify_VD_Param size");
QX_STATIC_ASSERT(offsetof(CreateOrModify_VD_Param, StripeBlockSize) == 30,
                 "CreateOrModify_VD_Param.StripeBlockSize");
QX_STATIC_ASSERT(offsetof(CreateOrModify_VD_Param, Size) == 32, "CreateOrModify_VD_Param.Size");
QX_STATIC_ASSERT(offsetof(CreateOrModify_VD_Param, BlockSize) == 44, "CreateOrModify_VD_Param.BlockSize");
QX_STATIC_ASSERT(sizeof(Create_PackageVD_Param) == 736, "Create_PackageVD_Param size");
QX_STATIC_ASSERT(offsetof(Create_PackageVD_Param, array) == 304, "Create_PackageVD_Param.array");
QX_STATIC_ASSERT(sizeof(Rebuild_Param) == 328, "Rebuild_Param size");
QX_STATIC_ASSERT(offsetof(Rebuild_Param, PDIDs) == 8, "Rebuild_Param.PDIDs");
QX_STATIC_ASSERT(offsetof(Rebuild_Param, Reserved2) == 264, "Rebuild_Param.Reserved2");

QX_STATIC_ASSERT(sizeof(Delete_PackageVD_Param) == 32, "Delete_PackageVD_Param size");
QX_STATIC_ASSERT(offsetof(Delete_PackageVD_Param, vd_cdb) == 16, "Delete_PackageVD_Param.vd_cdb");
QX_STATIC_ASSERT(sizeof(RaidSupport) == 5, "RaidSupport size");

/* QX_DG_BGAControl actions besides 0 (the adapter defines their effect). */
#define QX_DG_BGA_PAUSE 2
#define QX_DG_BGA_RESUME 3
#define QX_DG_BGA_ABORT 4
#define QX_DG_BGA_RESTART 7

/* QX_LD_DG_StartRebuild kinds. */
#define QX_DG_REBUILD_DG 1 /* the whole DG named by ID */
#define QX_DG_REBUILD_VD 2 /* one VD of it, named by ID */

/* QX_CreateOrModify_DG: DGID of a new DG (the adapter picks one and writes it back). */
#define QX_DG_NEW 0xFFFF
/* QX_CreateOrModify_VD: DGSlotNum of the first free slot. */
#define QX_DG_ANY_SLOT 255

/*
 * Every operation returns 0 or a status: 13 for an adapter that does not
 * exist, 160 for an adapter without RAID (or, for package VDs, without their
 * support), 57 above 128 members or the adapter's limit, 7 for a stripe the
 * wire cannot hold, the OS-disk check's 158/159 before anything destructive is
 * sent, else the adapter's status. Sizes are MiB in, KiB out; stripes KiB.
 */

/* QX_DG_GetInfo - lists DGs (F1 22); records normalised to KiB, unfilled slots dropped. */
QX_API QX_U8 QX_DG_GetInfo(QX_U8 adapterId, PInfo_Request pDgInfoReq);
/* QX_DG_GetConfig - lists the DGs' settings (F1 2A); unfilled slots dropped. */
QX_API QX_U8 QX_DG_GetConfig(QX_U8 adapterId, PInfo_Request pDgConfigReq);
/* QX_DG_SetConfig - writes DG DG_ID's settings (F1 2B); the name is cut to 15 characters. */
QX_API QX_U8 QX_DG_SetConfig(QX_U8 adapterId, QX_U16 DG_ID, PDG_Config pConfig);
/*
 * QX_CreateOrModify_DG - creates a DG (DGID QX_DG_NEW) or modifies one (F1 1F);
 * with @returnSizeOnly the adapter only computes the size. DGID and Size (KiB)
 * are written back; 4 means the size was adjusted and counts as success.
 */
QX_API QX_U8 QX_CreateOrModify_DG(QX_U8 adapterId, PCreateOrModify_DG_Param pParam,
                                  QX_BOOLEAN returnSizeOnly);
/* QX_CreateOrModify_VD - creates a VD in a DG slot (F1 20); stripe 0 takes the DG's. VDID and Size written
 * back. */
QX_API QX_U8 QX_CreateOrModify_VD(QX_U8 adapterId, PCreateOrModify_VD_Param pParam);
/* QX_DG_Delete - deletes DG DG_ID with its VDs (F1 21); 158 when one of them holds the system. */
QX_API QX_U8 QX_DG_Delete(QX_U8 adapterId, QX_U16 DG_ID);

/*
 * QX_LD_DG_QuickCreate - one DG over every free disk and one VD over all of
 * it ("New_ARRAY", "New_VD"); @type false RAID 0, true the most protective
 * level the disks allow. 57 when no disk is free or no level fits; a failed VD
 * creation returns the VD's status and leaves the new DG in place.
 */
QX_API QX_U8 QX_LD_DG_QuickCreate(QX_U8 AdapterID, QX_BOOLEAN type);
/* GetRaidMode - the level a quick create picks for @hdCount disks; 0xFF when none fits. */
QX_API QX_U8 GetRaidMode(QX_U8 AdapterID, QX_BOOLEAN type, QX_U32 hdCount);
/* HDisFreeDisk - 0 when disk DiskID carries no VD block; 73 with that VD in *LDID (@LDID may be NULL); or a
 * query status. */
QX_API QX_U8 HDisFreeDisk(QX_U8 adapterID, QX_U16 DiskID, QX_PU16 LDID);

/* QX_Create_PackageVD - a DG and its one VD in one command (F0 14); array.Size written back in KiB. */
QX_API QX_U8 QX_Create_PackageVD(QX_U8 adapterId, PCreate_PackageVD_Param pParam);
/* QX_PackageVD_Delete - deletes package packageVDID (F0 15), first erasing its partition table if @deleteMBR.
 */
QX_API QX_U8 QX_PackageVD_Delete(QX_U8 adapterId, QX_U16 packageVDID, QX_U8 deleteMBR);
/* QX_DG_StartMigration - migrates DG DGID to a new level or disk set (F1 26); 153 when nothing changes. */
QX_API QX_U8 QX_DG_StartMigration(QX_U8 adapterId, PCreateOrModify_DG_Param pMigrateDG);
/* QX_DG_BGAControl - controls DG DG_ID's background activity (F1 27) with 0 or a QX_DG_BGA_* action. */
QX_API QX_U8 QX_DG_BGAControl(QX_U8 adapterId, QX_U16 DG_ID, QX_U8 Actions);
/* QX_LD_DG_StartRebuild - rebuilds a DG or one of its VDs onto the disks listed (F1 23). */
QX_API QX_U8 QX_LD_DG_StartRebuild(QX_U8 adapterId, PRebuild_Param pRebuildParam);
/* inter_CHKDGVDMember - the OS-disk check of every VD of DG arrayID (0, 158, or the read's status). */
QX_API QX_U8 inter_CHKDGVDMember(QX_U8 adapterId, QX_U16 arrayID);

QX_EXTERN_C_END

#endif /* QXAPI_DG_H */
