// List commands of the emulated firmware in both request forms.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <qxapi/request.h>
#include <qxsim/adapter.h>

namespace sim_list_test {
namespace {

using qxsim::NodeKind;

// Two bytes of ID and four of marker.
constexpr size_t kRecord = 6;
constexpr QX_U8 kGroup = 0xF3, kSub = 0x00;

// Record i: its ID (0x100 + i) in the first two bytes, then a marker.
std::vector<std::vector<QX_U8>> records(size_t n) {
  // records(5) gives IDs 0x100 to 0x104 with markers 0xA0 to 0xA4, so a single marker byte shows
  // which record was returned.
  std::vector<std::vector<QX_U8>> out;
  for (size_t i = 0; i < n; ++i) {
    QX_U16 id = static_cast<QX_U16>(0x100 + i);
    std::vector<QX_U8> r(kRecord, static_cast<QX_U8>(0xA0 + i));
    std::memcpy(r.data(), &id, sizeof id);
    out.push_back(r);
  }
  return out;
}

// Handed to addListCommand so that the firmware can find a record by ID. It reads the ID from the
// record and ignores the position passed as second argument.
QX_U16 idOf(const std::vector<QX_U8>& r, size_t) {
  QX_U16 id;
  std::memcpy(&id, r.data(), sizeof id);
  return id;
}

struct Paged {
  std::vector<QX_U8> buffer;
  // A starting value that no test expects, so a status that was never set cannot pass for success.
  QX_U8 status = 0xEE;
  RequestHeader header() const {
    RequestHeader h;
    std::memcpy(&h, buffer.data(), sizeof h);
    return h;
  }
  // Skips the header, the entries before this one and the two ID bytes. The entry must lie within
  // the room the buffer was built with, as the index is not checked.
  QX_U8 marker(size_t entry) const { return buffer[sizeof(RequestHeader) + entry * kRecord + 2]; }
};

// Builds a request, runs it and returns the buffer with the reply in place. The parameter room
// sets how many records the buffer can hold, independently of the number requested, so tests can
// make the two disagree.
Paged paged(qxsim::Adapter& a, QX_U8 type, QX_U16 start, QX_U16 requested, size_t room) {
  Paged p;
  p.buffer.assign(sizeof(RequestHeader) + room * kRecord, 0);
  RequestHeader h{};
  h.requestType = type;
  h.startingIndexOrId = start;
  h.numRequested = requested;
  std::memcpy(p.buffer.data(), &h, sizeof h);
  QX_U8 cdb[16] = {kGroup, kSub};
  // Byte 15 marks the command as carrying a request header at the start of its data.
  cdb[15] = 1;
  p.status =
      a.run(cdb, p.buffer.data(), static_cast<QX_U32>(p.buffer.size()), QX_DATA_BOTH, NodeKind::Character);
  return p;
}

class SimList : public ::testing::Test {
 protected:
  qxsim::Adapter& adapter(QX_U16 maxBufferSize = 64) {
    qxsim::AdapterDescription d;
    d.maxBufferSize = maxBufferSize;
    // The adapters are held through pointers because tests keep references to them, which must
    // stay valid when the vector grows.
    auto& a =
        *adapters.emplace_back(std::make_unique<qxsim::Adapter>(adapters.size(), NodeKind::Character, d));
    a.addListCommand(kGroup, kSub, kRecord, records(5), idOf);
    return a;
  }
  std::vector<std::unique_ptr<qxsim::Adapter>> adapters;
};

TEST_F(SimList, PagedListWalksToTheEnd) {
  qxsim::Adapter& a = adapter();
  struct Step {
    QX_U16 start, requested;
    size_t room;
    QX_U16 returned, next;
    // The reply is bounded by the count requested, the room and the records left. From start 4 one
    // of two is left, so the next index is the end mark; a start of 5 is past the end yet still
    // succeeds, with no records and an untouched buffer.
    QX_U8 firstMarker;
  } steps[] = {
      {0, 2, 2, 2, 2, 0xA0},
      {2, 2, 2, 2, 4, 0xA2},
      {4, 2, 2, 1, QX_NO_MORE_ENTRIES, 0xA4},
      {0, 8, 3, 3, 3, 0xA0},  // the buffer holds fewer than requested
      {5, 2, 2, 0, QX_NO_MORE_ENTRIES, 0x00},
  };
  for (const Step& s : steps) {
    Paged p = paged(a, QX_REQUEST_LIST, s.start, s.requested, s.room);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.header().numReturned, s.returned) << "start " << s.start;
    EXPECT_EQ(p.header().nextStartingIndex, s.next) << "start " << s.start;
    EXPECT_EQ(p.marker(0), s.firstMarker) << "start " << s.start;
  }
}

TEST_F(SimList, PagedById) {
  qxsim::Adapter& a = adapter();
  // By ID the start field holds an ID, not an index: 0x103 is the fourth record, marker 0xA3. An
  // unknown ID is an error, unlike a list start past the end.
  Paged found = paged(a, QX_REQUEST_BY_ID, 0x103, 1, 1);
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.header().numReturned, 1);
  EXPECT_EQ(found.header().nextStartingIndex, QX_NO_MORE_ENTRIES);
  EXPECT_EQ(found.marker(0), 0xA3);
  EXPECT_EQ(paged(a, QX_REQUEST_BY_ID, 0x1FF, 1, 1).status, qxsim::kStatusNoSuchEntry);
}

