// Finding the running system's disks from the host's own view: mount table,
// sysfs chains, the LVM reports and the disks' serial numbers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "function/SystemDisk/systemDisk.h"
#include "function/SystemDisk/systemDiskScanner.h"
#include "support/emulated_machine.h"
#include "support/test_names.h"

namespace osdisk_scan_test {
namespace {

using qxtest::EmulatedHost;

// One emulated host and the disks the scan must name for it. The build step runs on a host that
// has just been cleared, so a row has exactly the disks, nodes and tables it adds itself.
struct HostView {
  const char* what;
  std::function<void(EmulatedHost&)> build;
  std::vector<std::string> osDisks;  // empty: cannot be told
};

void PrintTo(const HostView& c, std::ostream* os) { *os << c.what; }

// Sets up disk sda with four partitions but no mount table; the row adds that, or leaves it out on
// purpose. sda10 is there because its name starts with sda1, so a match by name prefix would
// confuse the two.
void sdaWithPartitions(EmulatedHost& h) {
  h.disk("sda", 8, 0, "SDA-SERIAL");
  h.partition("sda", "sda1", 8, 1);
  h.partition("sda", "sda2", 8, 2);
  h.partition("sda", "sda3", 8, 3);
  h.partition("sda", "sda10", 8, 10);
}

// The expected names are compared in order. Rows that expect no disks mostly hold one obstacle on
// an otherwise resolvable host, so the refusal can be put down to that obstacle.
const HostView kHostViews[] = {
    {"partition of sda",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       // The proc entry comes first, so the root has to be found by its mount point "/" and not by
       // its position in the table.
       h.mountTable("proc /proc proc rw 0 0\n/dev/sda1 / ext4 rw 0 0\n");
     },
     {"sda"}},
    {"tenth partition beside the first",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       h.disk("sdb", 8, 16, "SDB");
       h.mountTable("/dev/sda10 / ext4 rw 0 0\n");
     },
     {"sda"}},
    {"whole disk",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       h.mountTable("/dev/sda / xfs rw 0 0\n");
     },
     {"sda"}},
    {"nvme partition",
     [](EmulatedHost& h) {
       h.disk("nvme0n1", 259, 0, "NVME-SERIAL  ");
       // The disk's own name ends in a digit, so cutting trailing digits off nvme0n1p2 would give
       // nvme0n1p, which is no disk.
       h.partition("nvme0n1", "nvme0n1p2", 259, 2);
       h.mountTable("/dev/nvme0n1p2 / xfs rw 0 0\n");
     },
     {"nvme0n1"}},
    {"ata partition",
     [](EmulatedHost& h) {
       h.disk("hda", 3, 0, "HDA-SERIAL");
       h.partition("hda", "hda2", 3, 2);
       h.mountTable("/dev/hda2 / ext2 rw 0 0\n");
     },
     {"hda"}},
    {"md over two partitions",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       h.disk("sdb", 8, 16, "SDB");
       h.partition("sdb", "sdb1", 8, 17);
       // The array sits on partitions of two disks, and both must be reported: losing either one
       // would leave a disk of the running system unprotected.
       h.holder("md0", 9, 0, {"sda1", "sdb1"});
       h.mountTable("/dev/md0 / ext4 rw 0 0\n");
     },
     {"sda", "sdb"}},
    {"logical volume of vg0 beside vg00",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       h.disk("sdc", 8, 32, "SDC");
       h.partition("sdc", "sdc1", 8, 33);
       h.disk("sdd", 8, 48, "SDD");
       h.partition("sdd", "sdd1", 8, 49);
       // The device chain leads only to sda2. sdc can be found only through the LVM report, where
       // sdc1 is listed in the same group.
       h.holder("dm-2", 253, 2, {"sda2"}, "vg0-root");
       // The first report gives group vg0 for the root volume, and the second gives sda2 and sdc1
       // for vg0, hence sda and sdc. The sdd1 row belongs to vg00, so group names must match whole
       // and not as a prefix; the sdd9 row has an empty group and names a partition this host does
       // not have.
       h.lvm("  /dev/vg0/root:vg0:3:1:-1:1:41943040:5120:-1:0:-1:253:2\n",
             "  /dev/sda2:vg0:41943040:-1:8:8:-1:4096:5119:0:5119:x\n"
             "  /dev/sdc1:vg0:41943040:-1:8:8:-1:4096:5119:0:5119:y\n"
             "  /dev/sdd1:vg00:41943040:-1:8:8:-1:4096:5119:0:5119:z\n"
             "  /dev/sdd9::0:-1:8:8:-1:4096:0:0:0:w\n");
       h.mountTable("/dev/mapper/vg0-root / ext4 rw 0 0\n");
     },
     {"sda", "sdc"}},
    {"logical volume without the LVM tools",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       // No LVM reports are scripted here, so the answer has to come from the holder chain alone:
       // dm-2 to sda2 to sda.
       h.holder("dm-2", 253, 2, {"sda2"}, "vg0-root");
       h.mountTable("/dev/mapper/vg0-root / ext4 rw 0 0\n");
     },
     {"sda"}},
    {"encrypted partition",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       h.holder("dm-0", 253, 0, {"sda3"}, "luks-x");
       h.mountTable("/dev/mapper/luks-x / ext4 rw 0 0\n");
     },
     {"sda"}},
    {"rootfs then dev root by device number",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       h.disk("sdb", 8, 16, "SDB");
       h.partition("sdb", "sdb2", 8, 18);
       // The name /dev/root says nothing about the disk; only its number does. 8:18 is the number
       // given to sdb2, so the answer is sdb although sda is present too.
       h.node("/dev/root", 8, 18);
       // Both entries are mounted on "/". The rootfs one names no device, so stopping at it would
       // leave the root unresolved.
       h.mountTable("rootfs / rootfs rw 0 0\n/dev/root / ext4 rw 0 0\n");
     },
     {"sdb"}},
    {"escaped mount point and an over long line",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       h.disk("sdb", 8, 16, "SDB");
       h.partition("sdb", "sdb1", 8, 17);
       // A cut line would leave "/dev/sdb1 / ..." as a line of its own.
       h.mountTable("/dev/sda2 /my\\040disk" + std::string(1100, 'x') + " /dev/sdb1 / ext4 rw 0 0\n" +
                    "/dev/sda1 / ext4 rw 0 0\n");
     },
     {"sda"}},
    {"overlay root",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       // The source "overlay" is not a block device, so there is no chain to follow and the scan
       // must give up rather than fall back on the only disk present.
       h.mountTable("overlay / overlay rw 0 0\n");
     },
     {}},
    {"no mount table", [](EmulatedHost& h) { sdaWithPartitions(h); }, {}},
    // What else may be at the mount table's name: never waited on, nor read when another user may write it.
    {"a FIFO for a mount table",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       // No mount table was written in this row, so the directory has to be made before the FIFO
       // can be created in it.
       h.platform().makeDirectories("/etc");
       // Opening a FIFO for reading normally blocks until a writer appears, and none ever does
       // here, so a scan that waited would hang the test. A failed ASSERT leaves only this lambda;
       // the test body still runs on.
       ASSERT_EQ(::mkfifo(h.platform().realPath("/etc/mtab").c_str(), 0644), 0);
     },
     {}},
    {"a mount table another user may write",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       h.mountTable("/dev/sda1 / ext4 rw 0 0\n");
       // The content would resolve to sda, so the file's mode is the only ground for refusal. The
       // mode is changed after the table is written because the file must exist first.
       ASSERT_EQ(::chmod(h.platform().realPath("/etc/mtab").c_str(), 0666), 0);
     },
     {}},
    {"another user's mount table",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       h.mountTable("/dev/sda1 / ext4 rw 0 0\n");
       h.platform().pretendOwnerOf(h.platform().realPath("/etc/mtab"), 65534);
     },
     {}},
    {"a link to the mount table",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       h.platform().writeFile("/proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\n");
       // A symbolic link as such is accepted, in contrast to the refused rows above: what counts
       // is the file it leads to.
       h.platform().makeSymlink("/etc/mtab", "/proc/self/mounts");
     },
     {"sda"}},
    {"inquiry error",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       // The braces hold the error, the page code and the page length; empty ones leave the
       // emulated answer as it is. Here the disk is found but its serial cannot be read, which
       // makes the whole scan unresolved.
       h.inquiry("sda", {EIO, {}, {}});
       h.mountTable("/dev/sda1 / ext4 rw 0 0\n");
     },
     {}},
    {"thirty two blanks",
     [](EmulatedHost& h) {
       h.disk("sda", 8, 0, std::string(32, ' '));
       h.partition("sda", "sda1", 8, 1);
       h.mountTable("/dev/sda1 / ext4 rw 0 0\n");
     },
     {}},
    {"wrong page",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       // The command itself succeeds, but the answer carries another page's code, so success alone
       // must not be taken as proof that a serial was returned.
       h.inquiry("sda", {0, 0x83, {}});
       h.mountTable("/dev/sda1 / ext4 rw 0 0\n");
     },
     {}},
    {"root device missing from sysfs",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       h.mountTable("/dev/sdq1 / ext4 rw 0 0\n");
     },
     {}},
    {"one disk of an md array unreadable",
     [](EmulatedHost& h) {
       sdaWithPartitions(h);
       // sdb shows no serial while sda reads well. The result must be empty and not just {sda},
       // since a partial list would make sdb look free of the system.
       h.disk("sdb", 8, 16, "");
       h.partition("sdb", "sdb1", 8, 17);
       h.holder("md0", 9, 0, {"sda1", "sdb1"});
       h.mountTable("/dev/md0 / ext4 rw 0 0\n");
     },
     {}},
};

