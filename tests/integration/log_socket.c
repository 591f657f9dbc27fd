/*
 * log_socket - a system log for the tests: binds a Unix datagram socket at
 * PATH (as the journal's or syslog's) and appends each message it receives to
 * FILE, followed by an empty line, until SIGTERM.
 *   log_socket PATH FILE
 * A caller waits for the socket itself (test -S PATH) before it logs.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static volatile sig_atomic_t stopped;

static void stop(int signal) {
  (void)signal;
  stopped = 1;
}

int main(int argc, char** argv) {
  struct sockaddr_un address;
  struct sigaction action;
  static char message[65536];
  FILE* out;
  int fd;

  if (argc != 3) {
    fprintf(stderr, "usage: log_socket PATH FILE\n");
    return 2;
  }
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof address.sun_path) {
    fprintf(stderr, "log_socket: %s: path too long\n", argv[1]);
    return 2;
  }
  strcpy(address.sun_path, argv[1]);
  memset(&action, 0, sizeof action);
  action.sa_handler = stop;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);

  out = fopen(argv[2], "w");
  fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  unlink(argv[1]);
  if (!out || fd < 0 || bind(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    fprintf(stderr, "log_socket: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  while (!stopped) {
    ssize_t n = recv(fd, message, sizeof message, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "log_socket: recv: %s\n", strerror(errno));
      return 1;
    }
    fwrite(message, 1, (size_t)n, out);
    if (n == 0 || message[n - 1] != '\n') fputc('\n', out);
    fputc('\n', out);
    fflush(out);
  }
  unlink(argv[1]);
  return 0;
}
