// Lifecycle of the library: initialise, finalise, rescan, and the order in
// which the services start and stop; threads racing the lifecycle, lifecycle
// calls made from inside a step, and what holds when finalisation takes
// "g_ada_lock".
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <qxapi/adapter.h>
#include <qxapi/api.h>
#include <qxapi/notify.h>
#include <qxapi/status.h>

#include "function/Notify/notify.h"
#include "function/drvinstall/drvinstall.h"
#include "function/lock/lock.h"
#include "os/emulated_platform.h"
#include "transfer/share/adapterData.h"
#include "transfer/share/adapterManagement.h"

namespace lifecycle_test {
namespace {

class Lifecycle : public ::testing::Test {
 protected:
  // The hooks are shared by the whole process, so each test starts from the defaults whatever ran
  // before it.
  void SetUp() override { qx::lifecycleHooks() = qx::defaultLifecycleHooks(); }
  void TearDown() override {
    // Hooks of a test may point into its finished body.
    qx::lifecycleHooks() = qx::defaultLifecycleHooks();
    // Comes after the reset, so that finalisation runs the default hooks and not lambdas that
    // point into the test. The emulated platform is still installed, as members are destroyed
    // after TearDown.
    QX_API_Finalize();
  }

  // Records every hook call as "name" or "name:id".
  std::vector<std::string> trace;
  // Replaces the hooks, so the default ones do not run while recording. The lambdas hold this and
  // are valid as long as the fixture; TearDown takes them out again.
  void recordHooks() {
    auto& h = qx::lifecycleHooks();
    auto simple = [this](const char* name) { return [this, name] { trace.emplace_back(name); }; };
    auto perAdapter = [this](const char* name) {
      return [this, name](qx::AdapterData* a) {
        trace.push_back(std::string(name) + ":" + std::to_string(a->getDeviceID()));
      };
    };
    h.ShareMemoryManagement_init = simple("shm.init");
    h.FlashFunction_Init = simple("flash.init");
    h.EventManagement_Init = simple("event.init");
    h.DeviceListMNT_addAdapter = perAdapter("devicemap");
    h.SettingManagement_addInstance = perAdapter("setting");
    // Unlike the other per-adapter hooks, this one is handed an ID and records that instead of
    // asking the adapter for its device ID.
    h.encFunctionManagement_addAdapter = [this](qx::AdapterData*, QX_U8 id) {
      trace.push_back("enc:" + std::to_string(id));
    };
    h.FlashFunctionMNT_addAdapter = perAdapter("flash");
    h.TimeSyncFunctionModuleClass = perAdapter("time");
    h.OSCheckManagement_init = simple("oscheck.init");
    h.UTCStatus_Init = [this] {
      trace.emplace_back("utc");
      return QX_U32{0};
    };
    h.OSCheckManagement_finally = simple("oscheck.finally");
    h.EventManagement_destructor = simple("event.destructor");
    h.FlashFunctionMNT_destructor = simple("flash.destructor");
    h.encFunctionManagement_destructor = simple("enc.destructor");
    h.SettingManagement_destructor = simple("setting.destructor");
    h.DeviceListMNT_destructor = simple("devicemap.destructor");
    h.ShareMemoryManagement_finally = simple("shm.finally");
  }

  qx::os::EmulatedPlatform platform;
  // Declared after platform and therefore destroyed before it, so the installed platform never
  // outlives the object it refers to.
  qx::os::ScopedPlatform installed{platform};
};

TEST_F(Lifecycle, BeforeInitialisationNothingRuns) {
  // An earlier finalisation leaves a default management behind rather than null, so the state of a
  // freshly loaded library has to be set by hand.
  qx::setCurrentAdapterManagement(nullptr);  // as loaded, whatever ran before in this process
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), 0);
  EXPECT_EQ(QX_API_RescanAdapter(), 0);
  EXPECT_EQ(QX_API_Finalize(), 0);
  EXPECT_EQ(qx::currentAdapterManagement(), nullptr);
}

TEST_F(Lifecycle, VersionText) {
  EXPECT_STREQ(reinterpret_cast<const char*>(QX_API_Version()), "5.0.13.1069");
}

// The platform has no adapters, so per-adapter entries such as "setting:<id>" must not appear in
// the trace. What is left is five start entries and seven stop entries, with shared memory first
// up and last down.
TEST_F(Lifecycle, ServicesStartAndStopInOrderWithoutAdapters) {
  recordHooks();
  EXPECT_EQ(QX_API_Initialize(), 0);
  // Proven by the trace as well as by the return value: a repeated start would leave a second set
  // of start entries.
  EXPECT_EQ(QX_API_Initialize(), 0) << "a second initialisation is a no-op";
  EXPECT_EQ(QX_API_Finalize(), 0);
  EXPECT_EQ(trace, (std::vector<std::string>{"shm.init", "flash.init", "event.init", "oscheck.init", "utc",
                                             "oscheck.finally", "event.destructor", "flash.destructor",
                                             "enc.destructor", "setting.destructor", "devicemap.destructor",
                                             "shm.finally"}));
}

