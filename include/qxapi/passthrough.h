/*
 * qxapi/passthrough.h - commands passed through the adapter to one disk: an
 * ATA task file, or a raw common block whose CDB the caller builds.
 *
 * Each record is a 16-, 20- or 56-byte header followed by its data area.
 * Headers are little-endian; the data area is the disk's own and is never
 * byte swapped. Callers on a big-endian host convert the ATA_REGS and
 * Pass_Through_Cmd headers with the SWAP_* functions of qxapi/endian.h; the
 * SCSI_PASS header and the SSD sectors have none.
 *
 * Also here: the SSD services that use SMART log pages as a mailbox (a
 * three-phase diagnostic, the SMART data sector) and the SSD microcode
 * download. Every operation answers 13 without a command when the adapter
 * number is not below the adapter count; the other statuses are the
 * transport's or the adapter's unless an operation names its own.
 */
#ifndef QXAPI_PASSTHROUGH_H
#define QXAPI_PASSTHROUGH_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/* An ATA command; after it the adapter writes the returned registers back into drive_regs. */
typedef struct QX_PACKED ATA_REGS {
  QX_U8 drive_regs[7]; /*  0 features, sector count, LBA low, mid, high, device, command */
  QX_U8 bReserved;     /*  7 */
  QX_U16 buffer_size;  /*  8 data bytes after the header */
  QX_U8 reserved[6];   /* 10 */
  QX_U8 data[];        /* 16 */
} ATA_REGS, *PATA_REGS;

/* The common pass-through block. */
typedef struct QX_PACKED Pass_Through_Cmd {
  QX_U8 cdb[16];      /*  0 */
  QX_U16 data_length; /* 16 data bytes after the header */
  QX_U8 Reserved[2];  /* 18 */
  QX_U8 data[];       /* 20 */
} Pass_Through_Cmd, *PPass_Through_Cmd;

/* A SCSI (or ATA PASS-THROUGH) command for a disk; for ATA PASS-THROUGH the adapter writes the
 * returned registers into cdb bytes 3-9 (error, count, LBA low, mid, high, device, status). */
typedef struct QX_PACKED SCSI_PASS {
  QX_U8 cdb[16];        /*  0 */
  QX_U16 data_size;     /* 16 data bytes after the header */
  QX_U8 dir;            /* 18 data direction for the disk (0 as the library fills it) */
  QX_U8 cdb_length;     /* 19 bytes of cdb in use (12 for ATA PASS-THROUGH (12)) */
  QX_U32 data_crc;      /* 20 0xFFFFFFFF as the library fills it */
  QX_U8 sense_data[32]; /* 24 sense returned by the disk */
  QX_U8 data[];         /* 56 */
} SCSI_PASS, *PSCSI_PASS;

/* Bytes in one data sector of the SSD services. */
#define QX_SSD_SECTOR_SIZE 512
/* Bytes of a PassThrough_Config_16 buffer carrying @n data sectors. */
#define QX_SSD_CONFIG_SIZE(n) (16u + QX_SSD_SECTOR_SIZE * (unsigned)(n) + 4u)

/* SSD service buffer with room for one sector; a buffer for n sectors is QX_SSD_CONFIG_SIZE(n)
 * bytes: the CDB, n sectors, then the 4 spare bytes. */
typedef struct QX_PACKED PassThrough_Config_16 {
  QX_U8 CDB[16];                  /*   0 ATA PASS-THROUGH (12) in bytes 0-11, bytes 12-15 zero */
  QX_U8 data[QX_SSD_SECTOR_SIZE]; /*  16 the data sectors */
  QX_U8 spare[4];                 /* 528 */
} PassThrough_Config_16, *PPassThrough_Config_16;

/* Diagnostic command sector (SMART log 0xA0). */
typedef struct QX_PACKED diag_cmd_t {
  QX_U32 opcode;     /*   0 the diagnostic feature */
  QX_U32 wid;        /*   4 start number */
  QX_U32 sec_cnt;    /*   8 data sectors */
  QX_U8 rsv[496];    /*  12 */
  QX_U32 multi_data; /* 508 */
} diag_cmd_t, *Pdiag_cmd_t;

/* Diagnostic status sector (SMART log 0xA1). */
typedef struct QX_PACKED diag_status_t {
  QX_U32 opcode;      /*   0 */
  QX_U32 wid;         /*   4 */
  QX_U32 sec_cnt;     /*   8 */
  QX_U8 rsv1[20];     /*  12 */
  QX_U32 status;      /*  32 0 done or idle, 1 busy, 2 failed */
  QX_U32 done_status; /*  36 0 when complete */
  QX_U32 err_code;    /*  40 the disk's error code with status 2 */
  QX_U8 rsv2[468];    /*  44 */
} diag_status_t, *Pdiag_status_t;

/* The first 8 bytes of every SSD microcode image. */
#define QX_SSD_MICROCODE_MAGIC "KORVIMGF"
/* Bytes of one microcode chunk (64 blocks). */
#define QX_SSD_MICROCODE_CHUNK 32768u
/* Largest image the 16-bit block offset can address: 65536 blocks. */
#define QX_SSD_MICROCODE_MAX (65536u * 512u)

