// VD queries and settings through the library, against the emulated storage model.
#include <cstring>

#include "interface/pdInternal.h"
#include "support/storage_fixture.h"

namespace family_vd_test {
namespace {

using qxtest::Listed;
using qxtest::listOnce;
using qxtest::u64;

// Builds a record as the firmware would send it. Everything not set here keeps the byte 0xEE, so
// the test can tell kept fields from overwritten ones; a 16-bit block ID then reads 0xEEEE.
LD_Info wireVd(unsigned long long blocks, QX_U32 blockSize, QX_U16 stripe, QX_U8 status, QX_U8 bga) {
  LD_Info ld;
  std::memset(&ld, 0xEE, sizeof ld);
  ld.Status = status;
  ld.BGAStatus = bga;
  ld.StripeBlockSize = stripe;
  ld.HDCount = 2;
  ld.Size = qx::inter_ToU64(blocks);
  ld.BlockSize = blockSize;
  return ld;
}

// Calls the mapping directly, without an adapter.
TEST(LdMap, RecordsAreNormalised) {
  // The wire record comes first, then the values expected after the mapping. Sizes become KiB:
  // 1000000 x 512 / 1024 = 500000. Stripes too: 128 blocks of 512 bytes and 16 blocks of 4096
  // bytes both give 64. The activity is cleared for a wire status of 4 only; 3 and 6 turn into 4
  // as well but keep theirs.
  struct Case {
    const char* what;
    LD_Info wire;
    unsigned long long kib;
    QX_U16 stripe;
    QX_U32 blockSize;
    QX_U8 status, bga;
  } cases[] = {
      {"sector size 0 reads as 512", wireVd(1000000, 0, 128, 0, 0x31), 500000, 64, 512, 0, 0x01},
      {"4096-byte sectors", wireVd(1000000, 4096, 16, 0, 0), 4000000, 64, 4096, 0, 0},
      {"between 80 and 100 MiB rounds up", wireVd(180000, 512, 128, 0, 0), 102400, 64, 512, 0, 0},
      {"80 MiB exactly stays", wireVd(163840, 512, 128, 0, 0), 81920, 64, 512, 0, 0},
      {"100 MiB exactly stays", wireVd(204800, 512, 128, 0, 0), 102400, 64, 512, 0, 0},
      {"status 4 clears the activity", wireVd(2048, 512, 128, 4, 0x02), 1024, 64, 512, 4, 0},
      {"status 3 reads as 4 and keeps it", wireVd(2048, 512, 128, 3, 0x02), 1024, 64, 512, 4, 0x02},
      {"status 6 reads as 4 and keeps it", wireVd(2048, 512, 128, 6, 0x02), 1024, 64, 512, 4, 0x02},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The mapping works in place, so it gets a copy of the case's record.
    LD_Info ld = c.wire;
    qx::inter_MapLDInfo(3, ld);
    EXPECT_EQ(u64(ld.Size), c.kib);
    EXPECT_EQ(ld.StripeBlockSize, c.stripe);
    EXPECT_EQ(ld.BlockSize, c.blockSize);
    EXPECT_EQ(ld.Status, c.status);
    EXPECT_EQ(ld.BGAStatus, c.bga);
    EXPECT_EQ(ld.AdapterID, 3);
    EXPECT_EQ(ld.SectorCoefficient, 1);
    EXPECT_EQ(ld.BlockIDs[1], 0xEEEE) << "members kept";
    EXPECT_EQ(ld.BlockIDs[2], 255) << "entries from HDCount on";
    EXPECT_EQ(ld.BlockIDs[127], 255);
  }
}

// build() must run before start(). The IDs of the three VDs are kept because the model hands them
// out.
class Vds : public qxtest::StorageTest {
 protected:
  // Six disks; a RAID 1, a RAID 5 and a RAID 0 on them.
  void build(qxsim::AdapterDescription d = {}) {
    add(d);
    for (QX_U16 id = 0; id < 6; ++id) storage().addDisk(disk(id, 1000000));
    mirror_ = storage().createVd(vdLayout(0x01, {0, 1}, 400000, "mirror"));
    parity_ = storage().createVd(vdLayout(0x05, {2, 3, 4}, 300000, "parity"));
    stripe_ = storage().createVd(vdLayout(0x00, {5}, 180000, "small"));
  }
  // The sector count is per member, so the capacity of the VD depends on the RAID mode as well.
  static qxsim::VdSpec vdLayout(QX_U8 mode, std::vector<QX_U16> disks, unsigned long long sectors,
                                const char* name) {
    qxsim::VdSpec v;
    v.raidMode = mode;
    v.disks = std::move(disks);
    v.memberSectors = sectors;
    v.name = name;
    return v;
  }
  QX_U16 mirror_ = 0, parity_ = 0, stripe_ = 0;
};

TEST_F(Vds, ListAgreesWithTheModel) {
  build();
  start();
  Listed<LD_Info> got = listOnce<LD_Info>(&QX_LD_GetInfo, 0, 8);
  ASSERT_EQ(got.status, 0);
  ASSERT_EQ(got.records.size(), 3u);
  EXPECT_EQ(got.header.numRequested, 8);
  const LD_Info& mirror = got.records[0];
  EXPECT_EQ(mirror.ID, mirror_);
  // A mirror has the capacity of one member: 400000 sectors are 200000 KiB.
  EXPECT_EQ(u64(mirror.Size), 200000u);
  EXPECT_EQ(mirror.HDCount, 2);
  EXPECT_EQ(qxtest::text(mirror.Name, 16), "mirror");
  EXPECT_EQ(u64(got.records[1].Size), 300000u) << "RAID 5 over three members keeps two";
  EXPECT_EQ(u64(got.records[2].Size), 102400u) << "90000 KiB reported as 100 MiB";
  // The members are the blocks the block list shows.
  Listed<BLOCK_INFO> blocks = listOnce<BLOCK_INFO>(&QX_BLK_GetInfo, 0, 16);
  // BlockIDs holds block IDs, not disk IDs, so each member is looked up in the block list and must
  // belong to the same VD there.
  for (unsigned i = 0; i < got.records[1].HDCount; ++i) {
    const QX_U16 member = got.records[1].BlockIDs[i];
    bool found = false;
    for (const BLOCK_INFO& b : blocks.records) found |= b.ID == member && b.LDID == parity_;
    EXPECT_TRUE(found) << member;
  }
  // Three members take entries 0 to 2; the next one must carry the filler.
  EXPECT_EQ(got.records[1].BlockIDs[3], 255);
}

TEST_F(Vds, ListIsFittedAndClamped) {
  qxsim::AdapterDescription d;
  d.maxBufferSize = 1;  // read as 2 KiB: (2048 - 65 - 16) / 312 = 6 records
  build(d);
  // Claims 40 records although only six fit the transfer. The handler fills all the room it gets,
  // repeating the three real records, so the count is cut by the limit and not by an unfilled
  // slot.
  a().registerCommand(0xF1, 0x02,
                      qxtest::claimingHandler(
                          40,
                          [this](QX_U8* entries, QX_U16 room) {
                            auto records = storage().ldInfoRecords();
                            for (QX_U16 i = 0; i < room; ++i) {
                              LD_Info r = records[i % records.size()];
                              std::memcpy(entries + i * sizeof r, &r, sizeof r);
                            }
                          },
                          sizeof(LD_Info)));
  start();
  Listed<LD_Info> got = listOnce<LD_Info>(&QX_LD_GetInfo, 0, 20);
  ASSERT_EQ(got.status, 0);
  // 1967 / 312 is 6 whole records. The requested count below stays the caller's 20.
  EXPECT_EQ(got.header.numReturned, 6);
  EXPECT_EQ(got.header.numRequested, 20);
}

// The firmware claims three records but writes two. The third slot still has its unfilled mark, so
// the walk ends there and the claim is corrected to 2.
TEST_F(Vds, WalkStopsAtTheFirstUnfilledSlot) {
  build();
  a().registerCommand(0xF1, 0x02,
                      qxtest::claimingHandler(
                          3,
                          [this](QX_U8* entries, QX_U16) {
                            auto records = storage().ldInfoRecords();
                            std::memcpy(entries, &records[0], sizeof(LD_Info));
                            std::memcpy(entries + sizeof(LD_Info), &records[1], sizeof(LD_Info));
                          },
                          sizeof(LD_Info)));
  start();
  EXPECT_EQ(listOnce<LD_Info>(&QX_LD_GetInfo, 0, 8).header.numReturned, 2);
}

TEST_F(Vds, OneVdById) {
  build();
  start();
  LD_Info ld;
  ASSERT_EQ(QX_LD_GetTargetLDInfo(0, parity_, &ld), 0);
  EXPECT_EQ(ld.ID, parity_);
  EXPECT_EQ(u64(ld.Size), 300000u);
  // The VD's ID goes out in byte 2 of the command.
  EXPECT_EQ(a().commandLog()[0].cdb[2], parity_);
  EXPECT_EQ(QX_LD_GetTargetLDInfo(0, 255, &ld), QX_STATUS_INVALID_VD);
  EXPECT_EQ(QX_LD_GetTargetLDInfo(1, 0, &ld), QX_STATUS_NO_ADAPTER);
  // Neither the invalid ID nor the absent adapter led to a command; the one entry is from the
  // successful query.
  EXPECT_EQ(a().commandLog().size(), 1u);
}

// Three VDs cover three cases: one rebuilding with progress, one offline with an activity still
// running in the model, and one missing.
TEST_F(Vds, StatusTakesTheActivityFromTheVd) {
  build();
  storage().setVdStatus(mirror_, qxsim::kVdRebuilding);
  storage().startVdActivity(mirror_, 2, 2500);
  storage().startVdActivity(parity_, 3, 1000);
  storage().setVdStatus(parity_, qxsim::kVdOffline);
  storage().setVdStatus(stripe_, qxsim::kVdMissing);
  start();
  // 12 steps x 2500 = 30000, reported as 30 percent. The parity VD has also moved on, but being
  // offline it must show 0.
  storage().advanceClock(12);
  Listed<LD_STATUS> got = listOnce<LD_STATUS>(&QX_LD_GetStatus, 0, 8);
  ASSERT_EQ(got.status, 0);
  ASSERT_EQ(got.records.size(), 3u);
  EXPECT_EQ(got.records[0].Status, qxsim::kVdRebuilding);
  EXPECT_EQ(got.records[0].BgaPercentage, 30);
  EXPECT_EQ(got.records[0].BgaState, 1);
  EXPECT_EQ(got.records[1].Status, QX_LD_STATUS_OFFLINE);
  EXPECT_EQ(got.records[1].BgaPercentage, 0) << "an offline VD shows no progress";
  EXPECT_EQ(got.records[1].BgaState, 0);
  EXPECT_EQ(got.records[2].Status, QX_LD_STATUS_OFFLINE) << "6 reads as 4";
  // 42 steps x 2500 = 105000 is past 100 percent, so the rebuild has ended and the VD is back to
  // normal.
  storage().advanceClock(30);
  EXPECT_EQ(listOnce<LD_STATUS>(&QX_LD_GetStatus, 0, 8).records[0].Status, qxsim::kVdNormal);
}

TEST_F(Vds, StatusDropsRecordsOfUnknownVdsAndMovesTheOthersDown) {
  qxsim::AdapterDescription d;
  // Makes 9, used as an ID below, a VD the adapter cannot have.
  d.maxLogicalDrive = 4;
  build(d);
  a().registerCommand(
      0xF1, 0x05,
      qxtest::claimingHandler(
          3,
          [](QX_U8* entries, QX_U16) {
            // The last value is the VD's ID: 0, 9 and 2. The unknown one is in the middle, so the
            // record for VD 2 has to move down. Its activity, 7, shows that the whole record moved
            // and not just the ID.
            const LD_STATUS records[] = {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 9}, {0, 7, 50, 0, 0, 2}};
            std::memcpy(entries, records, sizeof records);
          },
          sizeof(LD_STATUS)));
  start();
  Listed<LD_STATUS> got = listOnce<LD_STATUS>(&QX_LD_GetStatus, 0, 3);
  ASSERT_EQ(got.status, 0);
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0].LDID, 0);
  EXPECT_EQ(got.records[1].LDID, 2) << "the kept record moved over the dropped one";
  EXPECT_EQ(got.records[1].Bga, 7);
}

