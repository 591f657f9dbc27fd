// Named process-shared lock.
//
// A QX_LOCK is one named POSIX semaphore ("Qxl" + name, value 1) shared by
// every process on the machine that uses the same name. lock() takes it at
// once when it is free and otherwise waits for it at most
// timing().lockWaitMs; it reports whether it was taken. Only a lock that was
// taken is posted again, and only while the semaphore reads 0, so the count
// never stays above 1.
//
// While this library holds a semaphore it also holds the robust,
// process-shared mutex in the companion file "Qxl" + name + ".holder" beside
// it (0600, the caller's own, never made through a link). The kernel marks
// that mutex abandoned when its holder dies, so a waiter whose bounded wait
// ran out and who finds the companion free or abandoned knows the holder is
// gone: it takes the holder's place instead of going on without the lock.
// The first user after a death pays one bounded wait, every later one none.
// A waiter that finds the companion held goes on without the lock, as
// before. The companion is only ever tried, never waited for, and costs no
// system call, so the bounded wait stays the only wait and a free lock is
// still taken in user space. A lock without a companion (the file cannot be
// made safely, or was made by a process of the other word size) behaves as
// before, without that recovery.
//
// A lock object is shared by all threads of a process. Where it guards
// process state, it is created with a process mutex that is taken, without
// a time limit, in front of the semaphore: a timed-out semaphore wait then
// still never lets two threads of one process in together.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace qx {

class QX_LOCK {
 public:
  explicit QX_LOCK(bool processMutex = false);
  // Releases this process's handle; the named semaphore stays for the others.
  virtual ~QX_LOCK();
  QX_LOCK(const QX_LOCK&) = delete;
  QX_LOCK& operator=(const QX_LOCK&) = delete;

  // Opens (or creates, mode 0600, value 1) the semaphore "Qxl" + @name and
  // its companion; the name is cut to fit 128 bytes with its terminator.
  // When the semaphore cannot be had the lock has no handle and behaves
  // like the null lock.
  virtual void initLock(const char* name);
  // Takes the process mutex, if any, then the semaphore: at once when it is
  // free, else after a wait of up to timing().lockWaitMs, else from a holder
  // that died. True when the semaphore was taken.
  virtual bool lock();
  // Gives the semaphore back only when @taken (what lock() returned), then
  // releases the process mutex, if any.
  virtual void unlock(bool taken);

  const char* lockName() const { return lockName_; }
  bool hasHandle() const { return m_handle != nullptr; }
  bool hasCompanion() const { return companion() != nullptr; }

  // How this object's lock() calls went so far.
  struct Counters {
    unsigned waits;      // the semaphore was not free: a bounded wait began
    unsigned expired;    // bounded waits that ran out
    unsigned recovered;  // expired waits that took the place of a holder that died
  };
  Counters counters() const { return {waits_.load(), expired_.load(), recovered_.load()}; }

 protected:
  sem_t* m_handle = nullptr;
  char lockName_[128] = {};

 private:
  struct Companion;
  void closeHandle();
  void openCompanion();
  Companion* companion() const;  // null unless ready for use
  void holdCompanion();
  void releaseCompanion();
  bool recover();

  bool processMutex_;
  std::mutex mutex_;
  // The thread that holds the semaphore through this object, and whether it holds the companion too.
  std::atomic<std::thread::id> holder_{};
  bool companionHeld_ = false;
  std::atomic<Companion*> companion_{nullptr};
  std::atomic<unsigned> waits_{0}, expired_{0}, recovered_{0};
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
