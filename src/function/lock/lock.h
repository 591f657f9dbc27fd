// Named process-shared lock.
//
// A QX_LOCK is one named POSIX semaphore ("Qxl" + name, value 1) shared by
// every process on the machine that uses the same name. lock() waits for it
// at most timing().lockWaitMs and reports whether it was taken; a caller
// that was not given the semaphore goes on regardless (a process that died
// holding it must not stop the others for good), but only a lock that was
// taken is posted again, so the semaphore never counts above 1.
//
// A lock object is shared by all threads of a process. Where it guards
// process state, it is created with a process mutex that is taken, without
// a time limit, in front of the semaphore: a timed-out semaphore wait then
// still never lets two threads of one process in together.
#pragma once

#include <semaphore.h>

#include <memory>
#include <mutex>

namespace qx {

class QX_LOCK {
 public:
  explicit QX_LOCK(bool processMutex = false);
  // Releases this process's handle; the named semaphore stays for the others.
  virtual ~QX_LOCK();
  QX_LOCK(const QX_LOCK&) = delete;
  QX_LOCK& operator=(const QX_LOCK&) = delete;

  // Opens (or creates, mode 0600, value 1) the semaphore "Qxl" + @name;
  // the name is cut to fit 128 bytes with its terminator. When neither
  // works the lock has no handle and behaves like the null lock.
  virtual void initLock(const char* name);
  // Takes the process mutex, if any, then waits for the semaphore up to
  // timing().lockWaitMs. True when the semaphore was taken.
  virtual bool lock();
  // Posts the semaphore only when @taken (what lock() returned), then
  // releases the process mutex, if any.
  virtual void unlock(bool taken);

  const char* lockName() const { return lockName_; }
  bool hasHandle() const { return m_handle != nullptr; }

 protected:
  sem_t* m_handle = nullptr;
  char lockName_[128] = {};

 private:
  void closeHandle();

  bool processMutex_;
  std::mutex mutex_;
};

// The null lock: no semaphore, lock() reports false, nothing else happens.
class QX_D_LOCK : public QX_LOCK {
 public:
  QX_D_LOCK() = default;
  void initLock(const char* name) override;
  bool lock() override;
  void unlock(bool taken) override;
};

// A new lock without a semaphore yet; call initLock next.
std::unique_ptr<QX_LOCK> QX_LOCK_Class(bool processMutex = false);
// The one static null lock.
QX_LOCK& QX_D_LOCK_Class();

// Takes a lock for a scope and releases what it took. A null pointer holds nothing.
class ScopedLock {
 public:
  explicit ScopedLock(QX_LOCK* lock) : lock_(lock), taken_(lock ? lock->lock() : false) {}
  ~ScopedLock() {
    if (lock_) lock_->unlock(taken_);
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  bool taken() const { return taken_; }

 private:
  QX_LOCK* lock_;
  bool taken_;
};

}  // namespace qx
