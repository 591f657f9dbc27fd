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
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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
  if (n < 0 || (size_t)n >= sizeof inside || type_of(inside, 0) != 0) return 1;
  const int saved = errno;
  const unsigned type = type_of(path, 1);
  errno = saved;
  return type == S_IFCHR || type == S_IFBLK;
}

/* As the C library reads it: only O_CREAT and O_TMPFILE carry a mode. */
static int absolute(const char* path) { return path && path[0] == '/'; }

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
