#include "function/lock/lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>

#include "os/platform.h"
#include "util/trusted_file.h"

namespace qx {

namespace {
constexpr mode_t kLockMode = 0600;
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the word is shared by processes");
static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t));

// The futex is the word's low half, wherever the machine keeps it.
void* futexOf(std::atomic<uint64_t>* word) {
  return reinterpret_cast<char*>(word) + (std::endian::native == std::endian::little ? 0 : 4);
}

// What this thread writes into a word it holds. Cached per thread, made again in a forked child.
std::atomic<unsigned> forkGeneration{1};
struct Self {
  unsigned generation = 0;
  uint64_t word = 0;
};
thread_local Self self;

uint64_t selfWord() {
  const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
  if (self.generation != generation) {
    os::Platform& p = os::platform();
    const pid_t tid = p.threadId();
    const uint64_t start = p.threadStartTime(tid);
    self.word = (static_cast<uint64_t>(tid) & kLockTidMask) | (start << kLockStartShift);
    self.generation = generation;
  }
  return self.word;
}

void countForks() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
  });
}

long long millisLeft(const struct timespec& deadline) {
  const struct timespec now = os::platform().monotonicNow();
  return (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
}

struct timespec deadlineAfter(unsigned ms) {
  struct timespec ts = os::platform().monotonicNow();
  ts.tv_sec += static_cast<time_t>(ms / 1000);
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// The lock file, trusted and 64 bytes long; -1 when none can be had.
int openLockFile(const std::string& name) {
  os::Platform& p = os::platform();
  const int dir = p.ipcDirectory();
  struct stat at;
  // A directory where others may swap names (not sticky, or not root's) keeps no lock of the machine's.
  if (dir < 0 || p.fstat(dir, &at) != 0 || judgeDirectory(at) != Untrusted::None) return -1;
  for (int round = 0; round < 2; ++round) {
    struct stat st;
    Untrusted why;
    const int fd = openOwnFile(dir, name, O_RDWR, kLockMode, &st, &why);
    if (fd < 0) return -1;
    // A file just made is empty; whoever opens it first gives it its zeros (a free lock).
    if (st.st_size == static_cast<off_t>(kLockFileSize) ||
        (st.st_size < static_cast<off_t>(kLockFileSize) && p.ftruncate(fd, kLockFileSize) == 0))
      return fd;
    p.close(fd);
    // Not a lock file of this layout: made again.
    struct stat named;
    if (p.statAt(dir, name, &named) != 0 || named.st_ino != st.st_ino || p.unlinkAt(dir, name, 0) != 0)
      return -1;
  }
  return -1;
}

// One mapping per lock file and process, shared by every lock object of the name: the word has one address
// in the process (what a thread sanitizer needs to see the locking), and a second object costs no system
// call.
struct Mapped {
  std::atomic<uint64_t>* word;
  unsigned users;
};
std::mutex mappedMutex;
std::map<std::string, Mapped>& mapped() {
  static std::map<std::string, Mapped> m;
  return m;
}

std::atomic<uint64_t>* holdWord(const std::string& file) {
  std::lock_guard lock(mappedMutex);
  auto it = mapped().find(file);
  if (it != mapped().end()) {
    ++it->second.users;
    return it->second.word;
  }
  os::Platform& p = os::platform();
  const int fd = openLockFile(file);
  if (fd < 0) return nullptr;
  void* map = p.mapShared(fd, kLockFileSize);
  p.close(fd);
  if (map == MAP_FAILED) return nullptr;
  auto* word = static_cast<std::atomic<uint64_t>*>(map);
  mapped().emplace(file, Mapped{word, 1});
  return word;
}

void releaseWord(const std::string& file) {
  std::lock_guard lock(mappedMutex);
  auto it = mapped().find(file);
  if (it == mapped().end() || --it->second.users != 0) return;
  os::platform().unmap(it->second.word, kLockFileSize);
  mapped().erase(it);
}
}  // namespace

QX_LOCK::QX_LOCK(bool processMutex) : processMutex_(processMutex) {}

QX_LOCK::~QX_LOCK() { closeHandle(); }

void QX_LOCK::closeHandle() {
  if (m_handle != nullptr) releaseWord(file_);
  m_handle = nullptr;
}

void QX_LOCK::initLock(const char* name) {
  closeHandle();
  countForks();
  std::snprintf(lockName_, sizeof lockName_, "Qxl%s", name ? name : "");
  file_ = os::platform().ipcName(lockName_);
  m_handle = holdWord(file_);
}

bool QX_LOCK::holderLives(uint64_t word, bool thorough) const {
  os::Platform& p = os::platform();
  const pid_t tid = static_cast<pid_t>(word & kLockTidMask);
  if (!p.threadAlive(tid)) return false;
  // The id may have been given to a thread that started since; told apart by the start time.
  const uint32_t start = static_cast<uint32_t>(word >> kLockStartShift);
  if (!thorough || start == 0) return true;
  const uint32_t now = p.threadStartTime(tid);
  return now == 0 || now == start;
}

bool QX_LOCK::lock() {
  if (Observer o = observer_.load(std::memory_order_relaxed)) o(*this);
  if (processMutex_) mutex_.lock();
  if (m_handle == nullptr) return false;
  const uint64_t me = selfWord();
  uint64_t free = 0;
  if (m_handle->compare_exchange_strong(free, me, std::memory_order_acquire, std::memory_order_relaxed))
    return true;
  return lockSlow(me);
}

bool QX_LOCK::lockSlow(uint64_t me) {
  os::Platform& p = os::platform();
  ++waits_;
  const struct timespec deadline = deadlineAfter(p.timing().lockWaitMs);
  // Taken from here on with the waiters bit: others may wait behind this thread.
  const uint64_t mine = me | kLockWaiters;
  std::atomic<uint64_t>& word = *m_handle;
  uint64_t v = word.load(std::memory_order_acquire);
  bool waited = false;
  for (;;) {
    if (v == 0) {
      if (word.compare_exchange_weak(v, mine, std::memory_order_acquire, std::memory_order_acquire))
        return true;
      continue;
    }
    if (!holderLives(v, waited)) {
      if (word.compare_exchange_strong(v, mine, std::memory_order_acquire, std::memory_order_acquire)) {
        ++recovered_;
        return true;
      }
      continue;
    }
    if ((v & kLockWaiters) == 0) {
      if (!word.compare_exchange_weak(v, v | kLockWaiters, std::memory_order_acquire,
                                      std::memory_order_acquire))
        continue;
      v |= kLockWaiters;
    }
    const long long left = millisLeft(deadline);
    if (left <= 0) {
      ++expired_;
      return false;
    }
    const unsigned slice = static_cast<unsigned>(std::min<long long>(left, p.timing().lockCheckMs));
    // Woken by the holder, by a signal, by a word that changed meanwhile, or after the slice: look again.
    p.futexWait(futexOf(&word), static_cast<uint32_t>(v), slice == 0 ? 1 : slice);
    waited = true;
    v = word.load(std::memory_order_acquire);
  }
}

void QX_LOCK::unlock(bool taken) {
  if (taken && m_handle != nullptr) {
    const uint64_t me = selfWord();
    std::atomic<uint64_t>& word = *m_handle;
    uint64_t v = me;
    if (!word.compare_exchange_strong(v, 0, std::memory_order_release, std::memory_order_relaxed)) {
      // Waiters, or the word no longer names this thread (then it is not given back).
      while ((v & ~kLockWaiters) == me) {
        if (word.compare_exchange_weak(v, 0, std::memory_order_release, std::memory_order_relaxed)) {
          if (v & kLockWaiters) os::platform().futexWake(futexOf(&word), 1);
          break;
        }
      }
    }
  }
  if (processMutex_) mutex_.unlock();
}

void QX_D_LOCK::initLock(const char*) {}
bool QX_D_LOCK::lock() { return false; }
void QX_D_LOCK::unlock(bool) {}

std::unique_ptr<QX_LOCK> QX_LOCK_Class(bool processMutex) { return std::make_unique<QX_LOCK>(processMutex); }

QX_LOCK& QX_D_LOCK_Class() {
  static QX_D_LOCK nullLock;
  return nullLock;
}

}  // namespace qx
