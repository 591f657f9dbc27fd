// The emulator's storage model: the invariants every change must keep, and
// the values derived from the blocks.
#include <gtest/gtest.h>

#include <stdexcept>

#include <qxsim/storage.h>

namespace sim_storage_test {
namespace {

using qxsim::Disk;
using qxsim::DiskRole;
using qxsim::Storage;
using qxsim::VdSpec;

// Builds disks, blocks and virtual disks in the storage model and checks that a change either
// keeps all its rules or is refused without a trace. Two helpers make the disk and VD descriptions
// that the tests hand to the model. Sizes, roles and free space are then read back as values
// derived from the blocks. Single changes are judged at once, while changes inside a batch are
// judged together when the outermost batch ends, and readers see none of them before that.
Disk disk(uint16_t id, uint64_t sectors, uint32_t sectorSize = 512) {
  Disk d;
  d.id = id;
  d.sectors = sectors;
  d.sectorSize = sectorSize;
  return d;
}

// With memberSectors left at 0, createVd takes the largest free extent that all the member disks
// have in common. The reserve is not set here; a test that needs one sets it on the returned spec.
VdSpec vdLayout(uint8_t mode, std::vector<uint16_t> disks, uint64_t memberSectors = 0, uint8_t parity = 0) {
  VdSpec s;
  s.raidMode = mode;
  s.disks = std::move(disks);
  s.memberSectors = memberSectors;
  s.parityDisks = parity;
  return s;
}

// Each test starts with eight free disks, IDs 0 to 7, of 10000 sectors of 512 bytes.
class StorageModel : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint16_t id = 0; id < 8; ++id) s.addDisk(disk(id, 10000));
  }
  Storage s;
};

TEST_F(StorageModel, RefusedChangesLeaveTheModelAsItWas) {
  // Occupies sectors 0 to 999 of disk 0. The cases below build on it: a block from 999 overlaps it
  // by a single sector, and only 9000 sectors remain free on this disk.
  const uint16_t b = s.addBlock(0, 0, 1000);
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"overlapping block", [&] { s.addBlock(0, 999, 10); }},
      {"block past the disk's end", [&] { s.addBlock(1, 9995, 10); }},
      {"reserve larger than the block", [&] { s.addBlock(1, 0, 10, 11); }},
      {"block on a missing disk", [&] { s.addBlock(50, 0, 10); }},
      {"duplicate disk ID", [&] { s.addDisk(disk(3, 10)); }},
      {"sector size the model does not know", [&] { s.addDisk(disk(20, 10, 1024)); }},
      {"disk on a missing expander",
       [&] {
         Disk d = disk(21, 10);
         d.link.parentId = 9;
         s.addDisk(d);
       }},
      {"RAID 1 with three members",
       [&] {
         s.createVd(vdLayout(0x01, {1, 2, 3}));
       }},
      {"RAID 5 with two members",
       [&] {
         s.createVd(vdLayout(0x05, {1, 2}));
       }},
      {"RAID 10 with an odd count",
       [&] {
         s.createVd(vdLayout(0x10, {1, 2, 3, 4, 5}));
       }},
      {"two members on one disk",
       [&] {
         s.createVd(vdLayout(0x00, {1, 1}));
       }},
      {"a member without room",
       [&] {
         // Disk 1 has room for 9500 sectors but disk 0 has only 9000, so the refusal must not
         // leave a block on disk 1 either.
         s.createVd(vdLayout(0x00, {0, 1}, 9500));
       }},
      {"the member role set by hand", [&] { s.setDiskRole(2, DiskRole::Member); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.change(), std::invalid_argument);
    // The cases share one model, so anything left behind by a refused change would show up here
    // and in the cases after it.
    EXPECT_EQ(s.blocks().size(), 1u);
    EXPECT_EQ(s.disks().size(), 8u);
    EXPECT_TRUE(s.vds().empty());
  }
  EXPECT_EQ(s.blocks()[0].id, b);
}

