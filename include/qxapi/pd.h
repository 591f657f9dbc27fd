/*
 * qxapi/pd.h - physical disks: the disk list, the topology (expanders, port
 * multipliers) and the per-disk status and configuration queries (opcode
 * groups 0xF3 and, for the RAID-side queries, 0xF1).
 *
 * Ownership: the caller provides every request buffer, a RequestHeader
 * followed by room for numRequested records. On success the records are
 * normalised in place: unfilled and hidden slots are dropped and the kept
 * ones moved down, numReturned counts the kept records (never more than the
 * fitted numRequested), and sizes are in KiB (sector sizes below 1024 read
 * as 512). Records are little-endian and packed.
 *
 * Statuses common to the list operations: 13 no such adapter, 163
 * numRequested 0 (also after fitting to the adapter's transfer limit) or a
 * by-ID request not for one record, 5 the adapter's transfer limit leaves no
 * room, 6 an adapter without paging asked to start a list in the middle,
 * 19 the operation needs a feature the adapter lacks (group 0xF1 also on
 * adapters without RAID support); any other value is the adapter's own.
 * Before initialisation, after finalisation and while a rescan runs no
 * adapter exists: every operation answers 13, except the three that check
 * a feature first (QX_PD_GetExpanderInfo, QX_PD_GetPMInfo, QX_PD_OEMData),
 * which answer 19.
 */
#ifndef QXAPI_PD_H
#define QXAPI_PD_H

#include <qxapi/dbg.h>
#include <qxapi/request.h>
#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/* One end of a topology link. */
typedef struct QX_PACKED Link_Endpoint {
  QX_U16 DevID;         /*  0 ID of the device at this end */
  QX_U8 DevType;        /*  2 device type; 0 in Self: slot not filled */
  QX_U8 PhyCnt;         /*  3 valid entries of PhyID */
  QX_U8 PhyID[8];       /*  4 PHYs of the link; PhyID[0] of a disk's Parent is its AES port */
  QX_U8 SAS_Address[8]; /* 12 */
  QX_U16 EnclosureID;   /* 20 enclosure holding the device; 0xFF and 0xFFFF: none */
  QX_U8 Reserved[6];    /* 22 */
} Link_Endpoint, *PLink_Endpoint;

/* A device's place in the topology: what it hangs on, and itself. */
typedef struct QX_PACKED Link_Entity {
  Link_Endpoint Parent; /*  0 */
  QX_U8 Reserved[8];    /* 28 */
  Link_Endpoint Self;   /* 36 Self.DevID is the device's own ID */
} Link_Entity, *PLink_Entity;

/* HD_Info.HDType bits. */
#define QX_HDTYPE_KIND 0x08   /* disk kind tested by configuration changes */
#define QX_HDTYPE_HIDDEN 0x20 /* never listed */
/* HD_Info.ConnectionType bits. */
#define QX_CONN_DIRECT 0x01 /* when set, QX_CONN_EXPANDER is cleared */
#define QX_CONN_EXPANDER 0x02
#define QX_CONN_NO_ENCLOSURE 0x20 /* the disk is not looked up in an enclosure */
/* HD_Info.DeviceType of an enclosure services device, never listed. */
#define QX_DEVICETYPE_SES 13

