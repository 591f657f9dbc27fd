// Emulated platform for tests.
//
// Each instance has its own host root (a fresh directory under the system's
// temporary directory, removed again by the destructor), its own IPC name
// prefix and its own timing. The destructor also removes what forked test
// processes may have left of the prefix: IPC files and the System V segments
// of the key files below the root. Plain files and directories are real files
// below the root. Device nodes are virtual: mknod records a path with its
// device number and never creates a real node; opening such a node asks the
// DeviceBackend (the emulated driver) for the device and ioctl on it is
// answered by the backend in-process.
//
// Directory listings come in creation order (the order in which this
// platform created the entries), so tests control discovery order the way a
// real sysfs would; entries the platform did not create follow by name.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "os/platform.h"

namespace qx::os {

// The device side of emulated nodes. Implemented by the emulated driver.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  // Opens the device with number @dev reached through @path. Returns a
  // handle (>= 0) or -errno.
  virtual int openDevice(dev_t dev, const std::string& path) = 0;
  virtual void closeDevice(int handle) = 0;
  // Answers one ioctl. Returns the ioctl's result and sets errno as the
  // kernel would (errno 0 on success).
  virtual int ioctlDevice(int handle, unsigned long request, void* arg) = 0;
};

class EmulatedPlatform : public Platform {
 public:
  EmulatedPlatform();
  ~EmulatedPlatform() override;
  EmulatedPlatform(const EmulatedPlatform&) = delete;
  EmulatedPlatform& operator=(const EmulatedPlatform&) = delete;

  // Where host path @path really lives.
  std::string realPath(const std::string& path) const;
  const std::string& root() const { return root_; }
  const std::string& ipcPrefix() const { return ipcPrefix_; }

  void setBackend(DeviceBackend* backend);  // not owned
  // The backend in use, so a test's host disks can answer in front of it.
  DeviceBackend* backend() const;

  // Test set-up helpers (directories are created as needed).
  void writeFile(const std::string& path, const std::string& content);
  std::string readFile(const std::string& path) const;  // empty when missing
  bool exists(const std::string& path) const;
  void makeDirectories(const std::string& path);
  // A virtual character node, as if the system had created it.
  void addCharNode(const std::string& path, dev_t dev);
  bool isVirtualNode(const std::string& path) const;
  dev_t virtualNodeDevice(const std::string& path) const;  // 0 when none
  // Paths created with mknod through this platform, in order.
  std::vector<std::string> mknodLog() const;
  std::vector<std::string> unlinkLog() const;
  // Changes of the file at @path so far: writes through descriptors opened there, and renames onto it.
  size_t fileChanges(const std::string& path) const;

  // A symbolic link at @path to @target; an absolute @target is a host path
  // and resolves below the root like every other.
  void makeSymlink(const std::string& path, const std::string& target);

  // Fault injection: the next opens of @path fail with @err (count < 0: always).
  void failOpen(const std::string& path, int err, int count = -1);
  // A helper program's scripted answer; programs not scripted cannot be run.
  void scriptProgram(const std::string& name, int exitStatus, const std::string& output);
  std::vector<std::vector<std::string>> programLog() const;
  void clearProgramLog();

  // Open descriptors of emulated devices right now.
  size_t openDeviceCount() const;

  // The user the library believes it runs as (default: the real one).
  void setEffectiveUid(uid_t uid) { effectiveUid_ = uid; }
  // Owners as another user would have left them, without changing user:
  // the file (or link, FIFO, directory) at real path @realPath reads as
  // owned by @uid from now on, and segment @id as made by @cuid and owned
  // by @uid.
  void pretendOwnerOf(const std::string& realPath, uid_t uid);
  void pretendSegmentOwner(int id, uid_t cuid, uid_t uid);
  // System V keys of this platform's shared-memory key files ("/tmp/*" below
  // the root) that name an existing segment right now.
  std::vector<key_t> liveSegmentKeys();
  // Where the IPC object @name really lives.
  std::string ipcFilePath(const std::string& name) const;

