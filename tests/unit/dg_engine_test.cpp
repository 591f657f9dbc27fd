// Disk groups through the library onto the emulator's own DG model: space
// shared by a DG's VDs as the library reads it in KiB, deletion, package VDs
// on 4096-byte disks, migration and rebuild on the emulated clock, activity
// control and quick create, with the same consistency checks after each step.
#include <qxapi/qxapi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <qxsim/dg.h>
#include <qxsim/raid_engine.h>

#include "vd_change_fixture.h"

namespace dg_engine_test {
namespace {

using qxtest::listAll;
using qxtest::text;
using qxtest::u64;

constexpr unsigned long long kDiskSectors = 1000000;
constexpr unsigned long long kStripeSectors = 128;                             // 64 KiB
// The division comes first and drops the part of a stripe at the end: 1000000 / 128 is 7812 whole
// stripes, times 64 KiB is 499968 KiB. Multiplying first would give 500000, which is not a whole
// number of stripes.
constexpr unsigned long long kExtentKiB = kDiskSectors / kStripeSectors * 64;  // one member's extent
constexpr unsigned long long kBigDiskSectors = 200000;                         // the 4096-byte disks
// These IDs must stay clear of the 1..@disks that build adds, so a test that wants the big disks
// can ask for at most seven others.
constexpr QX_U16 kBigDisks[] = {8, 9};

// Splits a number into the two halves of a QX_U64, low 32 bits first; u64 is the way back.
QX_U64 wire(unsigned long long v) { return QX_U64{static_cast<QX_U32>(v), static_cast<QX_U32>(v >> 32)}; }

class DgEngine : public qxtest::VdChangeTest {
 protected:
  // Disks 1..@disks of 512-byte sectors, with @big disks 8 and 9 of 4096-byte sectors; the system on a host
  // disk.
  void build(QX_U16 disks = 6, qxsim::AdapterDescription d = {}, bool big = true) {
    // Added to the caller's bits with OR, so a test's own features stay set.
    d.advancedFeatures2 |= QX_ADV2_PACKAGE_VD;
    add(d);
    for (QX_U16 id = 1; id <= disks; ++id) storage().addDisk(disk(id, kDiskSectors));
    if (big)
      for (QX_U16 id : kBigDisks) storage().addDisk(disk(id, kBigDiskSectors, 4096));
    rootOnHostDisk();
    start();
  }

  // Fields not named here stay zero. The default ID asks for a new DG; a migration passes the ID
  // of an existing one together with the complete new member list. The members are copied
  // unchecked, so the list must fit PDIDs.
  static CreateOrModify_DG_Param dgParam(QX_U8 mode, std::vector<QX_U16> members, QX_U16 id = QX_DG_NEW) {
    CreateOrModify_DG_Param p;
    std::memset(&p, 0, sizeof p);
    p.DGID = id;
    std::memcpy(p.Name, "grp", 3);
    p.RaidMode = mode;
    p.StripeBlockSize = 64;
    p.PDCount = static_cast<QX_U8>(members.size());
    std::memcpy(p.PDIDs, members.data(), members.size() * 2);
    return p;
  }
  // The size goes in as MiB and the library writes it back as KiB, so a test compares the two with
  // a factor of 1024. A size of 0 asks for all the space the DG has left. The VD ID 0xFFFF is
  // replaced by the ID of the VD made.
  static CreateOrModify_VD_Param vdParam(QX_U16 dg, unsigned long long mib) {
    CreateOrModify_VD_Param p;
    std::memset(&p, 0, sizeof p);
    p.VDID = 0xFFFF;
    p.DGID = dg;
    p.DGSlotNum = QX_DG_ANY_SLOT;
    p.Size = wire(mib);
    p.CachePolicy = 0x01;
    return p;
  }
  // Creates a DG through the library; its ID.
  static QX_U16 createDg(CreateOrModify_DG_Param p) {
    // EXPECT and not ASSERT, since an ASSERT cannot return from a function with a result. After a
    // failure the ID returned is whatever the parameter then holds.
    EXPECT_EQ(QX_CreateOrModify_DG(0, &p, QX_FALSE), 0);
    return p.DGID;
  }