// Runs each host view on a machine of its own, as GoogleTest builds a new fixture per test. The
// plain TEST cases further down share the suite name but not this fixture, so they create their
// own machine.
class OsDiskScan : public ::testing::TestWithParam<HostView> {
 protected:
  qxtest::EmulatedMachine m;
};

TEST_P(OsDiskScan, RootResolvesToItsWholeDisks) {
  // Must come before the row's build step: the "no mount table" row, for one, relies on nothing
  // being left from the machine's initial host.
  m.host().clear();
  GetParam().build(m.host());
  qx::LinuxSystemDiskScanner s;
  s.scan();
  // An unresolved scan must show it in three ways: the flag, an empty list and a reason. A caller
  // that looks only at the list could otherwise read it as "no system disks".
  if (GetParam().osDisks.empty()) {
    EXPECT_FALSE(s.resolved()) << "fails closed";
    EXPECT_TRUE(s.getList().empty());
    EXPECT_FALSE(s.reason().empty());
    return;
  }
  EXPECT_TRUE(s.resolved()) << s.reason();
  EXPECT_EQ(s.diskNames(), GetParam().osDisks);
  EXPECT_EQ(s.getList().size(), GetParam().osDisks.size());
}

INSTANTIATE_TEST_SUITE_P(HostViews, OsDiskScan, ::testing::ValuesIn(kHostViews), qxtest::NamedByWhat{});

