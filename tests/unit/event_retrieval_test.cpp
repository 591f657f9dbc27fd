// Event retrieval: the fetch command and its batches, what is stored in the
// shared ring, each process's read position, the registry and the statuses.
#include <gtest/gtest.h>

#include <qxapi/event.h>
#include <qxapi/status.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "function/event/eventModule.h"
#include "function/shareMemory/shareMemory.h"
#include "function/thread/thread.h"
#include "support/library_fixture.h"
#include "support/test_names.h"

namespace event_retrieval_test {
namespace {

using qxtest::LibraryTest;

// The worker never runs its period, so every fetch in a test is one the test caused.
class EventTest : public LibraryTest {
 protected:
  // Must run before a module is made, since the thread starter and the directory are needed at
  // that moment.
  void SetUp() override {
    LibraryTest::SetUp();
    // A starter that returns false runs nothing, so the module has no worker thread. The old
    // starter is kept so that TearDown() can put it back.
    previous = qx::setThreadStarter([](std::thread&, std::function<void()>) { return false; });
    // The ring lives in the machine's shared memory, whose key files are in /tmp.
    m.platform().makeDirectories("/tmp");
  }
  void TearDown() override {
    LibraryTest::TearDown();
    // The triggers are global, and the trigger tests store lambdas that refer to local variables
    // of the test body. Left in place, they would be called with dangling references by a later
    // test.
    qx::diskSettingTriggers() = {};
    qx::setThreadStarter(previous);
  }

  size_t fetches(qxsim::Adapter& a) const { return a.commandCount(QX_CDB_EVENT, 0); }

  // Reads in batches of eight until one comes back short. Ten events take two calls (8 and 2) and
  // sixteen take three (8, 8 and 0). Reading does not fetch from the adapter, except that the
  // first call for an adapter makes the module, which fetches once.
  std::vector<Event> readAll(QX_U8 id = 0) {
    std::vector<Event> out;
    for (;;) {
      Event batch[8];
      // A count no call here can return, so a call that leaves it unwritten is noticed.
      QX_U8 n = 0xEE;
      EXPECT_EQ(QX_EVT_GetEvent(id, 8, &n, batch), QX_STATUS_SUCCESS);
      out.insert(out.end(), batch, batch + n);
      if (n < 8) return out;
    }
  }

