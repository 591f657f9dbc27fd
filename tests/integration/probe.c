/*
 * probe - what the library's production code finds under qxsim run: the
 * testbed sentinel (a missing preload library for this architecture shows
 * the real /sys), the pass-through record size of this build, and every
 * adapter discovery found.
 */
#include <stdio.h>
#include <string.h>

#include <qxapi/qxapi.h>

static void text(const char* label, const QX_U8* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != 0) ++n;
  printf(" %s=%.*s", label, (int)n, (const char*)field);
}

int main(void) {
  char line[128] = "";
  FILE* sentinel = fopen("/sys/qxsim/testbed", "r");
  QX_U8 status, count, filled, i;
  Adapter_Info info;

  if (!sentinel || !fgets(line, sizeof line, sentinel)) {
    fprintf(stderr,
            "probe: no qxsim testbed: the umockdev preload library for this architecture is missing\n");
    return 2;
  }
  fclose(sentinel);
  printf("testbed: %s", line);
  printf("record: %u\n", (unsigned)sizeof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER));
  status = QX_API_Initialize();
  printf("initialize: %u\n", status);
  if (status != QX_STATUS_SUCCESS) return 1;
  count = QX_Adapter_GetCount();
  printf("adapters: %u\n", count);
  for (i = 0; i < count; ++i) {
    memset(&info, 0, sizeof info);
    status = QX_Adapter_GetInfo(i, &filled, &info);
    printf("adapter %u: status=%u", i, status);
    text("model", info.ModelNumber, sizeof info.ModelNumber);
    text("serial", info.SerialNo, sizeof info.SerialNo);
    printf(" firmware=%u.%u.%u.%u\n", info.FirmwareVersion.MajorVersion, info.FirmwareVersion.MinorVersion,
           info.FirmwareVersion.RevisionNumber, info.FirmwareVersion.BuildNumber);
  }
  status = QX_API_Finalize();
  printf("finalize: %u\n", status);
  return 0;
}
