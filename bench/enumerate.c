/*
 * Walks a fixed table of list calls on each adapter and adds up the records seen and the commands
 * that work should take. qxb_enumerate runs walk once per list, then passes the length of the disk
 * list to initialisationNeeded, so the lists have to come first. Results are added to the caller's
 * QXB_Count, which must therefore start zeroed.
 */
#include "enumerate.h"

#include <stdlib.h>
#include <string.h>

#include <qxapi/adapter.h>
#include <qxapi/blk.h>
#include <qxapi/dg.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>
#include <qxapi/vd.h>

/* Records asked for per page; the library lowers it to the adapter's transfer limit. */
#define QXB_ROOM 256u

typedef QX_U8 (*qxb_list)(QX_U8, PInfo_Request);

/* Walks one list to its end: the pages sent go to *pages, the records to *records. */
static QX_U8 walk(QX_U8 adapter, qxb_list fn, size_t record, unsigned long* pages, unsigned long* records) {
  const size_t size = sizeof(RequestHeader) + record * QXB_ROOM;
  QX_U8* buf = calloc(1, size);
  QX_U16 start = 0;
  QX_U8 status = QX_STATUS_SUCCESS;
  if (!buf) return QX_STATUS_NO_MEMORY;
  *pages = *records = 0;
  for (;;) {
    RequestHeader h;
    /* The reply comes back in the buffer that carried the request, so the header is built afresh
       for each page. */
    memset(buf, 0, size);
    memset(&h, 0, sizeof h);
    h.requestType = QX_REQUEST_LIST;
    h.startingIndexOrId = start;
    h.numRequested = QXB_ROOM;
    memcpy(buf, &h, sizeof h);
    status = fn(adapter, (PInfo_Request)buf);
    /* An unsupported list counts as an empty one: it adds no page and does not end the
       enumeration. */
    if (status == QX_STATUS_NOT_SUPPORTED) {
      status = QX_STATUS_SUCCESS; /* refused before any command */
      break;
    }
    ++*pages;
    if (status != QX_STATUS_SUCCESS) break;
    memcpy(&h, buf, sizeof h);
    *records += h.numReturned;
    /* The next index has to grow; a reply that repeats or goes behind start ends the walk instead
       of looping forever. */
    if (h.nextStartingIndex == QX_NO_MORE_ENTRIES || h.nextStartingIndex <= start) break;
    start = h.nextStartingIndex;
  }
  free(buf);
  return status;
}

/* What initialising adapter @adapter with @disks disks sends. */
static unsigned long initialisationNeeded(QX_U8 adapter, unsigned long disks) {
  Adapter_Info info;
  QX_U8 n = 0;
  unsigned long needed = 1, page; /* the information, read at discovery */
  memset(&info, 0, sizeof info);
  /* An adapter whose information cannot be read adds nothing to the total. */
  if (QX_Adapter_GetInfo(adapter, &n, &info) != QX_STATUS_SUCCESS) return 0;
  if (info.AdvancedFeatures & QX_ADV_TIME_SYNC) ++needed;
  if (info.AdvancedFeatures & QX_ADV_OWN_SETTINGS) return needed;
  /* The header takes its share of the transfer before whole records are counted; a limit of zero
     falls back to 128 records a page. */
  page = info.MaxBufferSize ? (info.MaxBufferSize * 1024ul - sizeof(RequestHeader)) / sizeof(HD_Info) : 128;
  /* Rounds the disk pages up, with one page even for no disks. For 200 disks at 128 a page and
     neither feature flag set: 1 + 2 + 2 + 400 = 405. */
  return needed + 2 + (disks ? (disks + page - 1) / page : 1) + 2 * disks;
}

struct qxb_walk {
  qxb_list fn;
  size_t record;
  int lookups; /* 1: a disk lookup per record (disk settings, roles); 2: a VD lookup per record */
};

QX_U8 qxb_enumerate(QXB_Count* count) {
  const struct qxb_walk lists[] = {
      {QX_PD_GetHDInfo_Ext, sizeof(HD_Info), 0},
      {QX_PD_GetExpanderInfo, sizeof(Exp_Info), 0},
      {QX_PD_GetPMInfo, sizeof(PM_Info), 0},
      {QX_PD_GetFreeSpaceInfo, sizeof(HD_FreeSpaceInfo), 0},
      {QX_PD_GetConfig, sizeof(HD_CONFIG), 1},
      {QX_PD_GetSmartStatus, sizeof(HD_SMART_STATUS), 0},
      {QX_PD_GetHDRaidStatus, sizeof(HD_RAID_STATUS), 1},
      {QX_PD_GetBGAStatus, sizeof(HD_BGA_STATUS), 0},
      {QX_BLK_GetInfo, sizeof(BLOCK_INFO), 0},
      {QX_BLK_GetHDBlock, sizeof(HD_Block_Info), 0},
      {QX_LD_GetInfo, sizeof(LD_Info), 0},
      {QX_LD_GetStatus, sizeof(LD_STATUS), 2},
      {QX_LD_GetConfig, sizeof(LD_Config), 0},
      {QX_DG_GetInfo, sizeof(DG_Info), 0},
  };
  const QX_U8 adapters = QX_Adapter_GetCount();
  for (QX_U8 a = 0; a < adapters; ++a) {
    unsigned long disks = 0;
    ++count->adapters;
    for (size_t i = 0; i < sizeof lists / sizeof lists[0]; ++i) {
      unsigned long pages = 0, records = 0;
      const QX_U8 status = walk(a, lists[i].fn, lists[i].record, &pages, &records);
      /* Stopping here keeps what earlier lists added, but this adapter's disks and initialisation
         are left out of the count. */
      if (status != QX_STATUS_SUCCESS) return status;
      count->records += records;
      /* Either kind of lookup costs one command per record: 128 records read in one page with
         lookups need 1 + 128 = 129. */
      count->needed += pages + (lists[i].lookups ? records : 0);
      if (lists[i].fn == QX_PD_GetHDInfo_Ext) disks = records;
      if (lists[i].fn == QX_LD_GetInfo) count->vds += records;
    }
    count->disks += disks;
    count->initNeeded += initialisationNeeded(a, disks);
  }
  return QX_STATUS_SUCCESS;
}
