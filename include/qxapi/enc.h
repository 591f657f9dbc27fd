/*
 * qxapi/enc.h - enclosures as the adapter reports them.
 *
 * Records are little-endian and packed; callers on a big-endian host convert
 * them with the SWAP_* functions of qxapi/endian.h.
 */
#ifndef QXAPI_ENC_H
#define QXAPI_ENC_H

#include <qxapi/pd.h>
#include <qxapi/request.h>
#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

#define QX_ENC_MAX_EXPANDERS 8

/* One enclosure; Link.Self.DevID is its enclosure ID. */
typedef struct QX_PACKED Enclosure_Info {
  Link_Entity Link;                         /*   0 */
  QX_U8 AdapterID;                          /*  64 set by the library */
  QX_U8 Status;                             /*  65 */
  QX_U8 reserved1[2];                       /*  66 */
  QX_U8 LogicalID[9];                       /*  68 8 bytes and a NUL */
  QX_U8 VendorID[9];                        /*  77 */
  QX_U8 ProductID[17];                      /*  86 */
  QX_U8 RevisionLevel[5];                   /* 103 */
  QX_U8 reserved2[3];                       /* 108 */
  QX_U8 ExpanderCount;                      /* 111 valid entries of ExpanderIDs */
  QX_U16 ExpanderIDs[QX_ENC_MAX_EXPANDERS]; /* 112 */
  QX_U8 path;                               /* 128 SCSI address of the enclosure device */
  QX_U8 target;                             /* 129 */
  QX_U8 lun;                                /* 130 */
  QX_U8 slice;                              /* 131 */
  QX_U8 reserved3[20];                      /* 132 */
} Enclosure_Info, *PEnclosure_Info;

QX_STATIC_ASSERT(sizeof(Enclosure_Info) == 152, "Enclosure_Info size");
QX_STATIC_ASSERT(offsetof(Enclosure_Info, LogicalID) == 68, "Enclosure_Info.LogicalID");
QX_STATIC_ASSERT(offsetof(Enclosure_Info, RevisionLevel) == 103, "Enclosure_Info.RevisionLevel");
QX_STATIC_ASSERT(offsetof(Enclosure_Info, ExpanderIDs) == 112, "Enclosure_Info.ExpanderIDs");
QX_STATIC_ASSERT(offsetof(Enclosure_Info, path) == 128, "Enclosure_Info.path");

/* EncElementType_Info.type and EncElement_Config.type: SES element type codes. */
#define QX_ENC_TYPE_DEVICE 0x01
#define QX_ENC_TYPE_POWER 0x02
#define QX_ENC_TYPE_COOLING 0x03
#define QX_ENC_TYPE_TEMPERATURE 0x04
#define QX_ENC_TYPE_DOOR_LOCK 0x05
#define QX_ENC_TYPE_ALARM 0x06
#define QX_ENC_TYPE_DISPLAY 0x0C
#define QX_ENC_TYPE_VOLTAGE 0x12
#define QX_ENC_TYPE_ARRAY_DEVICE 0x17
/* ENC_ID of the element calls that selects every enclosure of the adapter. */
#define QX_ENC_ALL 0xFF
/* Most records one element call writes. */
#define QX_ENC_MAX_ELEMENTS 255

/* Type-specific parts of EncElementType_Info; bit fields from the least significant bit. */
typedef struct QX_PACKED EncDevice_Element {
  QX_U8 SlotAddress;
  QX_U8 Report : 1, Ident : 1, Rmv : 1, ReadyToInst : 1, EncBypassedB : 1, EncBypassedA : 1, DoNotRemove : 1,
      AppClientBypassedA : 1;
  QX_U8 DeviceBypassedB : 1, DeviceBypassedA : 1, ByPassedB : 1, ByPassedA : 1, DeviceOff : 1,
      FaultReqstd : 1, FaultSensed : 1, AppClientBypassedB : 1;
  QX_U8 reserved[5];
} EncDevice_Element, *PEncDevice_Element;

