// The named lock: exclusion, bounded waits that never over-post, EINTR, the
// process mutex and the null lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "function/lock/lock.h"
#include "os/emulated_platform.h"

namespace {

using qx::QX_LOCK;
using qx::QX_LOCK_Class;
using qx::ScopedLock;
using qx::os::EmulatedPlatform;
using qx::os::ScopedPlatform;

// Counts the semaphore waits the lock makes.
class CountingPlatform : public EmulatedPlatform {
 public:
  int semTimedWait(sem_t* sem, const struct timespec* deadline) override {
    ++waits;
    return EmulatedPlatform::semTimedWait(sem, deadline);
  }
  std::atomic<int> waits{0};
};

// Semaphores whose creation always fails.
class NoSemaphorePlatform : public EmulatedPlatform {
 public:
  sem_t* semOpen(const std::string&, int, mode_t, unsigned) override {
    errno = EACCES;
    return SEM_FAILED;
  }
};

std::unique_ptr<QX_LOCK> makeLock(const char* name, bool processMutex = false) {
  auto lock = QX_LOCK_Class(processMutex);
  lock->initLock(name);
  return lock;
}

// The semaphore's value, read through a handle of our own.
int semaphoreValue(EmulatedPlatform& p, const std::string& lockName) {
  sem_t* sem = p.semOpen(lockName, O_RDWR, 0, 0);
  if (sem == SEM_FAILED) return -1;
  int value = -1;
  sem_getvalue(sem, &value);
  p.semClose(sem);
  return value;
}

// Runs @body in @threads threads, @rounds times each, and returns the
// largest number of threads seen inside at once.
template <typename Body>
int maxInside(int threads, int rounds, Body body) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        body(t, [&] {
          int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          ::usleep(300);
          --inside;
        });
      }
    });
  }
  for (auto& th : pool) th.join();
  return most.load();
}

TEST(QxLock, LocksOfTheSameNameExcludeEachOther) {
  EmulatedPlatform p;
  ScopedPlatform use(p);
  p.timing().lockWaitMs = 60000;
  std::vector<std::unique_ptr<QX_LOCK>> locks;
  for (int i = 0; i < 3; ++i) locks.push_back(makeLock("adalock"));
  std::atomic<bool> allTaken{true};
  int most = maxInside(3, 20, [&](int t, auto critical) {
    ScopedLock held(locks[static_cast<size_t>(t)].get());
    if (!held.taken()) allTaken = false;
    critical();
  });
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(allTaken);
  EXPECT_EQ(semaphoreValue(p, "Qxladalock"), 1);
}

TEST(QxLock, TimedOutWaitGoesOnWithoutPosting) {
  EmulatedPlatform p;
  ScopedPlatform use(p);
  p.timing().lockWaitMs = 20;
  auto holder = makeLock("adalock");
  auto late = makeLock("adalock");
  ASSERT_TRUE(holder->lock());
  {
    ScopedLock second(late.get());
    EXPECT_FALSE(second.taken());
  }
  EXPECT_EQ(semaphoreValue(p, "Qxladalock"), 0) << "a lock that was not taken posted";
  holder->unlock(true);
  EXPECT_EQ(semaphoreValue(p, "Qxladalock"), 1);
  // Once free, the late comer gets it for real.
  ScopedLock third(late.get());
  EXPECT_TRUE(third.taken());
}

extern "C" void ignoreSignal(int) {}

TEST(QxLock, InterruptedWaitIsResumed) {
  CountingPlatform p;
  ScopedPlatform use(p);
  p.timing().lockWaitMs = 120000;
  struct sigaction action {
  }, previous{};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  auto holder = makeLock("g_ada_lock");
  auto waiter = makeLock("g_ada_lock");
  ASSERT_TRUE(holder->lock());
  int before = p.waits.load();
  std::atomic<bool> done{false}, taken{false};
  std::thread t([&] {
    taken = waiter->lock();
    done = true;
  });
  while (p.waits.load() == before) ::usleep(100);
  // Signal until the wait was interrupted and started again (or, wrongly, gave up).
  while (!done && p.waits.load() < before + 2) {
    pthread_kill(t.native_handle(), SIGUSR1);
    ::usleep(1000);
  }
  EXPECT_FALSE(done) << "an interrupted wait gave up the lock";
  holder->unlock(true);
  t.join();
  EXPECT_TRUE(taken);
  waiter->unlock(taken);
  EXPECT_EQ(semaphoreValue(p, "Qxlg_ada_lock"), 1);
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(QxLock, ProcessMutexKeepsThreadsApartWhenTheSemaphoreTimesOut) {
  EmulatedPlatform p;
  ScopedPlatform use(p);
  p.timing().lockWaitMs = 1;
  // Another process holds the semaphore for good: every wait times out.
  auto stranger = makeLock("g_ada_lock");
  ASSERT_TRUE(stranger->lock());
  auto shared = makeLock("g_ada_lock", true);
  std::atomic<bool> anyTaken{false};
  int most = maxInside(3, 20, [&](int, auto critical) {
    ScopedLock held(shared.get());
    if (held.taken()) anyTaken = true;
    critical();
  });
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(anyTaken);
  EXPECT_EQ(semaphoreValue(p, "Qxlg_ada_lock"), 0);
  stranger->unlock(true);
}

TEST(QxLock, NullLockAndLockWithoutSemaphoreDoNothing) {
  QX_LOCK& null = qx::QX_D_LOCK_Class();
  EXPECT_EQ(&null, &qx::QX_D_LOCK_Class());
  null.initLock("adalock");
  EXPECT_FALSE(null.hasHandle());
  EXPECT_FALSE(null.lock());
  null.unlock(true);
  {
    ScopedLock none(nullptr);
    EXPECT_FALSE(none.taken());
  }

  NoSemaphorePlatform p;
  ScopedPlatform use(p);
  auto lock = makeLock("adalock");
  EXPECT_FALSE(lock->hasHandle());
  EXPECT_STREQ(lock->lockName(), "Qxladalock");
  EXPECT_FALSE(lock->lock());
  lock->unlock(false);
}

TEST(QxLock, NameIsPrefixedAndBounded) {
  EmulatedPlatform p;
  ScopedPlatform use(p);
  std::string longName(200, 'n');
  auto lock = makeLock(longName.c_str());
  std::string expected = "Qxl" + std::string(124, 'n');
  EXPECT_EQ(std::string(lock->lockName()), expected);
  ASSERT_TRUE(lock->hasHandle());
  EXPECT_EQ(semaphoreValue(p, expected), 1);
}

TEST(QxLock, SemaphoreIsCreatedForTheOwnerOnly) {
  EmulatedPlatform p;
  ScopedPlatform use(p);
  auto lock = makeLock("QxApiConfigFile");
  ASSERT_TRUE(lock->hasHandle());
  struct stat st {};
  std::string path = "/dev/shm/sem." + p.ipcPrefix() + "QxlQxApiConfigFile";
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A second object opens the same semaphore instead of making another.
  auto again = makeLock("QxApiConfigFile");
  ASSERT_TRUE(lock->lock());
  EXPECT_FALSE(ScopedLock(again.get()).taken());
  lock->unlock(true);
}

}  // namespace
