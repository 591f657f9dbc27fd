/*
 * qxapi/adapter.h - the adapter information record and its feature bits.
 *
 * Adapter_Info (304 bytes, little-endian) is what an adapter answers to the
 * information command (F0 01). The library reads it once per adapter at
 * initialisation and after every rescan, and normalises it before any
 * caller sees it. The limits and feature bits below decide what the library
 * sends to an adapter.
 */
#ifndef QXAPI_ADAPTER_H
#define QXAPI_ADAPTER_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

typedef struct QX_PACKED Version_Info {
  QX_U32 VerMajor;
  QX_U32 VerMinor;
  QX_U32 VerOEM;
  QX_U32 VerBuild;
} Version_Info;

typedef struct QX_PACKED Version_Info_CIM {
  QX_U16 MajorVersion;
  QX_U16 MinorVersion;
  QX_U16 RevisionNumber;
  QX_U16 BuildNumber;
} Version_Info_CIM;

typedef struct QX_PACKED Adapter_Info {
  Version_Info DriverVersion;         /*   0 */
  Version_Info_CIM BIOSVersion;       /*  16 */
  Version_Info_CIM FirmwareVersion;   /*  24 */
  Version_Info_CIM BootLoaderVersion; /*  32 */
  QX_U8 Reserved1[8];                 /*  40 */
  QX_U32 SystemIOBusNumber;           /*  48 PCI bus */
  QX_U32 SlotNumber;                  /*  52 PCI slot */
  QX_U32 InterruptLevel;              /*  56 */
  QX_U32 InterruptVector;             /*  60 */
  QX_U16 VenID;                       /*  64 PCI vendor ID */
  QX_U16 SubVenID;                    /*  66 PCI subsystem vendor ID (filtered) */
  QX_U16 DevID;                       /*  68 PCI device ID */
  QX_U16 SubDevID;                    /*  70 PCI subsystem device ID (filtered) */
  QX_U8 PortCount;                    /*  72 */
  QX_U8 PortSupportType;              /*  73 */
  QX_U8 Features;                     /*  74 QX_FEATURE_* */
  QX_U8 AlarmSupport;                 /*  75 boolean */
  QX_U8 RevisionID;                   /*  76 PCI revision */
  QX_U8 MaxPDPerVD;                   /*  77 */
  QX_U16 StripeSizeSupported;         /*  78 */
  QX_U32 AdvancedFeatures;            /*  80 QX_ADV_* */
  QX_U8 MaxPDPerDG;                   /*  84 */
  QX_U8 MaxVDPerDG;                   /*  85 */
  QX_U8 MaxParityDisks;               /*  86 */
  QX_U8 MaxDiskGroup;                 /*  87 */
  QX_U8 MaxTotalBlocks;               /*  88 8-bit form */
  QX_U8 MaxBlockPerPD;                /*  89 */
  QX_U8 MaxHD;                        /*  90 8-bit form, at most 128 */
  QX_U8 MaxExpander;                  /*  91 */
  QX_U8 MaxPM;                        /*  92 */
  QX_U8 MaxLogicalDrive;              /*  93 */
  QX_U16 LogicalDriverMode;           /*  94 RAID mode bits; 0 = no RAID */
  QX_U8 WWN[8];                       /*  96 */
  QX_U16 MaxHD_Ext;                   /* 104 16-bit form */
  QX_U16 MaxBufferSize;               /* 106 KiB; 0 = no paged requests */
  QX_U16 MaxTotalBlocks_V2;           /* 108 16-bit form */
  QX_U8 MaxAESPort;                   /* 110 */
  QX_U8 MaxTandrelHdd;                /* 111 */
  QX_U8 MaxSSDPerTandrel;             /* 112 */
  QX_U8 MaxAESEntry;                  /* 113 */
  QX_U8 MaxSSDSegment;                /* 114 */
  QX_U8 Reserved3;                    /* 115 */
  QX_U32 AdvancedFeatures2;           /* 116 QX_ADV2_* */
  QX_U32 Reserved32;                  /* 120 */
  QX_U8 SerialNo[20];                 /* 124 text */
  QX_U8 PortSasAddress[16][8];        /* 144 SAS address of each port */
  QX_U8 MaxSpeed;                     /* 272 PCIe link */
  QX_U8 CurrentSpeed;                 /* 273 */
  QX_U8 MaxLinkWidth;                 /* 274 */
  QX_U8 CurrentLinkWidth;             /* 275 */
  QX_U8 img_health;                   /* 276 health flags of the flash images */
  QX_U8 autoload_img_health;          /* 277 */
  QX_U8 boot_loader_img_health;       /* 278 */
  QX_U8 firmware_img_health;          /* 279 */
  QX_U8 boot_rom_img_health;          /* 280 */
  QX_U8 hba_info_img_health;          /* 281 */
  QX_U8 Reserved4[2];                 /* 282 */
  QX_U8 ModelNumber[20];              /* 284 text */
} Adapter_Info;

