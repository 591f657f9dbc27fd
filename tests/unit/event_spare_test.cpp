// Spare usage through the library: the walk over the adapter's spares with
// its size checks, and this process's snapshots and their texts.
#include <qxapi/event.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <qxsim/list_command.h>

#include "function/event/additionalEvent.h"
#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace event_spare_test {
namespace {

using qxsim::DiskRole;

constexpr unsigned long long kGiBSectors = 1ull << 21;  // 512-byte sectors in a GiB
// The disk that is both a VD member and a spare. Its size goes into the total of used spare space,
// not into the free list.
constexpr QX_U16 kInUseSpare = 2;

struct Spare {
  QX_U16 id;
  unsigned long long gib;
  bool operator==(const Spare& o) const { return id == o.id && gib == o.gib; }
};

// What a list of the caller's size came back with.
struct Answer {
  QX_U8 status = 0xEE;
  std::vector<QX_U8> bytes;  // the whole buffer, guard bytes included
  QX_U16 count() const { return field<QX_U16>(offsetof(Current_Spare_List, spare_count)); }
  unsigned long long total() const {
    return qxtest::u64(field<QX_U64>(offsetof(Current_Spare_List, total_spare_size)));
  }
  // Call this only when the header was written. In an untouched buffer the count reads 0xEEEE, and
  // the loop would run far past the 208 bytes that ask() allocates; the size cases check their
  // written field first for this reason.
  std::vector<Spare> spares() const {
    std::vector<Spare> out;
    for (QX_U16 i = 0; i < count(); ++i) {
      Current_Spare_Info e;
      // Entries follow the 16-byte header and take 16 bytes each, so entry 1 starts at byte 32.
      std::memcpy(&e, bytes.data() + 16 + 16 * size_t{i}, sizeof e);
      out.push_back({e.free_spare_id, qxtest::u64(e.free_spare_size)});
    }
    return out;
  }
  template <typename T>
  T field(size_t at) const {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  }
};

// What pickup() gives for a buffer the call did not write.
const std::string kLeftAlone = "(left alone)";

class SpareUsage : public qxtest::StorageTest {
 protected:
  // The snapshots live outside the fixture, so they are dropped here; otherwise one test's
  // leftovers would show up in the next test's counts.
  void TearDown() override {
    Additional_EventManagement_destructor();
    StorageTest::TearDown();
  }
  // VD 0 on disks 0 and 1; VD 1 on disks 2 and 6, where disk 2 is a spare
  // that took over (the firmware reports it as member and global spare);
  // disk 3 a global spare of 100 GiB, disk 5 a DG spare of 200 GiB (and a
  // half), disk 4 free.
  void build(qxsim::AdapterDescription d = {}) {
    add(d);
    storage().batch([&] {
      storage().addDisk(disk(0, 50 * kGiBSectors));
      storage().addDisk(disk(1, 50 * kGiBSectors));
      storage().addDisk(disk(2, 300 * kGiBSectors));
      storage().addDisk(disk(3, 100 * kGiBSectors));
      storage().addDisk(disk(4, 400 * kGiBSectors));
      // The extra half GiB shows that sizes are cut to whole GiB: the tests expect 200 for this
      // disk.
      storage().addDisk(disk(5, 200 * kGiBSectors + kGiBSectors / 2));
      storage().addDisk(disk(6, 300 * kGiBSectors));
      qxsim::VdSpec v;
      v.raidMode = 0x01;
      v.disks = {0, 1};
      v.dgId = 0;
      storage().createVd(v);
      // The spec object is reused, so the second VD keeps the RAID mode set above and changes only
      // its disks and group.
      v.disks = {2, 6};
      v.dgId = 1;
      storage().createVd(v);
      storage().setDiskRole(3, DiskRole::GlobalSpare);
      storage().setDiskRole(5, DiskRole::DgSpare, 0);
    });
    answerRaidStatusWithSpareInUse();
  }
  // F1 0E from the storage model, with disk 2's spare bit beside its member bit.
  void answerRaidStatusWithSpareInUse(QX_U16 extraSpares = 0) {
    a().registerCommand(0xF1, 0x0E, [extraSpares](qxsim::Adapter& ad, qxsim::Command& c) -> uint8_t {
      std::vector<qxsim::ListRecord> records;
      for (HD_RAID_STATUS s : ad.storage().raidStatusRecords()) {
        // The bit is added rather than assigned, so disk 2 stays a member as well. That
        // combination is what makes the library count it as a spare in use.
        if (s.HDID == kInUseSpare) s.Status |= QX_HD_STATUS_GLOBAL_SPARE;
        if (s.HDID >= 7 && s.HDID < 7 + extraSpares) s.Status = QX_HD_STATUS_GLOBAL_SPARE;
        qxsim::ListRecord r;
        r.id = s.HDID;
        r.bytes.assign(reinterpret_cast<const QX_U8*>(&s), reinterpret_cast<const QX_U8*>(&s) + sizeof s);
        records.push_back(r);
      }
      return qxsim::answerList(ad, c, sizeof(HD_RAID_STATUS), records);
    });
  }
  // QX_Spare_GetCurrentInfo with @size in the list and 64 guard bytes of 0xEE behind it.
  static Answer ask(QX_U32 size, QX_U8 adapter = 0) {
    Answer out;
    // Header, room for eight entries, then the guard: 16 + 128 + 64 = 208 bytes. The fill shows
    // afterwards which bytes the call touched.
    out.bytes.assign(16 + 16 * 8 + 64, 0xEE);
    std::memcpy(out.bytes.data(), &size, sizeof size);
    out.status = QX_Spare_GetCurrentInfo(adapter, reinterpret_cast<PCurrent_Spare_List>(out.bytes.data()));
    return out;
  }
  // The disk IDs of the by-ID disk lookups (F3 09) in the log, in order.
  std::vector<QX_U16> lookups() {
    std::vector<QX_U16> ids;
    for (const auto& c : a().commandLog()) {
      if (c.cdb[0] != 0xF3 || c.cdb[1] != 0x09) continue;
      RequestHeader h;
      std::memcpy(&h, c.dataSent.data(), sizeof h);
      // Checked inside the helper, so each test that reads the lookups also verifies that a disk
      // is asked for by its ID and one at a time.
      EXPECT_EQ(h.requestType, QX_REQUEST_BY_ID);
      EXPECT_EQ(h.numRequested, 1);
      ids.push_back(h.startingIndexOrId);
    }
    return ids;
  }
  static DriverEvent spareEvent(QX_U32 seq) {
    DriverEvent e;
    std::memset(&e, 0, sizeof e);
    e.TimeStamp = 1767225600;
    e.SequenceNo = seq;
    e.EventID = 0x2003B;
    e.Severity = 3;
    return e;
  }
  static std::string pickup(QX_U32 seq, QX_U32 cap = 512, QX_U32* length = nullptr) {
    // Eight extra bytes behind the cap catch an overrun. They also give a cap of 0 a first byte to
    // inspect.
    std::vector<char> msg(cap + 8, '#');
    const QX_U32 n = Additional_EventManagement_pickupMsgN(0, seq, msg.data(), cap);
    if (length) *length = n;
    for (size_t i = cap; i < msg.size(); ++i) EXPECT_EQ(msg[i], '#') << "written past the cap at " << i;
    // The marker in the first byte is taken as proof that nothing was written. This holds because
    // a snapshot text starts with "total" and an empty one with a NUL.
    if (msg[0] == '#') return kLeftAlone;
    // The bounded length keeps the read inside the buffer even if the call left out the NUL.
    return std::string(msg.data(), strnlen(msg.data(), msg.size()));
  }
};

// The RAID status page lists disks 0 to 6 and each is looked up once by the
// status read itself; the spare lookups follow.
const std::vector<QX_U16> kStatusLookups = {0, 1, 2, 3, 4, 5, 6};

struct SizeCase {
  const char* what;
  QX_U32 size;
  QX_U8 status;
  unsigned long long total;
  std::vector<Spare> spares;
  std::vector<QX_U16> spareLookups;
  size_t written;  // bytes of the buffer that may differ from 0xEE (the size field aside)
};

class SpareSizes : public SpareUsage, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SpareSizes, ListHoldsWhatItsSizeAllows) {
  const SizeCase& c = GetParam();
  build();
  start();
  Answer got = ask(c.size);
  EXPECT_EQ(got.status, c.status);
  // A list below its header is refused before anything is sent.
  std::vector<QX_U16> expected = c.size < 16 ? std::vector<QX_U16>{} : kStatusLookups;
  // The expected order is the status read's own seven lookups first, then one for each spare that
  // fits in the list. A spare without room is not looked up.
  expected.insert(expected.end(), c.spareLookups.begin(), c.spareLookups.end());
  EXPECT_EQ(lookups(), expected);
  EXPECT_EQ(a().commandCount(0xF1, 0x0E), c.size < 16 ? 0u : 1u);
  // With nothing written, the count and total are still fill bytes, so they must not be read.
  if (c.written > 0) {
    EXPECT_EQ(got.total(), c.total);
    EXPECT_EQ(got.spares(), c.spares);
  }
  QX_U32 size;
  std::memcpy(&size, got.bytes.data(), sizeof size);
  EXPECT_EQ(size, c.size) << "the caller's size is not written";
  // The check starts at byte 4 at the earliest, since the first four bytes hold the size that
  // ask() put there.
  for (size_t i = c.written > 4 ? c.written : 4; i < got.bytes.size(); ++i)
    ASSERT_EQ(got.bytes[i], 0xEE) << "byte " << i << " written";
}

