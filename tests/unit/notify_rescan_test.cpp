// The rescan notifier: cycles between notifiers (in one process, with a
// counting rescan, and between processes through the lifecycle), a send
// during an open cycle, a disabled listener, the sender's own time-out, the
// saturated process count, and the switches QX_NOTIFY_enable / QX_NOTIFY_disable.
// Tests step on the listener's passes, never on time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <qxapi/api.h>
#include <qxapi/notify.h>
#include <qxapi/status.h>

#include <atomic>
#include <memory>

#include "function/Notify/notify.h"
#include "function/drvinstall/drvinstall.h"
#include "function/shareMemory/shareMemory.h"
#include "function/shareMemory/shareMemoryManagement.h"
#include "helpers/multiprocess.h"
#include "transfer/share/adapterManagement.h"

namespace notify_rescan_test {
namespace {

using qx::CreateReScanNotify;
using qx::QX_NOTIFY;
using qxtest::Channel;
using qxtest::Child;

// Lets @n listener passes go by, one at a time, until @done holds; false when it never did.
template <typename F>
bool passUntil(QX_NOTIFY& n, F done, unsigned limit = 5000) {
  // The condition is asked before each pass, so one that already holds costs no pass. A failed
  // wait ends the loop early, and the last look in the return still counts what the final pass
  // did. The condition can be called many times and should change nothing.
  for (unsigned i = 0; i < limit && !done(); ++i)
    if (!n.waitForPasses(1)) break;
  return done();
}

// The passes of the rescan cycle's time-out.
unsigned timeoutPasses() {
  // Whole passes, rounded down: a time-out of 3000 ms with a period of 1000 ms gives 3. The values
  // come from the current platform, so this follows whatever a test set in its timing.
  const qx::os::Timing& t = qx::os::platform().timing();
  return t.rescanCycleTimeoutMs / t.rescanListenerPeriodMs;
}

// Looks at the notifiers from outside, through the shared block they work on. As the tests use it,
// byte 0 counts attached notifiers, byte 1 those done with the cycle, byte 2 is cleared by a send,
// and byte 3 is nonzero while a cycle is open.
class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::ShareMemoryManagement_init();
    block = qx::MemoryFunctionClass("SCMemHotPlugAda", 4);
  }
  // The block goes back before the management that handed it out is shut down, and only then is
  // the sandbox checked for leftovers. Notifiers are locals of the test bodies, so they are
  // already gone here.
  void TearDown() override {
    block.reset();
    qx::ShareMemoryManagement_finally();
    EXPECT_TRUE(sandbox.finishClean());
  }
  // The callback keeps a reference to the counter, so a test must declare the counter before the
  // notifier for it to outlive the listener.
  std::unique_ptr<QX_NOTIFY> notifier(std::atomic<int>& rescans) {
    auto n = CreateReScanNotify("HotPlugAda", [&rescans] {
      ++rescans;
      return QX_U8{0};
    });
    // A new notifier starts disabled and would ignore every send without this.
    n->enable();
    return n;
  }
  // The value is a snapshot: the lock is released on return, so a listener may change the byte
  // right after. Tests that need a steady value hold the passes first.
  QX_U8 byte(int i) {
    qx::ScopedMemoryLock lock(block.get());
    return static_cast<QX_U8*>(block->getMemory())[i];
  }
  void setByte(int i, QX_U8 v) {
    qx::ScopedMemoryLock lock(block.get());
    static_cast<QX_U8*>(block->getMemory())[i] = v;
  }
  // Both halves are needed. Byte 3 is shared and may be cleared by another notifier's pass, while
  // m_been_singed belongs to this notifier and stays set until its own pass notices.
  bool cycleOver(QX_NOTIFY& n) { return byte(3) == 0 && n.m_been_singed.load() == 0; }

  // Declared before the block, so it is destroyed after it.
  qxtest::IpcSandbox sandbox;
  std::unique_ptr<qx::QX_Share_Memory> block;
};

