#include "util/trusted_file.h"

#include <fcntl.h>

#include <cerrno>

#include "os/platform.h"

namespace qx {

namespace {
// Never through a link, never blocking on a FIFO, never taking a terminal.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
constexpr int kRounds = 4;

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Makes @name exclusively with exactly @mode; -1 with errno as open(2) left it.
int makeFile(int dir, const std::string& name, int flags, mode_t mode, struct stat* st) {
  os::Platform& p = os::platform();
  const int fd = p.openAt(dir, name, flags | kOpenFlags | O_CREAT | O_EXCL, mode);
  if (fd < 0) return -1;
  // The umask only takes bits away; the mode is set as asked.
  if (p.fchmod(fd, mode) != 0 || p.fstat(fd, st) != 0) {
    const int err = errno;
    p.close(fd);
    p.unlinkAt(dir, name, 0);
    errno = err;
    return -1;
  }
  return fd;
}

// Opens the trusted regular file at @name that @named describes, if it is still the same object.
int openJudged(int dir, const std::string& name, int flags, const struct stat& named, struct stat* st,
               Untrusted* why) {
  os::Platform& p = os::platform();
  const int fd = p.openAt(dir, name, flags | kOpenFlags);
  if (fd < 0) {
    *why = errno == ENOENT ? Untrusted::Missing : Untrusted::CannotOpen;
    return -1;
  }
  if (p.fstat(fd, st) != 0 || !sameObject(*st, named) || judgeFile(*st) != Untrusted::None) {
    *why = Untrusted::NotRegular;  // swapped between the look and the open
    p.close(fd);
    return -1;
  }
  *why = Untrusted::None;
  return fd;
}
}  // namespace

const char* untrustedText(Untrusted why) {
  switch (why) {
    case Untrusted::None:
      return "used";
    case Untrusted::Missing:
      return "missing";
    case Untrusted::NotRegular:
      return "not a regular file (a link, FIFO, device or directory)";
    case Untrusted::OtherOwner:
      return "belongs to another user";
    case Untrusted::OthersMayWrite:
      return "other users may write it";
    case Untrusted::BadDirectory:
      return "a directory on its path is a link, belongs to another user or other users may write it";
    case Untrusted::CannotOpen:
      return "cannot be opened, made or read";
  }
  return "not used";
}

bool trustedOwner(uid_t uid) {
  os::Platform& p = os::platform();
  return uid == 0 || uid == p.effectiveUid() || uid == p.unmappedRoot();
}

Untrusted judgeFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Untrusted::NotRegular;
  if (!trustedOwner(st.st_uid)) return Untrusted::OtherOwner;
  if ((st.st_mode & 022) != 0) return Untrusted::OthersMayWrite;
  return Untrusted::None;
}

Untrusted judgeDirectory(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return Untrusted::NotRegular;
  if (!trustedOwner(st.st_uid)) return Untrusted::OtherOwner;
  // In a sticky directory nobody removes or renames another user's names.
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return Untrusted::OthersMayWrite;
  return Untrusted::None;
}

int openTrustedDirectory(const std::string& path, bool create, mode_t mode, Untrusted* why) {
  os::Platform& p = os::platform();
  int dir = p.openDirectory("/");
  struct stat st;
  if (dir < 0 || p.fstat(dir, &st) != 0 || judgeDirectory(st) != Untrusted::None) {
    if (dir >= 0) p.close(dir);
    *why = dir < 0 ? Untrusted::CannotOpen : Untrusted::BadDirectory;
    return -1;
  }
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    Untrusted failed = Untrusted::None;
    bool made = false;
    if (name == "..") failed = Untrusted::BadDirectory;
    if (failed == Untrusted::None && p.statAt(dir, name, &st) != 0) {
      if (errno != ENOENT)
        failed = Untrusted::CannotOpen;
      else if (!create)
        failed = Untrusted::Missing;
      else if (!(made = p.mkdirAt(dir, name, mode) == 0) && errno != EEXIST)
        failed = Untrusted::CannotOpen;
    }
    int next = -1;
    if (failed == Untrusted::None) {
      next = p.openAt(dir, name, O_RDONLY | O_DIRECTORY | kOpenFlags);
      if (next < 0) failed = errno == ENOENT ? Untrusted::Missing : Untrusted::BadDirectory;
    }
    p.close(dir);
    if (failed == Untrusted::None && p.fstat(next, &st) != 0) failed = Untrusted::CannotOpen;
    // A directory made here gets exactly the mode asked (the umask only takes bits away).
    if (failed == Untrusted::None && made && (st.st_mode & 07777) != mode && p.fchmod(next, mode) == 0)
      st.st_mode = (st.st_mode & ~07777) | mode;
    if (failed == Untrusted::None && judgeDirectory(st) != Untrusted::None) failed = Untrusted::BadDirectory;
    if (failed != Untrusted::None) {
      if (next >= 0) p.close(next);
      *why = failed;
      return -1;
    }
    dir = next;
  }
  *why = Untrusted::None;
  return dir;
}

int openTrustedFile(int dir, const std::string& name, int flags, mode_t createMode, struct stat* st,
                    Untrusted* why) {
  os::Platform& p = os::platform();
  for (int round = 0; round < kRounds; ++round) {
    struct stat named;
    if (p.statAt(dir, name, &named) != 0) {
      if (errno != ENOENT) {
        *why = Untrusted::CannotOpen;
        return -1;
      }
      if (createMode == 0) {
        *why = Untrusted::Missing;
        return -1;
      }
      const int fd = makeFile(dir, name, flags, createMode, st);
      if (fd >= 0) {
        *why = Untrusted::None;
        return fd;
      }
      if (errno == EEXIST) continue;  // made by another process meanwhile: judge it
      *why = Untrusted::CannotOpen;
      return -1;
    }
    if ((*why = judgeFile(named)) != Untrusted::None) return -1;
    const int fd = openJudged(dir, name, flags, named, st, why);
    if (fd >= 0 || *why != Untrusted::Missing) return fd;
  }
  *why = Untrusted::CannotOpen;
  return -1;
}

int openOwnFile(int dir, const std::string& name, int flags, mode_t mode, struct stat* st, Untrusted* why) {
  os::Platform& p = os::platform();
  for (int round = 0; round < kRounds; ++round) {
    const int fd = openTrustedFile(dir, name, flags, mode, st, why);
    if (fd >= 0) return fd;
    if (*why == Untrusted::CannotOpen) return -1;
    if (*why == Untrusted::Missing) continue;
    // Planted: removed, provided the name still holds what was judged, and made again.
    struct stat named;
    if (p.statAt(dir, name, &named) != 0) continue;
    if (judgeFile(named) == Untrusted::None) continue;  // replaced by a good one meanwhile
    const Untrusted planted = *why;
    if (p.unlinkAt(dir, name, S_ISDIR(named.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      *why = planted;  // not ours to remove: left alone, and not used
      return -1;
    }
  }
  if (*why == Untrusted::None) *why = Untrusted::CannotOpen;
  return -1;
}

}  // namespace qx
