/*
 * rounds_probe ROUNDS - a program that starts and stops the library again and
 * again, as a monitoring daemon does: ROUNDS rounds of initialise, rescan
 * and finalise in one process. Prints what the first and the last round
 * found (adapters, disks, VDs), how many rounds found another adapter count,
 * and the process's open descriptors: at the start, while the first round
 * holds the library, and after the first round and after the last, which
 * must be the same.
 */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qxapi/qxapi.h>

/* Open descriptors of this process, the one reading them left out. */
static int descriptors(void) {
  DIR* dir = opendir("/proc/self/fd");
  int n = 0;
  if (!dir) return -1;
  while (readdir(dir)) ++n;
  closedir(dir);
  return n - 3; /* ".", ".." and the directory's own */
}

typedef QX_U8 (*list_fn)(QX_U8, PInfo_Request);

/* Entries of a paged list over every adapter; -1 when a call fails. */
static long entries(list_fn list, size_t record) {
  enum { kPage = 32 };
  static unsigned char buffer[sizeof(RequestHeader) + kPage * 312];
  PInfo_Request request = (PInfo_Request)buffer;
  long total = 0;
  for (QX_U8 a = 0; a < QX_Adapter_GetCount(); ++a) {
    QX_U16 next = 0;
    do {
      memset(buffer, 0, sizeof(RequestHeader) + kPage * record);
      request->header.requestType = QX_REQUEST_LIST;
      request->header.startingIndexOrId = next;
      request->header.numRequested = kPage;
      if (list(a, request) != QX_STATUS_SUCCESS) return -1;
      total += request->header.numReturned;
      next = request->header.nextStartingIndex;
    } while (next != QX_NO_MORE_ENTRIES && request->header.numReturned > 0);
  }
  return total;
}

/* What a round found, as one line. */
static void describe(char* line, size_t size) {
  snprintf(line, size, "adapters: %u disks: %ld vds: %ld", QX_Adapter_GetCount(),
           entries(QX_PD_GetHDInfo, sizeof(HD_Info)), entries(QX_LD_GetInfo, sizeof(LD_Info)));
}

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? strtol(argv[1], NULL, 10) : 1;
  char first[128] = "", last[128] = "";
  long differing = 0;
  QX_U8 adapters = 0;
  const int at_start = descriptors();
  int initialised = -1, after_first = -1;
  if (rounds < 1) {
    fprintf(stderr, "usage: rounds_probe ROUNDS\n");
    return 2;
  }
  for (long r = 1; r <= rounds; ++r) {
    QX_U8 status = QX_API_Initialize();
    if (status != QX_STATUS_SUCCESS) {
      printf("round %ld: initialize: %u\n", r, status);
      return 1;
    }
    /* The whole inventory in the first and the last round; the adapters in every one. */
    if (r == 1) {
      describe(first, sizeof first);
      adapters = QX_Adapter_GetCount();
      initialised = descriptors();
    }
    if (QX_Adapter_GetCount() != adapters) ++differing;
    status = QX_API_RescanAdapter();
    if (status != 0) {
      printf("round %ld: rescan: %u\n", r, status);
      return 1;
    }
    if (QX_Adapter_GetCount() != adapters) ++differing;
    if (r == rounds) describe(last, sizeof last);
    status = QX_API_Finalize();
    if (status != QX_STATUS_SUCCESS) {
      printf("round %ld: finalize: %u\n", r, status);
      return 1;
    }
    if (r == 1) after_first = descriptors();
  }
  printf("round 1: %s\n", first);
  printf("round %ld: %s\n", rounds, last);
  printf("rounds that found other adapters: %ld\n", differing);
  printf("descriptors: %d at the start, %d initialised, %d after round 1, %d after round %ld\n", at_start,
         initialised, after_first, descriptors(), rounds);
  return 0;
}
