/*
 * qxapi/osDisk.h - whether adapter disks or VDs carry the running system.
 *
 * At initialisation (and every rescan) the library finds the disks that hold
 * the root file system of the running operating system and reads their
 * serial numbers. Operations that would destroy or rewrite data ask this
 * check first and refuse with its answer.
 */
#ifndef QXAPI_OSDISK_H
#define QXAPI_OSDISK_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/* QX_DiskHasOS type: the IDs are VD IDs or disk IDs. */
#define QX_OS_CHECK_VD 0
#define QX_OS_CHECK_HD 1

/*
 * QX_DiskHasOS - does any of @count disks (@type 1) or VDs (@type 0) in @ID
 * hold the running operating system? A disk that carries blocks of VDs is
 * judged by those VDs, a free disk by its own serial number.
 *
 * Return:
 *   0   - none of them does; also for any other @type, and for @count 0
 *         once the library is initialised;
 *   1   - no OS-disk list, or the running system's disks cannot be told
 *         (then every non-empty list gets 1);
 *   158 - a VD asked about, or a VD on a disk asked about, holds the system;
 *   159 - a free disk asked about holds the system;
 *   any other - the status of the adapter query that failed.
 */
QX_API QX_U8 QX_DiskHasOS(const QX_U8 AdapterID, const QX_U8 type, const QX_U8 count, const QX_U16* ID);

/* QX_OSDisk_GetState states. */
#define QX_OS_STATE_NOT_SCANNED 0 /* not initialised: QX_DiskHasOS answers 1 */
#define QX_OS_STATE_RESOLVED 1    /* the running system's disks are known */
#define QX_OS_STATE_UNRESOLVED 2  /* they cannot be told: QX_DiskHasOS answers 1 */

/*
 * QX_OSDisk_GetState - what the OS-disk scan of the last initialisation
 * found, so that a tool can tell "cannot tell" from "clean" and say why.
 * @text: null, or room for @size bytes that receive a NUL-terminated text
 *        (cut to fit): the OS disks' names separated by blanks ("sda sdb")
 *        when resolved, the reason when unresolved, empty otherwise.
 *
 * Return: one of the QX_OS_STATE_* values. Nothing is sent to an adapter.
 */
QX_API QX_U8 QX_OSDisk_GetState(char* text, QX_U32 size);

QX_EXTERN_C_END

#endif /* QXAPI_OSDISK_H */
