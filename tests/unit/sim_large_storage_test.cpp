// An adapter with the most disks the IDs allow: built in one batch and
// listed page by page through the library. (Its cost is measured in
// bench/storage_bench.cpp, never here.)
#include <qxapi/qxapi.h>

#include "support/storage_fixture.h"

namespace sim_large_storage_test {
namespace {

constexpr QX_U16 kDisks = 0xFFFF;  // IDs 0 to 0xFFFE; 0xFFFF names no disk
constexpr QX_U16 kVds = 64;        // RAID 5 over four disks each

class LargeStorage : public qxtest::StorageTest, public ::testing::WithParamInterface<QX_U16> {
 protected:
  void build(QX_U16 maxBufferKiB) {
    qxsim::AdapterDescription d;
    d.maxHDExt = kDisks;
    d.maxBufferSize = maxBufferKiB;
    // Keeps its own settings: the start-up does not walk every disk's configuration.
    d.advancedFeatures |= QX_ADV_OWN_SETTINGS;
    add(d);
    storage().batch([&] {
      for (QX_U16 id = 0; id < kDisks; ++id) storage().addDisk(disk(id, 7814037168ull));
      for (QX_U16 v = 0; v < kVds; ++v) {
        qxsim::VdSpec layout;
        layout.raidMode = 0x05;
        for (QX_U16 i = 0; i < 4; ++i) layout.disks.push_back(static_cast<QX_U16>(1000 * v + i));
        layout.memberSectors = 1000000;
        storage().createVd(layout);
      }
    });
    start();
  }
};

TEST_P(LargeStorage, SixtyFiveThousandDisksBuildInOneBatchAndListPageByPage) {
  build(GetParam());
  // The library fits each page to the transfer limit, 65 bytes and the header kept back.
  const QX_U16 page = static_cast<QX_U16>((GetParam() * 1024u - 65u - 16u) / sizeof(HD_Info));
  size_t requests = 0;
  qxtest::Listed<HD_Info> all = qxtest::listAll<HD_Info>(&QX_PD_GetHDInfo_Ext, 0, page, &requests);
  ASSERT_EQ(all.status, 0);
  ASSERT_EQ(all.records.size(), kDisks);
  for (size_t i = 0; i < all.records.size(); ++i)
    if (all.records[i].Link.Self.DevID != i)
      FAIL() << "record " << i << " is disk " << all.records[i].Link.Self.DevID;
  EXPECT_EQ(requests, (kDisks + page - 1u) / page);

  // The last page and a disk far down the list answer from the same model.
  qxtest::Listed<HD_RAID_STATUS> roles =
      qxtest::listOnce<HD_RAID_STATUS>(&QX_PD_GetHDRaidStatus, 0, 8, QX_REQUEST_LIST, 63000);
  ASSERT_EQ(roles.status, 0);
  ASSERT_EQ(roles.records.size(), 8u);
  EXPECT_EQ(roles.records[0].HDID, 63000);
  EXPECT_EQ(roles.records[0].Status, QX_HD_STATUS_MEMBER) << "disk 63000 is a member of VD 63";
  EXPECT_EQ(roles.records[4].Status, 0);
}

INSTANTIATE_TEST_SUITE_P(TransferLimits, LargeStorage, ::testing::Values(64, 2),
                         [](const auto& p) { return "MaxBufferSize" + std::to_string(p.param) + "KiB"; });

}  // namespace
}  // namespace sim_large_storage_test
