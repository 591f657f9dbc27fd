// The emulated firmware's RAID engine, driven by raw F1 commands: creation
// and sizing, deletion, background activities on the model's clock,
// rebuilds, spare takeover, migration and import, every change checked by
// the storage model.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <qxapi/driver.h>
#include <qxapi/vd.h>

#include <qxsim/adapter.h>
#include <qxsim/raid_engine.h>

#include "support/sim_records.h"

namespace sim_raid_engine_test {
namespace {

using qxsim::DiskRole;
using qxsim::NodeKind;
using qxtest::cdbOf;

constexpr uint64_t kDiskSectors = 1000000;
// The stripe in 512-byte blocks, as the creation record takes it. A migration record counts in
// KiB, where the same stripe is 64.
constexpr uint64_t kStripe = 128;
// 1,000,000 / 128 is 7812 whole stripes, so 999,936 sectors; the last 64 sectors of a disk stay
// unused.
constexpr uint64_t kWhole = kDiskSectors / kStripe * kStripe;  // the largest stripe-multiple extent

uint64_t u64(const QX_U64& v) { return uint64_t{v.low} | uint64_t{v.high} << 32; }

// Builds the record for creation and migration alike. Size 0 asks for the largest possible VD;
// otherwise creation reads it as 512-byte blocks and migration as MiB. Fields not set here are
// zero, which means no rounding and no initialisation.
Create_LD_Param param(uint8_t mode, std::vector<uint16_t> disks, uint64_t size = 0, uint8_t parity = 0) {
  Create_LD_Param p;
  std::memset(&p, 0, sizeof p);
  p.RaidMode = mode;
  p.HDCount = static_cast<QX_U8>(disks.size());
  p.StripeBlockSize = kStripe;
  p.NumParityDisk = parity;
  for (size_t i = 0; i < disks.size(); ++i)
    std::memcpy(reinterpret_cast<uint8_t*>(&p) + offsetof(Create_LD_Param, HDIDs) + 2 * i, &disks[i], 2);
  const QX_U64 s{static_cast<QX_U32>(size), static_cast<QX_U32>(size >> 32)};
  std::memcpy(&p.Size, &s, sizeof s);
  return p;
}

// Tests send raw command blocks through the adapter and then check the storage model behind it, so
// an answer and its effect are compared separately. Time moves only where a test calls
// advanceClock(), which makes every percentage exact.
class RaidEngine : public ::testing::Test {
 protected:
  // Disks 0-7 of 1 000 000 sectors of 512 bytes, disk 8 of 4096-byte sectors.
  explicit RaidEngine(uint8_t maxVds = 32) : a{0, NodeKind::Character, description(maxVds)} {
    for (uint16_t id = 0; id < 8; ++id) storage().addDisk(disk(id, 512));
    storage().addDisk(disk(8, 4096));
  }
  // The limit on VDs is the one setting the fixtures vary; RaidEngineOneVd lowers it to 1.
  static qxsim::AdapterDescription description(uint8_t maxVds) {
    qxsim::AdapterDescription d;
    d.maxLogicalDrive = maxVds;
    return d;
  }
  static qxsim::Disk disk(uint16_t id, uint32_t sectorSize) {
    qxsim::Disk d;
    d.id = id;
    d.sectors = kDiskSectors;
    d.sectorSize = sectorSize;
    return d;
  }
  qxsim::Storage& storage() { return a.storage(); }

