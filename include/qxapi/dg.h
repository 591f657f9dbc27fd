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

QX_EXTERN_C_END

#endif /* QXAPI_DG_H */
