// The emulated platform keeps tests inside their own root and IPC names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "os/emulated_platform.h"

namespace platform_test {
namespace {

using qx::os::EmulatedPlatform;

TEST(EmulatedPlatform, FilesLiveBelowTheTestRoot) {
  EmulatedPlatform p;
  p.writeFile("/proc/devices", "Character devices:\n250 qx\n");
  EXPECT_EQ(p.readFile("/proc/devices"), "Character devices:\n250 qx\n");
  // With position 0, rfind can match only at index 0, so a result of 0 means the host path begins
  // with the root.
  EXPECT_EQ(p.realPath("/proc/devices").rfind(p.root(), 0), 0u);
  int fd = p.open("/proc/devices", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  // The file holds 26 bytes and the buffer 8, so the request is capped at 8 and the read fills it.
  EXPECT_EQ(p.read(fd, buf, 9 > sizeof buf ? sizeof buf : 9), 8);
  p.close(fd);
}

TEST(EmulatedPlatform, DirectoriesListInCreationOrder) {
  EmulatedPlatform p;
  // Sorted as text these would be sg1, sg10, sg3, and by number sg1, sg3, sg10, so only creation
  // order meets the expectation.
  for (const char* name : {"sg3", "sg10", "sg1"})
    p.makeDirectories(std::string("/sys/class/scsi_generic/") + name);
  std::vector<std::string> names;
  ASSERT_TRUE(p.listDirectory("/sys/class/scsi_generic", names));
  EXPECT_EQ(names, (std::vector<std::string>{"sg3", "sg10", "sg1"}));
}

TEST(EmulatedPlatform, NodesAreVirtual) {
  EmulatedPlatform p;
  p.makeDirectories("/dev");
  ASSERT_EQ(p.mknod("/dev/qx1", S_IFCHR | 0644, makedev(250, 0)), 0);
  struct stat st;
  ASSERT_EQ(p.stat("/dev/qx1", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(major(st.st_rdev), 250u);
  // The global call asks the host itself, so it must fail although the platform has just answered
  // for the same path.
  EXPECT_NE(::stat(p.realPath("/dev/qx1").c_str(), &st), 0) << "no real node is created";
  // A path that is already taken is refused, and the first node stays.
  EXPECT_EQ(p.mknod("/dev/qx1", S_IFCHR | 0644, makedev(250, 0)), -1);
  EXPECT_EQ(p.unlink("/dev/qx1"), 0);
  EXPECT_NE(p.stat("/dev/qx1", &st), 0);
}

}  // namespace
}  // namespace platform_test