// Compares the complete program log, so the order, the full paths and the absence of any further
// program are all checked. The "--" ends option parsing, so a source from the mount table that
// begins with a dash cannot act as an option.
TEST(OsDiskScan, LvmToolsRunFromSystemDirectoriesWithTheSourceAfterDashes) {
  qxtest::EmulatedMachine m;
  m.host().clear();
  sdaWithPartitions(m.host());
  m.host().holder("dm-2", 253, 2, {"sda2"}, "vg0-root");
  m.host().lvm("  /dev/vg0/root:vg0:3\n", "  /dev/sda2:vg0:1\n");
  m.host().mountTable("/dev/mapper/vg0-root / ext4 rw 0 0\n");
  qx::LinuxSystemDiskScanner s;
  s.scan();
  const std::vector<std::vector<std::string>> want = {
      {"/usr/sbin/lvdisplay", "-c", "--", "/dev/mapper/vg0-root"}, {"/usr/sbin/pvdisplay", "-c"}};
  EXPECT_EQ(m.platform().programLog(), want);
}

TEST(OsDiskScan, LvmToolsMissingFromUsrSbinAreTakenFromSbin) {
  qxtest::EmulatedMachine m;
  m.host().clear();
  sdaWithPartitions(m.host());
  m.host().disk("sdc", 8, 32, "SDC");
  m.host().holder("dm-2", 253, 2, {"sda2"}, "vg0-root");
  // Both tools are scripted to exit with 127, the status shells use for a command not found, which
  // must send the scan on to /sbin.
  m.platform().scriptProgram("/usr/sbin/lvdisplay", 127, "");
  m.platform().scriptProgram("/usr/sbin/pvdisplay", 127, "");
  m.platform().scriptProgram("/sbin/lvdisplay", 0, "  /dev/vg0/root:vg0:3\n");
  // sdc is a whole disk used as a physical volume and appears in no holder chain, so finding it
  // proves this report was read. The lines are cut short after a few fields, which shows that
  // device and group are enough.
  m.platform().scriptProgram("/sbin/pvdisplay", 0, "  /dev/sda2:vg0:1\n  /dev/sdc:vg0:1\n");
  m.host().mountTable("/dev/mapper/vg0-root / ext4 rw 0 0\n");
  qx::LinuxSystemDiskScanner s;
  s.scan();
  EXPECT_EQ(s.diskNames(), (std::vector<std::string>{"sda", "sdc"}));
}

// The serial numbers read from one device, as the scan keeps them.
struct RawNumber {
  const char* what;
  std::string serial;  // what the disk holds
  EmulatedHost::Inquiry inquiry;
  bool ok;
  // The raw number keeps its blanks but not trailing nuls; the trimmed one also loses the blanks
  // at both ends and is limited to 32 characters.
  std::string raw, trimmed;
};

void PrintTo(const RawNumber& c, std::ostream* os) { *os << c.what; }

