// List and by-ID requests through the paged and fixed-record packages.
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include <qxapi/request.h>
#include <qxapi/status.h>

#include "support/library_fixture.h"

namespace package_test {
namespace {

using qxsim::AdapterDescription;
using qxsim::NodeKind;

constexpr QX_U8 kGroup = 0xF3;
constexpr QX_U8 kSub = 0x00;

// A record of @size bytes that names its position.
std::vector<uint8_t> record(size_t size, uint16_t position) {
  // The first two bytes hold the whole position and the rest repeat its low byte, so position 258
  // is filled with 2. The size must be at least 2.
  std::vector<uint8_t> r(size, static_cast<uint8_t>(position));
  std::memcpy(r.data(), &position, sizeof position);
  return r;
}

// start() and request() work as a pair: the first sets up an adapter that answers kGroup/kSub with
// numbered records, the second sends one request to it and leaves the answer in the caller's
// buffer.
class Packages : public qxtest::LibraryTest {
 protected:
  qxsim::Adapter& start(AdapterDescription d, size_t recordSize, size_t records) {
    qxsim::Adapter& a = m.addAdapter(NodeKind::Character, d);
    std::vector<std::vector<uint8_t>> list;
    for (size_t i = 0; i < records; ++i) list.push_back(record(recordSize, static_cast<uint16_t>(i)));
    // The list is registered before initialisation, and the log is cleared after it, so a test
    // finds just its own request in the log.
    a.addListCommand(kGroup, kSub, recordSize, list);
    EXPECT_EQ(QX_API_Initialize(), 0);
    a.clearCommandLog();
    return a;
  }
  // Sends a request for @count records of @recordSize bytes.
  QX_U8 request(std::vector<uint8_t>& buf, QX_U8 type, QX_U16 start, QX_U16 count, QX_U32 recordSize) {
    // The buffer has room for the header and all requested records. The 0xEE filling keeps bytes
    // that nobody wrote from looking like a returned record.
    buf.assign(sizeof(RequestHeader) + size_t{count} * recordSize, 0xEE);
    RequestHeader h{};
    h.requestType = type;
    h.startingIndexOrId = start;
    h.numRequested = count;
    std::memcpy(buf.data(), &h, sizeof h);
    // Just the first two bytes are set here. What the log shows in bytes 2 and 15 was therefore
    // put there by the package.
    QX_U8 cdb[16] = {kGroup, kSub};
    return qx::inter_SendRequest(adapter(0), buf.data(), static_cast<QX_U32>(buf.size()), cdb, recordSize);
  }
  static RequestHeader headerOf(const std::vector<uint8_t>& buf) {
    RequestHeader h;
    std::memcpy(&h, buf.data(), sizeof h);
    return h;
  }
  // A size of 0 selects the fixed-record package and other sizes the paged one. A
  // logicalDriverMode of 0 stands for an adapter without RAID.
  static AdapterDescription buffer(QX_U16 kib, QX_U16 logicalDriverMode = 0xBF) {
    AdapterDescription d;
    d.maxBufferSize = kib;
    d.logicalDriverMode = logicalDriverMode;
    return d;
  }
};

TEST_F(Packages, PagedRequestIsFittedToTheTransferLimit) {
  qxsim::Adapter& a = start(buffer(2), 248, 40);
  std::vector<uint8_t> buf;
  // The caller asks for 32 records, but the limit is 2048 - 65 = 1983 bytes. Less the 16-byte
  // header that leaves 1967, room for 7 records of 248, and 16 + 7 x 248 = 1752 bytes are sent.
  // The header in the buffer is rewritten to 7, so callers must read it back.
  ASSERT_EQ(request(buf, QX_REQUEST_LIST, 0, 32, 248), 0);
  RequestHeader h = headerOf(buf);
  EXPECT_EQ(h.numRequested, 7) << "(2 x 1024 - 65 - 16) / 248";
  EXPECT_EQ(h.numReturned, 7);
  EXPECT_EQ(h.nextStartingIndex, 7);
  auto log = a.commandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].length, 1752u);
  EXPECT_EQ(log[0].cdb[15], 1) << "the buffer begins with a header";
  EXPECT_EQ(log[0].direction, QX_DATA_BOTH);
}

