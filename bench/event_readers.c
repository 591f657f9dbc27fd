/* qxapi_event_readers READERS COUNT [ADAPTER] -- RAISE...
 *
 * P4: READERS processes read the events of adapter ADAPTER (default 0) through the library, each with
 * its own read position, relying on the library's own worker to fetch them (no reader flushes). Once
 * every reader has joined, RAISE runs (qxsim ctl raise COUNT --rate R under qxsim run: a series of
 * COUNT events of class 0 code 6 numbered in P0, with COUNT in P1). Each reader polls every 5 ms until it
 * has seen the whole series or none of it came for 10 seconds (30 before the first), then prints what it
 * received, what it missed and what the library counted as lost to it. The exit status is 0 when every
 * reader received every event. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <qxapi/api.h>
#include <qxapi/event.h>

/* Absent from libraries that do not count lost events: then nothing is reported for it. */
QX_API QX_U8 QX_EVT_GetLostCount(QX_U8 adapterId, QX_U32* lost) __attribute__((weak));

#define QXB_BATCH 64
#define QXB_POLL_US 5000

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int reader(int index, QX_U8 adapter, unsigned long count, int ready, int start) {
  unsigned char* seen = calloc(count, 1);
  Event events[QXB_BATCH];
  unsigned long received = 0, duplicates = 0;
  double deadline;
  char go;
  QX_U8 n = 0;
  if (!seen || QX_API_Initialize() != 0) return 2;
  QX_EVT_GetEvent(adapter, 0, &n, events); /* joins the ring: the module and its worker */
  /* Whatever was there before the series is not counted. */
  while (QX_EVT_GetEvent(adapter, QXB_BATCH, &n, events) == 0 && n > 0) {
  }
  if (write(ready, "r", 1) != 1 || read(start, &go, 1) != 1) return 2;
  deadline = now() + 30;
  while (received < count && now() < deadline) {
    if (QX_EVT_GetEvent(adapter, QXB_BATCH, &n, events) != 0) break;
    for (QX_U8 i = 0; i < n; ++i) {
      QX_U32 p[4];
      memcpy(p, events[i].Params, sizeof p);
      if (events[i].Class != 0 || events[i].Code != 6 || p[1] != count || p[0] >= count) continue;
      deadline = now() + 10;
      if (seen[p[0]]) {
        ++duplicates;
        continue;
      }
      seen[p[0]] = 1;
      ++received;
    }
    if (n < QXB_BATCH) usleep(QXB_POLL_US);
  }
  printf("reader %d received %lu of %lu, missed %lu, duplicates %lu", index, received, count,
         count - received, duplicates);
  if (QX_EVT_GetLostCount) {
    QX_U32 lost = 0;
    QX_EVT_GetLostCount(adapter, &lost);
    printf(", counted lost %u", lost);
  }
  printf("\n");
  fflush(stdout);
  QX_API_Finalize();
  free(seen);
  return received == count ? 0 : 1;
}

int main(int argc, char** argv) {
  int readers, sep = 0, ready[2], start[2], failed = 0;
  unsigned long count;
  QX_U8 adapter = 0;
  pid_t raise;
  double begin;
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--") == 0) {
      sep = i;
      break;
    }
  if (sep < 3 || sep + 1 >= argc) {
    fprintf(stderr, "usage: qxapi_event_readers READERS COUNT [ADAPTER] -- RAISE...\n");
    return 2;
  }
  readers = atoi(argv[1]);
  count = strtoul(argv[2], NULL, 10);
  if (sep > 3) adapter = (QX_U8)atoi(argv[3]);
  if (readers < 1 || count < 1 || pipe(ready) != 0 || pipe(start) != 0) return 2;
  for (int r = 0; r < readers; ++r) {
    const pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      close(ready[0]);
      close(start[1]);
      _exit(reader(r, adapter, count, ready[1], start[0]));
    }
  }
  close(ready[1]);
  close(start[0]);
  for (int r = 0; r < readers; ++r) {
    char c;
    if (read(ready[0], &c, 1) != 1) return 2;
  }
  for (int r = 0; r < readers; ++r)
    if (write(start[1], "g", 1) != 1) return 2;
  begin = now();
  raise = fork();
  if (raise == 0) {
    execvp(argv[sep + 1], argv + sep + 1);
    _exit(127);
  }
  for (int r = 0; r <= readers; ++r) {
    int status = 0;
    const pid_t pid = wait(&status);
    if (pid < 0 && errno == EINTR) continue;
    if (pid == raise) continue;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
  }
  printf("readers %d events %lu seconds %.1f: %s\n", readers, count, now() - begin,
         failed ? "events missed" : "every reader received every event");
  return failed;
}
