// Disk roles as the emulated firmware reports them through the library: bits
// that the readers of the RAID status (member, spare, free for quick create,
// unusable) can test one by one, and a rebuild shown on the disk it writes.
#include <map>
#include <string>

#include <qxapi/qxapi.h>

#include "support/storage_fixture.h"

namespace sim_roles_test {
namespace {

using qxsim::DiskRole;
using qxtest::Listed;
using qxtest::listOnce;

class Roles : public qxtest::StorageTest {
 protected:
  // Disks 0-6 of 100 000 sectors, a RAID 1 (DG 3) on 0 and 1.
  void build() {
    add();
    for (QX_U16 id = 0; id < 7; ++id) storage().addDisk(disk(id, 100000));
    qxsim::VdSpec mirror;
    mirror.raidMode = 0x01;
    mirror.disks = {0, 1};
    mirror.dgId = 3;
    storage().createVd(mirror);
  }
  std::map<QX_U16, HD_RAID_STATUS> raidStatus() {
    Listed<HD_RAID_STATUS> got = listOnce<HD_RAID_STATUS>(&QX_PD_GetHDRaidStatus, 0, 16);
    EXPECT_EQ(got.status, 0);
    std::map<QX_U16, HD_RAID_STATUS> out;
    for (const HD_RAID_STATUS& r : got.records) out[r.HDID] = r;
    return out;
  }
};

// Each role reads as itself and as nothing else, whichever bit a reader tests.
TEST_F(Roles, EachRoleIsItsOwnBits) {
  struct Case {
    const char* what;
    QX_U16 disk;
    DiskRole role;  // set by hand (a member's follows from its block)
    QX_U16 dg;
    QX_U8 bits;
    QX_U16 reportedDg;
  } cases[] = {
      {"a member of a VD", 0, DiskRole::Free, qxsim::kNoDg, QX_HD_STATUS_MEMBER, 3},
      {"a free disk", 2, DiskRole::Free, qxsim::kNoDg, 0, qxsim::kNoDg},
      {"a global spare", 3, DiskRole::GlobalSpare, qxsim::kNoDg, QX_HD_STATUS_GLOBAL_SPARE, qxsim::kNoDg},
      {"a DG spare", 4, DiskRole::DgSpare, 3, QX_HD_STATUS_DG_SPARE, 3},
      {"a foreign disk", 5, DiskRole::Foreign, qxsim::kNoDg, QX_HD_STATUS_UNUSABLE, qxsim::kNoDg},
      {"a failed disk", 6, DiskRole::Failed, qxsim::kNoDg, QX_HD_STATUS_UNUSABLE, qxsim::kNoDg},
  };
  build();
  for (const Case& c : cases)
    if (c.role != DiskRole::Free) storage().setDiskRole(c.disk, c.role, c.dg);
  start();
  auto status = raidStatus();
  Listed<HD_FreeSpaceInfo> free = listOnce<HD_FreeSpaceInfo>(&QX_PD_GetFreeSpaceInfo, 0, 16);
  std::map<QX_U16, bool> offersSpace;
  for (const HD_FreeSpaceInfo& f : free.records) offersSpace[f.ID] = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(status.count(c.disk));
    const QX_U8 s = status[c.disk].Status;
    EXPECT_EQ(s, c.bits);
    EXPECT_EQ(status[c.disk].DGID, c.reportedDg);
    // What the readers of the status test, each on its own bit.
    const bool member = s & QX_HD_STATUS_MEMBER;
    const bool spare = s & (QX_HD_STATUS_GLOBAL_SPARE | QX_HD_STATUS_DG_SPARE);
    const bool unusable = s & QX_HD_STATUS_UNUSABLE;
    const bool freeForQuickCreate =
        !(s & (QX_HD_STATUS_MEMBER | QX_HD_STATUS_GLOBAL_SPARE | QX_HD_ROLE_CRYPTO_MISMATCH |
               QX_HD_STATUS_DG_SPARE | QX_HD_STATUS_UNUSABLE));
    EXPECT_EQ(member, c.bits == QX_HD_STATUS_MEMBER);
    EXPECT_EQ(spare, c.role == DiskRole::GlobalSpare || c.role == DiskRole::DgSpare);
    EXPECT_EQ(unusable, c.role == DiskRole::Foreign || c.role == DiskRole::Failed);
    EXPECT_EQ(freeForQuickCreate, c.bits == 0);
    EXPECT_NE(s, QX_HD_ROLE_FREE) << "1 is the library's own mark";
    EXPECT_EQ(offersSpace[c.disk], c.bits == 0 || member) << "only a disk that can take a block offers space";
  }
}

TEST_F(Roles, ADgSpareNeedsItsDiskGroup) {
  build();
  EXPECT_THROW(storage().setDiskRole(2, DiskRole::DgSpare), std::invalid_argument);
  EXPECT_EQ(storage().roleOf(2), DiskRole::Free);
}

// The disk a VD's rebuild writes lists that rebuild, with the VD's progress, in the disk activity list.
TEST_F(Roles, ARebuildShowsOnTheDiskItWrites) {
  build();
  storage().setVdStatus(0, qxsim::kVdRebuilding);
  storage().startVdActivity(0, qxsim::kActivityRebuild, 2500);  // 2.5 % a second
  start();
  storage().advanceClock(10);
  auto bga = [&] {
    Listed<HD_BGA_STATUS> got = listOnce<HD_BGA_STATUS>(&QX_PD_GetBGAStatus, 0, 16);
    EXPECT_EQ(got.status, 0);
    std::map<QX_U16, HD_BGA_STATUS> out;
    for (const HD_BGA_STATUS& r : got.records) out[r.HDID] = r;
    return out;
  };
  auto disks = bga();
  EXPECT_EQ(disks[1].Bga, qxsim::kActivityRebuild) << "the last member is the one rebuilt";
  EXPECT_EQ(disks[1].Percentage, 25);
  EXPECT_EQ(disks[1].BgaStatus, 1);
  EXPECT_EQ(disks[0].Bga, 0) << "the member read from shows nothing";
  Listed<LD_STATUS> vd = listOnce<LD_STATUS>(&QX_LD_GetStatus, 0, 4);
  EXPECT_EQ(vd.records.at(0).BgaPercentage, disks[1].Percentage) << "one state, seen twice";

  storage().updateVd(0, [](qxsim::Vd& v) { v.rebuildDisk = 0; });
  disks = bga();
  EXPECT_EQ(disks[0].Bga, qxsim::kActivityRebuild);
  EXPECT_EQ(disks[1].Bga, 0);

  storage().advanceClock(30);
  disks = bga();
  EXPECT_EQ(disks[0].Bga, 0) << "a finished rebuild leaves the disk idle";
  EXPECT_EQ(storage().vd(0)->status, qxsim::kVdNormal);
  EXPECT_FALSE(storage().vd(0)->rebuildDisk);
}

TEST_F(Roles, ARebuildDiskShowsOneActivity) {
  build();
  storage().startDiskActivity(1, 5, 100);
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"a rebuild onto a disk busy with its own activity",
       [&] { storage().startVdActivity(0, qxsim::kActivityRebuild, 100); }},
      {"a rebuild disk that is no member",
       [&] {
         storage().updateVd(0, [](qxsim::Vd& v) {
           v.activity.code = qxsim::kActivityRebuild;
           v.rebuildDisk = 2;
         });
       }},
      {"a rebuild disk without a rebuild",
       [&] { storage().updateVd(0, [](qxsim::Vd& v) { v.rebuildDisk = 0; }); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.change(), std::invalid_argument);
    EXPECT_FALSE(storage().vd(0)->activity.running());
  }
}

}  // namespace
}  // namespace sim_roles_test
