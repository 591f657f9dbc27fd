/*
 * qxapi/request.h - the header of every list or by-ID request.
 *
 * A request buffer begins with a 16-byte RequestHeader followed by room for
 * numRequested entries. The caller owns the buffer and sizes it for the
 * entries it asks for. The library may lower numRequested to what the
 * adapter can transfer at once; the adapter fills numReturned and
 * nextStartingIndex (0xFFFF when there are no more entries).
 */
#ifndef QXAPI_REQUEST_H
#define QXAPI_REQUEST_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/* requestType values. */
#define QX_REQUEST_LIST 1  /* entries starting at position startingIndexOrId */
#define QX_REQUEST_BY_ID 2 /* the one entry whose ID is startingIndexOrId */

/* nextStartingIndex when the list is complete. */
#define QX_NO_MORE_ENTRIES 0xFFFF

typedef struct QX_PACKED RequestHeader {
  QX_U8 version;            /* 0 */
  QX_U8 requestType;        /* QX_REQUEST_LIST or QX_REQUEST_BY_ID */
  QX_U16 startingIndexOrId; /* start position (list) or entry ID (by ID) */
  QX_U16 numRequested;      /* entries the buffer has room for; 1 for by-ID */
  QX_U16 numReturned;       /* entries the adapter filled in */
  QX_U16 nextStartingIndex; /* where the next page starts; 0xFFFF = no more */
  QX_U8 reserved1[6];
} RequestHeader, *PRequestHeader;

/* A request: the header followed by the entry area. */
typedef struct QX_PACKED Info_Request {
  RequestHeader header;
  QX_U8 entries[];
} Info_Request, *PInfo_Request;

QX_STATIC_ASSERT(sizeof(RequestHeader) == 16, "RequestHeader size");
QX_STATIC_ASSERT(offsetof(RequestHeader, startingIndexOrId) == 2, "startingIndexOrId");
QX_STATIC_ASSERT(offsetof(RequestHeader, numRequested) == 4, "numRequested");
QX_STATIC_ASSERT(offsetof(RequestHeader, numReturned) == 6, "numReturned");
QX_STATIC_ASSERT(offsetof(RequestHeader, nextStartingIndex) == 8, "nextStartingIndex");
QX_STATIC_ASSERT(sizeof(Info_Request) == 16, "Info_Request header size");

QX_EXTERN_C_END

#endif /* QXAPI_REQUEST_H */