TEST_F(Notify, NewNotifierIsCountedAndDisabled) {
  std::atomic<int> rescans{0};
  // Made directly, not through notifier(), because that helper would enable it and hide the
  // initial state.
  auto a = CreateReScanNotify("HotPlugAda", [&] { return QX_U8(++rescans); });
  EXPECT_EQ(a->m_not_temp_disable.load(), 0) << "disabled until initialisation enables it";
  EXPECT_EQ(a->m_running.load(), 1);
  EXPECT_EQ(byte(0), 1);
  auto b = CreateReScanNotify("HotPlugAda", [&] { return QX_U8(++rescans); });
  EXPECT_EQ(byte(0), 2);
  b->close();  // while the listener sleeps
  EXPECT_EQ(byte(0), 1);
  b->close();
  EXPECT_EQ(byte(0), 1) << "a second close counts nothing";
}

TEST_F(Notify, AloneTheCycleEndsWithoutARescan) {
  std::atomic<int> rescans{0};
  auto a = notifier(rescans);
  // With the listener held, the open cycle can be read; otherwise a pass could end it between the
  // send and the checks.
  a->holdPasses(true);
  a->send(1);
  EXPECT_EQ(byte(3), 1);
  EXPECT_EQ(byte(1), 1) << "the sender counts itself done";
  a->holdPasses(false);
  ASSERT_TRUE(a->waitForPasses(1));
  EXPECT_TRUE(cycleOver(*a)) << "the next pass ends it";
  ASSERT_TRUE(a->waitForPasses(5));
  EXPECT_EQ(rescans.load(), 0);
}

TEST_F(Notify, TheOtherRescansOnceAndTheCycleEnds) {
  std::atomic<int> rescansA{0}, rescansB{0};
  auto a = notifier(rescansA);
  auto b = notifier(rescansB);
  // Two are attached, and the send makes the done count 1. The pass of b rescans and brings it to
  // 2 of 2, which closes the cycle.
  a->send(1);
  ASSERT_TRUE(b->waitForPasses(1));
  EXPECT_EQ(rescansB.load(), 1);
  EXPECT_TRUE(cycleOver(*b)) << "the pass that rescanned found everybody done";
  ASSERT_TRUE(a->waitForPasses(1));
  EXPECT_TRUE(cycleOver(*a)) << "the sender saw the cycle ended";
  ASSERT_TRUE(a->waitForPasses(5) && b->waitForPasses(5));
  EXPECT_EQ(rescansA.load(), 0);
  EXPECT_EQ(rescansB.load(), 1);
  EXPECT_EQ(byte(1), 0);
  EXPECT_EQ(b->m_not_temp_disable.load(), 1) << "listening again after the cycle";
}

TEST_F(Notify, SecondSendDuringAnOpenCycleDoesNothingAndADisabledListenerReactsWhenEnabled) {
  sandbox.platform().timing().rescanCycleTimeoutMs = 600000;  // the cycle stays open for this test
  std::atomic<int> rescansA{0}, rescansB{0};
  auto a = notifier(rescansA);
  auto b = notifier(rescansB);
  b->disable();
  a->send(1);
  // The 7 is a marker: a second send that really ran would turn it into 0.
  setByte(2, 7);  // every send clears byte 2
  ASSERT_TRUE(a->waitForPasses(5) && b->waitForPasses(5));
  a->send(1);
  EXPECT_EQ(byte(2), 7) << "a send while this process's cycle is open does nothing";
  EXPECT_EQ(byte(3), 1);
  EXPECT_EQ(rescansB.load(), 0);
  b->enable();
  ASSERT_TRUE(b->waitForPasses(1));
  EXPECT_EQ(rescansB.load(), 1) << "the first pass after enable";
  ASSERT_TRUE(a->waitForPasses(1));
  ASSERT_TRUE(cycleOver(*a) && cycleOver(*b));
  b->holdPasses(true);
  a->holdPasses(true);
  a->send(1);
  EXPECT_EQ(byte(2), 0) << "after the cycle a send starts the next one";
  b->holdPasses(false);
  a->holdPasses(false);
  ASSERT_TRUE(b->waitForPasses(1));
  EXPECT_EQ(rescansB.load(), 2);
}

