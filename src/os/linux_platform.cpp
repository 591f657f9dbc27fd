// Production platform: plain syscalls on the real paths.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "os/platform.h"

namespace qx::os {

namespace {
LinuxPlatform& production() {
  static LinuxPlatform instance;
  return instance;
}
// Null stands for the production platform, so nothing has to be installed before the first call.
std::atomic<Platform*> installed{nullptr};
}  // namespace

// The acquire load pairs with the exchange in setPlatform: a thread that sees a newly installed
// pointer also sees everything the installing thread wrote to that object beforehand. The result
// is a plain reference, so an installed platform must outlive every use of it.
Platform& platform() {
  Platform* p = installed.load(std::memory_order_acquire);
  return p ? *p : production();
}

// The old pointer comes back raw, null when production was in use, so passing it to setPlatform
// again restores the earlier state exactly.
Platform* setPlatform(Platform* p) { return installed.exchange(p, std::memory_order_acq_rel); }

// Field 22 of /proc/TID/stat, after the command name in parentheses (which may hold blanks and parentheses).
uint32_t real::threadStartTime(pid_t tid) {
  if (tid <= 0) return 0;
  const std::string path = "/proc/" + std::to_string(tid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  // After ")": field 3 (the state) is the first; the start time is field 22.
  for (int field = 2; field < 22 && p; ++field) p = std::strchr(p + 1, ' ');
  if (!p) return 0;
  return static_cast<uint32_t>(std::strtoull(p + 1, nullptr, 10));
}

// O_CLOEXEC is added to whatever the caller asks for, so a helper started by runProgram does not
// inherit the library's descriptors.
int LinuxPlatform::open(const std::string& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}
int LinuxPlatform::close(int fd) { return ::close(fd); }
ssize_t LinuxPlatform::read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }
ssize_t LinuxPlatform::write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }
off_t LinuxPlatform::seek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int LinuxPlatform::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int LinuxPlatform::ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int LinuxPlatform::stat(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st); }
int LinuxPlatform::lstat(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st); }
int LinuxPlatform::mknod(const std::string& path, mode_t mode, dev_t dev) {
  return ::mknod(path.c_str(), mode, dev);
}
int LinuxPlatform::unlink(const std::string& path) { return ::unlink(path.c_str()); }
int LinuxPlatform::mkdir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }
int LinuxPlatform::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

// The list is emptied before the directory is opened, so a failure leaves no names from an earlier
// call behind.
bool LinuxPlatform::listDirectory(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  while (struct dirent* entry = ::readdir(dir)) {
    // Only the two exact names are skipped; a hidden entry such as ".config" is kept.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return true;
}

// Forks, executes the helper with its standard output on a pipe, reads that pipe to the end and
// only then waits for the child. A child that filled the pipe while the parent was already waiting
// would block both for good.
int LinuxPlatform::runProgram(const std::vector<std::string>& argv, std::string& output) {
  output.clear();
  if (argv.empty()) return -1;
  int pipefd[2];
  // O_CLOEXEC closes both original pipe ends in the helper at exec. The copy that dup2 puts on
  // standard output does not carry the flag and stays open.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  // The pointers borrow the strings of argv, which must stay unchanged until the exec. The array
  // is built before the fork so that the child need not allocate, as another thread might have
  // held the heap lock at that moment.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    ::dup2(pipefd[1], STDOUT_FILENO);
    // A helper that reads input sees end of file at once, and its error messages are dropped. If
    // /dev/null cannot be opened, both streams stay as inherited.
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  char buf[4096];
  // End of file arrives only once every write end is closed, which is why the parent has already
  // given up its own.
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // End of file and a real read error both stop here; either way the child still has to be
      // reaped below.
      break;
    }
  }
  ::close(pipefd[0]);
  int status = 0;
  // A signal may interrupt the wait. Without the retry the child would stay behind as a zombie and
  // its status would be lost.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status)) return -1;
  int code = WEXITSTATUS(status);
  // The child exits with 127 when the exec fails, so that value means the program did not run:
  // status 3 returns 3, status 127 returns -1. A death by signal was turned into -1 above.
  return code == 127 ? -1 : code;
}

int LinuxPlatform::openDirectory(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}
int LinuxPlatform::openAt(int dirfd, const std::string& name, int flags, mode_t mode) {
  return ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
}
int LinuxPlatform::statAt(int dirfd, const std::string& name, struct stat* st) {
  return ::fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}