  qx::ThreadStarter previous;
};

TEST_F(EventTest, FetchCommandIsF4WithZerosAndReads388Bytes) {
  qxsim::Adapter& a = startOne();
  ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
  const auto log = a.commandLog();
  // Two commands from a single call: making the module fetches once, and the flush that caused it
  // fetches again.
  ASSERT_EQ(log.size(), 2u) << "the module's first fetch, then the flush";
  for (const auto& c : log) {
    std::array<QX_U8, 16> expected{};
    expected[0] = 0xF4;
    EXPECT_EQ(c.cdb, expected);
    EXPECT_EQ(c.length, 388u);
    EXPECT_EQ(c.direction, QX_DATA_IN);
  }
}

TEST_F(EventTest, EventsComeBackWithEveryField) {
  qxsim::Adapter& a = startOne();
  a.events().setClock(1449219901);
  // Raised before any module exists. The first QX_EVT_GetEvent() makes one, and its first fetch
  // brings both events in without a flush.
  const QX_U32 seq = a.events().raise(2, 36, 3, 5, {0x28, 3, 0x11, 0}, {0x70, 0x00, 0x03});
  a.events().raise(1, 4, 2, 1);
  Event e[4];
  // Marks the whole output, so the checks below can tell a field that was written with zero from
  // one that was not written.
  std::memset(e, 0x5A, sizeof e);
  QX_U8 n = 0;
  ASSERT_EQ(QX_EVT_GetEvent(0, 4, &n, e), QX_STATUS_SUCCESS);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(e[0].Class, 2);
  EXPECT_EQ(e[0].Code, 36);
  EXPECT_EQ(e[0].TimeStamp, 1449219901u);
  EXPECT_EQ(e[0].DeviceID, 5);
  EXPECT_EQ(e[0].Severity, 3);
  EXPECT_EQ(e[0].AdapterID, 0);
  EXPECT_EQ(e[0].SequenceNo, seq);
  QX_U32 params[4];
  std::memcpy(params, reinterpret_cast<const QX_U8*>(&e[0]) + offsetof(Event, Params), sizeof params);
  EXPECT_EQ(params[0], 0x28u);
  EXPECT_EQ(params[3], 0u);
  EXPECT_EQ(e[0].SenseDataLength, 3);
  // Three sense bytes were sent, yet the full field of 30 is written, with zeros after them.
  EXPECT_EQ(std::vector<QX_U8>(e[0].SenseData, e[0].SenseData + 30),
            (std::vector<QX_U8>{0x70, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(e[1].Class, 1);
  EXPECT_EQ(e[1].SequenceNo, seq + 1);
  EXPECT_EQ(e[1].SenseDataLength, 0);
  EXPECT_EQ(e[1].SenseData[0], 0x5A) << "without sense the field is not written";
  EXPECT_EQ(e[2].Class, 0x5A5A) << "nothing beyond the count";
  // Read once: the next call has nothing new.
  ASSERT_EQ(QX_EVT_GetEvent(0, 4, &n, e), QX_STATUS_SUCCESS);
  EXPECT_EQ(n, 0);
}

TEST_F(EventTest, ReqCountLimitsTheReadAndZeroReadsNothing) {
  qxsim::Adapter& a = startOne();
  for (int i = 0; i < 3; ++i) a.events().raise(9, static_cast<QX_U16>(i), 4, 0);
  Event e[3];
  QX_U8 n = 0xEE;
  // Asking for nothing succeeds, sets the count to 0 and must not move the read position: the
  // three events are still there for the next two reads.
  ASSERT_EQ(QX_EVT_GetEvent(0, 0, &n, e), QX_STATUS_SUCCESS);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(QX_EVT_GetEvent(0, 2, &n, e), QX_STATUS_SUCCESS);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(QX_EVT_GetEvent(0, 3, &n, e), QX_STATUS_SUCCESS);
  ASSERT_EQ(n, 1);
  // The third event raised, which shows that the second read went on where the first one stopped.
  EXPECT_EQ(e[0].Code, 2);
}

struct BatchCase {
  std::string what;
  int events;
  bool stuck;
  size_t expectedFetches;  // by one flush
};

class EventBatches : public EventTest, public ::testing::WithParamInterface<BatchCase> {};

// A batch holds up to six records, and a full one leads to another fetch. Six events therefore
// take two fetches, the second of them empty, and twelve take three.
TEST_P(EventBatches, FetchRepeatsWhileBatchesAreFull) {
  const BatchCase& c = GetParam();
  qxsim::Adapter& a = startOne();
  ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);  // the module exists
  for (int i = 0; i < c.events; ++i) a.events().raise(9, 0, 4, 0);
  // Switched on after the first flush, so that making the module does not run into it.
  a.events().setStuckFull(c.stuck);
  // Drops the fetches made so far; the count below belongs to the next flush alone.
  a.clearCommandLog();
  ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
  EXPECT_EQ(fetches(a), c.expectedFetches);
  a.events().setStuckFull(false);
}

const BatchCase kBatchCases[] = {
    {"five events one fetch", 5, false, 1},
    {"six events a second fetch", 6, false, 2},
    {"twelve events a third fetch", 12, false, 3},
    {"no events one fetch", 0, false, 1},
    {"a long log drains in one fetch", 100, false, 17},
    {"stuck adapter stops after a log's worth of batches", 0, true, qx::kEventDrainBatches},
};
INSTANTIATE_TEST_SUITE_P(Fetch, EventBatches, ::testing::ValuesIn(kBatchCases), qxtest::NamedByWhat());

struct RecordCase {
  std::string what;
  QX_U32 stamp;
  QX_U8 severity;
  // The class is in the upper 16 bits and the code in the lower ones: 0x20001 is class 2, code 1,
  // and 0x2003B is class 2, code 59.
  QX_U32 eventId;
  bool stored;
};

class EventRecords : public EventTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(EventRecords, OnlyValidRecordsAreStored) {
  const RecordCase& c = GetParam();
  qxsim::Adapter& a = startOne();
  DriverEvent_V2 r;
  std::memset(&r, 0, sizeof r);
  r.Event.TimeStamp = c.stamp;
  r.Event.Severity = c.severity;
  r.Event.EventID = c.eventId;
  r.Event.SequenceNo = 77;
  a.events().inject(r);
  // Makes the module, whose first fetch takes in the injected record.
  const auto got = readAll();
  ASSERT_EQ(got.size(), c.stored ? 1u : 0u);
  if (c.stored) {
    EXPECT_EQ(got[0].SequenceNo, 77u);
  }
}

// The rows sit on both sides of each limit: a stamp must be above 30 and a severity from 1 to 7.
// Class 2, code 59 is dropped although its stamp and severity are valid.
const RecordCase kRecordCases[] = {
    {"stamp 31 is stored", 31, 3, 0x20001, true},     {"stamp 30 is not", 30, 3, 0x20001, false},
    {"stamp 0 is not", 0, 3, 0x20001, false},         {"severity 0 is not", 1000, 0, 0x20001, false},
    {"severity 1 is stored", 1000, 1, 0x20001, true}, {"severity 7 is stored", 1000, 7, 0x20001, true},
    {"severity 8 is not", 1000, 8, 0x20001, false},   {"spare used is not", 1000, 3, 0x2003B, false},
    {"class 13 is stored", 1000, 3, 0xD0000, true},
};
INSTANTIATE_TEST_SUITE_P(Validity, EventRecords, ::testing::ValuesIn(kRecordCases), qxtest::NamedByWhat());

TEST_F(EventTest, AdapterWithoutSenseSendsRecords32BytesApart) {
  qxsim::AdapterDescription d;
  // Without this feature the records carry no sense data and lie closer together.
  d.advancedFeatures &= ~QX_ADV_EVENT_SENSE;
  qxsim::Adapter& a = startOne(d);
  // Two events are needed: the first is found with any spacing, but the second is read correctly
  // only if the step between records is right.
  a.events().raise(2, 1, 4, 3, {}, {0x11, 0x22});
  a.events().raise(2, 0, 4, 4, {}, {0x33});
  const auto got = readAll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].DeviceID, 3);
  EXPECT_EQ(got[1].DeviceID, 4);
  EXPECT_EQ(got[1].Code, 0);
  EXPECT_EQ(got[0].SenseDataLength, 0) << "the entry keeps its length";
}

TEST_F(EventTest, SenseLongerThanTheFieldIsStoredAs30) {
  qxsim::Adapter& a = startOne();
  DriverEvent_V2 r;
  std::memset(&r, 0, sizeof r);
  r.Event.TimeStamp = 1000;
  r.Event.Severity = 2;
  // Longer than the 30-byte field. The stored length must be reduced too, since readers use it to
  // walk through the sense bytes.
  r.SenseDataLength = 40;
  for (QX_U8 i = 0; i < 30; ++i) r.SenseData[i] = static_cast<QX_U8>(i + 1);
  a.events().inject(r);
  const auto got = readAll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SenseDataLength, 30);
  EXPECT_EQ(got[0].SenseData[29], 30);
}

TEST_F(EventTest, FailedFetchStoresNothingAndTheNextOneDoes) {
  qxsim::Adapter& a = startOne();
  ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
  a.events().raise(9, 3, 4, 0);
  // Takes effect for one command, so the second flush below succeeds.
  a.overrideStatus(QX_CDB_EVENT, 0, 0x22);
  EXPECT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS) << "a fetch done, whatever the adapter said";
  // The adapter still holds the event after the failed fetch, so nothing is lost and the next
  // flush delivers it.
  EXPECT_EQ(a.events().pending(), 1u);
  const auto got = readAll();  // no fetch on read
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
  EXPECT_EQ(readAll().size(), 1u);
}

