/* qxapi_minimal adapter-list | pd-list ID | vd-list ID | status
 *
 * P5: the library calls the output of qxcli's command of the same name needs, and nothing else: what
 * qxcli costs beyond them is its own (bench/cli_ratio.sh). It prints how many records it read. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qxapi/adapter.h>
#include <qxapi/api.h>
#include <qxapi/bbu.h>
#include <qxapi/osDisk.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>
#include <qxapi/vd.h>

#define QXB_ROOM 256u

typedef QX_U8 (*qxb_list)(QX_U8, PInfo_Request);

/* One list of up to QXB_ROOM records of @record bytes into @out (the records after the header);
 * the number read, 0 on a failure. Every list here fits one page of the adapters it is run on. */
static unsigned list(QX_U8 adapter, qxb_list fn, size_t record, QX_U8* out) {
  RequestHeader h;
  memset(out, 0, sizeof h + record * QXB_ROOM);
  memset(&h, 0, sizeof h);
  h.requestType = QX_REQUEST_LIST;
  h.numRequested = QXB_ROOM;
  memcpy(out, &h, sizeof h);
  if (fn(adapter, (PInfo_Request)out) != QX_STATUS_SUCCESS) return 0;
  memcpy(&h, out, sizeof h);
  return h.numReturned;
}

static QX_U8* room(size_t record) { return malloc(sizeof(RequestHeader) + record * QXB_ROOM); }

static const void* at(const QX_U8* buf, size_t record, unsigned i) {
  return buf + sizeof(RequestHeader) + record * i;
}

/* The disk list with its roles, settings, activities and the OS check of all its disks at once. */
static unsigned pdList(QX_U8 adapter) {
  QX_U8 *disks = room(sizeof(HD_Info)), *other = room(sizeof(HD_BGA_STATUS));
  QX_U16 ids[255];
  unsigned n = list(adapter, QX_PD_GetHDInfo_Ext, sizeof(HD_Info), disks), total = n;
  if (n == 0) n = total = list(adapter, QX_PD_GetHDInfo, sizeof(HD_Info), disks);
  for (unsigned i = 0; i < n && i < 255; ++i) {
    HD_Info d;
    memcpy(&d, at(disks, sizeof(HD_Info), i), sizeof d);
    ids[i] = d.Link.Self.DevID;
  }
  total += list(adapter, QX_PD_GetHDRaidStatus, sizeof(HD_RAID_STATUS), other);
  total += list(adapter, QX_PD_GetConfig, sizeof(HD_CONFIG), other);
  total += list(adapter, QX_PD_GetBGAStatus, sizeof(HD_BGA_STATUS), other);
  QX_DiskHasOS(adapter, QX_OS_CHECK_HD, (QX_U8)(n < 255 ? n : 255), ids);
  free(disks);
  free(other);
  return total;
}

/* The VD list with its activities and the OS check of all its VDs at once. */
static unsigned vdList(QX_U8 adapter) {
  QX_U8 *vds = room(sizeof(LD_Info)), *other = room(sizeof(LD_STATUS));
  QX_U16 ids[255];
  const unsigned n = list(adapter, QX_LD_GetInfo, sizeof(LD_Info), vds);
  unsigned total = n;
  for (unsigned i = 0; i < n && i < 255; ++i) {
    LD_Info v;
    memcpy(&v, at(vds, sizeof(LD_Info), i), sizeof v);
    ids[i] = v.ID;
  }
  if (n) total += list(adapter, QX_LD_GetStatus, sizeof(LD_STATUS), other);
  QX_DiskHasOS(adapter, QX_OS_CHECK_VD, (QX_U8)(n < 255 ? n : 255), ids);
  free(vds);
  free(other);
  return total;
}

/* Every adapter's information, battery, VDs with their activities, disks with their roles, settings,
 * SMART flags and activities. */
static unsigned status(void) {
  QX_U8 *buf = room(sizeof(HD_Info)), *other = room(sizeof(LD_Info));
  unsigned total = 0;
  const QX_U8 count = QX_Adapter_GetCount();
  for (QX_U8 a = 0; a < count; ++a) {
    Adapter_Info info;
    QX_U8 filled = 0;
    memset(&info, 0, sizeof info);
    QX_Adapter_GetInfo(a, &filled, &info);
    if (list(a, QX_LD_GetInfo, sizeof(LD_Info), other))
      total += list(a, QX_LD_GetStatus, sizeof(LD_STATUS), other);
    if (list(a, QX_PD_GetHDInfo_Ext, sizeof(HD_Info), buf) ||
        list(a, QX_PD_GetHDInfo, sizeof(HD_Info), buf)) {
      total += list(a, QX_PD_GetHDRaidStatus, sizeof(HD_RAID_STATUS), other);
      total += list(a, QX_PD_GetConfig, sizeof(HD_CONFIG), other);
      total += list(a, QX_PD_GetSmartStatus, sizeof(HD_SMART_STATUS), other);
      total += list(a, QX_PD_GetBGAStatus, sizeof(HD_BGA_STATUS), other);
    }
    if (info.AdvancedFeatures & QX_ADV_BBU) {
      BBU_Info b;
      memset(&b, 0, sizeof b);
      QX_BBU_GetInfo(a, &b);
    }
    ++total;
  }
  free(buf);
  free(other);
  return total;
}

int main(int argc, char** argv) {
  const char* what = argc > 1 ? argv[1] : "";
  const QX_U8 adapter = argc > 2 ? (QX_U8)atoi(argv[2]) : 0;
  unsigned records = 0;
  if (QX_API_Initialize() != 0) return 1;
  if (strcmp(what, "adapter-list") == 0) {
    Adapter_Info infos[8];
    QX_U8 filled = 0;
    if (QX_Adapter_GetCount()) QX_Adapter_GetInfo(QX_NO_ADAPTER_ID, &filled, infos);
    records = filled;
  } else if (strcmp(what, "pd-list") == 0) {
    records = pdList(adapter);
  } else if (strcmp(what, "vd-list") == 0) {
    records = vdList(adapter);
  } else if (strcmp(what, "status") == 0) {
    records = status();
  } else {
    fprintf(stderr, "usage: qxapi_minimal adapter-list | pd-list ID | vd-list ID | status\n");
    QX_API_Finalize();
    return 2;
  }
  QX_API_Finalize();
  printf("%u records\n", records);
  return 0;
}