TEST_F(Lifecycle, RescanRepeatsOnlyThePerAdapterPart) {
  ASSERT_EQ(QX_API_Initialize(), 0);
  // Recording begins after initialisation, so the trace holds the work of the two rescans alone.
  recordHooks();
  EXPECT_EQ(QX_API_RescanAdapter(), 0);
  EXPECT_EQ(QX_API_RescanAdapter(), 0);
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), 2);
  // A rescan stops the services and then starts the OS check again. Shared memory and UTC are
  // missing from this list because a rescan leaves them alone, and so are the flash and event
  // starts.
  std::vector<std::string> once = {"oscheck.finally", "event.destructor",   "flash.destructor",
                                   "enc.destructor",  "setting.destructor", "devicemap.destructor",
                                   "oscheck.init"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(trace, twice);
}

TEST_F(Lifecycle, InitialiseAgainAfterFinaliseStartsOver) {
  ASSERT_EQ(QX_API_Initialize(), 0);
  ASSERT_EQ(QX_API_RescanAdapter(), 0);
  ASSERT_EQ(QX_API_GetRescanCount(QX_FALSE), 1);
  QX_API_Finalize();
  // Finalisation puts a default management in place instead of null, which is why the calls after
  // it have something to answer from.
  ASSERT_NE(qx::currentAdapterManagement(), nullptr);
  EXPECT_TRUE(qx::currentAdapterManagement()->isDefault());
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), 0);
  EXPECT_EQ(QX_API_RescanAdapter(), 0) << "nothing to rescan after finalisation";
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_FALSE(qx::currentAdapterManagement()->isDefault());
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), 0);
}

// Rescans, counts and switches from several threads while others initialise
// and finalise over and over: nothing may run on a management being destroyed.
TEST_F(Lifecycle, ThreadsRacingInitialiseFinaliseAndRescanStaySound) {
  // Two threads make 60 initialise and finalise pairs in total, against 300 rescans from two
  // others. Constant expressions can be used in the lambdas without being captured.
  constexpr int kCycles = 30, kRescans = 150;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kCycles; ++i) {
        QX_API_Initialize();
        QX_API_Finalize();
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&refused] {
      for (int i = 0; i < kRescans; ++i) {
        // Failures are counted and checked after the join, so the loops keep racing at full speed
        // instead of stopping to report.
        if (QX_API_RescanAdapter() != 0) ++refused;
        QX_API_GetRescanCount(i % 2 ? QX_TRUE : QX_FALSE);
      }
    });
  threads.emplace_back([] {
    for (int i = 0; i < kRescans; ++i) {
      QX_NOTIFY_disable();
      QX_NOTIFY_enable();
      QX_Adapter_GetCount();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0) << "no call was in flight, so no rescan had to give up";
  // Settles the state whichever thread came last, so that the checks below do not depend on the
  // interleaving.
  QX_API_Finalize();
  EXPECT_TRUE(qx::currentAdapterManagement()->isDefault());
  EXPECT_EQ(QX_API_RescanAdapter(), 0);
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), 0);
  // A gate left closed by some interleaving would turn away later calls, in this test and in those
  // that follow.
  EXPECT_TRUE(qx::gate::isOpen());
}

// A lifecycle call made by a hook of a running step, on its own thread or on another one.
enum class During { Initialisation, Finalisation };
// The library call that the hook makes while the step is still running.
enum class Call { Rescan, Initialise, Finalise };

struct NestedCase {
  const char* name;
  During during;
  Call call;
  bool otherThread;
  bool liveAfter;  // the library is initialised once everything returned
  // Tells a rescan that ran from one that did nothing, as both return 0.
  QX_U16 rescansAfter;
};
void PrintTo(const NestedCase& c, std::ostream* os) { *os << c.name; }

class LifecycleNested : public Lifecycle, public ::testing::WithParamInterface<NestedCase> {};

QX_U8 make(Call c) {
  switch (c) {
    case Call::Rescan:
      return QX_API_RescanAdapter();
    case Call::Initialise:
      return QX_API_Initialize();
    case Call::Finalise:
      return QX_API_Finalize();
  }
  // Not reached for the three enumerators. It equals the initial value of sameThread and differs
  // from the expected 0, so a call that was not made shows as a failure.
  return 255;
}

