/*
 * qxapi/adapter.h - the adapter information record and its feature bits.
 *
 * Adapter_Info (304 bytes, little-endian) is what an adapter answers to the
 * information command (F0 01). The library reads it once per adapter at
 * initialisation and after every rescan, and normalises it before any
 * caller sees it. The limits and feature bits below decide what the library
 * sends to an adapter.
 *
 * Statuses: an adapter that does not exist (every number before
 * initialisation, after finalisation and while a rescan runs) has no
 * features, so an operation that checks one answers 19 for it and the
 * others answer 13. During a rescan QX_Adapter_SetConfig,
 * QX_Adapter_GetConfig, QX_Adapter_Write_Register, QX_Adapter_Set_OEM_Data
 * and QX_Adapter_Get_OEM_Data refuse the call with 187 instead.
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
} Version_Info, *PVersion_Info;

typedef struct QX_PACKED Version_Info_CIM {
  QX_U16 MajorVersion;
  QX_U16 MinorVersion;
  QX_U16 RevisionNumber;
  QX_U16 BuildNumber;
} Version_Info_CIM, *PVersion_Info_CIM;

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
} Adapter_Info, *PAdapter_Info;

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
#define QX_ADV_EVENT_SENSE 0x1u            /* sense data carried in event records */
#define QX_ADV_BBU 0x8u                    /* battery backup unit */
#define QX_ADV_OWN_SETTINGS 0x10u          /* adapter keeps its own settings */
#define QX_ADV_FLASH_ENGINE 0x80u          /* flash engine choice */
#define QX_ADV_ENCLOSURE_ELEMENT 0x100u    /* enclosure element operations */
#define QX_ADV_AES 0x1000u                 /* AES operations, PD RAID status */
#define QX_ADV_TIME_SYNC 0x2000u           /* host time synchronisation */
#define QX_ADV_CACHE_POLICY 0x4000u        /* cache policy of quick create */
#define QX_ADV_ADAPTER_SETTINGS 0x10000u   /* adapter settings */
#define QX_ADV_PD_CONFIG 0x80000u          /* disk configuration change */
#define QX_ADV_ENCLOSURE 0x100000u         /* enclosure management */
#define QX_ADV_AES_PORT 0x400000u          /* AES port configuration */
#define QX_ADV_TANDREL_ENTRY 0x800000u     /* Tandrel entry tables */
#define QX_ADV_SPARE 0x1000000u            /* spare assignment */
#define QX_ADV_ATA_PASSTHROUGH 0x8000000u  /* ATA pass-through */
#define QX_ADV_TANDREL_SEGMENT 0x10000000u /* Tandrel segments */
#define QX_ADV_REGISTER 0x20000000u        /* register read and write */
#define QX_ADV_OEM_DATA 0x40000000u        /* OEM data of adapter, disks and VDs */
#define QX_ADV_FLASH_PREDATA 0x80000000u   /* flash pre-data */

/* AdvancedFeatures2 bits. */
#define QX_ADV2_PACKAGE_VD 0x2u       /* package VD deletion */
#define QX_ADV2_SCSI_PASSTHROUGH 0x4u /* SCSI pass-through */

/* LogicalDriverMode bits of the tiering modes; the other bits are RAID levels. */
#define QX_LDM_TANDREL_1 0x200u
#define QX_LDM_TANDREL_2 0x400u

/* Features bits. */
#define QX_FEATURE_SPARE 0x01u              /* spare assignment */
#define QX_FEATURE_MIX_DISKS 0x80u          /* set: disk kinds must not be mixed in one VD */
#define QX_FEATURE_HOST_SETTINGS_MASK 0x6Fu /* host-kept adapter settings */