TEST_F(Vds, FailingInfoLookupEndsTheStatusWalk) {
  build();
  start();
  // The status command itself still succeeds. What fails is the VD info query that the walk makes
  // for its records, and that status is handed to the caller with no records.
  a().overrideStatus(0xF1, 0x02, 0x31, qxsim::Times::Always);
  Listed<LD_STATUS> got = listOnce<LD_STATUS>(&QX_LD_GetStatus, 0, 8);
  EXPECT_EQ(got.status, 0x31);
  EXPECT_EQ(got.header.numReturned, 0);
  EXPECT_EQ(got.header.numRequested, 8);
}

TEST_F(Vds, ConfigIsFittedLikeItsSiblings) {
  qxsim::AdapterDescription d;
  d.maxBufferSize = 2;  // (2048 - 65 - 16) / 24 = 81 records
  build(d);
  storage().setVdStatus(mirror_, 3);
  storage().setVdStatus(parity_, 6);
  start();
  Listed<LD_Config> got = listOnce<LD_Config>(&QX_LD_GetConfig, 0, 200);
  ASSERT_EQ(got.status, 0) << "an unfitted request is too large for the adapter";
  // The length actually sent: 16 + 1944 = 1960 bytes, within the 2048 of the transfer limit.
  EXPECT_EQ(a().commandLog()[0].length, 16u + 81u * 24u);
  EXPECT_EQ(got.header.numRequested, 200);
  ASSERT_EQ(got.records.size(), 3u);
  EXPECT_EQ(got.records[0].Status, 4) << "3 reads as 4";
  // Unlike the VD list and the status list, which turn 6 into 4.
  EXPECT_EQ(got.records[1].Status, 6) << "6 is not remapped here";
  EXPECT_EQ(qxtest::text(got.records[2].Name, 16), "small");
  EXPECT_EQ(listOnce<LD_Config>(&QX_LD_GetConfig, 0, 0).status, QX_STATUS_BAD_REQUEST_COUNT);
}

