/*
 * qxapi/notify.h - switches of the cross-process rescan notification.
 *
 * Every process that uses the library listens for the rescans of the others:
 * when one process rescans the adapters (QX_API_RescanAdapter), the others
 * rescan too, within about a second. QX_API_Initialize turns listening on.
 * A program that must not be disturbed for a while (for example during a
 * long sequence of related calls) turns it off and on again; a request that
 * arrives meanwhile is acted upon once listening is on again, as long as the
 * rescan cycle of the other process is still open.
 *
 * These switches concern this process only and take effect at the next
 * listener pass.
 */
#ifndef QXAPI_NOTIFY_H
#define QXAPI_NOTIFY_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/*
 * QX_NOTIFY_enable - act on other processes' rescan requests again.
 *
 * Return:
 *   0   - listening is on;
 *   187 - not performed: the library is not initialised.
 */
QX_API QX_U8 QX_NOTIFY_enable(void);

/*
 * QX_NOTIFY_disable - ignore other processes' rescan requests until
 * QX_NOTIFY_enable (or the end of this process's next rescan).
 *
 * Return:
 *   0   - listening is off;
 *   187 - not performed: the library is not initialised.
 */
QX_API QX_U8 QX_NOTIFY_disable(void);

QX_EXTERN_C_END

#endif /* QXAPI_NOTIFY_H */
