#include "function/lock/lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "os/platform.h"

namespace qx {

namespace {
constexpr mode_t kLockMode = 0600;
constexpr long kNanosPerSecond = 1000000000L;
constexpr const char* kCompanionSuffix = ".holder";
constexpr uint32_t kReady = 0x51584C48;  // "QXLH"
constexpr size_t kCompanionFileSize = 64;

struct timespec deadlineAfter(unsigned ms) {
  struct timespec ts = os::platform().realtimeNow();
  ts.tv_sec += static_cast<time_t>(ms / 1000);
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= kNanosPerSecond) {
    ts.tv_sec += 1;
    ts.tv_nsec -= kNanosPerSecond;
  }
  return ts;
}
}  // namespace

// The companion file's contents.
struct QX_LOCK::Companion {
  std::atomic<uint32_t> ready;  // kReady once the creator has set the mutex up
  uint32_t layout;              // the mutex's size: processes of the other word size keep out
  pthread_mutex_t mutex;        // robust, process-shared; held with the semaphore
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

QX_LOCK::QX_LOCK(bool processMutex) : processMutex_(processMutex) {}

QX_LOCK::~QX_LOCK() { closeHandle(); }

void QX_LOCK::closeHandle() {
  if (m_handle != nullptr) {
    os::platform().semClose(m_handle);
    m_handle = nullptr;
  }
  Companion* c = companion_.exchange(nullptr);
  // Still held: the mapping stays, so the kernel can mark the mutex abandoned when the holder ends.
  if (c && holder_.load() == std::thread::id()) os::platform().unmap(c, sizeof(Companion));
}

void QX_LOCK::initLock(const char* name) {
  closeHandle();
  std::snprintf(lockName_, sizeof lockName_, "Qxl%s", name ? name : "");
  os::Platform& p = os::platform();
  sem_t* sem = p.semOpen(lockName_, O_RDWR, kLockMode, 1);
  if (sem == SEM_FAILED) sem = p.semOpen(lockName_, O_CREAT | O_RDWR, kLockMode, 1);
  m_handle = sem == SEM_FAILED ? nullptr : sem;
  if (m_handle != nullptr) openCompanion();
}

// Made like the shared-memory key files: never through a link, never blocking
// on a planted FIFO, a regular file of the caller's own that nobody else may
// open. The creator sets the mutex up after the file has its size; until it
// says so, the others do without.
void QX_LOCK::openCompanion() {
  static_assert(sizeof(Companion) <= kCompanionFileSize);
  os::Platform& p = os::platform();
  const std::string name = std::string(lockName_) + kCompanionSuffix;
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK;
  int fd = p.openIpcFile(name, flags | O_CREAT | O_EXCL, kLockMode);
  const bool created = fd >= 0;
  if (!created && errno == EEXIST) fd = p.openIpcFile(name, flags, 0);
  if (fd < 0) return;
  struct stat st;
  bool usable = p.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == p.effectiveUid() &&
                (st.st_mode & 077) == 0;
  if (usable && created) {
    const char zeros[kCompanionFileSize] = {};
    usable = p.write(fd, zeros, sizeof zeros) == static_cast<ssize_t>(sizeof zeros);
  } else if (usable) {
    usable = st.st_size >= static_cast<off_t>(kCompanionFileSize);  // its creator may still be writing it
  }
  void* map = usable ? p.mapShared(fd, sizeof(Companion)) : MAP_FAILED;
  p.close(fd);
  if (map == MAP_FAILED) return;
  auto* c = static_cast<Companion*>(map);
  if (created) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&c->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    c->layout = sizeof(pthread_mutex_t);
    c->ready.store(kReady, std::memory_order_release);
  }
  Companion* none = nullptr;
  if (!companion_.compare_exchange_strong(none, c)) p.unmap(c, sizeof(Companion));
}

QX_LOCK::Companion* QX_LOCK::companion() const {
  Companion* c = companion_.load();
  if (!c || c->ready.load(std::memory_order_acquire) != kReady || c->layout != sizeof(pthread_mutex_t))
    return nullptr;
  return c;
}

namespace {
// Tries the companion's mutex. True when the caller holds it now; @abandoned
// tells that its last holder died holding it.
bool tryCompanion(pthread_mutex_t* m, bool* abandoned) {
  const int rc = pthread_mutex_trylock(m);
  *abandoned = rc == EOWNERDEAD;
  if (rc == EOWNERDEAD) return pthread_mutex_consistent(m) == 0;
  return rc == 0;
}
}  // namespace

void QX_LOCK::holdCompanion() {
  std::thread::id none;
  // Another thread holds through this object only with a surplus count: it keeps the companion.
  if (!holder_.compare_exchange_strong(none, std::this_thread::get_id())) return;
  bool abandoned = false;
  Companion* c = companion();
  // Only tried: it is held by a waiter just checking for a dead holder, or by a surplus holder.
  companionHeld_ = c != nullptr && tryCompanion(&c->mutex, &abandoned);
}

void QX_LOCK::releaseCompanion() {
  if (holder_.load() != std::this_thread::get_id()) return;
  if (companionHeld_) pthread_mutex_unlock(&companion()->mutex);
  companionHeld_ = false;
  holder_.store(std::thread::id());
}

bool QX_LOCK::recover() {
  std::thread::id none;
  // A thread of this process holds the semaphore through this object: it lives.
  if (!holder_.compare_exchange_strong(none, std::this_thread::get_id())) return false;
  if (!companion()) openCompanion();  // its creator may have finished it since
  Companion* c = companion();
  bool abandoned = false;
  if (!c || !tryCompanion(&c->mutex, &abandoned)) {
    holder_.store(std::thread::id());  // no companion, or its holder lives
    return false;
  }
  companionHeld_ = true;
  // Nobody holds the companion: the semaphore was given back just now, or its holder died.
  if (os::platform().semTryWait(m_handle) != 0) ++recovered_;
  return true;
}

bool QX_LOCK::lock() {
  if (processMutex_) mutex_.lock();
  if (m_handle == nullptr) return false;
  os::Platform& p = os::platform();
  // The clock is read only when the semaphore is not free at once.
  if (p.semTryWait(m_handle) != 0) {
    ++waits_;
    const struct timespec deadline = deadlineAfter(p.timing().lockWaitMs);
    int rc;
    do {
      rc = p.semTimedWait(m_handle, &deadline);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno != ETIMEDOUT) return false;
      ++expired_;
      return recover();
    }
  }
  holdCompanion();
  return true;
}

void QX_LOCK::unlock(bool taken) {
  if (taken && m_handle != nullptr) {
    releaseCompanion();
    os::Platform& p = os::platform();
    int value = 0;
    // A count that is already back (a holder misjudged as dead) is not raised again.
    if (p.semGetValue(m_handle, &value) != 0 || value <= 0) p.semPost(m_handle);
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
