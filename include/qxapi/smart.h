/*
 * qxapi/smart.h - a disk's SMART state, attributes and thresholds, read with
 * ATA SMART commands through the adapter's pass-through (qxapi/passthrough.h)
 * and decoded with a name for every attribute.
 *
 * The disk-side sectors (SMART READ DATA, SMART READ THRESHOLDS) are 512
 * bytes: a 2-byte revision, then thirty 12-byte entries; an entry with Id 0
 * is empty.
 */
#ifndef QXAPI_SMART_H
#define QXAPI_SMART_H

#include <qxapi/passthrough.h>
#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

#define QX_SMART_ATTRIBUTES 30
#define QX_SMART_NAME_SIZE 32
/* SMART RETURN STATUS: LBA mid/high 4F/C2 when no threshold is exceeded, F4/2C when one is. */
#define QX_SMART_STATUS_GOOD 0x4F
#define QX_SMART_STATUS_EXCEEDED 0xF4

/* One attribute as the disk stores it. */
typedef struct QX_PACKED SMART_ATTRIBUTE {
  QX_U8 Id;           /*  0 0: empty entry */
  QX_U8 StatusFlags1; /*  1 */
  QX_U8 StatusFlags2; /*  2 */
  QX_U8 CurrentValue; /*  3 */
  QX_U8 WorstValue;   /*  4 */
  QX_U8 RawValue[6];  /*  5 */
  QX_U8 Reserved;     /* 11 */
} SMART_ATTRIBUTE, *PSMART_ATTRIBUTE;

/* One threshold as the disk stores it. */
typedef struct QX_PACKED SMART_THRESHOLD {
  QX_U8 Id;             /* 0 0: empty entry */
  QX_U8 ThresholdValue; /* 1 */
  QX_U8 Reserved[10];   /* 2 */
} SMART_THRESHOLD, *PSMART_THRESHOLD;

/* A SMART data or thresholds sector. */
typedef struct QX_PACKED SMART_BUFFERS {
  QX_U16 revision; /* 0 */
  QX_U8 data[510]; /* 2 thirty SMART_ATTRIBUTE or SMART_THRESHOLD entries, then the disk's own bytes */
} SMART_BUFFERS, *PSMART_BUFFERS;

/* One decoded attribute. */
typedef struct QX_PACKED SMART_INFO {
  QX_U8 Id;                                /*  0 */
  QX_U8 AttributeName[QX_SMART_NAME_SIZE]; /*  1 the table's name, padding kept; byte 31 is 0 */
  QX_U8 StatusFlags1;                      /* 33 */
  QX_U8 StatusFlags2;                      /* 34 */
  QX_U8 CurrentValue;                      /* 35 */
  QX_U8 WorstValue;                        /* 36 */
  QX_U8 RawValue[6];                       /* 37 as the disk stores it */
  QX_U8 ThresholdValue;                    /* 43 0 when the disk lists none */
  QX_U8 Reserved[4];                       /* 44 */
} SMART_INFO, *PSMART_INFO;

typedef struct QX_PACKED SMART_ARRAY {
  QX_U8 status;                         /* 0 QX_SMART_STATUS_*; 0 when the status read failed */
  QX_U8 pad;                            /* 1 */
  QX_U16 count;                         /* 2 valid entries of info */
  SMART_INFO info[QX_SMART_ATTRIBUTES]; /* 4 in the disk's order */
} SMART_ARRAY, *PSMART_ARRAY;

QX_STATIC_ASSERT(sizeof(SMART_ATTRIBUTE) == 12, "SMART_ATTRIBUTE size");
QX_STATIC_ASSERT(sizeof(SMART_THRESHOLD) == 12, "SMART_THRESHOLD size");
QX_STATIC_ASSERT(sizeof(SMART_BUFFERS) == 512, "SMART_BUFFERS size");
QX_STATIC_ASSERT(sizeof(SMART_INFO) == 48, "SMART_INFO size");
QX_STATIC_ASSERT(offsetof(SMART_INFO, StatusFlags1) == 33, "SMART_INFO.StatusFlags1");
QX_STATIC_ASSERT(offsetof(SMART_INFO, ThresholdValue) == 43, "SMART_INFO.ThresholdValue");
QX_STATIC_ASSERT(sizeof(SMART_ARRAY) == 1444, "SMART_ARRAY size");
QX_STATIC_ASSERT(offsetof(SMART_ARRAY, info) == 4, "SMART_ARRAY.info");

/*
 * QX_PD_GET_SMART_INFO - the SMART state, up to @max_attribute attributes and
 * their thresholds of disk @PD_ID. The SCSI-carried form is probed first on
 * adapters with SCSI pass-through, the register form otherwise, when that
 * probe fails, and when it answers anything but 0x4F (a disk past a threshold
 * is asked again in register form, whose answer is status; an adapter without
 * ATA pass-through keeps the SCSI form's 0xF4). Names come from the SSD table
 * when the disk's HD_SSD_Type is not 0, else from the HDD table.
 * Return: 13 no such adapter, 19 the adapter has neither pass-through, 164 no
 * memory; else the status of the last command (entries filled so far stay).
 */
QX_API QX_U8 QX_PD_GET_SMART_INFO(QX_U8 adapterID, QX_U16 PD_ID, QX_U8 max_attribute,
                                  PSMART_ARRAY pSmartInfo);

QX_EXTERN_C_END

#endif /* QXAPI_SMART_H */
