#include "function/lock/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "os/platform.h"

namespace qx {

namespace {
constexpr mode_t kLockMode = 0600;
constexpr long kNanosPerSecond = 1000000000L;
constexpr const char* kCompanionSuffix = ".holder";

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

int flockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = os::platform().flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The companion file, made like the shared-memory key files: never through a
// link, never blocking on a planted FIFO, a regular file of the caller's own
// that nobody else may open (any descriptor could hold its flock).
int openCompanion(const std::string& name) {
  os::Platform& p = os::platform();
  int fd = p.openIpcFile(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, kLockMode);
  if (fd < 0) return -1;
  struct stat st;
  if (p.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != p.effectiveUid() ||
      (st.st_mode & 077) != 0) {
    p.close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

QX_LOCK::QX_LOCK(bool processMutex) : processMutex_(processMutex) {}

QX_LOCK::~QX_LOCK() { closeHandle(); }

void QX_LOCK::closeHandle() {
  if (m_handle != nullptr) {
    os::platform().semClose(m_handle);
    m_handle = nullptr;
  }
  if (int fd = companionFd_.exchange(-1); fd >= 0) os::platform().close(fd);
  companionPid_ = 0;
}

void QX_LOCK::initLock(const char* name) {
  closeHandle();
  std::snprintf(lockName_, sizeof lockName_, "Qxl%s", name ? name : "");
  os::Platform& p = os::platform();
  sem_t* sem = p.semOpen(lockName_, O_RDWR, kLockMode, 1);
  if (sem == SEM_FAILED) sem = p.semOpen(lockName_, O_CREAT | O_RDWR, kLockMode, 1);
  m_handle = sem == SEM_FAILED ? nullptr : sem;
  if (m_handle != nullptr) companion();
}

int QX_LOCK::companion() {
  os::Platform& p = os::platform();
  const int pid = static_cast<int>(p.processId());
  if (companionPid_ != pid) {
    // Closing an inherited descriptor leaves the parent's flock alone.
    if (int old = companionFd_.exchange(-1); old >= 0) p.close(old);
    companionFd_ = openCompanion(std::string(lockName_) + kCompanionSuffix);
    companionPid_ = pid;  // one try per process: a lock without a companion still works
  }
  return companionFd_;
}

void QX_LOCK::holdCompanion() {
  std::thread::id none;
  // Another thread holds through this object only with a surplus count: it keeps the companion.
  if (!holder_.compare_exchange_strong(none, std::this_thread::get_id())) return;
  // Only tried: it is held by a waiter just checking for a dead holder, or by a surplus holder.
  const int fd = companion();
  flocked_ = fd >= 0 && flockRetrying(fd, LOCK_EX | LOCK_NB) == 0;
}

void QX_LOCK::releaseCompanion() {
  if (holder_.load() != std::this_thread::get_id()) return;
  if (flocked_) flockRetrying(companionFd_.load(), LOCK_UN);
  flocked_ = false;
  holder_.store(std::thread::id());
}

bool QX_LOCK::recover() {
  std::thread::id none;
  // A thread of this process holds the semaphore through this object: it lives.
  if (!holder_.compare_exchange_strong(none, std::this_thread::get_id())) return false;
  const int fd = companion();
  if (fd < 0 || flockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
    holder_.store(std::thread::id());  // no companion, or its holder lives
    return false;
  }
  flocked_ = true;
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