typedef struct QX_PACKED EncArrayDevice_Element {
  QX_U8 RrAbort : 1, RebuildRemap : 1, InFailedArray : 1, InCritArray : 1, ConsChk : 1, HotSpare : 1,
      RsvdDevice : 1, Ok : 1;
  QX_U8 Report : 1, Ident : 1, Rmv : 1, ReadyToInst : 1, EncBypassedB : 1, EncBypassedA : 1, DoNotRemove : 1,
      AppClientBypassedA : 1;
  QX_U8 DeviceBypassedB : 1, DeviceBypassedA : 1, ByPassedB : 1, ByPassedA : 1, DeviceOff : 1,
      FaultReqstd : 1, FaultSensed : 1, AppClientBypassedB : 1;
  QX_U8 reserved[5];
} EncArrayDevice_Element, *PEncArrayDevice_Element;

typedef struct QX_PACKED EncCooling_Element {
  QX_U16 curSpeed; /* rpm */
  QX_U8 curSpeedcode;
  QX_U8 reserved[5];
} EncCooling_Element, *PEncCooling_Element;

typedef struct QX_PACKED EncPower_Element {
  QX_U8 DCOverVoltage : 1, DCUnderVoltage : 1, DCOverCurrent : 1, hotSwap : 1, tempWarn : 1, reservedBits : 3;
  QX_U8 reserved[7];
} EncPower_Element, *PEncPower_Element;

typedef struct QX_PACKED EncTemperatureSensor_Element {
  QX_U8 temperature; /* as the enclosure reports it: degrees C + 20 */
  QX_U8 OTFailure : 1, OTWarning : 1, UTFailure : 1, UTWarning : 1, reservedBits : 4;
  QX_U8 reserved[6];
} EncTemperatureSensor_Element, *PEncTemperatureSensor_Element;

typedef struct QX_PACKED EncDoorLock_Element {
  QX_BOOLEAN unlocked;
  QX_U8 reserved[7];
} EncDoorLock_Element, *PEncDoorLock_Element;

typedef struct QX_PACKED EncAudibleAlarm_Element {
  QX_U8 mute : 1, remind : 1, reservedBits : 6;
  QX_U8 reserved[7];
} EncAudibleAlarm_Element, *PEncAudibleAlarm_Element;

typedef struct QX_PACKED EncDisplay_Element {
  QX_U8 character1;
  QX_U8 character2;
  QX_U8 mode;
  QX_U8 reserved[5];
} EncDisplay_Element, *PEncDisplay_Element;

typedef struct QX_PACKED EncVoltageSensor_Element {
  QX_U16 voltage; /* in 10 mV */
  QX_U8 warnOver : 1, warnUnder : 1, critOver : 1, critUnder : 1, reservedBits : 4;
  QX_U8 reserved[5];
} EncVoltageSensor_Element, *PEncVoltageSensor_Element;

/* One element's state. */
typedef struct QX_PACKED EncElementType_Info {
  QX_U16 enclosureID; /*  0 Link.Self.DevID of its Enclosure_Info */
  QX_U16 magicID;     /*  2 subenclosure ID of the element's type */
  QX_U8 type;         /*  4 QX_ENC_TYPE_* */
  QX_U8 status;       /*  5 SES element status code */
  QX_U8 elementID;    /*  6 index among the elements of its type */
  QX_U8 reserved;     /*  7 */
  union {
    EncDevice_Element device;
    EncArrayDevice_Element arrayDevice;
    EncCooling_Element fan;
    EncPower_Element power;
    EncTemperatureSensor_Element temperatureSensor;
    EncDoorLock_Element doorLock;
    EncAudibleAlarm_Element alarm;
    EncDisplay_Element display;
    EncVoltageSensor_Element voltageSensor;
    QX_U8 unCode[8];
  } u; /* 8 */
} EncElementType_Info, *PEncElementType_Info;

/* One sensor's thresholds, in the units of its element. */
typedef struct QX_PACKED EncElement_Config {
  QX_U16 enclosureID;          /*  0 */
  QX_U16 magicID;              /*  2 */
  QX_U8 type;                  /*  4 QX_ENC_TYPE_TEMPERATURE or QX_ENC_TYPE_VOLTAGE */
  QX_U8 status;                /*  5 */
  QX_U8 elementID;             /*  6 */
  QX_U8 highCriticalThreshold; /*  7 */
  QX_U8 highWarningThreshold;  /*  8 */
  QX_U8 lowCriticalThreshold;  /*  9 */
  QX_U8 lowWarningThreshold;   /* 10 */
  QX_U8 reserved[5];           /* 11 */
} EncElement_Config, *PEncElement_Config;

