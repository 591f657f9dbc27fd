/*
 * osdisk_probe - asks QX_DiskHasOS about each device named on the command
 * line ("vd:1", "pd:3", on adapter 0; "vd:1:2" on adapter 1) and prints one
 * line per device: "vd:1 158". "wipe:3" wipes disk 3 of adapter 0
 * (QX_PD_WipeHDMDD) and prints "wipe:3 STATUS", "blocks:3" the number of
 * blocks disk 3 carries ("blocks:3 1"). "cat:PATH" prints a file, "dev:PATH"
 * the device numbers of a node ("dev:/dev/root 8:49"): the host view as a
 * program of this build's architecture sees it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <qxapi/qxapi.h>

int main(int argc, char** argv) {
  QX_U8 status = QX_API_Initialize();
  int i;
  printf("initialize: %u\n", status);
  if (status != QX_STATUS_SUCCESS) return 1;
  for (i = 1; i < argc; ++i) {
    const char* a = argv[i];
    unsigned long adapter = 0, id;
    char* end = NULL;
    QX_U8 type;
    QX_U16 ids[1];
    if (strncmp(a, "cat:", 4) == 0) {
      char buf[4096];
      size_t n;
      FILE* f = fopen(a + 4, "r");
      if (!f) {
        printf("%s: cannot be read\n", a + 4);
        continue;
      }
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
      fclose(f);
      continue;
    }
    if (strncmp(a, "dev:", 4) == 0) {
      struct stat st;
      if (stat(a + 4, &st) != 0)
        printf("%s: no such node\n", a + 4);
      else
        printf("%s %u:%u\n", a + 4, major(st.st_rdev), minor(st.st_rdev));
      continue;
    }
    if (strncmp(a, "wipe:", 5) == 0) {
      printf("%s %u\n", a, QX_PD_WipeHDMDD(0, (QX_U16)strtoul(a + 5, NULL, 10), 0));
      continue;
    }
    if (strncmp(a, "blocks:", 7) == 0) {
      HDBlockInfoRequest one;
      QX_U8 got;
      memset(&one, 0, sizeof one);
      one.header.requestType = QX_REQUEST_BY_ID;
      one.header.startingIndexOrId = (QX_U16)strtoul(a + 7, NULL, 10);
      one.header.numRequested = 1;
      got = QX_BLK_GetHDBlock(0, (PInfo_Request)&one);
      if (got != QX_STATUS_SUCCESS)
        printf("%s status %u\n", a, got);
      else
        printf("%s %u\n", a, one.info.BlkCount);
      continue;
    }
    if (strncmp(a, "vd:", 3) == 0) {
      type = QX_OS_CHECK_VD;
    } else if (strncmp(a, "pd:", 3) == 0) {
      type = QX_OS_CHECK_HD;
    } else {
      fprintf(stderr, "osdisk_probe: %s: write vd:N or pd:N\n", a);
      return 2;
    }
    id = strtoul(a + 3, &end, 10);
    if (*end == ':') {
      adapter = id;
      id = strtoul(end + 1, &end, 10);
    }
    if (*end != '\0' || id > 0xFFFF || adapter > 255) {
      fprintf(stderr, "osdisk_probe: %s: write vd:N or pd:N\n", a);
      return 2;
    }
    ids[0] = (QX_U16)id;
    printf("%s %u\n", a, QX_DiskHasOS((QX_U8)adapter, type, 1, ids));
  }
  printf("finalize: %u\n", QX_API_Finalize());
  return 0;
}