/* Adapter configuration (F0 02 reads it, F0 03 writes it). */
typedef struct QX_PACKED Adapter_Config_V2 {
  QX_U8 AlarmOn;                /*  0 boolean */
  QX_U8 AutoRebuildOn;          /*  1 boolean */
  QX_U8 BGARate;                /*  2 */
  QX_U8 PollSMARTStatus;        /*  3 boolean */
  QX_U8 MediaPatrolRate;        /*  4 */
  QX_U8 CopyBack;               /*  5 boolean */
  QX_U8 SyncRate;               /*  6 */
  QX_U8 InitRate;               /*  7 */
  QX_U8 RebuildRate;            /*  8 */
  QX_U8 MigrationRate;          /*  9 */
  QX_U8 CopybackRate;           /* 10 */
  QX_U8 InterruptCoalescing;    /* 11 boolean */
  QX_U8 ModuleConsolidate;      /* 12 boolean */
  QX_U8 v_atapi_disable;        /* 13 boolean: virtual ATAPI device disabled */
  QX_U8 sgpio_enable;           /* 14 */
  QX_U8 rawimg_update_disabled; /* 15 boolean */
  QX_U8 port_phy_ctrl[8];       /* 16 one control byte per port */
  QX_U8 SerialNo[20];           /* 24 text */
  QX_U8 ModelNumber[20];        /* 44 text */
} Adapter_Config_V2, *PAdapter_Config_V2;

typedef struct QX_PACKED Adapter_Register_Value {
  QX_U8 offset;
  QX_U8 size;
  QX_U8 reserved1[6];
  QX_U32 value;
  QX_U8 reserved2[4];
} Adapter_Register_Value, *PAdapter_Register_Value;

/* OEM data: cbSize (1 to 72) is the number of bytes to transfer. */
typedef struct QX_PACKED Adapter_OEM_Data {
  QX_U16 cbSize;
  QX_U8 reserved[2];
  QX_U8 vendor_id[4];
  QX_U8 data[8];
  QX_U8 cdb[8];
  QX_U8 data2[48];
} Adapter_OEM_Data, *PAdapter_OEM_Data;

typedef struct QX_PACKED Adapter_OEM_Info {
  QX_U16 cbSize;
  QX_U8 reserved[2];
  QX_U8 vendor_id[4];
  QX_U32 support_bit;
  QX_U8 link_type;
  QX_U8 data[59];
} Adapter_OEM_Info, *PAdapter_OEM_Info;

/* temperature1 255: the adapter has no sensor. */
typedef struct QX_PACKED Adapter_Sensor_Data {
  QX_I16 temperature1;
  QX_U8 reserved[126];
} Adapter_Sensor_Data, *PAdapter_Sensor_Data;

#define QX_SENSOR_NONE 255

QX_STATIC_ASSERT(sizeof(Adapter_Config_V2) == 64, "Adapter_Config_V2 size");
QX_STATIC_ASSERT(offsetof(Adapter_Config_V2, port_phy_ctrl) == 16, "port_phy_ctrl");
QX_STATIC_ASSERT(offsetof(Adapter_Config_V2, SerialNo) == 24, "Adapter_Config_V2.SerialNo");
QX_STATIC_ASSERT(offsetof(Adapter_Config_V2, ModelNumber) == 44, "Adapter_Config_V2.ModelNumber");
QX_STATIC_ASSERT(sizeof(Adapter_Register_Value) == 16, "Adapter_Register_Value size");
QX_STATIC_ASSERT(offsetof(Adapter_Register_Value, value) == 8, "Adapter_Register_Value.value");
QX_STATIC_ASSERT(sizeof(Adapter_OEM_Data) == 72, "Adapter_OEM_Data size");
QX_STATIC_ASSERT(offsetof(Adapter_OEM_Data, cdb) == 16, "Adapter_OEM_Data.cdb");
QX_STATIC_ASSERT(offsetof(Adapter_OEM_Data, data2) == 24, "Adapter_OEM_Data.data2");
QX_STATIC_ASSERT(sizeof(Adapter_OEM_Info) == 72, "Adapter_OEM_Info size");
QX_STATIC_ASSERT(offsetof(Adapter_OEM_Info, link_type) == 12, "Adapter_OEM_Info.link_type");
QX_STATIC_ASSERT(sizeof(Adapter_Sensor_Data) == 128, "Adapter_Sensor_Data size");

/*
 * QX_Adapter_GetCount - number of adapters callers can address.
 *
 * Return: 0 before initialisation, after finalisation and while a rescan
 * runs, else the count.
 */
QX_API QX_U8 QX_Adapter_GetCount(void);