TEST_F(Packages, PagedRequestWithinTheLimitIsUnchanged) {
  qxsim::Adapter& a = start(buffer(64), 248, 40);
  std::vector<uint8_t> buf;
  ASSERT_EQ(request(buf, QX_REQUEST_LIST, 0, 32, 248), 0);
  EXPECT_EQ(headerOf(buf).numRequested, 32);
  // 7952 bytes are far below the limit of 65471 for 64 KiB, so the full count goes out.
  EXPECT_EQ(a.commandLog().at(0).length, 16u + 32 * 248);
}

// A firmware that claims more entries than the request had room for, or rewrites the room (found by
// fuzzing the lists): the caller sees its own room and at most that many entries, so no list reads past
// the caller's buffer; the rest of the answer stays.
TEST_F(Packages, PagedAnswerCountNeverExceedsTheRoom) {
  qxsim::Adapter& a = start(buffer(64), 8, 3);
  const struct { QX_U16 returned, requested; } answers[] = {{4, 3}, {0xFFFF, 3}, {2, 0}, {5, 0xFFFF}};
  for (const auto& answer : answers) {
    a.registerCommand(kGroup, kSub, [answer](qxsim::Adapter&, qxsim::Command& c) {
      RequestHeader h;
      std::memcpy(&h, c.data, sizeof h);
      h.numReturned = answer.returned;
      h.numRequested = answer.requested;
      h.nextStartingIndex = 9;
      std::memcpy(c.data, &h, sizeof h);
      return uint8_t{0};
    });
    std::vector<uint8_t> buf;
    ASSERT_EQ(request(buf, QX_REQUEST_LIST, 0, 3, 8), 0);
    const RequestHeader h = headerOf(buf);
    EXPECT_EQ(h.numRequested, 3) << answer.returned << " of " << answer.requested;
    EXPECT_EQ(h.numReturned, std::min<QX_U16>(answer.returned, 3))
        << answer.returned << " of " << answer.requested;
    EXPECT_EQ(h.nextStartingIndex, 9);
  }
}

TEST_F(Packages, SmallestBufferWithoutRaid) {
  start(buffer(1, 0), 248, 40);  // not raised to 2 without RAID: limit 959
  std::vector<uint8_t> buf;
  ASSERT_EQ(request(buf, QX_REQUEST_LIST, 0, 10, 248), 0);
  // (959 - 16) / 248 is 3 after rounding down. A buffer raised to 2 KiB would have allowed 7 of
  // the 10.
  EXPECT_EQ(headerOf(buf).numRequested, 3);
}