// Each spare takes 16 bytes of the allowed size after the 16-byte header, including the one in
// use, which gets no entry of its own. Spares 2, 3 and 5 therefore need 16 + 3 * 16 = 64 bytes,
// though only 48 are written. With 48, disks 2 and 3 fit and disk 5 gives status 4; with 47, only
// one whole slot is left and disk 2 uses it up. The total of 300 is disk 2's size, so it stays 0
// when not even that disk fits.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SpareSizes,
    ::testing::Values(SizeCase{"room for every spare", 64, 0, 300, {{3, 100}, {5, 200}}, {2, 3, 5}, 48},
                      SizeCase{"room for more than needed", 160, 0, 300, {{3, 100}, {5, 200}}, {2, 3, 5}, 48},
                      SizeCase{"one spare short", 48, 4, 300, {{3, 100}}, {2, 3}, 32},
                      SizeCase{"the spare in use counts against the size", 32, 4, 300, {}, {2}, 16},
                      SizeCase{"a size between entries", 47, 4, 300, {}, {2}, 16},
                      SizeCase{"only the header", 16, 4, 0, {}, {}, 16},
                      SizeCase{"below the header nothing is written", 15, 4, 0, {}, {}, 0},
                      SizeCase{"size 0", 0, 4, 0, {}, {}, 0}),
    qxtest::NamedByWhat());