/*
 * QX_Adapter_GetInfo - the adapter's information record as read (and
 * normalised) at initialisation or the last rescan; nothing is sent.
 * @AdapterID:    virtual ID, or 255 for every adapter into consecutive records.
 * @Count:        receives the number of records filled.
 * @pAdapterInfo: room for one record, or for QX_Adapter_GetCount() records.
 *
 * Return: 0; 187 before initialisation; 13 for an adapter that does not exist,
 * also after finalisation and while a rescan runs (Count 0). With 255 and no
 * adapters: 0, Count 0.
 */
QX_API QX_U8 QX_Adapter_GetInfo(QX_U8 AdapterID, QX_U8* Count, Adapter_Info* pAdapterInfo);

/*
 * QX_Adapter_SetConfig - writes the adapter's configuration (F0 03). On
 * success the adapter's host-kept settings, if any, are saved too.
 *
 * Return: the adapter's status; 13 for an adapter that does not exist (also
 * before initialisation); 187 when refused during a rescan.
 */
QX_API QX_U8 QX_Adapter_SetConfig(QX_U8 AdapterID, Adapter_Config_V2* pAdapterConfig);

/*
 * QX_Adapter_GetConfig - reads the configuration (F0 02).
 * @AdapterID: virtual ID, or 255 for every adapter into consecutive records.
 * @Count:     receives the number of records filled.
 *
 * Return: the adapter's status (with 255: the first failure, every record
 * still read); 13 for an adapter that does not exist (also before
 * initialisation); 187 with 255 when there are no adapters (also before
 * initialisation), and when refused during a rescan. Count is 0 after 13
 * and 187.
 */
QX_API QX_U8 QX_Adapter_GetConfig(QX_U8 AdapterID, QX_U8* Count, Adapter_Config_V2* pAdapterConfig);

/*
 * QX_AdapterMute - silences the alarm (F0 0B).
 *
 * Return: the adapter's status; 19 when the adapter has no alarm, does not
 * exist (also before initialisation) or the call came during a rescan.
 */
QX_API QX_U8 QX_AdapterMute(QX_U8 AdapterID);

/*
 * QX_Adapter_Read_Register / QX_Adapter_Write_Register - one adapter
 * register of @type at @address (F0 0E / F0 0F).
 *
 * Return: the adapter's status; 19 without register support or for an
 * adapter that does not exist (also before initialisation); during a rescan
 * Read_Register answers 19 and Write_Register 187.
 */
QX_API QX_U8 QX_Adapter_Read_Register(QX_U8 AdapterID, QX_U8 type, QX_U32 address,
                                      Adapter_Register_Value* pvalue);
QX_API QX_U8 QX_Adapter_Write_Register(QX_U8 AdapterID, QX_U8 type, QX_U32 address,
                                       Adapter_Register_Value* pvalue);

/*
 * QX_Adapter_Set_OEM_Data / QX_Adapter_Get_OEM_Data / QX_Adapter_Get_OEM_Info -
 * OEM records (F0 11 / F0 10 / F0 13); cbSize bytes of the record travel.
 *
 * Return: the adapter's status; 19 without OEM data support or for an
 * adapter that does not exist (also before initialisation); 7 when cbSize
 * is 0 or above 72; 187 when refused during a rescan (19 for Get_OEM_Info).
 */
QX_API QX_U8 QX_Adapter_Set_OEM_Data(QX_U8 AdapterID, Adapter_OEM_Data* p_data);
QX_API QX_U8 QX_Adapter_Get_OEM_Data(QX_U8 AdapterID, Adapter_OEM_Data* p_data);
QX_API QX_U8 QX_Adapter_Get_OEM_Info(QX_U8 AdapterID, Adapter_OEM_Info* p_data);

/*
 * QX_Adapter_Get_SensorData - the adapter's temperature sensor (F0 12).
 *
 * Return: the adapter's status; 19 when the adapter has no sensor
 * (temperature1 255); 4 before initialisation or with a null record; 13 for
 * an adapter that does not exist (also after finalisation and while a
 * rescan runs).
 */
QX_API QX_U8 QX_Adapter_Get_SensorData(QX_U8 AdapterID, Adapter_Sensor_Data* p_data);

QX_EXTERN_C_END

#endif /* QXAPI_ADAPTER_H */