int LinuxPlatform::unlinkAt(int dirfd, const std::string& name, int flags) {
  return ::unlinkat(dirfd, name.c_str(), flags);
}
int LinuxPlatform::renameAt(int dirfd, const std::string& from, const std::string& to) {
  return ::renameat(dirfd, from.c_str(), dirfd, to.c_str());
}
int LinuxPlatform::mkdirAt(int dirfd, const std::string& name, mode_t mode) {
  return ::mkdirat(dirfd, name.c_str(), mode);
}

// Opened once and kept: the lock files are then opened relative to it, by name only.
int LinuxPlatform::ipcDirectory() {
  static const int fd = ::open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}
void* LinuxPlatform::mapShared(int fd, size_t length) {
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}
int LinuxPlatform::unmap(void* address, size_t length) { return ::munmap(address, length); }

int real::futexWait(void* word, uint32_t expected, unsigned timeoutMs) {
  struct timespec rel {
    static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000000L
  };
  return static_cast<int>(::syscall(SYS_futex, word, FUTEX_WAIT, expected, &rel, nullptr, 0));
}
int real::futexWake(void* word, int count) {
  return static_cast<int>(::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0));
}
pid_t real::threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
bool real::threadAlive(pid_t tid) { return tid > 0 && (::kill(tid, 0) == 0 || errno == EPERM); }

int LinuxPlatform::futexWait(void* word, uint32_t expected, unsigned timeoutMs) {
  return real::futexWait(word, expected, timeoutMs);
}
int LinuxPlatform::futexWake(void* word, int count) { return real::futexWake(word, count); }
pid_t LinuxPlatform::threadId() { return real::threadId(); }
uint32_t LinuxPlatform::threadStartTime(pid_t tid) { return real::threadStartTime(tid); }
bool LinuxPlatform::threadAlive(pid_t tid) { return real::threadAlive(tid); }

std::string LinuxPlatform::ipcName(std::string_view name) const { return std::string(name); }

// ftok(3)'s own formula, applied to the descriptor's stat instead of a name.
key_t LinuxPlatform::ftok(const struct stat& keyFile, int projId) {
  return static_cast<key_t>((static_cast<unsigned>(keyFile.st_ino) & 0xffffu) |
                            ((static_cast<unsigned>(keyFile.st_dev) & 0xffu) << 16) |
                            ((static_cast<unsigned>(projId) & 0xffu) << 24));
}
uid_t LinuxPlatform::effectiveUid() { return ::geteuid(); }
gid_t LinuxPlatform::effectiveGid() { return ::getegid(); }

// Read once: a process's user namespace does not change under it.
uid_t LinuxPlatform::unmappedRoot() {
  static const uid_t owner = [] {
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside, outside, count;
    while (map >> inside >> outside >> count)
      if (outside == 0) return static_cast<uid_t>(-1);  // the machine's root is mapped
    if (!map.eof()) return static_cast<uid_t>(-1);      // no map to read: the initial namespace
    std::ifstream overflow("/proc/sys/kernel/overflowuid");
    unsigned long uid = 65534;
    overflow >> uid;
    return static_cast<uid_t>(uid);
  }();
  return owner;
}
int LinuxPlatform::shmStat(int id, struct shmid_ds* ds) { return ::shmctl(id, IPC_STAT, ds); }
pid_t LinuxPlatform::processId() { return ::getpid(); }
bool LinuxPlatform::processAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Keeping a file's mode and owner, and undoing a short append.
int LinuxPlatform::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int LinuxPlatform::fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }
int LinuxPlatform::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

struct timespec LinuxPlatform::realtimeNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}
struct timespec LinuxPlatform::monotonicNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}
void LinuxPlatform::sleepMicros(unsigned micros) { ::usleep(micros); }

// Image file names expand as a shell word would, so the flash family sees the caller's variables.
bool LinuxPlatform::variableValue(const std::string& name, std::string& value) {
  // A variable that is set but empty counts as found and gives "". When it is unset, the caller's
  // value is left untouched.
  const char* v = ::getenv(name.c_str());
  if (!v) return false;
  value = v;
  return true;
}
// For the current user a non-empty HOME wins over the password database; a named user is looked up
// in the database only.
bool LinuxPlatform::homeDirectory(const std::string& user, std::string& home) {
  if (user.empty()) {
    if (const char* h = ::getenv("HOME"); h && *h) {
      home = h;
      return true;
    }
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The lookup stores the strings of pw inside this buffer, so pw_dir has to be copied out before
  // the function returns.
  std::vector<char> buf(16384);
  const int rc = user.empty() ? ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found)
                              : ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  // An unknown user is not an error for these calls: they return 0 and leave the result pointer
  // null, so both are tested.
  if (rc != 0 || !found || !pw.pw_dir) return false;
  home = pw.pw_dir;
  return true;
}

}  // namespace qx::os