// Plants a hook in a running step, lets it make the call under test, and judges the outcome by the
// state left behind.
TEST_P(LifecycleNested, WaitsOrDoesNothing) {
  const NestedCase& c = GetParam();
  std::atomic<bool> fired{false};
  std::future<QX_U8> other;
  QX_U8 sameThread = 255;
  auto hook = [&] {
    // The call may run the same step again: a rescan from another thread reaches
    // OSCheckManagement_init a second time. The exchange lets the first arrival through and stops
    // the hook from launching further calls.
    if (fired.exchange(true)) return;  // the step under test only, not the ones the call makes
    // The other thread is started but not waited for here. Its call may have to wait until the
    // running step ends, so waiting inside the hook would block both.
    if (c.otherThread)
      other = std::async(std::launch::async, [&c] { return make(c.call); });
    else
      sameThread = make(c.call);
  };
  if (c.during == During::Initialisation) {
    qx::lifecycleHooks().OSCheckManagement_init = hook;
    ASSERT_EQ(QX_API_Initialize(), 0);
  } else {
    ASSERT_EQ(QX_API_Initialize(), 0);
    // Planted after the initialisation above, so that finalisation is the step that fires it.
    qx::lifecycleHooks().OSCheckManagement_finally = hook;
    ASSERT_EQ(QX_API_Finalize(), 0);
  }
  ASSERT_TRUE(fired.load());
  // For the other thread, get() also waits until its call has returned, so the hooks and the state
  // below are touched after everything has finished.
  EXPECT_EQ(c.otherThread ? other.get() : sameThread, 0);
  qx::lifecycleHooks() = qx::defaultLifecycleHooks();
  EXPECT_EQ(!qx::currentAdapterManagement()->isDefault(), c.liveAfter);
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), c.rescansAfter);
  EXPECT_TRUE(qx::gate::isOpen());
}

// A nested call on the step's own thread does nothing, since waiting would mean waiting for
// itself. From another thread it waits for the step: a rescan during initialisation then runs and
// leaves a count of 1, and an initialisation during finalisation leaves the library live. A rescan
// that meets a finalisation gives up, with a count of 0.
const NestedCase kNestedCases[] = {
    {"RescanInsideInitialisationDoesNothing", During::Initialisation, Call::Rescan, false, true, 0},
    {"RescanFromAnotherThreadRunsAfterInitialisation", During::Initialisation, Call::Rescan, true, true, 1},
    {"FinaliseInsideInitialisationDoesNothing", During::Initialisation, Call::Finalise, false, true, 0},
    {"FinaliseFromAnotherThreadRunsAfterInitialisation", During::Initialisation, Call::Finalise, true, false,
     0},
    {"RescanInsideFinalisationDoesNothing", During::Finalisation, Call::Rescan, false, false, 0},
    {"RescanFromAnotherThreadGivesUpOnFinalisation", During::Finalisation, Call::Rescan, true, false, 0},
    {"InitialiseInsideFinalisationDoesNothing", During::Finalisation, Call::Initialise, false, false, 0},
    {"InitialiseFromAnotherThreadRunsAfterFinalisation", During::Finalisation, Call::Initialise, true, true,
     0},
};

INSTANTIATE_TEST_SUITE_P(Cases, LifecycleNested, ::testing::ValuesIn(kNestedCases),
                         [](const ::testing::TestParamInfo<NestedCase>& i) {
                           return std::string(i.param.name);
                         });

// What finalisation's thread finds when it first reaches for "g_ada_lock".
struct AtAdaLock {
  // Set at the first take; until then the other fields hold their defaults and mean nothing.
  bool seen = false;
  // True when the scanner's m_running was 0 at that moment.
  bool listenerStopped = false;
  bool gateClosed = false;
  unsigned inFlight = 0;
};

// Watches the finalising thread: its first take of "g_ada_lock" and its polls for calls in flight.
class FinaliseWatch : public qx::os::EmulatedPlatform {
 public:
  void sleepMicros(unsigned micros) override {
    // Sleeps of other threads are not a sign of finalisation polling, so they pass straight to the
    // base class.
    if (std::this_thread::get_id() == finaliser.load()) {
      // The lock ends with this block, before the sleep, so the thread woken by the notification
      // can go on while finalisation sleeps.
      std::lock_guard lock(m);
      waitsForCalls = true;
      changed.notify_all();
    }
    EmulatedPlatform::sleepMicros(micros);
  }
  // Until finalisation polls for calls in flight or has reached for "g_ada_lock".
  void awaitFinalisation() {
    std::unique_lock lock(m);
    // Both outcomes end the wait. If finalisation went for the lock without polling for calls
    // first, waiting for the poll alone would hang the test instead of failing it.
    changed.wait(lock, [&] { return waitsForCalls || at.seen; });
  }

