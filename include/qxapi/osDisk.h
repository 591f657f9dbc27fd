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
 * A disk or VD that shows no serial number (a disk whose serial reads blank,
 * a safe-mode tiering VD without a rotating member or whose members cannot be
 * read) equals every OS disk: whether it holds the system cannot be told.
 *
 * Return:
 *   0   - none of them does; also for any other @type, and for @count 0
 *         once the library is initialised;
 *   1   - no OS-disk list, the running system's disks cannot be told (then
 *         every non-empty list gets 1), or a disk or VD asked about shows no
 *         serial number (QX_OSDisk_Explain says which and why);
 *   158 - a VD asked about, or a VD on a disk asked about, holds the system;
 *   159 - a free disk asked about holds the system;
 *   any other - the status of the adapter query that failed.
 */
QX_API QX_U8 QX_DiskHasOS(const QX_U8 AdapterID, const QX_U8 type, const QX_U8 count, const QX_U16* ID);

/*
 * QX_OSDisk_Explain - QX_DiskHasOS for the one disk (@type 1) or VD (@type 0)
 * @ID, and why.
 * @text: null, or room for @size bytes that receive a NUL-terminated text
 *        (cut to fit): empty for 0; for 158 and 159 which disk or VD shows
 *        which OS disk's serial number ("VD 1 shows serial number ... of OS
 *        disk sda"); for 1 why it cannot be told (the scan's reason, or "disk
 *        2 shows no serial number: ..."); for a failed query what was read.
 *
 * Return: QX_DiskHasOS(AdapterID, type, 1, &ID)'s answer. Sends what that sends.
 */
QX_API QX_U8 QX_OSDisk_Explain(const QX_U8 AdapterID, const QX_U8 type, const QX_U16 ID, char* text,
                               QX_U32 size);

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
