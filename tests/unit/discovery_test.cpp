// Discovery of adapter device nodes on the emulated platform.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "support/library_fixture.h"

namespace discovery_test {
namespace {

using qxsim::AdapterDescription;
using qxsim::NodeKind;

// Tests describe the hardware through m, run the scan with QX_API_Initialize, then compare the
// registry with the nodes, logs and open handles of the emulated platform. Hardware added after
// that call is picked up only by a rescan.
class Discovery : public qxtest::LibraryTest {
 protected:
  // With an empty node path the adapter has a major number but no device node, which leaves the
  // scan to create one.
  static AdapterDescription charAt(unsigned major, unsigned minor = 0, std::string node = "") {
    AdapterDescription d;
    d.charMajor = major;
    d.charMinor = minor;
    d.charNodePath = std::move(node);
    return d;
  }
  static AdapterDescription named(const std::string& serial) {
    AdapterDescription d;
    d.serial = serial;
    return d;
  }
  static std::string serialOf(QX_U8 id) {
    const auto* s = reinterpret_cast<const char*>(adapter(id)->m_selfInfo->SerialNo);
    // The serial number is a fixed-size field that may lack a terminator, so the search for its
    // end stops at the field size.
    return std::string(s, strnlen(s, sizeof(Adapter_Info::SerialNo)));
  }
  dev_t nodeOf(const std::string& path) { return m.platform().virtualNodeDevice(path); }
  mode_t modeOf(const std::string& path) {
    struct stat st {};
    // Returns 0 if stat fails, which cannot equal an expected mode that includes S_IFCHR.
    return m.platform().stat(path, &st) == 0 ? st.st_mode : 0;
  }
};

TEST_F(Discovery, MissingNodesAreCreatedForEachMajor) {
  m.addAdapter(NodeKind::Character, charAt(250));
  m.addAdapter(NodeKind::Character, charAt(251));
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(management()->getCount(), 2);
  EXPECT_EQ(nodeOf("/dev/qx1"), makedev(250, 0));
  EXPECT_EQ(nodeOf("/dev/qx2"), makedev(251, 0));
  // The log also fixes the order of creation and shows that no further node was tried.
  EXPECT_EQ(m.platform().mknodLog(), (std::vector<std::string>{"/dev/qx1", "/dev/qx2"}));
  for (const char* node : {"/dev/qx1", "/dev/qx2"})
    EXPECT_EQ(modeOf(node), static_cast<mode_t>(S_IFCHR | 0644)) << node << ": a character device, 0644";
}

// Two entries with the same major are told apart by counting: the first gets minor 0, the second
// minor 1.
TEST_F(Discovery, RepeatedMajorTakesTheNextMinor) {
  m.addAdapter(NodeKind::Character, charAt(250, 0));
  m.addAdapter(NodeKind::Character, charAt(250, 1));
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(management()->getCount(), 2);
  EXPECT_EQ(nodeOf("/dev/qx1"), makedev(250, 0));
  EXPECT_EQ(nodeOf("/dev/qx2"), makedev(250, 1));
}

TEST_F(Discovery, ExistingNodeKeepsItsMinor) {
  // Minor 3 differs from the 0 a new node would get, so replacing the node would be noticed.
  m.addAdapter(NodeKind::Character, charAt(250, 3, "/dev/qx1"));
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(management()->getCount(), 1);
  EXPECT_TRUE(m.platform().mknodLog().empty());
  EXPECT_EQ(nodeOf("/dev/qx1"), makedev(250, 3));
}

TEST_F(Discovery, AllNodePathsTakenByOtherNumbers) {
  // Occupies all four paths with major 10. The adapter's 250 matches none of them, and the scan
  // neither replaces a node nor goes on to a fifth path.
  for (int i = 1; i <= 4; ++i) m.platform().addCharNode("/dev/qx" + std::to_string(i), makedev(10, i));
  m.addAdapter(NodeKind::Character, charAt(250));
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(management()->getCount(), 0);
  EXPECT_TRUE(m.platform().mknodLog().empty());
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(nodeOf("/dev/qx" + std::to_string(i)), makedev(10, i)) << "nodes the scan did not make stay";
}

TEST_F(Discovery, QxAtTheStartOfALineIsNoMajor) {
  m.addAdapter(NodeKind::Character, charAt(251));
  // Replaces the generated list. If the "qx 250" line were taken as a major, /dev/qx1 would get
  // 250 instead of 251.
  m.platform().writeFile("/proc/devices",
                         "Character devices:\nqx 250\n  1 mem\n251 qxraid\n\nBlock devices:\n");
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(management()->getCount(), 1);
  EXPECT_EQ(nodeOf("/dev/qx1"), makedev(251, 0));
}

TEST_F(Discovery, NodeThatCannotBeOpened) {
  // Made by this scan: removed again.
  m.addAdapter(NodeKind::Character, charAt(250));
  // The open fails only after the node has been made, so the scan has something to undo.
  m.platform().failOpen("/dev/qx1", EACCES);
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(management()->getCount(), 0);
  EXPECT_EQ(m.platform().unlinkLog(), (std::vector<std::string>{"/dev/qx1"}));
  EXPECT_FALSE(m.platform().exists("/dev/qx1"));
}

TEST_F(Discovery, ExistingNodeThatCannotBeOpenedStays) {
  m.addAdapter(NodeKind::Character, charAt(250, 0, "/dev/qx1"));
  m.platform().failOpen("/dev/qx1", EACCES);
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(management()->getCount(), 0);
  // The error is the same as for a node the scan made itself, but this one was there before, so it
  // must survive.
  EXPECT_TRUE(m.platform().unlinkLog().empty());
  EXPECT_TRUE(m.platform().exists("/dev/qx1"));
}

TEST_F(Discovery, VirtualDeviceModelIsMatchedCaseSensitively) {
  AdapterDescription taken = named("TAKEN");
  // Text after the model name does not prevent a match, while the lower-case name does. The
  // lower-case device is added first, so it would take id 0 if it were accepted.
  taken.inquiryProduct = "QX Virtual Device 2";
  AdapterDescription lower = named("LOWER");
  lower.inquiryProduct = "QX virtual device";
  m.addAdapter(NodeKind::VirtualDevice, lower);
  m.addAdapter(NodeKind::VirtualDevice, taken);
  m.addScsiDevice("ATA", "ST1000");
  ASSERT_EQ(QX_API_Initialize(), 0);
  ASSERT_EQ(management()->getCount(), 1);
  EXPECT_EQ(serialOf(0), "TAKEN");
}

TEST_F(Discovery, OnlyEightVirtualDevicesAreOpened) {
  // std::string first: GCC 12 at -O3 falsely warns (-Wrestrict) on a literal + std::to_string.
  for (int i = 0; i < 9; ++i)
    m.addAdapter(NodeKind::VirtualDevice, named(std::string("V") + std::to_string(i)));
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(management()->getCount(), 8);
  // Index 8 is the ninth device. No ioctl reached it, so the scan stopped before probing it
  // instead of dropping it afterwards.
  EXPECT_EQ(m.adapter(8).node().ioctlAttempts(), 0u);
  EXPECT_EQ(m.adapter(8).node().openCount(), 0u);
}

TEST_F(Discovery, ControllerNodeThatCannotBeOpenedEndsTheControllerScan) {
  qxsim::Adapter& first = m.addAdapter(NodeKind::Atapi, named("A0"));
  qxsim::Adapter& second = m.addAdapter(NodeKind::Atapi, named("A1"));
  m.platform().failOpen(first.node().path(), EACCES);
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(management()->getCount(), 0);
  // The second controller could be opened, but the scan ends at the first failure and does not try
  // it.
  EXPECT_EQ(second.node().ioctlAttempts(), 0u);
}

TEST_F(Discovery, RegistrationOrderIsCharacterThenVirtualThenController) {
  // Added in the reverse of the expected order of kinds, so the result cannot come from the order
  // of addition. The two virtual devices keep their listed order, 5 before 2, and are not sorted
  // by index.
  m.addAdapter(NodeKind::Atapi, named("ATAPI"));
  AdapterDescription v5 = named("VIRTUAL-5");
  v5.sgIndex = 5;
  AdapterDescription v2 = named("VIRTUAL-2");
  v2.sgIndex = 2;
  m.addAdapter(NodeKind::VirtualDevice, v5);  // created first: listed first
  m.addAdapter(NodeKind::VirtualDevice, v2);
  m.addAdapter(NodeKind::Character, named("CHAR"));
  ASSERT_EQ(QX_API_Initialize(), 0);
  ASSERT_EQ(management()->getCount(), 4);
  EXPECT_EQ(serialOf(0), "CHAR");
  EXPECT_EQ(serialOf(1), "VIRTUAL-5");
  EXPECT_EQ(serialOf(2), "VIRTUAL-2");
  EXPECT_EQ(serialOf(3), "ATAPI");
  for (QX_U8 i = 0; i < 4; ++i) EXPECT_EQ(adapter(i)->getDeviceID(), i);
}

TEST_F(Discovery, FullRegistryClosesTheHandlesItCannotKeep) {
  // 4 character and 8 virtual devices use up the 12 handles, though only 8 adapters are
  // registered. The controller is the thirteenth and finds no room.
  for (unsigned i = 0; i < 4; ++i) m.addAdapter(NodeKind::Character, charAt(250 + i));
  AdapterDescription virtualDevice;
  virtualDevice.inquiryVendor = "QXRAID  ";  // not a controller-device candidate as well
  for (int i = 0; i < 8; ++i) m.addAdapter(NodeKind::VirtualDevice, virtualDevice);
  qxsim::Adapter& thirteenth = m.addAdapter(NodeKind::Atapi);
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(management()->getCount(), 8) << "at most 8 adapters";
  EXPECT_EQ(m.machine().openHandles(), 12u) << "at most 12 handles stay open";
  EXPECT_GT(thirteenth.node().ioctlAttempts(), 0u) << "it was identified";
  EXPECT_EQ(thirteenth.node().openCount(), 0u) << "and closed again";
  ASSERT_EQ(QX_API_RescanAdapter(), 0);
  // Still 12, not 24: the old handles must be closed when the rescan opens the nodes again.
  EXPECT_EQ(m.machine().openHandles(), 12u) << "a rescan reopens, it does not leak";
  QX_API_Finalize();
  // Includes the four handles that have no registered adapter.
  EXPECT_EQ(m.machine().openHandles(), 0u);
}

TEST_F(Discovery, NodesOfEveryKindAreFoundAgainAfterARescan) {
  m.addAdapter(NodeKind::Character);
  m.addAdapter(NodeKind::VirtualDevice);
  m.addAdapter(NodeKind::Atapi);
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(management()->getCount(), 3);
  // Added between the scans, so a count of 4 shows that the rescan finds the new device as well as
  // the three old ones.
  m.addAdapter(NodeKind::VirtualDevice);
  ASSERT_EQ(QX_API_RescanAdapter(), 0);
  EXPECT_EQ(management()->getCount(), 4);
  // The scan done by QX_API_Initialize is not counted as a rescan.
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), 1);
}

}  // namespace
}  // namespace discovery_test
