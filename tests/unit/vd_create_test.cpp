// VD creation and sizing: the host's checks, the record on the wire and the size read back.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <cstring>
#include <vector>

#include "vd_change_fixture.h"

namespace vd_create_test {
namespace {

using qxtest::sizeOf;
using qxtest::VdChangeTest;

// (level, members, parity, MaxParityDisks) -> status, and what goes out when the record passes.
struct Rule {
  const char* what;
  QX_U8 mode;
  QX_U8 members;
  QX_U8 parity;
  QX_U8 maxParity;
  // The status QX_LD_Create must return; 0 means the record passes and goes out to the adapter.
  QX_U8 want;
  // Refused rows leave these at zero, because the test returns before it compares them.
  QX_U8 wireMode = 0, wireSubVds = 0, wireParity = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Rule.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Rule& c, std::ostream* os) { *os << c.what; }

// The RAID 60 rows show how the checks combine over two sub VDs. With eight members and limit 2,
// six parity disks exceed 2 * 2 = 4 and give 66. With limit 4, five parity disks are below 8 but
// do not divide by 2, so 66 again. Six members with four parity disks leave each half 3 - 2 = 1
// data disk, also 66, while ten members leave 5 - 2 = 3 and pass.
const Rule kCreateRules[] = {
    {"RAID 0 over one disk", QX_RAID_0, 1, 0, 2, 0, QX_RAID_0, 0, 0},
    {"RAID 1 over two", QX_RAID_1, 2, 0, 2, 0, QX_RAID_1, 0, 0},
    {"RAID 1 over three", QX_RAID_1, 3, 0, 2, 57},
    {"RAID 10 over six", QX_RAID_10, 6, 0, 2, 0, QX_RAID_1, 0, 0},
    {"RAID 10 over five", QX_RAID_10, 5, 0, 2, 57},
    {"RAID 10 over two", QX_RAID_10, 2, 0, 2, 57},
    {"odd mirror over four", QX_RAID_1_ODD, 4, 0, 2, 57},
    {"odd mirror over three", QX_RAID_1_ODD, 3, 0, 2, 0, QX_RAID_1, 0, 0},
    {"RAID 5 over two", QX_RAID_5, 2, 0, 2, 57},
    {"RAID 5 parity is set to one", QX_RAID_5, 3, 7, 2, 0, QX_RAID_5, 0, 1},
    {"RAID 6 four members two parity", QX_RAID_6, 4, 2, 2, 0, QX_RAID_6, 0, 2},
    {"RAID 6 one parity disk", QX_RAID_6, 4, 1, 2, 57},
    {"RAID 6 as many parity disks as members", QX_RAID_6, 4, 4, 2, 57},
    {"RAID 6 three parity above the limit", QX_RAID_6, 4, 3, 2, 66},
    {"RAID 6 three parity within the limit", QX_RAID_6, 4, 3, 3, 0, QX_RAID_6, 0, 3},
    {"RAID 50 over six parity is set to two", QX_RAID_50, 6, 0, 2, 0, QX_RAID_50, 2, 2},
    {"RAID 50 over five", QX_RAID_50, 5, 0, 2, 57},
    {"RAID 50 over four", QX_RAID_50, 4, 0, 2, 57},
    {"RAID 60 eight members four parity", QX_RAID_60, 8, 4, 2, 0, QX_RAID_60, 2, 4},
    {"RAID 60 three parity", QX_RAID_60, 8, 3, 2, 57},
    {"RAID 60 over four", QX_RAID_60, 4, 4, 2, 57},
    {"RAID 60 six parity above twice the limit", QX_RAID_60, 8, 6, 2, 66},
    {"RAID 60 five parity not a multiple of the sub VDs", QX_RAID_60, 8, 5, 4, 66},
    {"RAID 60 six members four parity leaves too few data disks", QX_RAID_60, 6, 4, 4, 66},
    {"RAID 60 ten members four parity", QX_RAID_60, 10, 4, 4, 0, QX_RAID_60, 2, 4},
    {"more members than the adapter allows per VD", QX_RAID_0, 33, 0, 2, 57},
};

// Each row runs as a test of its own with a new fixture, so the commands one row sends cannot show
// up in the log of another.
class CreateRules : public VdChangeTest, public ::testing::WithParamInterface<Rule> {};

TEST_P(CreateRules, StatusAndWireRecord) {
  const Rule& c = GetParam();
  qxsim::AdapterDescription d;
  // The limit is part of the adapter's description, so it is set before build() and start(), not
  // in the record.
  d.maxParityDisks = c.maxParity;
  build(d);
  start();
  Create_LD_Param p = param(c.mode, disks(c.members), c.parity);
  p.ReservedForApp = 1;
  EXPECT_EQ(QX_LD_Create(0, &p), c.want);
  if (c.want != 0) {
    // A refusal has to happen on the host: the status alone would not tell whether the adapter had
    // already received the record.
    EXPECT_TRUE(sent(0x00).empty()) << "nothing sent after a host-side refusal";
    return;
  }
  // RaidMode may differ from the mode asked for: RAID 10 and the odd mirror both go out as RAID 1,
  // and the member count is what still tells them apart.
  const Create_LD_Param w = sentRecord(0x00);
  EXPECT_EQ(w.RaidMode, c.wireMode);
  EXPECT_EQ(w.SubLDCount, c.wireSubVds);
  EXPECT_EQ(w.NumParityDisk, c.wireParity);
  EXPECT_EQ(w.HDCount, c.members);
  EXPECT_EQ(w.SectorCoefficient, 1);
  const auto cmd = sent(0x00).at(0);
  EXPECT_EQ(cmd.length, sizeof(Create_LD_Param));
  EXPECT_EQ(cmd.direction, QX_DATA_OUT);
  // Creation puts nothing in the 14 CDB bytes after the first two; all its parameters travel in
  // the data record.
  EXPECT_EQ(std::vector<QX_U8>(cmd.cdb.begin() + 2, cmd.cdb.end()), std::vector<QX_U8>(14, 0));
  // The library rewrites the caller's record in place, so after the call p holds the converted
  // values. Code that reuses a record for a second call needs a copy taken beforehand.
  EXPECT_EQ(std::memcmp(&w, &p, sizeof p), 0) << "the caller's record holds what was sent";
}

INSTANTIATE_TEST_SUITE_P(Levels, CreateRules, ::testing::ValuesIn(kCreateRules), qxtest::NamedByWhat{});

// The size limits take MiB; the stripe KiB. What the wire holds for records that pass.
struct Sizing {
  const char* what;
  // Zero asks for the largest possible size and is exempt from the lower limits.
  unsigned long long sizeMiB;
  // In the rows below, 0 means no rounding, 1 thousands of MiB and 2 ten thousands; a scheme
  // raises the smallest accepted size to its own step.
  QX_U8 rounding;
  QX_U16 stripeKiB;
  QX_U8 cache;
  QX_U32 sectorSize;
  QX_U8 want;
  // Counted in blocks of sectorSize: 100 MiB are 100 * 2048 = 204800 blocks of 512 bytes, or 100 *
  // 256 = 25600 blocks of 4096.
  unsigned long long wireSize = 0;
  // Also in blocks: 64 KiB are 128 blocks of 512 bytes or 16 blocks of 4096.
  QX_U16 wireStripe = 0;
  // Kept last so that the RAID 5 rows can leave it out.
  QX_U8 mode = QX_RAID_5;
};

void PrintTo(const Sizing& c, std::ostream* os) { *os << c.what; }

// The rows sit in pairs on both sides of a limit. 2^44 MiB are 2^64 bytes, one more than 64 bits
// hold, so the size one MiB below is the largest that passes; shifting it left by 11 gives
// 512-byte blocks. A 32768 KiB stripe would be 65536 blocks, too many for the 16-bit field, while
// 32767 KiB gives 65534. The Tandrel row asks for 256 KiB and rounding 1, yet 128 blocks (64 KiB)
// and rounding 0 go out.
const Sizing kSizings[] = {
    {"largest possible", 0, 0, 64, 0x01, 512, 0, 0, 128},
    {"100 MiB at 512 bytes", 100, 0, 64, 0x01, 512, 0, 204800, 128},
    {"100 MiB at 4096 bytes", 100, 0, 64, 0x01, 4096, 0, 25600, 16},
    {"99 MiB", 99, 0, 64, 0x01, 512, 7},
    {"1 MiB", 1, 0, 64, 0x01, 512, 7},
    {"999 MiB rounded to thousands", 999, 1, 64, 0x01, 512, 7},
    {"1000 MiB rounded to thousands", 1000, 1, 64, 0x01, 512, 0, 2048000, 128},
    {"9999 MiB rounded to ten thousands", 9999, 2, 64, 0x01, 512, 7},
    {"10000 MiB rounded to ten thousands", 10000, 2, 64, 0x01, 512, 0, 20480000, 128},
    {"largest possible under a rounding scheme", 0, 2, 64, 0x01, 512, 0, 0, 128},
    {"two cache bits", 0, 0, 64, 0x03, 512, 7},
    {"cache bit 0x08", 0, 0, 64, 0x08, 512, 0, 0, 128},
    {"cache bits outside the mask pass", 0, 0, 64, 0x04, 512, 0, 0, 128},
    {"size that overflows bytes", 1ull << 44, 0, 64, 0x01, 512, 7},
    {"largest size that fits", (1ull << 44) - 1, 0, 64, 0x01, 512, 0, ((1ull << 44) - 1) << 11, 128},
    {"stripe too large for 16 bits in blocks", 0, 0, 32768, 0x01, 512, 7},
    {"largest stripe that fits", 0, 0, 32767, 0x01, 512, 0, 0, 65534},
    {"Tandrel always 64 KiB and no rounding", 2000, 1, 256, 0x01, 512, 0, 4096000, 128, QX_RAID_TANDREL},
    {"Tandrel without a cache bit", 0, 0, 64, 0x00, 512, 7, 0, 0, QX_RAID_TANDREL},
};

class CreateSizing : public VdChangeTest, public ::testing::WithParamInterface<Sizing> {};

TEST_P(CreateSizing, ConvertedOnTheWire) {
  const Sizing& c = GetParam();
  // The sector size belongs to the disks, not to the record, so the library has to learn the
  // conversion factor from the members.
  build({}, 4, c.sectorSize);
  start();
  Create_LD_Param p = param(c.mode, {1, 2, 3});
  p.Size = qx::inter_ToU64(c.sizeMiB);
  p.RoundingScheme = c.rounding;
  p.StripeBlockSize = c.stripeKiB;
  p.CachePolicy = c.cache;
  // Keeps the requested size in the record; with 0 here, an adapter above device ID 0x6300 would
  // be sent size 0 instead.
  p.ReservedForApp = 1;
  EXPECT_EQ(QX_LD_Create(0, &p), c.want);
  if (c.want != 0) {
    EXPECT_TRUE(sent(0x00).empty());
    return;
  }
  const Create_LD_Param w = sentRecord(0x00);
  EXPECT_EQ(sizeOf(w), c.wireSize);
  EXPECT_EQ(w.StripeBlockSize, c.wireStripe);
  // Tandrel drops the caller's rounding scheme; other modes send it unchanged.
  EXPECT_EQ(w.RoundingScheme, c.mode == QX_RAID_TANDREL ? 0 : c.rounding);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CreateSizing, ::testing::ValuesIn(kSizings), qxtest::NamedByWhat{});

// Above device ID 0x6300 the adapter sizes the VD unless the caller insists.
TEST_F(VdChangeTest, AdapterSizesTheVdAboveDevice6300UnlessReserved) {
  // The comparison is strict: 0x6301 without the reservation sends 0, whereas 0x6300 still sends
  // the 100 MiB as 204800 blocks.
  struct Case {
    QX_U16 devId;
    QX_U8 reserved;
    unsigned long long wire;
  } cases[] = {{0x6301, 0, 0}, {0x6301, 1, 204800}, {0x6300, 0, 204800}, {0x6300, 1, 204800}};
  build({}, 3);
  for (const Case& c : cases) {
    // The braces turn the byte into an int; streamed as a QX_U8 it would come out as a character.
    SCOPED_TRACE(testing::Message() << std::hex << c.devId << " reserved " << int{c.reserved});
    // The library is closed before the description changes, so that start() opens it again on the
    // new device ID.
    QX_API_Finalize();
    qxsim::AdapterDescription d;
    d.deviceId = c.devId;
    a().setDescription(d);
    start();
    Create_LD_Param p = param(QX_RAID_5, {1, 2, 3});
    p.Size = qx::inter_ToU64(100);
    p.ReservedForApp = c.reserved;
    // Has to be an ASSERT: after a failed creation there would be no new record for the next line
    // to look at.
    ASSERT_EQ(QX_LD_Create(0, &p), 0);
    EXPECT_EQ(sizeOf(sentRecord(0x00)), c.wire);
  }
}

TEST_F(VdChangeTest, CreateRewritesTheRecordLikeTheWire) {
  build();
  start();
  Create_LD_Param p = param(QX_RAID_0, {1, 2});
  // An option that RAID 0 cannot use is cleared without an error, so the creation still returns 0.
  p.InitializationOption = 2;
  // Fills the name to its last byte, without a terminator. The library puts a zero at index 15,
  // which leaves 15 characters of the name.
  std::memset(p.Name, 'N', sizeof p.Name);
  ASSERT_EQ(QX_LD_Create(0, &p), 0);
  const Create_LD_Param w = sentRecord(0x00);
  EXPECT_EQ(w.InitializationOption, 0) << "RAID 0 has no background initialisation";
  EXPECT_EQ(w.Name[14], 'N');
  EXPECT_EQ(w.Name[15], 0);
}

TEST_F(VdChangeTest, CreateOnAnAdapterWithoutRaid) {
  qxsim::AdapterDescription d;
  // With this at 0 the creation ends in 160 before anything is asked of the adapter; the empty log
  // covers the disk reads as well as the create command.
  d.logicalDriverMode = 0;
  build(d);
  start();
  Create_LD_Param p = param(QX_RAID_5, {1, 2, 3});
  EXPECT_EQ(QX_LD_Create(0, &p), 160);
  EXPECT_TRUE(a().commandLog().empty());
}

TEST_F(VdChangeTest, MoreThan128MembersIsRefusedBeforeAnyRead) {
  qxsim::AdapterDescription d;
  // Both adapter limits are raised well above 129, which leaves the fixed limit of 128 members as
  // the reason for the 57.
  d.maxPDPerVD = 200;
  d.maxHDExt = 300;
  build(d);
  start();
  Create_LD_Param p = param(QX_RAID_0, disks(128));
  // The list is filled for 128 members and just the count claims one more. A loop that trusted the
  // count would read past the IDs that were filled in.
  p.HDCount = 129;
  // Each call gets a fresh copy, since the library may write to the record it is given.
  Create_LD_Param copy = p;
  EXPECT_EQ(QX_LD_Create(0, &p), 57);
  p = copy;
  EXPECT_EQ(QX_LD_GetMaxSize(0, &p), 57);
  p = copy;
  EXPECT_EQ(QX_LD_StartMigration(0, &p), 57);
  p = copy;
  EXPECT_EQ(QX_LD_GetMigratedLdSize(0, &p), 57);
  EXPECT_TRUE(a().commandLog().empty()) << "no disk was read";
}

TEST_F(VdChangeTest, NoRecordIsAParameterError) {
  build();
  start();
  EXPECT_EQ(QX_LD_Create(0, nullptr), 7);
  EXPECT_EQ(QX_LD_GetMaxSize(0, nullptr), 7);
  EXPECT_EQ(QX_LD_StartMigration(0, nullptr), 7);
  EXPECT_EQ(QX_LD_GetMigratedLdSize(0, nullptr), 7);
  // The adapter index is checked before the record: the same null pointer gives 13 on adapter 1
  // and 7 on adapter 0.
  EXPECT_EQ(QX_LD_Create(1, nullptr), 13);
}

// The member disks themselves: kinds, sector sizes, mixing.
class Members : public VdChangeTest {
 protected:
  // Takes the place of build() where a test needs its own disks. The adapter is added first
  // because storage() belongs to it, and start() comes last so that the library opens on the
  // finished set.
  void withDisks(std::vector<qxsim::Disk> list, qxsim::AdapterDescription d = {}) {
    add(d);
    for (auto& one : list) storage().addDisk(one);
    stubRaidCommands();
    start();
  }
  // The disks differ just in what a test passes in, plus ID and serial number, so a refusal can be
  // traced to that one property.
  static qxsim::Disk one(QX_U16 id, QX_U32 sectorSize = 512, QX_U8 connection = QX_CONN_DIRECT) {
    qxsim::Disk x = disk(id, 1ull << 24, sectorSize);
    x.connectionType = connection;
    x.serial = "M" + std::to_string(id);
    return x;
  }
};

// 520 is below 1024 and counts as 512, so the pair is equal to the library and escapes the 74 that
// differing sector sizes bring.
TEST_F(Members, SectorSizesBelow1024CountAs512) {
  withDisks({one(1, 512), one(2, 520)});
  Create_LD_Param p = param(QX_RAID_1, {1, 2});
  EXPECT_EQ(QX_LD_Create(0, &p), 0);
}

TEST_F(Members, DifferentSectorSizes) {
  withDisks({one(1, 512), one(2, 4096)});
  Create_LD_Param p = param(QX_RAID_1, {1, 2});
  EXPECT_EQ(QX_LD_Create(0, &p), 74);
  EXPECT_TRUE(sent(0x00).empty());
}

TEST_F(Members, ADiskOfAnotherKind) {
  qxsim::Disk tape = one(2);
  // Sector size and connection match those of disk 1, so the device type alone accounts for the
  // 65.
  tape.deviceType = 1;
  withDisks({one(1), tape});
  Create_LD_Param p = param(QX_RAID_1, {1, 2});
  EXPECT_EQ(QX_LD_Create(0, &p), 65);
}

TEST_F(Members, MixedKindsOnlyWhereTheAdapterForbidsIt) {
  // The two connections share their base value and differ in bit 0x10, which is enough to make
  // them different kinds.
  withDisks({one(1, 512, QX_CONN_DIRECT), one(2, 512, QX_CONN_DIRECT | 0x10)});
  // The flag works as a ban: with QX_FEATURE_MIX_DISKS set the pair is refused with 73, and
  // without it the pair passes.
  for (QX_U8 features : {QX_U8{0}, QX_U8{QX_FEATURE_MIX_DISKS}}) {
    SCOPED_TRACE(int{features});
    QX_API_Finalize();
    qxsim::AdapterDescription d;
    d.features = features;
    a().setDescription(d);
    start();
    Create_LD_Param p = param(QX_RAID_1, {1, 2});
    EXPECT_EQ(QX_LD_Create(0, &p), features ? 73 : 0);
  }
}

TEST_F(Members, KindsComeFromOneQueryWhenTheExtendedOneFailsPartWay) {
  qxsim::AdapterDescription d;
  // Switches the comparison of kinds on; without the flag this creation would pass whatever the
  // queries returned.
  d.features = QX_FEATURE_MIX_DISKS;
  // The same disks on both queries: connection "direct", HDType 0, so only a comparison of different fields
  // tells them apart.
  withDisks({one(1), one(2), one(3)}, d);
  a().registerCommand(QX_CDB_PD, 0x09, [](qxsim::Adapter& ad, qxsim::Command& c) -> uint8_t {
    RequestHeader h;
    std::memcpy(&h, c.data, sizeof h);
    // Disk 1 is answered by the extended query before disk 2 fails. If the library kept that first
    // answer and read the rest through the plain query, it would compare unlike fields and refuse
    // three equal disks with 73.
    if (h.startingIndexOrId == 2) return qxsim::kStatusNoSuchEntry;
    const auto v = ad.storage().view();
    return qxsim::answerRecords<HD_Info>(ad, c, v.diskIds(), [&](uint16_t id) { return v.hdInfo(id); });
  });
  Create_LD_Param p = param(QX_RAID_5, {1, 2, 3});
  EXPECT_EQ(QX_LD_Create(0, &p), 0);
  ASSERT_EQ(sent(0x00).size(), 1u);
}

TEST_F(Members, AFailedDiskReadIsTheAnswer) {
  withDisks({one(1), one(2)});
  // Disk 9 does not exist. The adapter's own status reaches the caller unchanged, and the creation
  // stops before the create command.
  Create_LD_Param p = param(QX_RAID_1, {1, 9});
  EXPECT_EQ(QX_LD_Create(0, &p), qxsim::kStatusNoSuchEntry);
  EXPECT_TRUE(sent(0x00).empty());
}

// The largest size: asked in the record, answered in blocks, reported in KiB.
TEST_F(VdChangeTest, MaxSizeReportsKiBInStepsOfTheSectorSize) {
  // Two 512-byte blocks make one KiB, so 2048000 blocks give 1024000; a 4096-byte block is 4 KiB,
  // which gives 8192000. The last case holds 1024499.5 KiB, yet 1024000 is reported, exactly 1000
  // MiB.
  struct Case {
    QX_U32 sectorSize;
    unsigned long long blocks, kib;
  } cases[] = {{512, 2048000, 1024000}, {4096, 2048000, 8192000}, {512, 2048999, 1024000}};
  build({}, 3);
  // A second trio with 4096-byte sectors lets a case choose its sector size by naming other
  // members, without a new adapter.
  for (QX_U16 id = 11; id <= 13; ++id) storage().addDisk(disk(id, 1ull << 22, 4096));
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    // Clears the previous round's commands, so that the count of one below belongs to this case.
    a().clearCommandLog();
    sizeBlocks_ = c.blocks;
    Create_LD_Param p = c.sectorSize == 512 ? param(QX_RAID_5, {1, 2, 3}) : param(QX_RAID_5, {11, 12, 13});
    ASSERT_EQ(QX_LD_GetMaxSize(0, &p), 0);
    EXPECT_EQ(sizeOf(p), c.kib);
    const auto cmd = sent(0x01);
    ASSERT_EQ(cmd.size(), 1u);
    // One buffer serves both ways: it carries the question out and brings the size back.
    EXPECT_EQ(cmd[0].direction, QX_DATA_BOTH);
    EXPECT_EQ(cmd[0].length, sizeof(Create_LD_Param));
    EXPECT_TRUE(sent(0x00).empty());
  }
}

TEST_F(VdChangeTest, MaxSizeRules) {
  // The size query shares the member rules with creation but not the parity limit. Its stripe is
  // converted as well: 64 KiB become 128 blocks for RAID 6, and the 16 KiB of the odd mirror
  // become 32.
  struct Case {
    const char* what;
    QX_U8 mode, members, parity;
    QX_U8 want;
    QX_U16 wireStripe;
  } cases[] = {
      {"RAID 1 over three", QX_RAID_1, 3, 0, 57, 0},
      {"parity limits are not applied", QX_RAID_6, 4, 3, 0, 128},
      {"RAID 60 with two parity", QX_RAID_60, 8, 2, 57, 0},
      {"odd mirror takes a 16 KiB stripe", QX_RAID_1_ODD, 3, 0, 0, 32},
      {"more members than the adapter's disks", QX_RAID_0, 33, 0, 57, 0},
  };
  build();
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    a().clearCommandLog();
    Create_LD_Param p = param(c.mode, disks(c.members), c.parity);
    EXPECT_EQ(QX_LD_GetMaxSize(0, &p), c.want);
    if (c.want != 0) {
      EXPECT_TRUE(sent(0x01).empty());
      continue;
    }
    const Create_LD_Param w = sentRecord(0x01);
    EXPECT_EQ(w.StripeBlockSize, c.wireStripe);
    EXPECT_EQ(w.SubLDCount, 0) << "not set for the size";
    EXPECT_EQ(w.SectorCoefficient, 1);
  }
}

