// The disk list and the disk status and configuration queries through the
// library, against the emulated adapter's storage model.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "interface/pdInternal.h"
#include "support/storage_fixture.h"

namespace family_pd_test {
namespace {

using qxsim::Disk;
using qxsim::DiskRole;
using qxtest::listAll;
using qxtest::Listed;
using qxtest::ListFn;
using qxtest::listOnce;
using qxtest::u64;

// Adds nothing to the base fixture. It gives the disk list tests one suite name, and PdListMarks
// derives from it.
class PdList : public qxtest::StorageTest {};

// What the host sees of one disk the firmware reports.
struct DiskCase {
  // Goes to SCOPED_TRACE, so a failed check in the loop names its case.
  const char* what;
  Disk disk;
  // When false, the disk must be missing from the answer and the two expectations below are not
  // looked at.
  bool listed;
  // Expected Size in KiB, not in sectors: 2000000 sectors of 512 bytes are 2000000 / 2 = 1000000.
  unsigned long long kib;
  QX_U32 blockSize;
};

// Takes the disk by value and returns the changed copy, so a variation can be written inside an
// initializer list. The callback is a plain function pointer, so a lambda passed here must not
// capture anything.
Disk with(Disk d, void (*change)(Disk&)) {
  change(d);
  return d;
}

// Puts usable and unusable disks in one model, so dropping the unusable ones has to close gaps in
// the middle of the answer. The 520-byte case counts as 512: 2000000 sectors give 1000000 KiB, not
// the 1015625 that 520 would give.
TEST_F(PdList, DisksAreNormalised) {
  const DiskCase cases[] = {
      {"512-byte sectors", disk(0, 2000000), true, 1000000, 512},
      {"520-byte sectors read as 512", disk(1, 2000000, 520), true, 1000000, 512},
      {"4096-byte sectors", disk(3, 1000000, 4096), true, 4000000, 4096},
      {"an unfilled slot", with(disk(4, 100), [](Disk& d) { d.devType = 0; }), false, 0, 0},
      {"an enclosure device", with(disk(5, 100), [](Disk& d) { d.deviceType = QX_DEVICETYPE_SES; }), false, 0,
       0},
      {"a hidden disk", with(disk(6, 100), [](Disk& d) { d.hdType = QX_HDTYPE_HIDDEN | QX_HDTYPE_KIND; }),
       false, 0, 0},
      {"a disk behind gaps of IDs", disk(40, 8), true, 4, 512},
  };
  add();
  for (const auto& c : cases) storage().addDisk(c.disk);
  start();
  // Both list calls get the same model and must meet the same expectations.
  for (ListFn fn : {&QX_PD_GetHDInfo, &QX_PD_GetHDInfo_Ext}) {
    Listed<HD_Info> got = listOnce<HD_Info>(fn, 0, 16);
    ASSERT_EQ(got.status, 0);
    // Keyed by device ID, so a record that appears twice collapses into one entry and the size
    // comparison below fails.
    std::map<QX_U16, HD_Info> byId;
    for (const HD_Info& d : got.records) byId[d.Link.Self.DevID] = d;
    EXPECT_EQ(byId.size(), got.records.size()) << "kept records are moved down, not copied twice";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto d = byId.find(c.disk.id);
      // Covers both directions: a listed disk that is missing and a dropped disk that shows up. It
      // ends the test on a mismatch, so the iterator is dereferenced below only for a disk that
      // was found.
      ASSERT_EQ(d != byId.end(), c.listed);
      if (!c.listed) continue;
      EXPECT_EQ(u64(d->second.Size), c.kib);
      EXPECT_EQ(d->second.BlockSize, c.blockSize);
      EXPECT_EQ(d->second.AdapterID, 0);
    }
    // Four of the seven cases are listed: IDs 0, 1, 3 and 40. The count in the header must match
    // the records kept, not the slots requested.
    EXPECT_EQ(got.header.numReturned, 4);
  }
}

// A disk with the direct bit loses the expander bit but keeps the no-enclosure bit. A disk with
// only the expander bit keeps it, so the bit is cleared because of the direct one and not across
// the board.
TEST_F(PdList, ConnectionAndLedBitsAreRewritten) {
  add();
  Disk direct = disk(0, 64);
  direct.connectionType = QX_CONN_DIRECT | QX_CONN_EXPANDER | QX_CONN_NO_ENCLOSURE;
  direct.locateLed = 0x07;
  // The second disk has LED bits 1 and 2 set without bit 0, so 0x06 must come back as 0x00, while
  // 0x07 above comes back as 0x01.
  Disk behind = disk(1, 64);
  behind.connectionType = QX_CONN_EXPANDER;
  behind.locateLed = 0x06;
  storage().addDisk(direct);
  storage().addDisk(behind);
  start();
  Listed<HD_Info> got = listOnce<HD_Info>(&QX_PD_GetHDInfo, 0, 4);
  // The checks below go by position, so they also expect disk 0 ahead of disk 1.
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0].ConnectionType, QX_CONN_DIRECT | QX_CONN_NO_ENCLOSURE);
  EXPECT_EQ(got.records[0].LocateLEDStatus, 0x01) << "bits 1 and 2 cleared";
  EXPECT_EQ(got.records[1].ConnectionType, QX_CONN_EXPANDER);
  EXPECT_EQ(got.records[1].LocateLEDStatus, 0x00);
}

