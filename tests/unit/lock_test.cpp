// The named lock: exclusion, bounded waits that never take what they did not
// get, EINTR, the process mutex and the null lock, the free lock taken
// without a clock or a system call, the lock file made safely whatever is
// planted at its name, and holders that end holding it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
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

// Counts the waits on lock words and the clock reads the lock makes.
class CountingPlatform : public EmulatedPlatform {
 public:
  int futexWait(void* word, uint32_t expected, unsigned timeoutMs) override {
    {
      std::lock_guard lock(m);
      ++waits;
    }
    changed.notify_all();
    return EmulatedPlatform::futexWait(word, expected, timeoutMs);
  }
  struct timespec monotonicNow() override {
    ++clockReads;
    return EmulatedPlatform::monotonicNow();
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

// No directory for named IPC objects.
class NoIpcDirectoryPlatform : public EmulatedPlatform {
 public:
  int ipcDirectory() override {
    errno = ENOENT;
    return -1;
  }
};

// Names in the IPC directory that may not be removed (another user's, in a sticky directory).
class NoRemovalPlatform : public EmulatedPlatform {
 public:
  int unlinkAt(int, const std::string&, int) override {
    errno = EPERM;
    return -1;
  }
};

// Needs a ScopedPlatform already in place, since initLock() opens the semaphore on the installed
// platform. The name is given without the "Qxl" prefix, which the lock adds itself.
std::unique_ptr<QX_LOCK> makeLock(const char* name, bool processMutex = false) {
  auto lock = QX_LOCK_Class(processMutex);
  lock->initLock(name);
  return lock;
}

// The holder word of lock file @lockName, read through a descriptor of our own; ~0 when unreadable.
uint64_t wordOf(EmulatedPlatform& p, const std::string& lockName) {
  const int fd = ::open(p.ipcFilePath(lockName).c_str(), O_RDONLY | O_NOFOLLOW);
  uint64_t word = ~0ull;
  if (fd >= 0) {
    if (::pread(fd, &word, sizeof word, 0) != static_cast<ssize_t>(sizeof word)) word = ~0ull;
    ::close(fd);
  }
  return word;
}

void plantWord(EmulatedPlatform& p, const std::string& lockName, uint64_t word) {
  const int fd = ::open(p.ipcFilePath(lockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  ASSERT_GE(fd, 0);
  char zeros[qx::kLockFileSize] = {};
  ASSERT_EQ(::pwrite(fd, zeros, sizeof zeros, 0), static_cast<ssize_t>(sizeof zeros));
  ASSERT_EQ(::pwrite(fd, &word, sizeof word, 0), static_cast<ssize_t>(sizeof word));
  ::close(fd);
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
          // Raises the maximum without losing a higher value from another thread. With now = 2 and
          // seen = 1 it stores 2; if another thread stored 3 meanwhile, the failed exchange
          // reloads seen as 3 and the loop ends.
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
  int most = maxInside(3, 200, [&](int t, auto critical) {
    ScopedLock held(locks[static_cast<size_t>(t)].get());
    if (!held.taken()) allTaken = false;
    critical();
  });
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(allTaken);
  EXPECT_EQ(wordOf(p, "Qxladalock"), 0u) << "free again";
}

TEST(QxLock, TimedOutWaitGoesOnWithoutTakingIt) {
  EmulatedPlatform p;
  ScopedPlatform use(p);
  p.timing().lockWaitMs = 20;
  auto holder = makeLock("adalock");
  auto late = makeLock("adalock");
  ASSERT_TRUE(holder->lock());
  const uint64_t held = wordOf(p, "Qxladalock");
  EXPECT_NE(held, 0u);
  {
    ScopedLock second(late.get());
    EXPECT_FALSE(second.taken());
  }
  EXPECT_EQ(wordOf(p, "Qxladalock") & ~qx::kLockWaiters, held) << "a lock that was not taken was given back";
  EXPECT_EQ(late->counters().expired, 1u);
  holder->unlock(true);
  EXPECT_EQ(wordOf(p, "Qxladalock"), 0u);
  // Once free, the late comer gets it for real.
  ScopedLock third(late.get());
  EXPECT_TRUE(third.taken());
}

// Does nothing, but must be installed: the default action of SIGUSR1 ends the process, while a
// handler merely interrupts the wait.
extern "C" void ignoreSignal(int) {}

TEST(QxLock, InterruptedWaitIsResumed) {
  CountingPlatform p;
  ScopedPlatform use(p);
  p.timing().lockWaitMs = 120000;
  p.timing().lockCheckMs = 60000;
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
    const bool got = waiter->lock();
    done = true;
    waiter->unlock(got);
    taken = got;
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
  EXPECT_EQ(wordOf(p, "Qxlg_ada_lock"), 0u);
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(QxLock, ProcessMutexKeepsThreadsApartWhenTheWaitTimesOut) {
  EmulatedPlatform p;
  ScopedPlatform use(p);
  p.timing().lockWaitMs = 1;
  // Another holder keeps it for good: every wait times out.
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
  stranger->unlock(true);
  EXPECT_EQ(wordOf(p, "Qxlg_ada_lock"), 0u);
}

TEST(QxLock, NullLockAndLockWithoutFileDoNothing) {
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

  NoIpcDirectoryPlatform p;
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
  EXPECT_EQ(wordOf(p, expected), 0u);
}

// Made for its owner alone whatever the umask, 64 bytes, and one object for every lock of the name.
TEST(QxLock, LockFileIsMadeForTheOwnerOnly) {
  for (mode_t umaskValue : {mode_t{0}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE(umaskValue);
    EmulatedPlatform p;
    ScopedPlatform use(p);
    const mode_t before = ::umask(umaskValue);
    auto lock = makeLock("QxApiConfigFile");
    ::umask(before);
    ASSERT_TRUE(lock->hasHandle());
    struct stat st {};
    ASSERT_EQ(::lstat(p.ipcFilePath("QxlQxApiConfigFile").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(qx::kLockFileSize));
    auto again = makeLock("QxApiConfigFile");
    ASSERT_TRUE(lock->lock());
    EXPECT_FALSE(ScopedLock(again.get()).taken());
    lock->unlock(true);
  }
}

struct TakeCase {
  const char* name;
  bool heldElsewhere;  // another lock object of the name holds it
  bool taken;
  bool clockRead;
  bool waited;
};
void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

class QxLockTake : public ::testing::TestWithParam<TakeCase> {};

// The free lock is taken without reading the clock or waiting; a held one waits, to one deadline.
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
  EXPECT_EQ(p.clockReads.load() > clockBefore, c.clockRead);
  EXPECT_EQ(p.waits > 0, c.waited);
  EXPECT_EQ(lock->counters().waits, c.waited ? 1u : 0u);
  lock->unlock(taken);
  if (c.heldElsewhere) other->unlock(true);
  EXPECT_EQ(wordOf(p, "Qxladalock"), 0u);
}

const TakeCase kTakeCases[] = {
    {"Free", false, true, false, false},
    {"HeldByAnother", true, false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, QxLockTake, ::testing::ValuesIn(kTakeCases),
                         [](const ::testing::TestParamInfo<TakeCase>& i) {
                           return std::string(i.param.name);
                         });

// What a test leaves at the lock file's name before the lock is made.
enum class Planted {
  Nothing,
  LinkToAFile,
  DanglingLink,
  Fifo,
  OtherUsersFile,
  FileOthersMayWrite,
  LargerFile,
  EmptyDirectory,
  FullDirectory,
  OtherUsersFileNotRemovable,
};

struct PlantedCase {
  const char* name;
  Planted planted;
  bool handle;    // the lock gets a word
  bool replaced;  // the name holds a new file of the caller afterwards
};
void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class QxLockPlanted : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(QxLockPlanted, IsReplacedOrNotUsedAndNeverWaitedOn) {
  const PlantedCase& c = GetParam();
  std::unique_ptr<EmulatedPlatform> platform = c.planted == Planted::OtherUsersFileNotRemovable
                                                   ? std::make_unique<NoRemovalPlatform>()
                                                   : std::make_unique<EmulatedPlatform>();
  EmulatedPlatform& p = *platform;
  ScopedPlatform use(p);
  p.timing().lockWaitMs = 60000;  // a wait on the planted object would hang the test
  const std::string path = p.ipcFilePath("Qxladalock");
  const std::string target = p.root() + "/secret";
  // Every planted file says "held" to a reader of the word, so using it would mean waiting.
  const uint64_t held = static_cast<uint64_t>(::getpid()) | qx::kLockWaiters;
  auto plantFile = [&](mode_t mode, size_t size) {
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(::pwrite(fd, &held, sizeof held, 0), static_cast<ssize_t>(sizeof held));
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  struct stat before {};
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
    case Planted::OtherUsersFileNotRemovable:
      plantFile(0600, qx::kLockFileSize);
      p.pretendOwnerOf(path, 4242);
      break;
    case Planted::FileOthersMayWrite:
      plantFile(0666, qx::kLockFileSize);
      break;
    case Planted::LargerFile:
      plantFile(0600, 1 << 20);
      break;
    case Planted::EmptyDirectory:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      break;
    case Planted::FullDirectory:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      ASSERT_EQ(::close(::open((path + "/inside").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
      break;
  }
  ::lstat(path.c_str(), &before);
  auto lock = makeLock("adalock");
  EXPECT_EQ(lock->hasHandle(), c.handle);
  {
    ScopedLock taken(lock.get());
    EXPECT_EQ(taken.taken(), c.handle) << "a lock without a trusted file is no lock, and never waits";
  }
  EXPECT_EQ(lock->counters().waits, 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  if (c.replaced) {
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_size, static_cast<off_t>(qx::kLockFileSize));
    if (c.planted != Planted::Nothing) {
      EXPECT_NE(st.st_ino, before.st_ino) << "a new object";
    }
    EXPECT_EQ(wordOf(p, "Qxladalock"), 0u);
  } else {
    EXPECT_EQ(st.st_ino, before.st_ino) << "left alone";
  }
  if (c.planted == Planted::LinkToAFile) {
    EXPECT_EQ(p.readFile("/secret"), "keep");
  }
  if (c.planted == Planted::DanglingLink) {
    EXPECT_FALSE(p.exists("/secret")) << "nothing is made through a link";
  }
  if (c.planted == Planted::FullDirectory) {
    ::unlink((path + "/inside").c_str());
    ::rmdir(path.c_str());
  }
}

const PlantedCase kPlantedCases[] = {
    {"MadeWhenMissing", Planted::Nothing, true, true},
    {"LinkToAFileIsReplacedNotFollowed", Planted::LinkToAFile, true, true},
    {"DanglingLinkIsReplacedAndMakesNothing", Planted::DanglingLink, true, true},
    {"FifoIsReplacedWithoutHanging", Planted::Fifo, true, true},
    {"AnotherUsersFileIsReplaced", Planted::OtherUsersFile, true, true},
    {"FileOthersMayWriteIsReplaced", Planted::FileOthersMayWrite, true, true},
    {"LargerFileIsReplaced", Planted::LargerFile, true, true},
    {"EmptyDirectoryIsReplaced", Planted::EmptyDirectory, true, true},
    {"FullDirectoryLeavesNoLock", Planted::FullDirectory, false, false},
    {"AnotherUsersFileThatMayNotBeRemovedLeavesNoLock", Planted::OtherUsersFileNotRemovable, false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, QxLockPlanted, ::testing::ValuesIn(kPlantedCases),
                         [](const ::testing::TestParamInfo<PlantedCase>& i) {
                           return std::string(i.param.name);
                         });

// The caller's own file that others may only read is used: it holds the planted "held" word of a live
// holder (this process), so the bounded wait runs, and the word is never taken.
TEST(QxLock, OwnFileOthersMayReadIsUsed) {
  EmulatedPlatform p;
  ScopedPlatform use(p);
  p.timing().lockWaitMs = 5;
  plantWord(p, "Qxladalock", static_cast<uint64_t>(::getpid()));
  ASSERT_EQ(::chmod(p.ipcFilePath("Qxladalock").c_str(), 0644), 0);
  auto lock = makeLock("adalock");
  ASSERT_TRUE(lock->hasHandle());
  EXPECT_FALSE(ScopedLock(lock.get()).taken());
  EXPECT_EQ(lock->counters().expired, 1u);
}

// A word naming a holder that is gone: a thread id that does not exist, or one given to a thread that
// started later than the holder did.
TEST(QxLock, HolderThatIsGoneIsReplacedAtOnce) {
  EmulatedPlatform p;
  ScopedPlatform use(p);
  p.timing().lockWaitMs = 60000;
  p.timing().lockCheckMs = 5;
  std::atomic<bool> stop{false};
  std::atomic<pid_t> liveTid{0};
  std::thread live([&] {
    liveTid = p.threadId();
    while (!stop) ::usleep(1000);
  });
  ASSERT_TRUE(qxtest::eventually([&] { return liveTid.load() != 0; }));
  const uint32_t start = p.threadStartTime(liveTid);
  const struct {
    const char* what;
    uint64_t word;
  } cases[] = {
      {"no such thread", 0x3FFFFFF0u | qx::kLockWaiters},
      {"a later thread under the holder's id",
       static_cast<uint64_t>(liveTid.load()) | (static_cast<uint64_t>(start + 1000) << qx::kLockStartShift)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plantWord(p, "Qxladalock", c.word);
    auto lock = makeLock("adalock");
    bool taken = lock->lock();
    EXPECT_TRUE(taken);
    EXPECT_EQ(lock->counters().recovered, 1u);
    EXPECT_EQ(lock->counters().expired, 0u);
    lock->unlock(taken);
    EXPECT_EQ(wordOf(p, "Qxladalock"), 0u);
  }
  stop = true;
  live.join();
}

// How the process that holds the lock ends.
enum class Fate { Killed, Terminated, ExitsHoldingIt, StaysAlive };

// The outcome of one take, with "taken" as 0 or 1 and the rest copied from the lock's counters.
// They are plain ints so that a channel result can be stored in them directly.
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
  // Created before the child so that both processes share it.
  qxtest::Channel report;
  qxtest::Child user([&] {
    auto lock = makeLock("adalock");
    bool taken = lock->lock();
    // Read before unlock(), so the numbers describe the take alone.
    const QX_LOCK::Counters c = lock->counters();
    lock->unlock(taken);
    // Each value travels as one byte, in the same order in which the parent reads them back. The
    // order of the two lists must stay in step.
    for (unsigned v : {taken ? 1u : 0u, c.waits, c.expired, c.recovered})
      report.put(static_cast<unsigned char>(v));
    return 0;
  });
  Took t{};
  for (int* f : {&t.taken, &t.waits, &t.expired, &t.recovered}) *f = report.get();
  EXPECT_EQ(user.wait(), 0);
  return t;
}

TEST_P(QxLockHolderGone, NoUserAfterItWaitsForIt) {
  const DeadHolderCase& c = GetParam();
  EmulatedPlatform p;
  ScopedPlatform use(p);
  p.timing().lockWaitMs = 100;
  qxtest::Channel holding, leave;
  qxtest::Child holder([&] {
    auto lock = makeLock("adalock");
    if (!lock->lock()) return 2;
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
  EXPECT_EQ(wordOf(p, "Qxladalock") & qx::kLockTidMask, static_cast<uint64_t>(holder.pid()))
      << "the word names its holder";
  EXPECT_EQ(takeInAnotherProcess(), c.first);
  EXPECT_EQ(takeInAnotherProcess(), c.second);
  if (c.fate == Fate::StaysAlive) {
    EXPECT_NE(wordOf(p, "Qxladalock"), 0u) << "a live holder keeps it";
    leave.put();
    EXPECT_EQ(holder.wait(), 0);
  }
  EXPECT_EQ(wordOf(p, "Qxladalock"), 0u) << "given back";
}

const DeadHolderCase kDeadHolderCases[] = {
    {"KilledHolder", Fate::Killed, {1, 1, 0, 1}, {1, 0, 0, 0}},
    {"TerminatedHolder", Fate::Terminated, {1, 1, 0, 1}, {1, 0, 0, 0}},
    {"HolderExitsHoldingIt", Fate::ExitsHoldingIt, {1, 1, 0, 1}, {1, 0, 0, 0}},
    {"LiveHolderIsNeverRobbed", Fate::StaysAlive, {0, 1, 1, 0}, {0, 1, 1, 0}},
};

INSTANTIATE_TEST_SUITE_P(Cases, QxLockHolderGone, ::testing::ValuesIn(kDeadHolderCases),
                         [](const ::testing::TestParamInfo<DeadHolderCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace lock_test
