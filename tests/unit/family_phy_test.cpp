// The PHY family through the library, against the emulated PHYs.
#include <cstring>

#include <qxapi/driver.h>
#include <qxapi/phy.h>
#include <qxapi/status.h>

#include "support/library_fixture.h"

namespace family_phy_test {
namespace {

using qxsim::NodeKind;
using Cdb = std::array<uint8_t, 16>;

// One adapter with default settings, at index 0. The tests change its model after the library is
// initialised.
class PhyFamily : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up before an adapter is added to m.
    LibraryTest::SetUp();
    a = &m.addAdapter(NodeKind::Character);
    ASSERT_EQ(QX_API_Initialize(), 0);
    // Drops what initialisation sent, so the log holds only the commands of the test itself.
    a->clearCommandLog();
  }
  // Returns a copy of the newest entry. At least one command must have been logged before.
  qxsim::LoggedCommand last() { return a->commandLog().back(); }
  qxsim::Adapter* a = nullptr;
};

// Each call is checked right after it was made, since last() looks only at the newest command. The
// short Cdb lists leave the remaining bytes zero and all 16 are compared, so a stray value in an
// unused byte fails as well.
TEST_F(PhyFamily, CommandBytesAndDirections) {
  Qx_Phy_Status status{};
  PHY_CONFIG config{};
  ASSERT_EQ(QX_PHY_Test(0, 5, 2), 0);
  EXPECT_EQ(last().cdb, (Cdb{0xD2, 0x01, 5, 2}));
  EXPECT_EQ(last().direction, QX_DATA_OUT);
  ASSERT_EQ(QX_PHY_Status(0, 5, 2, &status), 0);
  EXPECT_EQ(last().cdb, (Cdb{0xD2, 0x02, 5, 2}));
  EXPECT_EQ(last().length, 24u);
  // The status call moves data both ways, unlike the configuration calls, which only read or only
  // write.
  EXPECT_EQ(last().direction, QX_DATA_BOTH);
  ASSERT_EQ(QX_PHY_Config(0, 5), 0);
  EXPECT_EQ(last().cdb, (Cdb{0xD2, 0x03, 5}));
  EXPECT_EQ(last().length, 0u);
  ASSERT_EQ(QX_PHY_GetConfig(0, 5, QX_PHY_CONFIG_SAS_ADDR, &config), 0);
  EXPECT_EQ(last().cdb, (Cdb{0xD2, 0x05, 5, 1}));
  EXPECT_EQ(last().direction, QX_DATA_IN);
  ASSERT_EQ(QX_PHY_SetConfig(0, 5, QX_PHY_CONFIG_SAS_ADDR, &config), 0);
  EXPECT_EQ(last().cdb, (Cdb{0xD2, 0x04, 5, 1}));
  EXPECT_EQ(last().length, 8u);
  EXPECT_EQ(last().direction, QX_DATA_OUT);
}

TEST_F(PhyFamily, TestLeavesTheLinkAtItsRate) {
  qxsim::Disk disk;
  disk.sectors = 1000;
  // Attaches the disk to PHY 1, the one tested below; without it the link would stay down.
  disk.link.parentPhys = {1};
  a->storage().addDisk(disk);
  ASSERT_EQ(QX_PHY_Test(0, 1, 4), 0);
  Qx_Phy_Status s{};
  // The rate of 4 from the test before it must still show here.
  ASSERT_EQ(QX_PHY_Status(0, 1, 0, &s), 0);
  EXPECT_EQ(s.phy_id, 1u);
  EXPECT_EQ(s.link_rate, 4u);
  // 0 and 5 are refused, while 4 was accepted above.
  EXPECT_EQ(QX_PHY_Test(0, 1, 0), qxsim::kStatusInvalidField);
  EXPECT_EQ(QX_PHY_Test(0, 1, 5), qxsim::kStatusInvalidField);
}