  // A default thread ID matches no running thread, so nothing is recorded until the test names the
  // finaliser.
  std::atomic<std::thread::id> finaliser{};
  std::mutex m;
  std::condition_variable changed;
  bool waitsForCalls = false;
  AtAdaLock at;

  // The watch of the running test, told of every lock a thread takes.
  static inline std::atomic<FinaliseWatch*> current{nullptr};
  static void observe(const qx::QX_LOCK& lock) {
    if (FinaliseWatch* w = current.load()) w->look(lock);
  }

 private:
  void look(const qx::QX_LOCK& lock) {
    // The name given to initLock shows up here with "Qxl" in front: "g_ada_lock" becomes
    // "Qxlg_ada_lock".
    if (std::string_view(lock.lockName()) != "Qxlg_ada_lock" ||
        std::this_thread::get_id() != finaliser.load())
      return;
    // A std::mutex and not a QX_LOCK, so taking it does not call the observer again.
    std::lock_guard held(m);
    // Keeps the picture of the first take; later takes by the same thread would show a state
    // further along.
    if (at.seen) return;
    at.seen = true;
    at.listenerStopped = qx::currentAdapterManagement()->getScanner()->m_running.load() == 0;
    at.gateClosed = !qx::gate::isOpen();
    at.inFlight = qx::gate::inFlight();
    changed.notify_all();
  }
};

struct OrderCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything; what they
  // need arrives through the two arguments.
  bool (*holds)(const AtAdaLock& at, bool callGotTheLock);
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class FinalisationOrder : public ::testing::TestWithParam<OrderCase> {
 protected:
  void SetUp() override {
    qx::lifecycleHooks() = qx::defaultLifecycleHooks();
    FinaliseWatch::current = &platform;
    // Installed after current is set, so the first lock reported already finds its watch.
    qx::QX_LOCK::setObserver(FinaliseWatch::observe);
  }
  void TearDown() override {
    // Finalises while the watch is still in place. The observer and the pointer then have to go,
    // because both lead to a member of this fixture, which is about to be destroyed.
    QX_API_Finalize();
    qx::QX_LOCK::setObserver(nullptr);
    FinaliseWatch::current = nullptr;
  }
  FinaliseWatch platform;
  qx::os::ScopedPlatform installed{platform};
};

// A call in flight that needs "g_ada_lock" before it ends, as the event calls do, while finalisation runs.
TEST_P(FinalisationOrder, HoldsWhenFinalisationTakesTheAdapterManagementLock) {
  ASSERT_EQ(QX_API_Initialize(), 0);
  auto lock = qx::QX_LOCK_Class();
  // The name ties this object to the lock that finalisation takes; the call below competes for it
  // through its own handle.
  lock->initLock("g_ada_lock");
  std::promise<void> admitted;
  std::atomic<bool> gotTheLock{false};
  std::thread call([&] {
    // Declared before the ScopedLock and so released after it: the call counts as in flight until
    // it has let go of "g_ada_lock".
    qx::CallGuard guard;
    admitted.set_value();
    // Holds the call back until finalisation is under way. Taking the lock earlier would say
    // nothing about the order of the two.
    platform.awaitFinalisation();
    qx::ScopedLock held(lock.get());
    gotTheLock = held.taken();
  });
  // Finalisation must not start before the call is admitted, or it would find nothing in flight
  // and the check for that would pass without proving anything.
  admitted.get_future().wait();
  // Set this late because QX_API_Initialize ran on the same thread, and a take of the lock in
  // there must not be mistaken for finalisation's.
  platform.finaliser = std::this_thread::get_id();
  EXPECT_EQ(QX_API_Finalize(), 0);
  // Gives gotTheLock its final value and ends the use of the lock and the platform by the other
  // thread.
  call.join();
  ASSERT_TRUE(platform.at.seen);
  EXPECT_TRUE(GetParam().holds(platform.at, gotTheLock.load()));
}

// Every row repeats the whole scenario and checks one property, so the name of a failing test says
// which part of the order broke.
const OrderCase kOrderCases[] = {
    {"TheRescanNotifierIsClosed", [](const AtAdaLock& at, bool) { return at.listenerStopped; }},
    {"TheCallGateIsClosed", [](const AtAdaLock& at, bool) { return at.gateClosed; }},
    {"NoCallIsInFlight", [](const AtAdaLock& at, bool) { return at.inFlight == 0; }},
    {"TheCallInFlightGotTheLockBefore", [](const AtAdaLock&, bool got) { return got; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, FinalisationOrder, ::testing::ValuesIn(kOrderCases),
                         [](const ::testing::TestParamInfo<OrderCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace lifecycle_test
