// Blocks and free space through the library, against the emulated storage model.
#include <cstring>

#include "interface/pdInternal.h"
#include "support/storage_fixture.h"

namespace family_blk_test {
namespace {

using qxtest::Listed;
using qxtest::listOnce;
using qxtest::u64;

// Checks how block and free-space records reach the caller: the adapter counts in sectors, the
// library answers in KiB and takes the migration reserve off the size. wireBlock() builds a record
// as the adapter sends it, and the table test maps such records directly. The other tests lay out
// disks, a VD and a free block with build(), then call start(), and then list through the library.
// A handler registered between the two replaces the model's answer.
BLOCK_INFO wireBlock(unsigned long long sectors, QX_U32 reserve, unsigned long long start, QX_U16 blockSize) {
  BLOCK_INFO b;
  std::memset(&b, 0, sizeof b);
  b.Flags = 1;
  b.BlockSize = blockSize;
  b.ReservedSpaceForMigration = reserve;
  b.StartLBA = qx::inter_ToU64(start);
  b.Size = qx::inter_ToU64(sectors);
  return b;
}

TEST(BlockMap, ExtentsBecomeKiBWithoutTheReserve) {
  struct Case {
    const char* what;
    BLOCK_INFO wire;
    // Expected values in KiB. In the first case (2000000 - 4096) sectors x 512 / 1024 = 997952,
    // the start 2048 becomes 1024 and the reserve 4096 becomes 2048.
    unsigned long long size, start;
    QX_U32 reserve;
    QX_U16 blockSize;
  } cases[] = {
      {"512-byte sectors with a reserve", wireBlock(2000000, 4096, 2048, 512), 997952, 1024, 2048, 512},
      {"4096-byte sectors", wireBlock(1000, 0, 0, 4096), 4000, 0, 0, 4096},
      {"520-byte sectors read as 512", wireBlock(1000, 0, 10, 520), 500, 5, 0, 512},
      {"a reserve larger than the block leaves nothing", wireBlock(100, 4096, 0, 512), 0, 0, 2048, 512},
      // 4 Mi sectors of 4 KiB overflow 32 bits before the shift.
      {"a reserve converted in 64 bits", wireBlock(0x800000, 0x400000, 0, 4096), 0x1000000, 0, 0x1000000,
       4096},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, because the mapping changes the record in place.
    BLOCK_INFO b = c.wire;
    qx::inter_MapBlockInfo(0, b);
    EXPECT_EQ(u64(b.Size), c.size);
    EXPECT_EQ(u64(b.StartLBA), c.start);
    // The last case needs 64 bits: 0x400000 sectors x 4096 bytes is 2^34, which becomes 0x1000000
    // KiB.
    EXPECT_EQ(b.ReservedSpaceForMigration, c.reserve);
    EXPECT_EQ(b.BlockSize, c.blockSize);
  }
}

class Blocks : public qxtest::StorageTest {
 protected:
  // Three disks, a RAID 5 over them with a migration reserve, and a free block.
  void build(qxsim::AdapterDescription d = {}) {
    add(d);
    // Disks of 1000000 sectors. The VD takes the first 400000 of each, which leaves 600000 behind
    // it; the free block on disk 6 then cuts into that rest. The sizes expected below follow from
    // these numbers.
    for (QX_U16 id : {1, 4, 6}) storage().addDisk(disk(id, 1000000));
    qxsim::VdSpec v;
    v.raidMode = 0x05;
    v.disks = {1, 4, 6};
    v.memberSectors = 400000;
    v.reserve = 2048;
    vd_ = storage().createVd(v);
    free_ = storage().addBlock(6, 900000, 2048);
  }
  QX_U16 vd_ = 0, free_ = 0;
};

TEST_F(Blocks, ListShowsTheModelsBlocksInKiB) {
  build();
  start();
  Listed<BLOCK_INFO> got = listOnce<BLOCK_INFO>(&QX_BLK_GetInfo, 0, 16);
  ASSERT_EQ(got.status, 0);
  // Three blocks of the VD, one on each disk, and the free one.
  ASSERT_EQ(got.records.size(), 4u);
  for (const BLOCK_INFO& b : got.records) {
    SCOPED_TRACE(b.ID);
    if (b.ID == free_) {
      EXPECT_EQ(b.LDID, QX_BLOCK_NO_VD);
      // 900000 sectors of 512 bytes are 450000 KiB, and the block's 2048 sectors are 1024 KiB.
      EXPECT_EQ(u64(b.StartLBA), 450000u);
      EXPECT_EQ(u64(b.Size), 1024u);
    } else {
      EXPECT_EQ(b.LDID, vd_);
      // (400000 - 2048) / 2 = 198976 KiB: the reserve is reported in its own field and is not part
      // of the size.
      EXPECT_EQ(u64(b.Size), (400000u - 2048u) / 2);
      EXPECT_EQ(b.ReservedSpaceForMigration, 1024u);
    }
  }
  EXPECT_EQ(commands(), (std::vector<std::pair<QX_U8, QX_U8>>{{0xF2, 0x00}}));
}

TEST_F(Blocks, UnfilledSlotsAndClaimsBeyondTheRoomAreDropped) {
  build();
  a().registerCommand(0xF2, 0x00,
                      qxtest::claimingHandler(
                          9,
                          [](QX_U8* entries, QX_U16 room) {
                            // The handler claims 9 entries but fills just the room it is given, so
                            // a reader that trusted the claim would run past the buffer.
                            for (QX_U16 i = 0; i < room; ++i) {
                              BLOCK_INFO b = wireBlock(64, 0, 0, 512);
                              b.ID = i;
                              b.Flags = i == 1 ? 0 : 1;
                              std::memcpy(entries + i * sizeof b, &b, sizeof b);
                            }
                          },
                          sizeof(BLOCK_INFO)));
  start();
  Listed<BLOCK_INFO> got = listOnce<BLOCK_INFO>(&QX_BLK_GetInfo, 0, 4);
  ASSERT_EQ(got.status, 0);
  ASSERT_EQ(got.records.size(), 3u) << "4 slots walked, the one with Flags 0 dropped";
  // Slot 1 was dropped and the later ones moved up, so the IDs read 0, 2, 3.
  EXPECT_EQ(got.records[1].ID, 2);
  EXPECT_EQ(got.records[2].ID, 3);
}

TEST_F(Blocks, StartBeyondTheBlockCountSendsNothing) {
  qxsim::AdapterDescription d;
  d.maxTotalBlocksV2 = 4;
  build(d);
  start();
  // With 4 blocks the valid starts are 0 to 3, so 4 is the first one refused.
  EXPECT_EQ(listOnce<BLOCK_INFO>(&QX_BLK_GetInfo, 0, 4, QX_REQUEST_LIST, 4).status, QX_STATUS_INVALID_START);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(listOnce<BLOCK_INFO>(&QX_BLK_GetInfo, 1, 4).status, QX_STATUS_NO_ADAPTER);
}

TEST_F(Blocks, AdapterWithoutRaidRefusesBlocks) {
  qxsim::AdapterDescription d;
  // The model still holds the VD and its blocks, so the refusal comes from the adapter's mode and
  // not from an empty list.
  d.logicalDriverMode = 0;
  build(d);
  start();
  Listed<BLOCK_INFO> got = listOnce<BLOCK_INFO>(&QX_BLK_GetInfo, 0, 4);
  EXPECT_EQ(got.status, QX_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(got.header.numReturned, 0);
  EXPECT_TRUE(commands().empty());
}

TEST_F(Blocks, DiskBlocksStopAtTheAdaptersDiskCount) {
  qxsim::AdapterDescription d;
  d.maxHD = 2;
  d.maxHDExt = 2;
  build(d);
  start();
  Listed<HD_Block_Info> got = listOnce<HD_Block_Info>(&QX_BLK_GetHDBlock, 0, 8);
  ASSERT_EQ(got.status, 0);
  // There is room for 8 records and the model has three disks, but the walk ends after two, so
  // disk 6 is missing.
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0].ID, 1);
  EXPECT_EQ(got.records[0].BlkCount, 1);
  EXPECT_EQ(got.records[1].ID, 4);
}

TEST_F(Blocks, DiskBlocksOfEachDisk) {
  build();
  start();
  Listed<HD_Block_Info> got = listOnce<HD_Block_Info>(&QX_BLK_GetHDBlock, 0, 8);
  ASSERT_EQ(got.records.size(), 3u);
  EXPECT_EQ(got.records[2].ID, 6);
  EXPECT_EQ(got.records[2].BlkCount, 2);
  EXPECT_EQ(got.records[2].BlockIDs[1], free_);
  // Disk 6 holds the VD's block and the free one; 0x00FF marks the places after them.
  EXPECT_EQ(got.records[2].BlockIDs[2], 0x00FF);
}

TEST_F(Blocks, UntouchedDiskSlotsArePrefilled) {
  build();
  // The handler claims no entries, so what the slots hold afterwards was put there by the library.
  a().registerCommand(0xF2, 0x01, qxtest::claimingHandler(0));
  start();
  // The 0x5A pattern would remain in any slot that the library did not prepare.
  std::vector<QX_U8> buf(sizeof(RequestHeader) + 2 * sizeof(HD_Block_Info), 0x5A);
  RequestHeader h{};
  h.requestType = QX_REQUEST_LIST;
  h.numRequested = 2;
  std::memcpy(buf.data(), &h, sizeof h);
  ASSERT_EQ(QX_BLK_GetHDBlock(0, reinterpret_cast<Info_Request*>(buf.data())), 0);
  HD_Block_Info slot;
  // Skips the header and one record, to look at the second slot.
  std::memcpy(&slot, buf.data() + sizeof h + sizeof slot, sizeof slot);
  EXPECT_EQ(slot.BlkCount, 0);
  for (unsigned i = 0; i < QX_HD_MAX_BLOCKS; ++i) EXPECT_EQ(slot.BlockIDs[i], 0x00FF);
}

TEST_F(Blocks, FreeSpaceFollowsTheBlocks) {
  build();
  start();
  Listed<HD_FreeSpaceInfo> got = listOnce<HD_FreeSpaceInfo>(&QX_PD_GetFreeSpaceInfo, 0, 8);
  ASSERT_EQ(got.status, 0);
  ASSERT_EQ(got.records.size(), 3u);
  EXPECT_EQ(got.records[0].ID, 1);
  EXPECT_EQ(u64(got.records[0].Size), 300000u) << "600000 sectors behind the VD's block";
  // Sectors 400000 to 900000 are 500000, or 250000 KiB. The 97952 sectors behind the free block
  // are not added, since they do not join that space.
  EXPECT_EQ(u64(got.records[2].Size), 250000u) << "the free block splits disk 6's space";
  EXPECT_EQ(got.records[2].AdapterID, 0);
  storage().deleteVd(vd_);
  // Without the VD all 1000000 sectors of disk 1 are free. The new value also shows that the list
  // is read again and not kept from the first call.
  EXPECT_EQ(u64(listOnce<HD_FreeSpaceInfo>(&QX_PD_GetFreeSpaceInfo, 0, 8).records[0].Size), 500000u);
}

TEST_F(Blocks, FreeSpaceEndsAtTheFirstUnfilledId) {
  qxsim::AdapterDescription d;
  d.maxBufferSize = 0;  // the list's end is marked only by the ID
  build(d);
  start();
  Listed<HD_FreeSpaceInfo> got =
      listOnce<HD_FreeSpaceInfo>(&QX_PD_GetFreeSpaceInfo, 0, 8, QX_REQUEST_LIST, 0, 0x33);
  ASSERT_EQ(got.status, 0);
  // 8 records were asked for, and the count must stop at the three disks that exist.
  EXPECT_EQ(got.header.numReturned, 3);
}

}  // namespace
}  // namespace family_blk_test
