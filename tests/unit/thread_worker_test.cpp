// Worker threads: the work runs every period in one process only, pause and
// resume, close that waits for the work and frees safely (also from the
// work itself), a thread that cannot start, and the hand-over of the work
// when its owner closes or dies. Tests step on the workers' periods and
// threads, never on time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "function/shareMemory/shareMemoryManagement.h"
#include "function/thread/thread.h"
#include "helpers/multiprocess.h"

namespace thread_worker_test {
namespace {

using qx::APIThreadClass;
using qx::QX_API_Thread;
using qxtest::Channel;
using qxtest::Child;

void countCall(void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }

// Lets @w's periods go by, one at a time, until @done holds; false when it never did.
template <typename F>
bool periodsUntil(QX_API_Thread& w, F done, unsigned limit = 5000) {
  for (unsigned i = 0; i < limit && !done(); ++i)
    if (!w.waitForPeriods(1)) break;
  return done();
}

class Worker : public ::testing::Test {
 protected:
  void SetUp() override { qx::ShareMemoryManagement_init(); }
  void TearDown() override {
    qx::ShareMemoryManagement_finally();
    EXPECT_TRUE(sandbox.finishClean());
  }
  qxtest::IpcSandbox sandbox;
};

TEST_F(Worker, RunsEveryPeriodAndStopsAtClose) {
  std::atomic<int> calls{0};
  auto w = APIThreadClass("eventThread0", 2, countCall, &calls);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->started());
  EXPECT_TRUE(w->selfRun());
  ASSERT_TRUE(w->waitForPeriods(3));
  EXPECT_GE(calls.load(), 3);
  EXPECT_TRUE(w->exist());
  qx::QX_Thread_Status st = w->status();
  EXPECT_EQ(st.m_sleepTime, 2);
  EXPECT_EQ(st.m_total_instance, 1);
  EXPECT_EQ(st.m_pid, static_cast<QX_U32>(::getpid()));
  EXPECT_GE(st.m_check, 1 + 3) << "one for the thread, plus m_total_instance per call";
  w->close();
  EXPECT_EQ(qx::liveWorkerThreads(), 0u) << "the thread has ended: no call after close returned";
  // The status block is left with the worker counted out.
  auto status = qx::MemoryFunctionClass("ThreadeventThread0", 12);
  qx::QX_Thread_Status left{};
  std::memcpy(&left, status->getMemory(), sizeof left);
  EXPECT_EQ(left.m_total_instance, 0);
  EXPECT_EQ(left.m_pid, 0u) << "the work is free for another process";
}

TEST_F(Worker, PauseSkipsTheWorkAndResumeBringsItBack) {
  std::atomic<int> calls{0};
  auto w = APIThreadClass("diskPatrolThread0", 1, countCall, &calls);
  ASSERT_TRUE(w->waitForPeriods(1));
  EXPECT_GE(calls.load(), 1);
  w->pause();
  ASSERT_TRUE(w->waitForPeriods(1));  // a call under way when pausing has ended with its period
  int paused = calls.load();
  ASSERT_TRUE(w->waitForPeriods(10));
  EXPECT_EQ(calls.load(), paused);
  w->resume();
  ASSERT_TRUE(w->waitForPeriods(1));
  EXPECT_GT(calls.load(), paused) << "the next period works again";
}

// Work that sets its own pace: three short waits, then the period. The first call makes the period longer
// than any test, so only the short waits bring the next calls.
struct Paced {
  std::unique_ptr<qx::QX_Share_Memory> status;  // the worker's status block, opened by its first call
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  static unsigned work(void* p) {
    auto* paced = static_cast<Paced*>(p);
    std::lock_guard lock(paced->m);
    if (++paced->calls == 1) {
      paced->status = qx::MemoryFunctionClass("ThreadpacedWorker", sizeof(qx::QX_Thread_Status));
      qx::ScopedMemoryLock held(paced->status.get());
      const QX_U16 longest = 60000;
      std::memcpy(
          static_cast<QX_U8*>(paced->status->getMemory()) + offsetof(qx::QX_Thread_Status, m_sleepTime),
          &longest, sizeof longest);
    }
    paced->cv.notify_all();
    return paced->calls < 4 ? 1 : 0;
  }
};

TEST_F(Worker, PacedWorkWaitsAsItSays) {
  Paced paced;
  auto w = APIThreadClass("pacedWorker", 1, Paced::work, &paced);
  ASSERT_TRUE(w->started());
  {
    std::unique_lock lock(paced.m);
    ASSERT_TRUE(paced.cv.wait_for(lock, std::chrono::minutes(1), [&] { return paced.calls >= 4; }));
  }
  w->close();
  EXPECT_EQ(paced.calls, 4) << "after its last short wait the worker waited its period";
  paced.status.reset();
}

TEST_F(Worker, CloseDuringTheSleepEndsWithoutAnotherCall) {
  std::atomic<int> calls{0};
  auto w = APIThreadClass("longSleeper", 60000, countCall, &calls);
  w->close();  // the sleep ends at once, long before the period
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(qx::liveWorkerThreads(), 0u);
}

// Work that blocks until the test lets it go, then still uses the module.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, open = false, closeCalled = false;
  std::atomic<bool> finished{false};
  static void work(void* p) {
    auto* g = static_cast<Gate*>(p);
    std::unique_lock lock(g->m);
    g->inside = true;
    g->cv.notify_all();
    g->cv.wait(lock, [g] { return g->open; });
    g->finished = true;
  }
};

