/*
 * qxapi/flash.h - firmware flash: single-byte and NVSRAM access, the image
 * announcement and the engines' driver records (opcode group 0xF6).
 *
 * Records are little-endian and packed; callers on a big-endian host convert
 * them with the SWAP_* functions of qxapi/endian.h.
 */
#ifndef QXAPI_FLASH_H
#define QXAPI_FLASH_H

#include <qxapi/adapter.h>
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

#define QX_FLASH_PAGE 32768

/* One 32 KiB page of an image, moved by QX_Flash_Bin. */
typedef struct QX_PACKED Flash_Data {
  QX_U32 Size;               /*  0 bytes of image data in Data */
  QX_U16 PageNum;            /*  4 page of the image, from 0 */
  QX_U8 isLastPage;          /*  6 1 on the image's last page */
  QX_U8 reserved;            /*  7 */
  QX_U16 Reserved[2];        /*  8 */
  QX_U8 Data[QX_FLASH_PAGE]; /* 12 */
} Flash_Data, *PFlash_Data;

#define QX_FLASH_MAGIC "QX_FLASH"
#define QX_FLASH_TRAILER_SIZE 72

/* The last 72 bytes of a firmware image file. */
typedef struct QX_PACKED QX_FLASH_TRAILER {
  QX_U8 magic[8];      /*  0 "QX_FLASH", no NUL */
  QX_U8 imageType;     /*  8 */
  QX_U8 major;         /*  9 */
  QX_U8 minor;         /* 10 */
  QX_U8 revision;      /* 11 */
  QX_U8 buildHundreds; /* 12 build = hundreds x 100 + units */
  QX_U8 buildUnits;    /* 13 */
  QX_U8 unused1[4];    /* 14 */
  QX_U16 deviceId;     /* 18 PCI device ID the image is for */
  QX_U8 unused2[52];   /* 20 */
} QX_FLASH_TRAILER, *PQX_FLASH_TRAILER;

/* READ BUFFER descriptor: offset boundary and the buffer's capacity, 24-bit big-endian. */
typedef struct QX_PACKED QX_READ_BUFFER_DESCRIPTOR {
  QX_U8 offsetBoundary; /* 0 */
  QX_U8 capacity[3];    /* 1 */
} QX_READ_BUFFER_DESCRIPTOR, *PQX_READ_BUFFER_DESCRIPTOR;

QX_STATIC_ASSERT(sizeof(Flash_Data) == 32780, "Flash_Data size");
QX_STATIC_ASSERT(offsetof(Flash_Data, isLastPage) == 6, "Flash_Data.isLastPage");
QX_STATIC_ASSERT(offsetof(Flash_Data, Data) == 12, "Flash_Data.Data");
QX_STATIC_ASSERT(sizeof(QX_FLASH_TRAILER) == QX_FLASH_TRAILER_SIZE, "QX_FLASH_TRAILER size");
QX_STATIC_ASSERT(offsetof(QX_FLASH_TRAILER, deviceId) == 18, "QX_FLASH_TRAILER.deviceId");
QX_STATIC_ASSERT(sizeof(QX_READ_BUFFER_DESCRIPTOR) == 4, "QX_READ_BUFFER_DESCRIPTOR size");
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

/* QX_Flash_Bin actions. */
#define QX_FLASH_WRITE 0x0F
#define QX_FLASH_READ 0xF0
#define QX_FLASH_ACTION 0x01

/*
 * QX_Flash_Bin - moves one page of an image of @Type (0-9) through the
 * adapter's flash engine: @Actions 0x0F writes @pflash, 0xF0 reads page
 * PageNum into it, 0x01 passes the action on. Write pages 0, 1, ... with
 * isLastPage 1 on the last; read until isLastPage comes back 1. One flash
 * per adapter runs at a time.
 * Return: 0; 1 no engine, no @pflash, a transport failure or a reply the
 * engine cannot take; 7 Size above 32768, or a page the engine cannot
 * address; 13 no such adapter; 19 action 0x01 on the SCSI buffer engine;
 * 155 @Type above 9; 156 other @Actions; 184 a buffer transfer failed;
 * 185 a buffer descriptor read failed or the page lies past the image;
 * other: the adapter's status.
 */
QX_API QX_U8 QX_Flash_Bin(QX_U8 adapterId, QX_U8 Actions, QX_U8 Type, PFlash_Data pflash);

/*
 * QX_Flash_PreData - announces the type and size of the image about to be
 * sent (F6 05).
 * Return: 0; 13 no such adapter; 19 the adapter takes no announcement;
 * other: the transport's status.
 */
QX_API QX_U8 QX_Flash_PreData(QX_U8 adapterId, PQX_FLASH_PER_DATA ppre_data);

/*
 * QX_Flash_Erase - erases flash region @Page, 1 or 0xFE (F6 01).
 * Return: 0; 13 no such adapter; 156 another page; other: the adapter's status.
 */
QX_API QX_U8 QX_Flash_Erase(QX_U8 adapterId, QX_U8 Page);

/*
 * QX_Flash_Byte - writes (@Actions 0) or reads (1) NumBytes flash bytes at
 * OffSet (F6 02). @pflash must hold NumBytes + 7 bytes.
 * Return: 0; 1 no @pflash, or a write of 0 bytes (nothing is sent);
 * 13 no such adapter; 156 other @Actions; other: the adapter's status.
 */
QX_API QX_U8 QX_Flash_Byte(QX_U8 AdapterID, QX_U8 Actions, PDBG_FLASH pflash);

/*
 * QX_Flash_NVSRAM - writes (@Actions 0) or reads (1) up to 256 bytes of
 * the adapter's non-volatile SRAM (F6 04).
 * Return: 0; 1 no @pNvsram, NumBytes above 256, or a read that returned
 * nothing; 13 no such adapter; 156 other @Actions; other: the adapter's status.
 */
QX_API QX_U8 QX_Flash_NVSRAM(QX_U8 AdapterID, QX_U8 Actions, PDBG_NVSRAM pNvsram);

/*
 * QX_Flash_GetVersion - version and PCI device ID of an image of @size
 * bytes in memory: @type 3 or 6 from its trailer, 2 from its BIOS header.
 * Return: 0; 1 null @buff, or another @type (outputs cleared); 185 too
 * short, or no trailer of @type.
 */
QX_API QX_U8 QX_Flash_GetVersion(const QX_U8* buff, QX_U32 size, QX_U8 type, PVersion_Info_CIM pVersion,
                                 QX_U16* DevID);

/*
 * QX_Flash_GetHeaderInfo - type, version and PCI device ID from the trailer
 * of image file @image_path, searched in the last 11 4 KiB segments of its
 * first 2 MiB. A leading ~ or ~user and $NAME or ${NAME} are expanded; the
 * name is not globbed. Null outputs are skipped.
 * Return: 0; 1 the path does not expand to one word (or holds a command
 * substitution), or the file cannot be opened or read; 185 no trailer.
 */
QX_API QX_U8 QX_Flash_GetHeaderInfo(const char* image_path, QX_U8* p_type, PVersion_Info_CIM p_version,
                                    QX_U16* p_dev_id);

QX_EXTERN_C_END

#endif /* QXAPI_FLASH_H */
