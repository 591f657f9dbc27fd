/*
 * qxsim run's own preload, ahead of umockdev's in the program's LD_PRELOAD.
 *
 * umockdev's preload gives every open of a path under /dev/ an ioctl socket
 * and an entry in its table of at most 50 descriptors; an open that fails
 * (an O_CREAT|O_EXCL try on a lock file under /dev/shm that exists) gets
 * them too and nothing ever closes them, so a program that opens files
 * under /dev/shm again and again runs out of both and is aborted. Only the
 * testbed's nodes and the machine's own device nodes need the emulation:
 * every other path under /dev/ (files and directories of /dev/shm, names
 * that do not exist) is opened by the C library directly.
 *
 * It also keeps the run's programs from starting one the run cannot serve
 * (qxsim_judge: a 32-bit program under the 64-bit runner, another machine's):
 * no preload would reach it, and it would run against the machine's own
 * devices. Such an exec fails with EPERM and says why.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "program_check.h"

#define QX_EXPORT __attribute__((visibility("default")))

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

/* The C library's own function, or 0. */
static void* libc_symbol(const char* name) {
  static void* libc;
  if (!libc) libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  return libc ? dlsym(libc, name) : 0;
}

/* The type bits of @path by the kernel itself (umockdev's stat would show the testbed), or 0. */
static unsigned type_of(const char* path, int follow) {
  struct statx st;
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (syscall(SYS_statx, AT_FDCWD, path, flags | AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0) return 0;
  return st.stx_mode & S_IFMT;
}

/* True when the open of @path must go through umockdev: a node of the testbed, or a device of the machine. */
static int emulated(const char* path) {
  if (!path || strncmp(path, "/dev/", 5) != 0) return 1;
  const char* root = getenv("UMOCKDEV_DIR");
  if (!root || !*root) return 1;
  char inside[PATH_MAX];
  const int n = snprintf(inside, sizeof inside, "%s%s", root, path);
  if (n < 0 || (size_t)n >= sizeof inside) return 1;
  const int saved = errno; /* the looks leave the caller's errno as it was */
  const int held = type_of(inside, 0) != 0;
  const unsigned type = held ? 0 : type_of(path, 1);
  errno = saved;
  return held || type == S_IFCHR || type == S_IFBLK;
}

static int absolute(const char* path) { return path && path[0] == '/'; }

/* As the C library reads it: only O_CREAT and O_TMPFILE carry a mode. */
static mode_t mode_argument(int flags, va_list ap) {
  return ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? (mode_t)va_arg(ap, int) : 0;
}

/* Each wrapper: the C library's function for what needs no emulation, else the next one (umockdev's). */
#define QX_WRAP_OPEN(name)                                               \
  QX_EXPORT int name(const char* path, int flags, ...) {                 \
    va_list ap;                                                          \
    va_start(ap, flags);                                                 \
    const mode_t mode = mode_argument(flags, ap);                        \
    va_end(ap);                                                          \
    open_fn f = (open_fn)(emulated(path) ? dlsym(RTLD_NEXT, #name) : 0); \
    if (!f) f = (open_fn)libc_symbol(#name);                             \
    if (!f) {                                                            \
      errno = ENOSYS;                                                    \
      return -1;                                                         \
    }                                                                    \
    return f(path, flags, mode);                                         \
  }

#define QX_WRAP_OPENAT(name)                                                                       \
  QX_EXPORT int name(int dir, const char* path, int flags, ...) {                                  \
    va_list ap;                                                                                    \
    va_start(ap, flags);                                                                           \
    const mode_t mode = mode_argument(flags, ap);                                                  \
    va_end(ap);                                                                                    \
    /* umockdev's emulation only looks at absolute paths; a relative one is passed on as it is. */ \
    const int pass = !absolute(path) || emulated(path);                                            \
    openat_fn f = (openat_fn)(pass ? dlsym(RTLD_NEXT, #name) : 0);                                 \
    if (!f) f = (openat_fn)libc_symbol(#name);                                                     \
    if (!f) {                                                                                      \
      errno = ENOSYS;                                                                              \
      return -1;                                                                                   \
    }                                                                                              \
    return f(dir, path, flags, mode);                                                              \
  }

/* The fortified forms take no mode: O_CREAT with them goes to the plain functions. */
#define QX_WRAP_OPEN_2(name)                                               \
  QX_EXPORT int name(const char* path, int flags) {                        \
    typedef int (*open2_fn)(const char*, int);                             \
    open2_fn f = (open2_fn)(emulated(path) ? dlsym(RTLD_NEXT, #name) : 0); \
    if (!f) f = (open2_fn)libc_symbol(#name);                              \
    if (!f) {                                                              \
      errno = ENOSYS;                                                      \
      return -1;                                                           \
    }                                                                      \
    return f(path, flags);                                                 \
  }

QX_WRAP_OPEN(open)
QX_WRAP_OPEN(open64)
QX_WRAP_OPENAT(openat)
QX_WRAP_OPENAT(openat64)
QX_WRAP_OPEN_2(__open_2)
QX_WRAP_OPEN_2(__open64_2)

/* --- Programs the run cannot serve --------------------------------------------------------------- */

static size_t append(char* line, size_t at, size_t size, const char* text) {
  while (*text && at + 1 < size) line[at++] = *text++;
  line[at] = '\0';
  return at;
}

/* True (with errno EPERM, and the reason on standard error) when @file must not start. Only calls that
 * are safe in a child between fork and exec: it often runs there. */
static int refused(const char* file) {
  struct qxsim_program p;
  if (!qxsim_identify(file, &p) || qxsim_judge(&p, 0) == QXSIM_RUN) return 0;
  const struct qxsim_program served = qxsim_served();
  char what[64], mine[64], line[PATH_MAX + 320];
  qxsim_describe(&p, what, sizeof what);
  qxsim_describe(&served, mine, sizeof mine);
  size_t at = append(line, 0, sizeof line, "qxsim: ");
  at = append(line, at, sizeof line, file);
  at = append(line, at, sizeof line, " is a ");
  at = append(line, at, sizeof line, what);
  at = append(line, at, sizeof line, " program, which this run (for ");
  at = append(line, at, sizeof line, mine);
  at = append(
      line, at, sizeof line,
      " programs) cannot serve: it would run without the emulated adapters; run it under a qxsim for ");
  at = append(line, at, sizeof line, what);
  at = append(line, at, sizeof line, " programs\n");
  if (write(STDERR_FILENO, line, at) < 0) {
    /* Nothing more to tell. */
  }
  errno = EPERM;
  return 1;
}

/* @file as execvp finds it, or itself when it is found nowhere (the exec then fails as it does). */
static const char* searched(const char* file, char* found, size_t size) {
  const char* path = getenv("PATH");
  if (!qxsim_find_command(file, path ? path : "/bin:/usr/bin", found, size)) return file;
  return found;
}

#define QX_NEXT(name, type) ((type)dlsym(RTLD_NEXT, name))

typedef int (*execve_fn)(const char*, char* const[], char* const[]);
typedef int (*execv_fn)(const char*, char* const[]);
typedef int (*spawn_fn)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const[], char* const[]);

QX_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
  if (refused(path)) return -1;
  return QX_NEXT("execve", execve_fn)(path, argv, envp);
}

QX_EXPORT int execv(const char* path, char* const argv[]) {
  if (refused(path)) return -1;
  return QX_NEXT("execv", execv_fn)(path, argv);
}

QX_EXPORT int execvp(const char* file, char* const argv[]) {
  char found[PATH_MAX];
  if (refused(searched(file, found, sizeof found))) return -1;
  return QX_NEXT("execvp", execv_fn)(file, argv);
}

QX_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
  char found[PATH_MAX];
  if (refused(searched(file, found, sizeof found))) return -1;
  return QX_NEXT("execvpe", execve_fn)(file, argv, envp);
}

/* The list forms, as the C library builds them: the words up to the null, then (execle) the environment. */
#define QX_COLLECT(first, argv, ap)    \
  size_t count = 1;                    \
  va_list scan;                        \
  va_copy(scan, ap);                   \
  while (va_arg(scan, char*)) ++count; \
  va_end(scan);                        \
  char* argv[count + 1];               \
  argv[0] = (char*)(first);            \
  for (size_t i = 1; i <= count; ++i) argv[i] = va_arg(ap, char*)

QX_EXPORT int execl(const char* path, const char* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  QX_COLLECT(arg, argv, ap);
  va_end(ap);
  return execv(path, argv);
}

QX_EXPORT int execlp(const char* file, const char* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  QX_COLLECT(arg, argv, ap);
  va_end(ap);
  return execvp(file, argv);
}

QX_EXPORT int execle(const char* path, const char* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  QX_COLLECT(arg, argv, ap);
  char* const* envp = va_arg(ap, char* const*);
  va_end(ap);
  return execve(path, argv, envp);
}

QX_EXPORT int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                          const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  if (refused(path)) return EPERM;
  return QX_NEXT("posix_spawn", spawn_fn)(pid, path, actions, attributes, argv, envp);
}

QX_EXPORT int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  char found[PATH_MAX];
  if (refused(searched(file, found, sizeof found))) return EPERM;
  return QX_NEXT("posix_spawnp", spawn_fn)(pid, file, actions, attributes, argv, envp);
}