TEST_F(Vds, SetConfigCutsTheName) {
  build();
  start();
  LD_Config c;
  std::memset(&c, 0, sizeof c);
  c.CacheMode = 0x03;
  // Fills all 16 bytes of the name and leaves no room for a terminating zero.
  std::memcpy(c.Name, "ABCDEFGHIJKLMNOP", 16);
  ASSERT_EQ(QX_LD_SetConfig(0, parity_, &c), 0);
  auto log = a().commandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].direction, QX_DATA_OUT);
  EXPECT_EQ(log[0].cdb[2], parity_);
  // The name starts at byte 8 of the data, so this is its last byte. It is overwritten with zero,
  // which costs the letter P and leaves 15 letters in the model.
  EXPECT_EQ(log[0].dataSent[8 + 15], 0);
  EXPECT_EQ(storage().vd(parity_)->name, "ABCDEFGHIJKLMNO");
  EXPECT_EQ(storage().vd(parity_)->cacheMode, 0x03);
  // Refused for the ID alone; the configuration is the one accepted above.
  EXPECT_EQ(QX_LD_SetConfig(0, 255, &c), QX_STATUS_INVALID_VD);
}

TEST_F(Vds, CrossInfoNeedsTandrelSsds) {
  qxsim::AdapterDescription d;
  // With a limit of 2, ID 1 is accepted and ID 2 is refused.
  d.maxSSDPerTandrel = 2;
  build(d);
  start();
  Cross_VD_Info info{};
  info.ID = 1;
  EXPECT_EQ(QX_LD_GetCrossInfo(0, &info), 0);
  info.ID = 2;
  EXPECT_EQ(QX_LD_GetCrossInfo(0, &info), QX_STATUS_NOT_SUPPORTED);
  // Only the accepted query was sent.
  EXPECT_EQ(a().commandLog().size(), 1u);
}

TEST_F(Vds, AdapterWithoutRaidRefusesVdCommands) {
  qxsim::AdapterDescription d;
  // Turns RAID off, although build() still creates the VDs in the model. The refusal therefore
  // comes from the adapter's setting and not from an empty list, and no command goes out.
  d.logicalDriverMode = 0;
  build(d);
  start();
  EXPECT_EQ(listOnce<LD_Info>(&QX_LD_GetInfo, 0, 4).status, QX_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(listOnce<LD_STATUS>(&QX_LD_GetStatus, 0, 4).status, QX_STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(commands().empty());
}

}  // namespace
}  // namespace family_vd_test