// An adapter that claims more records than the host has room for.
TEST_F(PdList, ClaimedCountIsClampedToTheRoom) {
  add();
  for (QX_U16 id = 0; id < 8; ++id) storage().addDisk(disk(id, 64));
  // Real records from the model, so the slots that are filled hold valid disks and only the
  // claimed count is wrong.
  std::vector<HD_Info> records = storage().hdInfoRecords();
  // Captures a copy of the records, since the handler runs later, during the list calls. The loop
  // stops at the room offered or at the eight records, whichever comes first, so the claim of 500
  // never drives a copy.
  auto fill = [records](QX_U8* entries, QX_U16 room) {
    for (QX_U16 i = 0; i < room && i < records.size(); ++i)
      std::memcpy(entries + i * sizeof(HD_Info), &records[i], sizeof(HD_Info));
  };
  // Sub-commands 0x00 and 0x09 are the basic and the extended list; both get the handler because
  // both calls are tested below.
  for (QX_U8 sub : {0x00, 0x09})
    a().registerCommand(0xF3, sub, qxtest::claimingHandler(500, fill, sizeof(HD_Info)));
  start();
  for (ListFn fn : {&QX_PD_GetHDInfo, &QX_PD_GetHDInfo_Ext}) {
    // Room for three records against a claim of 500: a walk that trusted the claim would run 497
    // records past the caller's buffer.
    Listed<HD_Info> got = listOnce<HD_Info>(fn, 0, 3);
    ASSERT_EQ(got.status, 0);
    EXPECT_EQ(got.header.numReturned, 3);
    EXPECT_EQ(got.header.numRequested, 3);
  }
}

// Twenty disks and a request for 500, through an adapter that can move only seven records at a
// time. The next starting index of 7 is where a caller would go on reading.
TEST_F(PdList, ExtendedListKeepsTheCallersCount) {
  qxsim::AdapterDescription d;
  d.maxBufferSize = 2;  // (2048 - 65 - 16) / 248 = 7 records
  add(d);
  for (QX_U16 id = 0; id < 20; ++id) storage().addDisk(disk(id, 64));
  start();
  Listed<HD_Info> got = listOnce<HD_Info>(&QX_PD_GetHDInfo_Ext, 0, 500);
  ASSERT_EQ(got.status, 0);
  EXPECT_EQ(got.header.numReturned, 7);
  EXPECT_EQ(got.header.numRequested, 500);
  EXPECT_EQ(got.header.nextStartingIndex, 7);
  Listed<HD_Info> basic = listOnce<HD_Info>(&QX_PD_GetHDInfo, 0, 500);
  EXPECT_EQ(basic.header.numRequested, 7) << "the basic list reports the fitted count";
}

