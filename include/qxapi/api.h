/*
 * qxapi/api.h - library lifecycle.
 *
 * A program calls QX_API_Initialize once before any other operation and
 * QX_API_Finalize when it is done; both may be repeated. Initialisation finds
 * the adapters behind the driver's character devices, the adapters' virtual
 * SCSI devices and ATAPI-style controller devices, passes them through the
 * adapter filter of the settings file and numbers the visible ones 0, 1, ...
 * in discovery order. Those numbers (virtual adapter IDs) name adapters in
 * every other operation.
 *
 * Initialize and Finalize are called from one thread at a time; every other
 * operation may be called from any thread.
 */
#ifndef QXAPI_API_H
#define QXAPI_API_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/*
 * QX_API_Initialize - find the adapters and start the library.
 *
 * A second call while initialised does nothing. A machine without adapters,
 * or whose adapters cannot be identified, ends initialised with no adapters.
 *
 * Return: 0, always.
 */
QX_API QX_U8 QX_API_Initialize(void);

/*
 * QX_API_Finalize - stop everything QX_API_Initialize started and drop the
 * adapters. Calls in flight are waited for. Afterwards adapter operations
 * answer as for an adapter that does not exist (13, or 19 where a feature is
 * checked first) until the next QX_API_Initialize.
 *
 * Return: 0, always (also when the library was never initialised).
 */
QX_API QX_U8 QX_API_Finalize(void);

/*
 * QX_API_RescanAdapter - drop the adapters and find them again; other
 * processes that use the library are told to rescan too.
 *
 * While the rescan runs, new calls are refused (the adapter count reads 0).
 *
 * Return:
 *   0 - rescanned, or the library was never initialised (nothing done);
 *   1 - refused: operations were still in flight; the adapters are unchanged.
 */
QX_API QX_U8 QX_API_RescanAdapter(void);

/*
 * QX_API_GetRescanCount - number of rescans this process completed since the
 * library was (last) initialised.
 * @forceUnlockAPI: when true, re-open the library for calls if an earlier
 *                  rescan left it closed; a rescan that is running keeps it
 *                  closed until it ends.
 *
 * Return: the count (wraps at 65536); 0 before the first initialisation.
 */
QX_API QX_U16 QX_API_GetRescanCount(QX_BOOLEAN forceUnlockAPI);

/*
 * QX_API_Version - the library's version text.
 *
 * Return: a static NUL-terminated text, "5.0.13.1069"; never NULL.
 */
QX_API QX_PU8 QX_API_Version(void);

QX_EXTERN_C_END

#endif /* QXAPI_API_H */