// Trimming has to come before the limit of 32: three blanks and 30 letters make 33 characters, and
// cutting first would leave 29 letters instead of the expected 30. The row with nuls passes its
// length of 8 because the string would otherwise end at the first nul.
const RawNumber kRawNumbers[] = {
    {"three leading blanks",
     "   " + std::string(30, 'S'),
     {},
     true,
     "   " + std::string(30, 'S'),
     std::string(30, 'S')},
    {"trailing blanks and nuls", std::string("AB12  \0\0", 8), {}, true, "AB12  ", "AB12"},
    {"page length ten", "0123456789ABCDEF", {0, {}, 10}, true, "0123456789", "0123456789"},
    {"page length forty keeps more than thirty two",
     std::string(40, 'Q'),
     {0, {}, 40},
     true,
     std::string(40, 'Q'),
     std::string(32, 'Q')},
    {"thirty two blanks", std::string(32, ' '), {}, false, "", ""},
    {"empty serial", "", {}, false, "", ""},
    {"wrong page", "ABC", {0, 0x00, {}}, false, "", ""},
    {"inquiry error", "ABC", {EIO, {}, {}}, false, "", ""},
};

class OsDiskRawNumber : public ::testing::TestWithParam<RawNumber> {};

TEST_P(OsDiskRawNumber, SerialIsTheTrimmedPage) {
  qxtest::EmulatedMachine m;
  m.host().clear();
  m.host().disk("sda", 8, 0, GetParam().serial);
  m.host().inquiry("sda", GetParam().inquiry);
  qx::LinuxSystemDiskCreator c("sda");
  EXPECT_EQ(c.QuerySerialNumber(), GetParam().ok) << c.failure();
  // A failed query ends the test here, so the numbers it leaves behind are not specified by these
  // rows.
  if (!GetParam().ok) return;
  EXPECT_EQ(c.getOriginalNumber(), GetParam().raw);
  EXPECT_EQ(c.getSerialNumber(), GetParam().trimmed);
  EXPECT_EQ(m.platform().openDeviceCount(), 0u) << "closed again";
}

INSTANTIATE_TEST_SUITE_P(Answers, OsDiskRawNumber, ::testing::ValuesIn(kRawNumbers), qxtest::NamedByWhat{});

// The raw number is the full 20-character field: the 7 characters of WD-ATA1 and 13 blanks of
// padding. Reading past the field would add text that belongs to something else.
TEST(OsDiskRawNumber, AtaDiskGivesItsSerialFieldOnly) {
  qxtest::EmulatedMachine m;
  m.host().clear();
  m.host().disk("hdb", 3, 64, "WD-ATA1");
  qx::LinuxSystemDiskCreator c("hdb");
  ASSERT_TRUE(c.QuerySerialNumber()) << c.failure();
  EXPECT_EQ(c.getSerialNumber(), "WD-ATA1");
  EXPECT_EQ(c.getOriginalNumber(), "WD-ATA1" + std::string(13, ' ')) << "not the firmware revision after it";
}

// The bytes keep their order and only the two hex digits inside each are exchanged, in lower case:
// 0x01 gives "10", 0x23 gives "32" and 0xAB gives "ba".
TEST(OsDiskIdentity, GuidToSerialSwapsEachBytesDigits) {
  const QX_U8 guid[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(qx::VDIdentification::GUIDtoSerial(guid), "1032547698badcfe");
}

TEST(OsDiskIdentity, PrefixAndPaddingRules) {
  // Builds an adapter disk's identity from a blank-filled, fixed-width serial field. The copy is
  // limited to the field's size, so a longer serial is cut and cannot overrun it.
  auto hd = [](const std::string& serial) {
    HD_Info info{};
    std::memset(info.SerialNo, ' ', sizeof info.SerialNo);
    std::memcpy(info.SerialNo, serial.data(), std::min(serial.size(), sizeof info.SerialNo));
    return qx::HDIdentification(info);
  };
  const qx::SystemDisk os("", "ABC123", "  ABC123  ");
  // The shorter serial is the one the adapter shows: "ABC" matches the start of "ABC123", whereas
  // "ABD" below differs in its third character and must not match.
  EXPECT_TRUE(hd("ABC").equal(os)) << "prefix of the OS disk's serial";
  EXPECT_TRUE(hd("  ABC123").equal(os)) << "padding on both sides is no part of the serial";
  EXPECT_FALSE(hd("ABD").equal(os));
  EXPECT_TRUE(hd("").equal(os)) << "a disk showing a blank serial could be any OS disk";
  EXPECT_TRUE(hd("    ").blank());
  EXPECT_EQ(hd("").blankReason(), "shows no serial number");
  EXPECT_FALSE(hd("ABD").blank());
}

}  // namespace
}  // namespace osdisk_scan_test