typedef struct QX_PACKED HD_Info {
  Link_Entity Link;           /*   0 */
  QX_U8 AdapterID;            /*  64 set by the library */
  QX_U8 InitStatus;           /*  65 */
  QX_U8 HDType;               /*  66 QX_HDTYPE_* */
  QX_U8 PIOMode;              /*  67 */
  QX_U8 MDMAMode;             /*  68 */
  QX_U8 UDMAMode;             /*  69 */
  QX_U8 ConnectionType;       /*  70 QX_CONN_* */
  QX_U8 DeviceType;           /*  71 SCSI peripheral device type */
  QX_U32 FeatureSupport;      /*  72 */
  QX_U8 Model[40];            /*  76 */
  QX_U8 SerialNo[20];         /* 116 */
  QX_U8 FWVersion[8];         /* 136 */
  QX_U64 Size;                /* 144 KiB (blocks of BlockSize on the wire) */
  QX_U8 WWN[8];               /* 152 */
  QX_U8 CurrentPIOMode;       /* 160 */
  QX_U8 CurrentMDMAMode;      /* 161 */
  QX_U8 CurrentUDMAMode;      /* 162 */
  QX_U8 ElementIdx;           /* 163 index among the enclosure's elements of its type */
  QX_U32 BlockSize;           /* 164 sector size; below 1024 reported as 512 */
  QX_U8 ActivityLEDStatus;    /* 168 */
  QX_U8 LocateLEDStatus;      /* 169 0 or 1 (from the enclosure when it has one) */
  QX_U8 ErrorLEDStatus;       /* 170 */
  QX_U8 SesDeviceType;        /* 171 SES element type of the disk's slot */
  QX_U32 sata_signature;      /* 172 */
  QX_U8 Reserved4[8];         /* 176 */
  QX_U8 HD_SSD_Type;          /* 184 non-zero: solid-state disk */
  QX_U8 Reserved5;            /* 185 */
  QX_U16 Media_Rotation_Rate; /* 186 */
  QX_U8 Reserved1[60];        /* 188 */
} HD_Info, *PHD_Info;

/* The request of every by-ID disk lookup: a header and one record. */
typedef struct QX_PACKED HD_Info_Request {
  RequestHeader header;
  HD_Info info;
} HD_Info_Request, *PHD_Info_Request;

typedef struct QX_PACKED Exp_Info {
  Link_Entity Link;                  /*   0 Self.DevType 0: slot not filled */
  QX_U8 AdapterID;                   /*  64 set by the library */
  QX_BOOLEAN Configuring;            /*  65 */
  QX_BOOLEAN RouteTableConfigurable; /* 66 inverted by the library */
  QX_U8 PhyCount;                    /*  67 */
  QX_U16 ExpChangeCount;             /*  68 */
  QX_U16 MaxRouteIndexes;            /*  70 */
  QX_U8 VendorID[9];                 /*  72 NUL-terminated by the library */
  QX_U8 ProductID[17];               /*  81 */
  QX_U8 ProductRev[5];               /*  98 */
  QX_U8 ComponentVendorID[9];        /* 103 */
  QX_U16 ComponentID;                /* 112 */
  QX_U8 ComponentRevisionID;         /* 114 */
  QX_U8 Reserved1[17];               /* 115 */
} Exp_Info, *PExp_Info;

typedef struct QX_PACKED PM_Info {
  Link_Entity Link;      /*  0 Self.DevType 0: slot not filled */
  QX_U8 AdapterID;       /* 64 set by the library */
  QX_U8 ProductRevision; /* 65 */
  QX_U8 PMSpecRevision;  /* 66 */
  QX_U8 NumberOfPorts;   /* 67 */
  QX_U16 VendorId;       /* 68 */
  QX_U16 DeviceId;       /* 70 */
  QX_U8 Reserved1[8];    /* 72 */
} PM_Info, *PPM_Info;

typedef struct QX_PACKED HD_FreeSpaceInfo {
  QX_U16 ID;          /*  0 disk ID; 0xFF ends the list */
  QX_U8 AdapterID;    /*  2 set by the library */
  QX_U8 reserved1;    /*  3 */
  QX_U16 BlockSize;   /*  4 below 1024 reported as 512 */
  QX_U8 reserved2;    /*  6 */
  QX_BOOLEAN isFixed; /*  7 */
  QX_U64 Size;        /*  8 KiB */
} HD_FreeSpaceInfo, *PHD_FreeSpaceInfo;

