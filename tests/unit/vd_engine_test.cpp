// VD changes through the library onto the emulator's RAID engine: sizes, room
// on the disks, activities on the emulated clock, rebuild, migration and the
// system VD's protection, end to end with no stand-in on either side.
#include <qxapi/qxapi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <qxsim/raid_engine.h>

#include "vd_change_fixture.h"

namespace vd_engine_test {
namespace {

using qxtest::listAll;
using qxtest::listOnce;
using qxtest::u64;

// 2^20 sectors of 512 bytes. A disk that is a whole number of stripes loses nothing to rounding,
// so the tests can expect exact sizes.
constexpr unsigned long long kDiskSectors = 1ull
                                            << 20;  // 512 MiB disks, a multiple of every stripe used here
// Two sectors make one KiB, so a disk holds 524288 KiB, the unit in which the library reports
// sizes.
constexpr unsigned long long kDiskKiB = kDiskSectors / 2;

class VdEngine : public qxtest::VdChangeTest {
 protected:
  // Disks 1..@disks of kDiskSectors sectors on the real engine; the system on a host disk.
  void build(QX_U16 disks = 7) {
    // The adapter comes first because the disks are added to its storage. The library is not
    // opened here, which leaves tests room to add VDs, fail disks or move the system before
    // startEngine().
    add();
    for (QX_U16 id = 1; id <= disks; ++id) {
      qxsim::Disk one = disk(id, kDiskSectors);
      one.serial = "DISK" + std::to_string(id);
      storage().addDisk(one);
    }
    rootOnHostDisk();
  }
  void startEngine() { start(); }

