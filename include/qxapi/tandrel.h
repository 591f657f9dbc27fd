/*
 * qxapi/tandrel.h - Tandrel SSD/HDD tiering: VD-disk links and VD OEM data.
 *
 * Records are little-endian and packed; callers on a big-endian host convert
 * them with the SWAP_* functions of qxapi/endian.h.
 */
#ifndef QXAPI_TANDREL_H
#define QXAPI_TANDREL_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/* A link between a VD and a disk. */
typedef struct QX_PACKED VD_HDD_Link {
  QX_U16 VDID;       /* 0 */
  QX_U16 HDD;        /* 2 disk ID */
  QX_U8 Reserved[4]; /* 4 */
} VD_HDD_Link, *PVD_HDD_Link;

/* OEM data exchanged with a VD: cbSize bytes of the record travel. */
typedef struct QX_PACKED VD_OEM_Data {
  QX_U16 cbSize;      /*  0 bytes to transfer */
  QX_U8 vendor_id[4]; /*  2 */
  QX_U16 ID;          /*  6 VD ID */
  QX_U8 flow;         /*  8 */
  QX_U8 command[7];   /*  9 */
  QX_U8 data[32];     /* 16 */
} VD_OEM_Data, *PVD_OEM_Data;

QX_STATIC_ASSERT(sizeof(VD_HDD_Link) == 8, "VD_HDD_Link size");
QX_STATIC_ASSERT(offsetof(VD_HDD_Link, HDD) == 2, "VD_HDD_Link.HDD");
QX_STATIC_ASSERT(sizeof(VD_OEM_Data) == 48, "VD_OEM_Data size");
QX_STATIC_ASSERT(offsetof(VD_OEM_Data, ID) == 6, "VD_OEM_Data.ID");
QX_STATIC_ASSERT(offsetof(VD_OEM_Data, data) == 16, "VD_OEM_Data.data");

QX_EXTERN_C_END

#endif /* QXAPI_TANDREL_H */
