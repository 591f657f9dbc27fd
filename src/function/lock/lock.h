// Named process-shared lock.
//
// A QX_LOCK is one word shared by every process on the machine that uses
// the same name: the lock file "Qxl" + name among the named IPC objects
// (/dev/shm), 64 bytes, mode 0600, the caller's or root's. The word is 0
// when the lock is free and otherwise names its holder: the holder thread's
// kernel id, the time that thread started, and a bit that says others wait.
//
// lock() takes a free lock with one compare-and-swap and no system call.
// Otherwise it waits on the word (futex) for at most timing().lockWaitMs,
// and reports whether it took the lock. A holder that no longer exists (its
// thread ended, or its id now names a thread that started later) is
// replaced at once by the first waiter that sees it, so a process killed
// while holding a lock costs the others nothing but the look. A waiter
// looks again every timing().lockCheckMs while it waits. unlock() gives the
// word back only while it still names the caller, and wakes one waiter when
// any waits.
//
// The file is made with exactly 0600 whatever the umask, opened relative to
// the IPC directory without following a link or blocking on a FIFO, and
// used only when it is a regular file of the caller or root that nobody
// else may write. Anything else planted under the name is removed where the
// caller may remove it (root may, in the sticky /dev/shm) and the file made
// again, so the machine-wide lock stays one object; when it cannot be
// replaced the lock has no handle and behaves like the null lock, never
// waiting on an object someone else controls. Processes of both word sizes
// share the same word.
//
// A lock object is shared by all threads of a process. Where it guards
// process state, it is created with a process mutex that is taken, without
// a time limit, in front of the word: a timed-out wait then still never
// lets two threads of one process in together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qx {

// The lock file (format, shared by every process of the machine, both word
// sizes): 64 bytes, the holder word at offset 0 in the machine's byte order,
// the rest zero. The word's low half is the futex waited on.
inline constexpr size_t kLockFileSize = 64;
inline constexpr uint64_t kLockTidMask = 0x3FFFFFFFu;  // the holder thread's kernel id
inline constexpr uint64_t kLockWaiters = 0x80000000u;  // somebody waits: the holder wakes one
inline constexpr unsigned kLockStartShift = 32;        // the holder thread's start time, low 32 bits

class QX_LOCK {
 public:
  explicit QX_LOCK(bool processMutex = false);
  // Releases this process's mapping; the lock file stays for the others.
  virtual ~QX_LOCK();
  QX_LOCK(const QX_LOCK&) = delete;
  QX_LOCK& operator=(const QX_LOCK&) = delete;

  // Opens (or makes) the lock file "Qxl" + @name; the name is cut to fit 128
  // bytes with its terminator. When no trusted file can be had the lock has
  // no handle and behaves like the null lock.
  virtual void initLock(const char* name);
  // Takes the process mutex, if any, then the word: at once when it is free
  // or its holder is gone, else after a wait of up to timing().lockWaitMs.
  // True when the word was taken.
  virtual bool lock();
  // Gives the word back only when @taken (what lock() returned), then
  // releases the process mutex, if any.
  virtual void unlock(bool taken);

  const char* lockName() const { return lockName_; }
  bool hasHandle() const { return m_handle != nullptr; }

  // How this object's lock() calls went so far.
  struct Counters {
    unsigned waits;      // the word was held: a bounded wait began
    unsigned expired;    // bounded waits that ran out
    unsigned recovered;  // holders found gone and replaced
  };
  Counters counters() const { return {waits_.load(), expired_.load(), recovered_.load()}; }

  // Called at the start of every lock() of every lock object, so a test can
  // see in which order a thread takes its locks; null (the default) for none.
  using Observer = void (*)(const QX_LOCK&);
  static void setObserver(Observer observer) { observer_.store(observer, std::memory_order_relaxed); }

 protected:
  std::atomic<uint64_t>* m_handle = nullptr;  // the holder word in the mapped lock file
  char lockName_[128] = {};
  std::string file_;  // the lock file's name among the IPC objects

 private:
  void closeHandle();
  bool lockSlow(uint64_t self);
  bool holderLives(uint64_t word, bool thorough) const;

  static inline std::atomic<Observer> observer_{nullptr};
  bool processMutex_;
  std::mutex mutex_;
  std::atomic<unsigned> waits_{0}, expired_{0}, recovered_{0};
};

// The null lock: no word, lock() reports false, nothing else happens.
class QX_D_LOCK : public QX_LOCK {
 public:
  QX_D_LOCK() = default;
  void initLock(const char* name) override;
  bool lock() override;
  void unlock(bool taken) override;
};

// A new lock without a word yet; call initLock next.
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