// A PHY reports what the topology links to it; a PHY without anything is down.
TEST_F(PhyFamily, StatusFollowsTheTopology) {
  qxsim::Expander expander;
  expander.id = 32;
  // One expander on two PHYs: both must report it.
  expander.link.parentPhys = {4, 5};
  a->storage().addExpander(expander);
  qxsim::PortMultiplier pm;
  pm.id = 40;
  pm.link.parentPhys = {6};
  a->storage().addPortMultiplier(pm);
  // kNoParent puts a disk directly on the adapter. With a parent ID, phy counts on that parent and
  // not on the adapter.
  struct Placed {
    uint16_t id, parent;
    uint8_t phy;
  };
  // Disk 64 on the expander's PHY 1 leaves the adapter's PHY 1 empty.
  for (const Placed& p :
       {Placed{0, qxsim::kNoParent, 0}, Placed{2, qxsim::kNoParent, 2}, Placed{64, 32, 1}}) {
    qxsim::Disk disk;
    disk.id = p.id;
    disk.sectors = 1000;
    disk.link.parentId = p.parent;
    disk.link.parentPhys = {p.phy};
    a->storage().addDisk(disk);
  }
  struct Case {
    uint8_t phy;
    QX_U32 deviceType;
    QX_U32 linkRate;
  };
  // PHY, device type, link rate. Disks sit on PHYs 0 and 2, the expander on 4 and 5, the port
  // multiplier on 6, which also reports type 1. PHYs 1, 3 and 7 have nothing attached and report
  // zeros.
  const Case cases[] = {{0, 1, 3}, {1, 0, 0}, {2, 1, 3}, {3, 0, 0},
                        {4, 2, 3}, {5, 2, 3}, {6, 1, 3}, {7, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("PHY " + std::to_string(c.phy));
    Qx_Phy_Status s{};
    ASSERT_EQ(QX_PHY_Status(0, c.phy, 0, &s), 0);
    EXPECT_EQ(s.device_type, c.deviceType);
    EXPECT_EQ(s.link_rate, c.linkRate);
  }
  // A test on a PHY with nothing attached leaves its link down.
  ASSERT_EQ(QX_PHY_Test(0, 7, 4), 0);
  Qx_Phy_Status s{};
  ASSERT_EQ(QX_PHY_Status(0, 7, 0, &s), 0);
  EXPECT_EQ(s.link_rate, 0u);
}

// A stored configuration reads back at once and shows in the status once applied.
TEST_F(PhyFamily, ConfigurationTakesEffectWhenApplied) {
  PHY_CONFIG address{};
  const QX_U8 wanted[8] = {0x50, 0, 0, 0, 0, 0, 0xAB, 0xCD};
  std::memcpy(address.sas.addr, wanted, sizeof wanted);
  ASSERT_EQ(QX_PHY_SetConfig(0, 2, QX_PHY_CONFIG_SAS_ADDR, &address), 0);
  PHY_CONFIG read{};
  ASSERT_EQ(QX_PHY_GetConfig(0, 2, QX_PHY_CONFIG_SAS_ADDR, &read), 0);
  EXPECT_EQ(std::memcmp(read.sas.addr, wanted, 8), 0);
  // The status shows what is in effect, while the read above returned what is stored. Only
  // QX_PHY_Config carries the one over into the other.
  Qx_Phy_Status s{};
  ASSERT_EQ(QX_PHY_Status(0, 2, 0, &s), 0);
  EXPECT_NE(std::memcmp(s.sas_address, wanted, 8), 0) << "not yet in effect";
  ASSERT_EQ(QX_PHY_Config(0, 2), 0);
  ASSERT_EQ(QX_PHY_Status(0, 2, 0, &s), 0);
  EXPECT_EQ(std::memcmp(s.sas_address, wanted, 8), 0);

  PHY_CONFIG tuning{};
  // Two different values, so swapped fields would be noticed. On the wire the emphasis 0x9 sits in
  // the upper half of byte 0, giving 0x90, and the amplitude 0x15 fills byte 1.
  tuning.tuning.Value.Trans_Amp = 0x15;
  tuning.tuning.Value.Trans_Emphasis_Amp = 0x9;
  tuning.tuning.Gen_Speed = 2;
  ASSERT_EQ(QX_PHY_SetConfig(0, 2, QX_PHY_CONFIG_TUNING, &tuning), 0);
  EXPECT_EQ(a->commandLog().back().dataSent.at(0), 0x90) << "Trans_Emphasis_Amp in bits 4-7 of byte 0";
  EXPECT_EQ(a->commandLog().back().dataSent.at(1), 0x15);
  ASSERT_EQ(QX_PHY_GetConfig(0, 2, QX_PHY_CONFIG_TUNING, &read), 0);
  EXPECT_EQ(read.tuning.Value.Trans_Amp, 0x15);
  EXPECT_EQ(read.tuning.Gen_Speed, 2);
}

TEST_F(PhyFamily, FirmwareRefusals) {
  PHY_CONFIG c{};
  Qx_Phy_Status s{};
  // 8 is the first number past the last PHY.
  EXPECT_EQ(QX_PHY_Status(0, 8, 0, &s), qxsim::kStatusNoSuchEntry) << "8 ports: PHYs 0-7";
  EXPECT_EQ(QX_PHY_SetConfig(0, 0, 7, &c), qxsim::kStatusInvalidField) << "unknown type";
  // The type is valid this time, so the refusal comes from the speed alone.
  c.tuning.Gen_Speed = 9;
  EXPECT_EQ(QX_PHY_SetConfig(0, 0, QX_PHY_CONFIG_TUNING, &c), qxsim::kStatusInvalidField);
}

TEST_F(PhyFamily, AdapterThatDoesNotExistReachesTheNullAdapter) {
  // Only adapter 0 exists. The call must fail without its command landing on that adapter, which
  // the empty log confirms.
  EXPECT_EQ(QX_PHY_Test(7, 0, 1), QX_STATUS_NO_ADAPTER);
  EXPECT_TRUE(a->commandLog().empty());
}

}  // namespace
}  // namespace family_phy_test
