// Tandrel tiering: the commands' frames and bytes, the emulated firmware's
// segments, links and entry tables, and the translation between adapter IDs
// and host device paths over the device maps and the system disk scan.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <qxsim/tandrel.h>

#include "function/deviceMap/deviceMap.h"
#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace tandrel_test {
namespace {

using qxtest::NamedByWhat;

// The feature bits the suite's adapter reports. The TandrelFeature tests clear one of them at a
// time to see that the library then refuses the operations that depend on it.
constexpr QX_U32 kTandrelFeatures = QX_ADV_TANDREL_ENTRY | QX_ADV_TANDREL_SEGMENT | QX_ADV_OEM_DATA;

// The low half goes in the first member and the high half in the second, so 1ull << 32 becomes {0,
// 1}.
QX_U64 u64of(unsigned long long v) { return QX_U64{static_cast<QX_U32>(v), static_cast<QX_U32>(v >> 32)}; }

Tandrel_Map_Info segment(QX_U16 vd, QX_U8 id, unsigned long long start, unsigned long long size) {
  Tandrel_Map_Info m{};
  m.VDID = vd;
  m.SegmentID = id;
  m.SegmentStartLBA = u64of(start);
  m.SegmentSize = u64of(size);
  return m;
}

// A path longer than the magic field is cut to the field's size and then has no terminating zero,
// which is why magicOf() reads it back with a bound. Shorter ones end in the zeros that e{} left.
Tandrel_HDD_Info entry(QX_U16 id, const std::string& magic = "") {
  Tandrel_HDD_Info e{};
  e.ID = id;
  std::memcpy(e.magic, magic.data(), std::min(magic.size(), sizeof e.magic));
  return e;
}

std::string magicOf(const Tandrel_HDD_Info& e) {
  return std::string(e.magic, strnlen(e.magic, sizeof e.magic));
}

// SSD 1 and hard disk 2 make Tandrel VD 5 (1000 SSD sectors); hard disks 3 and 4 are free; disk 6
// holds RAID 0 VD 6. The system is on host disk sda outside the adapter.
class Tandrel : public qxtest::StorageTest {
 protected:
  // Lays out adapter, disks, VDs and host but does not start the library: tests call start()
  // themselves, after any further change to the host. Disks are added before the VDs that name
  // them. @level is the RAID mode of VD 5, so QX_RAID_0 gives the same layout without a Tandrel
  // VD.
  void build(QX_U8 level = QX_RAID_TANDREL, qxsim::AdapterDescription d = description()) {
    add(d);
    qxsim::Disk ssd = withSerial(1, "SSD-ONE", 1000);
    ssd.ssdType = 1;
    storage().addDisk(ssd);
    for (QX_U16 id : {2, 3, 4, 6}) storage().addDisk(withSerial(id, "HDD-" + std::to_string(id), 1ull << 20));
    qxsim::VdSpec t;
    t.id = 5;
    t.raidMode = level;
    t.disks = {1, 2};
    storage().createVd(t);
    storage().updateVd(5, [](qxsim::Vd& vd) { vd.guid = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}; });
    qxsim::VdSpec plain;
    plain.id = 6;
    plain.disks = {6};
    storage().createVd(plain);
    // Begins from an empty host, then mounts the root from sda1, so the running system lies on no
    // VD unless a test calls rootOnVd().
    m.host().clear();
    m.host().disk("sda", 8, 0, "HOSTDISK");
    m.host().partition("sda", "sda1", 8, 1);
    m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
  }
  // The limits are kept small so that tests can reach them: a fourth segment exceeds maxSSDSegment
  // and a third link exceeds maxTandrelHdd.
  static qxsim::AdapterDescription description() {
    qxsim::AdapterDescription d;
    d.advancedFeatures |= kTandrelFeatures;
    d.logicalDriverMode |= QX_LDM_TANDREL_1 | QX_LDM_TANDREL_2;
    d.maxSSDSegment = 3;
    d.maxTandrelHdd = 2;
    d.maxSSDPerTandrel = 2;
    return d;
  }
  static qxsim::Disk withSerial(QX_U16 id, const std::string& serial, unsigned long long sectors) {
    qxsim::Disk d = disk(id, sectors);
    d.serial = serial;
    return d;
  }
  // The system on partition 1 of the host's view of VD @vd; its host path.
  std::string rootOnVd(QX_U16 vd) {
    const std::string name = m.host().presentVds(a()).at(vd);
    // Linux numbers sd partitions as 16 per disk plus the partition, so 8:17 is partition 1 of the
    // second sd disk, next to the host's own sda at 8:0.
    m.host().partition(name, name + "1", 8, 17);
    m.host().mountTable("/dev/" + name + "1 / ext4 rw 0 0\n");
    return "/dev/" + name;
  }
  // A failed call is recorded by EXPECT but does not end the test; the caller then still gets a
  // number, so the failure message to look at is the one from here.
  unsigned long long freeSize() {
    Tandrel_Free_Info f{};
    EXPECT_EQ(QX_Tandrel_GetFreeSize(0, &f), 0);
    return qxtest::u64(f.TandrelFreeSize);
  }
  Tandrel_Entry_Table table(QX_U16 vd) {
    Tandrel_Entry_Table t{};
    EXPECT_EQ(QX_Tandrel_GetEntriesTableInfo(0, vd, &t), 0);
    return t;
  }
  // A request carrying @n entries, entry i filled with byte i + 1.
  static std::vector<QX_U8> entries(QX_U16 n) {
    // A 16-byte header is followed by 16 bytes for each entry: n = 3 gives 16 + 48 = 64 bytes.
    std::vector<QX_U8> buf(sizeof(RequestHeader) + 16 * size_t{n}, 0);
    RequestHeader h{};
    h.numRequested = n;
    std::memcpy(buf.data(), &h, sizeof h);
    // memset keeps only the low byte of the value, so the pattern wraps in long requests: entry
    // 254 holds 255, entry 255 holds 0 and entry 256 holds 1.
    for (size_t i = 0; i < n; ++i) std::memset(buf.data() + sizeof h + 16 * i, static_cast<int>(i + 1), 16);
    return buf;
  }
  // The number of entries is not passed separately; it travels in numRequested, so @buf has to
  // come from entries() or carry a header built the same way.
  static QX_U8 addEntries(QX_U16 vd, std::vector<QX_U8>& buf, QX_U8 type = 0) {
    return QX_Tandrel_AddFSEntries(0, vd, reinterpret_cast<Info_Request*>(buf.data()), type);
  }
};