TEST_F(Packages, WalkingAListPageByPageGivesEveryRecordOnce) {
  start(buffer(2), 248, 40);
  std::vector<uint16_t> seen;
  QX_U16 next = 0;
  std::vector<uint8_t> buf;
  // Each page returns 7 of the 32 requested, so the walk starts at 0, 7, 14, 21, 28 and 35, and
  // the last page holds 5. Going on from nextStartingIndex, and not from the count asked for, is
  // what avoids gaps.
  while (next != QX_NO_MORE_ENTRIES) {
    ASSERT_EQ(request(buf, QX_REQUEST_LIST, next, 32, 248), 0);
    RequestHeader h = headerOf(buf);
    for (QX_U16 i = 0; i < h.numReturned; ++i) {
      uint16_t position;
      std::memcpy(&position, &buf[sizeof h + size_t{i} * 248], sizeof position);
      seen.push_back(position);
    }
    next = h.nextStartingIndex;
  }
  ASSERT_EQ(seen.size(), 40u);
  for (uint16_t i = 0; i < 40; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(Packages, Refusals) {
  // Each case must be turned down before a command goes out. In the first, one record of 2000
  // bytes exceeds the 1967 that a 2 KiB buffer leaves after the header.
  struct Case {
    const char* what;
    AdapterDescription adapter;
    QX_U8 type;
    QX_U16 start, count;
    QX_U32 recordSize;
    QX_U8 status;
  } cases[] = {
      {"entry larger than the limit", buffer(2), QX_REQUEST_LIST, 0, 1, 2000, QX_STATUS_BAD_REQUEST_COUNT},
      {"nothing requested", buffer(64), QX_REQUEST_LIST, 0, 0, 248, QX_STATUS_BAD_REQUEST_COUNT},
      {"paged by-ID for 4", buffer(64), QX_REQUEST_BY_ID, 1, 4, 248, QX_STATUS_BAD_REQUEST_COUNT},
      {"fixed by-ID for 4", buffer(0), QX_REQUEST_BY_ID, 1, 4, 248, QX_STATUS_BAD_REQUEST_COUNT},
      {"fixed list not at 0", buffer(0), QX_REQUEST_LIST, 3, 4, 248, QX_STATUS_START_NOT_SUPPORTED},
      {"fixed by-ID above one byte", buffer(0), QX_REQUEST_BY_ID, 0x0102, 1, 248,
       QX_STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round has a machine of its own, because the cases need different adapters. Finalize
    // runs at the end of the round, before that machine is destroyed.
    qxtest::EmulatedMachine machine;
    qxsim::Adapter& a = machine.addAdapter(NodeKind::Character, c.adapter);
    a.addListCommand(kGroup, kSub, c.recordSize, {record(c.recordSize, 0), record(c.recordSize, 1)});
    ASSERT_EQ(QX_API_Initialize(), 0);
    a.clearCommandLog();
    std::vector<uint8_t> buf;
    EXPECT_EQ(request(buf, c.type, c.start, c.count, c.recordSize), c.status);
    EXPECT_TRUE(a.commandLog().empty()) << "nothing is sent";
    QX_API_Finalize();
  }
}

TEST_F(Packages, FixedRecordListSendsTheEntryAreaOnly) {
  // The adapter has 3 records while 5 are requested. The fixed-record answer carries no count, so
  // the package reports the 5 it asked for.
  qxsim::Adapter& a = start(buffer(0), 64, 3);
  std::vector<uint8_t> buf;
  ASSERT_EQ(request(buf, QX_REQUEST_LIST, 0, 5, 64), 0);
  auto log = a.commandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].cdb[2], 0xFF);
  EXPECT_EQ(log[0].cdb[15], 0);
  // The header stays behind in the caller's buffer: 5 x 64 = 320 bytes are transferred, and the
  // records still land after the first 16 bytes.
  EXPECT_EQ(log[0].length, 5u * 64);
  RequestHeader h = headerOf(buf);
  EXPECT_EQ(h.numReturned, 5) << "the package cannot know better than what was asked";
  EXPECT_EQ(h.nextStartingIndex, QX_NO_MORE_ENTRIES);
  uint16_t position;
  std::memcpy(&position, &buf[16 + 2 * 64], sizeof position);
  EXPECT_EQ(position, 2);
}

TEST_F(Packages, FixedRecordByIdCarriesTheIdInByteTwo) {
  // 0x50 records are registered so that position 0x42 exists.
  qxsim::Adapter& a = start(buffer(0), 64, 0x50);
  std::vector<uint8_t> buf;
  ASSERT_EQ(request(buf, QX_REQUEST_BY_ID, 0x42, 1, 64), 0);
  // This byte is 0xFF for a list and carries the ID here. One byte is all there is, which is why
  // an ID such as 0x0102 is refused.
  EXPECT_EQ(a.commandLog().at(0).cdb[2], 0x42);
  uint16_t position;
  std::memcpy(&position, &buf[16], sizeof position);
  EXPECT_EQ(position, 0x42);
}

TEST_F(Packages, PagedRequestDuringARescanIsNotPerformed) {
  qxsim::Adapter& a = start(buffer(64), 248, 4);
  QX_U8 status = 0;
  std::vector<uint8_t> buf;
  // The adapter pointer is taken before the rescan starts, while the adapter list is still whole.
  qx::AdapterData* live = adapter(0);
  qx::lifecycleHooks().DeviceListMNT_destructor = [&] {
    // The request comes from a second thread while the rescan is inside its hook. The hook joins
    // that thread, so the request must be turned away at once: if it waited for the rescan to end,
    // neither would go on.
    std::thread([&] {
      buf.assign(16 + 248, 0);
      RequestHeader h{};
      h.requestType = QX_REQUEST_LIST;
      h.numRequested = 1;
      std::memcpy(buf.data(), &h, sizeof h);
      QX_U8 cdb[16] = {kGroup, kSub};
      status = qx::inter_SendRequest(live, buf.data(), static_cast<QX_U32>(buf.size()), cdb, 248);
    }).join();
  };
  ASSERT_EQ(QX_API_RescanAdapter(), 0);
  EXPECT_EQ(status, QX_STATUS_NOT_PERFORMED);
  EXPECT_EQ(headerOf(buf).numReturned, 0);
  EXPECT_EQ(a.commandCount(kGroup, kSub), 0u);
}

TEST_F(Packages, ThreadsSharingAnAdapterNeverMixTheirRequests) {
  start(buffer(64), 32, 64);
  // The two threads read positions 0 to 6 and 40 to 46, which do not overlap, so a record from the
  // other request shows at once.
  auto worker = [&](QX_U16 start, int rounds, bool& ok) {
    ok = true;
    std::vector<uint8_t> buf;
    for (int i = 0; i < rounds && ok; ++i) {
      // The count moves through 1 to 7 from round to round. For start 40 the first round asks for
      // 1 + 40 % 7 = 6 records, so a mixed-up length is noticed as well.
      QX_U16 count = static_cast<QX_U16>(1 + (start + i) % 7);
      if (request(buf, QX_REQUEST_LIST, start, count, 32) != 0) ok = false;
      RequestHeader h = headerOf(buf);
      if (h.numReturned != count || buf.size() != 16u + count * 32u) ok = false;
      for (QX_U16 r = 0; r < h.numReturned && ok; ++r) {
        uint16_t position;
        std::memcpy(&position, &buf[16 + r * 32u], sizeof position);
        if (position != start + r) ok = false;
      }
    }
  };
  bool ok1 = false, ok2 = false;
  std::thread t1(worker, QX_U16{0}, 300, std::ref(ok1));
  std::thread t2(worker, QX_U16{40}, 300, std::ref(ok2));
  t1.join();
  t2.join();
  // The flags are read after both joins, so the threads no longer write to them.
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

TEST_F(Packages, NullAdapterAnswersNoAdapter) {
  ASSERT_EQ(QX_API_Initialize(), 0);
  std::vector<uint8_t> buf(16 + 32, 0);
  RequestHeader h{};
  h.requestType = QX_REQUEST_LIST;
  h.numRequested = 1;
  std::memcpy(buf.data(), &h, sizeof h);
  QX_U8 cdb[16] = {kGroup, kSub};
  // The request itself is well formed and the library is initialised without adapters, so the
  // status can come from the missing adapter alone.
  EXPECT_EQ(qx::inter_SendRequest(adapter(3), buf.data(), static_cast<QX_U32>(buf.size()), cdb, 32),
            QX_STATUS_NO_ADAPTER);
}

}  // namespace
}  // namespace package_test

namespace package_test {
namespace {

TEST_F(Packages, RescanIsRefusedWhileAPagedRequestSitsInTheAdapter) {
  qxsim::Adapter& a = start(buffer(64), 32, 8);
  // The hold is set before the thread starts, so the request cannot slip through, and
  // waitUntilHeld makes sure it is inside the adapter before the rescan is tried.
  a.hold(kGroup, kSub);
  // 255 is a start value that cannot be mistaken for success if the request never sets the status.
  QX_U8 status = 255;
  std::vector<uint8_t> buf;
  std::thread caller([&] { status = request(buf, QX_REQUEST_LIST, 0, 4, 32); });
  ASSERT_TRUE(a.waitUntilHeld(kGroup, kSub));
  EXPECT_EQ(QX_API_RescanAdapter(), 1);
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), 0);
  EXPECT_EQ(management()->getCount(), 1) << "the adapters stay as they were";
  // The release must come before the join, as the caller's thread cannot return while its command
  // is held.
  a.release(kGroup, kSub);
  caller.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(headerOf(buf).numReturned, 4);
  // With the request answered, the same call now succeeds, so the refusal leaves nothing locked.
  EXPECT_EQ(QX_API_RescanAdapter(), 0);
}

}  // namespace
}  // namespace package_test