QX_STATIC_ASSERT(sizeof(EncDevice_Element) == 8, "EncDevice_Element size");
QX_STATIC_ASSERT(sizeof(EncArrayDevice_Element) == 8, "EncArrayDevice_Element size");
QX_STATIC_ASSERT(sizeof(EncCooling_Element) == 8, "EncCooling_Element size");
QX_STATIC_ASSERT(sizeof(EncPower_Element) == 8, "EncPower_Element size");
QX_STATIC_ASSERT(sizeof(EncTemperatureSensor_Element) == 8, "EncTemperatureSensor_Element size");
QX_STATIC_ASSERT(sizeof(EncDoorLock_Element) == 8, "EncDoorLock_Element size");
QX_STATIC_ASSERT(sizeof(EncAudibleAlarm_Element) == 8, "EncAudibleAlarm_Element size");
QX_STATIC_ASSERT(sizeof(EncDisplay_Element) == 8, "EncDisplay_Element size");
QX_STATIC_ASSERT(sizeof(EncVoltageSensor_Element) == 8, "EncVoltageSensor_Element size");
QX_STATIC_ASSERT(sizeof(EncElementType_Info) == 16, "EncElementType_Info size");
QX_STATIC_ASSERT(offsetof(EncElementType_Info, u) == 8, "EncElementType_Info.u");
QX_STATIC_ASSERT(sizeof(EncElement_Config) == 16, "EncElement_Config size");
QX_STATIC_ASSERT(offsetof(EncElement_Config, lowWarningThreshold) == 10,
                 "EncElement_Config.lowWarningThreshold");

/*
 * QX_ENC_GetEnclosureInfo - list the enclosures of adapter @AdapterID.
 * @pEncInfoReq: request header followed by room for numRequested Enclosure_Info records.
 * The library sets AdapterID and terminates the four text fields.
 * Return: 0; 13 no such adapter; 19 the adapter has no enclosure support; the
 * request package's and the adapter's statuses otherwise.
 */
QX_API QX_U8 QX_ENC_GetEnclosureInfo(QX_U8 AdapterID, PInfo_Request pEncInfoReq);

/*
 * QX_ENC_GetElementInfo - the elements of enclosure @ENC_ID (QX_ENC_ALL: every enclosure).
 * @pElementInfo: room for every element of the selected enclosures, at most QX_ENC_MAX_ELEMENTS.
 * @Count: set to the number of records written, also on failure.
 * Return: 0; 1 an enclosure page does not hold together; 4 no memory; 6 the enclosure
 * does not offer a page; 5 a page larger than the library reads; 7 a null pointer;
 * 19 no such adapter, no enclosure support, or the page not supported; the
 * adapter's statuses otherwise (7 for an unknown enclosure).
 */
QX_API QX_U8 QX_ENC_GetElementInfo(QX_U8 adapterId, QX_U16 ENC_ID, PEncElementType_Info pElementInfo,
                                   QX_U8* Count);

/*
 * QX_ENC_GetElementConfig - thresholds of the temperature and voltage sensors of
 * enclosure @ENC_ID (QX_ENC_ALL: every enclosure), one record per sensor.
 * Return: as QX_ENC_GetElementInfo; 19 also when an enclosure has no threshold page.
 */
QX_API QX_U8 QX_ENC_GetElementConfig(QX_U8 adapterId, QX_U16 ENC_ID, PEncElement_Config pElementCfg,
                                     QX_U8* Count);

/*
 * QX_LocateArrayDevice - switch the locate LED of disk @deviceId on (@ledStatus != 0) or off.
 * @deviceType: not used.
 * Return: 0, also for a disk in no enclosure (nothing is sent); 1 the enclosure's
 * pages do not hold together or do not hold the disk's slot (nothing is sent);
 * 4 no memory; 7 a direct-attached disk ID above 255 (nothing is sent); 19 no such
 * adapter, or the disk hangs on a device that holds no slots; the statuses of the
 * disk lookup and of the enclosure otherwise.
 */
QX_API QX_U8 QX_LocateArrayDevice(QX_U8 adapterId, QX_U8 deviceType, QX_U16 deviceId, QX_U8 ledStatus);

QX_EXTERN_C_END

#endif /* QXAPI_ENC_H */