// A damaged block: the ring index and an entry's sense length out of range.
TEST_F(EventTest, DamagedBlockIsReadWithinItsBounds) {
  qxsim::Adapter& a = startOne();
  ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
  // Attaches to the same shared block as the module, by name and size, so the test can damage it
  // from outside.
  auto holder = qx::MemoryFunctionClass("eventCache0", sizeof(qx::EventCacheBlock));
  auto* block = static_cast<qx::EventCacheBlock*>(holder->getMemory());
  QX_U16 index = 200;
  // Copied as bytes because the index need not be aligned inside the block.
  std::memcpy(&block->iEventIndex, &index, sizeof index);
  EXPECT_TRUE(readAll().empty());
  std::memcpy(&index, &block->iEventIndex, sizeof index);
  EXPECT_EQ(index, 0) << "reset under the lock";
  a.events().raise(9, 5, 4, 0, {}, {1, 2, 3});
  ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
  // Entry 0 is where the event landed after the index was reset. Its true length was 3; the reader
  // must cut 250 down to 30 and not copy beyond the field.
  block->EventData[0].SenseDataLength = 250;
  const auto got = readAll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SenseDataLength, 30);
  // The writer, too, starts over at 0 from a damaged index.
  index = 999;
  std::memcpy(&block->iEventIndex, &index, sizeof index);
  a.events().raise(9, 6, 4, 0);
  ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
  std::memcpy(&index, &block->iEventIndex, sizeof index);
  // The event went into entry 0 and the index moved on by one.
  EXPECT_EQ(index, 1);
  EXPECT_EQ(block->EventData[0].Event.EventID, 0x90006u);
}

