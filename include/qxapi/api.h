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
 * The settings file as the library finds it (QX_API_GetSettingsFileState):
 * used (0); none yet, so nothing is kept on the host (1); not used because a
 * link, FIFO, device or directory is at its name (2), it belongs to a user
 * other than the caller and root (3), its group or other users may write it
 * (4), or a directory on its path is a link, another user's or writable by
 * others (5); it cannot be opened, made or read (6); used, but the last
 * change this process made could not be written (7).
 */
#define QX_SETTINGS_FILE_USED 0
#define QX_SETTINGS_FILE_MISSING 1
#define QX_SETTINGS_FILE_NOT_REGULAR 2
#define QX_SETTINGS_FILE_OTHER_OWNER 3
#define QX_SETTINGS_FILE_OTHERS_MAY_WRITE 4
#define QX_SETTINGS_FILE_BAD_DIRECTORY 5
#define QX_SETTINGS_FILE_CANNOT_OPEN 6
#define QX_SETTINGS_FILE_NOT_WRITTEN 7

/*
 * QX_API_GetSettingsFileState - whether the library uses its settings file
 * "/etc/vorlinx/cli/qxcli.ini", where it keeps the adapter filter and the
 * settings of adapters that do not keep their own. The library reads and
 * writes it only when it is a regular file of the caller or root that no
 * other user may write, in directories of the caller or root that no other
 * user may write; otherwise host-kept settings are neither restored nor
 * saved, and the adapter filter filters nothing. Callable before
 * QX_API_Initialize.
 *
 * Return: one of the QX_SETTINGS_FILE_* states; QX_SETTINGS_FILE_NOT_WRITTEN
 * only when the file is used but the last change this process made (a
 * QX_Adapter_SetConfig, a disk setting) was not kept.
 */
QX_API QX_U8 QX_API_GetSettingsFileState(void);

/*
 * QX_API_SettingsFileStateText - one line of English text for a
 * QX_SETTINGS_FILE_* state.
 *
 * Return: a static, NUL-terminated text; never NULL.
 */
QX_API const char* QX_API_SettingsFileStateText(QX_U8 state);

/*
 * QX_API_Version - the library's version text.
 *
 * Return: a static NUL-terminated text, "5.0.13.1069"; never NULL.
 */
QX_API QX_PU8 QX_API_Version(void);

QX_EXTERN_C_END

#endif /* QXAPI_API_H */
