// The emulated machine as the host sees it through the test fixture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "os/platform.h"
#include "support/emulated_machine.h"
#include "support/sim_records.h"

namespace sim_machine_test {
namespace {

using qxsim::NodeKind;
using qxtest::EmulatedMachine;

TEST(SimMachine, PresentsWhatDiscoveryReads) {
  EmulatedMachine m;
  qxsim::AdapterDescription preexisting;
  preexisting.charNodePath = "/dev/qx1";
  preexisting.charMinor = 3;
  qxsim::Adapter& c0 = m.addAdapter(NodeKind::Character, preexisting);
  // Shares major 250 with the first adapter, which must give a second identical line in
  // /proc/devices. The third character adapter keeps the default major, 250 plus the two before
  // it.
  qxsim::AdapterDescription sameMajor;
  sameMajor.charMajor = 250;
  sameMajor.charMinor = 1;
  m.addAdapter(NodeKind::Character, sameMajor);
  m.addAdapter(NodeKind::Character);
  // The order of these calls fixes the sg numbers: the virtual device is sg0, the plain disk sg1
  // and the ATAPI adapter sg2. Character adapters take none.
  m.addAdapter(NodeKind::VirtualDevice);
  m.addScsiDevice("ATA     ", "ST1000          ");
  m.addAdapter(NodeKind::Atapi);
  auto& p = m.platform();

  const std::string devices = p.readFile("/proc/devices");
  // A search from the back limited to position 0 matches only when the text starts with the
  // heading.
  EXPECT_EQ(devices.rfind("Character devices:\n", 0), 0u);
  const size_t first = devices.find("250 qxraid\n");
  ASSERT_NE(first, std::string::npos);
  const size_t second = devices.find("250 qxraid\n", first + 1);
  ASSERT_NE(second, std::string::npos) << "one line per driver instance";
  const size_t third = devices.find("252 qxraid\n");
  ASSERT_NE(third, std::string::npos) << "250 + the character adapters before it";
  EXPECT_LT(second, third);
  EXPECT_LT(third, devices.find("Block devices:"));

  EXPECT_EQ(p.virtualNodeDevice("/dev/qx1"), makedev(250, 3));
  EXPECT_FALSE(p.exists("/dev/qx2")) << "the library creates the nodes that do not pre-exist";
  std::vector<std::string> sg;
  ASSERT_TRUE(p.listDirectory("/sys/class/scsi_generic", sg));
  EXPECT_EQ(sg, (std::vector<std::string>{"sg0", "sg1", "sg2"}));
  // The sysfs strings keep the space padding of their fixed-width SCSI fields, 8 characters for
  // the vendor and 16 for the model, followed by a newline. Code that compares them has to allow
  // for that.
  EXPECT_EQ(p.readFile("/sys/class/scsi_generic/sg0/device/model"), "Virtual Device  \n");
  EXPECT_EQ(p.readFile("/sys/class/scsi_generic/sg1/device/vendor"), "ATA     \n");
  EXPECT_EQ(p.readFile("/sys/class/scsi_generic/sg2/device/model"), "K7xx Config     \n");
  for (unsigned i = 0; i < 3; ++i)
    EXPECT_EQ(p.virtualNodeDevice("/dev/sg" + std::to_string(i)), makedev(21, i));

  // Calls through the installed platform reach the machine.
  int fd = qx::os::platform().open("/dev/qx1", O_RDWR);
  ASSERT_GE(fd, 0);
  // Starts at a value other than the adapter's ID, so that the comparison proves the request was
  // answered.
  QX_U32 id = 9;
  auto r = qxtest::identifyRecord(&id);
  EXPECT_EQ(qx::os::platform().ioctl(fd, QX_IOCTL_CHAR_IDENTIFY, &r), 0);
  EXPECT_EQ(id, c0.virtualDeviceId());
  qx::os::platform().close(fd);
}

TEST(SimMachine, RemovalTakesTheNodesAway) {
  EmulatedMachine m;
  qxsim::Adapter& c = m.addAdapter(NodeKind::Character);
  qxsim::Adapter& v = m.addAdapter(NodeKind::VirtualDevice);
  qxsim::Adapter& keep = m.addAdapter(NodeKind::Atapi);
  auto& p = m.platform();
  // The library makes the character node itself, as discovery does.
  ASSERT_EQ(p.mknod("/dev/qx1", S_IFCHR | 0644, makedev(250, 0)), 0);
  // Opened before the removal, because afterwards the path is gone and the ENODEV case could not
  // be reached.
  int fd = p.open("/dev/sg0", O_RDWR);
  ASSERT_GE(fd, 0);

  // Uses both ways of removing, through the machine and on the adapter itself; each must take away
  // the device nodes.
  m.remove(c);
  v.remove();
  EXPECT_FALSE(p.exists("/dev/qx1"));
  EXPECT_FALSE(p.exists("/dev/sg0"));
  EXPECT_FALSE(p.exists("/sys/class/scsi_generic/sg0"));
  EXPECT_EQ(p.readFile("/proc/devices").find("qxraid"), std::string::npos);
  // The remaining device keeps its number: sg1 does not move down to sg0 when that one disappears.
  EXPECT_TRUE(p.exists("/dev/sg1"));
  EXPECT_EQ(p.readFile("/sys/class/scsi_generic/sg1/device/model"), "K7xx Config     \n");

  QX_U32 id = 0;
  auto r = qxtest::identifyRecord(&id);
  EXPECT_EQ(p.ioctl(fd, QX_IOCTL_VIRTUAL_IDENTIFY, &r), -1);
  EXPECT_EQ(errno, ENODEV);
  p.close(fd);
  // A node made again for a removed device leads nowhere.
  ASSERT_EQ(p.mknod("/dev/qx1", S_IFCHR | 0644, makedev(250, 0)), 0);
  EXPECT_EQ(p.open("/dev/qx1", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(keep.removed());
}

}  // namespace
}  // namespace sim_machine_test