// A list of 32 bytes holds exactly one free spare; with two, the second is not written.
TEST_F(SpareUsage, ThirtyTwoBytesHoldOneFreeSpare) {
  // build() is not used here, as its in-use spare would take up the only slot: 32 bytes are the
  // header plus one entry.
  add();
  storage().addDisk(disk(3, 10 * kGiBSectors));
  storage().addDisk(disk(5, 20 * kGiBSectors));
  storage().setDiskRole(3, DiskRole::GlobalSpare);
  start();
  EXPECT_EQ(ask(32).status, 0);
  storage().setDiskRole(5, DiskRole::GlobalSpare);
  Answer two = ask(32);
  EXPECT_EQ(two.status, 4);
  EXPECT_EQ(two.spares(), (std::vector<Spare>{{3, 10}}));
  for (size_t i = 32; i < two.bytes.size(); ++i) ASSERT_EQ(two.bytes[i], 0xEE);
}

TEST_F(SpareUsage, RefusalsBeforeAnyCommand) {
  build();
  qxsim::AdapterDescription fixed;
  fixed.maxBufferSize = 0;
  // This becomes adapter 1, the one asked for below.
  m.addAdapter(qxsim::NodeKind::Character, fixed);
  start();
  EXPECT_EQ(QX_Spare_GetCurrentInfo(0, nullptr), 7);
  EXPECT_EQ(ask(64, 1).status, 19) << "an adapter without paged requests";
  EXPECT_EQ(ask(64, 5).status, 19) << "no such adapter";
  // Together with the null list on adapter 0 above, this fixes the order of the checks: the
  // adapter comes before the pointer.
  EXPECT_EQ(QX_Spare_GetCurrentInfo(5, nullptr), 19);
  EXPECT_TRUE(a().commandLog().empty());
  QX_API_Finalize();
  EXPECT_EQ(ask(64).status, 19) << "after finalisation";
}

