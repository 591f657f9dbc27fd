/* qxapi_enumerate: initialises the library, walks every storage list of every adapter (enumerate.c),
 * finalises, and prints what it saw, the commands the algorithms need and the time each step took.
 * Run under qxsim run; qxsim ctl commands counts what was sent (bench/full_machine.sh). */
#include <stdio.h>
#include <time.h>

#include <qxapi/api.h>

#include "enumerate.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

int main(void) {
  QXB_Count count = {0};
  const double begin = now();
  QX_U8 status = QX_API_Initialize();
  const double initialised = now();
  if (status == 0) status = qxb_enumerate(&count);
  const double enumerated = now();
  QX_API_Finalize();
  printf("adapters %lu disks %lu vds %lu records %lu\n", count.adapters, count.disks, count.vds,
         count.records);
  printf("needed initialisation %lu enumeration %lu\n", count.initNeeded, count.needed);
  printf("us initialisation %.0f enumeration %.0f\n", initialised - begin, enumerated - initialised);
  if (status != 0) fprintf(stderr, "qxapi_enumerate: status %u\n", status);
  return status;
}