typedef struct QX_PACKED HD_CONFIG {
  QX_BOOLEAN WriteCacheOn; /* 0 */
  QX_BOOLEAN SMARTOn;      /* 1 */
  QX_BOOLEAN Online;       /* 2 */
  QX_U8 DriveSpeed;        /* 3 */
  QX_U8 crypto;            /* 4 encryption state bits */
  QX_U8 AESPercentage;     /* 5 */
  QX_U16 HDID;             /* 6 0xFFFF: slot not filled */
} HD_CONFIG, *PHD_CONFIG;
typedef HD_CONFIG* PHD_Config; /* the disk configuration change spells it so */

typedef struct QX_PACKED HD_SMART_STATUS {
  QX_BOOLEAN SmartThresholdExceeded; /* 0 */
  QX_U8 Reserved1;                   /* 1 */
  QX_U16 HDID;                       /* 2 0x00FF: slot not filled */
  QX_U8 Reserved2[4];                /* 4 */
} HD_SMART_STATUS, *PHD_SMART_STATUS;

/* HD_RAID_STATUS.Status: the adapter's role codes pass through; these are the library's own. */
#define QX_HD_ROLE_FREE 1               /* written for a listed disk the adapter did not report */
#define QX_HD_ROLE_CRYPTO_MISMATCH 0x08 /* bit: the disk's encryption state differs from its port's */
/* HD_RAID_STATUS.Status bits the adapter reports; a disk with none of them is free. */
#define QX_HD_STATUS_MEMBER 0x02       /* carries blocks of a VD (with a spare bit: a spare in use) */
#define QX_HD_STATUS_GLOBAL_SPARE 0x04 /* spare for every VD */
#define QX_HD_STATUS_DG_SPARE 0x40     /* spare for the VDs of its disk group (DGID) */
#define QX_HD_STATUS_UNUSABLE 0x80     /* must not be used: a foreign or a failed disk */

typedef struct QX_PACKED HD_RAID_STATUS {
  QX_U16 HDID;       /* 0 */
  QX_U16 DGID;       /* 2 disk group using the disk */
  QX_U8 Status;      /* 4 role code */
  QX_U8 Reserved[3]; /* 5 */
} HD_RAID_STATUS, *PHD_RAID_STATUS;

#define QX_MBR_MAX_HD 128

typedef struct QX_PACKED HD_MBR_Info {
  QX_U8 HDCount;                    /*   0 at most 128 after the call */
  QX_U8 Reserved[7];                /*   1 */
  QX_U16 HDIDs[QX_MBR_MAX_HD];      /*   8 0xFFFF from HDCount on */
  QX_BOOLEAN hasMBR[QX_MBR_MAX_HD]; /* 264 0xFF from HDCount on */
} HD_MBR_Info, *PHD_MBR_Info;

/* RCT_Record (one entry of a disk's RCT list) is declared in qxapi/dbg.h. */

typedef struct QX_PACKED HD_BGA_STATUS {
  QX_U16 HDID;        /* 0 */
  QX_U16 Percentage;  /* 2 */
  QX_U8 Bga;          /* 4 activity code */
  QX_U8 Status;       /* 5 0xFF: slot not filled */
  QX_U8 BgaStatus;    /* 6 state of the activity */
  QX_U8 Reserved[57]; /* 7 */
} HD_BGA_STATUS, *PHD_BGA_STATUS;

typedef struct QX_PACKED PD_OEM_Data {
  QX_U16 cbSize;    /*  0 bytes to transfer, 1 to 48 */
  QX_U32 vendor_id; /*  2 */
  QX_U16 ID;        /*  6 disk ID */
  QX_U8 flow;       /*  8 */
  QX_U8 command[7]; /*  9 */
  QX_U8 data[32];   /* 16 */
} PD_OEM_Data, *PPD_OEM_Data;