  static std::vector<DG_Info> dgs() { return listAll<DG_Info>(QX_DG_GetInfo, 0, 4).records; }
  static std::vector<LD_Info> vds() { return listAll<LD_Info>(QX_LD_GetInfo, 0, 8).records; }
  // Lists the DGs anew on each call, so a record kept in a variable is a snapshot and must be read
  // again after a change. An unknown ID fails the test and gives a record of 0xFF bytes, which
  // does not pass for an idle DG with status 0.
  static DG_Info dg(QX_U16 id) {
    for (const DG_Info& r : dgs())
      if (r.DGID == id) return r;
    ADD_FAILURE() << "no DG " << id;
    DG_Info none;
    std::memset(&none, 0xFF, sizeof none);
    return none;
  }
  // Copied by byte offset and not through a pointer to the array, so the field's alignment within
  // the record does not matter. The order is kept, because the tests compare positions as well as
  // IDs.
  static std::vector<QX_U16> members(const DG_Info& r) {
    std::vector<QX_U16> out(r.PDCount);
    if (!out.empty())
      std::memcpy(out.data(), reinterpret_cast<const QX_U8*>(&r) + offsetof(DG_Info, PDIDs), 2 * out.size());
    return out;
  }
  static std::vector<QX_U16> spares(const DG_Info& r) {
    std::vector<QX_U16> out(r.SparePDCount);
    if (!out.empty())
      std::memcpy(out.data(), reinterpret_cast<const QX_U8*>(&r) + offsetof(DG_Info, SparePDIDs),
                  2 * out.size());
    return out;
  }
  static unsigned long long slotKiB(const DG_Info& r, unsigned slot) {
    QX_U64 v;
    std::memcpy(&v, reinterpret_cast<const QX_U8*>(&r) + offsetof(DG_Info, VDSlotSize) + 8 * slot, sizeof v);
    return u64(v);
  }
  // 0xFFFF marks an empty slot.
  static QX_U16 slotVd(const DG_Info& r, unsigned slot) {
    QX_U16 v;
    std::memcpy(&v, reinterpret_cast<const QX_U8*>(&r) + offsetof(DG_Info, VDIDs) + 2 * slot, sizeof v);
    return v;
  }

  // What the library reads must agree with itself: each DG's slots and remaining space make its whole,
  // each slot's VD names the DG and has the slot's size, every VD in a DG sits in one of its slots, no
  // disk is in two DGs, and the model holds what the library reads.
  void expectConsistent() {
    SCOPED_TRACE("consistency");
    const std::vector<DG_Info> groups = dgs();
    const std::vector<LD_Info> all = vds();
    std::map<QX_U16, LD_Info> byId;
    for (const LD_Info& v : all) byId[v.ID] = v;
    // Filled by members and spares of every DG alike. emplace refuses a key it already has, so a
    // disk listed twice fails, be it in two DGs or as both member and spare of one.
    std::map<QX_U16, QX_U16> owner;
    size_t slotted = 0;
    for (const DG_Info& r : groups) {
      SCOPED_TRACE("DG " + std::to_string(r.DGID));
      unsigned long long used = 0;
      // Goes through every possible slot, not only the first VDSlotCount, or a VD beyond that
      // count would go unseen.
      for (unsigned slot = 0; slot < QX_DG_MAX_VD_SLOTS; ++slot) {
        const QX_U16 id = slotVd(r, slot);
        if (id == 0xFFFF) continue;
        EXPECT_LT(slot, r.VDSlotCount) << "a VD past the slots in use";
        used += slotKiB(r, slot);
        ++slotted;
        // Must stop here on failure: byId[id] below would otherwise insert an empty record and
        // report misleading differences.
        ASSERT_EQ(byId.count(id), 1u) << "slot " << slot << " names VD " << id << " the list lacks";
        EXPECT_EQ(byId[id].DGID, r.DGID);
        EXPECT_EQ(u64(byId[id].Size), slotKiB(r, slot)) << "VD " << id;
        EXPECT_EQ(byId[id].RaidMode, r.RaidMode) << "VD " << id;
      }
      // Both sides are KiB. With VDs of 102528 and 153600 in a DG of 1499904, the remaining space
      // has to be 1243776.
      EXPECT_EQ(u64(r.TotalManagedSpace), u64(r.RemainingManagedSpace) + used);
      EXPECT_LE(r.SparePDCount, QX_DG_MAX_SPARES);
      for (QX_U16 hd : members(r)) EXPECT_TRUE(owner.emplace(hd, r.DGID).second) << "disk " << hd;
      for (QX_U16 hd : spares(r)) EXPECT_TRUE(owner.emplace(hd, r.DGID).second) << "spare " << hd;
    }
    size_t inDgs = 0;
    // The loop above goes from slots to VDs; this goes the other way. A VD that names a DG but has
    // no slot there makes inDgs larger than slotted.
    for (const LD_Info& v : all)
      if (v.DGID != 0xFFFF) ++inDgs;
    EXPECT_EQ(inDgs, slotted) << "every VD of a DG in one of its slots";
    const auto model = storage().view();
    EXPECT_EQ(model.dgIds().size(), groups.size());
    EXPECT_EQ(model.vdIds().size(), all.size());
  }