TEST_F(VdChangeTest, MaxSizeConvertsWhatEverTheAdapterAnswered) {
  build({}, 3);
  start();
  sizeBlocks_ = 204800;
  // The conversion runs whether or not the adapter succeeded, so a changed Size is no sign of
  // success; callers have to look at the status. QX_LD_GetMigratedLdSize differs and leaves a
  // failed answer unconverted.
  answers_[0x01] = 0x33;
  Create_LD_Param p = param(QX_RAID_5, {1, 2, 3});
  // Starts from a value far from the expected 102400, so a record left untouched could not pass.
  p.Size = qx::inter_ToU64(100);
  EXPECT_EQ(QX_LD_GetMaxSize(0, &p), 0x33);
  EXPECT_EQ(sizeOf(p), 102400u) << "204 800 blocks in KiB";
}

TEST_F(VdChangeTest, CreateFailureOfTheAdapterIsReturned) {
  build({}, 3);
  start();
  // The host uses 7 for parameter errors too; here it is the adapter's answer to command 0x00,
  // handed on as it is.
  answers_[0x00] = 7;
  Create_LD_Param p = param(QX_RAID_5, {1, 2, 3});
  EXPECT_EQ(QX_LD_Create(0, &p), 7);
}

// A safe-mode Tandrel VD checks its SSD members alone, and all members only when asked to.
class SafeModeCreate : public VdChangeTest {
 protected:
  void SetUp() override {
    VdChangeTest::SetUp();
    build({}, 3);
    // Makes disk 1 the SSD member and leaves disk 2 as it was. The tests then move the system
    // between the two.
    storage().updateDisk(1, [](qxsim::Disk& d) { d.ssdType = 1; });
  }
  QX_U8 create(QX_U8 initialisation) {
    Create_LD_Param p = param(QX_RAID_TANDREL_SAFE, {1, 2});
    p.InitializationOption = initialisation;
    return QX_LD_Create(0, &p);
  }
};

