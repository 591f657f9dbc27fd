// The library's one way to the operating system.
//
// Every file, directory, device node, ioctl, helper program, named lock,
// clock and timing constant the library uses goes through the Platform that
// is installed. Production installs LinuxPlatform (plain syscalls, real
// paths, real timing). Tests install an emulated platform with its own host
// root, its own IPC name prefix and shortened timings; the library never
// reads environment variables to find out which one it runs on.
//
// Paths given to a Platform are host paths as the library knows them
// ("/dev/qx1", "/proc/devices", "/etc/vorlinx/cli/qxcli.ini"); the platform
// decides where they really are. Functions return what the syscall of the
// same name returns and set errno the same way.
#pragma once

#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

namespace qx::os {

// Timing constants of the library, shrunk by tests.
struct Timing {
  unsigned lockWaitMs = 5000;              // bounded wait of every named lock
  unsigned lockCheckMs = 100;              // a waiter looks whether the holder still lives this often
  unsigned rescanPolls = 4;                // looks at the calls in flight before a rescan gives up
  unsigned rescanPollSleepUs = 1000;       // sleep after each look that finds calls in flight
  unsigned eventWorkerPeriodMs = 5000;     // event fetch worker
  unsigned diskPatrolPeriodMs = 3000;      // disk status patrol worker
  unsigned rescanListenerPeriodMs = 1000;  // rescan listener thread
  unsigned rescanCycleTimeoutMs = 30000;   // an unanswered rescan cycle ends after this
  unsigned workerSecondMs = 1000;          // one second of a worker's period (its sleep counts these)
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Files and device nodes.
  virtual int open(const std::string& path, int flags, mode_t mode = 0) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buf, size_t len) = 0;
  virtual ssize_t write(int fd, const void* buf, size_t len) = 0;
  virtual off_t seek(int fd, off_t offset, int whence) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;

  // Names in the file system.
  virtual int stat(const std::string& path, struct stat* st) = 0;
  virtual int lstat(const std::string& path, struct stat* st) = 0;
  virtual int mknod(const std::string& path, mode_t mode, dev_t dev) = 0;
  virtual int unlink(const std::string& path) = 0;
  virtual int mkdir(const std::string& path, mode_t mode) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // Names in a directory without "." and "..", in the directory's order.
  // False when the directory cannot be read.
  virtual bool listDirectory(const std::string& path, std::vector<std::string>& names) = 0;

  // Runs a helper program (argv[0] found on PATH, no shell) and collects
  // its standard output. Returns its exit status, or -1 when it could not
  // be run.
  virtual int runProgram(const std::vector<std::string>& argv, std::string& output) = 0;

  // Names relative to an open directory, so a name is resolved once and a
  // link planted on the way is never followed: openat(2), fstatat(2) without
  // following a link, unlinkat(2), renameat(2) within one directory,
  // mkdirat(2). openDirectory opens host directory @path (its last component
  // is not followed when it is a link); "/" is the host's root.
  virtual int openDirectory(const std::string& path) = 0;
  virtual int openAt(int dirfd, const std::string& name, int flags, mode_t mode = 0) = 0;
  virtual int statAt(int dirfd, const std::string& name, struct stat* st) = 0;
  virtual int unlinkAt(int dirfd, const std::string& name, int flags) = 0;
  virtual int renameAt(int dirfd, const std::string& from, const std::string& to) = 0;
  virtual int mkdirAt(int dirfd, const std::string& name, mode_t mode) = 0;

  // The directory of the named IPC objects (production: /dev/shm), opened
  // once and kept; the names in it are ipcName() of the library's names.
  // -1 when there is none.
  virtual int ipcDirectory() = 0;
  // mapShared maps the first @length bytes of an open file shared
  // (MAP_FAILED on failure).
  virtual void* mapShared(int fd, size_t length) = 0;
  virtual int unmap(void* address, size_t length) = 0;
  // Waits while the 32-bit word at @word still holds @expected, at most
  // @timeoutMs (futex(2) FUTEX_WAIT, shared between processes); 0 when woken,
  // -1 with errno EAGAIN, ETIMEDOUT or EINTR otherwise. futexWake wakes at
  // most @count waiters of the word.
  virtual int futexWait(void* word, uint32_t expected, unsigned timeoutMs) = 0;
  virtual int futexWake(void* word, int count) = 0;
  // The calling thread's kernel id (gettid(2)), and when the thread @tid
  // started (clock ticks since boot, low 32 bits; 0 when it cannot be told).
  virtual pid_t threadId() = 0;
  virtual uint32_t threadStartTime(pid_t tid) = 0;
  // Whether thread @tid still exists (kill(tid, 0)).
  virtual bool threadAlive(pid_t tid) = 0;

  // The name a System V shared-memory key file or other IPC object gets.
  virtual std::string ipcName(std::string_view name) const = 0;

