/*
 * qxapi/driver.h - the records that carry a management command to the
 * adapter's driver. Programs do not need them to use the library; the
 * driver (and the emulator that stands in for it) decode them.
 *
 * The management CDB is 16 bytes: byte 0 the opcode group, byte 1 the
 * sub-command, byte 15 set to 1 when the data buffer begins with a
 * RequestHeader. The command's status comes back in byte 0 of the sense
 * buffer (0 = success).
 *
 * The driver pass-through record holds the address of the data buffer. On
 * 32-bit builds it keeps its 80-byte layout; on 64-bit builds DataBuffer at
 * offset 20 is 8 bytes wide and every later field moves by 4 (record 84
 * bytes, Length 48, SenseInfoOffset 52). A driver tells the two apart by
 * Length.
 */
#ifndef QXAPI_DRIVER_H
#define QXAPI_DRIVER_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/* Opcode groups (CDB byte 0). */
#define QX_CDB_ADAPTER 0xF0
#define QX_CDB_LOGICAL 0xF1
#define QX_CDB_BLOCK 0xF2
#define QX_CDB_PD 0xF3
#define QX_CDB_EVENT 0xF4
#define QX_CDB_DEBUG 0xF5
#define QX_CDB_FLASH 0xF6
#define QX_CDB_AES 0xF7
#define QX_CDB_PASSTHROUGH 0xFB
#define QX_CDB_SSD 0xFC
#define QX_CDB_COMMON 0xFD
#define QX_CDB_PHY 0xD2

/* Directions (dataFlow). */
#define QX_DATA_OUT 0  /* data goes to the adapter */
#define QX_DATA_IN 1   /* data comes from the adapter */
#define QX_DATA_BOTH 2 /* the buffer goes out and the answer comes back in it */

/* Driver ioctl requests. */
#define QX_IOCTL_CHAR_COMMAND 0u          /* character device: one command */
#define QX_IOCTL_CHAR_IDENTIFY 1u         /* character device: virtual device ID */
#define QX_IOCTL_VIRTUAL_COMMAND 0x1981u  /* virtual SCSI device: one command */
#define QX_IOCTL_VIRTUAL_IDENTIFY 0x1982u /* virtual SCSI device: virtual device ID */

#define QX_SENSE_LENGTH 32

typedef struct QX_PACKED SCSI_PASS_THROUGH_DIRECT {
  QX_U16 Length; /* size of this leading part */
  QX_U8 ScsiStatus;
  QX_U8 PathId;
  QX_U8 TargetId; /* the adapter's virtual device ID */
  QX_U8 Lun;
  QX_U8 CdbLength;       /* 16 */
  QX_U8 SenseInfoLength; /* 32 */
  QX_U8 DataIn;          /* direction 0, 1 or 2 */
  QX_U8 Reserved[3];
  QX_U32 DataTransferLength;
  QX_U32 TimeOutValue; /* seconds */
  void* DataBuffer;
  QX_U32 SenseInfoOffset; /* offset of Sense_Buffer in the whole record */
  QX_U8 Cdb[16];
} SCSI_PASS_THROUGH_DIRECT, *PSCSI_PASS_THROUGH_DIRECT;

typedef struct QX_PACKED SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER {
  SCSI_PASS_THROUGH_DIRECT sptd;
  QX_U32 Filler;
  QX_U8 Sense_Buffer[QX_SENSE_LENGTH]; /* byte 0: the command's status */
} SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER, *PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER;

#if defined(__LP64__)
#define QX_SPTD_LENGTH 48
#define QX_SPTDWB_SIZE 84
#else
#define QX_SPTD_LENGTH 44
#define QX_SPTDWB_SIZE 80
#endif
#define QX_SPTD_LENGTH_32 44
#define QX_SPTD_LENGTH_64 48

QX_STATIC_ASSERT(sizeof(SCSI_PASS_THROUGH_DIRECT) == QX_SPTD_LENGTH, "SCSI_PASS_THROUGH_DIRECT size");
QX_STATIC_ASSERT(sizeof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER) == QX_SPTDWB_SIZE, "pass-through record size");
QX_STATIC_ASSERT(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == 12, "DataTransferLength");
QX_STATIC_ASSERT(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 20, "DataBuffer");
QX_STATIC_ASSERT(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == 20 + sizeof(void*),
                 "SenseInfoOffset");
QX_STATIC_ASSERT(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 24 + sizeof(void*), "Cdb");
QX_STATIC_ASSERT(offsetof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER, Sense_Buffer) == QX_SPTD_LENGTH + 4,
                 "Sense_Buffer");

/*
 * Diagnostic pages of ATAPI-style controller devices: the management CDB and
 * its data go out in SEND DIAGNOSTIC page 0xE0; the status and the answer
 * come back in RECEIVE DIAGNOSTIC RESULTS page 0xE1. PageLength is
 * big-endian, dataLength little-endian. Both pages are dataLength + 64 bytes.
 */
#define QX_DIAG_SEND_PAGE 0xE0
#define QX_DIAG_RECEIVE_PAGE 0xE1
#define QX_DIAG_MAX_DATA 65471u

typedef struct QX_PACKED QXATAPIDiagnosticParameters {
  QX_U8 cdbOffset;   /* send: 4 */
  QX_U8 senseOffset; /* receive: 20 */
  QX_U8 dataOffset;  /* send: 56 when there is data */
  QX_U8 reserved;
  QX_U8 cdb[16];
  QX_U8 senseBuffer[32]; /* receive: byte 0 is the command's status */
  QX_U32 dataLength;
  /* the data (dataLength bytes) follows at page offset 60 */
} QXATAPIDiagnosticParameters, *PQXATAPIDiagnosticParameters;

typedef struct QX_PACKED DianosticPage {
  QX_U8 PageCode;
  QX_U8 PageCodeSpec;
  QX_U8 PageLength[2]; /* big-endian: dataLength + 60 */
  QXATAPIDiagnosticParameters Parameters;
} DianosticPage, *PDianosticPage;

QX_STATIC_ASSERT(sizeof(QXATAPIDiagnosticParameters) == 56, "diagnostic parameters size");
QX_STATIC_ASSERT(sizeof(DianosticPage) == 60, "diagnostic page header size");
QX_STATIC_ASSERT(offsetof(DianosticPage, Parameters.cdb) == 8, "cdb");
QX_STATIC_ASSERT(offsetof(DianosticPage, Parameters.senseBuffer) == 24, "senseBuffer");
QX_STATIC_ASSERT(offsetof(DianosticPage, Parameters.dataLength) == 56, "dataLength");

QX_EXTERN_C_END

#endif /* QXAPI_DRIVER_H */
