// Package VDs, DG migration and the DG rebuild: what the library refuses on
// its own, what reaches the wire, and the OS checks before each change.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <cstring>
#include <vector>

#include "dg_fixture.h"

namespace dg_package_test {
namespace {

using qxtest::DgTest;
using qxtest::u64;

qxsim::AdapterDescription withPackages() {
  qxsim::AdapterDescription d;
  d.advancedFeatures2 = QX_ADV2_PACKAGE_VD;
  return d;
}

// Builds a request whose two halves agree on level, 64 KiB stripe and 100 MiB size, with the DG
// marked as new and VDID left at 0xFFFF. Sizes go in as MiB and stripes as KiB while the wire
// carries blocks, so the tests compare against converted numbers. The parity count is put in the
// DG half alone; the VD half starts at 0.
Create_PackageVD_Param package(QX_U8 mode, std::vector<QX_U16> members, QX_U8 parity = 0) {
  Create_PackageVD_Param p;
  std::memset(&p, 0, sizeof p);
  p.array.DGID = QX_DG_NEW;
  p.array.RaidMode = mode;
  p.array.NumParityDisk = parity;
  p.array.StripeBlockSize = 64;
  p.array.Size = qx::inter_ToU64(100);
  p.array.PDCount = static_cast<QX_U8>(members.size());
  // The copy stops at QX_DG_MAX_PD entries of two bytes each, but PDCount above keeps the full
  // number. A list of 129 members therefore claims 129 without writing past the array, which the
  // oversize case relies on.
  std::memcpy(p.array.PDIDs, members.data(), std::min<size_t>(members.size(), QX_DG_MAX_PD) * 2);
  p.vd.VDID = 0xFFFF;
  p.vd.RaidMode = mode;
  p.vd.StripeBlockSize = 64;
  p.vd.Size = qx::inter_ToU64(100);
  p.vd.CachePolicy = 0x01;
  p.vd.InitializationOption = 2;
  return p;
}

TEST_F(DgTest, PackageOn4096ByteDisksConvertsEachHalfWithItsOwnUnit) {
  buildDg(withPackages(), 6, 4096);
  start();
  // Parity 7 makes no sense for a RAID 5, so the 1 expected in both halves further down has to
  // come from the library, not from the caller.
  Create_PackageVD_Param p = package(QX_RAID_5, {1, 2, 3, 4}, 7);
  ASSERT_EQ(QX_Create_PackageVD(0, &p), 0);
  // at(0) throws when no command matched, so a missing send fails the test here instead of reading
  // an empty list.
  const auto cmd = sentOf(QX_CDB_ADAPTER, 0x14).at(0);
  EXPECT_EQ(cdbOf(cmd), cdb(QX_CDB_ADAPTER, 0x14));
  EXPECT_EQ(cmd.length, sizeof(Create_PackageVD_Param));
  EXPECT_EQ(cmd.direction, QX_DATA_BOTH);
  const auto w = sentAs<Create_PackageVD_Param>(QX_CDB_ADAPTER, 0x14);
  EXPECT_EQ(w.array.BlockSize, 4096u);
  // In 4096-byte blocks 64 KiB is 65536 / 4096 = 16 and 100 MiB is 104857600 / 4096 = 25600. The
  // VD half counts the same amounts in 512-byte blocks, which gives 128 and 204800.
  EXPECT_EQ(w.array.StripeBlockSize, 16);
  EXPECT_EQ(u64(w.array.Size), 25600u);
  EXPECT_EQ(w.vd.BlockSize, 512u) << "the VD half names its unit";
  EXPECT_EQ(w.vd.StripeBlockSize, 128);
  EXPECT_EQ(u64(w.vd.Size), 204800u);
  EXPECT_EQ(w.vd.SectorCoefficient, 1);
  EXPECT_EQ(w.array.NumParityDisk, 1);
  EXPECT_EQ(w.vd.NumParityDisk, 1);
  EXPECT_EQ(w.vd.InitializationOption, 2) << "kept for a RAID 5";
  // The caller's record is rewritten in place, and its halves end up in different units: 25600
  // blocks * 4096 / 1024 = 102400 KiB for the DG, but 204800 blocks of 512 bytes for the VD.
  EXPECT_EQ(u64(p.array.Size), 102400u) << "the DG half answered in KiB";
  EXPECT_EQ(u64(p.vd.Size), 204800u) << "the VD half stays as sent";
}

struct PackageCase {
  const char* what;
  QX_U8 mode;
  QX_U8 members;
  QX_U8 parity;
  QX_U16 stripeKiB;
  QX_U8 want;
  // Expected wire values, read when want is 0. They default to 0 so that a refused row can stop
  // after its status.
  QX_U8 wireArrayMode = 0, wireVdMode = 0, wireSubVds = 0, wireParity = 0, wireVdInit = 0;
};
void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.what; }

// The stripe row fails because 32768 KiB is 65536 blocks of 512 bytes, one more than a 16-bit
// field holds. The RAID 0 row shows the initialization option 2 set by package() going out as 0,
// while the redundant levels keep it.
const PackageCase kPackages[] = {
    {"RAID 10 both halves go out as mirrors", QX_RAID_10, 4, 0, 64, 0, QX_RAID_1, QX_RAID_1, 0, 0, 2},
    {"RAID 50 both halves get two sub VDs and two parity", QX_RAID_50, 6, 0, 64, 0, QX_RAID_50, QX_RAID_50, 2,
     2, 2},
    {"RAID 0 background init becomes none", QX_RAID_0, 2, 0, 64, 0, QX_RAID_0, QX_RAID_0, 0, 0, 0},
    {"RAID 6 three disks two parity", QX_RAID_6, 3, 2, 64, 66},
    {"stripe too large for the wire", QX_RAID_5, 3, 0, 32768, 7},
    {"more members than the record holds", QX_RAID_0, 129, 0, 64, 57},
};

class PackageRules : public DgTest, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(PackageRules, StatusAndWireRecord) {
  const PackageCase& c = GetParam();
  qxsim::AdapterDescription d = withPackages();
  // Raises the adapter's own member limit above 129, so the row with 129 members is refused for
  // the 128 slots of the record and not for the adapter's limit.
  d.maxHDExt = 200;
  buildDg(d, 8);
  start();
  std::vector<QX_U16> members;
  // Disk IDs cycle through the eight disks built above. Rows with up to eight members get distinct
  // IDs; the 129-member row repeats them, so its count must be judged before its contents.
  for (QX_U16 i = 0; i < c.members; ++i) members.push_back(static_cast<QX_U16>(i % 8 + 1));
  Create_PackageVD_Param p = package(c.mode, members, c.parity);
  p.array.StripeBlockSize = c.stripeKiB;
  EXPECT_EQ(QX_Create_PackageVD(0, &p), c.want);
  if (c.want != 0) {
    // A refusal has to happen before anything changes on the adapter. The early return also keeps
    // sentAs from looking for a record that was not sent.
    EXPECT_TRUE(dgChanges().empty());
    return;
  }
  const auto w = sentAs<Create_PackageVD_Param>(QX_CDB_ADAPTER, 0x14);
  EXPECT_EQ(w.array.RaidMode, c.wireArrayMode);
  EXPECT_EQ(w.vd.RaidMode, c.wireVdMode);
  EXPECT_EQ(w.array.SubVDCount, c.wireSubVds);
  EXPECT_EQ(w.vd.SubVDCount, c.wireSubVds);
  EXPECT_EQ(w.array.NumParityDisk, c.wireParity);
  EXPECT_EQ(w.vd.NumParityDisk, c.wireParity);
  EXPECT_EQ(w.vd.InitializationOption, c.wireVdInit);
}

INSTANTIATE_TEST_SUITE_P(Levels, PackageRules, ::testing::ValuesIn(kPackages), qxtest::NamedByWhat{});

TEST_F(DgTest, PackagesNeedTheirSupportAndRaid) {
  qxsim::AdapterDescription noRaid = withPackages();
  // The package feature bit stays set while no RAID level is offered, so the refusal comes from
  // the missing RAID support alone.
  noRaid.logicalDriverMode = 0;
  buildDg(noRaid);
  start();
  Create_PackageVD_Param p = package(QX_RAID_5, {1, 2, 3});
  EXPECT_EQ(QX_Create_PackageVD(0, &p), QX_STATUS_NO_RAID);
  EXPECT_EQ(QX_Create_PackageVD(0, nullptr), QX_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(QX_Create_PackageVD(1, &p), QX_STATUS_NO_ADAPTER);
  EXPECT_TRUE(dgChanges().empty());
}

// A package deletion is one adapter command whose data is two logical commands back to back: 0x21
// for the DG, then 0x04 for the VD. The same ID goes into both, low byte first, and the last
// argument decides whether the partition table is erased first and also travels as the final byte
// of the VD part.
TEST_F(DgTest, PackageDeleteSendsTheTwoCommandsAfterErasingThePartitionTable) {
  buildDg(withPackages());
  qxsim::VdSpec layout;
  layout.raidMode = QX_RAID_1;
  layout.disks = {1, 2};
  storage().createVd(layout);
  layout.disks = {3, 4};
  storage().createVd(layout);
  start();
  ASSERT_EQ(QX_PackageVD_Delete(0, 0, 1), 0);
  // The erase has to come first, because it addresses the VD through the adapter and the VD is
  // gone once the package is deleted.
  EXPECT_EQ(dgChanges(),
            (std::vector<std::pair<QX_U8, QX_U8>>{{QX_CDB_LOGICAL, 0x0A}, {QX_CDB_ADAPTER, 0x15}}));
  const auto cmd = sentOf(QX_CDB_ADAPTER, 0x15).at(0);
  EXPECT_EQ(cdbOf(cmd), cdb(QX_CDB_ADAPTER, 0x15));
  EXPECT_EQ(cmd.direction, QX_DATA_BOTH);
  std::vector<QX_U8> want = cdb(QX_CDB_LOGICAL, 0x21);
  const auto vd = cdb(QX_CDB_LOGICAL, 0x04, {0x00, 0x00, 0x01});
  want.insert(want.end(), vd.begin(), vd.end());
  EXPECT_EQ(cmd.dataSent, want);
  // Without clearing the log, at(0) below would find the first deletion again and the check for no
  // erase would see its 0x0A.
  a().clearCommandLog();
  ASSERT_EQ(QX_PackageVD_Delete(0, 1, 0), 0);
  want = cdb(QX_CDB_LOGICAL, 0x21, {0x01, 0x00});
  const auto keep = cdb(QX_CDB_LOGICAL, 0x04, {0x01, 0x00, 0x00});
  want.insert(want.end(), keep.begin(), keep.end());
  EXPECT_EQ(sentOf(QX_CDB_ADAPTER, 0x15).at(0).dataSent, want);
  EXPECT_TRUE(sentOf(QX_CDB_LOGICAL, 0x0A).empty()) << "no erase asked";
  a().clearCommandLog();
  EXPECT_NE(QX_PackageVD_Delete(0, 0x0203, 1), 0) << "a VD the OS check cannot judge";
  EXPECT_TRUE(dgChanges().empty());
}

// The support check has to precede the erase. In the other order the caller would get a refusal
// for a package that is still there but has lost its partition table.
TEST_F(DgTest, PackageDeleteWithoutSupportErasesNothing) {
  buildDg();
  qxsim::VdSpec layout;
  layout.raidMode = QX_RAID_1;
  layout.disks = {1, 2};
  storage().createVd(layout);
  start();
  EXPECT_EQ(QX_PackageVD_Delete(0, 0, 1), QX_STATUS_NO_RAID);
  EXPECT_TRUE(dgChanges().empty());
  EXPECT_EQ(QX_PackageVD_Delete(4, 0, 1), QX_STATUS_NO_ADAPTER);
}

// The running system on package 1 (DG 1 and VD 1 over disks 3, 4, 5).
class SystemOnPackage : public DgTest {
 protected:
  // VD IDs follow the order of creation, so the mirror must be created first for the system's
  // volume to become VD 1, the one named in rootOnVd. The DG records in dgs_ are filled in
  // separately and have to describe the same disks and VD IDs, as the library learns from them
  // which VDs a DG holds.
  void SetUp() override {
    DgTest::SetUp();
    buildDg(withPackages());
    qxsim::VdSpec other;
    other.raidMode = QX_RAID_1;
    other.disks = {1, 2};
    storage().createVd(other);
    qxsim::VdSpec system;
    system.raidMode = QX_RAID_5;
    system.disks = {3, 4, 5};
    storage().createVd(system);
    rootOnVd(1);
    dgs_ = {wireDg(0, QX_RAID_1, {1, 2}, {0}), wireDg(1, QX_RAID_5, {3, 4, 5}, {1})};
    start();
  }
};

TEST_F(SystemOnPackage, ItsDeletionItsDgsDeletionAndRestartAreRefused) {
  // A snapshot of the written sectors, so that a deletion which wiped the partition table before
  // asking the OS check would show up even though it returned the right status.
  const auto before = writtenSectors();
  EXPECT_EQ(QX_PackageVD_Delete(0, 1, 1), QX_STATUS_VD_HOLDS_OS);
  EXPECT_EQ(QX_PackageVD_Delete(0, 1, 0), QX_STATUS_VD_HOLDS_OS);
  EXPECT_EQ(QX_DG_Delete(0, 1), QX_STATUS_VD_HOLDS_OS);
  EXPECT_EQ(QX_DG_BGAControl(0, 1, QX_DG_BGA_RESTART), QX_STATUS_VD_HOLDS_OS);
  EXPECT_TRUE(dgChanges().empty());
  EXPECT_EQ(writtenSectors(), before);
  // The counterpart to the refusals: the protection follows the VD that holds the system and does
  // not block the whole adapter.
  EXPECT_EQ(QX_PackageVD_Delete(0, 0, 0), 0) << "the other package goes";
}

// A DG migrated with its members, the system's VD on them: every listed disk is checked. A VD migrated
// over the same disks has only its new disk checked.
TEST_F(SystemOnPackage, DgMigrationChecksEveryListedDiskVdMigrationOnlyTheNewOnes) {
  CreateOrModify_DG_Param grow;
  std::memset(&grow, 0, sizeof grow);
  grow.DGID = 1;
  grow.RaidMode = QX_RAID_5;
  grow.StripeBlockSize = 64;
  grow.PDCount = 4;
  // Disk 6 is the newcomer; 3, 4 and 5 already carry the system. The DG call checks all four and
  // refuses, while the VD call below looks at disk 6 alone and goes through with the same list,
  // even though LDID 1 is the system's own VD.
  const QX_U16 members[] = {3, 4, 5, 6};
  std::memcpy(grow.PDIDs, members, sizeof members);
  EXPECT_EQ(QX_DG_StartMigration(0, &grow), QX_STATUS_VD_HOLDS_OS);
  EXPECT_TRUE(dgChanges().empty());
  Create_LD_Param vd = param(QX_RAID_5, {3, 4, 5, 6});
  vd.LDID = 1;
  EXPECT_EQ(QX_LD_StartMigration(0, &vd), 0);
  EXPECT_EQ(sent(0x0B).size(), 1u);
}

TEST_F(SystemOnPackage, ARebuildOntoAMemberOfTheSystemVdIsRefused) {
  Rebuild_Param r;
  std::memset(&r, 0, sizeof r);
  r.ID = 1;
  r.RebuildType = QX_DG_REBUILD_DG;
  r.PDCount = 2;
  // The free disk comes first and the system's member second, so a check that stopped after the
  // first entry would let this rebuild through.
  r.PDIDs[0] = 6;
  r.PDIDs[1] = 4;
  EXPECT_EQ(QX_LD_DG_StartRebuild(0, &r), QX_STATUS_VD_HOLDS_OS);
  EXPECT_TRUE(dgChanges().empty());
}

// A DG migration request -> status, over the RAID 5 DG 2 of disks 1..4.
struct Migration {
  const char* what;
  QX_U8 mode;
  QX_U8 members;
  QX_U8 parity;
  // Becomes maxParityDisks of the adapter. For RAID 60 it limits each of the two sub VDs: four
  // parity disks are two per sub VD and pass a limit of 2.
  QX_U8 maxParity;
  QX_U8 want;
  QX_U8 wireParity = 0, wireSubVds = 0;
};
void PrintTo(const Migration& c, std::ostream* os) { *os << c.what; }

// The RAID 6 rows lie on both sides of twice the parity count: three parity disks fail with five
// members and pass with six. RAID 60 applies this per sub VD, so ten disks with six parity become
// five with three and are refused.
const Migration kMigrations[] = {
    {"same level and count", QX_RAID_5, 4, 0, 2, 153},
    {"RAID 5 over five", QX_RAID_5, 5, 0, 2, 0, 1, 0},
    {"RAID 6 five disks three parity", QX_RAID_6, 5, 3, 4, 66},
    {"RAID 6 six disks three parity", QX_RAID_6, 6, 3, 4, 0, 3, 0},
    {"RAID 6 six disks three parity above the limit", QX_RAID_6, 6, 3, 2, 66},
    {"RAID 50 over six", QX_RAID_50, 6, 0, 2, 0, 2, 2},
    {"RAID 60 eight disks four parity", QX_RAID_60, 8, 4, 2, 0, 4, 2},
    {"RAID 60 ten disks six parity", QX_RAID_60, 10, 6, 4, 66},
    {"RAID 1 over five", QX_RAID_1, 5, 0, 2, 57},
    {"more members than the record holds", QX_RAID_0, 129, 0, 2, 57},
};

class DgMigration : public DgTest, public ::testing::WithParamInterface<Migration> {};

TEST_P(DgMigration, StatusAndWireRecord) {
  const Migration& c = GetParam();
  qxsim::AdapterDescription d;
  d.maxParityDisks = c.maxParity;
  d.maxHDExt = 200;
  buildDg(d, 10);
  // The two bytes of the ID differ, so a swapped order in the CDB would be noticed: 0x0102 must go
  // out as 0x02, 0x01.
  dgs_ = {wireDg(0x0102, QX_RAID_5, {1, 2, 3, 4})};
  start();
  CreateOrModify_DG_Param p;
  std::memset(&p, 0, sizeof p);
  p.DGID = 0x0102;
  p.RaidMode = c.mode;
  p.NumParityDisk = c.parity;
  p.StripeBlockSize = 64;
  p.PDCount = c.members;
  for (QX_U8 i = 0; i < c.members && i < QX_DG_MAX_PD; ++i) p.PDIDs[i] = static_cast<QX_U16>(i % 10 + 1);
  EXPECT_EQ(QX_DG_StartMigration(0, &p), c.want);
  if (c.want != 0) {
    EXPECT_TRUE(dgChanges().empty());
    // A request that changes neither level nor member count ends right after the DG has been read
    // with 0x22, before any disk is checked.
    if (c.want == 153) {
      EXPECT_EQ(commands(), (std::vector<std::pair<QX_U8, QX_U8>>{{QX_CDB_LOGICAL, 0x22}}))
          << "no further check";
    }
    return;
  }
  const auto cmd = sentOf(QX_CDB_LOGICAL, 0x26).at(0);
  EXPECT_EQ(cdbOf(cmd), cdb(QX_CDB_LOGICAL, 0x26, {0x02, 0x01}));
  EXPECT_EQ(cmd.length, sizeof(CreateOrModify_DG_Param));
  EXPECT_EQ(cmd.direction, QX_DATA_OUT);
  const auto w = sentAs<CreateOrModify_DG_Param>(QX_CDB_LOGICAL, 0x26);
  EXPECT_EQ(w.NumParityDisk, c.wireParity);
  EXPECT_EQ(w.SubVDCount, c.wireSubVds);
  EXPECT_EQ(w.StripeBlockSize, 128) << "in the DG's 512-byte units";
}

INSTANTIATE_TEST_SUITE_P(Levels, DgMigration, ::testing::ValuesIn(kMigrations), qxtest::NamedByWhat{});

TEST_F(DgTest, MigrationOfAnUnreadableDgIsRefused) {
  buildDg();
  // Makes the adapter answer the DG read with 0x21. The migration needs the current DG to compare
  // against, so it passes that status on and sends nothing.
  answers_[0x22] = 0x21;
  start();
  CreateOrModify_DG_Param p;
  std::memset(&p, 0, sizeof p);
  p.RaidMode = QX_RAID_5;
  p.PDCount = 5;
  EXPECT_EQ(QX_DG_StartMigration(0, &p), 0x21);
  EXPECT_EQ(QX_DG_StartMigration(0, nullptr), QX_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(QX_DG_StartMigration(6, &p), QX_STATUS_NO_ADAPTER);
  EXPECT_TRUE(dgChanges().empty());
}

struct RebuildCase {
  const char* what;
  QX_U8 type;
  QX_U8 count;
  QX_U8 want;
};
void PrintTo(const RebuildCase& c, std::ostream* os) { *os << c.what; }
// The two named kinds are accepted and the values 0 and 3 are not. A count of 0 and a count of
// 129, one above the record's slots, get the same status 7.
const RebuildCase kRebuilds[] = {
    {"the DG onto one disk", QX_DG_REBUILD_DG, 1, 0},
    {"one VD onto two disks", QX_DG_REBUILD_VD, 2, 0},
    {"no disks", QX_DG_REBUILD_DG, 0, 7},
    {"kind 0", 0, 1, 7},
    {"kind 3", 3, 1, 7},
    {"more disks than the record holds", QX_DG_REBUILD_DG, 129, 7},
};

class DgRebuild : public DgTest, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(DgRebuild, StatusAndWireRecord) {
  const RebuildCase& c = GetParam();
  buildDg();
  start();
  Rebuild_Param r;
  std::memset(&r, 0, sizeof r);
  r.ID = 0x0201;
  r.RebuildType = c.type;
  r.PDCount = c.count;
  for (QX_U8 i = 0; i < c.count && i < QX_DG_MAX_PD; ++i) r.PDIDs[i] = static_cast<QX_U16>(7 + i % 3);
  EXPECT_EQ(QX_LD_DG_StartRebuild(0, &r), c.want);
  if (c.want != 0) {
    EXPECT_TRUE(dgChanges().empty());
    return;
  }
  const auto cmd = sentOf(QX_CDB_LOGICAL, 0x23).at(0);
  // The CDB carries no ID here; the target, the kind and the disks all travel in the data, which
  // must equal the caller's record byte for byte.
  EXPECT_EQ(cdbOf(cmd), cdb(QX_CDB_LOGICAL, 0x23));
  EXPECT_EQ(cmd.direction, QX_DATA_OUT);
  ASSERT_EQ(cmd.dataSent.size(), sizeof(Rebuild_Param));
  EXPECT_EQ(std::memcmp(cmd.dataSent.data(), &r, sizeof r), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DgRebuild, ::testing::ValuesIn(kRebuilds), qxtest::NamedByWhat{});

TEST_F(DgTest, ARebuildOntoTheSystemDiskIsRefused) {
  buildDg();
  // The system sits on a bare disk and not on a VD, hence the disk status below instead of the VD
  // one.
  rootOnPassThrough(8);
  start();
  Rebuild_Param r;
  std::memset(&r, 0, sizeof r);
  r.RebuildType = QX_DG_REBUILD_DG;
  r.PDCount = 1;
  r.PDIDs[0] = 8;
  EXPECT_EQ(QX_LD_DG_StartRebuild(0, &r), QX_STATUS_DISK_HOLDS_OS);
  EXPECT_TRUE(dgChanges().empty());
}

}  // namespace
}  // namespace dg_package_test
