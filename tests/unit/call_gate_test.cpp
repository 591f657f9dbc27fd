// The call gate between family operations and rescans or finalisation.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <qxapi/api.h>

#include "function/drvinstall/drvinstall.h"
#include "os/emulated_platform.h"
#include "transfer/share/adapterManagement.h"

namespace call_gate_test {
namespace {

// Tells when a watched thread sleeps between its looks at the calls in flight.
class PollWatch : public qx::os::EmulatedPlatform {
 public:
  // Compares thread ids first, so sleeps of other threads leave the flags alone. The lock is given
  // back before the real sleep, so awaitPoll() can wake while the watched thread still sleeps.
  void sleepMicros(unsigned micros) override {
    if (std::this_thread::get_id() == watched.load()) {
      std::lock_guard lock(m);
      polled = true;
      changed.notify_all();
    }
    EmulatedPlatform::sleepMicros(micros);
  }
  // Until the watched thread polled or said it has finished; true when it polled.
  bool awaitPoll() {
    std::unique_lock lock(m);
    // Waiting for either flag keeps the test from hanging when finalisation returns without a
    // sleep. A flag set before the wait began counts too, as the predicate is looked at first.
    changed.wait(lock, [&] { return polled || finished; });
    return polled;
  }
  void finish() {
    std::lock_guard lock(m);
    finished = true;
    changed.notify_all();
  }
  // Atomic because the watched thread stores it while others may compare it without the mutex. The
  // default id belongs to no running thread, so nothing is recorded until a test sets it.
  std::atomic<std::thread::id> watched{};
  std::mutex m;
  std::condition_variable changed;
  bool polled = false, finished = false;
};

class CallGate : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::lifecycleHooks() = qx::defaultLifecycleHooks();
    ASSERT_EQ(QX_API_Initialize(), 0);
  }
  void TearDown() override {
    // Hooks of a test may point into its finished body.
    qx::lifecycleHooks() = qx::defaultLifecycleHooks();
    QX_API_Finalize();
  }
  PollWatch platform;
  // Declared after platform, so it is destroyed first and never refers to a dead platform.
  qx::os::ScopedPlatform installed{platform};
};

// Holds the gate on another thread until released.
class CallInFlight {
 public:
  CallInFlight() {
    thread_ = std::thread([this] {
      // The guard lives on this thread's stack until release_ is set, which is what keeps the call
      // in flight.
      qx::CallGuard guard;
      admitted_.set_value(guard.admitted());
      release_.get_future().wait();
    });
    // Blocks until the other thread has tried the gate, so a test never races with the entry.
    admitted = admitted_.get_future().get();
  }
  ~CallInFlight() {
    // After an explicit finish() the thread is no longer joinable; setting release_ a second time
    // would throw.
    if (thread_.joinable()) finish();
  }
  void finish() {
    release_.set_value();
    thread_.join();
  }
  bool admitted = false;

 private:
  std::promise<bool> admitted_;
  std::promise<void> release_;
  std::thread thread_;
};

TEST_F(CallGate, RescanRefusedWhileACallStaysInFlight) {
  CallInFlight call;
  ASSERT_TRUE(call.admitted);
  EXPECT_EQ(QX_API_RescanAdapter(), 1);
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), 0);
  EXPECT_TRUE(qx::gate::isOpen()) << "a refused rescan opens the gate again";
  call.finish();
  EXPECT_EQ(QX_API_RescanAdapter(), 0);
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), 1);
}

TEST_F(CallGate, NestedGuardsCountOnce) {
  {
    qx::CallGuard outer;
    qx::CallGuard inner;
    ASSERT_TRUE(outer && inner);
    EXPECT_EQ(qx::gate::inFlight(), 1u);
  }
  EXPECT_EQ(qx::gate::inFlight(), 0u);
}

TEST_F(CallGate, ClosedGateRefusesOtherThreadsButNotItsOwner) {
  qx::gate::close();
  {
    qx::CallGuard own;
    EXPECT_TRUE(own.admitted()) << "the closing thread runs the initialisation hooks";
  }
  // Both start values are the opposite of what is expected, so the checks fail if the thread
  // leaves them alone.
  bool otherAdmitted = true;
  QX_U8 otherCount = 255;
  std::thread([&] {
    qx::CallGuard other;
    otherAdmitted = other.admitted();
    otherCount = qx::currentAdapterManagement()->getCount();
  }).join();
  EXPECT_FALSE(otherAdmitted);
  EXPECT_EQ(otherCount, 0);
  EXPECT_EQ(qx::gate::inFlight(), 0u) << "a refused entry is undone";
  qx::gate::open();
}

TEST_F(CallGate, ForcedUnlockDoesNotOpenARunningRescan) {
  // A hook of the rescan asks another thread to force the gate open.
  std::atomic<bool> otherAdmittedDuringRescan{false};
  // The inner thread is joined inside the hook, so its attempt to enter falls within the rescan
  // and the captured locals are still alive.
  qx::lifecycleHooks().OSCheckManagement_init = [&] {
    std::thread([&] {
      QX_API_GetRescanCount(QX_TRUE);
      qx::CallGuard g;
      otherAdmittedDuringRescan = g.admitted();
    }).join();
  };
  EXPECT_EQ(QX_API_RescanAdapter(), 0);
  EXPECT_FALSE(otherAdmittedDuringRescan);
}

TEST_F(CallGate, FinaliseWaitsForTheCallInFlight) {
  auto call = std::make_unique<CallInFlight>();
  ASSERT_TRUE(call->admitted);
  auto finalised = std::async(std::launch::async, [this] {
    // Set before finalisation starts, so that its first sleep is already seen.
    platform.watched = std::this_thread::get_id();
    QX_U8 rc = QX_API_Finalize();
    platform.finish();
    return rc;
  });
  EXPECT_TRUE(platform.awaitPoll()) << "finalisation did not wait for the call in flight";
  EXPECT_FALSE(qx::currentAdapterManagement()->isDefault()) << "nothing torn down under a running call";
  call->finish();
  EXPECT_EQ(finalised.get(), 0);
  EXPECT_TRUE(qx::currentAdapterManagement()->isDefault());
}

}  // namespace
}  // namespace call_gate_test
