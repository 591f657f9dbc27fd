// Quick create: the level chosen for the free disks, the DG and VD records it
// sends, the cache policy that follows the battery, and what it leaves behind
// when a step fails.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <cstring>
#include <vector>

#include "dg_fixture.h"

namespace dg_quick_test {
namespace {

using qxtest::DgTest;
using qxtest::text;
using qxtest::u64;

// (LogicalDriverMode, disks, type) -> level.
struct Mode {
  const char* what;
  QX_U16 levels;
  QX_U32 disks;
  // True asks for a redundant level, false for striping.
  bool type;
  QX_U8 want;
};
void PrintTo(const Mode& c, std::ostream* os) { *os << c.what; }

constexpr QX_U16 kEvery = 0x017F;
// When every level is offered the disk count decides: mirrors for two and three, RAID 10 for four,
// RAID 6 for five, seven and nine, RAID 50 for six, RAID 60 for eight and ten. 0xFF means that no
// level fits. Three disks give a plain RAID 1 when the mask is 0x0007, and striping gives RAID 0
// even for the mask 0x0012.
const Mode kModes[] = {
    {"every level two disks", kEvery, 2, true, QX_RAID_1},
    {"every level three disks", kEvery, 3, true, QX_RAID_1_ODD},
    {"every level four disks", kEvery, 4, true, QX_RAID_10},
    {"every level five disks", kEvery, 5, true, QX_RAID_6},
    {"every level six disks", kEvery, 6, true, QX_RAID_50},
    {"every level seven disks", kEvery, 7, true, QX_RAID_6},
    {"every level eight disks", kEvery, 8, true, QX_RAID_60},
    {"every level nine disks", kEvery, 9, true, QX_RAID_6},
    {"every level ten disks", kEvery, 10, true, QX_RAID_60},
    {"every level one disk", kEvery, 1, true, 0xFF},
    {"striped with only mirror and parity levels", 0x0012, 3, false, QX_RAID_0},
    {"striped one disk", kEvery, 1, false, 0xFF},
    {"mirror row takes three disks as they are", 0x0007, 3, true, QX_RAID_1},
    {"no RAID", 0x0000, 4, true, 0xFF},
    {"odd mirror only with four disks", 0x0008, 4, true, 0xFF},
};

class RaidModeChoice : public DgTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(RaidModeChoice, Picked) {
  const Mode& c = GetParam();
  qxsim::AdapterDescription d;
  d.logicalDriverMode = c.levels;
  buildDg(d);
  start();
  EXPECT_EQ(GetRaidMode(0, c.type ? QX_TRUE : QX_FALSE, c.disks), c.want);
}

INSTANTIATE_TEST_SUITE_P(Levels, RaidModeChoice, ::testing::ValuesIn(kModes), qxtest::NamedByWhat{});

TEST_F(DgTest, RaidModeOfAnAdapterThatCannotBeReadIsNone) {
  buildDg();
  m.addAdapter(qxsim::NodeKind::Character);
  start();
  EXPECT_EQ(GetRaidMode(5, QX_FALSE, 4), 0xFF);
  // The ID that stands for no adapter must be turned away before the lookup. The function holds
  // room for one adapter's record, so a request that listed them all would not fit.
  EXPECT_EQ(GetRaidMode(QX_NO_ADAPTER_ID, QX_FALSE, 4), 0xFF) << "not every adapter's record into one";
  QX_U16 vd = 0;
  EXPECT_EQ(HDisFreeDisk(QX_NO_ADAPTER_ID, 1, &vd), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(QX_LD_DG_QuickCreate(QX_NO_ADAPTER_ID, QX_TRUE), QX_STATUS_NO_ADAPTER);
  EXPECT_TRUE(dgChanges().empty());
}

TEST_F(DgTest, FreeDiskFollowsTheBlocks) {
  buildDg();
  qxsim::VdSpec layout;
  layout.raidMode = QX_RAID_1;
  layout.disks = {2, 3};
  storage().createVd(layout);
  start();
  // A marker value that cannot be mistaken for an answer. Disk 3 belongs to VD 0, so a 0
  // afterwards proves the output was written; for the free disk 4 the marker has to survive, which
  // means callers may read the ID after QX_STATUS_DISK_MIX but not after 0.
  QX_U16 vd = 0xAAAA;
  EXPECT_EQ(HDisFreeDisk(0, 3, &vd), QX_STATUS_DISK_MIX);
  EXPECT_EQ(vd, 0);
  vd = 0xAAAA;
  EXPECT_EQ(HDisFreeDisk(0, 4, &vd), 0);
  EXPECT_EQ(vd, 0xAAAA);
  EXPECT_EQ(HDisFreeDisk(7, 4, &vd), QX_STATUS_NO_ADAPTER);
}

// With this device ID the check answers 0 without sending a command, even for disk 3, which is a
// member of a mirror. On such an adapter a 0 does not prove that the disk is free.
TEST_F(DgTest, FreeDiskOnAnOlderAdapterLooksAtNoBlocks) {
  qxsim::AdapterDescription d;
  d.deviceId = 0x6300;
  buildDg(d);
  qxsim::VdSpec layout;
  layout.raidMode = QX_RAID_1;
  layout.disks = {2, 3};
  storage().createVd(layout);
  start();
  QX_U16 vd = 0;
  EXPECT_EQ(HDisFreeDisk(0, 3, &vd), 0);
  EXPECT_TRUE(a().commandLog().empty());
}

// Disks 1 and 2 are taken by the mirror, which leaves 3 to 6. Four free disks select RAID 10, the
// DG goes out first with 0x1F, and the VD follows with 0x20 using the DG ID from the first answer.
TEST_F(DgTest, QuickCreateBuildsTheDgAndItsVdOverEveryFreeDisk) {
  buildDg({}, 6);
  qxsim::VdSpec layout;
  layout.raidMode = QX_RAID_1;
  layout.disks = {1, 2};
  storage().createVd(layout);
  start();
  ASSERT_EQ(QX_LD_DG_QuickCreate(0, QX_TRUE), 0);
  EXPECT_EQ(dgChanges(),
            (std::vector<std::pair<QX_U8, QX_U8>>{{QX_CDB_LOGICAL, 0x1F}, {QX_CDB_LOGICAL, 0x20}}));
  EXPECT_EQ(cdbOf(sentOf(QX_CDB_LOGICAL, 0x1F).at(0)), cdb(QX_CDB_LOGICAL, 0x1F));
  EXPECT_EQ(cdbOf(sentOf(QX_CDB_LOGICAL, 0x20).at(0)), cdb(QX_CDB_LOGICAL, 0x20));
  const auto dg = sentAs<CreateOrModify_DG_Param>(QX_CDB_LOGICAL, 0x1F);
  EXPECT_EQ(dg.DGID, QX_DG_NEW);
  EXPECT_EQ(text(dg.Name, 16), "New_ARRAY");
  EXPECT_EQ(dg.RaidMode, QX_RAID_1) << "four disks: RAID 10, sent as a mirror";
  EXPECT_EQ(dg.NumParityDisk, 2);
  // 128 blocks of 512 bytes, a stripe of 64 KiB.
  EXPECT_EQ(dg.StripeBlockSize, 128);
  EXPECT_EQ(u64(dg.Size), 0u);
  EXPECT_EQ(dg.BlockSize, 512u);
  // Stops the test on a wrong count, because the copy below reads exactly four IDs of two bytes
  // each.
  ASSERT_EQ(dg.PDCount, 4);
  std::vector<QX_U16> members(4);
  std::memcpy(members.data(), reinterpret_cast<const QX_U8*>(&dg) + offsetof(CreateOrModify_DG_Param, PDIDs),
              8);
  EXPECT_EQ(members, (std::vector<QX_U16>{3, 4, 5, 6}));
  const auto vd = sentAs<CreateOrModify_VD_Param>(QX_CDB_LOGICAL, 0x20);
  EXPECT_EQ(vd.VDID, 0xFFFF);
  // Shows why the order matters: the request named the DG as QX_DG_NEW, and its real ID is known
  // once the adapter has answered the DG creation.
  EXPECT_EQ(vd.DGID, 3) << "the DG the adapter made";
  EXPECT_EQ(text(vd.Name, 16), "New_VD");
  EXPECT_EQ(vd.RaidMode, QX_RAID_1);
  EXPECT_EQ(vd.DGSlotNum, QX_DG_ANY_SLOT);
  EXPECT_EQ(vd.StripeBlockSize, 128);
  EXPECT_EQ(u64(vd.Size), 0u);
  EXPECT_EQ(vd.SectorCoefficient, 1);
  EXPECT_EQ(vd.BlockSize, 512u);
}

// Members are capped by MaxPDPerDG (0: 128), in listing order.
struct Cap {
  const char* what;
  QX_U8 maxPerDg;
  QX_U8 want;
};
void PrintTo(const Cap& c, std::ostream* os) { *os << c.what; }
const Cap kCaps[] = {{"four per DG", 4, 4}, {"no limit given", 0, 10}, {"twenty per DG", 20, 10}};

class QuickCreateMembers : public DgTest, public ::testing::WithParamInterface<Cap> {};

TEST_P(QuickCreateMembers, Capped) {
  qxsim::AdapterDescription d;
  d.maxPDPerDG = GetParam().maxPerDg;
  buildDg(d, 10);
  start();
  // Striping takes whatever number of disks the cap leaves, so the level does not influence the
  // member count here.
  ASSERT_EQ(QX_LD_DG_QuickCreate(0, QX_FALSE), 0);
  const auto dg = sentAs<CreateOrModify_DG_Param>(QX_CDB_LOGICAL, 0x1F);
  EXPECT_EQ(dg.RaidMode, QX_RAID_0);
  ASSERT_EQ(dg.PDCount, GetParam().want);
  for (QX_U8 i = 0; i < dg.PDCount; ++i) EXPECT_EQ(dg.PDIDs[i], i + 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, QuickCreateMembers, ::testing::ValuesIn(kCaps), qxtest::NamedByWhat{});

// (AdvancedFeatures, battery status) -> the VD's cache bits.
struct Cache {
  const char* what;
  QX_U32 features;
  QX_U32 battery;
  QX_U8 want;
};
void PrintTo(const Cache& c, std::ostream* os) { *os << c.what; }
// With bit 0x04 available the result is 0x04, and 0x01 is added when the battery is not working,
// not supported, or overruled by QX_ADV_CACHE_POLICY. In the last row the feature bit 0x8000 takes
// 0x04 away, leaving 0x00.
const Cache kCaches[] = {
    {"working battery", QX_ADV_BBU, 1, 0x04},
    {"battery status 0", QX_ADV_BBU, 0, 0x05},
    {"no battery support", 0, 1, 0x05},
    {"adapter keeps write through", QX_ADV_BBU | QX_ADV_CACHE_POLICY, 1, 0x05},
    {"working battery without bit 0x04", QX_ADV_BBU | 0x8000u, 1, 0x00},
};

class QuickCreateCache : public DgTest, public ::testing::WithParamInterface<Cache> {};

TEST_P(QuickCreateCache, FollowsTheBattery) {
  qxsim::AdapterDescription d;
  d.advancedFeatures = GetParam().features;
  buildDg(d, 3);
  a().withFirmware([&](qxsim::FirmwareState& f) { f.battery.status = GetParam().battery; });
  start();
  ASSERT_EQ(QX_LD_DG_QuickCreate(0, QX_TRUE), 0);
  EXPECT_EQ(sentAs<CreateOrModify_VD_Param>(QX_CDB_LOGICAL, 0x20).CachePolicy, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Batteries, QuickCreateCache, ::testing::ValuesIn(kCaches), qxtest::NamedByWhat{});

// The VD creation's answer -> what quick create returns; the new DG stays whatever the VD's fate.
struct VdAnswer {
  const char* what;
  QX_U8 answer;
};
void PrintTo(const VdAnswer& c, std::ostream* os) { *os << c.what; }
const VdAnswer kVdAnswers[] = {{"created", 0}, {"size adjusted", 4}, {"refused", 0x21}};

class QuickCreateVdAnswer : public DgTest, public ::testing::WithParamInterface<VdAnswer> {};

TEST_P(QuickCreateVdAnswer, DgKept) {
  buildDg({}, 4);
  answers_[0x20] = GetParam().answer;
  start();
  // The status comes back unchanged, so a caller sees 4 for an adjusted size and must not take
  // every non-zero value for a failed creation.
  EXPECT_EQ(QX_LD_DG_QuickCreate(0, QX_TRUE), GetParam().answer);
  EXPECT_EQ(dgChanges(),
            (std::vector<std::pair<QX_U8, QX_U8>>{{QX_CDB_LOGICAL, 0x1F}, {QX_CDB_LOGICAL, 0x20}}))
      << "no DG deletion";
}

INSTANTIATE_TEST_SUITE_P(Answers, QuickCreateVdAnswer, ::testing::ValuesIn(kVdAnswers),
                         qxtest::NamedByWhat{});

TEST_F(DgTest, QuickCreateReturnsTheDgCreationsFailure) {
  buildDg({}, 4);
  answers_[0x1F] = 0x21;
  start();
  EXPECT_EQ(QX_LD_DG_QuickCreate(0, QX_TRUE), 0x21);
  // Without a DG there is no ID to put a VD in, so the sequence ends after the first command.
  EXPECT_EQ(dgChanges(), (std::vector<std::pair<QX_U8, QX_U8>>{{QX_CDB_LOGICAL, 0x1F}}));
}

TEST_F(DgTest, QuickCreateWithTooFewFreeDisksSendsNothing) {
  buildDg({}, 3);
  qxsim::VdSpec layout;
  layout.raidMode = QX_RAID_1;
  layout.disks = {1, 2};
  storage().createVd(layout);
  start();
  EXPECT_EQ(QX_LD_DG_QuickCreate(0, QX_TRUE), QX_STATUS_MEMBER_COUNT) << "one free disk";
  EXPECT_TRUE(dgChanges().empty());
  EXPECT_EQ(QX_LD_DG_QuickCreate(4, QX_TRUE), QX_STATUS_NO_ADAPTER);
}

// Disk 4 is not quietly left out in favour of the other four. One system disk among the candidates
// refuses the whole creation.
TEST_F(DgTest, QuickCreateWithTheSystemDiskAmongTheFreeOnesCreatesNothing) {
  buildDg({}, 5);
  rootOnPassThrough(4);
  start();
  EXPECT_EQ(QX_LD_DG_QuickCreate(0, QX_TRUE), QX_STATUS_DISK_HOLDS_OS);
  EXPECT_TRUE(dgChanges().empty());
}

TEST_F(DgTest, QuickCreateListsTheBasicWayWhenTheExtendedListFails) {
  buildDg({}, 4);
  // The extended list fails with 0x21, and the four members expected below can then come from the
  // basic list alone.
  storage().failExtendedDiskList(0x21);
  start();
  ASSERT_EQ(QX_LD_DG_QuickCreate(0, QX_TRUE), 0);
  EXPECT_EQ(sentAs<CreateOrModify_DG_Param>(QX_CDB_LOGICAL, 0x1F).PDCount, 4);
}

// A listing whose next index never reaches the end.
TEST_F(DgTest, QuickCreateStopsAListingThatDoesNotEnd) {
  buildDg({}, 4);
  size_t pages = 0;
  a().registerCommand(
      QX_CDB_PD, 0x09,
      [&pages](qxsim::Adapter&, qxsim::Command& c) -> uint8_t {
        ++pages;
        RequestHeader h;
        std::memcpy(&h, c.data, sizeof h);
        HD_Info d;
        std::memset(&d, 0, sizeof d);
        // Each page reports the same disk 1. A reader that did not drop duplicates would collect
        // several members and go on to create a DG.
        d.Link.Self.DevID = 1;
        d.Link.Self.DevType = 1;
        std::memcpy(c.data + sizeof h, &d, sizeof d);
        h.numReturned = 1;
        // The next index is one past the index asked for, so following it blindly would keep
        // asking. The reader needs its own stopping rule, and the limit of three pages below
        // checks for one.
        h.nextStartingIndex = static_cast<QX_U16>(h.startingIndexOrId + 1);
        std::memcpy(c.data, &h, sizeof h);
        return 0;
      },
      QX_DATA_BOTH);
  start();
  pages =
      0;  // quick create's own listing; the start-up's disk settings walk theirs within the adapter's limit
  EXPECT_EQ(QX_LD_DG_QuickCreate(0, QX_TRUE), QX_STATUS_MEMBER_COUNT) << "disk 1 once";
  EXPECT_LE(pages, 3u);
  EXPECT_TRUE(dgChanges().empty());
}

}  // namespace
}  // namespace dg_quick_test
