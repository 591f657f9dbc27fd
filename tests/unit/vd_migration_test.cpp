// VD migration: the member and parity rules, the running-migration test and
// its bounded listing, the disks that join, and the size afterwards.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <cstring>
#include <vector>

#include "vd_change_fixture.h"

namespace vd_migration_test {
namespace {

using qxtest::sizeOf;
using qxtest::VdChangeTest;

// VD 0 a RAID 5 over disks 1 to 3; disks 4 to 10 free.
class Migration : public VdChangeTest {
 protected:
  // The VD is created in storage before the library opens, so no create command appears in the
  // log.
  void make(qxsim::AdapterDescription d = {}) {
    build(d, 10);
    qxsim::VdSpec v;
    v.raidMode = QX_RAID_5;
    v.disks = {1, 2, 3};
    v.memberSectors = 1 << 20;
    vd_ = storage().createVd(v);
  }
  Create_LD_Param target(QX_U8 mode, std::vector<QX_U16> members, QX_U8 parity = 0) const {
    Create_LD_Param p = param(mode, std::move(members), parity);
    p.LDID = vd_;
    return p;
  }
  // F1 05 answers @records (LDID, Bga) on every page, with @next(start) as the next index.
  void statusPages(std::vector<std::pair<QX_U16, QX_U8>> records, std::function<QX_U16(QX_U16)> next,
                   QX_U8 failOnPage = 0) {
    // The lambda captures by value because it runs after statusPages() has returned; page lives
    // inside it and counts across calls.
    a().registerCommand(
        QX_CDB_LOGICAL, 0x05,
        [=, page = 0](qxsim::Adapter&, qxsim::Command& c) mutable -> uint8_t {
          // Pages count from 1, so the default of 0 fails none.
          if (++page == failOnPage) return 0x33;
          RequestHeader h;
          std::memcpy(&h, c.data, sizeof h);
          // Each page carries the same records, packed directly behind the header, whatever start
          // index was asked for.
          for (size_t i = 0; i < records.size(); ++i) {
            LD_STATUS s{};
            s.LDID = records[i].first;
            s.Bga = records[i].second;
            std::memcpy(c.data + sizeof h + i * sizeof s, &s, sizeof s);
          }
          h.numReturned = static_cast<QX_U16>(records.size());
          h.nextStartingIndex = next(h.startingIndexOrId);
          std::memcpy(c.data, &h, sizeof h);
          return 0;
        },
        QX_DATA_BOTH);
  }
  QX_U16 vd_ = 0;
};

struct Rule {
  const char* what;
  QX_U8 mode;
  // The IDs themselves rather than a count, because disks 1 to 3 are already members and the
  // others join.
  std::vector<QX_U16> members;
  QX_U8 parity;
  QX_U8 maxParity;
  QX_U8 want;
  QX_U8 wireMode = 0, wireSubVds = 0, wireParity = 0;
};

void PrintTo(const Rule& c, std::ostream* os) { *os << c.what; }

// The RAID 60 limit is compared with the whole parity count here: four parity disks over eight
// members fail at limit 2, though creation accepts them. RAID 6 is not limited at all, so three
// pass at 2. Six parity disks over eight members leave each half 4 - 3 = 1 data disk; the limit of
// 8 in that row keeps the limit from being the cause of the 66.
const Rule kRules[] = {
    {"RAID 1 over three", QX_RAID_1, {1, 2, 3}, 0, 2, 57},
    {"RAID 5 onto a fourth disk", QX_RAID_5, {1, 2, 3, 4}, 0, 2, 0, QX_RAID_5, 0, 1},
    {"RAID 10 over four goes out as RAID 1", QX_RAID_10, {1, 2, 3, 4}, 0, 2, 0, QX_RAID_1, 0, 0},
    {"RAID 50 over six", QX_RAID_50, {1, 2, 3, 4, 5, 6}, 0, 2, 0, QX_RAID_50, 2, 2},
    {"RAID 6 has no parity limit here", QX_RAID_6, {1, 2, 3, 4, 5}, 3, 2, 0, QX_RAID_6, 0, 3},
    {"RAID 6 one parity disk", QX_RAID_6, {1, 2, 3, 4}, 1, 2, 57},
    {"RAID 60 four parity above the whole limit", QX_RAID_60, {1, 2, 3, 4, 5, 6, 7, 8}, 4, 2, 66},
    {"RAID 60 four parity within the limit", QX_RAID_60, {1, 2, 3, 4, 5, 6, 7, 8}, 4, 4, 0, QX_RAID_60, 2, 4},
    {"RAID 60 three parity", QX_RAID_60, {1, 2, 3, 4, 5, 6, 7, 8}, 3, 4, 57},
    {"RAID 60 six parity leaves too few data disks", QX_RAID_60, {1, 2, 3, 4, 5, 6, 7, 8}, 6, 8, 66},
    {"more members than the adapter's disks", QX_RAID_0, std::vector<QX_U16>(33, 4), 0, 2, 57},
};

class MigrationRules : public Migration, public ::testing::WithParamInterface<Rule> {};

TEST_P(MigrationRules, StatusAndWireRecord) {
  const Rule& c = GetParam();
  qxsim::AdapterDescription d;
  d.maxParityDisks = c.maxParity;
  make(d);
  start();
  Create_LD_Param p = target(c.mode, c.members, c.parity);
  // Size and stripe are not converted to blocks for a migration: 300 stays 300 and the stripe
  // stays 64, where creation would send 128.
  p.Size = qx::inter_ToU64(300);
  EXPECT_EQ(QX_LD_StartMigration(0, &p), c.want);
  if (c.want != 0) {
    EXPECT_TRUE(changes().empty()) << "nothing sent";
    return;
  }
  const Create_LD_Param w = sentRecord(0x0B);
  EXPECT_EQ(w.RaidMode, c.wireMode);
  EXPECT_EQ(w.SubLDCount, c.wireSubVds);
  EXPECT_EQ(w.NumParityDisk, c.wireParity);
  EXPECT_EQ(sizeOf(w), 300u) << "sent as given";
  EXPECT_EQ(w.StripeBlockSize, 64) << "sent as given";
  EXPECT_EQ(w.SectorCoefficient, 1) << "from the VD's record";
  const auto cmd = sent(0x0B).at(0);
  // Unlike creation, which leaves these bytes zero, a migration names its VD in the CDB.
  EXPECT_EQ(cmd.cdb[2], vd_);
  EXPECT_EQ(cmd.cdb[3], 0);
  EXPECT_EQ(cmd.direction, QX_DATA_OUT);
  EXPECT_EQ(cmd.length, sizeof(Create_LD_Param));
}

INSTANTIATE_TEST_SUITE_P(Levels, MigrationRules, ::testing::ValuesIn(kRules), qxtest::NamedByWhat{});

TEST_F(Migration, ASecondMigrationIsRefused) {
  make();
  start();
  // The idle record stands first, so the library has to look beyond the first entry to find the
  // running migration.
  statusPages({{vd_, 0}, {vd_, QX_LD_BGA_MIGRATION}}, [](QX_U16) { return QX_NO_MORE_ENTRIES; });
  Create_LD_Param p = target(QX_RAID_5, {1, 2, 3, 4});
  EXPECT_EQ(QX_LD_StartMigration(0, &p), 161);
  EXPECT_TRUE(changes().empty());
}

TEST_F(Migration, TheStatusListingIsBounded) {
  // A listing that stops making progress counts as finished, and the migration goes ahead. With
  // next indexes 5 and then 1, the second page goes back behind its own start and ends the loop
  // after two pages. A page that fails ends the call with the adapter's status.
  struct Case {
    const char* what;
    std::function<QX_U16(QX_U16)> next;
    std::vector<std::pair<QX_U16, QX_U8>> records;
    QX_U8 failOnPage;
    size_t pages;
    QX_U8 want;
  } cases[] = {
      {"ends at the end mark", [](QX_U16) { return QX_NO_MORE_ENTRIES; }, {{0, 0}}, 0, 1, 0},
      {"next index that does not advance", [](QX_U16 start) { return start; }, {{0, 0}}, 0, 1, 0},
      {"next index that goes back",
       [](QX_U16 start) { return QX_U16(start == 0 ? 5 : 1); },
       {{0, 0}},
       0,
       2,
       0},
      {"an empty page", [](QX_U16 start) { return QX_U16(start + 1); }, {}, 0, 1, 0},
      // 255 VDs at 254 records a page: two pages and one more.
      {"paging that never ends", [](QX_U16 start) { return QX_U16(start + 1); }, {{0, 0}}, 0, 3, 0},
      {"a failed second page", [](QX_U16 start) { return QX_U16(start + 1); }, {{0, 0}}, 2, 2, 0x33},
  };
  qxsim::AdapterDescription d;
  d.maxBufferSize = 2;
  d.maxLogicalDrive = 255;
  make(d);
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a().clearCommandLog();
    // Registers a new handler for each case, which also restarts its page counter.
    statusPages(c.records, c.next, c.failOnPage);
    Create_LD_Param p = target(QX_RAID_5, {1, 2, 3, 4});
    EXPECT_EQ(QX_LD_StartMigration(0, &p), c.want);
    EXPECT_EQ(a().commandCount(QX_CDB_LOGICAL, 0x05), c.pages);
    EXPECT_EQ(sent(0x0B).size(), c.want == 0 ? 1u : 0u);
  }
}

TEST_F(Migration, OnlyTheJoiningDisksAreCheckedForTheSystem) {
  make();
  rootOnVd(vd_);
  start();
  Create_LD_Param p = target(QX_RAID_5, {1, 2, 3, 4});
  // Disks 1 to 3 carry the system through this VD and would be refused if they were checked as new
  // members; disk 4 is the one that joins.
  EXPECT_EQ(QX_LD_StartMigration(0, &p), 0) << "the old members carry the system VD itself";
  // The first call may have rewritten the record, so it is built again.
  p = target(QX_RAID_5, {1, 2, 3, 4});
  EXPECT_EQ(QX_LD_GetMigratedLdSize(0, &p), 0);
  EXPECT_EQ(changes(), (std::vector<QX_U8>{0x0B, 0x16}));
}

TEST_F(Migration, ADiskOfAnotherKindCannotJoin) {
  make();
  // Disk 4 is outside the VD, so its type comes to light only through the check of the joining
  // disks, which both calls make.
  storage().updateDisk(4, [](qxsim::Disk& x) { x.deviceType = 1; });
  start();
  Create_LD_Param p = target(QX_RAID_5, {1, 2, 3, 4});
  EXPECT_EQ(QX_LD_StartMigration(0, &p), 65);
  p = target(QX_RAID_5, {1, 2, 3, 4});
  EXPECT_EQ(QX_LD_GetMigratedLdSize(0, &p), 65);
  EXPECT_TRUE(changes().empty());
}

TEST_F(Migration, MigratedSizeInKiB) {
  make();
  start();
  sizeBlocks_ = 1000000;
  Create_LD_Param p = target(QX_RAID_5, {1, 2, 3, 4});
  p.Size = qx::inter_ToU64(300);
  ASSERT_EQ(QX_LD_GetMigratedLdSize(0, &p), 0);
  // Two 512-byte blocks to the KiB. The result is about 488.3 MiB, so this call does not cut the
  // size to whole MiB.
  EXPECT_EQ(sizeOf(p), 500000u);
  const auto cmd = sent(0x16);
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(cmd[0].cdb[2], vd_);
  EXPECT_EQ(cmd[0].direction, QX_DATA_BOTH);
  Create_LD_Param w;
  // Reads the record as it was sent; p already holds the answer by now.
  std::memcpy(&w, cmd[0].dataSent.data(), sizeof w);
  EXPECT_EQ(sizeOf(w), 300u) << "sent as given";
  EXPECT_EQ(w.NumParityDisk, 1);

  answers_[0x16] = 0x33;
  p = target(QX_RAID_5, {1, 2, 3, 4});
  // The adapter's status comes back unchanged, and Size must not be read as KiB after it.
  p.Size = qx::inter_ToU64(300);
  EXPECT_EQ(QX_LD_GetMigratedLdSize(0, &p), 0x33);
  EXPECT_NE(sizeOf(p), 500000u) << "a failed answer is not converted";
}

TEST_F(Migration, MigratedSizeRefusals) {
  make();
  start();
  Create_LD_Param p = target(QX_RAID_5, {1, 2, 3, 4});
  // No VD has this ID, and the call ends in 8 without sending the size command.
  p.LDID = 255;
  EXPECT_EQ(QX_LD_GetMigratedLdSize(0, &p), 8);
  p = target(QX_RAID_5, {9, 2, 3, 4});
  // Disk 77 does not exist. The failed read of the first member is returned as it is.
  p.HDIDs[0] = 77;
  EXPECT_EQ(QX_LD_GetMigratedLdSize(0, &p), qxsim::kStatusNoSuchEntry) << "the first member does not read";
  p = target(QX_RAID_1, {1, 2, 3});
  EXPECT_EQ(QX_LD_GetMigratedLdSize(0, &p), 57);
  EXPECT_TRUE(changes().empty());
}

}  // namespace
}  // namespace vd_migration_test
