/* Every storage list of every adapter, walked through the library as a management program walks them,
 * and the commands the library's algorithms need for it (bench/enumerate.c). */
#ifndef QXBENCH_ENUMERATE_H
#define QXBENCH_ENUMERATE_H

#include <qxapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QXB_Count {
  unsigned long adapters, disks, vds, records;
  unsigned long needed;     /* the commands the algorithms need for what was walked */
  unsigned long initNeeded; /* and those the initialisation needed for the adapters walked */
} QXB_Count;

/* Walks the disk, expander, port multiplier, free space, disk setting, SMART, role and activity lists,
 * the block and disk-block lists, the VD information, status and setting lists and the DG list of every
 * adapter, each from its start to its end, and adds to @count what it saw. The initialisation needed
 * the adapter's information, the host's time when the adapter takes it, and where the host keeps the
 * settings, the settings read and written back, the disk list and each disk's settings by ID (with the
 * disk lookup that read makes). Returns 0, or the status of the first list that fails (other than "not
 * supported"). */
QX_U8 qxb_enumerate(QXB_Count* count);

#ifdef __cplusplus
}
#endif

#endif