TEST_F(Tandrel, AddFSEntriesSendsCountHighByteFirstAndVdLowByteFirstAsARead) {
  build();
  start();
  // Count and VD each have two different bytes, so a swapped order would show. No VD 0x0304
  // exists, and the status is ignored because only the frame matters here.
  std::vector<QX_U8> buf = entries(0x0102);
  addEntries(0x0304, buf, 7);
  const auto log = a().commandLog();
  // A count of one also shows that nothing from start() is in the log; it has to hold before
  // log[0] is read.
  ASSERT_EQ(log.size(), 1u);
  const qxsim::LoggedCommand& c = log[0];
  EXPECT_EQ(c.cdb[0], 0xF1);
  EXPECT_EQ(c.cdb[1], 0x32);
  EXPECT_EQ(c.cdb[2], 7) << "the type";
  EXPECT_EQ(std::vector<QX_U8>(c.cdb.begin() + 4, c.cdb.begin() + 8),
            (std::vector<QX_U8>{0x01, 0x02, 0x04, 0x03}));
  // The direction says read although the entries travel to the adapter. The length covers header
  // and entries: 16 + 16 * 258 = 4144 bytes.
  EXPECT_EQ(c.direction, QX_DATA_IN);
  EXPECT_EQ(c.length, 16u + 16u * 0x0102);
}

TEST_F(Tandrel, EntryTableFillsUpToItsCapacityAndEmpties) {
  build();
  start();
  // Taken from the emulated firmware instead of written as a number, so the sums below follow the
  // emulator's setting.
  const QX_U16 capacity = a().withFirmware([](qxsim::FirmwareState& f) { return f.tandrel.entryCapacity; });
  EXPECT_EQ(table(5).TotalCount, capacity);
  EXPECT_EQ(table(5).RemainCount, capacity);
  std::vector<QX_U8> three = entries(3);
  ASSERT_EQ(addEntries(5, three), 0);
  EXPECT_EQ(table(5).RemainCount, capacity - 3);
  const auto held = a().withFirmware([](qxsim::FirmwareState& f) { return f.tandrel.entries[5]; });
  ASSERT_EQ(held.size(), 3u);
  // The last byte of the last entry: entry 2 was filled with 2 + 1, so a transfer cut short
  // anywhere before the end would fail here.
  EXPECT_EQ(held[2][15], 3) << "the entries arrived as sent";
  // One entry more than the capacity - 3 still free, the smallest request that cannot fit. It is
  // refused as a whole, not filled up to the limit.
  std::vector<QX_U8> rest = entries(static_cast<QX_U16>(capacity - 2));
  EXPECT_EQ(addEntries(5, rest), qxsim::kStatusTandrelFull);
  EXPECT_EQ(table(5).RemainCount, capacity - 3) << "a refused add keeps none of its entries";
  ASSERT_EQ(QX_Tandrel_RemoveEntriesTable(0, 5), 0);
  EXPECT_EQ(table(5).RemainCount, capacity);
  std::vector<QX_U8> one = entries(1);
  EXPECT_EQ(addEntries(6, one), qxsim::kStatusNoSuchEntry) << "VD 6 is no Tandrel VD";
}