// Three ways to fail: the firmware's own status is passed through with a count of zero, an adapter
// index with no adapter behind it is refused, and so is a request for zero records.
TEST_F(PdList, FailedListReportsNothing) {
  add();
  storage().addDisk(disk(0, 64));
  start();
  // Overrides the basic list's command, the one QX_PD_GetHDInfo sends.
  a().overrideStatus(0xF3, 0x00, 0x31);
  Listed<HD_Info> got = listOnce<HD_Info>(&QX_PD_GetHDInfo, 0, 4);
  EXPECT_EQ(got.status, 0x31);
  EXPECT_EQ(got.header.numReturned, 0);
  EXPECT_EQ(listOnce<HD_Info>(&QX_PD_GetHDInfo, 5, 4).status, QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(listOnce<HD_Info>(&QX_PD_GetHDInfo, 0, 0).status, QX_STATUS_BAD_REQUEST_COUNT);
}

// 128 disks with gaps in their IDs, listed in pages of a small transfer limit
// and in one request: the same disks either way.
TEST_F(PdList, PagedWalkReturnsTheSameSetAsOneRequest) {
  qxsim::AdapterDescription small;
  small.maxHD = 128;
  small.maxHDExt = 128;
  small.maxBufferSize = 2;
  // Copied from the small description, so the two adapters differ only in the transfer limit.
  qxsim::AdapterDescription large = small;
  large.maxBufferSize = 64;
  // The order of these two calls sets the indexes used below: 0 is the paged adapter, 1 the one
  // that answers in one request.
  qxsim::Adapter& pagedAdapter = m.addAdapter(qxsim::NodeKind::Character, small);
  qxsim::Adapter& wholeAdapter = m.addAdapter(qxsim::NodeKind::Character, large);
  for (qxsim::Adapter* x : {&pagedAdapter, &wholeAdapter})
    for (QX_U16 i = 0; i < 128; ++i) x->storage().addDisk(disk(static_cast<QX_U16>(i * 3 + 1), 1000 + i));
  // The adapters are made here and not through add(), so the library is initialised by hand, once
  // both adapters and their disks exist.
  ASSERT_EQ(QX_API_Initialize(), 0);
  size_t pages = 0;
  // Collects pages until the list is complete and counts them in pages.
  Listed<HD_Info> paged = listAll<HD_Info>(&QX_PD_GetHDInfo_Ext, 0, 128, &pages);
  Listed<HD_Info> whole = listOnce<HD_Info>(&QX_PD_GetHDInfo_Ext, 1, 128);
  ASSERT_EQ(paged.status, 0);
  ASSERT_EQ(whole.status, 0);
  // 128 / 7 is 18 full pages with two records left over, hence a nineteenth.
  EXPECT_EQ(pages, 19u) << "7 records a page";
  ASSERT_EQ(paged.records.size(), 128u);
  ASSERT_EQ(whole.records.size(), 128u);
  // Compares position by position, so the paged walk must also keep the order, with no disk lost
  // or repeated at a page boundary.
  for (size_t i = 0; i < 128; ++i) {
    EXPECT_EQ(paged.records[i].Link.Self.DevID, whole.records[i].Link.Self.DevID);
    EXPECT_EQ(u64(paged.records[i].Size), u64(whole.records[i].Size));
  }
}

// A transfer limit of 0 means the adapter does not page. It can only answer from the start of the
// list, so the request starting at index 1 is refused.
TEST_F(PdList, AdapterWithoutPagingAnswersTheWholeList) {
  qxsim::AdapterDescription d;
  d.maxBufferSize = 0;
  add(d);
  // Three disks for eight requested slots; the other five stay unfilled and must not be counted.
  for (QX_U16 id : {2, 3, 9}) storage().addDisk(disk(id, 2048));
  start();
  Listed<HD_Info> got = listOnce<HD_Info>(&QX_PD_GetHDInfo, 0, 8);
  ASSERT_EQ(got.status, 0);
  ASSERT_EQ(got.records.size(), 3u) << "the slots the firmware leaves alone read unfilled";
  EXPECT_EQ(got.records[2].Link.Self.DevID, 9);
  EXPECT_EQ(listOnce<HD_Info>(&QX_PD_GetHDInfo, 0, 8, QX_REQUEST_LIST, 1).status,
            QX_STATUS_START_NOT_SUPPORTED);
}

// The slots the firmware may leave unfilled are marked before the request
// goes out: every slot that goes out, and none beyond the transfer limit.
struct MarkCase {
  // Also used as the test name suffix, where GoogleTest takes only letters, digits and
  // underscores.
  const char* name;
  ListFn fn;
  size_t recordSize;
  // Where the mark starts, counted from the start of a record and not of the buffer.
  size_t markOffset;
  QX_U16 mark;  // low byte first
  size_t markWidth;
  // 0 stands for an adapter without paging, which also changes the layout of the transfer: the
  // request header is then not sent.
  QX_U16 maxBufferKiB;
  // Slots the caller's buffer holds; the request asks for this many.
  QX_U16 room;
  QX_U16 sent;  // slots in the transfer
};

// Failures name the case, not its bytes.
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

// A device type of 0 is what an unfilled disk slot reads as, so this is the byte to mark in both
// disk lists.
constexpr size_t kDevType = offsetof(HD_Info, Link.Self.DevType);
// Configuration records are marked in their disk ID instead. The mark is 0xFFFF because 0 is a
// valid disk ID.
constexpr size_t kConfigId = offsetof(HD_CONFIG, HDID);
// With a 2 KiB limit, 2048 - 65 - 16 = 1967 bytes are left for records: 1967 / 248 = 7 disk
// records, or 1967 / 8 = 245 configuration records. With 64 KiB, 40 disk records take 9920 bytes
// and all fit. Without paging, every requested slot goes out.
const MarkCase kMarkCases[] = {
    {"BasicListPaged", &QX_PD_GetHDInfo, sizeof(HD_Info), kDevType, 0, 1, 2, 40, 7},
    {"ExtendedListPaged", &QX_PD_GetHDInfo_Ext, sizeof(HD_Info), kDevType, 0, 1, 2, 40, 7},
    {"ConfigPaged", &QX_PD_GetConfig, sizeof(HD_CONFIG), kConfigId, 0xFFFF, 2, 2, 300, 245},
    {"BasicListWithinTheLimit", &QX_PD_GetHDInfo, sizeof(HD_Info), kDevType, 0, 1, 64, 40, 40},
    {"BasicListWithoutPaging", &QX_PD_GetHDInfo, sizeof(HD_Info), kDevType, 0, 1, 0, 40, 40},
    {"ExtendedListWithoutPaging", &QX_PD_GetHDInfo_Ext, sizeof(HD_Info), kDevType, 0, 1, 0, 40, 40},
    {"ConfigWithoutPaging", &QX_PD_GetConfig, sizeof(HD_CONFIG), kConfigId, 0xFFFF, 2, 0, 300, 300},
};

// Combines the storage fixture with a MarkCase parameter; the cases come from kMarkCases through
// the instantiation below.
class PdListMarks : public PdList, public ::testing::WithParamInterface<MarkCase> {};

// Looks at the bytes that reached the adapter as well as the caller's buffer afterwards. The first
// shows which slots were marked before sending, the second that slots past the transfer were left
// alone.
TEST_P(PdListMarks, OnlySlotsThatGoOutAreMarked) {
  const MarkCase& c = GetParam();
  qxsim::AdapterDescription d;
  d.maxBufferSize = c.maxBufferKiB;
  add(d);
  // Three disks fill only the first three slots, so the count below is 3 whatever the transfer
  // size.
  for (QX_U16 id = 0; id < 3; ++id) storage().addDisk(disk(id, 64));
  start();
  // Differs from the bytes of both marks, 0x00 and 0xFF, so a marked byte can be told from an
  // untouched one.
  constexpr QX_U8 kCallers = 0xAB;
  std::vector<QX_U8> buf(sizeof(RequestHeader) + c.recordSize * c.room, kCallers);
  RequestHeader h{};
  h.requestType = QX_REQUEST_LIST;
  h.numRequested = c.room;
  // The header is copied into and out of the byte buffer, so the test needs no header object
  // living in it.
  std::memcpy(buf.data(), &h, sizeof h);
  ASSERT_EQ(c.fn(0, reinterpret_cast<Info_Request*>(buf.data())), 0);
  std::memcpy(&h, buf.data(), sizeof h);
  EXPECT_EQ(h.numReturned, 3);

  auto log = a().commandLog();
  ASSERT_FALSE(log.empty());
  // A fixed-record request carries the slots only.
  const size_t header = c.maxBufferKiB != 0 ? sizeof(RequestHeader) : 0;
  // Refers into the local copy of the log, which must outlive it.
  const std::vector<QX_U8>& sent = log[0].dataSent;
  // For the first case this is 16 + 248 x 7 = 1752 bytes.
  ASSERT_EQ(sent.size(), header + c.recordSize * c.sent);
  for (size_t slot = 0; slot < c.sent; ++slot) {
    const QX_U8* at = sent.data() + header + slot * c.recordSize;
    // Every byte of the slot is checked, so a mark that is too wide or at the wrong offset fails
    // too.
    for (size_t b = 0; b < c.recordSize; ++b) {
      const bool marked = b >= c.markOffset && b < c.markOffset + c.markWidth;
      // Takes the mark's low byte first: offset 0 shifts by 0, offset 1 by 8. Bytes outside the
      // mark must still be the caller's.
      const QX_U8 want = marked ? static_cast<QX_U8>(c.mark >> (8 * (b - c.markOffset))) : kCallers;
      ASSERT_EQ(at[b], want) << "slot " << slot << " byte " << b;
    }
  }
  // The caller's buffer has a header in every case, so its full size is used here and not the
  // header variable, which is 0 without paging. In the first case bytes 1752 to 9935, slots 7 to
  // 39, must be untouched. Where all slots were sent the loop has nothing to do.
  const size_t beyond = sizeof(RequestHeader) + c.recordSize * c.sent;
  for (size_t i = beyond; i < buf.size(); ++i)
    ASSERT_EQ(buf[i], kCallers) << "slot " << (i - sizeof(RequestHeader)) / c.recordSize
                                << " is not the adapter's";
}

INSTANTIATE_TEST_SUITE_P(Slots, PdListMarks, ::testing::ValuesIn(kMarkCases),
                         [](const auto& p) { return std::string(p.param.name); });

// When the extended list answers, one command is enough and the basic list is not asked.
TEST_F(PdList, LookupByIdUsesTheExtendedListFirst) {
  add();
  storage().addDisk(disk(7, 4096, 4096));
  start();
  HD_Info_Request req;
  ASSERT_EQ(qx::inter_GetHDInfoById(0, 7, &req), 0);
  EXPECT_EQ(req.info.Link.Self.DevID, 7);
  // 4096 sectors of 4096 bytes are 16384 KiB, so the lookup converts sizes the same way as the
  // lists.
  EXPECT_EQ(u64(req.info.Size), 16384u);
  EXPECT_EQ(commands(), (std::vector<std::pair<QX_U8, QX_U8>>{{0xF3, 0x09}}));
  auto log = a().commandLog();
  // Read back from the bytes the adapter received, to check the request and not only its answer.
  RequestHeader sent;
  std::memcpy(&sent, log[0].dataSent.data(), sizeof sent);
  EXPECT_EQ(sent.requestType, QX_REQUEST_BY_ID);
  // In a request by ID this field holds the disk ID, not a list index.
  EXPECT_EQ(sent.startingIndexOrId, 7);
  EXPECT_EQ(sent.numRequested, 1);
}

TEST_F(PdList, LookupByIdFallsBackToTheBasicList) {
  add();
  storage().addDisk(disk(7, 4096));
  // Makes the extended list fail while the basic one still works, which is what sends the lookup
  // on to its second command.
  storage().failExtendedDiskList(QX_ADAPTER_STATUS_EXT_INFO_USABLE);
  start();
  HD_Info_Request req;
  ASSERT_EQ(qx::inter_GetHDInfoById(0, 7, &req), 0);
  EXPECT_EQ(req.info.Link.Self.DevID, 7);
  EXPECT_EQ(u64(req.info.Size), 2048u);
  // The order matters: extended list first, basic list only after it failed.
  EXPECT_EQ(commands(), (std::vector<std::pair<QX_U8, QX_U8>>{{0xF3, 0x09}, {0xF3, 0x00}}));
  EXPECT_NE(qx::inter_GetHDInfoById(0, 8, &req), 0) << "a disk neither list knows";
}

// The model changes under the firmware's answers (a clock tick, a disk's
// settings) while another thread lists: every answer is whole.
TEST_F(PdList, ListingWhileTheModelChanges) {
  add();
  for (QX_U16 id = 0; id < 16; ++id) storage().addDisk(disk(id, 4096));
  storage().startDiskActivity(3, 1, 10);
  start();
  // Read by the changer and written by this thread without a lock, so it has to be atomic.
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    // Ends on the flag or after 2000 rounds, so the thread cannot run forever.
    for (unsigned i = 0; !stop && i < 2000; ++i) {
      storage().advanceClock(1);
      // Goes round all 16 disks and flips a setting, but never adds or removes one. That is why
      // exactly 16 records can be expected of each list.
      storage().updateDisk(static_cast<QX_U16>(i % 16), [](Disk& d) { d.writeCache = !d.writeCache; });
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 20; ++i) {
    Listed<HD_Info> disks = listOnce<HD_Info>(&QX_PD_GetHDInfo_Ext, 0, 16);
    Listed<HD_CONFIG> config = listOnce<HD_CONFIG>(&QX_PD_GetConfig, 0, 16);
    ASSERT_EQ(disks.records.size(), 16u);
    ASSERT_EQ(config.records.size(), 16u);
  }
  // Set before the join, so the changer need not finish its 2000 rounds first.
  stop = true;
  changer.join();
}

// build() only sets up the model. Each test calls start() itself, after its own changes to disks,
// roles or command handlers.
class PdQueries : public qxtest::StorageTest {
 protected:
  // Disks 0-3 on the adapter, a RAID 1 on 0 and 1, disk 2 a global spare.
  void build(qxsim::AdapterDescription d = {}) {
    add(d);
    for (QX_U16 id = 0; id < 4; ++id) storage().addDisk(disk(id, 100000));
    qxsim::VdSpec v;
    v.raidMode = 0x01;
    v.disks = {0, 1};
    // A value other than 0, so a reported group of 5 cannot be mistaken for a field nobody filled.
    v.dgId = 5;
    storage().createVd(v);
    storage().setDiskRole(2, DiskRole::GlobalSpare);
  }
  // Replaces the firmware's answer to one list command with fixed records. The handler keeps its
  // own copy, so the caller's vector may go away. It claims the full record count even when the
  // room is smaller, but copies only what fits.
  template <typename Record>
  void answerWith(QX_U8 group, QX_U8 sub, std::vector<Record> records) {
    a().registerCommand(group, sub,
                        qxtest::claimingHandler(
                            static_cast<QX_U16>(records.size()),
                            [records](QX_U8* entries, QX_U16 room) {
                              for (size_t i = 0; i < records.size() && i < room; ++i)
                                std::memcpy(entries + i * sizeof(Record), &records[i], sizeof(Record));
                            },
                            sizeof(Record)));
  }
};

// The route table flag comes back the other way round than it was on the wire, and each text field
// must end in a zero byte behind its full width.
TEST_F(PdQueries, ExpandersAreNormalised) {
  build();
  qxsim::Expander e;
  e.id = 0x40;
  e.routeTableConfigurable = false;  // the wire says 1
  storage().addExpander(e);
  Disk behind = disk(9, 64);
  // Ties the disk to the expander by ID; the disk list must then report that ID and the expander
  // type as the disk's parent.
  behind.link.parentId = 0x40;
  storage().addDisk(behind);
  start();
  Listed<Exp_Info> got = listOnce<Exp_Info>(&QX_PD_GetExpanderInfo, 0, 4);
  ASSERT_EQ(got.status, 0);
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].RouteTableConfigurable, 0);
  EXPECT_EQ(got.records[0].VendorID[8], 0);
  EXPECT_EQ(got.records[0].ProductID[16], 0);
  EXPECT_EQ(got.records[0].ProductRev[4], 0);
  EXPECT_EQ(got.records[0].ComponentVendorID[8], 0);
  // The padding blank is kept: eight characters, with the zero byte in the ninth.
  EXPECT_EQ(qxtest::text(got.records[0].VendorID, 9), "VORLINX ");
  Listed<HD_Info> disks = listOnce<HD_Info>(&QX_PD_GetHDInfo, 0, 8);
  // Disk 9 comes after disks 0 to 3, so it is the last record.
  EXPECT_EQ(disks.records.back().Link.Parent.DevID, 0x40);
  EXPECT_EQ(disks.records.back().Link.Parent.DevType, qxsim::kDevExpander);
}