TEST_F(SafeModeCreate, TheSsdMemberAlwaysGoesToTheCheck) {
  rootOnPassThrough(1);
  start();
  // The system runs from disk 1, the SSD, so the creation is refused with 159 whichever
  // initialisation is asked for.
  EXPECT_EQ(create(0), 159);
  EXPECT_EQ(create(3), 159);
  EXPECT_TRUE(changes().empty());
}

TEST_F(SafeModeCreate, TheOtherMembersOnlyWithInitialisation3) {
  rootOnPassThrough(2);
  start();
  // Disk 2 is no SSD and is examined just for initialisation 3. With 0 the same record goes
  // through, and the single 0x00 in the log comes from that second call.
  EXPECT_EQ(create(3), 159);
  EXPECT_EQ(create(0), 0);
  EXPECT_EQ(changes(), std::vector<QX_U8>{0x00});
}

TEST_F(SafeModeCreate, AMemberThatDoesNotReadStopsTheCreation) {
  start();
  // Each member reads through both queries in the disk check; the SSD loop's reads then fail.
  const size_t checkReads = 2;
  a().registerCommand(
      QX_CDB_PD, 0x00, [n = size_t{0}](qxsim::Adapter& ad, qxsim::Command& c) mutable -> uint8_t {
        if (++n > checkReads) return 0x33;
        const auto v = ad.storage().view();
        return qxsim::answerRecords<HD_Info>(ad, c, v.diskIds(), [&](uint16_t id) { return v.hdInfo(id); });
      });
  // The extended query fails on each read, which forces the plain one. Its different status 0x34
  // shows that the caller receives the plain query's 0x33.
  a().overrideStatus(QX_CDB_PD, 0x09, 0x34, qxsim::Times::Always);
  EXPECT_EQ(create(0), 0x33);
  EXPECT_TRUE(changes().empty());
}

TEST_F(SafeModeCreate, ExtendedAnswer55IsUsedAsItStands) {
  start();
  // Unlike 0x34 above, this nonzero status does not count as a failed read, so the creation goes
  // out.
  a().overrideStatus(QX_CDB_PD, 0x09, QX_ADAPTER_STATUS_EXT_INFO_USABLE, qxsim::Times::Always);
  EXPECT_EQ(create(0), 0);
  EXPECT_EQ(changes(), std::vector<QX_U8>{0x00});
}

}  // namespace
}  // namespace vd_create_test