TEST_F(Worker, CloseWaitsForTheWorkInFlightBeforeTheModuleIsFreed) {
  auto gate = std::make_unique<Gate>();
  auto w = APIThreadClass("gated", 1, Gate::work, gate.get());
  {
    std::unique_lock lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->inside; });
  }
  std::atomic<bool> finishedWhenClosed{false};
  std::thread closer([&] {
    {
      std::lock_guard lock(gate->m);
      gate->closeCalled = true;
    }
    gate->cv.notify_all();
    w->close();
    finishedWhenClosed = gate->finished.load();
  });
  {
    std::unique_lock lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->closeCalled; });
    gate->open = true;
  }
  gate->cv.notify_all();
  closer.join();
  EXPECT_TRUE(finishedWhenClosed.load()) << "close returned while the work was still running";
  w.reset();
  gate.reset();  // the module goes right after close: nothing may use it any more
  EXPECT_EQ(qx::liveWorkerThreads(), 0u);
}

// A module whose work function destroys the module's own worker.
struct SelfClosing {
  std::mutex m;
  std::unique_ptr<QX_API_Thread> worker;
  std::atomic<int> calls{0};
  static void work(void* p) {
    auto* s = static_cast<SelfClosing*>(p);
    std::lock_guard lock(s->m);
    if (!s->worker) return;  // not handed over yet
    ++s->calls;
    s->worker.reset();
  }
};

TEST_F(Worker, WorkMayCloseItsOwnWorker) {
  SelfClosing module;
  {
    std::lock_guard lock(module.m);
    module.worker = APIThreadClass("selfCloser", 1, SelfClosing::work, &module);
  }
  qx::waitForWorkerThreads();  // the detached thread has ended, before the test platform goes
  EXPECT_TRUE(qx::MemoryFunctionClass("ThreadselfCloser", 12)->m_IsNew)
      << "the thread's share of the block was given back: a new holder is the first again";
  EXPECT_EQ(module.calls.load(), 1);
  std::lock_guard lock(module.m);
  EXPECT_EQ(module.worker, nullptr);
}