// With a limit of 0 for expanders and port multipliers, both queries are refused in the library
// and no command reaches the adapter.
TEST_F(PdQueries, TopologyListsNeedTheAdaptersSupport) {
  qxsim::AdapterDescription d;
  d.maxExpander = 0;
  d.maxPM = 0;
  build(d);
  start();
  EXPECT_EQ(listOnce<Exp_Info>(&QX_PD_GetExpanderInfo, 0, 4).status, QX_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(listOnce<PM_Info>(&QX_PD_GetPMInfo, 0, 4).status, QX_STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(commands().empty());
}

TEST_F(PdQueries, PortMultipliersAreListed) {
  qxsim::AdapterDescription d;
  // Must be above 0, or the query is refused as in the test before.
  d.maxPM = 2;
  build(d);
  qxsim::PortMultiplier p;
  p.id = 0x60;
  storage().addPortMultiplier(p);
  start();
  Listed<PM_Info> got = listOnce<PM_Info>(&QX_PD_GetPMInfo, 0, 4);
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].Link.Self.DevID, 0x60);
  EXPECT_EQ(got.records[0].NumberOfPorts, 5);
}

TEST_F(PdQueries, ConfigKeepsOnlyDisksTheLookupFinds) {
  build();
  Disk ses = disk(7, 1);
  ses.deviceType = QX_DEVICETYPE_SES;
  storage().addDisk(ses);
  std::vector<HD_CONFIG> records = storage().configRecords();
  HD_CONFIG gone{};
  gone.HDID = 30;  // no such disk
  // Put between disks 0 and 1, so every later record has to move down. After the walk, index 1
  // must hold disk 1 and not the missing disk 30.
  records.insert(records.begin() + 1, gone);
  answerWith<HD_CONFIG>(0xF3, 0x03, records);
  start();
  Listed<HD_CONFIG> got = listOnce<HD_CONFIG>(&QX_PD_GetConfig, 0, 8);
  ASSERT_EQ(got.status, 0);
  ASSERT_EQ(got.records.size(), 4u) << "the missing disk and the enclosure device are dropped";
  EXPECT_EQ(got.records[1].HDID, 1);
  EXPECT_TRUE(got.records[0].WriteCacheOn);
}

