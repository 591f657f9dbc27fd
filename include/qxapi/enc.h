/*
 * qxapi/enc.h - enclosures as the adapter reports them.
 *
 * Records are little-endian and packed; callers on a big-endian host convert
 * them with the SWAP_* functions of qxapi/endian.h.
 */
#ifndef QXAPI_ENC_H
#define QXAPI_ENC_H

#include <qxapi/pd.h>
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

QX_EXTERN_C_END

#endif /* QXAPI_ENC_H */
