// The named lock: exclusion, bounded waits that never over-post, EINTR, the
// process mutex and the null lock, the free lock taken without a clock, the
// companion file made safely, and holders that die holding it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "function/lock/lock.h"
#include "helpers/multiprocess.h"
#include "os/emulated_platform.h"

namespace lock_test {
namespace {

using qx::QX_LOCK;
using qx::QX_LOCK_Class;
using qx::ScopedLock;
using qx::os::EmulatedPlatform;
using qx::os::ScopedPlatform;

// Counts the semaphore waits and wall-clock reads the lock makes.
class CountingPlatform : public EmulatedPlatform {
 public:
  int semTimedWait(sem_t* sem, const struct timespec* deadline) override {
    {
      std::lock_guard lock(m);
      ++waits;
    }
    changed.notify_all();
    return EmulatedPlatform::semTimedWait(sem, deadline);
  }
  struct timespec realtimeNow() override {
    ++clockReads;
    return EmulatedPlatform::realtimeNow();
  }
  // Waits until more than @seen waits began; @giveUp, asked between looks, may poke the waiter or end this.
  bool waitsBeyond(int seen, const std::function<bool()>& giveUp) {
    std::unique_lock lock(m);
    while (waits <= seen) {
      if (giveUp()) return false;
      changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }
  std::mutex m;
  std::condition_variable changed;
  int waits = 0;
  std::atomic<int> clockReads{0};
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
          for (int i = 0; i < 20; ++i)
            std::this_thread::yield();  // room for another thread to come in wrongly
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
  std::atomic<bool> done{false}, taken{false};
  std::thread t([&] {
    taken = waiter->lock();
    done = true;
  });
  p.waitsBeyond(0, [] { return false; });
  // Signal until the wait was interrupted and started again (or, wrongly, gave up).
  p.waitsBeyond(1, [&] {
    if (done) return true;
    pthread_kill(t.native_handle(), SIGUSR1);
    return false;
  });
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

struct TakeCase {
  const char* name;
  bool heldElsewhere;  // another lock object of the name holds it
  bool taken;
  int clockReads;
  int timedWaits;
};
void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

class QxLockTake : public ::testing::TestWithParam<TakeCase> {};

// The free lock is taken without reading the clock or waiting; a held one waits once, to one deadline.
TEST_P(QxLockTake, ClockAndWaitOnlyWhenNotFree) {
  const TakeCase& c = GetParam();
  CountingPlatform p;
  ScopedPlatform use(p);
  p.timing().lockWaitMs = 5;
  auto other = makeLock("adalock");
  auto lock = makeLock("adalock");
  if (c.heldElsewhere) {
    ASSERT_TRUE(other->lock());
  }
  const int clockBefore = p.clockReads.load();
  bool taken = lock->lock();
  EXPECT_EQ(taken, c.taken);
  EXPECT_EQ(p.clockReads.load() - clockBefore, c.clockReads);
  EXPECT_EQ(p.waits, c.timedWaits);
  EXPECT_EQ(lock->counters().waits, static_cast<unsigned>(c.timedWaits));
  lock->unlock(taken);
  if (c.heldElsewhere) other->unlock(true);
  EXPECT_EQ(semaphoreValue(p, "Qxladalock"), 1);
}

const TakeCase kTakeCases[] = {
    {"Free", false, true, 0, 0},
    {"HeldByAnother", true, false, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, QxLockTake, ::testing::ValuesIn(kTakeCases),
                         [](const ::testing::TestParamInfo<TakeCase>& i) {
                           return std::string(i.param.name);
                         });

// What a test leaves at the companion's path before the lock is made.
enum class Planted { Nothing, LinkToAFile, DanglingLink, Fifo, OtherUsersFile, FileOthersMayOpen };

struct CompanionCase {
  const char* name;
  Planted planted;
  bool companion;  // the lock uses a companion
};
void PrintTo(const CompanionCase& c, std::ostream* os) { *os << c.name; }

class QxLockCompanion : public ::testing::TestWithParam<CompanionCase> {};

TEST_P(QxLockCompanion, IsMadeSafelyOrNotUsed) {
  const CompanionCase& c = GetParam();
  EmulatedPlatform p;
  ScopedPlatform use(p);
  const std::string path = p.ipcFilePath("Qxladalock.holder");
  const std::string target = p.root() + "/secret";
  switch (c.planted) {
    case Planted::Nothing:
      break;
    case Planted::LinkToAFile:
      p.writeFile("/secret", "keep");
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
      break;
    case Planted::DanglingLink:
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
      break;
    case Planted::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Planted::OtherUsersFile:
      ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
      p.setEffectiveUid(::geteuid() + 1);
      break;
    case Planted::FileOthersMayOpen:
      ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
      break;
  }
  auto lock = makeLock("adalock");
  EXPECT_EQ(lock->hasCompanion(), c.companion);
  {
    ScopedLock held(lock.get());
    EXPECT_TRUE(held.taken()) << "the lock works with or without its companion";
  }
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  if (c.companion) {
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  if (c.planted == Planted::LinkToAFile) {
    EXPECT_EQ(p.readFile("/secret"), "keep");
  }
  if (c.planted == Planted::DanglingLink) {
    EXPECT_FALSE(p.exists("/secret")) << "nothing is made through a link";
  }
}

const CompanionCase kCompanionCases[] = {
    {"MadeWhenMissing", Planted::Nothing, true},
    {"LinkToAFileIsNotFollowed", Planted::LinkToAFile, false},
    {"DanglingLinkMakesNothing", Planted::DanglingLink, false},
    {"FifoDoesNotHang", Planted::Fifo, false},
    {"AnotherUsersFileIsRefused", Planted::OtherUsersFile, false},
    {"FileOthersMayOpenIsRefused", Planted::FileOthersMayOpen, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, QxLockCompanion, ::testing::ValuesIn(kCompanionCases),
                         [](const ::testing::TestParamInfo<CompanionCase>& i) {
                           return std::string(i.param.name);
                         });

// How the process that holds the lock ends.
enum class Fate { Killed, Terminated, ExitsHoldingIt, StaysAlive };

struct Took {
  int taken, waits, expired, recovered;
  bool operator==(const Took&) const = default;
};

void PrintTo(const Took& t, std::ostream* os) {
  *os << "{taken " << t.taken << ", waits " << t.waits << ", expired " << t.expired << ", recovered "
      << t.recovered << "}";
}

struct DeadHolderCase {
  const char* name;
  Fate fate;
  Took first, second;  // the next two processes that take the lock
};
void PrintTo(const DeadHolderCase& c, std::ostream* os) { *os << c.name; }

class QxLockHolderGone : public ::testing::TestWithParam<DeadHolderCase> {};

// A process takes "adalock", reports how it went and gives the lock back.
Took takeInAnotherProcess() {
  qxtest::Channel report;
  qxtest::Child user([&] {
    auto lock = makeLock("adalock");
    bool taken = lock->lock();
    const QX_LOCK::Counters c = lock->counters();
    lock->unlock(taken);
    for (unsigned v : {taken ? 1u : 0u, c.waits, c.expired, c.recovered})
      report.put(static_cast<unsigned char>(v));
    return 0;
  });
  Took t{};
  for (int* f : {&t.taken, &t.waits, &t.expired, &t.recovered}) *f = report.get();
  EXPECT_EQ(user.wait(), 0);
  return t;
}

TEST_P(QxLockHolderGone, OnlyTheFirstUserAfterItPaysOneBoundedWait) {
  const DeadHolderCase& c = GetParam();
  EmulatedPlatform p;
  ScopedPlatform use(p);
  p.timing().lockWaitMs = 100;
  qxtest::Channel holding, leave;
  qxtest::Child holder([&] {
    auto lock = makeLock("adalock");
    if (!lock->lock() || !lock->hasCompanion()) return 2;
    holding.put();
    if (leave.get(120000) < 0) return 3;
    if (c.fate == Fate::StaysAlive) lock->unlock(true);
    return 0;  // leaves without giving back what it holds, unless it stays alive
  });
  ASSERT_EQ(holding.get(), 1);
  switch (c.fate) {
    case Fate::Killed:
      holder.kill(SIGKILL);
      EXPECT_EQ(holder.wait(), 128 + SIGKILL);
      break;
    case Fate::Terminated:
      holder.kill(SIGTERM);
      EXPECT_EQ(holder.wait(), 128 + SIGTERM);
      break;
    case Fate::ExitsHoldingIt:
      leave.put();
      EXPECT_EQ(holder.wait(), 0);
      break;
    case Fate::StaysAlive:
      break;
  }
  EXPECT_EQ(semaphoreValue(p, "Qxladalock"), 0) << "nobody gave it back";
  EXPECT_EQ(takeInAnotherProcess(), c.first);
  EXPECT_EQ(takeInAnotherProcess(), c.second);
  if (c.fate == Fate::StaysAlive) {
    EXPECT_EQ(semaphoreValue(p, "Qxladalock"), 0) << "a live holder keeps it";
    leave.put();
    EXPECT_EQ(holder.wait(), 0);
  }
  EXPECT_EQ(semaphoreValue(p, "Qxladalock"), 1) << "given back once, never more";
}

const DeadHolderCase kDeadHolderCases[] = {
    {"KilledHolder", Fate::Killed, {1, 1, 1, 1}, {1, 0, 0, 0}},
    {"TerminatedHolder", Fate::Terminated, {1, 1, 1, 1}, {1, 0, 0, 0}},
    {"HolderExitsHoldingIt", Fate::ExitsHoldingIt, {1, 1, 1, 1}, {1, 0, 0, 0}},
    {"LiveHolderIsNeverRobbed", Fate::StaysAlive, {0, 1, 1, 0}, {0, 1, 1, 0}},
};

INSTANTIATE_TEST_SUITE_P(Cases, QxLockHolderGone, ::testing::ValuesIn(kDeadHolderCases),
                         [](const ::testing::TestParamInfo<DeadHolderCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace lock_test