// A reader the ring went round starts again at the oldest entry left and counts what it lost; one a whole
// ring behind reads the whole ring.
TEST_F(EventTest, ReaderTheRingWentRoundResumesAtTheOldestAndCountsWhatItLost) {
  qxsim::Adapter& a = startOne();
  ASSERT_TRUE(readAll().empty());  // the module reads from here on
  QX_U32 lost = 0xEE;
  ASSERT_EQ(QX_EVT_GetLostCount(0, &lost), QX_STATUS_SUCCESS);
  EXPECT_EQ(lost, 0u);
  auto raise = [&](int n, QX_U16 code) {
    for (int i = 0; i < n; ++i) a.events().raise(9, code, 4, static_cast<QX_U16>(i));
    ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
  };
  raise(70, 1);
  std::vector<Event> got = readAll();
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front().DeviceID, 6);
  EXPECT_EQ(got.back().DeviceID, 69);
  ASSERT_EQ(QX_EVT_GetLostCount(0, &lost), QX_STATUS_SUCCESS);
  EXPECT_EQ(lost, 6u);
  raise(64, 2);
  got = readAll();
  ASSERT_EQ(got.size(), 64u) << "exactly a ring behind";
  EXPECT_EQ(got.front().Code, 2);
  EXPECT_EQ(got.front().DeviceID, 0);
  ASSERT_EQ(QX_EVT_GetLostCount(0, &lost), QX_STATUS_SUCCESS);
  EXPECT_EQ(lost, 6u);
  // Round and round: 64 x 100 events later (the ring's laps count far beyond that) the count still holds.
  for (int lap = 0; lap < 100; ++lap) raise(64, 3);
  got = readAll();
  EXPECT_EQ(got.size(), 64u);
  ASSERT_EQ(QX_EVT_GetLostCount(0, &lost), QX_STATUS_SUCCESS);
  EXPECT_EQ(lost, 6u + 99u * 64u);
}