TEST_F(SimList, PagedRequestsTheFirmwareRefuses) {
  // A RAID adapter reporting 1 KiB takes 1 KiB: reading it as 2 KiB is the hosts' rule, not the firmware's.
  qxsim::Adapter& a = adapter(1);
  // The limit covers header and records together: 168 records of 6 bytes plus 16 make exactly 1024
  // and pass, while 169 make 1030 and are refused, although one record is requested both times.
  EXPECT_EQ(paged(a, QX_REQUEST_LIST, 0, 1, (1024 - 16) / kRecord).status, 0);
  EXPECT_EQ(paged(a, QX_REQUEST_LIST, 0, 1, (1024 - 16) / kRecord + 1).status,
            qxsim::kStatusTransferTooLarge);
  // A list request for no records, an ID request for more than one and an unknown request type are
  // all invalid.
  EXPECT_EQ(paged(a, QX_REQUEST_LIST, 0, 0, 2).status, qxsim::kStatusInvalidRequest);
  EXPECT_EQ(paged(a, QX_REQUEST_BY_ID, 0x101, 2, 2).status, qxsim::kStatusInvalidRequest);
  EXPECT_EQ(paged(a, 7, 0, 1, 1).status, qxsim::kStatusInvalidRequest);
}

TEST_F(SimList, FixedRecordForm) {
  qxsim::Adapter& a = adapter(0);
  // Unfilled slots keep what the host put there.
  std::vector<QX_U8> area(7 * kRecord, 0xFF);
  // In this form there is no header. Byte 2 selects the record, and 0xFF asks for all of them,
  // written from the start of the area.
  QX_U8 list[16] = {kGroup, kSub, 0xFF};
  ASSERT_EQ(a.run(list, area.data(), static_cast<QX_U32>(area.size()), QX_DATA_BOTH, NodeKind::Character), 0);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(area[i * kRecord + 2], 0xA0 + i);
  EXPECT_EQ(area[5 * kRecord], 0xFF);

  // A header-marked request to an adapter without a transfer limit is still fixed-record.
  auto ids = [](const std::vector<QX_U8>&, size_t position) { return static_cast<QX_U16>(position); };
  // One command byte cannot hold IDs from 0x100 up, so this second list uses the position as ID,
  // giving 0 to 4. Byte 2 set to 2 therefore finds marker 0xA2, and 9 finds nothing.
  a.addListCommand(kGroup, 0x01, kRecord, records(5), ids);
  std::vector<QX_U8> one(kRecord, 0);
  QX_U8 byId[16] = {kGroup, 0x01, 0x02};
  byId[15] = 1;
  ASSERT_EQ(a.run(byId, one.data(), kRecord, QX_DATA_BOTH, NodeKind::Character), 0);
  EXPECT_EQ(one[2], 0xA2);
  byId[2] = 0x09;
  EXPECT_EQ(a.run(byId, one.data(), kRecord, QX_DATA_BOTH, NodeKind::Character), qxsim::kStatusNoSuchEntry);
}

}  // namespace
}  // namespace sim_list_test