TEST_F(SpareUsage, FailedStatusReadEndsTheWalkWithItsStatus) {
  build();
  start();
  a().overrideStatus(0xF1, 0x0E, 0x33);
  EXPECT_EQ(ask(64).status, 0x33);
  // The page that failed names no disks, so no lookup may follow it.
  EXPECT_TRUE(lookups().empty());
}

// One disk per page: the walk follows nextStartingIndex; a list that does not move on ends.
TEST_F(SpareUsage, WalkFollowsThePages) {
  build();
  // The regular walk has to come first, because the library is started in that round and stays up
  // for the second.
  for (bool stuck : {false, true}) {
    a().registerCommand(0xF1, 0x0E, [stuck](qxsim::Adapter& ad, qxsim::Command& c) -> uint8_t {
      RequestHeader h;
      std::memcpy(&h, c.data, sizeof h);
      std::vector<HD_RAID_STATUS> all = ad.storage().raidStatusRecords();
      // The start index is used as a position in the record list. Disk IDs run from 0 to 6 without
      // gaps here, so position and ID agree.
      h.numReturned = h.startingIndexOrId < all.size() ? 1 : 0;
      if (h.numReturned) std::memcpy(c.data + sizeof h, &all[h.startingIndexOrId], sizeof all[0]);
      const bool last = h.startingIndexOrId + 1u >= all.size();
      // When stuck, the answer to start index 0 names 0 as the next one. The walk has to notice
      // that it would not advance, or it would loop forever.
      h.nextStartingIndex =
          last ? QX_NO_MORE_ENTRIES : static_cast<QX_U16>(stuck ? 0 : h.startingIndexOrId + 1);
      std::memcpy(c.data, &h, sizeof h);
      return 0;
    });
    if (!stuck) start();
    a().clearCommandLog();
    Answer got = ask(64);
    EXPECT_EQ(got.status, 0);
    std::vector<QX_U16> starts;
    for (const auto& c : a().commandLog()) {
      if (c.cdb[0] != 0xF1 || c.cdb[1] != 0x0E) continue;
      RequestHeader h;
      std::memcpy(&h, c.dataSent.data(), sizeof h);
      EXPECT_EQ(h.requestType, QX_REQUEST_LIST);
      // The walk asks for a large page even though this handler returns one record, so it must go
      // by the returned count and the next index.
      EXPECT_GT(h.numRequested, 1000);
      starts.push_back(h.startingIndexOrId);
    }
    if (stuck) {
      EXPECT_EQ(starts, (std::vector<QX_U16>{0}));
      // The single page that was read holds disk 0, a plain member, so there is no spare to list
      // and the status is still 0.
      EXPECT_EQ(got.spares(), std::vector<Spare>{});
    } else {
      EXPECT_EQ(starts, (std::vector<QX_U16>{0, 1, 2, 3, 4, 5, 6}));
      EXPECT_EQ(got.spares(), (std::vector<Spare>{{3, 100}, {5, 200}}));
      // This handler passes on the model's records without adding disk 2's spare bit, so nothing
      // counts towards the total.
      EXPECT_EQ(got.total(), 0u) << "this firmware reports no spare in use";
    }
  }
}