  // Platform
  int open(const std::string& path, int flags, mode_t mode = 0) override;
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
  int openAt(int dirfd, const std::string& name, int flags, mode_t mode = 0) override;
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
  // Keys are a hash of the IPC prefix and the file, so tests never meet.
  key_t ftok(const struct stat& keyFile, int projId) override;
  uid_t effectiveUid() override { return effectiveUid_; }
  gid_t effectiveGid() override;
  // The machine's root is mapped: tests pretend owners instead.
  uid_t unmappedRoot() override { return static_cast<uid_t>(-1); }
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

  // What path expansion sees: variables and home directories ("" the current user).
  void setVariable(const std::string& name, const std::string& value);
  void setHomeDirectory(const std::string& user, const std::string& home);

  // First descriptor number handed out for emulated devices.
  static constexpr int kDeviceFdBase = 1 << 20;

  // Shared mode for multi-process tests. From the call on, processes forked
  // from this one send their device opens, closes and ioctls over a socket
  // below the root to this process's backend, so all of them reach one
  // emulated machine (as processes reach one driver); descriptors a child
  // inherited stay the parent's. False when the socket cannot be made.
  bool shareDevices();
  // The process whose device call the calling thread carries out: the
  // sender while serving a forwarded call, else this process.
  static pid_t requestingProcess();

 private:
  struct VirtualNode {
    mode_t mode;
    dev_t dev;
  };
  struct OpenDevice {
    int handle;
    dev_t dev;
    std::string path;
    pid_t opener = 0;  // the process that opened it (a forked child inherits the parent's)
  };
  struct Script {
    int exitStatus;
    std::string output;
  };
  struct OpenFault {
    int err;
    int count;
  };

  static std::string normalise(const std::string& path);
  void applyOwner(int rc, struct stat* st) const;
  void recordCreated(const std::string& path);
  void recordRenamed(const std::string& from, const std::string& to);

  // Shared mode: the server in the sharing process, the client in forked ones.
  class DeviceServer;
  bool forwarding() const;
  int remoteCall(uint32_t op, int handle, unsigned long request, const std::string& path, void* arg);
  std::unique_ptr<DeviceServer> server_;
  std::atomic<pid_t> sharingProcess_{0};
  std::string socketPath_;
  std::shared_mutex backendUse_;  // forwarded calls hold it shared; setBackend waits for them
  std::mutex clientMutex_;        // one forwarded call at a time per process
  int clientFd_ = -1;
  pid_t clientPid_ = 0;

  std::string root_;
  std::string ipcPrefix_;
  DeviceBackend* backend_ = nullptr;

  mutable std::mutex mutex_;
  std::map<std::string, VirtualNode> nodes_;
  std::map<int, OpenDevice> devices_;
  int nextDeviceFd_ = kDeviceFdBase;
  std::map<std::string, uint64_t> created_;
  uint64_t sequence_ = 0;
  std::vector<std::string> mknodLog_;
  std::vector<std::string> unlinkLog_;
  std::map<int, std::string> writable_;        // regular files open for writing, by descriptor
  std::map<std::string, size_t> fileChanges_;  // by path
  std::map<std::string, OpenFault> openFaults_;
  std::map<std::string, Script> scripts_;
  std::vector<std::vector<std::string>> programLog_;
  std::atomic<uid_t> effectiveUid_;
  std::map<std::pair<dev_t, ino_t>, uid_t> pretendOwners_;
  std::map<int, std::pair<uid_t, uid_t>> pretendSegments_;
  std::atomic<int> ipcDirectory_{-1};
  std::map<int, std::string> directories_;  // open directory descriptors and their host paths
  std::map<std::string, std::string> variables_;
  std::map<std::string, std::string> homes_;
};

// Installs a platform for the life of the object and restores the previous one.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform& p) : previous_(setPlatform(&p)) {}
  ~ScopedPlatform() { setPlatform(previous_); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform* previous_;
};

}  // namespace qx::os