TEST_F(Tandrel, EntryTableCountsComeBackThoughSentAsDirectionZero) {
  build();
  start();
  Tandrel_Entry_Table t;
  // A count the call never wrote would still read 0xEEEE, which tells a reply that came back from
  // a block left untouched.
  std::memset(&t, 0xEE, sizeof t);
  ASSERT_EQ(QX_Tandrel_GetEntriesTableInfo(0, 5, &t), 0);
  const auto c = a().commandLog().back();
  // The command goes out marked as a write of 40 bytes, yet the counts are expected in the same
  // block afterwards.
  EXPECT_EQ(c.direction, QX_DATA_OUT);
  EXPECT_EQ(c.length, 40u);
  EXPECT_EQ(c.cdb[2], 5);
  EXPECT_NE(t.TotalCount, 0xEEEE);
}

TEST_F(Tandrel, SegmentsStayInsideTheirVdsSsdPartWithoutOverlapAndLowerTheFreeSpace) {
  build();
  start();
  // With no segment yet, the free space is all 1000 sectors of SSD 1; the hard disk's size does
  // not count.
  EXPECT_EQ(freeSize(), 1000u);
  Tandrel_Map_Info first = segment(5, 0, 0, 100);
  ASSERT_EQ(QX_Tandrel_AddSegment(0, &first), 0);
  const auto sent = a().commandLog().back();
  EXPECT_EQ(sent.direction, QX_DATA_OUT);
  ASSERT_EQ(sent.dataSent.size(), 24u);
  // The structure is sent as it lies in memory, all 24 bytes, so its layout is part of what goes
  // over the wire.
  EXPECT_EQ(std::memcmp(sent.dataSent.data(), &first, 24), 0);
  EXPECT_EQ(freeSize(), 900u);

  struct Refused {
    const char* what;
    Tandrel_Map_Info m;
    QX_U8 status;
  };
  // The first segment holds sectors 0 to 99. Each row breaks one rule: 50 to 149 runs into it, 950
  // to 1049 passes the last sector 999, and the rows at 500 lie in free space, so their refusal
  // must come from the ID, the size or the VD.
  const Refused refused[] = {
      {"overlapping the first", segment(5, 1, 50, 100), qxsim::kStatusInvalidField},
      {"the same segment ID again", segment(5, 0, 500, 10), qxsim::kStatusInvalidField},
      {"past the SSD part", segment(5, 1, 950, 100), qxsim::kStatusLbaOutOfRange},
      {"no size", segment(5, 1, 500, 0), qxsim::kStatusInvalidField},
      {"a VD that is no Tandrel VD", segment(6, 0, 500, 10), qxsim::kStatusNoSuchEntry},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    // The call takes a pointer to non-const data, so the row is copied and the table stays as
    // written.
    Tandrel_Map_Info s = r.m;
    EXPECT_EQ(QX_Tandrel_AddSegment(0, &s), r.status);
  }
  EXPECT_EQ(freeSize(), 900u) << "refused segments take no space";
  // These cover 100 to 199 and 200 to 299, directly behind the first segment: ranges that only
  // touch do not overlap.
  for (QX_U8 id : {1, 2}) {
    Tandrel_Map_Info s = segment(5, id, 100 * id, 100);
    ASSERT_EQ(QX_Tandrel_AddSegment(0, &s), 0);
  }
  // Sectors 600 to 609 are free and ID 3 is unused, so only the number of segments can refuse this
  // one.
  Tandrel_Map_Info fourth = segment(5, 3, 600, 10);
  EXPECT_EQ(QX_Tandrel_AddSegment(0, &fourth), qxsim::kStatusTandrelFull) << "MaxSSDSegment is 3";

  auto listed = qxtest::listOnce<Tandrel_Map_Info>(QX_Tandrel_GetSegment, 0, 8);
  ASSERT_EQ(listed.status, 0);
  ASSERT_EQ(listed.records.size(), 3u);
  EXPECT_EQ(qxtest::u64(listed.records[2].SegmentStartLBA), 200u);
  EXPECT_EQ(listed.records[2].SegmentID, 2);

  Cross_VD_Info cross{};
  ASSERT_EQ(QX_LD_GetCrossInfo(0, &cross), 0);
  EXPECT_EQ(qxtest::u64(cross.SSDStartLBA), 0u);
  // The end is inclusive: 1000 sectors starting at 0 end at 999.
  EXPECT_EQ(qxtest::u64(cross.SSDEndLBA), 999u) << "the SSD part the segments lie in";

  // One call drops all three segments of the VD, and their 300 sectors return to the free space.
  ASSERT_EQ(QX_Tandrel_RemoveSegments(0, 5), 0);
  EXPECT_EQ(freeSize(), 1000u);
  EXPECT_TRUE(qxtest::listOnce<Tandrel_Map_Info>(QX_Tandrel_GetSegment, 0, 8).records.empty());
}