  // The clock moves in steps of 30 so that the states between start and end are checked too. After
  // 1000 steps the loop gives up, which makes a stuck activity a failure and not a hang. The
  // ASSERT leaves only this helper, not the calling test.
  void runToTheEnd(QX_U16 id) {
    for (int step = 0; step < 1000 && dg(id).BgaType != 0; ++step) {
      storage().advanceClock(30);
      expectConsistent();
    }
    ASSERT_EQ(dg(id).BgaType, 0) << "the activity ends";
  }
};

TEST_F(DgEngine, Raid5OverFourDisksSharesItsSpaceBetweenTwoVds) {
  build();
  const QX_U16 id = createDg(dgParam(QX_RAID_5, {1, 2, 3, 4}));
  expectConsistent();
  DG_Info r = dg(id);
  EXPECT_EQ(r.RaidMode, QX_RAID_5);
  EXPECT_EQ(r.BlockSize, 512u);
  EXPECT_EQ(r.StripeBlockSize, 64) << "KiB";
  EXPECT_EQ(members(r), (std::vector<QX_U16>{1, 2, 3, 4}));
  // One of the four extents goes to parity, which leaves 3 * 499968 = 1499904 KiB.
  EXPECT_EQ(u64(r.TotalManagedSpace), 3 * kExtentKiB);
  EXPECT_EQ(u64(r.RemainingManagedSpace), 3 * kExtentKiB);
  EXPECT_EQ(u64(r.SmallestAvailablePDSize), kExtentKiB);

  // 100 MiB over three data members rounds up to whole stripes (size adjusted); 150 MiB fits exactly.
  CreateOrModify_VD_Param first = vdParam(id, 100);
  // Status 4 reports the adjusted size, and the VD is made all the same. 102400 KiB over three
  // data members is 533.3 stripes each, rounded up to 534, so the VD has 3 * 534 * 64 = 102528
  // KiB. The 150 MiB of the second VD are exactly 800 stripes a member, hence its plain 0.
  EXPECT_EQ(QX_CreateOrModify_VD(0, &first), 4);
  EXPECT_EQ(u64(first.Size), 3ull * 534 * 64) << "KiB written back";
  expectConsistent();
  CreateOrModify_VD_Param second = vdParam(id, 150);
  ASSERT_EQ(QX_CreateOrModify_VD(0, &second), 0);
  EXPECT_EQ(u64(second.Size), 150ull * 1024);
  EXPECT_NE(first.VDID, second.VDID);
  expectConsistent();

  r = dg(id);
  EXPECT_EQ(r.VDSlotCount, 2);
  EXPECT_EQ(slotVd(r, 0), first.VDID);
  EXPECT_EQ(slotVd(r, 1), second.VDID);
  EXPECT_EQ(slotKiB(r, 0), u64(first.Size));
  EXPECT_EQ(slotKiB(r, 1), 150ull * 1024);
  EXPECT_EQ(u64(r.RemainingManagedSpace), 3 * kExtentKiB - u64(first.Size) - 150ull * 1024);
  for (const LD_Info& v : vds()) {
    EXPECT_EQ(v.DGID, id);
    EXPECT_EQ(v.HDCount, 4) << "a slice of every member";
  }

  // Size 0 takes the 1243776 KiB still left, which is 6478 whole stripes on each data member, so
  // nothing remains over.
  CreateOrModify_VD_Param rest = vdParam(id, 0);
  ASSERT_EQ(QX_CreateOrModify_VD(0, &rest), 0);
  EXPECT_EQ(u64(dg(id).RemainingManagedSpace), 0u);
  expectConsistent();
  // The same request on a full DG has to fail, and the check after it shows that the refusal left
  // no half-made VD behind.
  CreateOrModify_VD_Param more = vdParam(id, 0);
  EXPECT_NE(QX_CreateOrModify_VD(0, &more), 0) << "no room left";
  expectConsistent();
}

TEST_F(DgEngine, DeleteFreesTheVdsTheBlocksAndTheDisks) {
  build();
  const QX_U16 id = createDg(dgParam(QX_RAID_5, {1, 2, 3}));
  // With three disks there are two data members, and 150 MiB is 1200 whole stripes on each, so the
  // creation returns 0 and not the status for an adjusted size.
  for (int i = 0; i < 2; ++i) {
    CreateOrModify_VD_Param v = vdParam(id, 150);
    ASSERT_EQ(QX_CreateOrModify_VD(0, &v), 0);
  }
  expectConsistent();
  ASSERT_EQ(QX_DG_Delete(0, id), 0);
  expectConsistent();
  EXPECT_TRUE(dgs().empty());
  EXPECT_TRUE(vds().empty());
  EXPECT_TRUE(listAll<BLOCK_INFO>(QX_BLK_GetInfo, 0, 16).records.empty());
  for (QX_U16 hd : {1, 2, 3}) {
    QX_U16 vd = 0xAAAA;
    // 0 is the answer for a disk that nothing holds.
    EXPECT_EQ(HDisFreeDisk(0, hd, &vd), 0) << "disk " << hd;
  }
  EXPECT_NE(QX_DG_Delete(0, id), 0) << "already gone";
  // Creating the same DG again shows that the deletion released the members as well as the ID.
  EXPECT_EQ(createDg(dgParam(QX_RAID_5, {1, 2, 3})), id) << "its disks and its ID are free again";
  expectConsistent();
}

TEST_F(DgEngine, PackageOn4096ByteDisksHasTheRequestedSize) {
  build();
  Create_PackageVD_Param p;
  std::memset(&p, 0, sizeof p);
  p.array = dgParam(QX_RAID_1, {kBigDisks[0], kBigDisks[1]});
  // The DG does not exist yet, so the VD names QX_DG_NEW; the IDs of both are read back from the
  // same parameter block after the call.
  p.vd = vdParam(QX_DG_NEW, 100);
  // vdParam leaves the stripe size at zero, so the package sets it here to the 64 KiB of its
  // array.
  p.vd.StripeBlockSize = 64;
  ASSERT_EQ(QX_Create_PackageVD(0, &p), 0);
  expectConsistent();
  const DG_Info r = dg(p.array.DGID);
  EXPECT_EQ(r.BlockSize, 4096u);
  EXPECT_EQ(r.StripeBlockSize, 64) << "KiB";
  EXPECT_EQ(members(r), (std::vector<QX_U16>{kBigDisks[0], kBigDisks[1]}));
  LD_Info v;
  std::memset(&v, 0, sizeof v);
  ASSERT_EQ(QX_LD_GetTargetLDInfo(0, p.vd.VDID, &v), 0);
  EXPECT_EQ(v.BlockSize, 4096u);
  // 102400 KiB are 25600 blocks of 4096 bytes. Counting them as 512-byte blocks anywhere on the
  // way would make the size wrong by a factor of eight.
  EXPECT_EQ(u64(v.Size), 100ull * 1024) << "KiB, as asked for";
  EXPECT_EQ(v.StripeBlockSize, 64);
  EXPECT_EQ(v.DGID, p.array.DGID);
  EXPECT_EQ(slotKiB(r, 0), 100ull * 1024);

  // Deleting the package by its VD's ID takes the DG with it, so both lists are empty afterwards.
  ASSERT_EQ(QX_PackageVD_Delete(0, p.vd.VDID, 0), 0);
  expectConsistent();
  EXPECT_TRUE(dgs().empty());
  EXPECT_TRUE(vds().empty());
}

TEST_F(DgEngine, MigrationFromFourToFiveDisksGrowsTheSpace) {
  build();
  const QX_U16 id = createDg(dgParam(QX_RAID_5, {1, 2, 3, 4}));
  CreateOrModify_VD_Param v = vdParam(id, 150);
  ASSERT_EQ(QX_CreateOrModify_VD(0, &v), 0);
  const unsigned long long before = u64(dg(id).TotalManagedSpace);
  // The target names the DG by its ID and lists all five disks, the old ones included, not just
  // the one that is added.
  CreateOrModify_DG_Param to = dgParam(QX_RAID_5, {1, 2, 3, 4, 5}, id);
  ASSERT_EQ(QX_DG_StartMigration(0, &to), 0);
  EXPECT_EQ(dg(id).Status, 0) << "a migration is not a rebuild";
  EXPECT_EQ(dg(id).BgaType, qxsim::kDgBgaMigration);
  expectConsistent();
  runToTheEnd(id);
  const DG_Info r = dg(id);
  EXPECT_EQ(members(r), (std::vector<QX_U16>{1, 2, 3, 4, 5}));
  // Four data members now in place of three: 4 * 499968 = 1999872 KiB, up from 1499904.
  EXPECT_EQ(u64(r.TotalManagedSpace), 4 * kExtentKiB);
  EXPECT_GT(u64(r.TotalManagedSpace), before);
  EXPECT_EQ(r.RaidMode, QX_RAID_5);
  LD_Info after;
  ASSERT_EQ(QX_LD_GetTargetLDInfo(0, v.VDID, &after), 0);
  EXPECT_EQ(after.HDCount, 5) << "the VD spread over the five disks";
  // Only a lower bound: the VD must not lose space when it is laid out over the new members.
  EXPECT_GE(u64(after.Size), 150ull * 1024);
}

TEST_F(DgEngine, RebuildMakesTheListedDiskAMember) {
  build();
  const QX_U16 id = createDg(dgParam(QX_RAID_5, {1, 2, 3}));
  CreateOrModify_VD_Param v = vdParam(id, 150);
  ASSERT_EQ(QX_CreateOrModify_VD(0, &v), 0);
  qxsim::failDisk(storage(), 2);
  expectConsistent();
  EXPECT_EQ(dg(id).Status, qxsim::kDgDegraded);

  Rebuild_Param p;
  std::memset(&p, 0, sizeof p);
  // RebuildType makes this the ID of a DG. The disk list names just the replacement, not the
  // members that stay.
  p.ID = id;
  p.RebuildType = QX_DG_REBUILD_DG;
  p.PDCount = 1;
  p.PDIDs[0] = 5;
  ASSERT_EQ(QX_LD_DG_StartRebuild(0, &p), 0);
  DG_Info r = dg(id);
  // Disk 5 takes the position of disk 2 as soon as the rebuild starts, and the comparison is by
  // order: appending it as {1, 3, 5} would fail.
  EXPECT_EQ(members(r), (std::vector<QX_U16>{1, 5, 3}));
  EXPECT_EQ(r.Status, 1) << "rebuilding";
  expectConsistent();
  runToTheEnd(id);
  r = dg(id);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(members(r), (std::vector<QX_U16>{1, 5, 3}));
  QX_U16 holder = 0xAAAA;
  EXPECT_EQ(HDisFreeDisk(0, 2, &holder), 0) << "the failed disk keeps nothing";
}

TEST_F(DgEngine, ActivityPausesResumesAndAborts) {
  build();
  const QX_U16 id = createDg(dgParam(QX_RAID_5, {1, 2, 3, 4}));
  CreateOrModify_VD_Param v = vdParam(id, 150);
  ASSERT_EQ(QX_CreateOrModify_VD(0, &v), 0);
  CreateOrModify_DG_Param to = dgParam(QX_RAID_5, {1, 2, 3, 4, 5}, id);
  ASSERT_EQ(QX_DG_StartMigration(0, &to), 0);

  ASSERT_EQ(QX_DG_BGAControl(0, id, QX_DG_BGA_PAUSE), 0);
  EXPECT_EQ(dg(id).BgaState, qxsim::kBgaPaused);
  // More than the 30000 that runToTheEnd allows at most, and the same migration ends within that
  // limit in the test above, so only the pause can keep it from finishing here.
  storage().advanceClock(100000);
  EXPECT_EQ(dg(id).BgaType, qxsim::kDgBgaMigration) << "a paused activity stands still";
  EXPECT_EQ(dg(id).PDCount, 4);
  expectConsistent();

  ASSERT_EQ(QX_DG_BGAControl(0, id, QX_DG_BGA_RESUME), 0);
  EXPECT_EQ(dg(id).BgaState, qxsim::kBgaResumed);
  // The clock is not moved between resume and abort, so the migration cannot end by itself before
  // the abort reaches it.
  ASSERT_EQ(QX_DG_BGAControl(0, id, QX_DG_BGA_ABORT), 0);
  const DG_Info r = dg(id);
  EXPECT_EQ(r.BgaType, 0);
  EXPECT_EQ(r.BgaState, qxsim::kBgaAborted);
  EXPECT_EQ(members(r), (std::vector<QX_U16>{1, 2, 3, 4})) << "an aborted migration keeps the old disks";
  expectConsistent();
  QX_U16 holder = 0xAAAA;
  EXPECT_EQ(HDisFreeDisk(0, 5, &holder), 0) << "the new disk is free again";
  EXPECT_NE(QX_DG_BGAControl(0, id, QX_DG_BGA_PAUSE), 0) << "nothing left to pause";
}

// (battery support, battery status) -> the cache mode of the VD quick create makes.
struct QuickCase {
  // The third case has battery status 1 but no QX_ADV_BBU, so it shows that the status counts only
  // on an adapter that supports a battery.
  const char* what;
  QX_U32 features;
  QX_U32 battery;
  QX_U8 cacheMode;
};
void PrintTo(const QuickCase& c, std::ostream* os) { *os << c.what; }
const QuickCase kQuick[] = {
    {"working battery writes back", QX_ADV_BBU, 1, 0x04},
    {"failed battery writes through", QX_ADV_BBU, 0, 0x05},
    {"no battery writes through", 0, 1, 0x05},
};

class DgEngineQuick : public DgEngine, public ::testing::WithParamInterface<QuickCase> {};

TEST_P(DgEngineQuick, MakesNewArrayAndNewVdOverTheFreeDisks) {
  qxsim::AdapterDescription d;
  d.advancedFeatures = GetParam().features;
  // Four equal disks and no 4096-byte ones, so the free disks, and with them the members expected
  // below, are exactly 1 to 4.
  build(4, d, false);
  // Set after start() and before the quick create, which therefore has to go by the battery's
  // state at that time.
  a().withFirmware([&](qxsim::FirmwareState& f) { f.battery.status = GetParam().battery; });
  ASSERT_EQ(QX_LD_DG_QuickCreate(0, QX_TRUE), 0);
  expectConsistent();
  const std::vector<DG_Info> groups = dgs();
  ASSERT_EQ(groups.size(), 1u);
  const DG_Info& r = groups[0];
  EXPECT_EQ(text(r.Name, sizeof r.Name), "New_ARRAY");
  EXPECT_EQ(members(r), (std::vector<QX_U16>{1, 2, 3, 4}));
  EXPECT_EQ(r.RaidMode, QX_RAID_10) << "the most protective level four disks allow";
  const std::vector<LD_Info> all = vds();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(text(all[0].Name, sizeof all[0].Name), "New_VD");
  EXPECT_EQ(all[0].RaidMode, QX_RAID_10);
  EXPECT_EQ(all[0].DGID, r.DGID);
  EXPECT_EQ(u64(r.RemainingManagedSpace), 0u) << "the VD takes all of it";
  EXPECT_EQ(all[0].CacheMode, GetParam().cacheMode);
}

INSTANTIATE_TEST_SUITE_P(Batteries, DgEngineQuick, ::testing::ValuesIn(kQuick), qxtest::NamedByWhat{});

}  // namespace
}  // namespace dg_engine_test