TEST_F(Worker, ThreadThatCannotStartLeavesTheWorkToOthers) {
  qx::ThreadStarter previous =
      qx::setThreadStarter([](std::thread&, std::function<void()>) { return false; });
  std::atomic<int> calls{0};
  auto w = APIThreadClass("neverStarted", 1, countCall, &calls);
  qx::setThreadStarter(previous);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->started());
  EXPECT_FALSE(w->selfRun());
  EXPECT_FALSE(w->exist());
  EXPECT_EQ(w->status().m_pid, 0u);
  EXPECT_EQ(w->status().m_total_instance, 1);
  w->close();
  w->close();
  w.reset();
  EXPECT_EQ(calls.load(), 0);
  auto status = qx::MemoryFunctionClass("ThreadneverStarted", 12);
  qx::QX_Thread_Status left{};
  std::memcpy(&left, status->getMemory(), sizeof left);
  EXPECT_EQ(left.m_check, 0);
  EXPECT_EQ(left.m_total_instance, 0);
}

// Processes: the child is forked before this process starts any thread.
class WorkerProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    qx::ShareMemoryManagement_finally();
    EXPECT_TRUE(sandbox.finishClean());
  }
  qxtest::IpcSandbox sandbox;
};

TEST_F(WorkerProcess, OnlyTheFirstProcessDoesTheWork) {
  Channel start, created, stop, report;
  Child other([&] {
    if (start.get() < 0) return 2;
    qx::ShareMemoryManagement_init();
    std::atomic<int> calls{0};
    auto w = APIThreadClass("eventThread1", 1, countCall, &calls);
    created.put(w->selfRun() ? 1 : 0);
    if (stop.get() < 0) return 3;
    w.reset();
    report.put(static_cast<unsigned char>(std::min(calls.load(), 255)));
    qx::ShareMemoryManagement_finally();
    return 0;
  });
  qx::ShareMemoryManagement_init();
  std::atomic<int> calls{0};
  auto w = APIThreadClass("eventThread1", 1, countCall, &calls);
  EXPECT_TRUE(w->selfRun());
  start.put();
  EXPECT_EQ(created.get(), 0);
  EXPECT_EQ(w->status().m_total_instance, 2);
  ASSERT_TRUE(w->waitForPeriods(5));
  EXPECT_GE(calls.load(), 5);
  stop.put();
  EXPECT_EQ(report.get(), 0) << "the second process only slept";
  EXPECT_EQ(other.wait(), 0);
  w.reset();
}

struct Handover {
  const char* what;
  bool kill;  // the owner dies instead of closing its worker
};

TEST_F(WorkerProcess, WorkPassesOnWhenTheOwnerClosesOrDies) {
  for (const Handover& h : {Handover{"owner closes", false}, Handover{"owner killed", true}}) {
    SCOPED_TRACE(h.what);
    Channel owned, joined, finish, finished;
    Child owner([&] {
      qx::ShareMemoryManagement_init();
      std::atomic<int> calls{0};
      auto w = APIThreadClass("diskPatrolThread1", 1, countCall, &calls);
      owned.put(w->selfRun() ? 1 : 0);
      if (joined.get() < 0) return 2;
      w.reset();  // closes: the work is handed over
      if (finish.get() < 0) return 3;
      qx::ShareMemoryManagement_finally();
      finished.put();
      return 0;
    });
    ASSERT_EQ(owned.get(), 1);
    qx::ShareMemoryManagement_init();
    std::atomic<int> calls{0};
    auto w = APIThreadClass("diskPatrolThread1", 1, countCall, &calls);
    EXPECT_FALSE(w->selfRun());
    if (h.kill) {
      owner.kill(SIGKILL);
      owner.wait();
    } else {
      joined.put();
    }
    EXPECT_TRUE(periodsUntil(*w, [&] { return calls.load() >= 2; })) << "this process took the work over";
    EXPECT_TRUE(w->selfRun());
    EXPECT_EQ(w->status().m_pid, static_cast<QX_U32>(::getpid()));
    w.reset();
    if (!h.kill) {
      finish.put();
      EXPECT_EQ(finished.get(), 1);
      EXPECT_EQ(owner.wait(), 0);
    }
    qx::ShareMemoryManagement_finally();
  }
}

}  // namespace
}  // namespace thread_worker_test