QX_STATIC_ASSERT(sizeof(Version_Info) == 16, "Version_Info size");
QX_STATIC_ASSERT(sizeof(Version_Info_CIM) == 8, "Version_Info_CIM size");
QX_STATIC_ASSERT(sizeof(Adapter_Info) == 304, "Adapter_Info size");
QX_STATIC_ASSERT(offsetof(Adapter_Info, BIOSVersion) == 16, "BIOSVersion");
QX_STATIC_ASSERT(offsetof(Adapter_Info, SystemIOBusNumber) == 48, "SystemIOBusNumber");
QX_STATIC_ASSERT(offsetof(Adapter_Info, VenID) == 64, "VenID");
QX_STATIC_ASSERT(offsetof(Adapter_Info, SubDevID) == 70, "SubDevID");
QX_STATIC_ASSERT(offsetof(Adapter_Info, Features) == 74, "Features");
QX_STATIC_ASSERT(offsetof(Adapter_Info, StripeSizeSupported) == 78, "StripeSizeSupported");
QX_STATIC_ASSERT(offsetof(Adapter_Info, AdvancedFeatures) == 80, "AdvancedFeatures");
QX_STATIC_ASSERT(offsetof(Adapter_Info, MaxHD) == 90, "MaxHD");
QX_STATIC_ASSERT(offsetof(Adapter_Info, LogicalDriverMode) == 94, "LogicalDriverMode");
QX_STATIC_ASSERT(offsetof(Adapter_Info, WWN) == 96, "WWN");
QX_STATIC_ASSERT(offsetof(Adapter_Info, MaxHD_Ext) == 104, "MaxHD_Ext");
QX_STATIC_ASSERT(offsetof(Adapter_Info, MaxBufferSize) == 106, "MaxBufferSize");
QX_STATIC_ASSERT(offsetof(Adapter_Info, MaxAESPort) == 110, "MaxAESPort");
QX_STATIC_ASSERT(offsetof(Adapter_Info, AdvancedFeatures2) == 116, "AdvancedFeatures2");
QX_STATIC_ASSERT(offsetof(Adapter_Info, SerialNo) == 124, "SerialNo");
QX_STATIC_ASSERT(offsetof(Adapter_Info, PortSasAddress) == 144, "PortSasAddress");
QX_STATIC_ASSERT(offsetof(Adapter_Info, MaxSpeed) == 272, "MaxSpeed");
QX_STATIC_ASSERT(offsetof(Adapter_Info, img_health) == 276, "img_health");
QX_STATIC_ASSERT(offsetof(Adapter_Info, ModelNumber) == 284, "ModelNumber");

/* AdvancedFeatures bits. */
#define QX_ADV_EVENT_SENSE 0x1u              /* sense data carried in event records */
#define QX_ADV_BBU 0x8u                      /* battery backup unit */
#define QX_ADV_OWN_SETTINGS 0x10u            /* adapter keeps its own settings */
#define QX_ADV_FLASH_ENGINE 0x80u            /* flash engine choice */
#define QX_ADV_ENCLOSURE_ELEMENT 0x100u      /* enclosure element operations */
#define QX_ADV_AES 0x1000u                   /* AES operations, PD RAID status */
#define QX_ADV_TIME_SYNC 0x2000u             /* host time synchronisation */
#define QX_ADV_CACHE_POLICY 0x4000u          /* cache policy of quick create */
#define QX_ADV_ADAPTER_SETTINGS 0x10000u     /* adapter settings */
#define QX_ADV_PD_CONFIG 0x80000u            /* disk configuration change */
#define QX_ADV_ENCLOSURE 0x100000u           /* enclosure management */
#define QX_ADV_AES_PORT 0x400000u            /* AES port configuration */
#define QX_ADV_TANDREL_ENTRY 0x800000u       /* Tandrel entry tables */
#define QX_ADV_SPARE 0x1000000u              /* spare assignment */
#define QX_ADV_ATA_PASSTHROUGH 0x8000000u    /* ATA pass-through */
#define QX_ADV_TANDREL_SEGMENT 0x10000000u   /* Tandrel segments */
#define QX_ADV_REGISTER 0x20000000u          /* register read and write */
#define QX_ADV_OEM_DATA 0x40000000u          /* OEM data of adapter, disks and VDs */
#define QX_ADV_FLASH_PREDATA 0x80000000u     /* flash pre-data */

/* AdvancedFeatures2 bits. */
#define QX_ADV2_PACKAGE_VD 0x2u              /* package VD deletion */
#define QX_ADV2_SCSI_PASSTHROUGH 0x4u        /* SCSI pass-through */

/* LogicalDriverMode bits of the tiering modes; the other bits are RAID levels. */
#define QX_LDM_TANDREL_1 0x200u
#define QX_LDM_TANDREL_2 0x400u

/* Features bits. */
#define QX_FEATURE_SPARE 0x01u               /* spare assignment */
#define QX_FEATURE_MIX_DISKS 0x80u           /* disk kinds may be mixed in one VD */
#define QX_FEATURE_HOST_SETTINGS_MASK 0x6Fu  /* host-kept adapter settings */

QX_EXTERN_C_END

#endif /* QXAPI_ADAPTER_H */
