// Events across processes on one emulated machine (the platform's shared
// mode: forked processes reach the parent's emulator, so its event queue
// drains once): every process receives each event once, one process's
// worker polls, a late joiner reads a fresh ring's history and nothing of a
// wrapped one, and killing the poller hands polling on.
#include <gtest/gtest.h>

#include <qxapi/api.h>
#include <qxapi/driver.h>
#include <qxapi/event.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "helpers/multiprocess.h"
#include "support/emulated_machine.h"

namespace event_shared_test {
namespace {

using qxtest::Channel;
using qxtest::Child;

// Reads events until @want have come (or a generous time has passed), then once more to see no repeat.
std::vector<QX_U16> readEvents(size_t want) {
  std::vector<QX_U16> codes;
  qxtest::eventually([&] {
    Event ev[16];
    QX_U8 n = 0;
    if (QX_EVT_GetEvent(0, 16, &n, ev) != 0) return false;
    for (QX_U8 i = 0; i < n; ++i) codes.push_back(ev[i].Code);
    return codes.size() >= want;
  });
  return codes;
}

// Nothing more arrives: a fetch of this process's own brings nothing new either.
bool nothingMore() {
  QX_EVT_FlushEvent(0);
  Event ev[16];
  QX_U8 n = 0xEE;
  return QX_EVT_GetEvent(0, 16, &n, ev) == 0 && n == 0;
}

std::vector<QX_U16> range(QX_U16 from, QX_U16 to) {
  std::vector<QX_U16> v;
  for (QX_U16 c = from; c < to; ++c) v.push_back(c);
  return v;
}

class EventShared : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sharing process serves from its own threads, so it forks while they run; the children then
    // start the library's threads, which these sanitizers' runtimes do not support (the thread one
    // refuses them, the address one's allocator can stay locked in the child).
    GTEST_SKIP() << "threads started after a fork from a threaded process";
#endif
    m.platform().makeDirectories("/tmp");
    a = &m.addAdapter(qxsim::NodeKind::Character);
    ASSERT_TRUE(m.platform().shareDevices());
  }
  void TearDown() override { QX_API_Finalize(); }

  void raise(QX_U16 from, QX_U16 to) {
    for (QX_U16 c = from; c < to; ++c) a->events().raise(9, c, 6, 0);
  }
  std::vector<qxsim::LoggedCommand> fetches() const {
    std::vector<qxsim::LoggedCommand> out;
    for (const auto& c : a->commandLog())
      if (c.cdb[0] == QX_CDB_EVENT) out.push_back(c);
    return out;
  }
  // The processes whose F4 fetches the log holds.
  std::set<pid_t> fetchers() const {
    std::set<pid_t> out;
    for (const auto& c : fetches()) out.insert(c.pid);
    return out;
  }

  // A process that starts the library, creates its event module (which
  // fetches at once; with @quiet nothing may be there to read) and then does what @body says.
  std::unique_ptr<Child> process(Channel& ready, const std::function<int()>& body, bool quiet = true) {
    return std::make_unique<Child>([&ready, body, quiet] {
      if (QX_API_Initialize() != 0) return 20;
      if (QX_EVT_FlushEvent(0) != 0) return 21;
      if (quiet && !nothingMore()) return 22;
      ready.put();
      const int rc = body();
      QX_API_Finalize();
      return rc;
    });
  }

  qxtest::EmulatedMachine m;
  qxsim::Adapter* a = nullptr;
};

TEST_F(EventShared, TwoProcessesEachReceiveEveryEventOnce) {
  Channel ready, go;
  auto body = [&] {
    if (go.get() < 0) return 2;
    if (readEvents(10) != range(0, 10)) return 3;
    return nothingMore() ? 0 : 4;
  };
  auto first = process(ready, body);
  auto second = process(ready, body);
  ASSERT_EQ(ready.get(), 1);
  ASSERT_EQ(ready.get(), 1);
  raise(0, 10);
  go.put();
  go.put();
  EXPECT_EQ(first->wait(), 0);
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(a->events().pending(), 0u);
  // Every fetch came from the two processes through the one emulator; the parent sent none.
  const std::set<pid_t> senders = fetchers();
  EXPECT_FALSE(senders.count(::getpid()));
  for (pid_t p : senders) EXPECT_TRUE(p == first->pid() || p == second->pid()) << p;
  const std::array<QX_U8, 16> fetch{QX_CDB_EVENT};
  for (const auto& c : fetches()) EXPECT_EQ(c.cdb, fetch);
}

