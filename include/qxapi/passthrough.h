/*
 * qxapi/passthrough.h - commands passed through the adapter to one disk: an
 * ATA task file, or a raw common block whose CDB the caller builds.
 *
 * Each record is a 16- or 20-byte header followed by its data area. Headers
 * are little-endian; the data area is the disk's own and is never byte
 * swapped. Callers on a big-endian host convert the headers with the SWAP_*
 * functions of qxapi/endian.h.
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

QX_STATIC_ASSERT(sizeof(ATA_REGS) == 16, "ATA_REGS header size");
QX_STATIC_ASSERT(offsetof(ATA_REGS, buffer_size) == 8, "ATA_REGS.buffer_size");
QX_STATIC_ASSERT(sizeof(Pass_Through_Cmd) == 20, "Pass_Through_Cmd header size");
QX_STATIC_ASSERT(offsetof(Pass_Through_Cmd, data_length) == 16, "Pass_Through_Cmd.data_length");

QX_EXTERN_C_END

#endif /* QXAPI_PASSTHROUGH_H */