  // Sends an F1 command that carries a creation record. The ID goes into bytes 2 and 3, low byte
  // first, so 0x0102 is sent as 02 01. With QX_DATA_BOTH the answer overwrites p. Returns the
  // status, 0 for success.
  uint8_t withRecord(uint8_t sub, uint16_t id, Create_LD_Param& p, uint8_t direction) {
    const auto cdb = cdbOf({QX_CDB_LOGICAL, sub, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
    return a.run(cdb.data(), &p, sizeof p, direction, NodeKind::Character);
  }
  // The record is taken by value, here and in the other wrappers, so a test can send the same one
  // several times whatever the adapter writes into it.
  uint8_t create(Create_LD_Param p) { return withRecord(0x00, 0, p, QX_DATA_OUT); }
  // F1 01: the size in blocks, or the status.
  uint8_t maxSize(Create_LD_Param p, uint64_t& size) {
    const uint8_t s = withRecord(0x01, 0, p, QX_DATA_BOTH);
    size = u64(p.Size);
    return s;
  }
  uint8_t migrate(uint16_t vd, Create_LD_Param p) { return withRecord(0x0B, vd, p, QX_DATA_OUT); }
  // Asks what size a migration would give, without starting it.
  uint8_t migratedSize(uint16_t vd, Create_LD_Param p, uint64_t& size) {
    const uint8_t s = withRecord(0x16, vd, p, QX_DATA_BOTH);
    size = u64(p.Size);
    return s;
  }
  // A command without data: VD in bytes 2-3, then @b4 and @b5.
  uint8_t command(uint8_t sub, uint16_t vd, uint8_t b4 = 0, uint8_t b5 = 0) {
    const auto cdb =
        cdbOf({QX_CDB_LOGICAL, sub, static_cast<uint8_t>(vd), static_cast<uint8_t>(vd >> 8), b4, b5});
    return a.run(cdb.data(), nullptr, 0, QX_DATA_OUT, NodeKind::Character);
  }
  LD_STATUS status(uint16_t vd) { return storage().view().ldStatus(vd); }
  LD_Info info(uint16_t vd) { return storage().view().ldInfo(vd); }
  // The disks in the order of the VD's blocks, so it also shows which position a disk holds. A
  // failed member that has not been replaced is still listed. The VD must exist.
  std::vector<uint16_t> memberDisks(uint16_t vd) {
    std::vector<uint16_t> out;
    const auto v = storage().view();
    for (uint16_t b : v.vd(vd)->blockIds) out.push_back(v.block(b)->hdId);
    return out;
  }

  qxsim::Adapter a;
};

TEST_F(RaidEngine, LargestRaid5IsWhatTheMaxSizeSays) {
  uint64_t max = 0;
  ASSERT_EQ(maxSize(param(0x05, {0, 1, 2}), max), 0);
  // With three disks, 2 x 999,936 = 1,999,872 sectors.
  EXPECT_EQ(max, 2 * kWhole) << "(n - 1) x m, m a stripe multiple";
  ASSERT_EQ(create(param(0x05, {0, 1, 2})), 0);
  ASSERT_EQ(storage().vds().size(), 1u);
  EXPECT_EQ(storage().vdSectors(0), max);
  EXPECT_EQ(u64(info(0).Size), max);
  EXPECT_EQ(memberDisks(0), (std::vector<uint16_t>{0, 1, 2}));
  for (uint16_t hd : {0, 1, 2}) EXPECT_EQ(storage().roleOf(hd), DiskRole::Member);
  EXPECT_EQ(storage().largestFree(0), kDiskSectors - kWhole);
}

TEST_F(RaidEngine, SizedVdsShareTheDisksWithoutOverlapAndDeleteGivesTheRoomBack) {
  ASSERT_EQ(create(param(0x05, {0, 1, 2}, 400000)), 0);
  // 400,000 blocks over two data disks is 200,000 each, which is not a multiple of 128; the next
  // one is 1563 x 128 = 200,064, so the VD gets 400,128.
  const uint64_t m = (200000 + kStripe - 1) / kStripe * kStripe;
  EXPECT_EQ(storage().vdSectors(0), 2 * m) << "the size rounded up to whole stripes per member";
  uint64_t rest = 0;
  ASSERT_EQ(maxSize(param(0x05, {0, 1, 2}), rest), 0);
  // Each disk has 799,936 sectors left, or 6249 whole stripes: 799,872 sectors per member and
  // 1,599,744 in all.
  EXPECT_EQ(rest, 2 * ((kDiskSectors - m) / kStripe * kStripe));
  ASSERT_EQ(create(param(0x05, {0, 1, 2})), 0);
  EXPECT_EQ(storage().vdSectors(1), rest);
  for (uint16_t hd : {0, 1, 2}) {
    const auto blocks = storage().view().blocksOf(hd);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->start + blocks[0]->sectors, blocks[1]->start) << "first free extent, no overlap";
  }
  EXPECT_NE(std::memcmp(info(0).LD_GUID, info(1).LD_GUID, 8), 0) << "a GUID per VD";
  ASSERT_EQ(command(0x04, 0), 0);
  ASSERT_EQ(command(0x04, 1), 0);
  EXPECT_TRUE(storage().blocks().empty());
  for (uint16_t hd : {0, 1, 2}) {
    // The two freed extents and the unused tail count as one run again, not as separate gaps.
    EXPECT_EQ(storage().largestFree(hd), kDiskSectors);
    EXPECT_EQ(storage().roleOf(hd), DiskRole::Free);
  }
  EXPECT_EQ(command(0x04, 0), qxsim::kStatusNoSuchEntry);
  ASSERT_EQ(create(param(0x05, {0, 1, 2})), 0);
  EXPECT_EQ(storage().vds()[0].id, 0) << "the lowest free VD ID";
}

// Creates and deletes one VD per level on the same disks. The mode asked for and the mode reported
// can differ: 0x01 becomes 0x10 with four disks and 0x11 with three, where the odd mirror holds 3
// x 999,936 / 2 = 1,499,904 sectors.
TEST_F(RaidEngine, CapacityFollowsTheLevel) {
  struct Case {
    const char* name;
    Create_LD_Param p;
    uint8_t mode;
    uint64_t sectors;
  } cases[] = {
      {"raid0", param(0x00, {0, 1, 2}), 0x00, 3 * kWhole},
      {"raid1", param(0x01, {0, 1}), 0x01, kWhole},
      {"raid10", param(0x01, {0, 1, 2, 3}), 0x10, 2 * kWhole},
      {"odd mirror", param(0x01, {0, 1, 2}), 0x11, 3 * kWhole / 2},
      {"raid6", param(0x06, {0, 1, 2, 3}, 0, 2), 0x06, 2 * kWhole},
      {"raid50", param(0x50, {0, 1, 2, 3, 4, 5}, 0, 2), 0x50, 4 * kWhole},
      {"raid60", param(0x60, {0, 1, 2, 3, 4, 5, 6, 7}, 0, 4), 0x60, 4 * kWhole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t max = 0;
    ASSERT_EQ(maxSize(c.p, max), 0);
    EXPECT_EQ(max, c.sectors);
    ASSERT_EQ(create(c.p), 0);
    EXPECT_EQ(info(0).RaidMode, c.mode);
    EXPECT_EQ(storage().vdSectors(0), c.sectors);
    // The next case needs the disks free and expects its VD under ID 0.
    ASSERT_EQ(command(0x04, 0), 0);
  }
}

TEST_F(RaidEngine, RoundingSchemesRoundTheCapacityDown) {
  Create_LD_Param p = param(0x00, {0, 1, 2, 3, 4, 5, 6, 7});
  p.RoundingScheme = 1;
  // 2,048,000 blocks. Eight members offer 7,999,488, which holds three such units, so the VD gets
  // 6,144,000.
  const uint64_t unit = 1000ull << 11;  // 1000 MiB in 512-byte blocks
  uint64_t max = 0;
  ASSERT_EQ(maxSize(p, max), 0);
  EXPECT_EQ(max, 8 * kWhole / unit * unit);
  ASSERT_EQ(create(p), 0);
  EXPECT_EQ(storage().vdSectors(0), max);
  p.RoundingScheme = 2;
  // A capacity that rounds down to nothing is refused, not answered as 0. 10,000 MiB is 20,480,000
  // blocks, more than even the eight empty disks offer together.
  EXPECT_EQ(maxSize(p, max), qxsim::kStatusNoRoom) << "less than 10 000 MiB left";
}

// Disks 3, 4 and 5 are made unusable in three different ways, so the valid cases draw on 0, 1, 2,
// 6 and 7. Each refusal is checked for its status and for leaving no VD or block behind.
TEST_F(RaidEngine, RefusalsLeaveTheModelAsItWas) {
  storage().setDiskRole(3, DiskRole::GlobalSpare);
  storage().setDiskRole(4, DiskRole::Foreign);
  storage().updateDisk(5, [](qxsim::Disk& d) { d.deviceType = QX_DEVICETYPE_SES; });
  // The order of the checks matters here: the RAID 60 row also includes disk 8 with its other
  // sector size, yet expects the member count to be what is refused.
  struct Case {
    const char* name;
    Create_LD_Param p;
    uint8_t status;
  } cases[] = {
      {"the odd mirror of three passes", param(0x01, {0, 1, 2}), 0},
      {"raid5 of two", param(0x05, {0, 1}), qxsim::kStatusMemberCount},
      {"raid6 with one parity disk", param(0x06, {0, 1, 2}, 0, 1), qxsim::kStatusMemberCount},
      {"raid60 with three parity disks", param(0x60, {0, 1, 2, 6, 7, 8}, 0, 3), qxsim::kStatusMemberCount},
      {"raid50 of five", param(0x50, {0, 1, 2, 6, 7}), qxsim::kStatusMemberCount},
      {"no members", param(0x00, {}), qxsim::kStatusMemberCount},
      {"a spare", param(0x01, {0, 3}), qxsim::kStatusDiskUnusable},
      {"a foreign disk", param(0x01, {0, 4}), qxsim::kStatusDiskUnusable},
      {"an enclosure device", param(0x01, {0, 5}), qxsim::kStatusDiskUnusable},
      {"a missing disk", param(0x01, {0, 40}), qxsim::kStatusDiskUnusable},
      {"a disk twice", param(0x01, {0, 0}), qxsim::kStatusDiskUnusable},
      {"sector sizes", param(0x01, {0, 8}), qxsim::kStatusSectorSizes},
      {"too large", param(0x01, {0, 1}, kWhole + 1), qxsim::kStatusNoRoom},
      {"unknown level", param(0x07, {0, 1}), qxsim::kStatusInvalidField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t max = 0;
    // F1 01 answers the largest size whatever size the record asks for.
    EXPECT_EQ(maxSize(c.p, max), u64(c.p.Size) ? 0 : c.status);
    // For the size that is too large, one sector above 999,936 rounds up to the next stripe,
    // 1,000,064, and no longer fits on the disk.
    EXPECT_EQ(create(c.p), c.status);
    if (c.status == 0) {
      // The VD that was created has to go, or the checks for an empty model would fail in the
      // cases after it.
      ASSERT_EQ(command(0x04, 0), 0);
      continue;
    }
    EXPECT_TRUE(storage().vds().empty());
    EXPECT_TRUE(storage().blocks().empty());
  }
  Create_LD_Param noStripe = param(0x00, {0});
  noStripe.StripeBlockSize = 0;
  EXPECT_EQ(create(noStripe), qxsim::kStatusInvalidField);
}

class RaidEngineOneVd : public RaidEngine {
 protected:
  RaidEngineOneVd() : RaidEngine(1) {}
};

// Each VD needs about a thousand sectors of a million, so the second is refused for want of an ID,
// not of space. The block count shows that the refusal came before anything was allocated.
TEST_F(RaidEngineOneVd, NoVdIdLeftIsNoRoom) {
  ASSERT_EQ(create(param(0x01, {0, 1}, 1000)), 0);
  EXPECT_EQ(create(param(0x01, {0, 1}, 1000)), qxsim::kStatusNoRoom);
  EXPECT_EQ(storage().blocks().size(), 2u);
}

// Follows one VD through all the controls of sub-command 0C: 2 pauses, 3 resumes, 4 aborts, 7
// restarts. Each step relies on the state the one before it left.
TEST_F(RaidEngine, InitialisationRunsOnTheClockAndObeysPauseResumeAbort) {
  ASSERT_EQ(create(param(0x05, {0, 1, 2})), 0);
  EXPECT_EQ(status(0).Bga, 0) << "InitializationOption 0: none";
  ASSERT_EQ(command(0x0A, 0, 2), 0);  // background: 1 % a second
  EXPECT_EQ(status(0).Bga, qxsim::kBgaBackgroundInit);
  EXPECT_EQ(info(0).BGAStatus, qxsim::kBgaRunning);
  EXPECT_EQ(command(0x09, 0, 0), qxsim::kStatusActivityRunning) << "one activity per VD";
  // At 1 % a second, 40 seconds give 40 %. The 100 seconds spent paused add nothing, and 59 + 1
  // seconds after the resume complete it.
  storage().advanceClock(40);
  EXPECT_EQ(status(0).BgaPercentage, 40);
  ASSERT_EQ(command(0x0C, 0, 2), 0);
  EXPECT_EQ(info(0).BGAStatus, qxsim::kBgaPaused);
  storage().advanceClock(100);
  EXPECT_EQ(status(0).BgaPercentage, 40) << "a paused activity holds";
  EXPECT_EQ(command(0x0C, 0, 2), qxsim::kStatusWrongVdState);
  ASSERT_EQ(command(0x0C, 0, 3), 0);
  EXPECT_EQ(info(0).BGAStatus, qxsim::kBgaResumed);
  storage().advanceClock(59);
  EXPECT_EQ(status(0).BgaPercentage, 99);
  storage().advanceClock(1);
  // A finished activity clears Bga and moves its kind to BgaExt, so a reader must look at both to
  // tell idle from just completed.
  EXPECT_EQ(status(0).Bga, 0);
  EXPECT_EQ(status(0).BgaExt, qxsim::kBgaBackgroundInit) << "the kind that ended";
  EXPECT_EQ(status(0).BgaPercentage, 100);
  EXPECT_EQ(info(0).BGAStatus, qxsim::kBgaCompleted);
  EXPECT_EQ(info(0).Status, qxsim::kVdNormal);

  ASSERT_EQ(command(0x0A, 0, 0), 0);  // fast: 10 % a second
  storage().advanceClock(3);
  EXPECT_EQ(status(0).BgaPercentage, 30);
  ASSERT_EQ(command(0x0C, 0, 7), 0) << "action 7 restarts the initialisation";
  EXPECT_EQ(status(0).BgaPercentage, 0);
  EXPECT_EQ(status(0).Bga, qxsim::kBgaFastInit);
  ASSERT_EQ(command(0x0C, 0, 4), 0);
  EXPECT_EQ(status(0).Bga, 0);
  EXPECT_EQ(info(0).BGAStatus, qxsim::kBgaAborted);
  EXPECT_EQ(command(0x0C, 0, 4), qxsim::kStatusWrongVdState) << "nothing left to abort";
  // Action 0 is accepted even with nothing running, unlike the abort before it. The refusals that
  // follow are for an unknown action, an unknown kind of initialisation and a VD that does not
  // exist.
  EXPECT_EQ(command(0x0C, 0, 0), 0);
  EXPECT_EQ(command(0x0C, 0, 5), qxsim::kStatusInvalidField);
  EXPECT_EQ(command(0x0A, 0, 3), qxsim::kStatusInvalidField);
  EXPECT_EQ(command(0x0A, 9, 1), qxsim::kStatusNoSuchEntry);

  ASSERT_EQ(command(0x09, 0, 1), 0);
  EXPECT_EQ(status(0).Bga, qxsim::kBgaFix);
}

// The creation record can start the initialisation itself, without a separate 0A command. At 10 %
// a second it stands at 90 after nine seconds.
TEST_F(RaidEngine, CreationStartsTheInitialisationItAsksFor) {
  Create_LD_Param p = param(0x01, {0, 1});
  p.InitializationOption = 1;
  ASSERT_EQ(create(p), 0);
  EXPECT_EQ(status(0).Bga, qxsim::kBgaFastInit);
  storage().advanceClock(9);
  EXPECT_EQ(status(0).BgaPercentage, 90);
  storage().advanceClock(1);
  EXPECT_EQ(info(0).BGAStatus, qxsim::kBgaCompleted) << "a fast initialisation takes 10 s";
}

// Runs three different activities, two on VDs and one on a disk outside any VD, and stops them
// with a single command. All reach 10 % in the first ten seconds and must still be there ten
// seconds later.
TEST_F(RaidEngine, PauseAllPausesEveryActivity) {
  ASSERT_EQ(create(param(0x01, {0, 1})), 0);
  ASSERT_EQ(create(param(0x05, {2, 3, 4})), 0);
  ASSERT_EQ(command(0x0A, 0, 2), 0);
  ASSERT_EQ(command(0x09, 1, 0), 0);
  storage().startDiskActivity(6, 5, 1000);
  storage().advanceClock(10);
  ASSERT_EQ(command(0x13, 0), 0);
  storage().advanceClock(10);
  for (uint16_t vd : {0, 1}) {
    EXPECT_EQ(info(vd).BGAStatus, qxsim::kBgaPaused);
    EXPECT_EQ(status(vd).BgaPercentage, 10);
  }
  EXPECT_EQ(storage().disk(6)->activity.percent(), 10);
}

// Runs the same rebuild twice, once to its end and once aborted halfway. It also tries the targets
// that must be refused: a disk with another sector size and a disk that is already a member.
TEST_F(RaidEngine, RebuildOntoAFreeDiskEndsNormalAndAnAbortLeavesItDegraded) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "aborted" : "completed");
    ASSERT_EQ(create(param(0x01, {0, 1})), 0);
    const uint16_t vd = storage().vds().back().id;
    EXPECT_EQ(command(0x08, vd, 2), qxsim::kStatusWrongVdState) << "nothing to rebuild";
    qxsim::failDisk(storage(), 1);
    EXPECT_EQ(info(vd).Status, qxsim::kVdDegraded);
    EXPECT_EQ(storage().roleOf(1), DiskRole::Failed);
    EXPECT_EQ(command(0x08, vd, 8), qxsim::kStatusSectorSizes);
    EXPECT_EQ(command(0x08, vd, 0), qxsim::kStatusDiskUnusable) << "a member";
    // Byte 4 names the target disk. It becomes a member at once, not when the rebuild ends, so no
    // other VD can claim it in the meantime.
    ASSERT_EQ(command(0x08, vd, 2), 0);
    EXPECT_EQ(info(vd).Status, qxsim::kVdRebuilding);
    EXPECT_EQ(status(vd).Bga, qxsim::kBgaRebuild);
    EXPECT_EQ(storage().view().rebuildTarget(vd), 2);
    EXPECT_EQ(storage().roleOf(2), DiskRole::Member);
    storage().advanceClock(100);
    // A rebuild moves at half a percent a second: 50 % after 100 seconds, done after 200.
    EXPECT_EQ(status(vd).BgaPercentage, 50);
    if (abort) {
      ASSERT_EQ(command(0x0C, vd, 4), 0);
      EXPECT_EQ(info(vd).Status, qxsim::kVdDegraded);
      // The abort gives the place back to the failed disk 1, so the VD has the shape it had before
      // the rebuild and can be rebuilt again.
      EXPECT_EQ(memberDisks(vd), (std::vector<uint16_t>{0, 1}));
      EXPECT_EQ(storage().roleOf(2), DiskRole::Free);
      EXPECT_TRUE(storage().view().blocksOf(2).empty());
    } else {
      storage().advanceClock(100);
      EXPECT_EQ(info(vd).Status, qxsim::kVdNormal);
      EXPECT_EQ(memberDisks(vd), (std::vector<uint16_t>{0, 2}));
      EXPECT_TRUE(storage().view().blocksOf(1).empty()) << "the failed member's block is gone";
    }
    ASSERT_EQ(command(0x04, vd), 0);
    // Deleting the VD does not clear the failed role. Without this the second pass could not
    // create its mirror on disks 0 and 1.
    storage().updateDisk(1, [](qxsim::Disk& d) { d.role = DiskRole::Free; });
    EXPECT_TRUE(storage().blocks().empty());
  }
}

// Losing the target costs no data, since disk 0 still holds a full copy: the VD falls back to
// degraded and the half-built block is dropped. Only the loss of disk 0 as well makes it failed.
TEST_F(RaidEngine, ARebuildDiskThatFailsEndsTheRebuildAsFailed) {
  ASSERT_EQ(create(param(0x01, {0, 1})), 0);
  qxsim::failDisk(storage(), 1);
  ASSERT_EQ(command(0x08, 0, 2), 0);
  qxsim::failDisk(storage(), 2);
  EXPECT_EQ(status(0).Bga, 0);
  EXPECT_EQ(status(0).BgaExt, qxsim::kBgaRebuild);
  EXPECT_EQ(info(0).BGAStatus, qxsim::kBgaFailed);
  EXPECT_EQ(info(0).Status, qxsim::kVdDegraded);
  EXPECT_EQ(memberDisks(0), (std::vector<uint16_t>{0, 1}));
  EXPECT_TRUE(storage().view().blocksOf(2).empty());
  qxsim::failDisk(storage(), 0);
  EXPECT_EQ(info(0).Status, qxsim::kVdFailed);
}

TEST_F(RaidEngine, ASpareTakesTheFailedMembersPlace) {
  storage().setDiskRole(8, DiskRole::GlobalSpare);  // 4096-byte sectors: does not fit
  storage().setDiskRole(3, DiskRole::GlobalSpare);
  ASSERT_EQ(create(param(0x05, {0, 1, 2})), 0);
  // No rebuild command is sent: the failure itself picks a spare and starts the rebuild. Disk 8 is
  // passed over although it is a spare too.
  qxsim::failDisk(storage(), 2);
  EXPECT_EQ(info(0).Status, qxsim::kVdRebuilding);
  EXPECT_EQ(storage().view().rebuildTarget(0), 3);
  EXPECT_EQ(storage().roleOf(3), DiskRole::Member);
  EXPECT_EQ(storage().roleOf(8), DiskRole::GlobalSpare);
  storage().advanceClock(200);
  EXPECT_EQ(info(0).Status, qxsim::kVdNormal);
  EXPECT_EQ(memberDisks(0), (std::vector<uint16_t>{0, 1, 3}));
  // The one fitting spare has been used up, so nothing steps in now. RAID 5 can do without one
  // member but not two.
  qxsim::failDisk(storage(), 0);
  qxsim::failDisk(storage(), 1);
  EXPECT_EQ(info(0).Status, qxsim::kVdFailed) << "two members lost";
}

// Covers the size query, the refusals, a migration that completes and one that is aborted. While
// it runs, the VD keeps its old layout and the new one only holds its room.
TEST_F(RaidEngine, MigrationGrowsTheVdAndASecondOneMeanwhileIsRefused) {
  ASSERT_EQ(create(param(0x05, {0, 1, 2}, 300000)), 0);
  ASSERT_EQ(create(param(0x01, {4, 5}, 1000)), 0);
  const uint64_t before = storage().vdSectors(0);
  Create_LD_Param to = param(0x05, {0, 1, 2, 3});
  to.StripeBlockSize = 64;  // KiB
  uint64_t after = 0;
  ASSERT_EQ(migratedSize(0, to, after), 0);
  EXPECT_EQ(after, 3 * kWhole) << "size 0: the largest every member offers";
  Create_LD_Param sized = param(0x05, {0, 1, 2, 3}, 1000);  // MiB
  sized.StripeBlockSize = 64;
  uint64_t small = 0;
  ASSERT_EQ(migratedSize(0, sized, small), 0);
  // 1000 MiB is 2,048,000 blocks, or 682,666 for each of three data disks. That rounds up to 5334
  // stripes of 128, which is 682,752, and 2,048,256 in all.
  EXPECT_EQ(small, 3 * ((1000ull << 11) / 3 / kStripe * kStripe + kStripe));
  EXPECT_EQ(migratedSize(0, param(0x05, {0, 1, 3}), after), qxsim::kStatusInvalidField) << "a member dropped";
  EXPECT_EQ(migratedSize(0, param(0x05, {0, 1, 2, 8}), after), qxsim::kStatusSectorSizes);

  ASSERT_EQ(migrate(0, to), 0);
  EXPECT_EQ(status(0).Bga, qxsim::kBgaMigration);
  EXPECT_EQ(storage().vdSectors(0), before) << "the old layout serves until the end";
  // Disk 3 keeps the free role until the migration ends, so the role alone does not tell whether a
  // disk has room: creating a VD on it is refused below.
  EXPECT_EQ(storage().roleOf(3), DiskRole::Free);
  // The limit is across the adapter, not per VD: VD 1 is idle itself, and is refused because VD 0
  // is migrating.
  EXPECT_EQ(migrate(1, param(0x01, {4, 5})), qxsim::kStatusMigrationRunning);
  EXPECT_EQ(create(param(0x00, {3})), qxsim::kStatusNoRoom) << "the joining disk's room is held";
  storage().advanceClock(400);
  EXPECT_EQ(status(0).Bga, 0);
  EXPECT_EQ(info(0).BGAStatus, qxsim::kBgaCompleted);
  EXPECT_EQ(memberDisks(0), (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(storage().vdSectors(0), 3 * kWhole);
  EXPECT_EQ(info(0).RaidMode, 0x05);

  ASSERT_EQ(migrate(1, param(0x05, {4, 5, 6})), 0);
  ASSERT_EQ(command(0x0C, 1, 4), 0);
  EXPECT_EQ(memberDisks(1), (std::vector<uint16_t>{4, 5}));
  EXPECT_EQ(info(1).RaidMode, 0x01) << "an aborted migration leaves the VD as it was";
  // The room held on the joining disk is released by the abort.
  EXPECT_TRUE(storage().view().blocksOf(6).empty());
}

TEST_F(RaidEngine, InitialisationFifteenZeroesThePartitionTables) {
  // 2000 blocks are 1000 per data disk, rounded up to 1024, so the VD has 2048 sectors.
  ASSERT_EQ(create(param(0x05, {0, 1, 2}, 2000)), 0);
  auto& disks = a.firmware().disks;
  const std::vector<uint8_t> ones(512, 0xEE);
  // Each disk is filled over 2048 sectors, twice what its member occupies, so zeroes written past
  // the VD would change the count too. The fill is non-zero in every byte, which makes the first
  // byte of a sector enough to tell whether it was zeroed.
  for (uint16_t hd : {0, 1, 2})
    for (uint64_t s = 0; s < 2048; ++s) disks[hd].sectors.write(s, ones.data(), 1);
  // Kind 0 is the fast initialisation; the 15 in byte 5 turns it into a one-off write with nothing
  // left for the clock to do.
  ASSERT_EQ(command(0x0A, 0, 0, 15), 0);
  EXPECT_EQ(status(0).Bga, 0) << "at once, no activity";
  const auto g = *storage().view().geometry(0);
  size_t zeroed = 0, kept = 0;
  for (uint16_t hd : {0, 1, 2})
    for (uint64_t s = 0; s < 2048; ++s) (disks[hd].sectors.read(s, 1)[0] == 0 ? zeroed : kept)++;
  // 67 data sectors; their rows' parity now equals the rows' other data, which is kept.
  EXPECT_EQ(zeroed, 67u);
  EXPECT_EQ(kept, 3u * 2048 - 67);
  EXPECT_EQ(g.sectors, 2048u);
}

TEST_F(RaidEngine, ImportTakesAForeignVdAndReportSetsItsFlag) {
  storage().setDiskRole(6, DiskRole::Foreign);
  storage().setDiskRole(7, DiskRole::Foreign);
  qxsim::RaidSettings s;
  // Describes a mirror known as 9 on disks 6 and 7. The import looks it up by that number, gives
  // it the free ID 0 here and then forgets the entry, so a second import finds nothing.
  s.foreign.push_back({9, 0x01, 0, 128, {6, 7}, 5000, "away"});
  storage().setRaidSettings(s);
  EXPECT_EQ(command(0x2D, 3), qxsim::kStatusNoSuchEntry);
  ASSERT_EQ(command(0x2D, 9), 0);
  ASSERT_EQ(storage().vds().size(), 1u);
  EXPECT_EQ(memberDisks(0), (std::vector<uint16_t>{6, 7}));
  // The size is taken over as it is: 5000 is not a multiple of the 128 stripe and is not rounded.
  EXPECT_EQ(storage().vdSectors(0), 5000u);
  EXPECT_EQ(storage().roleOf(6), DiskRole::Member);
  EXPECT_EQ(command(0x2D, 9), qxsim::kStatusNoSuchEntry) << "imported once";
  ASSERT_EQ(command(0x2F, 0), 0);
  EXPECT_TRUE(storage().vd(0)->reported);
  EXPECT_EQ(command(0x2F, 5), qxsim::kStatusNoSuchEntry);
}

// A seeded random run of create, delete, fail and rebuild, and migrate: every
// change passes the model's check, and the answers stay consistent with it.
// An activity that loses a disk it needs, unplugged as qxsim ctl unplugs it, ends failed: never as done.
enum class Running { RebuildOfAMirror, Migration, InitOfAStripe, InitOfAMirror };

struct LostDiskCase {
  // Used as the test's name, so it may hold only letters, digits and underscores and must be
  // unique in the table.
  const char* what;
  Running running;  // the activity VD 0 runs
  uint16_t unplugged;
  // The activity code expected in Bga while it runs and in BgaExt once it has failed.
  uint8_t kind;
  uint8_t vdStatus;  // after the loss
};

class RaidEngineLosesADisk : public RaidEngine, public ::testing::WithParamInterface<LostDiskCase> {
 protected:
  // Brings VD 0 into the given activity. A failed ASSERT returns to the test, which then stops at
  // its own check of the running activity.
  void start(Running running) {
    switch (running) {
      case Running::RebuildOfAMirror:
        ASSERT_EQ(create(param(0x01, {0, 1})), 0);
        qxsim::failDisk(storage(), 1);
        ASSERT_EQ(command(0x08, 0, 2), 0);
        break;
      case Running::Migration:
        ASSERT_EQ(create(param(0x05, {0, 1, 2}, 300000)), 0);
        ASSERT_EQ(migrate(0, param(0x05, {0, 1, 2, 3})), 0);
        break;
      case Running::InitOfAStripe:
      case Running::InitOfAMirror:
        ASSERT_EQ(create(param(running == Running::InitOfAStripe ? 0x00 : 0x01, {0, 1}, 300000)), 0);
        // Kind 1, the foreground initialisation.
        ASSERT_EQ(command(0x0A, 0, 1), 0);
        break;
    }
  }
};

TEST_P(RaidEngineLosesADisk, EndsTheActivityFailed) {
  const LostDiskCase& c = GetParam();
  const uint16_t vd = 0;
  start(c.running);
  // Far enough for progress to show and too short for any of them to finish; the rebuild, for one,
  // stands at 10 %. The asserts after it make sure the disk is lost midway.
  storage().advanceClock(20);
  ASSERT_EQ(status(vd).Bga, c.kind);
  ASSERT_GT(status(vd).BgaPercentage, 0);
  ASSERT_LT(status(vd).BgaPercentage, 100);
  ASSERT_TRUE(a.unplugDiskById(c.unplugged));
  EXPECT_EQ(status(vd).Bga, 0);
  EXPECT_EQ(status(vd).BgaExt, c.kind);
  EXPECT_EQ(status(vd).BgaState, qxsim::kBgaFailed);
  EXPECT_EQ(info(vd).BGAStatus, qxsim::kBgaFailed);
  EXPECT_EQ(info(vd).Status, c.vdStatus);
  // Longer than the activities would have needed, so one that was still running underneath would
  // now report completion.
  storage().advanceClock(1000);
  EXPECT_EQ(info(vd).BGAStatus, qxsim::kBgaFailed) << "and stays so";
}

// The VD's status follows from what redundancy is left. A mirror under rebuild has one good copy,
// so losing disk 0 is fatal and losing the target is not. A migration that loses its new disk
// leaves the old layout whole, while losing an old member costs RAID 5 its one spare. A stripe
// survives no loss.
const LostDiskCase kLostDiskCases[] = {
    {"RebuildWhoseSurvivingMemberIsUnplugged", Running::RebuildOfAMirror, 0, qxsim::kBgaRebuild,
     qxsim::kVdFailed},
    {"RebuildWhoseTargetIsUnplugged", Running::RebuildOfAMirror, 2, qxsim::kBgaRebuild, qxsim::kVdDegraded},
    {"MigrationWhoseNewDiskIsUnplugged", Running::Migration, 3, qxsim::kBgaMigration, qxsim::kVdNormal},
    {"MigrationWhoseMemberIsUnplugged", Running::Migration, 1, qxsim::kBgaMigration, qxsim::kVdDegraded},
    {"InitialisationOfAStripeLosingAMember", Running::InitOfAStripe, 1, qxsim::kBgaForegroundInit,
     qxsim::kVdFailed},
    {"InitialisationOfAMirrorLosingAMember", Running::InitOfAMirror, 1, qxsim::kBgaForegroundInit,
     qxsim::kVdDegraded},
};

INSTANTIATE_TEST_SUITE_P(Cases, RaidEngineLosesADisk, ::testing::ValuesIn(kLostDiskCases),
                         [](const ::testing::TestParamInfo<LostDiskCase>& i) {
                           return std::string(i.param.what);
                         });

// Unplugged as qxsim ctl unplugs it, a member hands its place to the spare as a failed one does.
TEST_F(RaidEngine, AnUnpluggedMemberIsRebuiltOntoTheSpare) {
  storage().setDiskRole(3, DiskRole::GlobalSpare);
  ASSERT_EQ(create(param(0x05, {0, 1, 2})), 0);
  ASSERT_TRUE(a.unplugDiskById(2));
  EXPECT_EQ(info(0).Status, qxsim::kVdRebuilding);
  EXPECT_EQ(storage().view().rebuildTarget(0), 3);
  EXPECT_FALSE(storage().disk(2)->present) << "the absent member stays behind";
  // The 200 seconds a full rebuild takes. The spare then holds the third position, where the
  // unplugged disk was.
  storage().advanceClock(200);
  EXPECT_EQ(info(0).Status, qxsim::kVdNormal);
  EXPECT_EQ(memberDisks(0), (std::vector<uint16_t>{0, 1, 3}));
}

// Each of the 200 steps makes one random change, moves the clock and checks the whole model.
// Refusals are expected and fine; what may not come back is an invalid field, which would mean the
// engine proposed a change the model rejects.
TEST_F(RaidEngine, RandomSequenceKeepsEveryInvariant) {
  // A new seed for every run. It is printed and added to failure messages, so putting that number
  // here replays the sequence.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::cout << "random sequence seed " << seed << "\n";
  std::mt19937 rng(seed);
  // Gives 0 to n - 1. n must not be 0, which is why the VD cases check for an empty list first.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const uint8_t levels[] = {0x00, 0x01, 0x05};
  for (int step = 0; step < 200; ++step) {
    const auto vds = storage().vds();
    switch (pick(5)) {
      case 0: {
        // The same disk can be drawn twice. That is a normal refusal as an unusable disk, so it
        // needs no filtering here.
        std::vector<uint16_t> disks;
        const size_t n = 1 + pick(5);
        for (size_t i = 0; i < n; ++i) disks.push_back(static_cast<uint16_t>(pick(8)));
        command(0x00, 0);  // no record: refused without a change
        // The model's check refusing an engine change would read as an invalid field.
        EXPECT_NE(create(param(levels[pick(3)], disks, pick(2) ? 0 : 1000 * (1 + pick(200)))),
                  qxsim::kStatusInvalidField);
        break;
      }
      case 1:
        if (!vds.empty()) {
          // Deletion has to work in every state a VD can be in, also failed, rebuilding or
          // migrating.
          EXPECT_EQ(command(0x04, vds[pick(vds.size())].id), 0);
        }
        break;
      case 2:
        // Strikes any disk, whether free, a member, a rebuild target or failed already.
        qxsim::failDisk(storage(), static_cast<uint16_t>(pick(8)));
        break;
      case 3:
        if (!vds.empty()) {
          EXPECT_NE(command(0x08, vds[pick(vds.size())].id, static_cast<uint8_t>(pick(8))),
                    qxsim::kStatusInvalidField);
        }
        break;
      default:
        if (!vds.empty()) {
          const qxsim::Vd& v = vds[pick(vds.size())];
          // The current members stay in the list because a migration may not drop one. The disk
          // added to them may be a member already, which is refused.
          std::vector<uint16_t> disks = memberDisks(v.id);
          disks.push_back(static_cast<uint16_t>(pick(8)));
          EXPECT_NE(migrate(v.id, param(0x05, disks)), qxsim::kStatusInvalidField);
        }
    }
    // Up to 299 seconds, on both sides of the 200 a rebuild takes, so later steps meet activities
    // that are still running as well as finished ones.
    storage().advanceClock(static_cast<uint32_t>(pick(300)));
    // Failed disks come back as new ones now and then, so the run keeps going.
    if (pick(10) == 0)
      for (const qxsim::Disk& d : storage().disks())
        if (d.role == DiskRole::Failed && storage().view().blocksOf(d.id).empty())
          storage().setDiskRole(d.id, DiskRole::Free);
    // Taken after the clock has moved and roles have changed, so the checks see the state the next
    // step starts from.
    const auto view = storage().view();
    for (uint16_t id : view.vdIds()) {
      const qxsim::Vd& v = *view.vd(id);
      ASSERT_FALSE(v.blockIds.empty());
      EXPECT_EQ(u64(view.ldInfo(id).Size), storage().vdSectors(id));
      // Checked in one direction only: a running rebuild implies the rebuilding status.
      if (v.activity.code == qxsim::kBgaRebuild) {
        EXPECT_EQ(v.status, qxsim::kVdRebuilding);
      }
    }
    uint64_t used = 0, blocks = 0;
    for (const qxsim::Block& b : storage().blocks()) {
      used += b.sectors;
      ++blocks;
    }
    // Nine disks of 1,000,000 sectors. This bounds the sum over all disks, not each disk by
    // itself.
    EXPECT_LE(used, 9 * kDiskSectors);
    (void)blocks;
  }
}

}  // namespace
}  // namespace sim_raid_engine_test