// A spare whose disk lookup fails counts against the size but adds nothing.
TEST_F(SpareUsage, SpareWithoutDiskRecordAddsNothing) {
  build();
  start();
  // Disk 3 stays in the status list as a spare, but its lookup by ID now fails.
  storage().updateDisk(3, [](qxsim::Disk& d) { d.hdType = QX_HDTYPE_HIDDEN; });
  // 48 bytes are the header plus two slots. Disk 2 takes one and disk 3 the other despite its
  // failed lookup, so disk 5 finds no room and the status is 4.
  Answer got = ask(48);
  EXPECT_EQ(got.status, 4) << "disk 3 still took its 16 bytes";
  EXPECT_EQ(got.total(), 300u);
  EXPECT_EQ(got.spares(), std::vector<Spare>{});
}

TEST_F(SpareUsage, SnapshotTextAndPickup) {
  build();
  start();
  const DriverEvent e = spareEvent(41);
  Additional_EventManagement_add(0, &e);
  EXPECT_EQ(qx::Additional_EventManagement_count(0), 1u);
  const std::string text =
      "total 300G spare size is used, free spare list:id 3, size 100G. id 5, size 200G. ";
  // The text as the unbounded call writes it, over a buffer of other bytes.
  std::vector<char> msg(256, 'x');
  Additional_EventManagement_pickupMsg(0, 41, msg.data());
  EXPECT_EQ(std::string(msg.data()), text);
  // The text is followed by its NUL, and the byte after that must still be the fill: the unbounded
  // call writes 82 bytes for these 81 characters.
  EXPECT_EQ(msg[text.size() + 1], 'x');
  EXPECT_EQ(qx::Additional_EventManagement_count(0), 0u) << "picked up snapshots are dropped";
  // A sequence number without a snapshot leaves the buffer alone, for both calls.
  std::memcpy(msg.data(), "left alone", 11);
  Additional_EventManagement_pickupMsg(0, 41, msg.data());
  EXPECT_STREQ(msg.data(), "left alone");
  QX_U32 length = 99;
  EXPECT_EQ(pickup(41, 64, &length), kLeftAlone);
  EXPECT_EQ(length, 0u);
}

struct CapCase {
  const char* what;
  QX_U32 cap;
  const char* text;
};

class SpareCaps : public SpareUsage, public ::testing::WithParamInterface<CapCase> {};

TEST_P(SpareCaps, BoundedTextStopsAtTheCap) {
  build();
  start();
  const DriverEvent e = spareEvent(7);
  Additional_EventManagement_add(0, &e);
  QX_U32 length = 0;
  // The returned length is that of the whole text whatever the cap, so a caller can tell a cut
  // text by comparing the two. A cut text still uses up the snapshot, so there is no second try
  // with a larger buffer.
  const std::string got = pickup(7, GetParam().cap, &length);
  EXPECT_EQ(got, GetParam().text);
  EXPECT_EQ(length, 81u) << "the whole text's length";
  EXPECT_EQ(qx::Additional_EventManagement_count(0), 0u);
}