// The worker's wait: short after a fetch that stored events, shorter still while more than a quarter ring
// comes a wait, doubling after each fetch that stored none, until it is the worker's period again.
TEST_F(EventTest, WorkerWaitsShortWhileEventsComeAndLongerAfter) {
  qxsim::Adapter& a = startOne();
  ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
  qx::EventFunctionModule* module = qx::EventManagement_getEvent(0);
  auto fetchAfter = [&](int events) {
    for (int i = 0; i < events; ++i) a.events().raise(9, 1, 4, 0);
    return qx::pacedReadEvent(module);
  };
  std::vector<unsigned> waits;
  for (int events : {1, 1, 64, 64, 64, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
    waits.push_back(fetchAfter(events));
  EXPECT_EQ(waits, (std::vector<unsigned>{10, 10, 2, 1, 1, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048,
                                          4096, 0}));
}

struct JoinCase {
  std::string what;
  int before;    // events in the ring when the second module joins
  size_t reads;  // what the joiner reads of them
};

class EventJoin : public EventTest, public ::testing::WithParamInterface<JoinCase> {};

// A module made while another holder keeps the ring is a late joiner.
TEST_P(EventJoin, LateJoinerStartsAtTheRightEntry) {
  const JoinCase& c = GetParam();
  qxsim::Adapter& a = startOne();
  // Keeps the shared ring alive while the module is torn down below; the new module then finds a
  // ring already in use and not a fresh one.
  auto keeper = qx::MemoryFunctionClass("eventCache0", sizeof(qx::EventCacheBlock));
  for (int i = 0; i < c.before; ++i) {
    a.events().raise(9, 1, 4, 0);
    // Flushes after each sixth event, one full batch. Of 70 events 66 are fetched here and the
    // last 4 by the flush after the loop.
    if (i % 6 == 5) {
      ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
    }
  }
  ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
  // Drops the module together with its read position, so the next read makes a new one that has to
  // choose where to start.
  qx::EventManagement_destructor();
  EXPECT_EQ(readAll().size(), c.reads);
  // Whatever the joiner made of the old entries, an event that arrives after it joined must be
  // read exactly once.
  a.events().raise(9, 2, 4, 0);
  ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
  const auto later = readAll();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Code, 2);
}

// Ten events leave the ring unwrapped, so its history is complete and is read from the beginning.
// After 70 the oldest entries are overwritten, and the joiner starts behind the newest one.
const JoinCase kJoinCases[] = {
    {"fresh ring of ten reads its history", 10, 10},
    {"wrapped ring reads nothing of it", 70, 0},
};
INSTANTIATE_TEST_SUITE_P(Join, EventJoin, ::testing::ValuesIn(kJoinCases), qxtest::NamedByWhat());

TEST_F(EventTest, StatusesWithoutAModule) {
  qx::setCurrentAdapterManagement(nullptr);  // as loaded
  QX_U8 n = 0xEE;
  Event e[2];
  Event_Message msgs[2];
  EXPECT_EQ(QX_EVT_GetEvent(0, 2, &n, e), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_NOT_PERFORMED);
  n = 0xEE;
  EXPECT_EQ(QX_EVT_GetEventMessage(0, 2, &n, msgs), QX_STATUS_SUCCESS);
  EXPECT_EQ(n, 0);
  QX_U32 lost = 0xEE;
  EXPECT_EQ(QX_EVT_GetLostCount(0, &lost), QX_STATUS_NO_ADAPTER);
  startOne();
  EXPECT_EQ(QX_EVT_GetLostCount(9, &lost), QX_STATUS_FAILURE);
  EXPECT_EQ(QX_EVT_GetLostCount(0, nullptr), QX_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(QX_EVT_GetLostCount(0, &lost), QX_STATUS_SUCCESS);
  EXPECT_EQ(lost, 0u) << "no reader, nothing lost";
  EXPECT_FALSE(qx::EventManagement_hasModule(0)) << "asking makes no module";
  EXPECT_EQ(QX_EVT_GetEvent(9, 2, &n, e), QX_STATUS_FAILURE);
  EXPECT_EQ(QX_EVT_FlushEvent(9), QX_STATUS_NOT_PERFORMED);
  EXPECT_EQ(QX_EVT_GetEvent(0, 2, &n, e), QX_STATUS_SUCCESS);
  EXPECT_TRUE(qx::EventManagement_hasModule(0));
  ASSERT_EQ(QX_API_Finalize(), 0);
  EXPECT_FALSE(qx::EventManagement_hasModule(0)) << "finalisation tears the module down";
  EXPECT_EQ(QX_EVT_GetEvent(0, 2, &n, e), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_NOT_PERFORMED);
  EXPECT_FALSE(qx::EventManagement_hasModule(0)) << "no module after finalisation";
}

TEST_F(EventTest, ModuleForANumberWithoutAdapterFetchesNothing) {
  qxsim::Adapter& a = startOne();
  ASSERT_EQ(QX_EVT_FlushEvent(3), QX_STATUS_SUCCESS);
  EXPECT_EQ(fetches(a), 0u);
  QX_U8 n = 0xEE;
  Event e[2];
  EXPECT_EQ(QX_EVT_GetEvent(3, 2, &n, e), QX_STATUS_SUCCESS);
  EXPECT_EQ(n, 0);
}

TEST_F(EventTest, MessagesAreAtMostOneFewerThanAskedAndContinue) {
  qxsim::Adapter& a = startOne();
  for (int i = 0; i < 10; ++i) a.events().raise(9, static_cast<QX_U16>(i), 4, 0);
  Event_Message msgs[3];
  QX_U8 n = 0;
  // Room for three gives two messages, and room for one gives none. The unread events stay in
  // place, as the read of code 2 at the end shows.
  ASSERT_EQ(QX_EVT_GetEventMessage(0, 3, &n, msgs), QX_STATUS_SUCCESS);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(msgs[0].msg, "Battery present");
  EXPECT_STREQ(msgs[1].msg, "Battery not present");
  for (QX_U8 req : {0, 1}) {
    ASSERT_EQ(QX_EVT_GetEventMessage(0, req, &n, msgs), QX_STATUS_SUCCESS);
    EXPECT_EQ(n, 0);
  }
  Event e[1];
  ASSERT_EQ(QX_EVT_GetEvent(0, 1, &n, e), QX_STATUS_SUCCESS);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(e[0].Code, 2) << "messages and events share one read position";
}

struct TriggerCase {
  std::string what;
  QX_U16 code;
  bool ownSettings;
  const char* expected;  // "" when nothing is called
};

class EventTriggers : public EventTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(EventTriggers, DiskEventsReachTheDiskSettings) {
  const TriggerCase& c = GetParam();
  std::string calls;
  // Appends to the string, so a trigger that fires twice, or both triggers firing, would fail the
  // comparison as well.
  qx::diskSettingTriggers().newDiskSetting = [&](qx::AdapterData*, QX_U16 d) {
    calls += "new " + std::to_string(d);
  };
  qx::diskSettingTriggers().removeDiskSetting = [&](qx::AdapterData*, QX_U16 d) {
    calls += "remove " + std::to_string(d);
  };
  qxsim::AdapterDescription d;
  if (c.ownSettings) d.advancedFeatures |= QX_ADV_OWN_SETTINGS;
  qxsim::Adapter& a = startOne(d);
  a.events().raise(2, c.code, 4, 6);
  // The triggers run while events are fetched, not when they are read; no read is needed here.
  ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
  EXPECT_EQ(calls, c.expected);
}

const TriggerCase kTriggerCases[] = {
    {"plugged adds", 1, false, "new 6"},
    {"code 7 adds", 7, false, "new 6"},
    {"unplugged removes", 0, false, "remove 6"},
    {"set down removes", 2, false, "remove 6"},
    {"code 8 removes", 8, false, "remove 6"},
    {"other code nothing", 3, false, ""},
    {"adapter keeping its settings nothing", 1, true, ""},
};
INSTANTIATE_TEST_SUITE_P(Triggers, EventTriggers, ::testing::ValuesIn(kTriggerCases), qxtest::NamedByWhat());

TEST_F(EventTest, ThreadsMakeOneModulePerAdapter) {
  qxsim::Adapter& a = startOne();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      Event e[2];
      QX_U8 n = 0;
      for (int i = 0; i < 20; ++i) {
        QX_EVT_GetEvent(0, 2, &n, e);
        QX_EVT_FlushEvent(0);
      }
    });
  for (auto& t : threads) t.join();
  a.clearCommandLog();
  Event none;
  QX_U8 n = 0;
  ASSERT_EQ(QX_EVT_GetEvent(0, 0, &n, &none), QX_STATUS_SUCCESS);
  EXPECT_EQ(fetches(a), 0u) << "the module exists: no creation fetch";
}

// The worker of the module fetches on its own.
TEST_F(LibraryTest, EventWorkerFetchesPeriodically) {
  m.platform().makeDirectories("/tmp");
  qxsim::Adapter& a = startOne();
  // Makes the module and with it the worker, since this test keeps the real thread starter.
  ASSERT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
  a.hold(QX_CDB_EVENT, 0);
  // The test sends no command after the hold, so a fetch that gets caught can only come from the
  // worker.
  EXPECT_TRUE(a.waitUntilHeld(QX_CDB_EVENT, 0));
  // Lets the caught fetch finish, so the worker is not left blocked when the fixture is torn down.
  a.release(QX_CDB_EVENT, 0);
}

}  // namespace
}  // namespace event_retrieval_test