QX_STATIC_ASSERT(sizeof(Link_Endpoint) == 28, "Link_Endpoint size");
QX_STATIC_ASSERT(offsetof(Link_Endpoint, SAS_Address) == 12, "Link_Endpoint.SAS_Address");
QX_STATIC_ASSERT(offsetof(Link_Endpoint, EnclosureID) == 20, "Link_Endpoint.EnclosureID");
QX_STATIC_ASSERT(sizeof(Link_Entity) == 64, "Link_Entity size");
QX_STATIC_ASSERT(offsetof(Link_Entity, Self) == 36, "Link_Entity.Self");
QX_STATIC_ASSERT(sizeof(HD_Info) == 248, "HD_Info size");
QX_STATIC_ASSERT(offsetof(HD_Info, DeviceType) == 71, "HD_Info.DeviceType");
QX_STATIC_ASSERT(offsetof(HD_Info, Size) == 144, "HD_Info.Size");
QX_STATIC_ASSERT(offsetof(HD_Info, BlockSize) == 164, "HD_Info.BlockSize");
QX_STATIC_ASSERT(offsetof(HD_Info, SesDeviceType) == 171, "HD_Info.SesDeviceType");
QX_STATIC_ASSERT(offsetof(HD_Info, HD_SSD_Type) == 184, "HD_Info.HD_SSD_Type");
QX_STATIC_ASSERT(offsetof(HD_Info, Media_Rotation_Rate) == 186, "HD_Info.Media_Rotation_Rate");
QX_STATIC_ASSERT(sizeof(HD_Info_Request) == 264, "HD_Info_Request size");
QX_STATIC_ASSERT(sizeof(Exp_Info) == 132, "Exp_Info size");
QX_STATIC_ASSERT(offsetof(Exp_Info, ProductID) == 81, "Exp_Info.ProductID");
QX_STATIC_ASSERT(offsetof(Exp_Info, ComponentVendorID) == 103, "Exp_Info.ComponentVendorID");
QX_STATIC_ASSERT(offsetof(Exp_Info, ComponentRevisionID) == 114, "Exp_Info.ComponentRevisionID");
QX_STATIC_ASSERT(sizeof(PM_Info) == 80, "PM_Info size");
QX_STATIC_ASSERT(offsetof(PM_Info, DeviceId) == 70, "PM_Info.DeviceId");
QX_STATIC_ASSERT(sizeof(HD_FreeSpaceInfo) == 16, "HD_FreeSpaceInfo size");
QX_STATIC_ASSERT(offsetof(HD_FreeSpaceInfo, Size) == 8, "HD_FreeSpaceInfo.Size");
QX_STATIC_ASSERT(sizeof(HD_CONFIG) == 8, "HD_CONFIG size");
QX_STATIC_ASSERT(offsetof(HD_CONFIG, HDID) == 6, "HD_CONFIG.HDID");
QX_STATIC_ASSERT(sizeof(HD_SMART_STATUS) == 8, "HD_SMART_STATUS size");
QX_STATIC_ASSERT(sizeof(HD_RAID_STATUS) == 8, "HD_RAID_STATUS size");
QX_STATIC_ASSERT(offsetof(HD_RAID_STATUS, Status) == 4, "HD_RAID_STATUS.Status");
QX_STATIC_ASSERT(sizeof(HD_MBR_Info) == 392, "HD_MBR_Info size");
QX_STATIC_ASSERT(offsetof(HD_MBR_Info, hasMBR) == 264, "HD_MBR_Info.hasMBR");
QX_STATIC_ASSERT(sizeof(HD_BGA_STATUS) == 64, "HD_BGA_STATUS size");
QX_STATIC_ASSERT(offsetof(HD_BGA_STATUS, BgaStatus) == 6, "HD_BGA_STATUS.BgaStatus");
QX_STATIC_ASSERT(sizeof(PD_OEM_Data) == 48, "PD_OEM_Data size");
QX_STATIC_ASSERT(offsetof(PD_OEM_Data, data) == 16, "PD_OEM_Data.data");

