/*
 * qxapi/status.h - status codes.
 *
 * Every exported operation that can fail returns an unsigned 8-bit status;
 * 0 is success. A status comes from the library's own checks, from the
 * transport (device gone, ioctl failing) or from the adapter, whose firmware
 * status is passed on unchanged. A few numbers mean different things when
 * they come from the adapter: those are listed at the end.
 *
 * NULL pointers. An operation given NULL for a pointer it needs (a record, a
 * request, a count or a name) sends nothing and answers
 *   7 in the families that answer 7 for a bad parameter: the adapter family
 *     (qxapi/adapter.h), debug, disks (qxapi/pd.h, SMART, pass-through and SSD
 *     services), VDs, DGs and package VDs, enclosures, tiering, and the event
 *     operations QX_EVT_GetEvent, QX_EVT_GetLostCount, QX_EVT_FormatMessage,
 *     QX_Spare_GetCurrentInfo;
 *   1 in the others: battery, PHY, flash, blocks, AES, QX_DiskHasOS (a list of
 *     one or more IDs), SendInquiryCommand;
 * except where the operation's own answer is fixed: QX_Adapter_Get_SensorData
 * 4; QX_EVT_GetEventMessage 0, with nothing read or written;
 * QX_Download_SSD_Microcode(_Progress) 165, the file cannot be opened;
 * APIReadFromFile 0 with *readBytes -1; onlycharandnum 1. The checks some
 * operations make before their parameters (the adapter number, a missing
 * feature, the flash action and type, a count of 0) may answer first.
 * Pointers an operation's comment calls optional (texts to fill, progress
 * callbacks, outputs it skips) may be NULL.
 */
#ifndef QXAPI_STATUS_H
#define QXAPI_STATUS_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/* Codes produced by the library. */
#define QX_STATUS_SUCCESS 0 /* success */
#define QX_STATUS_FAILURE                                                                                  \
  1 /* general failure (transport retries exhausted, rescan refused, an enclosure page that does not hold  \
       together, ...); from the OS-disk check: no OS-disk list, the running system's disks cannot be told, \
       or a disk or VD asked about shows no serial number; a NULL pointer in the families named above */
#define QX_STATUS_NO_MEMORY \
  4 /* a working buffer or request cannot be allocated; a caller's spare list too small */
#define QX_STATUS_REQUEST_TOO_LARGE                                                                         \
  5 /* the adapter's transfer limit leaves no room for the request; an enclosure page still too large after \
       three regrowths */
#define QX_STATUS_START_NOT_SUPPORTED \
  6 /* the adapter cannot start a list in the middle; the enclosure does not offer the page */
#define QX_STATUS_INVALID_PARAMETER                                                                        \
  7 /* parameter out of range (a NULL pointer in the families named above, a direct-attached disk ID above \
       255 for the locate LED, a VD size, stripe, rounding scheme or cache bits not allowed) */
#define QX_STATUS_INVALID_VD 8              /* VD ID 255 given */
#define QX_STATUS_INVALID_START 12          /* block list start not below the adapter's block count */
#define QX_STATUS_NO_ADAPTER 13             /* no such adapter (or library finalised) */
#define QX_STATUS_NOT_SUPPORTED 19          /* the adapter does not support the operation */
#define QX_STATUS_SSD_COMMAND_PHASE 23      /* SSD diagnostic command phase failed */
#define QX_STATUS_SSD_DATA_PHASE 24         /* SSD diagnostic data phase failed */
#define QX_STATUS_SSD_STATUS_PHASE 25       /* SSD diagnostic status phase failed */
#define QX_STATUS_SSD_BUSY 26               /* SSD diagnostic busy thrice, or its lock held */
#define QX_STATUS_SSD_FAILED 27             /* SSD diagnostic failed or in no known state */
#define QX_STATUS_AES_PORT_NOT_EVALUATED 51 /* AES port change not evaluated */
#define QX_STATUS_MEMBER_COUNT 57           /* member count not allowed (also more than 128 members) */
#define QX_STATUS_NO_TANDREL_VD 59          /* no matching Tandrel VD found */
#define QX_STATUS_DISK_KIND 65              /* disk kind not allowed in a VD */
#define QX_STATUS_PARITY_COUNT 66           /* parity count not allowed */
#define QX_STATUS_NAME_REJECTED 72          /* VD or DG name rejected */
#define QX_STATUS_DISK_MIX 73               /* disk mix not allowed, or disk carries a VD block */
#define QX_STATUS_SECTOR_SIZES_DIFFER 74    /* member disks with different sector sizes */
#define QX_STATUS_STATE_CHANGE 84           /* disk state change not allowed */
#define QX_STATUS_ACTION_NOT_ALLOWED 153    /* action not allowed */
#define QX_STATUS_FLASH_TYPE 155            /* flash type not accepted */
#define QX_STATUS_FLASH_ACTION 156          /* flash action not accepted */
#define QX_STATUS_VD_HOLDS_OS 158           /* the VD holds the running operating system */
#define QX_STATUS_DISK_HOLDS_OS 159         /* the disk holds the running operating system */
#define QX_STATUS_NO_RAID 160               /* the adapter has no RAID support */
#define QX_STATUS_MIGRATION_RUNNING 161     /* a VD of the adapter is already migrating */
#define QX_STATUS_BAD_REQUEST_COUNT 163     /* numRequested 0, or a single-entry request not for 1 entry */
#define QX_STATUS_NO_MEMORY_REQUEST 164     /* working request cannot be allocated */
#define QX_STATUS_MICROCODE_OPEN 165        /* SSD microcode file cannot be opened */
#define QX_STATUS_MICROCODE_INVALID 166     /* SSD microcode without magic, or over 32 MiB */
#define QX_STATUS_NO_DEVICE 181             /* the adapter object has no device handle */
#define QX_STATUS_FLASH_BUFFER 184          /* flash buffer transfer failed */
#define QX_STATUS_FLASH_IMAGE 185           /* flash image or version not found */
#define QX_STATUS_DEVICE_GONE 186           /* the device node is gone or does not understand the request */
#define QX_STATUS_NOT_PERFORMED 187 /* not performed: library not initialised, or a rescan is under way */

/* Adapter statuses that the library interprets instead of passing them on. */
#define QX_ADAPTER_STATUS_SIZE_CONVERTED 4         /* DG/VD creation: returned size to be converted */
#define QX_ADAPTER_STATUS_SSD_REPEAT 26            /* SSD diagnostic: repeat the whole command */
#define QX_ADAPTER_STATUS_EXT_INFO_USABLE 55       /* extended disk information usable as data */
#define QX_ADAPTER_STATUS_ENC_BUFFER_SMALL 164     /* enclosure page buffer too small */
#define QX_ADAPTER_STATUS_ENC_PAGE_UNAVAILABLE 240 /* enclosure page not available */

/* Where a status came from, for QX_StatusText. */
typedef enum QX_STATUS_SOURCE {
  QX_STATUS_FROM_LIBRARY = 0, /* the library's checks or the transport */
  QX_STATUS_FROM_ADAPTER = 1  /* the adapter's firmware */
} QX_STATUS_SOURCE;

/*
 * QX_StatusText - one line of English text for a status code.
 * @status: the code.
 * @source: where it came from; a few numbers mean different things from the
 *          library and from the adapter.
 *
 * Return: a static, NUL-terminated text; never NULL. Unknown codes give a
 * generic text naming their source.
 */
QX_API const char* QX_StatusText(QX_U8 status, QX_STATUS_SOURCE source);

QX_EXTERN_C_END

#endif /* QXAPI_STATUS_H */