TEST_F(PdQueries, SmartSlotsMarkedByTheEightBitIdAreDropped) {
  build();
  // The records start zeroed; only the fields set below matter.
  std::vector<HD_SMART_STATUS> records(3);
  // Here 0x00FF marks an unfilled slot and 0xFFFF does not, the reverse of what the configuration
  // list would suggest. The first record is dropped and the other two move down.
  records[0].HDID = 0x00FF;
  records[1].HDID = 0xFFFF;
  records[2].HDID = 2;
  records[2].SmartThresholdExceeded = 1;
  answerWith<HD_SMART_STATUS>(0xF3, 0x08, records);
  start();
  Listed<HD_SMART_STATUS> got = listOnce<HD_SMART_STATUS>(&QX_PD_GetSmartStatus, 0, 4);
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0].HDID, 0xFFFF);
  EXPECT_EQ(got.records[1].SmartThresholdExceeded, 1);
  // Byte 4 of the command carries the number of records asked for.
  EXPECT_EQ(a().commandLog()[0].cdb[4], 4);
}

// Uses the emulated firmware's own answer: disk 0 is in the RAID 1 with group 5, disk 2 is the
// global spare and disk 3 is free.
TEST_F(PdQueries, RaidRolesFollowTheModel) {
  build();
  start();
  Listed<HD_RAID_STATUS> got = listOnce<HD_RAID_STATUS>(&QX_PD_GetHDRaidStatus, 0, 8);
  ASSERT_EQ(got.status, 0);
  ASSERT_EQ(got.records.size(), 4u);
  EXPECT_EQ(got.records[0].Status, QX_HD_STATUS_MEMBER);
  EXPECT_EQ(got.records[0].DGID, 5);
  EXPECT_EQ(got.records[2].Status, QX_HD_STATUS_GLOBAL_SPARE);
  EXPECT_EQ(got.records[3].Status, 0) << "a free disk has no role bit";
}