/* Called after each microcode chunk the disk took: bytes of the file sent so far, the file's size. */
typedef void (*QX_MICROCODE_PROGRESS)(QX_U32 bytesSent, QX_U32 totalBytes, void* ctx);

QX_STATIC_ASSERT(sizeof(ATA_REGS) == 16, "ATA_REGS header size");
QX_STATIC_ASSERT(offsetof(ATA_REGS, buffer_size) == 8, "ATA_REGS.buffer_size");
QX_STATIC_ASSERT(sizeof(Pass_Through_Cmd) == 20, "Pass_Through_Cmd header size");
QX_STATIC_ASSERT(offsetof(Pass_Through_Cmd, data_length) == 16, "Pass_Through_Cmd.data_length");
QX_STATIC_ASSERT(sizeof(SCSI_PASS) == 56, "SCSI_PASS header size");
QX_STATIC_ASSERT(offsetof(SCSI_PASS, data_crc) == 20, "SCSI_PASS.data_crc");
QX_STATIC_ASSERT(offsetof(SCSI_PASS, sense_data) == 24, "SCSI_PASS.sense_data");
QX_STATIC_ASSERT(sizeof(PassThrough_Config_16) == 532, "PassThrough_Config_16 size");
QX_STATIC_ASSERT(sizeof(diag_cmd_t) == 512, "diag_cmd_t size");
QX_STATIC_ASSERT(offsetof(diag_cmd_t, multi_data) == 508, "diag_cmd_t.multi_data");
QX_STATIC_ASSERT(sizeof(diag_status_t) == 512, "diag_status_t size");
QX_STATIC_ASSERT(offsetof(diag_status_t, status) == 32, "diag_status_t.status");
QX_STATIC_ASSERT(offsetof(diag_status_t, err_code) == 40, "diag_status_t.err_code");

/*
 * QX_PassThrough_Common - sends the caller's block as it stands (FD, direction 0,
 * data_length + 20 bytes).
 */
QX_API QX_U8 QX_PassThrough_Common(QX_U8 AdapterID, PPass_Through_Cmd cmd);

/*
 * QX_PassThrough_ATA - an ATA command to disk @ID (FB 00, ID high byte first); the
 * returned registers and data come back in @pAtaRegs (buffer_size + 16 bytes).
 */
QX_API QX_U8 QX_PassThrough_ATA(QX_U8 AdapterID, PATA_REGS pAtaRegs, QX_U16 ID);

/*
 * QX_PassThrough_SCSI - a SCSI command to disk @ID (FB 01, ID high byte first); the
 * returned CDB, sense and data come back in @p_data (data_size + 56 bytes).
 * Return: 19 without a command on adapters without SCSI pass-through.
 */
QX_API QX_U8 QX_PassThrough_SCSI(QX_U8 AdapterID, QX_U16 ID, PSCSI_PASS p_data);

/*
 * QX_SSD_Diagnostic - one diagnostic @feature on SSD @deviceId: command, data
 * (unless @protocol is 7; @protocol 11 sends @size sectors of @pPassThru, any
 * other reads them into it) and status phase, repeated while the disk reports
 * busy, at most three times. Diagnostics of all processes are serialised by a
 * machine-wide lock. @doneStatus (may be NULL) gets 1 when the disk reports completion.
 * @pPassThru holds QX_SSD_CONFIG_SIZE(@size) bytes when there is a data phase.
 * Return: 7 a data phase with @size 0 or above 255 (nothing sent), 4 no memory,
 * 23/24/25 the command/data/status phase failed, 26 the disk stayed busy for
 * three attempts or another diagnostic holds the lock (nothing sent), 27 the
 * disk reports failure or an unknown state.
 */
QX_API QX_U8 QX_SSD_Diagnostic(QX_U8 adapterId, QX_U16 deviceId, QX_U8 feature, QX_U8 protocol,
                               QX_U32 startNum, QX_U16 size, PassThrough_Config_16* pPassThru,
                               QX_U8* doneStatus);

/* QX_SSD_SmartReadData - the SSD's SMART data sector into @pPassThru->data (FC 01, 532 bytes). */
QX_API QX_U8 QX_SSD_SmartReadData(QX_U8 adapterId, QX_U16 deviceId, PassThrough_Config_16* pPassThru);

/*
 * QX_Download_SSD_Microcode_Progress - sends the microcode image @filename to SSD
 * @deviceId in chunks of up to 32 KiB (the last block zero-filled), calling
 * @callback (if any) with @ctx after each chunk the disk took.
 * Return: 165 the file cannot be opened (also a NULL @filename), 166 it does not begin with
 * "KORVIMGF" or is larger than 32 MiB (nothing sent); else the last command's
 * status (0 for an empty file). A download that fails halfway is not rolled back.
 */
QX_API QX_U8 QX_Download_SSD_Microcode_Progress(QX_U8 adapterId, QX_U16 deviceId, const char* filename,
                                                QX_MICROCODE_PROGRESS callback, void* ctx);
/* QX_Download_SSD_Microcode - the same without a progress callback. */
QX_API QX_U8 QX_Download_SSD_Microcode(QX_U8 adapterId, QX_U16 deviceId, char* filename);

QX_EXTERN_C_END

#endif /* QXAPI_PASSTHROUGH_H */