// The cap includes the NUL. The text has 81 characters, so 82 holds all of it, 81 loses the final
// space, 10 leaves nine characters and 1 leaves only the NUL.
INSTANTIATE_TEST_SUITE_P(
    Caps, SpareCaps,
    ::testing::Values(
        CapCase{"room to spare", 200,
                "total 300G spare size is used, free spare list:id 3, size 100G. id 5, size 200G. "},
        CapCase{"exactly the text and its NUL", 82,
                "total 300G spare size is used, free spare list:id 3, size 100G. id 5, size 200G. "},
        CapCase{"one byte short", 81,
                "total 300G spare size is used, free spare list:id 3, size 100G. id 5, size 200G."},
        CapCase{"ten bytes", 10, "total 300"}, CapCase{"only the NUL", 1, ""}),
    qxtest::NamedByWhat());

TEST_F(SpareUsage, ZeroCapWritesNothing) {
  build();
  start();
  const DriverEvent e = spareEvent(7);
  Additional_EventManagement_add(0, &e);
  char msg[4] = {'a', 'b', 'c', 0};
  // Asking with a cap of 0 is not a harmless way to learn the length: it returns 81 but drops the
  // snapshot too, so the next call finds nothing and returns 0.
  EXPECT_EQ(Additional_EventManagement_pickupMsgN(0, 7, msg, 0), 81u);
  EXPECT_STREQ(msg, "abc");
  EXPECT_EQ(Additional_EventManagement_pickupMsgN(0, 7, nullptr, 0), 0u) << "dropped all the same";
}

// Many free spares: the snapshot grows to what the first walk counted; one more walk fills it.
TEST_F(SpareUsage, SnapshotGrowsToWhatTheWalkNeeded) {
  build();
  storage().batch([&] {
    for (QX_U16 id = 7; id < 19; ++id) {
      // Every disk gets a different size, so a size paired with the wrong ID would show in the
      // text.
      storage().addDisk(disk(id, (id + 1) * kGiBSectors));
      storage().setDiskRole(id, DiskRole::GlobalSpare);
    }
  });
  start();
  const DriverEvent e = spareEvent(9);
  Additional_EventManagement_add(0, &e);
  // Twelve new spares join disks 2, 3 and 5, which makes 15 slots and 16 + 15 * 16 = 256 bytes.
  // The first walk runs out of room but still counts them all, and the second one fits.
  EXPECT_EQ(a().commandCount(0xF1, 0x0E), 2u);
  std::string expected = "total 300G spare size is used, free spare list:id 3, size 100G. id 5, size 200G. ";
  for (int id = 7; id < 19; ++id)
    expected += "id " + std::to_string(id) + ", size " + std::to_string(id + 1) + "G. ";
  EXPECT_EQ(pickup(9, 1024), expected);
}

// Spares that keep appearing between walks: a few attempts, then no snapshot text.
TEST_F(SpareUsage, GrowingIsBounded) {
  build();
  storage().batch([&] {
    for (QX_U16 id = 7; id < 60; ++id) storage().addDisk(disk(id, kGiBSectors));
  });
  // Shared ownership lets the handler keep the counter alive for as long as it is registered,
  // while the test can still reset it after the start.
  auto walks = std::make_shared<std::atomic<QX_U16>>(0);
  a().registerCommand(0xF1, 0x0E, [walks](qxsim::Adapter& ad, qxsim::Command& c) -> uint8_t {
    // Each read reports ten more spares than the last: disks 7 to 16 first, then 7 to 26. A buffer
    // sized from one walk is thus too small for the next.
    const QX_U16 spares = static_cast<QX_U16>(10 * ++*walks);
    std::vector<qxsim::ListRecord> records;
    for (HD_RAID_STATUS s : ad.storage().raidStatusRecords()) {
      if (s.HDID >= 7 && s.HDID < 7 + spares) s.Status = QX_HD_STATUS_GLOBAL_SPARE;
      qxsim::ListRecord r;
      r.id = s.HDID;
      r.bytes.assign(reinterpret_cast<const QX_U8*>(&s), reinterpret_cast<const QX_U8*>(&s) + sizeof s);
      records.push_back(r);
    }
    return qxsim::answerList(ad, c, sizeof(HD_RAID_STATUS), records);
  });
  start();
  *walks = 0;
  const DriverEvent e = spareEvent(3);
  Additional_EventManagement_add(0, &e);
  EXPECT_EQ(a().commandCount(0xF1, 0x0E), qx::kSnapshotAttempts);
  // Giving up still leaves an entry for the event, which the pickup below then removes without
  // writing a text.
  EXPECT_EQ(qx::Additional_EventManagement_count(0), 1u);
  EXPECT_EQ(pickup(3, 64), kLeftAlone) << "a snapshot without a list has no text";
}