// On an AES adapter the library completes this list from the disk list. After a failure it must
// not, or members would show up as free disks; the single command shows that the disk list was not
// read.
TEST_F(PdQueries, AesAdapterReturnsAFailedRaidStatus) {
  qxsim::AdapterDescription d;
  d.advancedFeatures |= QX_ADV_AES;
  build(d);
  start();
  a().overrideStatus(0xF1, 0x0E, 0x31);
  Listed<HD_RAID_STATUS> got = listOnce<HD_RAID_STATUS>(&QX_PD_GetHDRaidStatus, 0, 8);
  EXPECT_EQ(got.status, 0x31) << "no made-up free records for member disks";
  EXPECT_EQ(got.header.numReturned, 0);
  EXPECT_EQ(commands().size(), 1u);
}

TEST_F(PdQueries, AesAdapterCompletesTheListAndMarksCryptoMismatches) {
  qxsim::AdapterDescription d;
  d.advancedFeatures |= QX_ADV_AES;
  build(d);
  // Disks 1 and 3 differ in their crypto value, and only the value 1 leads to a mismatch below.
  storage().updateDisk(1, [](Disk& x) { x.crypto = 1; });
  storage().updateDisk(3, [](Disk& x) { x.crypto = 2; });
  // The firmware reports just one of the four disks, so the library has to add the other three.
  std::vector<HD_RAID_STATUS> one(1);
  one[0].HDID = 1;
  one[0].Status = QX_HD_STATUS_MEMBER;
  answerWith<HD_RAID_STATUS>(0xF1, 0x0E, one);
  start();
  Listed<HD_RAID_STATUS> got = listOnce<HD_RAID_STATUS>(&QX_PD_GetHDRaidStatus, 0, 8);
  ASSERT_EQ(got.status, 0);
  ASSERT_EQ(got.records.size(), 4u);
  // The firmware's record stays in front and the added ones follow it.
  EXPECT_EQ(got.records[0].HDID, 1);
  // The port's AES state is unknown until the AES family answers it, so it counts as off.
  EXPECT_EQ(got.records[0].Status, QX_HD_STATUS_MEMBER | QX_HD_ROLE_CRYPTO_MISMATCH);
  // Disk 0 is a RAID member in the model, yet it reads as free here: the library goes by the
  // firmware's answer, which left it out.
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(got.records[i].HDID);
    EXPECT_EQ(got.records[i].Status, QX_HD_ROLE_FREE) << "added from the disk list; crypto 2 is no mismatch";
    EXPECT_EQ(got.records[i].DGID, 0);
  }
}