  // Creates @p through the library; the new VD's ID.
  QX_U16 create(Create_LD_Param p) {
    // Creation returns just a status, so the new ID is found by comparing the VD list before and
    // after.
    const auto before = vdIds();
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(QX_LD_Create(0, &p), 0);
    for (QX_U16 id : vdIds())
      if (std::find(before.begin(), before.end(), id) == before.end()) return id;
    ADD_FAILURE() << "no VD made";
    return 0xFFFF;
  }
  // Splits the MiB count into the low and high 32-bit halves of QX_U64. The reservation makes the
  // library keep this size on adapters that would otherwise choose their own.
  static Create_LD_Param sized(Create_LD_Param p, unsigned long long mib) {
    p.Size = QX_U64{static_cast<QX_U32>(mib), static_cast<QX_U32>(mib >> 32)};
    p.ReservedForApp = 1;
    return p;
  }
  // The largest size of @p in KiB as the library answers it.
  static unsigned long long maxKiB(Create_LD_Param p) {
    EXPECT_EQ(QX_LD_GetMaxSize(0, &p), 0);
    return qxtest::sizeOf(p);
  }
  static std::vector<QX_U16> vdIds() {
    std::vector<QX_U16> ids;
    for (const LD_Info& v : listAll<LD_Info>(QX_LD_GetInfo, 0, 8).records) ids.push_back(v.ID);
    return ids;
  }
  static LD_Info vd(QX_U16 id) {
    LD_Info out;
    // Zeroed first, so that a failed read does not return leftover stack contents.
    std::memset(&out, 0, sizeof out);
    EXPECT_EQ(QX_LD_GetTargetLDInfo(0, id, &out), 0);
    return out;
  }
  static LD_STATUS status(QX_U16 id) {
    for (const LD_STATUS& s : listAll<LD_STATUS>(QX_LD_GetStatus, 0, 8).records)
      if (s.LDID == id) return s;
    // Records the failure before an all-zero status is returned; zero in Bga would otherwise pass
    // for a VD with no activity.
    ADD_FAILURE() << "VD " << id << " has no status";
    return LD_STATUS{};
  }
  static std::vector<BLOCK_INFO> blocks() { return listAll<BLOCK_INFO>(QX_BLK_GetInfo, 0, 16).records; }
  // The disks holding VD @id's member blocks, in member order.
  static std::vector<QX_U16> memberDisks(QX_U16 id) {
    const LD_Info v = vd(id);
    const auto all = blocks();
    std::vector<QX_U16> out;
    // The outer loop follows the VD's own block list, which gives the result its member order. A
    // block ID without a record adds nothing, so the list comes out short and the comparison
    // fails.
    for (QX_U8 i = 0; i < v.HDCount; ++i) {
      QX_U16 bid;
      // Copies the two bytes by offset, so the read does not depend on how BlockIDs is aligned
      // inside the record.
      std::memcpy(&bid, reinterpret_cast<const QX_U8*>(&v) + offsetof(LD_Info, BlockIDs) + 2 * i, 2);
      for (const BLOCK_INFO& b : all)
        if (b.ID == bid) out.push_back(b.HDID);
    }
    return out;
  }
  // Moves the emulated clock; the test itself does not wait.
  void advance(uint32_t seconds) { storage().advanceClock(seconds); }
};

TEST_F(VdEngine, LargestRaid5IsTwoMembersAndWhatCreationMakes) {
  build();
  startEngine();
  const Create_LD_Param p = param(QX_RAID_5, {1, 2, 3});
  const unsigned long long largest = maxKiB(p);
  // Three members with one given to parity: 2 * 524288 = 1048576 KiB.
  EXPECT_EQ(largest, 2 * kDiskKiB) << "(n-1)*m";
  const QX_U16 id = create(p);
  // The creation uses the same record as the query, so the answer must be exactly what the engine
  // then allocates.
  EXPECT_EQ(u64(vd(id).Size), largest);
  EXPECT_EQ(vd(id).RaidMode, QX_RAID_5);
  EXPECT_EQ(memberDisks(id), (std::vector<QX_U16>{1, 2, 3}));
  Create_LD_Param again = p;
  // The refusal comes from the engine, which has no sectors left on the three disks, not from a
  // rule in the library.
  EXPECT_EQ(QX_LD_GetMaxSize(0, &again), qxsim::kStatusNoRoom) << "nothing left";
}

TEST_F(VdEngine, SizedVdsShareTheDisksWithoutOverlapAndDeleteGivesTheRoomBack) {
  build();
  startEngine();
  const Create_LD_Param p = param(QX_RAID_5, {1, 2, 3});
  const unsigned long long whole = maxKiB(p);
  const QX_U16 first = create(sized(p, 200));
  EXPECT_EQ(u64(vd(first).Size), 200ull * 1024);
  const unsigned long long rest = maxKiB(p);
  // 200 MiB are 204800 KiB, so 1048576 - 204800 = 843776 KiB remain for the second VD.
  EXPECT_EQ(rest, whole - 200ull * 1024) << "the second's maximum is the rest";
  const QX_U16 second = create(p);
  EXPECT_EQ(u64(vd(second).Size), rest);

  // Per disk, no two blocks share a sector (KiB offsets as the library reports them).
  std::map<QX_U16, std::vector<std::pair<unsigned long long, unsigned long long>>> byDisk;
  // Grouped by disk, since blocks on different disks may have equal offsets without sharing
  // anything.
  for (const BLOCK_INFO& b : blocks()) byDisk[b.HDID].emplace_back(u64(b.StartLBA), u64(b.Size));
  for (QX_U16 hd : {1, 2, 3}) {
    SCOPED_TRACE(hd);
    auto& extents = byDisk[hd];
    // One extent for each VD. This is an ASSERT because the lines below index both entries.
    ASSERT_EQ(extents.size(), 2u);
    std::sort(extents.begin(), extents.end());
    // After sorting by start, the end of the first may touch the start of the second but not pass
    // it; the next line does the same against the end of the disk.
    EXPECT_LE(extents[0].first + extents[0].second, extents[1].first);
    EXPECT_LE(extents[1].first + extents[1].second, kDiskKiB);
  }

  ASSERT_EQ(QX_LD_Delete(0, first, 0), 0);
  // The second VD still holds its part, so just the 200 MiB gap can be offered; the full size
  // returns once both are gone.
  EXPECT_EQ(maxKiB(p), 200ull * 1024) << "the first's room is free again";
  ASSERT_EQ(QX_LD_Delete(0, second, 0), 0);
  EXPECT_EQ(maxKiB(p), whole);
  EXPECT_TRUE(blocks().empty());
  EXPECT_TRUE(vdIds().empty());
}

TEST_F(VdEngine, InitialisationReachesItsEndOnTheClockAndObeysPauseResumeAbort) {
  build();
  startEngine();
  const QX_U16 id = create(param(QX_RAID_5, {1, 2, 3}));
  EXPECT_EQ(status(id).Bga, 0) << "created without an initialisation";
  // At 2 % a second, 10 seconds give 20 % and the whole run takes 50 seconds of unpaused time.
  ASSERT_EQ(QX_LD_StartINIT(0, id, QX_LD_INIT_FOREGROUND), 0);  // 2 % a second
  EXPECT_EQ(status(id).Bga, qxsim::kBgaForegroundInit);
  EXPECT_EQ(status(id).BgaState, qxsim::kBgaRunning);
  advance(10);
  EXPECT_EQ(status(id).BgaPercentage, 20);

  ASSERT_EQ(QX_LD_BGAControl(0, id, QX_LD_BGA_PAUSE), 0);
  EXPECT_EQ(status(id).BgaState, qxsim::kBgaPaused);
  // Long enough to finish the run twice over, so any progress during the pause would show.
  advance(100);
  EXPECT_EQ(status(id).BgaPercentage, 20) << "a paused activity holds";
  ASSERT_EQ(QX_LD_BGAControl(0, id, QX_LD_BGA_RESUME), 0);
  EXPECT_EQ(status(id).BgaState, qxsim::kBgaResumed);
  // 20 % + 39 * 2 % = 98 %, the last step before the end; one more second completes it.
  advance(39);
  EXPECT_EQ(status(id).BgaPercentage, 98);
  advance(1);
  const LD_STATUS done = status(id);
  // On completion Bga returns to 0 and the kind moves to BgaExt, so Bga alone cannot tell a
  // finished activity from one that never ran.
  EXPECT_EQ(done.Bga, 0);
  EXPECT_EQ(done.BgaExt, qxsim::kBgaForegroundInit) << "the kind that ended";
  EXPECT_EQ(done.BgaPercentage, 100);
  EXPECT_EQ(done.BgaState, qxsim::kBgaCompleted);
  EXPECT_EQ(vd(id).Status, qxsim::kVdNormal);

  // A second activity may start once the first has ended. This one has to be still running after
  // 30 seconds, or there would be nothing to abort.
  ASSERT_EQ(QX_LD_StartINIT(0, id, QX_LD_INIT_BACKGROUND), 0);
  advance(30);
  ASSERT_EQ(QX_LD_BGAControl(0, id, QX_LD_BGA_ABORT), 0);
  EXPECT_EQ(status(id).Bga, 0);
  EXPECT_EQ(status(id).BgaState, qxsim::kBgaAborted);
  EXPECT_EQ(QX_LD_BGAControl(0, id, QX_LD_BGA_ABORT), qxsim::kStatusWrongVdState) << "nothing left to abort";
}

TEST_F(VdEngine, PauseAllPausesEveryActivity) {
  build();
  startEngine();
  const QX_U16 a = create(param(QX_RAID_1, {1, 2}));
  const QX_U16 b = create(param(QX_RAID_5, {3, 4, 5}));
  // Two VDs with activities of different kinds, so the pause is shown to reach beyond one VD and
  // one kind.
  ASSERT_EQ(QX_LD_StartINIT(0, a, QX_LD_INIT_FAST), 0);
  ASSERT_EQ(QX_LD_StartConsistencyCheck(0, b, 1), 0);
  ASSERT_EQ(QX_LD_PauseAll(0), 0);
  // The pause came before the clock moved, so both must still stand at 0 %.
  advance(5);
  for (QX_U16 id : {a, b}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(status(id).BgaState, qxsim::kBgaPaused);
    EXPECT_EQ(status(id).BgaPercentage, 0);
  }
}

TEST_F(VdEngine, DegradedMirrorRebuiltOntoAFreeDiskEndsNormalWithThatDisk) {
  build();
  startEngine();
  const QX_U16 id = create(param(QX_RAID_1, {1, 2}));
  // The rebuild needs a degraded VD; losing one half of the mirror provides it.
  qxsim::failDisk(storage(), 2);
  EXPECT_EQ(vd(id).Status, qxsim::kVdDegraded);
  ASSERT_EQ(QX_LD_StartRebuild(0, id, 4), 0);
  EXPECT_EQ(status(id).Bga, qxsim::kBgaRebuild);
  // A rebuild gains half a percent a second here: 50 % after 100 seconds and complete after 200.
  advance(100);
  EXPECT_EQ(status(id).BgaPercentage, 50);
  advance(100);
  EXPECT_EQ(status(id).Bga, 0);
  EXPECT_EQ(status(id).BgaState, qxsim::kBgaCompleted);
  EXPECT_EQ(vd(id).Status, qxsim::kVdNormal);
  // Disk 4 takes the failed disk's place in the member order; it is not merely added to the VD.
  EXPECT_EQ(memberDisks(id), (std::vector<QX_U16>{1, 4}));
}

TEST_F(VdEngine, ThreeToFourDiskMigrationGrowsTheVdAndASecondOneMeanwhileIsRefused) {
  build();
  startEngine();
  const QX_U16 id = create(param(QX_RAID_5, {1, 2, 3}));
  const QX_U16 other = create(param(QX_RAID_1, {5, 6}));
  Create_LD_Param grow = param(QX_RAID_5, {1, 2, 3, 4});
  grow.LDID = id;
  // The query writes its answer into the record, so a copy is used and grow stays fit for the real
  // migration.
  Create_LD_Param probe = grow;
  ASSERT_EQ(QX_LD_GetMigratedLdSize(0, &probe), 0);
  // Four members with one for parity: 3 * 524288 = 1572864 KiB, against 1048576 before.
  EXPECT_EQ(qxtest::sizeOf(probe), 3 * kDiskKiB);
  ASSERT_EQ(QX_LD_StartMigration(0, &grow), 0);
  EXPECT_EQ(status(id).Bga, QX_LD_BGA_MIGRATION);

  // Another VD on other disks, which shows that one running migration blocks the whole adapter and
  // not just its own VD.
  Create_LD_Param second = param(QX_RAID_1, {5, 6});
  second.LDID = other;
  // The first migration has already sent 0x0B; it must leave the log before the check that the
  // second sent none.
  a().clearCommandLog();
  EXPECT_EQ(QX_LD_StartMigration(0, &second), 161);
  EXPECT_TRUE(sent(0x0B).empty()) << "the library finds the running migration itself";

  advance(400);
  EXPECT_EQ(status(id).Bga, 0);
  EXPECT_EQ(status(id).BgaState, qxsim::kBgaCompleted);
  const LD_Info after = vd(id);
  EXPECT_EQ(after.HDCount, 4);
  EXPECT_EQ(u64(after.Size), 3 * kDiskKiB);
  EXPECT_EQ(memberDisks(id), (std::vector<QX_U16>{1, 2, 3, 4}));
}

TEST_F(VdEngine, TheSystemVdIsNeitherDeletedNorErasedNorReinitialised) {
  build();
  qxsim::VdSpec mirror;
  mirror.raidMode = QX_RAID_1;
  mirror.disks = {1, 2};
  storage().createVd(mirror);
  qxsim::VdSpec parity;
  parity.raidMode = QX_RAID_5;
  parity.disks = {3, 4, 5};
  // The checks below name VD 1 directly, so the test stops here if the engine numbers it
  // differently.
  ASSERT_EQ(storage().createVd(parity), 1);
  rootOnVd(1);
  startEngine();
  // Compared again after the refusals. The command log shows that nothing was sent; this shows
  // that no sector was written either.
  const auto before = writtenSectors();
  // The third argument makes no difference to the refusal, so both of its values are tried.
  EXPECT_EQ(QX_LD_Delete(0, 1, 1), 158);
  EXPECT_EQ(QX_LD_Delete(0, 1, 0), 158);
  EXPECT_EQ(QX_LD_StartINIT(0, 1, QX_LD_INIT_ERASE_MBR), 158);
  EXPECT_EQ(QX_LD_BGAControl(0, 1, QX_LD_BGA_RESTART), 158);
  EXPECT_TRUE(changes().empty()) << "nothing sent";
  EXPECT_EQ(writtenSectors(), before);
  EXPECT_EQ(vdIds(), (std::vector<QX_U16>{0, 1}));
  // The protection belongs to the VD, not to the adapter: VD 0 beside it can still be deleted.
  EXPECT_EQ(QX_LD_Delete(0, 0, 1), 0) << "another VD goes";
  EXPECT_EQ(vdIds(), (std::vector<QX_U16>{1}));
}

TEST_F(VdEngine, NothingIsBuiltOntoTheSystemsPassThroughDisk) {
  build();
  qxsim::VdSpec mirror;
  mirror.raidMode = QX_RAID_1;
  mirror.disks = {1, 2};
  storage().createVd(mirror);
  // Without the degraded mirror the rebuild below could be refused for its state and would prove
  // nothing about disk 4.
  qxsim::failDisk(storage(), 2);
  qxsim::VdSpec parity;
  parity.raidMode = QX_RAID_5;
  parity.disks = {5, 6, 7};
  storage().createVd(parity);
  rootOnPassThrough(4);
  startEngine();
  const auto before = writtenSectors();
  // Disk 5 already belongs to VD 1, yet 159 is expected: the system disk is found on the host
  // before the engine can object to anything else.
  Create_LD_Param onto = param(QX_RAID_5, {3, 4, 5});
  EXPECT_EQ(QX_LD_Create(0, &onto), 159);
  EXPECT_EQ(QX_LD_StartRebuild(0, 0, 4), 159);
  Create_LD_Param grow = param(QX_RAID_5, {5, 6, 7, 4});
  grow.LDID = 1;
  EXPECT_EQ(QX_LD_StartMigration(0, &grow), 159);
  EXPECT_TRUE(changes().empty()) << "nothing sent";
  EXPECT_EQ(writtenSectors(), before);
  EXPECT_EQ(vd(0).Status, qxsim::kVdDegraded);
  EXPECT_EQ(vd(1).HDCount, 3);
  // The same rebuild onto disk 3 succeeds, so disk 4 itself was the reason for the refusal.
  EXPECT_EQ(QX_LD_StartRebuild(0, 0, 3), 0) << "another free disk";
}

}  // namespace
}  // namespace vd_engine_test