/*
 * QX_PD_GetHDInfo - lists disks (F3 00, records of 248 bytes). Unfilled
 * slots, enclosure services devices and hidden disks are dropped; Size is
 * in KiB. Return: see above; after a failed command numReturned is 0.
 */
QX_API QX_U8 QX_PD_GetHDInfo(QX_U8 AdapterID, PInfo_Request pHdInfoReq);

/*
 * QX_PD_GetHDInfo_Ext - the extended disk list (F3 09), normalised like
 * QX_PD_GetHDInfo. numRequested comes back as the caller gave it, even when
 * the library fitted it to the adapter. Return: see above.
 */
QX_API QX_U8 QX_PD_GetHDInfo_Ext(QX_U8 AdapterID, PInfo_Request pHdInfoReq);

/*
 * QX_PD_GetExpanderInfo - lists SAS expanders (F3 01, 132 bytes each).
 * RouteTableConfigurable is inverted, texts NUL-terminated. Return: 19 when
 * the adapter supports no expanders; otherwise see above.
 */
QX_API QX_U8 QX_PD_GetExpanderInfo(QX_U8 adapterId, PInfo_Request pExpInfoReq);

/* QX_PD_GetPMInfo - lists port multipliers (F3 02, 80 bytes). Return: 19 without PM support; see above. */
QX_API QX_U8 QX_PD_GetPMInfo(QX_U8 adapterId, PInfo_Request pPmInfoReq);

/*
 * QX_PD_GetFreeSpaceInfo - free space per disk (F1 14, 16 bytes each); the
 * list ends at the first ID 0xFF, Size is in KiB. Return: see above.
 */
QX_API QX_U8 QX_PD_GetFreeSpaceInfo(QX_U8 AdapterID, PInfo_Request pHdFreeSpaceReq);

/*
 * QX_PD_GetConfig - per-disk settings (F3 03, 8 bytes each). Slots whose
 * disk the by-ID lookup cannot find, or finds unfilled or an enclosure
 * device, are dropped. Return: 4 when the working request cannot be
 * allocated; see above.
 */
QX_API QX_U8 QX_PD_GetConfig(QX_U8 AdapterID, PInfo_Request pHdConfigReq);

/* QX_PD_GetSmartStatus - SMART threshold flags (F3 08, 8 bytes each). Return: see above. */
QX_API QX_U8 QX_PD_GetSmartStatus(QX_U8 AdapterID, PInfo_Request pHdSmartStatusReq);

/*
 * QX_PD_GetHDRaidStatus - each disk's RAID role (F1 0E, 8 bytes each). On
 * an adapter with AES support the list is completed from the disk list
 * (missing disks read Status 1) and a disk whose encryption state differs
 * from its port's gets Status bit 0x08. Return: 1 when a working request
 * cannot be allocated; a failed F1 0E is returned as it is; otherwise the
 * status of the last lookup made, or see above.
 */
QX_API QX_U8 QX_PD_GetHDRaidStatus(QX_U8 AdapterID, PInfo_Request pHdRaidStatusReq);

/*
 * QX_PD_GetMBRInfo - which disks carry a master boot record (F1 15, one
 * 392-byte record in and out). Entries from the returned HDCount (at most
 * 128) on read HDIDs 0xFFFF and hasMBR 0xFF, also after a failure.
 * Return: the adapter's status.
 */
QX_API QX_U8 QX_PD_GetMBRInfo(QX_U8 AdapterID, PHD_MBR_Info pMBRInfo);

/* QX_PD_RCT_GetCount - the number of RCT records of disk @HD_ID (F1 1A). Return: the adapter's status. */
QX_API QX_U8 QX_PD_RCT_GetCount(QX_U8 AdapterID, QX_U16 HD_ID, QX_PU32 pCount);

/*
 * QX_PD_GetRCT - @Count RCT records of disk @HD_ID (F1 1B, 16 x Count bytes).
 * Return: 7 when 16 x Count does not fit a transfer length; the adapter's status.
 */