TEST_F(PdQueries, MbrTableIsBoundedAndFilledBehindTheCount) {
  build();
  storage().updateDisk(1, [](Disk& x) { x.hasMbr = true; });
  start();
  HD_MBR_Info mbr;
  // Neither a valid flag nor the filler value, so entries the library fails to write stand out.
  std::memset(&mbr, 0x11, sizeof mbr);
  // The count is an input as well: it tells how many disks are asked for.
  mbr.HDCount = 4;
  ASSERT_EQ(QX_PD_GetMBRInfo(0, &mbr), 0);
  EXPECT_EQ(mbr.HDCount, 4);
  EXPECT_EQ(mbr.hasMBR[1], 1);
  // The first entry behind the count, and below it the last flag of the table; together they show
  // that the whole rest is filled.
  EXPECT_EQ(mbr.HDIDs[4], 0xFFFF);
  EXPECT_EQ(mbr.hasMBR[127], 0xFF);

  // Writes a count of 200 and then fails, so the limit has to hold on the error path too.
  a().registerCommand(0xF1, 0x15, [](qxsim::Adapter&, qxsim::Command& c) -> uint8_t {
    c.data[0] = 200;
    return 0x31;
  });
  // Reset, so that the 128 below can only come from the adapter's answer.
  mbr.HDCount = 0;
  EXPECT_EQ(QX_PD_GetMBRInfo(0, &mbr), 0x31);
  EXPECT_EQ(mbr.HDCount, 128) << "a count above the table is cut to it";
}