// Each member gives 1000 - 100 = 900 usable sectors. Level 0x11 halves an odd count: 3 * 900 / 2 =
// 1350. Level 0x50 loses one member in each of two groups, (6 - 2) * 900 = 3600, and 0x60 loses
// two in each, (8 - 4) * 900 = 3600.
TEST_F(StorageModel, VdSizeFollowsLevelAndMembers) {
  struct Case {
    uint8_t mode;
    std::vector<uint16_t> disks;
    uint8_t parity;
    uint64_t sectors;  // members of 1000 sectors, reserve 100
  } cases[] = {
      {0x00, {0, 1, 2}, 0, 2700},          {0x01, {0, 1}, 0, 900},
      {0x10, {0, 1, 2, 3}, 0, 1800},       {0x11, {0, 1, 2}, 0, 1350},
      {0x05, {0, 1, 2, 3}, 0, 2700},       {0x06, {0, 1, 2, 3}, 2, 1800},
      {0x50, {0, 1, 2, 3, 4, 5}, 0, 3600}, {0x60, {0, 1, 2, 3, 4, 5, 6, 7}, 2, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level 0x" << std::hex << int{c.mode});
    VdSpec v = vdLayout(c.mode, c.disks, 1000, c.parity);
    v.reserve = 100;
    const uint16_t id = s.createVd(v);
    EXPECT_EQ(s.vdSectors(id), c.sectors);
    for (uint16_t hd : c.disks) EXPECT_EQ(s.roleOf(hd), DiskRole::Member);
    // The cases reuse the same disks, so each VD must go, along with its blocks, before the next
    // is created. The member role follows from the blocks and disappears with them.
    s.deleteVd(id);
    for (uint16_t hd : c.disks) EXPECT_EQ(s.roleOf(hd), DiskRole::Free);
    EXPECT_TRUE(s.blocks().empty());
  }
}

TEST_F(StorageModel, MembersAndSparesExcludeEachOther) {
  s.setDiskRole(3, DiskRole::GlobalSpare);
  EXPECT_THROW(s.createVd(vdLayout(0x01, {2, 3})), std::invalid_argument) << "a spare cannot take a block";
  const uint16_t vd = s.createVd(vdLayout(0x01, {1, 2}));
  EXPECT_THROW(s.setDiskRole(2, DiskRole::DgSpare, 0), std::invalid_argument);
  EXPECT_EQ(s.roleOf(3), DiskRole::GlobalSpare);
  EXPECT_EQ(s.vd(vd)->blockIds.size(), 2u);
  // A 4096-byte disk is accepted by itself; the refusal comes from pairing it with the 512-byte
  // disk 4.
  s.addDisk(disk(30, 10000, 4096));
  EXPECT_THROW(s.createVd(vdLayout(0x01, {4, 30})), std::invalid_argument) << "sector sizes differ";
}

TEST_F(StorageModel, FreeSpaceIsDerivedFromTheBlocks) {
  EXPECT_EQ(s.largestFree(0), 10000u);
  // Splits disk 0 into gaps of 2000 sectors (0 to 1999) and 7000 sectors (3000 to 9999). Only the
  // larger one counts as the largest free extent, not the sum of 9000.
  s.addBlock(0, 2000, 1000);
  EXPECT_EQ(s.largestFree(0), 7000u);
  // A VD of the largest common free extent takes the larger gap.
  s.createVd(vdLayout(0x00, {0, 1}));
  EXPECT_EQ(s.largestFree(0), 2000u);
  EXPECT_EQ(s.largestFree(1), 3000u) << "disk 1 gave the same 7000 sectors as disk 0";
  auto free = s.freeSpaceRecords();
  ASSERT_EQ(free.size(), 8u);
  EXPECT_EQ(free[0].Size.low, 2000u);
}

TEST_F(StorageModel, BackgroundActivityAdvancesOnTheClock) {
  const uint16_t vd = s.createVd(vdLayout(0x01, {0, 1}));
  s.setVdStatus(vd, qxsim::kVdRebuilding);
  // The rate is in thousandths of a percent per second, so 10 seconds at 1500 give 15 %.
  s.startVdActivity(vd, 2, 1500);  // 1.5 % a second
  s.advanceClock(10);
  EXPECT_EQ(s.vd(vd)->activity.percent(), 15);
  EXPECT_EQ(s.ldStatusRecords()[0].BgaPercentage, 15);
  // After 110 seconds the rate would give 165 %. The activity ends at 100 % instead, while the
  // clock keeps the full time.
  s.advanceClock(100);
  EXPECT_FALSE(s.vd(vd)->activity.running());
  EXPECT_EQ(s.vd(vd)->status, qxsim::kVdNormal) << "a finished rebuild leaves the VD normal";
  EXPECT_EQ(s.clockSeconds(), 110u);
}

TEST(ExampleStorage, IsConsistentAndShowsEveryKindOfObject) {
  qxsim::Storage s;
  qxsim::addExampleStorage(s);
  EXPECT_EQ(s.disks().size(), 13u);  // 12 disks and the enclosure's SES device
  EXPECT_EQ(s.disk(72)->deviceType, QX_DEVICETYPE_SES);
  EXPECT_EQ(s.expanders().size(), 1u);
  ASSERT_EQ(s.vds().size(), 2u);
  // The product is 5999993856, more than 32 bits can hold, so the ull suffix is needed for the
  // calculation.
  EXPECT_EQ(s.vdSectors(0), 3u * (2000000000ull - 2048));
  EXPECT_EQ(s.roleOf(5), DiskRole::GlobalSpare);
  EXPECT_EQ(s.roleOf(0x41), DiskRole::Member);
  EXPECT_TRUE(s.vd(1)->activity.running());
  EXPECT_EQ(s.blocks().size(), 7u);
}

// Many changes, one check: the model is judged when the batch ends, as a whole.
TEST(StorageBatch, IsCheckedOnceWhenItEnds) {
  Storage s;
  s.addDisk(disk(0, 1000));
  size_t seenInside = 0;
  s.batch([&] {
    Disk behind = disk(1, 1000);
    // Disk 1 refers to expander 9 before it exists. Outside a batch this order is refused at once.
    behind.link.parentId = 9;
    s.addDisk(behind);  // its expander comes later in the batch
    qxsim::Expander e;
    e.id = 9;
    s.addExpander(e);
    s.batch([&] { s.addDisk(disk(2, 1000)); });  // a nested batch is part of this one
    // Uses disks added earlier in the same batch, one of them in the nested one: builders work on
    // the pending changes even though disks() does not show them yet.
    s.createVd(vdLayout(0x01, {1, 2}));
    seenInside = s.disks().size();
  });
  EXPECT_EQ(seenInside, 1u) << "readers see the model as it was until the batch ends";
  EXPECT_EQ(s.disks().size(), 3u);
  EXPECT_EQ(s.roleOf(2), DiskRole::Member);
}

TEST(StorageBatch, ARefusalLeavesTheModelAsItWasAndNamesTheObject) {
  struct Case {
    const char* what;
    std::function<void(Storage&)> changes;
    std::string object;  // named by the final check; empty: refused by a builder
  };
  const std::vector<Case> cases = {
      {"a disk on an expander that never comes",
       [](Storage& s) {
         Disk d = disk(5, 100);
         d.link.parentId = 9;
         s.addDisk(d);
       },
       "disk 5"},
      {"a sector size the model does not know", [](Storage& s) { s.addDisk(disk(6, 100, 1024)); }, "disk 6"},
      {"overlapping blocks, the later one named",
       [](Storage& s) {
         // Sectors 0 to 99 and 50 to 149 collide. Block IDs start at 0 here, so the later block is
         // block 1.
         s.addBlock(0, 0, 100);
         s.addBlock(0, 50, 100);
       },
       "block 1"},
      {"a VD whose level wants more members",
       [](Storage& s) {
         s.createVd(vdLayout(0x05, {0, 1}));
       },
       "VD 0"},
      {"a builder's own refusal, caught inside the batch",
       [](Storage& s) {
         // Catching the exception does not rescue the batch: it is still refused as a whole, and
         // the valid disk 7 added afterwards is dropped too.
         try {
           s.addDisk(disk(0, 100));  // exists
         } catch (const std::invalid_argument&) {
         }
         s.addDisk(disk(7, 100));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage s;
    s.addDisk(disk(0, 1000));
    s.addDisk(disk(1, 1000));
    try {
      s.batch([&] { c.changes(s); });
      // Reached only when the batch throws nothing, which would mean that a bad change was
      // accepted.
      ADD_FAILURE() << "accepted";
    } catch (const qxsim::Refusal& r) {
      // A refusal by the final check must name the expected object. The other handler accepts only
      // the case whose object is empty.
      EXPECT_EQ(r.object(), c.object) << r.what();
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.object.empty()) << e.what();
    }
    EXPECT_EQ(s.disks().size(), 2u);
    EXPECT_TRUE(s.blocks().empty());
    EXPECT_TRUE(s.vds().empty());
    // A refused batch must also end properly: a single change afterwards takes effect at once,
    // giving 2 + 1 = 3 disks.
    s.addDisk(disk(8, 100));
    EXPECT_EQ(s.disks().size(), 3u) << "the model takes changes again";
  }
}

}  // namespace
}  // namespace sim_storage_test
