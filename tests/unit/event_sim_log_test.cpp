// The emulated adapter's event log: numbering, the clock, the batch of a fetch
// and the lost-events record beyond its capacity.
#include <gtest/gtest.h>

#include <qxapi/driver.h>
#include <qxapi/event.h>

#include <cstring>
#include <vector>

#include "qxsim/adapter.h"

namespace event_sim_log_test {
namespace {

// Copies the value out byte by byte, so the record needs no particular alignment. The offset is
// taken from DriverEvent but applied to the V2 record, which works only while the event sits at
// the very start of DriverEvent_V2. The index is not checked.
QX_U32 paramOf(const DriverEvent_V2& r, int i) {
  QX_U32 v;
  std::memcpy(&v, reinterpret_cast<const QX_U8*>(&r) + offsetof(DriverEvent, Params) + 4 * i, sizeof v);
  return v;
}

TEST(SimEventLog, NumbersRiseAndStampsFollowTheClock) {
  qxsim::EventLog log;
  log.setClock(1000);
  EXPECT_EQ(log.raise(2, 1, 4, 3), 1u);
  log.advance(5);
  EXPECT_EQ(log.raise(2, 0, 4, 3, {7, 8, 9, 10}, {0xAA}), 2u);
  const auto batch = log.drain();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].Event.TimeStamp, 1000u);
  EXPECT_EQ(batch[1].Event.TimeStamp, 1005u);
  // The class fills the upper 16 bits and the code the lower ones, so class 2 with code 0 gives
  // 0x20000.
  EXPECT_EQ(batch[1].Event.EventID, 0x20000u);
  EXPECT_EQ(paramOf(batch[1], 3), 10u);
  EXPECT_EQ(batch[1].SenseDataLength, 1);
  EXPECT_EQ(log.lastDelivered(), 2u);
}

TEST(SimEventLog, FetchDrainsAtMostSix) {
  qxsim::EventLog log;
  for (int i = 0; i < 8; ++i) log.raise(9, 0, 4, 0);
  EXPECT_EQ(log.drain().size(), 6u);
  EXPECT_EQ(log.drain().size(), 2u);
  EXPECT_TRUE(log.drain().empty());
}

TEST(SimEventLog, BeyondCapacityTheLostRecordComesFirst) {
  qxsim::EventLog log;
  for (int i = 0; i < 6; ++i) log.raise(9, 0, 4, 0);
  ASSERT_EQ(log.drain().size(), 6u);                     // 1-6 delivered
  const size_t raised = qxsim::EventLog::kCapacity + 2;  // 7 to 6 + raised
  for (size_t i = 0; i < raised; ++i) log.raise(9, 1, 4, 0);
  EXPECT_EQ(log.pending(), qxsim::EventLog::kCapacity);
  const auto batch = log.drain();
  ASSERT_EQ(batch.size(), 6u);
  EXPECT_EQ(batch[0].Event.EventID, 0xFFFFu) << "class 0 code 65535";
  EXPECT_EQ(paramOf(batch[0], 2), 6u) << "the last sequence number delivered";
  // kCapacity - 1 real events kept, from 10 on; the lost record stands in for 9.
  EXPECT_EQ(batch[0].Event.SequenceNo, 9u);
  EXPECT_EQ(batch[1].Event.SequenceNo, 10u);
}

TEST(SimEventFetch, AnswersRecordsApartByTheSenseFeature) {
  for (bool sense : {true, false}) {
    qxsim::AdapterDescription d;
    if (!sense) d.advancedFeatures &= ~QX_ADV_EVENT_SENSE;
    qxsim::Adapter a(0, qxsim::NodeKind::Character, d);
    a.events().raise(2, 1, 4, 3);
    a.events().raise(2, 0, 4, 4);
    EventRequest_V2 r;
    // A non-zero fill means the count and the records checked below must have been written by the
    // fetch.
    std::memset(&r, 0xEE, sizeof r);
    const QX_U8 cdb[16] = {QX_CDB_EVENT};
    ASSERT_EQ(a.run(cdb, &r, sizeof r, QX_DATA_IN, qxsim::NodeKind::Character), 0);
    EXPECT_EQ(r.Count, 2);
    // The second record is found by byte offset, because the distance between records depends on
    // the adapter's feature bit and not on a C++ array type.
    const size_t stride = sense ? 64 : 32;
    DriverEvent second;
    std::memcpy(&second, r.Events + stride, sizeof second);
    EXPECT_EQ(second.DeviceID, 4) << (sense ? "64" : "32") << " bytes apart";
    EXPECT_EQ(second.SequenceNo, 2u);
  }
}

TEST(SimEventFetch, RefusesACommandBlockWithOtherBytes) {
  qxsim::Adapter a(0, qxsim::NodeKind::Character, {});
  a.events().raise(2, 1, 4, 3);
  EventRequest_V2 r{};
  QX_U8 cdb[16] = {QX_CDB_EVENT};
  // The command block is otherwise the accepted one from the test above, so this single byte is
  // what causes the refusal.
  cdb[5] = 1;
  EXPECT_NE(a.run(cdb, &r, sizeof r, QX_DATA_IN, qxsim::NodeKind::Character), 0);
  EXPECT_EQ(a.events().pending(), 1u) << "a refused fetch drains nothing";
}

}  // namespace
}  // namespace event_sim_log_test