TEST_F(Notify, SenderEndsACycleNobodyAnswers) {
  std::atomic<int> rescans{0};
  auto a = notifier(rescans);
  // Only the sender will report done, so the count stays at 1 of 2 and the time-out is the one way
  // left to end the cycle.
  setByte(0, 2);  // a process that died without closing still counts as attached
  a->send(1);
  ASSERT_TRUE(a->waitForPasses(timeoutPasses()));
  EXPECT_TRUE(cycleOver(*a)) << "the sender times the cycle out";
  a->holdPasses(true);
  a->send(1);
  EXPECT_EQ(byte(3), 1) << "and its next send is heard";
  a->holdPasses(false);
  ASSERT_TRUE(passUntil(*a, [&] { return cycleOver(*a); }));
}

TEST_F(Notify, SaturatedProcessCountStays) {
  // The count is one byte, so 255 + 1 would give 0 and make attached processes vanish. Once at 255
  // it may stand for more, so closing does not lower it either.
  setByte(0, 255);
  std::atomic<int> rescans{0};
  auto a = notifier(rescans);
  EXPECT_EQ(byte(0), 255) << "no wrap to 0";
  a->close();
  EXPECT_EQ(byte(0), 255) << "a saturated count no longer knows its processes";
}

// The whole lifecycle in two processes: B rescans once after A's QX_API_RescanAdapter.
class NotifyProcess : public ::testing::Test {
 protected:
  void SetUp() override { qx::lifecycleHooks() = qx::defaultLifecycleHooks(); }
  // Finalises even after a test that did so itself, so that a failed ASSERT, which leaves the body
  // early, still gives the library's objects back before the sandbox is checked.
  void TearDown() override {
    QX_API_Finalize();
    EXPECT_TRUE(sandbox.finishClean());
  }
  qxtest::IpcSandbox sandbox;
};

TEST_F(NotifyProcess, RescanInOneProcessMakesTheOtherRescanOnce) {
  Channel ready, counted, finish;
  Child b([&] {
    QX_API_Initialize();
    qx::QX_NOTIFY* listener = qx::currentAdapterManagement()->getScanner();
    ready.put();
    // Each failure in the child has its own exit code, 2, 3 or 4, which the parent's check for 0
    // then shows.
    if (!passUntil(*listener, [] { return QX_API_GetRescanCount(QX_FALSE) >= 1; })) return 2;
    if (!listener->waitForPasses(10)) return 4;  // room for a wrong second rescan
    counted.put(static_cast<unsigned char>(QX_API_GetRescanCount(QX_FALSE)));
    if (finish.get() < 0) return 3;
    QX_API_Finalize();
    return 0;
  });
  // B must be initialised and listening before the rescan below.
  ASSERT_EQ(ready.get(), 1);
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(QX_API_RescanAdapter(), 0);
  EXPECT_EQ(counted.get(), 1) << "the other process rescanned exactly once";
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), 1) << "and this one did not rescan again";
  qx::QX_NOTIFY* mine = qx::currentAdapterManagement()->getScanner();
  EXPECT_TRUE(passUntil(*mine, [&] { return mine->m_been_singed.load() == 0; })) << "the cycle ended";
  // B stays initialised until now, so its leaving cannot be what ended the cycle.
  finish.put();
  EXPECT_EQ(b.wait(), 0);
  QX_API_Finalize();
}

TEST_F(NotifyProcess, SwitchesActOnTheProcessNotifier) {
  qx::setCurrentAdapterManagement(nullptr);
  EXPECT_EQ(QX_NOTIFY_enable(), QX_STATUS_NOT_PERFORMED);
  EXPECT_EQ(QX_NOTIFY_disable(), QX_STATUS_NOT_PERFORMED);
  ASSERT_EQ(QX_API_Initialize(), 0);
  qx::QX_NOTIFY* n = qx::currentAdapterManagement()->getScanner();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->m_not_temp_disable.load(), 1) << "initialisation enables it";
  EXPECT_EQ(QX_NOTIFY_disable(), 0);
  EXPECT_EQ(n->m_not_temp_disable.load(), 0);
  EXPECT_EQ(QX_NOTIFY_enable(), 0);
  EXPECT_EQ(n->m_not_temp_disable.load(), 1);
  QX_API_Finalize();
  EXPECT_EQ(QX_NOTIFY_enable(), QX_STATUS_NOT_PERFORMED);
}

}  // namespace
}  // namespace notify_rescan_test