TEST_F(EventShared, PeriodicFetchesComeFromOneProcesssWorker) {
  Channel ready, done;
  auto idle = [&] { return done.get() < 0 ? 2 : 0; };
  auto first = process(ready, idle);
  auto second = process(ready, idle);
  ASSERT_EQ(ready.get(), 1);
  ASSERT_EQ(ready.get(), 1);
  a->clearCommandLog();
  ASSERT_TRUE(qxtest::eventually([&] { return fetches().size() >= 5; }));
  const std::set<pid_t> senders = fetchers();
  EXPECT_EQ(senders.size(), 1u) << "one worker polls for the machine";
  EXPECT_TRUE(senders.count(first->pid()) || senders.count(second->pid()));
  done.put();
  done.put();
  EXPECT_EQ(first->wait(), 0);
  EXPECT_EQ(second->wait(), 0);
}

TEST_F(EventShared, ALateJoinerReadsAFreshRingsHistory) {
  Channel ready, done;
  raise(0, 10);
  auto first = process(
      ready, [&] { return done.get() < 0 ? 2 : 0; }, false);
  ASSERT_EQ(ready.get(), 1);  // its module fetched the 10 into the fresh ring
  EXPECT_EQ(a->events().pending(), 0u);
  Child late([&] {
    if (QX_API_Initialize() != 0) return 20;
    const std::vector<QX_U16> codes = readEvents(10);
    QX_API_Finalize();
    return codes == range(0, 10) ? 0 : 3;
  });
  EXPECT_EQ(late.wait(), 0);
  done.put();
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(EventShared, ALateJoinerReadsNothingOfAWrappedRing) {
  Channel ready, done, joined, raised;
  raise(0, 70);  // more than the ring's 64 entries
  auto first = process(
      ready, [&] { return done.get() < 0 ? 2 : 0; }, false);
  ASSERT_EQ(ready.get(), 1);
  ASSERT_TRUE(qxtest::eventually([&] { return a->events().pending() == 0; }))
      << "the poller drained them all";
  Child late([&] {
    if (QX_API_Initialize() != 0) return 20;
    Event ev[16];
    QX_U8 n = 0xEE;
    if (QX_EVT_GetEvent(0, 16, &n, ev) != 0 || n != 0) return 3;
    joined.put();
    if (raised.get() < 0) return 4;
    const std::vector<QX_U16> codes = readEvents(1);
    QX_API_Finalize();
    return codes == std::vector<QX_U16>{70} ? 0 : 5;
  });
  ASSERT_EQ(joined.get(), 1);
  raise(70, 71);
  raised.put();
  EXPECT_EQ(late.wait(), 0);
  done.put();
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(EventShared, KillingThePollerHandsPollingOn) {
  Channel ready, go;
  auto body = [&] {
    if (go.get() < 0) return 2;
    return readEvents(1) == std::vector<QX_U16>{5} ? 0 : 3;
  };
  auto first = process(ready, body);
  auto second = process(ready, body);
  ASSERT_EQ(ready.get(), 1);
  ASSERT_EQ(ready.get(), 1);
  a->clearCommandLog();
  ASSERT_TRUE(qxtest::eventually([&] { return fetches().size() >= 3; }));
  ASSERT_EQ(fetchers().size(), 1u);
  const bool firstPolls = fetchers().count(first->pid()) > 0;
  Child& poller = firstPolls ? *first : *second;
  Child& survivor = firstPolls ? *second : *first;
  poller.kill();
  EXPECT_EQ(poller.wait(), 128 + SIGKILL);
  a->clearCommandLog();
  ASSERT_TRUE(qxtest::eventually([&] { return fetches().size() >= 3; }));
  EXPECT_EQ(fetchers(), std::set<pid_t>{survivor.pid()}) << "the survivor's worker took polling over";
  raise(5, 6);
  go.put();
  EXPECT_EQ(survivor.wait(), 0);
}

}  // namespace
}  // namespace event_shared_test