TEST_F(Tandrel, SegmentsGoWithTheirVd) {
  build();
  start();
  Tandrel_Map_Info s = segment(5, 0, 0, 100);
  ASSERT_EQ(QX_Tandrel_AddSegment(0, &s), 0);
  // The VD is deleted in the emulated storage, not through the library. Free space then drops to 0
  // and not back to 1000, because no Tandrel VD is left to offer any.
  storage().deleteVd(5);
  EXPECT_EQ(freeSize(), 0u);
  EXPECT_TRUE(qxtest::listOnce<Tandrel_Map_Info>(QX_Tandrel_GetSegment, 0, 8).records.empty());
}

TEST_F(Tandrel, LinksTakeHardDisksThatAreNoMembersUpToTheLimit) {
  build();
  start();
  struct Case {
    const char* what;
    VD_HDD_Link link;
    QX_U8 status;
  };
  // The rows run in order on one adapter and build on each other. Linking disk 3 first makes the
  // repeat fail, and disk 4 is the second accepted link, which reaches maxTandrelHdd = 2 so that
  // the last row finds no room. Reordering them changes the expected answers.
  const Case cases[] = {
      {"a free hard disk", {5, 3, {}}, 0},
      {"the same link again", {5, 3, {}}, qxsim::kStatusWrongState},
      {"the SSD", {5, 1, {}}, qxsim::kStatusInvalidField},
      {"a member of the VD", {5, 2, {}}, qxsim::kStatusWrongState},
      {"a VD that is no Tandrel VD", {6, 4, {}}, qxsim::kStatusNoSuchEntry},
      {"a disk that does not exist", {5, 40, {}}, qxsim::kStatusNoSuchEntry},
      {"a second free hard disk", {5, 4, {}}, 0},
      {"past MaxTandrelHdd", {5, 6, {}}, qxsim::kStatusTandrelFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because the call takes a non-const pointer.
    VD_HDD_Link l = c.link;
    EXPECT_EQ(QX_VDHDD_AddLink(0, &l), c.status);
  }
  auto listed = qxtest::listOnce<VD_HDD_Link>(QX_VDHDD_GetLink, 0, 8);
  ASSERT_EQ(listed.status, 0);
  ASSERT_EQ(listed.records.size(), 2u);
  EXPECT_EQ(listed.records[0].HDD, 3);
  EXPECT_EQ(listed.records[1].HDD, 4);
}

// Operations and what they answer without their feature, and for an adapter number that names none.
struct Frame {
  const char* what;
  std::function<QX_U8(QX_U8 adapter)> call;
  QX_U32 feature;   // 0: needs none
  // Not the same for every operation: the segment and OEM data calls answer 19, the others 13.
  QX_U8 noAdapter;  // the answer for adapter 1 of 1
};

// GoogleTest finds this by argument-dependent lookup and prints the operation's text instead of
// the raw bytes of the structure.
void PrintTo(const Frame& f, std::ostream* os) { *os << f.what; }

// Argument blocks for the lambdas in kFrames, which take only the adapter number. They live for
// the whole program and are shared by all the frame tests.
Tandrel_Free_Info gFree;
Tandrel_Entry_Table gTable;
Tandrel_Map_Info gMap;
VD_HDD_Link gLink;
VD_OEM_Data gOem;
// Room for the 16-byte header and four records of 24 bytes, 112 bytes in all. It has to grow along
// with numRequested in request().
std::vector<QX_U8> gRequest(16 + 4 * 24);

// Clears the shared buffer on every use, so that no reply or header from an earlier call leaks
// into the next one.
PInfo_Request request() {
  std::fill(gRequest.begin(), gRequest.end(), 0);
  RequestHeader h{};
  h.numRequested = 4;
  std::memcpy(gRequest.data(), &h, sizeof h);
  return reinterpret_cast<PInfo_Request>(gRequest.data());
}

// One row per operation drives both suites below: TandrelFrame runs all of them, TandrelFeature
// only those with a feature bit. The arguments are well formed, so a refusal comes from the
// adapter or its features and not from a bad size.
const Frame kFrames[] = {
    {"free size", [](QX_U8 a) { return QX_Tandrel_GetFreeSize(a, &gFree); }, 0, 13},
    {"add entries", [](QX_U8 a) { return QX_Tandrel_AddFSEntries(a, 5, request(), 0); }, QX_ADV_TANDREL_ENTRY,
     13},
    {"remove entries", [](QX_U8 a) { return QX_Tandrel_RemoveEntriesTable(a, 5); }, QX_ADV_TANDREL_ENTRY, 13},
    {"entry table", [](QX_U8 a) { return QX_Tandrel_GetEntriesTableInfo(a, 5, &gTable); },
     QX_ADV_TANDREL_ENTRY, 13},
    {"add segment", [](QX_U8 a) { return QX_Tandrel_AddSegment(a, &gMap); }, QX_ADV_TANDREL_SEGMENT, 19},
    {"segments", [](QX_U8 a) { return QX_Tandrel_GetSegment(a, request()); }, QX_ADV_TANDREL_SEGMENT, 19},
    {"remove segments", [](QX_U8 a) { return QX_Tandrel_RemoveSegments(a, 5); }, QX_ADV_TANDREL_SEGMENT, 19},
    {"links", [](QX_U8 a) { return QX_VDHDD_GetLink(a, request()); }, 0, 13},
    {"add link", [](QX_U8 a) { return QX_VDHDD_AddLink(a, &gLink); }, 0, 13},
    {"VD OEM data",
     [](QX_U8 a) {
       // Rebuilt for each call with an accepted size; a cbSize of 0 or above 48 would be answered
       // as an invalid parameter.
       gOem = VD_OEM_Data{};
       gOem.cbSize = 48;
       return QX_VD_OEMData(a, &gOem);
     },
     QX_ADV_OEM_DATA, 19},
};

class TandrelFrame : public Tandrel, public ::testing::WithParamInterface<Frame> {};

TEST_P(TandrelFrame, AnAdapterNumberThatNamesNoneSendsNothing) {
  build();
  start();
  // Only adapter 0 exists, so 1 is the first number that names none.
  EXPECT_EQ(GetParam().call(1), GetParam().noAdapter);
  EXPECT_TRUE(a().commandLog().empty());
}

TEST_P(TandrelFrame, WithoutRaidSupportAnswers19AndSendsNothing) {
  qxsim::AdapterDescription d = description();
  // Uses add() and not build(): with no logical drive mode left there are no VDs, while the
  // feature bits all stay set. The refusal therefore comes from the missing RAID support.
  d.logicalDriverMode = 0;
  add(d);
  start();
  EXPECT_EQ(GetParam().call(0), QX_STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(a().commandLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Operations, TandrelFrame, ::testing::ValuesIn(kFrames), NamedByWhat{});

// The operations that need a feature bit.
std::vector<Frame> featureFrames() {
  // Keeps 7 of the 10 rows; free size and the two link operations name no feature and are left
  // out.
  std::vector<Frame> out;
  for (const Frame& f : kFrames)
    if (f.feature != 0) out.push_back(f);
  return out;
}

class TandrelFeature : public Tandrel, public ::testing::WithParamInterface<Frame> {};

TEST_P(TandrelFeature, WithoutItAnswers19AndSendsNothing) {
  qxsim::AdapterDescription d = description();
  // Clears just the bit this operation needs. VDs, limits and the other features stay in place, so
  // nothing else can explain the refusal.
  d.advancedFeatures &= ~GetParam().feature;
  build(QX_RAID_TANDREL, d);
  start();
  EXPECT_EQ(GetParam().call(0), QX_STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(a().commandLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Operations, TandrelFeature, ::testing::ValuesIn(featureFrames()), NamedByWhat{});

TEST_F(Tandrel, VdOemDataSizeOutsideTheBlockIsRefusedAndNothingSent) {
  build();
  start();
  // The accepted sizes end at 48. These are the empty size, the first one too large and the
  // largest a QX_U16 can hold.
  for (QX_U16 size : {0, 49, 0xFFFF}) {
    SCOPED_TRACE(size);
    VD_OEM_Data block{};
    block.cbSize = size;
    block.ID = 5;
    EXPECT_EQ(QX_VD_OEMData(0, &block), QX_STATUS_INVALID_PARAMETER);
  }
  EXPECT_TRUE(a().commandLog().empty());
}

TEST_F(Tandrel, VdOemDataIsKeptPerVdAndReadBack) {
  build();
  start();
  VD_OEM_Data write{};
  write.cbSize = 48;
  write.ID = 5;
  // A flow of 1 stores the data; the zero left by read{} below fetches it.
  write.flow = 1;
  std::memset(write.data, 0x5A, sizeof write.data);
  ASSERT_EQ(QX_VD_OEMData(0, &write), 0);
  const auto c = a().commandLog().back();
  EXPECT_EQ(c.cdb[1], 0x3B);
  EXPECT_EQ(c.cdb[2], 5);
  EXPECT_EQ(c.direction, QX_DATA_BOTH);
  VD_OEM_Data read{};
  read.cbSize = 48;
  read.ID = 5;
  ASSERT_EQ(QX_VD_OEMData(0, &read), 0);
  EXPECT_EQ(read.data[31], 0x5A);
  // The block still holds VD 5's 0x5A bytes, so the zero expected afterwards can only come from a
  // reply for VD 6.
  read.ID = 6;
  ASSERT_EQ(QX_VD_OEMData(0, &read), 0);
  EXPECT_EQ(read.data[31], 0) << "VD 6 has its own";
}

TEST_F(Tandrel, MagicsAndLinksTranslateOverTheDeviceMaps) {
  build();
  const auto names = m.host().presentVds(a());
  const std::string vdPath = "/dev/" + names.at(5);
  // The host disk has the serial of adapter disk 3, and that is what ties the two together. No
  // host disk has the serial of disk 4, so that one has no path to find.
  m.host().disk("sdz", 65, 160, "HDD-3");
  start();

  // Entries that match nothing start out as "stale", which shows that their magic is emptied and
  // not just left alone. The first entry names an existing VD on purpose: a missing one there
  // makes the whole call fail.
  Tandrel_HDD_Info vds[] = {entry(5), entry(QX_TANDREL_NONE, "stale"), entry(6), entry(9, "stale")};
  ASSERT_EQ(QX_Tandrel_GetVDMagic(0, 4, vds), 0);
  EXPECT_EQ(magicOf(vds[0]), vdPath);
  EXPECT_EQ(magicOf(vds[1]), "") << "0xFFFF names no VD";
  EXPECT_EQ(magicOf(vds[2]), "/dev/" + names.at(6));
  EXPECT_EQ(magicOf(vds[3]), "") << "no VD 9";

  Tandrel_HDD_Info hds[] = {entry(3, "stale"), entry(QX_TANDREL_NONE, "stale"), entry(4, "stale")};
  ASSERT_EQ(QX_Tandrel_GetHDMagic(0, 3, hds), 0);
  EXPECT_EQ(magicOf(hds[0]), "/dev/sdz");
  EXPECT_EQ(magicOf(hds[1]), "");
  EXPECT_EQ(magicOf(hds[2]), "");

  // The opposite direction: the path is given and the ID is filled in. IDs start at 0, so both the
  // match 5 and QX_TANDREL_NONE must have been written by the call.
  Tandrel_HDD_Info byPath[] = {entry(0, vdPath), entry(0, "/dev/sdy")};
  ASSERT_EQ(QX_Tandrel_GetVDLink(0, 2, byPath), 0);
  EXPECT_EQ(byPath[0].ID, 5);
  EXPECT_EQ(byPath[1].ID, QX_TANDREL_NONE) << "no map has that path";
  // A VD's path is no answer to a question about hard disks, even though it was found among the
  // VDs just above.
  Tandrel_HDD_Info disks[] = {entry(0, "/dev/sdz"), entry(0, vdPath)};
  ASSERT_EQ(QX_Tandrel_GetHDLink(0, 2, disks), 0);
  EXPECT_EQ(disks[0].ID, 3);
  EXPECT_EQ(disks[1].ID, QX_TANDREL_NONE);
}

TEST_F(Tandrel, VdMagicOfAMissingFirstVdReturnsItsFailureAndLeavesTheEntries) {
  build();
  start();
  // A VD 9 in a later place only gets an empty magic; in first place it ends the call, and even
  // the valid VD 5 behind it is not translated.
  Tandrel_HDD_Info vds[] = {entry(9, "keep-0"), entry(5, "keep-1")};
  const QX_U8 status = QX_Tandrel_GetVDMagic(0, 2, vds);
  EXPECT_NE(status, 0);
  EXPECT_EQ(magicOf(vds[0]), "keep-0");
  EXPECT_EQ(magicOf(vds[1]), "keep-1");
}

TEST_F(Tandrel, TranslationsCheckTheAdapterNumber) {
  build();
  start();
  Tandrel_HDD_Info e[] = {entry(5)};
  using Fn = QX_U8 (*)(QX_U8, QX_U16, PTandrel_HDD_Info);
  // The four translations share one signature, so one loop covers them; GetLinkInfo takes no count
  // and is called separately.
  for (Fn fn : {QX_Tandrel_GetVDMagic, QX_Tandrel_GetHDMagic, QX_Tandrel_GetVDLink, QX_Tandrel_GetHDLink})
    EXPECT_EQ(fn(1, 1, e), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(QX_Tandrel_GetLinkInfo(1, e), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(e[0].ID, QX_TANDREL_NONE);
  EXPECT_TRUE(a().commandLog().empty());
}

// As many VDs and disks as the map blocks hold: every one of them comes back.
TEST_F(Tandrel, FullMapBlocksTranslateEveryMap) {
  // The limits are raised to leave room for one VD per map slot and for disk IDs from 100 upwards.
  qxsim::AdapterDescription d = description();
  d.maxLogicalDrive = 64;
  d.maxHD = 255;
  d.maxHDExt = 256;
  add(d);
  m.host().clear();
  m.host().disk("sda", 8, 0, "HOSTDISK");
  m.host().partition("sda", "sda1", 8, 1);
  m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
  storage().batch([&] {
    // VD n is made of disk n alone. The other disks start at ID 100, so kVDMapCapacity must not
    // exceed 100 or the two ranges would collide. The GUID's last byte is the VD number, which
    // keeps the GUIDs distinct.
    for (QX_U16 id = 0; id < qx::kVDMapCapacity; ++id) {
      storage().addDisk(withSerial(id, "VDM-" + std::to_string(id), 1ull << 16));
      qxsim::VdSpec v;
      v.id = id;
      v.disks = {id};
      storage().createVd(v);
      storage().updateVd(
          id, [id](qxsim::Vd& vd) { vd.guid = {0xA0, 0, 0, 0, 0, 0, 1, static_cast<uint8_t>(id)}; });
    }
    for (QX_U16 i = 0; i < qx::kPDMapCapacity; ++i)
      storage().addDisk(withSerial(static_cast<QX_U16>(100 + i), "PDM-" + std::to_string(i), 1ull << 16));
  });
  const auto vdNames = m.host().presentVds(a());
  // Checked first because the loops below look up every ID with at(), which throws for a missing
  // one.
  ASSERT_EQ(vdNames.size(), qx::kVDMapCapacity);
  // Host names the VDs' do not take: sdpaa, sdpab, ...
  auto pdName = [](QX_U16 i) {
    // Two letters give 26 * 26 = 676 names: i = 27 has quotient 1 and remainder 1 and becomes
    // sdpbb. A larger map capacity would need a third letter.
    return std::string("sdp") + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26);
  };
  for (QX_U16 i = 0; i < qx::kPDMapCapacity; ++i)
    m.host().disk(pdName(i), 240, i, "PDM-" + std::to_string(i));
  start();

  std::vector<Tandrel_HDD_Info> vds;
  for (QX_U16 id = 0; id < qx::kVDMapCapacity; ++id) vds.push_back(entry(id));
  ASSERT_EQ(QX_Tandrel_GetVDMagic(0, static_cast<QX_U16>(vds.size()), vds.data()), 0);
  for (QX_U16 id = 0; id < qx::kVDMapCapacity; ++id)
    EXPECT_EQ(magicOf(vds[id]), "/dev/" + vdNames.at(id)) << id;

  std::vector<Tandrel_HDD_Info> hds;
  for (QX_U16 i = 0; i < qx::kPDMapCapacity; ++i) hds.push_back(entry(static_cast<QX_U16>(100 + i)));
  ASSERT_EQ(QX_Tandrel_GetHDMagic(0, static_cast<QX_U16>(hds.size()), hds.data()), 0);
  for (QX_U16 i = 0; i < qx::kPDMapCapacity; ++i) EXPECT_EQ(magicOf(hds[i]), "/dev/" + pdName(i)) << i;
}

struct Level {
  const char* what;
  QX_U8 raidMode;
};
void PrintTo(const Level& l, std::ostream* os) { *os << l.what; }

// Runs the system disk test once for each of the two Tandrel RAID modes.
class TandrelSystemDisk : public Tandrel, public ::testing::WithParamInterface<Level> {};

TEST_P(TandrelSystemDisk, LinkInfoFindsTheTandrelVdThatHoldsTheRunningSystem) {
  build(GetParam().raidMode);
  // Moves the system onto VD 5 before the library starts, so the device scan meets the finished
  // host.
  const std::string path = rootOnVd(5);
  start();
  Tandrel_HDD_Info e = entry(0, path);
  ASSERT_EQ(QX_Tandrel_GetLinkInfo(0, &e), 0);
  EXPECT_EQ(e.ID, 5);
  // sda is a real host disk but belongs to no VD, so the lookup fails and the ID changes from 0 to
  // QX_TANDREL_NONE.
  Tandrel_HDD_Info other = entry(0, "/dev/sda");
  EXPECT_EQ(QX_Tandrel_GetLinkInfo(0, &other), QX_STATUS_NO_TANDREL_VD);
  EXPECT_EQ(other.ID, QX_TANDREL_NONE);
}

INSTANTIATE_TEST_SUITE_P(Levels, TandrelSystemDisk,
                         ::testing::Values(Level{"tiering", QX_RAID_TANDREL},
                                           Level{"safe mode", QX_RAID_TANDREL_SAFE}),
                         NamedByWhat{});

TEST_F(Tandrel, LinkInfoWithoutATandrelVdIs59) {
  // VD 5 holds the system and its path matches; only its RAID level keeps it from being the
  // answer.
  build(QX_RAID_0);
  const std::string path = rootOnVd(5);
  start();
  Tandrel_HDD_Info e = entry(7, path);
  EXPECT_EQ(QX_Tandrel_GetLinkInfo(0, &e), QX_STATUS_NO_TANDREL_VD);
  EXPECT_EQ(e.ID, QX_TANDREL_NONE);
}

TEST_F(Tandrel, LinkInfoStopsAtAFailedPageWithItsStatus) {
  build();
  rootOnVd(5);
  start();
  // Set after start(), so that starting up is not disturbed. The status is given to every such
  // command, and a retry would therefore fail again and show up in the count.
  a().overrideStatus(QX_CDB_LOGICAL, 0x02, 0x24, qxsim::Times::Always);
  Tandrel_HDD_Info e = entry(7, "/dev/sdb");
  EXPECT_EQ(QX_Tandrel_GetLinkInfo(0, &e), 0x24);
  EXPECT_EQ(e.ID, QX_TANDREL_NONE);
  EXPECT_EQ(a().commandCount(QX_CDB_LOGICAL, 0x02), 1u) << "the failed page is not asked for again";
}

TEST_F(Tandrel, LinkInfoStopsAtANextIndexThatDoesNotMoveOn) {
  build();
  start();
  // Every page answers nothing and names its own start as the next one.
  a().registerCommand(QX_CDB_LOGICAL, 0x02, [](qxsim::Adapter&, qxsim::Command& c) -> uint8_t {
    // The request header arrives in the same buffer the reply goes out in, so the page's own start
    // can be copied back as the next index. A caller that followed it blindly would ask for the
    // same page forever; the single command counted below shows that the loop ends.
    RequestHeader h;
    std::memcpy(&h, c.data, sizeof h);
    h.numReturned = 0;
    h.nextStartingIndex = h.startingIndexOrId;
    std::memcpy(c.data, &h, sizeof h);
    return 0;
  });
  Tandrel_HDD_Info e = entry(7, "/dev/sdb");
  EXPECT_EQ(QX_Tandrel_GetLinkInfo(0, &e), QX_STATUS_NO_TANDREL_VD);
  EXPECT_EQ(a().commandCount(QX_CDB_LOGICAL, 0x02), 1u);
}

}  // namespace
}  // namespace tandrel_test

namespace tandrel_test {
namespace {

// Repeats, for each kind of device node, the two transfers whose stated direction is the opposite
// of the way the data must travel.
class TandrelNodes : public qxtest::LibraryTest, public ::testing::WithParamInterface<qxsim::NodeKind> {
 protected:
  // Tandrel VD 5 of SSD 1 and hard disk 2 on an adapter behind node kind @kind.
  qxsim::Adapter& build() {
    qxsim::AdapterDescription d;
    d.advancedFeatures |= QX_ADV_TANDREL_ENTRY;
    d.logicalDriverMode |= QX_LDM_TANDREL_1;
    qxsim::Adapter& a = m.addAdapter(GetParam(), d);
    qxsim::Disk ssd;
    ssd.id = 1;
    ssd.sectors = 1000;
    ssd.ssdType = 1;
    a.storage().addDisk(ssd);
    qxsim::Disk hdd;
    hdd.id = 2;
    hdd.sectors = 1ull << 20;
    a.storage().addDisk(hdd);
    qxsim::VdSpec v;
    v.id = 5;
    v.raidMode = QX_RAID_TANDREL;
    v.disks = {1, 2};
    a.storage().createVd(v);
    // Starts the library here, once the storage is complete, so these tests call no start() of
    // their own.
    EXPECT_EQ(QX_API_Initialize(), 0);
    return a;
  }
};

TEST_P(TandrelNodes, EntriesSentAsAReadReachTheFirmware) {
  qxsim::Adapter& a = build();
  // Every byte is 0x42 at first; the header then overwrites the first 16, leaving both entries
  // filled with 0x42.
  std::vector<QX_U8> buf(sizeof(RequestHeader) + 2 * 16, 0x42);
  RequestHeader h{};
  h.numRequested = 2;
  std::memcpy(buf.data(), &h, sizeof h);
  ASSERT_EQ(QX_Tandrel_AddFSEntries(0, 5, reinterpret_cast<Info_Request*>(buf.data()), 0), 0);
  const auto held = a.withFirmware([](qxsim::FirmwareState& f) { return f.tandrel.entries[5]; });
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1][0], 0x42);
}

TEST_P(TandrelNodes, EntryTableCountsSentAsAWriteComeBack) {
  build();
  Tandrel_Entry_Table t;
  std::memset(&t, 0xEE, sizeof t);
  ASSERT_EQ(QX_Tandrel_GetEntriesTableInfo(0, 5, &t), 0);
  // No entries were added, so the whole capacity of 64 is still free. The zero in reserved shows
  // that more than the counts was copied over the 0xEE filling.
  EXPECT_EQ(t.RemainCount, 64);
  EXPECT_EQ(t.reserved[0], 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TandrelNodes,
                         ::testing::Values(qxsim::NodeKind::Character, qxsim::NodeKind::VirtualDevice,
                                           qxsim::NodeKind::Atapi),
                         [](const ::testing::TestParamInfo<qxsim::NodeKind>& kind) {
                           // The text becomes part of the test's name, so it must be unique per
                           // kind and made of characters GoogleTest accepts there.
                           return qxsim::toString(kind.param);
                         });

}  // namespace
}  // namespace tandrel_test
