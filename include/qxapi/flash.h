/*
 * qxapi/flash.h - firmware flash: single-byte and NVSRAM access, the image
 * announcement and the engines' driver records (opcode group 0xF6).
 *
 * Records are little-endian and packed; callers on a big-endian host convert
 * them with the SWAP_* functions of qxapi/endian.h.
 */
#ifndef QXAPI_FLASH_H
#define QXAPI_FLASH_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/* Flash bytes: the header, then NumBytes bytes of data. */
typedef struct QX_PACKED DBG_FLASH {
  QX_U32 OffSet;   /* 0 flash offset */
  QX_U16 NumBytes; /* 4 */
  QX_U8 Data[];    /* 6 */
} DBG_FLASH, *PDBG_FLASH;

#define QX_NVSRAM_MAX_BYTES 256

/* NVSRAM bytes; ReturnedCount is set by the adapter on reads. */
typedef struct QX_PACKED DBG_NVSRAM {
  QX_U32 Offset;                   /*  0 */
  QX_U16 NumBytes;                 /*  4 at most 256 */
  QX_U16 ReturnedCount;            /*  6 */
  QX_U8 Reserved[8];               /*  8 */
  QX_U8 Data[QX_NVSRAM_MAX_BYTES]; /* 16 */
} DBG_NVSRAM, *PDBG_NVSRAM;

/* Announced before an image is sent. */
typedef struct QX_PACKED QX_FLASH_PER_DATA {
  QX_U8 image_type;  /* 0 */
  QX_U8 reserved[3]; /* 1 */
  QX_U32 image_size; /* 4 bytes */
} QX_FLASH_PER_DATA, *PQX_FLASH_PER_DATA;

#define QX_FLASH_DRIVER_PAGE 16384

/* One 16 KiB piece of an image exchanged with the self engine. */
typedef struct QX_PACKED Flash_DriverData {
  QX_U16 Size;                      /* 0 bytes in Data; on return, bytes accepted or delivered */
  QX_U8 PageNumber;                 /* 2 */
  QX_U8 isLastPage;                 /* 3 */
  QX_U16 Reserved[2];               /* 4 zero */
  QX_U8 Data[QX_FLASH_DRIVER_PAGE]; /* 8 */
} Flash_DriverData, *PFlash_DriverData;

/* Where an image slot lies in the adapter's buffers; sizes and offsets are 24-bit big-endian. */
typedef struct QX_PACKED QX_BUFFER_DETAIL {
  QX_U8 PathID;                  /*  0 */
  QX_U8 TargetID;                /*  1 */
  QX_U8 Lun;                     /*  2 */
  QX_U8 VirtualID;               /*  3 */
  QX_U8 totalSizeHigh;           /*  4 */
  QX_U8 totalSizeMiddle;         /*  5 */
  QX_U8 totalSizeLow;            /*  6 */
  QX_U8 startBufferID;           /*  7 */
  QX_U8 startBufferOffsetHigh;   /*  8 */
  QX_U8 startBufferOffsetMiddle; /*  9 */
  QX_U8 startBufferOffsetLow;    /* 10 */
  QX_U8 reserved[5];             /* 11 */
  QX_U64 Generation;             /* 16 */
} QX_BUFFER_DETAIL, *PQX_BUFFER_DETAIL;

QX_STATIC_ASSERT(sizeof(DBG_FLASH) == 6, "DBG_FLASH header size");
QX_STATIC_ASSERT(offsetof(DBG_FLASH, NumBytes) == 4, "DBG_FLASH.NumBytes");
QX_STATIC_ASSERT(sizeof(DBG_NVSRAM) == 272, "DBG_NVSRAM size");
QX_STATIC_ASSERT(offsetof(DBG_NVSRAM, ReturnedCount) == 6, "DBG_NVSRAM.ReturnedCount");
QX_STATIC_ASSERT(offsetof(DBG_NVSRAM, Data) == 16, "DBG_NVSRAM.Data");
QX_STATIC_ASSERT(sizeof(QX_FLASH_PER_DATA) == 8, "QX_FLASH_PER_DATA size");
QX_STATIC_ASSERT(offsetof(QX_FLASH_PER_DATA, image_size) == 4, "QX_FLASH_PER_DATA.image_size");
QX_STATIC_ASSERT(sizeof(Flash_DriverData) == 16392, "Flash_DriverData size");
QX_STATIC_ASSERT(offsetof(Flash_DriverData, Data) == 8, "Flash_DriverData.Data");
QX_STATIC_ASSERT(sizeof(QX_BUFFER_DETAIL) == 24, "QX_BUFFER_DETAIL size");
QX_STATIC_ASSERT(offsetof(QX_BUFFER_DETAIL, startBufferID) == 7, "QX_BUFFER_DETAIL.startBufferID");
QX_STATIC_ASSERT(offsetof(QX_BUFFER_DETAIL, Generation) == 16, "QX_BUFFER_DETAIL.Generation");

QX_EXTERN_C_END

#endif /* QXAPI_FLASH_H */
