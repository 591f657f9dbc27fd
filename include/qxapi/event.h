/*
 * qxapi/event.h - adapter events.
 *
 * Records are little-endian and packed; callers on a big-endian host convert
 * them with the SWAP_* functions of qxapi/endian.h.
 */
#ifndef QXAPI_EVENT_H
#define QXAPI_EVENT_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/* One event as the adapter reports it; EventID is class x 65536 + code. */
typedef struct QX_PACKED DriverEvent {
  QX_U32 TimeStamp;  /*  0 Unix time in seconds */
  QX_U32 SequenceNo; /*  4 */
  QX_U32 EventID;    /*  8 */
  QX_U8 Severity;    /* 12 1 to 7 for a valid event */
  QX_U8 AdapterID;   /* 13 as the driver numbers it */
  QX_U16 DeviceID;   /* 14 the device the event is about */
  QX_U32 Params[4];  /* 16 */
} DriverEvent, *PDriverEvent;

QX_STATIC_ASSERT(sizeof(DriverEvent) == 32, "DriverEvent size");
QX_STATIC_ASSERT(offsetof(DriverEvent, Severity) == 12, "DriverEvent.Severity");
QX_STATIC_ASSERT(offsetof(DriverEvent, DeviceID) == 14, "DriverEvent.DeviceID");
QX_STATIC_ASSERT(offsetof(DriverEvent, Params) == 16, "DriverEvent.Params");

QX_EXTERN_C_END

#endif /* QXAPI_EVENT_H */
