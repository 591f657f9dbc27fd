#include "os/emulated_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qx::os {

namespace {
std::atomic<unsigned> instanceCounter{0};
}

EmulatedPlatform::EmulatedPlatform() {
  std::string base = std::filesystem::temp_directory_path().string() + "/qxtest-XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  root_ = buf.data();
  ipcPrefix_ = "qxt" + std::to_string(::getpid()) + "_" + std::to_string(instanceCounter++) + "_";
  // Tests run with short waits; each test may change them further.
  timing().lockWaitMs = 200;
  timing().eventWorkerPeriodMs = 20;
  timing().diskPatrolPeriodMs = 20;
  timing().rescanListenerPeriodMs = 10;
  timing().rescanCycleTimeoutMs = 300;
  timing().workerSecondMs = 10;
  effectiveUid_ = ::geteuid();
}

EmulatedPlatform::~EmulatedPlatform() {
  for (auto& [fd, dev] : devices_) {
    if (backend_) backend_->closeDevice(dev.handle);
  }
  for (const auto& name : semaphores_) ::sem_unlink(("/" + ipcPrefix_ + name).c_str());
  for (const auto& name : liveSemaphores()) ::sem_unlink(("/" + ipcPrefix_ + name).c_str());
  if (DIR* d = ::opendir("/dev/shm")) {
    std::vector<std::string> files;
    while (struct dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, ipcPrefix_.c_str(), ipcPrefix_.size()) == 0) files.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& f : files) ::unlink(("/dev/shm/" + f).c_str());
  }
  for (key_t key : liveSegmentKeys()) {
    int id = ::shmget(key, 0, 0);
    if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string EmulatedPlatform::normalise(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

std::string EmulatedPlatform::realPath(const std::string& path) const { return root_ + normalise(path); }

DeviceBackend* EmulatedPlatform::backend() const {
  std::lock_guard lock(mutex_);
  return backend_;
}

void EmulatedPlatform::setBackend(DeviceBackend* backend) {
  std::lock_guard lock(mutex_);
  backend_ = backend;
}

void EmulatedPlatform::recordCreated(const std::string& path) {
  std::string p = normalise(path);
  if (!created_.count(p)) created_[p] = ++sequence_;
}

void EmulatedPlatform::makeDirectories(const std::string& path) {
  std::string p = normalise(path);
  std::string partial;
  size_t pos = 1;
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    if (next == std::string::npos) next = p.size();
    partial = p.substr(0, next);
    std::string real = root_ + partial;
    if (::mkdir(real.c_str(), 0755) == 0) {
      std::lock_guard lock(mutex_);
      recordCreated(partial);
    }
    pos = next + 1;
  }
}

void EmulatedPlatform::writeFile(const std::string& path, const std::string& content) {
  std::string p = normalise(path);
  makeDirectories(p.substr(0, p.rfind('/')));
  std::ofstream out(root_ + p, std::ios::binary | std::ios::trunc);
  out << content;
  std::lock_guard lock(mutex_);
  recordCreated(p);
}

std::string EmulatedPlatform::readFile(const std::string& path) const {
  std::ifstream in(realPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool EmulatedPlatform::exists(const std::string& path) const {
  if (isVirtualNode(path)) return true;
  struct stat st;
  return ::lstat(realPath(path).c_str(), &st) == 0;
}

void EmulatedPlatform::addCharNode(const std::string& path, dev_t dev) {
  std::string p = normalise(path);
  makeDirectories(p.substr(0, p.rfind('/')));
  std::lock_guard lock(mutex_);
  nodes_[p] = VirtualNode{static_cast<mode_t>(S_IFCHR | 0644), dev};
  recordCreated(p);
}

bool EmulatedPlatform::isVirtualNode(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return nodes_.count(normalise(path)) != 0;
}

dev_t EmulatedPlatform::virtualNodeDevice(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(normalise(path));
  return it == nodes_.end() ? 0 : it->second.dev;
}

std::vector<std::string> EmulatedPlatform::mknodLog() const {
  std::lock_guard lock(mutex_);
  return mknodLog_;
}

std::vector<std::string> EmulatedPlatform::unlinkLog() const {
  std::lock_guard lock(mutex_);
  return unlinkLog_;
}

void EmulatedPlatform::makeSymlink(const std::string& path, const std::string& target) {
  std::string p = normalise(path);
  makeDirectories(p.substr(0, p.rfind('/')));
  std::string real = !target.empty() && target[0] == '/' ? realPath(target) : target;
  if (::symlink(real.c_str(), (root_ + p).c_str()) != 0) {
    std::perror("symlink");
    std::abort();
  }
  std::lock_guard lock(mutex_);
  recordCreated(p);
}

void EmulatedPlatform::failOpen(const std::string& path, int err, int count) {
  std::lock_guard lock(mutex_);
  openFaults_[normalise(path)] = OpenFault{err, count};
}

void EmulatedPlatform::scriptProgram(const std::string& name, int exitStatus, const std::string& output) {
  std::lock_guard lock(mutex_);
  scripts_[name] = Script{exitStatus, output};
}

std::vector<std::vector<std::string>> EmulatedPlatform::programLog() const {
  std::lock_guard lock(mutex_);
  return programLog_;
}

size_t EmulatedPlatform::openDeviceCount() const {
  std::lock_guard lock(mutex_);
  return devices_.size();
}

int EmulatedPlatform::open(const std::string& path, int flags, mode_t mode) {
  std::string p = normalise(path);
  std::unique_lock lock(mutex_);
  if (auto f = openFaults_.find(p); f != openFaults_.end() && f->second.count != 0) {
    int err = f->second.err;
    if (f->second.count > 0) --f->second.count;
    errno = err;
    return -1;
  }
  if (auto n = nodes_.find(p); n != nodes_.end()) {
    if (!backend_) {
      errno = ENXIO;
      return -1;
    }
    dev_t dev = n->second.dev;
    DeviceBackend* backend = backend_;
    lock.unlock();
    int handle = backend->openDevice(dev, p);
    lock.lock();
    if (handle < 0) {
      errno = -handle;
      return -1;
    }
    int fd = nextDeviceFd_++;
    devices_[fd] = OpenDevice{handle, dev, p};
    return fd;
  }
  std::string real = root_ + p;
  bool existed = ::access(real.c_str(), F_OK) == 0;
  int fd = ::open(real.c_str(), flags | O_CLOEXEC, mode);
  if (fd >= 0 && !existed) recordCreated(p);
  return fd;
}

int EmulatedPlatform::close(int fd) {
  std::unique_lock lock(mutex_);
  if (auto d = devices_.find(fd); d != devices_.end()) {
    int handle = d->second.handle;
    devices_.erase(d);
    DeviceBackend* backend = backend_;
    lock.unlock();
    if (backend) backend->closeDevice(handle);
    return 0;
  }
  lock.unlock();
  return ::close(fd);
}

ssize_t EmulatedPlatform::read(int fd, void* buf, size_t len) {
  if (fd >= kDeviceFdBase) {
    errno = EINVAL;
    return -1;
  }
  return ::read(fd, buf, len);
}

ssize_t EmulatedPlatform::write(int fd, const void* buf, size_t len) {
  if (fd >= kDeviceFdBase) {
    errno = EINVAL;
    return -1;
  }
  return ::write(fd, buf, len);
}

off_t EmulatedPlatform::seek(int fd, off_t offset, int whence) {
  if (fd >= kDeviceFdBase) {
    errno = ESPIPE;
    return -1;
  }
  return ::lseek(fd, offset, whence);
}

int EmulatedPlatform::fstat(int fd, struct stat* st) {
  {
    std::lock_guard lock(mutex_);
    if (auto d = devices_.find(fd); d != devices_.end()) {
      std::memset(st, 0, sizeof *st);
      st->st_mode = S_IFCHR | 0644;
      st->st_rdev = d->second.dev;
      return 0;
    }
  }
  return ::fstat(fd, st);
}

int EmulatedPlatform::ioctl(int fd, unsigned long request, void* arg) {
  std::unique_lock lock(mutex_);
  auto d = devices_.find(fd);
  if (d == devices_.end() || !backend_) {
    lock.unlock();
    if (fd >= kDeviceFdBase || d == devices_.end()) {
      errno = EBADF;
      return -1;
    }
    return ::ioctl(fd, request, arg);
  }
  int handle = d->second.handle;
  DeviceBackend* backend = backend_;
  lock.unlock();
  return backend->ioctlDevice(handle, request, arg);
}

int EmulatedPlatform::stat(const std::string& path, struct stat* st) {
  {
    std::lock_guard lock(mutex_);
    if (auto n = nodes_.find(normalise(path)); n != nodes_.end()) {
      std::memset(st, 0, sizeof *st);
      st->st_mode = n->second.mode;
      st->st_rdev = n->second.dev;
      return 0;
    }
  }
  return ::stat(realPath(path).c_str(), st);
}

int EmulatedPlatform::lstat(const std::string& path, struct stat* st) {
  {
    std::lock_guard lock(mutex_);
    if (auto n = nodes_.find(normalise(path)); n != nodes_.end()) {
      std::memset(st, 0, sizeof *st);
      st->st_mode = n->second.mode;
      st->st_rdev = n->second.dev;
      return 0;
    }
  }
  return ::lstat(realPath(path).c_str(), st);
}

int EmulatedPlatform::mknod(const std::string& path, mode_t mode, dev_t dev) {
  std::string p = normalise(path);
  std::string parent = realPath(p.substr(0, p.rfind('/')));
  std::lock_guard lock(mutex_);
  struct stat st;
  if (nodes_.count(p) || ::lstat((root_ + p).c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  nodes_[p] = VirtualNode{mode, dev};
  recordCreated(p);
  mknodLog_.push_back(p);
  return 0;
}

int EmulatedPlatform::unlink(const std::string& path) {
  std::string p = normalise(path);
  std::lock_guard lock(mutex_);
  unlinkLog_.push_back(p);
  if (nodes_.erase(p)) {
    created_.erase(p);
    return 0;
  }
  int rc = ::unlink((root_ + p).c_str());
  if (rc == 0) created_.erase(p);
  return rc;
}

int EmulatedPlatform::mkdir(const std::string& path, mode_t mode) {
  int rc = ::mkdir(realPath(path).c_str(), mode);
  if (rc == 0) {
    std::lock_guard lock(mutex_);
    recordCreated(path);
  }
  return rc;
}

int EmulatedPlatform::rename(const std::string& from, const std::string& to) {
  int rc = ::rename(realPath(from).c_str(), realPath(to).c_str());
  if (rc == 0) {
    std::lock_guard lock(mutex_);
    std::string f = normalise(from), t = normalise(to);
    auto it = created_.find(f);
    uint64_t seq = it != created_.end() ? it->second : ++sequence_;
    created_.erase(f);
    if (!created_.count(t)) created_[t] = seq;
  }
  return rc;
}

bool EmulatedPlatform::listDirectory(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  std::string dir = normalise(path);
  std::string real = root_ + dir;
  DIR* d = ::opendir(real.c_str());
  if (!d) return false;
  std::set<std::string> found;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    found.insert(e->d_name);
  }
  ::closedir(d);
  std::lock_guard lock(mutex_);
  std::string prefix = dir == "/" ? "/" : dir + "/";
  for (const auto& [p, node] : nodes_) {
    if (p.compare(0, prefix.size(), prefix) == 0 && p.find('/', prefix.size()) == std::string::npos)
      found.insert(p.substr(prefix.size()));
  }
  std::vector<std::pair<uint64_t, std::string>> ordered;
  for (const auto& name : found) {
    auto it = created_.find(prefix + name);
    ordered.emplace_back(it == created_.end() ? UINT64_MAX : it->second, name);
  }
  std::sort(ordered.begin(), ordered.end());
  for (auto& [seq, name] : ordered) names.push_back(name);
  return true;
}

int EmulatedPlatform::runProgram(const std::vector<std::string>& argv, std::string& output) {
  output.clear();
  std::lock_guard lock(mutex_);
  programLog_.push_back(argv);
  if (argv.empty()) return -1;
  auto it = scripts_.find(argv[0]);
  if (it == scripts_.end()) return -1;
  output = it->second.output;
  return it->second.exitStatus;
}

sem_t* EmulatedPlatform::semOpen(const std::string& name, int oflag, mode_t mode, unsigned value) {
  sem_t* sem = ::sem_open(("/" + ipcPrefix_ + name).c_str(), oflag, mode, value);
  if (sem != SEM_FAILED) {
    std::lock_guard lock(mutex_);
    semaphores_.insert(name);
  }
  return sem;
}

int EmulatedPlatform::semTimedWait(sem_t* sem, const struct timespec* deadline) {
  return ::sem_timedwait(sem, deadline);
}
int EmulatedPlatform::semPost(sem_t* sem) { return ::sem_post(sem); }
int EmulatedPlatform::semClose(sem_t* sem) { return ::sem_close(sem); }
int EmulatedPlatform::semUnlink(const std::string& name) {
  return ::sem_unlink(("/" + ipcPrefix_ + name).c_str());
}
int EmulatedPlatform::semTryWait(sem_t* sem) { return ::sem_trywait(sem); }
int EmulatedPlatform::semGetValue(sem_t* sem, int* value) { return ::sem_getvalue(sem, value); }
void* EmulatedPlatform::mapShared(int fd, size_t length) {
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}
int EmulatedPlatform::unmap(void* address, size_t length) { return ::munmap(address, length); }

std::string EmulatedPlatform::ipcFilePath(const std::string& name) const {
  return "/dev/shm/" + ipcPrefix_ + name;
}
int EmulatedPlatform::openIpcFile(const std::string& name, int flags, mode_t mode) {
  return ::open(ipcFilePath(name).c_str(), flags | O_CLOEXEC, mode);
}

std::string EmulatedPlatform::ipcName(std::string_view name) const { return ipcPrefix_ + std::string(name); }

key_t EmulatedPlatform::ftok(const struct stat& keyFile, int projId) {
  // FNV-1a over the prefix, the file's identity and the project id.
  uint32_t h = 2166136261u;
  auto mix = [&h](const void* data, size_t len) {
    const auto* b = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < len; ++i) h = (h ^ b[i]) * 16777619u;
  };
  mix(ipcPrefix_.data(), ipcPrefix_.size());
  uint64_t ino = keyFile.st_ino, dev = keyFile.st_dev;
  mix(&ino, sizeof ino);
  mix(&dev, sizeof dev);
  unsigned char proj = static_cast<unsigned char>(projId);
  mix(&proj, 1);
  key_t key = static_cast<key_t>(h & 0x7fffffffu);
  return key == 0 || key == IPC_PRIVATE ? 1 : key;
}

int EmulatedPlatform::flock(int fd, int operation) { return ::flock(fd, operation); }
pid_t EmulatedPlatform::processId() { return ::getpid(); }
bool EmulatedPlatform::processAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::vector<key_t> EmulatedPlatform::liveSegmentKeys() {
  std::vector<key_t> keys;
  DIR* d = ::opendir((root_ + "/tmp").c_str());
  if (!d) return keys;
  std::vector<std::string> files;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') files.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& f : files) {
    struct stat st;
    if (::lstat((root_ + "/tmp/" + f).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    key_t key = ftok(st, f.back());
    if (::shmget(key, 0, 0) >= 0) keys.push_back(key);
  }
  return keys;
}

std::vector<std::string> EmulatedPlatform::liveSemaphores() const {
  std::vector<std::string> names;
  DIR* d = ::opendir("/dev/shm");
  if (!d) return names;
  const std::string prefix = "sem." + ipcPrefix_;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
      names.emplace_back(e->d_name + prefix.size());
  }
  ::closedir(d);
  return names;
}

// Keeping a file's mode and owner, and undoing a short append: real files below the root.
int EmulatedPlatform::fchmod(int fd, mode_t mode) {
  if (fd >= kDeviceFdBase) {
    errno = EPERM;
    return -1;
  }
  return ::fchmod(fd, mode);
}
int EmulatedPlatform::fchown(int fd, uid_t uid, gid_t gid) {
  if (fd >= kDeviceFdBase) {
    errno = EPERM;
    return -1;
  }
  return ::fchown(fd, uid, gid);
}
int EmulatedPlatform::ftruncate(int fd, off_t length) {
  if (fd >= kDeviceFdBase) {
    errno = EINVAL;
    return -1;
  }
  return ::ftruncate(fd, length);
}

struct timespec EmulatedPlatform::realtimeNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}
struct timespec EmulatedPlatform::monotonicNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}
void EmulatedPlatform::sleepMicros(unsigned micros) { ::usleep(micros); }

bool EmulatedPlatform::variableValue(const std::string& name, std::string& value) {
  std::lock_guard lock(mutex_);
  auto v = variables_.find(name);
  if (v == variables_.end()) return false;
  value = v->second;
  return true;
}
bool EmulatedPlatform::homeDirectory(const std::string& user, std::string& home) {
  std::lock_guard lock(mutex_);
  auto h = homes_.find(user);
  if (h == homes_.end()) return false;
  home = h->second;
  return true;
}
void EmulatedPlatform::setVariable(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  variables_[name] = value;
}
void EmulatedPlatform::setHomeDirectory(const std::string& user, const std::string& home) {
  std::lock_guard lock(mutex_);
  homes_[user] = home;
}

}  // namespace qx::os
