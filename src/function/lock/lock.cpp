#include "function/lock/lock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "os/platform.h"

namespace qx {

namespace {
constexpr mode_t kLockMode = 0600;
constexpr long kNanosPerSecond = 1000000000L;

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

QX_LOCK::QX_LOCK(bool processMutex) : processMutex_(processMutex) {}

QX_LOCK::~QX_LOCK() { closeHandle(); }

void QX_LOCK::closeHandle() {
  if (m_handle != nullptr) {
    os::platform().semClose(m_handle);
    m_handle = nullptr;
  }
}

void QX_LOCK::initLock(const char* name) {
  closeHandle();
  std::snprintf(lockName_, sizeof lockName_, "Qxl%s", name ? name : "");
  os::Platform& p = os::platform();
  sem_t* sem = p.semOpen(lockName_, O_RDWR, kLockMode, 1);
  if (sem == SEM_FAILED) sem = p.semOpen(lockName_, O_CREAT | O_RDWR, kLockMode, 1);
  m_handle = sem == SEM_FAILED ? nullptr : sem;
}

bool QX_LOCK::lock() {
  if (processMutex_) mutex_.lock();
  if (m_handle == nullptr) return false;
  os::Platform& p = os::platform();
  const struct timespec deadline = deadlineAfter(p.timing().lockWaitMs);
  int rc;
  do {
    rc = p.semTimedWait(m_handle, &deadline);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void QX_LOCK::unlock(bool taken) {
  if (taken && m_handle != nullptr) os::platform().semPost(m_handle);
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