QX_API QX_U8 QX_PD_GetRCT(QX_U8 AdapterID, QX_U16 HD_ID, PRCT_Record pRCT_Record, QX_U32 Count);

/* QX_PD_GetBGAStatus - background activity per disk (F1 1E, 64 bytes each). Return: see above. */
QX_API QX_U8 QX_PD_GetBGAStatus(QX_U8 AdapterID, PInfo_Request pHdBgaStatusReq);

/*
 * QX_PD_OEMData - exchanges cbSize bytes of @data with disk data->ID's
 * firmware (F3 0F); the answer comes back in place. Return: 19 without the
 * OEM data feature, 7 when cbSize is 0 or above 48, the adapter's status.
 */
QX_API QX_U8 QX_PD_OEMData(QX_U8 AdapterID, PPD_OEM_Data data);

/*
 * Disk state changes (no data phase except QX_PD_SetConfig; disk and group
 * IDs low byte first). Wipe, scrub, patrol and both spare assignments first
 * ask QX_DiskHasOS and return its refusal (158, 159, or 1 when undecided)
 * without a command. Return: the adapter's status unless said otherwise.
 */
/*
 * QX_PD_SetConfig - turns disk @hdId's write cache on or off (F3 04, byte 4 =
 * the new WriteCacheOn, the 8-byte record out); only a change is sent. Return:
 * 19 with AdvancedFeatures bit 19 or on a fixed-record adapter, 7 for a disk
 * of another kind, the configuration read's failure, 1 when the read has no
 * record of the disk.
 */
QX_API QX_U8 QX_PD_SetConfig(QX_U8 AdapterID, QX_U16 hdId, PHD_Config pHdConfig);
/* QX_PD_WipeHDMDD - clears the disk's configuration data (F1 0D, byte 4 = 1 when @Force). */
QX_API QX_U8 QX_PD_WipeHDMDD(QX_U8 adapterId, QX_U16 hdId, QX_U8 Force);
/*
 * QX_PD_FreeHD2GlobalSpare, QX_PD_FreeHD2DGSpare - a free disk becomes a
 * global spare (F1 0F) or a spare of group @DG_ID (F1 29). Return: 19 with
 * AdvancedFeatures bit 24 or without Features bit 0.
 */
QX_API QX_U8 QX_PD_FreeHD2GlobalSpare(QX_U8 adapterId, QX_U16 hdId);
QX_API QX_U8 QX_PD_FreeHD2DGSpare(QX_U8 adapterId, QX_U16 HD_ID, QX_U16 DG_ID);
/* QX_PD_Spare2FreeHD - a spare becomes free (F1 11). Return: 1 for a disk not listed as a spare. */
QX_API QX_U8 QX_PD_Spare2FreeHD(QX_U8 adapterId, QX_U16 HD_ID);
/*
 * QX_PD_SetHDStatus - firmware state @action for the disk (F1 12, byte 4).
 * Return: 84 for action 3 on a disk without the encryption mismatch mark.
 */
QX_API QX_U8 QX_PD_SetHDStatus(QX_U8 adapterId, QX_U16 hdId, QX_U8 action);
/* QX_PD_StartMediaPatrol, QX_PD_StartDataScrub - start the activity on the disk (F1 18, F1 1C). */
QX_API QX_U8 QX_PD_StartMediaPatrol(QX_U8 AdapterID, QX_U16 HD_ID);
QX_API QX_U8 QX_PD_StartDataScrub(QX_U8 AdapterID, QX_U16 HD_ID);
/* QX_PD_BGAControl - controls the disk's running activity (F1 1D, byte 4). Return: 153 unless 2, 3, 4 or 7.
 */
QX_API QX_U8 QX_PD_BGAControl(QX_U8 AdapterID, QX_U16 HD_ID, QX_U8 Actions);

QX_EXTERN_C_END

#endif /* QXAPI_PD_H */