TEST_F(PdQueries, RctListComesFromTheDisksDebugState) {
  build();
  // Puts three entries with addresses 1000, 2000 and 3000 on disk 2.
  a().withFirmware([](qxsim::FirmwareState& f) {
    for (QX_U32 i = 0; i < 3; ++i) {
      RCT_Record r{};
      r.lba.low = 1000 * (i + 1);
      r.sec = 8;
      f.disks[2].rct.push_back(r);
    }
  });
  start();
  QX_U32 count = 0;
  // The count is read first because the caller sizes the list buffer with it.
  ASSERT_EQ(QX_PD_RCT_GetCount(0, 2, &count), 0);
  EXPECT_EQ(count, 3u);
  std::vector<RCT_Record> list(count);
  ASSERT_EQ(QX_PD_GetRCT(0, 2, list.data(), count), 0);
  EXPECT_EQ(list[2].lba.low, 3000u);
  // Cleared so that the empty check below speaks only for the refused call.
  a().clearCommandLog();
  // 16 x 0x10000000 is 2^32, which becomes 0 in 32 bits. The call must be refused before anything
  // is sent, since the list has room for three records only.
  EXPECT_EQ(QX_PD_GetRCT(0, 2, list.data(), 0x10000000u), QX_STATUS_INVALID_PARAMETER) << "16 x Count wraps";
  EXPECT_TRUE(commands().empty());
}

TEST_F(PdQueries, BackgroundActivityOfDisks) {
  build();
  // Clock steps multiply the rate: 20 x 2000 = 40000, which is reported as 40 percent.
  storage().startDiskActivity(3, 5, 2000);
  start();
  storage().advanceClock(20);
  Listed<HD_BGA_STATUS> got = listOnce<HD_BGA_STATUS>(&QX_PD_GetBGAStatus, 0, 8);
  ASSERT_EQ(got.records.size(), 4u);
  EXPECT_EQ(got.records[3].Bga, 5);
  EXPECT_EQ(got.records[3].Percentage, 40);

  std::vector<HD_BGA_STATUS> raw(2);
  // A status of 0xFF marks an unfilled slot here, so this record is dropped and the one for disk 3
  // moves to the front.
  raw[0].Status = 0xFF;
  raw[1].HDID = 3;
  answerWith<HD_BGA_STATUS>(0xF1, 0x1E, raw);
  got = listOnce<HD_BGA_STATUS>(&QX_PD_GetBGAStatus, 0, 8);
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].HDID, 3);
}

TEST_F(PdQueries, OemDataTransfersWithinTheBlock) {
  build();
  start();
  PD_OEM_Data block;
  std::memset(&block, 0, sizeof block);
  block.ID = 2;
  // The values just outside the range: nothing to transfer, and one byte more than the 48 of the
  // full block.
  for (QX_U16 size : {0, 49}) {
    block.cbSize = size;
    EXPECT_EQ(QX_PD_OEMData(0, &block), QX_STATUS_INVALID_PARAMETER) << size;
  }
  EXPECT_TRUE(commands().empty());
  block.cbSize = sizeof block;
  // 1 writes the block to the adapter, 0 below reads it back.
  block.flow = 1;
  std::memcpy(block.data, "oem-bytes", 9);
  ASSERT_EQ(QX_PD_OEMData(0, &block), 0);
  // Wiped between the two calls, so the text can only come from the adapter.
  std::memset(block.data, 0, sizeof block.data);
  block.flow = 0;
  ASSERT_EQ(QX_PD_OEMData(0, &block), 0);
  EXPECT_EQ(qxtest::text(block.data, 32), "oem-bytes");
  auto log = a().commandLog();
  EXPECT_EQ(log.back().length, 48u);
  // The block's ID travels in byte 2 of the command.
  EXPECT_EQ(log.back().cdb[2], 2);
}

TEST_F(PdQueries, OemDataNeedsTheFeature) {
  qxsim::AdapterDescription d;
  d.advancedFeatures &= ~QX_ADV_OEM_DATA;
  build(d);
  start();
  PD_OEM_Data block{};
  // A size within the range, so the refusal comes from the absent feature and not from the size
  // check.
  block.cbSize = 16;
  EXPECT_EQ(QX_PD_OEMData(0, &block), QX_STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace family_pd_test
