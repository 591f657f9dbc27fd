/*
 * qxapi/qxapi.h - the whole public interface of libqxapi.
 *
 * Ownership: every buffer passed to an operation belongs to the caller; the
 * library never keeps a pointer to it after the call returns. Records are
 * little-endian and packed. Statuses: see qxapi/status.h.
 */
#ifndef QXAPI_QXAPI_H
#define QXAPI_QXAPI_H

#include <qxapi/adapter.h>
#include <qxapi/aes.h>
#include <qxapi/api.h>
#include <qxapi/bbu.h>
#include <qxapi/blk.h>
#include <qxapi/dbg.h>
#include <qxapi/dg.h>
#include <qxapi/driver.h>
#include <qxapi/enc.h>
#include <qxapi/endian.h>
#include <qxapi/event.h>
#include <qxapi/flash.h>
#include <qxapi/notify.h>
#include <qxapi/osDisk.h>
#include <qxapi/passthrough.h>
#include <qxapi/pd.h>
#include <qxapi/phy.h>
#include <qxapi/request.h>
#include <qxapi/scsi.h>
#include <qxapi/smart.h>
#include <qxapi/status.h>
#include <qxapi/tandrel.h>
#include <qxapi/types.h>
#include <qxapi/vd.h>

#endif /* QXAPI_QXAPI_H */
