// The library's one way to the operating system.
//
// Every file, directory, device node, ioctl, helper program, named semaphore,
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

#include <semaphore.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

namespace qx::os {

// Timing constants of the library, shrunk by tests.
struct Timing {
  unsigned lockWaitMs = 5000;              // bounded wait of every named lock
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

  // Named POSIX semaphores. @name is the library's own name ("Qxladalock");
  // the platform adds its IPC prefix.
  virtual sem_t* semOpen(const std::string& name, int oflag, mode_t mode, unsigned value) = 0;
  virtual int semTimedWait(sem_t* sem, const struct timespec* deadline) = 0;
  virtual int semPost(sem_t* sem) = 0;
  virtual int semClose(sem_t* sem) = 0;
  virtual int semUnlink(const std::string& name) = 0;

  // Named locks: the uncontended take, the count, and the companion file
  // beside each semaphore. sem_trywait(3) and sem_getvalue(3); openIpcFile
  // opens the plain file @name among the named IPC objects (production:
  // /dev/shm/@name; the platform adds its IPC prefix); mapShared maps the
  // first @length bytes of an open file shared (MAP_FAILED on failure).
  virtual int semTryWait(sem_t* sem) = 0;
  virtual int semGetValue(sem_t* sem, int* value) = 0;
  virtual int openIpcFile(const std::string& name, int flags, mode_t mode) = 0;
  virtual void* mapShared(int fd, size_t length) = 0;
  virtual int unmap(void* address, size_t length) = 0;

  // The name a System V shared-memory key file or other IPC object gets.
  virtual std::string ipcName(std::string_view name) const = 0;

  // System V shared memory. The key of the key file that @keyFile describes
  // (fstat of the open file, so the name cannot be swapped in between) and
  // project @projId: what ftok(3) gives for that file. shmget/shmat/shmctl
  // are called directly; their keys come from here.
  virtual key_t ftok(const struct stat& keyFile, int projId) = 0;
  // flock(2) on an open descriptor: a lock the kernel drops when its holder dies.
  virtual int flock(int fd, int operation) = 0;
  // The caller's effective user, the owner expected of key files and segments.
  virtual uid_t effectiveUid() = 0;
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
  sem_t* semOpen(const std::string& name, int oflag, mode_t mode, unsigned value) override;
  int semTimedWait(sem_t* sem, const struct timespec* deadline) override;
  int semPost(sem_t* sem) override;
  int semClose(sem_t* sem) override;
  int semUnlink(const std::string& name) override;
  int semTryWait(sem_t* sem) override;
  int semGetValue(sem_t* sem, int* value) override;
  int openIpcFile(const std::string& name, int flags, mode_t mode) override;
  void* mapShared(int fd, size_t length) override;
  int unmap(void* address, size_t length) override;
  std::string ipcName(std::string_view name) const override;
  key_t ftok(const struct stat& keyFile, int projId) override;
  int flock(int fd, int operation) override;
  uid_t effectiveUid() override;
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