  // System V shared memory. The key of the key file that @keyFile describes
  // (fstat of the open file, so the name cannot be swapped in between) and
  // project @projId: what ftok(3) gives for that file. shmget/shmat/shmctl
  // are called directly; their keys come from here.
  virtual key_t ftok(const struct stat& keyFile, int projId) = 0;
  // The caller's effective user and group, the owners expected of key files,
  // segments and settings (beside root).
  virtual uid_t effectiveUid() = 0;
  virtual gid_t effectiveGid() = 0;
  // The owner that the machine's root shows as when this process runs in a
  // user namespace that does not map it (the kernel's overflow uid), so its
  // system directories still read as root's; (uid_t)-1 when root is mapped.
  virtual uid_t unmappedRoot() = 0;
  // shmctl(2) IPC_STAT of segment @id: who made it and who owns it now.
  virtual int shmStat(int id, struct shmid_ds* ds) = 0;
  // This process, and whether process @pid still exists (kill(pid, 0)).
  virtual pid_t processId() = 0;
  virtual bool processAlive(pid_t pid) = 0;

  // Changing a file in place or replacing it with one that keeps its mode
  // and owner: fchmod(2), fchown(2) and ftruncate(2) on an open descriptor.
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fchown(int fd, uid_t uid, gid_t gid) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;

  // Clocks and sleeps.
  virtual struct timespec realtimeNow() = 0;
  virtual struct timespec monotonicNow() = 0;
  virtual void sleepMicros(unsigned micros) = 0;

  // Expansion of the image file names the flash family opens: the value of
  // variable @name, and the home directory of @user ("" the current user).
  // False when there is none.
  virtual bool variableValue(const std::string& name, std::string& value) = 0;
  virtual bool homeDirectory(const std::string& user, std::string& home) = 0;

  const Timing& timing() const { return timing_; }
  Timing& timing() { return timing_; }

 private:
  Timing timing_;
};

// The installed platform (LinuxPlatform unless a test installed another).
Platform& platform();

// Installs @p (not owned) and returns the one installed before; nullptr
// goes back to the production platform. Internal: the shared library does
// not export it.
Platform* setPlatform(Platform* p);

// The real threads and futexes, which both platforms use: when thread @tid
// started as /proc tells it (clock ticks since boot, low 32 bits; 0 when it
// cannot be told), and the calls of the same names below.
namespace real {
uint32_t threadStartTime(pid_t tid);
pid_t threadId();
bool threadAlive(pid_t tid);
int futexWait(void* word, uint32_t expected, unsigned timeoutMs);
int futexWake(void* word, int count);
}  // namespace real

// The production platform.
class LinuxPlatform : public Platform {
 public:
  int open(const std::string& path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buf, size_t len) override;
  ssize_t write(int fd, const void* buf, size_t len) override;
  off_t seek(int fd, off_t offset, int whence) override;
  int fstat(int fd, struct stat* st) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  int stat(const std::string& path, struct stat* st) override;
  int lstat(const std::string& path, struct stat* st) override;
  int mknod(const std::string& path, mode_t mode, dev_t dev) override;
  int unlink(const std::string& path) override;
  int mkdir(const std::string& path, mode_t mode) override;
  int rename(const std::string& from, const std::string& to) override;
  bool listDirectory(const std::string& path, std::vector<std::string>& names) override;
  int runProgram(const std::vector<std::string>& argv, std::string& output) override;
  int openDirectory(const std::string& path) override;
  int openAt(int dirfd, const std::string& name, int flags, mode_t mode) override;
  int statAt(int dirfd, const std::string& name, struct stat* st) override;
  int unlinkAt(int dirfd, const std::string& name, int flags) override;
  int renameAt(int dirfd, const std::string& from, const std::string& to) override;
  int mkdirAt(int dirfd, const std::string& name, mode_t mode) override;
  int ipcDirectory() override;
  void* mapShared(int fd, size_t length) override;
  int unmap(void* address, size_t length) override;
  int futexWait(void* word, uint32_t expected, unsigned timeoutMs) override;
  int futexWake(void* word, int count) override;
  pid_t threadId() override;
  uint32_t threadStartTime(pid_t tid) override;
  bool threadAlive(pid_t tid) override;
  std::string ipcName(std::string_view name) const override;
  key_t ftok(const struct stat& keyFile, int projId) override;
  uid_t effectiveUid() override;
  gid_t effectiveGid() override;
  uid_t unmappedRoot() override;
  int shmStat(int id, struct shmid_ds* ds) override;
  pid_t processId() override;
  bool processAlive(pid_t pid) override;
  int fchmod(int fd, mode_t mode) override;
  int fchown(int fd, uid_t uid, gid_t gid) override;
  int ftruncate(int fd, off_t length) override;
  struct timespec realtimeNow() override;
  struct timespec monotonicNow() override;
  void sleepMicros(unsigned micros) override;
  bool variableValue(const std::string& name, std::string& value) override;
  bool homeDirectory(const std::string& user, std::string& home) override;
};

}  // namespace qx::os