TEST_F(SpareUsage, FailedReadKeepsAnEmptySnapshot) {
  build();
  start();
  a().overrideStatus(0xF1, 0x0E, 0x33);
  const DriverEvent e = spareEvent(5);
  Additional_EventManagement_add(0, &e);
  // The snapshot is stored under adapter 6 although nothing can be read for it, and no command
  // reaches adapter 0 on its account.
  Additional_EventManagement_add(6, &e);  // no such adapter
  EXPECT_EQ(a().commandCount(0xF1, 0x0E), 1u) << "only status 4 is retried";
  EXPECT_EQ(qx::Additional_EventManagement_count(0), 1u);
  EXPECT_EQ(qx::Additional_EventManagement_count(6), 1u);
  EXPECT_EQ(pickup(5, 64), kLeftAlone);
  EXPECT_EQ(qx::Additional_EventManagement_count(0), 0u);
}

TEST_F(SpareUsage, AtMostSixtyFourSnapshotsPerAdapter) {
  build();
  start();
  for (QX_U32 seq = 1; seq <= 70; ++seq) {
    const DriverEvent e = spareEvent(seq);
    Additional_EventManagement_add(0, &e);
  }
  EXPECT_EQ(qx::Additional_EventManagement_count(0), 64u);
  // Of 70 snapshots the oldest six make way, so sequence numbers 1 to 6 are gone and 7 is the
  // first still held.
  for (QX_U32 seq = 1; seq <= 6; ++seq) EXPECT_EQ(pickup(seq, 8), kLeftAlone) << "seq " << seq;
  // A cap of 11 leaves room for the ten characters of "total 300G" and the NUL, enough to tell a
  // kept snapshot from a dropped one.
  EXPECT_EQ(pickup(7, 11), "total 300G");
  EXPECT_EQ(pickup(70, 11), "total 300G");
  Additional_EventManagement_destructor();
  EXPECT_EQ(qx::Additional_EventManagement_count(0), 0u);
  // Number 8 was among the 64 and had not been picked up, so it is the destructor that removed it.
  EXPECT_EQ(pickup(8, 8), kLeftAlone);
}

// Threads adding and picking up at once each find their own snapshots.
TEST_F(SpareUsage, StoreTakesConcurrentCallers) {
  build();
  start();
  std::vector<std::thread> threads;
  std::atomic<int> texts{0};
  for (QX_U32 t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The counter is
    // shared by reference, which is fine as the threads are joined before it goes out of scope.
    threads.emplace_back([t, &texts] {
      for (QX_U32 i = 0; i < 10; ++i) {
        // Steps of 100 keep the threads' sequence numbers apart: thread 0 uses 0 to 9 and thread 3
        // uses 300 to 309.
        const DriverEvent e = spareEvent(t * 100 + i);
        Additional_EventManagement_add(0, &e);
        char msg[128];
        // A full length of 81 means that this thread's own snapshot was found with its complete
        // list; a missing one would return 0. Four threads with ten rounds each make 40.
        if (Additional_EventManagement_pickupMsgN(0, t * 100 + i, msg, sizeof msg) == 81) ++texts;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(texts.load(), 40);
  EXPECT_EQ(qx::Additional_EventManagement_count(0), 0u);
}

}  // namespace
}  // namespace event_spare_test
