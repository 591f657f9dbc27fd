// The host view the emulator derives from a layout (the same qxsim run shows),
// judged by the library: which adapter disks and VDs hold the running system.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <scsi/sg.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <qxsim/host.h>

#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace host_view_test {
namespace {

using qxsim::HostLayout;
using qxsim::parseHostRef;

// Disks 1-4 (VD 0 a mirror of 1 and 2, VD 1 a mirror of 3 and 4), free disk 5, host disk sda (3 partitions).
class HostViewTest : public qxtest::StorageTest {
 protected:
  // The base SetUp comes first, since the storage filled here belongs to the fixture. Disks
  // precede the VDs because a VD names its member disks by ID.
  void SetUp() override {
    StorageTest::SetUp();
    add();
    for (QX_U16 id = 1; id <= 5; ++id) {
      qxsim::Disk d = disk(id, 1ull << 24);
      // Tests compare these serials later: disk 5 gets "QXS5", which is how a passed-through disk
      // is recognised in the host view.
      d.serial = "QXS" + std::to_string(id);
      storage().addDisk(d);
    }
    for (QX_U16 vd = 0; vd < 2; ++vd) {
      qxsim::VdSpec v;
      v.id = vd;
      v.raidMode = 0x01;
      // Member IDs follow from the VD ID: VD 0 takes 1 and 2, VD 1 takes 3 and 4. Disk 5 is in
      // neither, which leaves it free for pass-through or for a new VD.
      v.disks = {static_cast<QX_U16>(1 + 2 * vd), static_cast<QX_U16>(2 + 2 * vd)};
      storage().createVd(v);
    }
    layout.disks.push_back({"sda", "QXHOST1", 3});
  }
  // Works from the layout and the machine as they are now, so a test finishes its changes to the
  // layout before calling this.
  void derive() { m.host().present(qxsim::deriveHost(layout, m.machine())); }
  // Asks about a single target on adapter 0. The by-value id doubles as a list of one, so its
  // address stays valid for the whole call.
  QX_U8 hasOs(QX_U8 type, QX_U16 id) { return QX_DiskHasOS(0, type, 1, &id); }

  HostLayout layout;
};

struct Case {
  const char* what;
  std::function<void(HostLayout&)> build;
  // Disks 1 and 3 are the first members of VD 0 and VD 1, so their expected values follow those of
  // their VD. Disk 5 belongs to no VD.
  QX_U8 vd0, vd1, pd1, pd3, pd5;  // QX_DiskHasOS for VDs 0 and 1, disks 1, 3 and 5
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// Builds a group with exactly one LV, so cases may reach it as lvs[0]. The LV's own placement list
// starts empty; a case that wants the LV on particular PVs fills in lvs[0].on afterwards.
HostLayout::VolumeGroup group(const char* name, std::vector<const char*> pvs, const char* lv) {
  HostLayout::VolumeGroup g;
  g.name = name;
  for (const char* p : pvs) g.pvs.push_back(parseHostRef(p));
  g.lvs.push_back({lv, {}});
  return g;
}

// In these rows 158 is expected for the VD under the root and for its member disk, 159 for the
// disk passed through, and 0 for targets the root does not touch. A row of five ones means that
// the root could not be traced to a disk, so even unrelated targets must not be answered with 0.
const Case kCases[] = {
    {"root on a host disk", [](HostLayout& h) { h.root = parseHostRef("host:sda", 1); }, 0, 0, 0, 0, 0},
    {"root on VD 1", [](HostLayout& h) { h.root = parseHostRef("vd:1", 1); }, 0, 158, 0, 158, 0},
    {"root on a pass-through disk", [](HostLayout& h) { h.root = parseHostRef("pd:5", 2); }, 0, 0, 0, 0, 159},
    {"root on md over a host partition and VD 0",
     [](HostLayout& h) {
       h.md.push_back({"md0", {parseHostRef("host:sda", 2), parseHostRef("vd:0", 1)}});
       h.root = parseHostRef("host:md0");
     },
     158, 0, 158, 0, 0},
    {"root on dm-crypt over VD 1",
     [](HostLayout& h) {
       h.crypt.push_back({"luks-x", parseHostRef("vd:1", 3)});
       h.root = parseHostRef("host:luks-x");
     },
     0, 158, 0, 158, 0},
    {"root on an LV of the group that spans VD 0, not the other group's",
     [](HostLayout& h) {
       h.volumeGroups.push_back(group("vg0", {"host:sda", "vd:0"}, "root"));
       // The name "vg00" begins with "vg0" on purpose: matching group names by prefix would
       // wrongly mark VD 1, which has to stay 0.
       h.volumeGroups.push_back(group("vg00", {"vd:1"}, "data"));
       // VD 0 is still expected as 158, because the whole group counts and not just the PVs under
       // the LV. The next row has the same placement without the LVM tools, and there VD 0 drops
       // to 0.
       h.volumeGroups[0].lvs[0].on = {parseHostRef("host:sda")};  // the LV itself lies on sda only
       h.root = parseHostRef("host:vg0-root");
     },
     158, 0, 158, 0, 0},
    {"LVM tools missing: the LV's own PVs stand",
     [](HostLayout& h) {
       h.volumeGroups.push_back(group("vg0", {"host:sda", "vd:0"}, "root"));
       h.volumeGroups[0].lvs[0].on = {parseHostRef("host:sda")};
       h.lvmMissing = true;
       h.root = parseHostRef("host:vg0-root");
     },
     0, 0, 0, 0, 0},
    {"/dev/root after a rootfs line",
     [](HostLayout& h) {
       h.rootfsLine = true;
       h.devRoot = true;
       h.root = parseHostRef("vd:1", 1);
     },
     0, 158, 0, 158, 0},
    {"no mount table", [](HostLayout& h) { h.mountTable = false; }, 1, 1, 1, 1, 1},
    {"no root line", [](HostLayout&) {}, 1, 1, 1, 1, 1},
    {"INQUIRY fails on the root disk",
     [](HostLayout& h) {
       h.root = parseHostRef("vd:1", 1);
       // The fault sits on the whole disk although the root is its partition 1, so the library has
       // to go from the partition to the disk to run into it.
       h.faults.push_back({parseHostRef("vd:1"), {EIO, {}, {}}, {}});
     },
     1, 1, 1, 1, 1},
    {"32 blanks for a serial",
     [](HostLayout& h) {
       h.root = parseHostRef("host:sda", 1);
       // The INQUIRY itself succeeds here; a serial made of blanks identifies no disk and has to
       // count as unknown, not as a serial that matches nothing.
       h.faults.push_back({parseHostRef("host:sda"), {}, std::string(32, ' ')});
     },
     1, 1, 1, 1, 1},
    {"wrong INQUIRY page",
     [](HostLayout& h) {
       h.root = parseHostRef("host:sda", 1);
       // Error 0 lets the request succeed, but the answer carries page code 0x83 where the serial
       // page is 0x80. A caller that looked at the return value alone would take the wrong data
       // for a serial.
       h.faults.push_back({parseHostRef("host:sda"), {0, 0x83, {}}, {}});
     },
     1, 1, 1, 1, 1},
    {"over-long mount-table line before the root",
     [](HostLayout& h) {
       // The root line comes after 3000 characters of another line and must still be found, so the
       // result equals that of a plain root on VD 0.
       h.longLine = 3000;
       h.root = parseHostRef("vd:0", 1);
     },
     158, 0, 158, 0, 0},
};

// HostViewTest already brings the gtest fixture base, so the parameter is added through
// WithParamInterface; TestWithParam would add a second ::testing::Test.
class HostViewTable : public HostViewTest, public ::testing::WithParamInterface<Case> {};

TEST_P(HostViewTable, LibraryFindsTheSystemItDerives) {
  GetParam().build(layout);
  // The derived host has to be in place before start(), so that the library meets it from the
  // beginning.
  derive();
  start();
  EXPECT_EQ(hasOs(QX_OS_CHECK_VD, 0), GetParam().vd0);
  EXPECT_EQ(hasOs(QX_OS_CHECK_VD, 1), GetParam().vd1);
  EXPECT_EQ(hasOs(QX_OS_CHECK_HD, 1), GetParam().pd1);
  EXPECT_EQ(hasOs(QX_OS_CHECK_HD, 3), GetParam().pd3);
  EXPECT_EQ(hasOs(QX_OS_CHECK_HD, 5), GetParam().pd5);
}

// The what strings contain blanks and punctuation that gtest does not accept in test names, so
// they cannot be returned as they are.
INSTANTIATE_TEST_SUITE_P(Layouts, HostViewTable, ::testing::ValuesIn(kCases), qxtest::NamedByWhat{});

// Names follow the kernel's order: the host's disks, pass-through disks, then VDs in ID order; partitions
// and holders take the numbers the kernel gives them.
TEST_F(HostViewTest, NamesAndNumbersFollowTheKernel) {
  layout.disks.push_back({"nvme0n1", "NV1", 2});
  layout.md.push_back({"md0", {parseHostRef("vd:1", 1)}});
  layout.volumeGroups.push_back(group("vg-a", {"host:md0"}, "lv-b"));
  layout.root = parseHostRef("pd:5");
  // The view is examined directly here; it is not presented to the machine and the library is not
  // started.
  const qxsim::HostView v = qxsim::deriveHost(layout, m.machine());
  struct Want {
    const char* name;
    uint32_t major, minor;
  };
  // Sd disks are 16 minors apart: sda is 0, sdb 16, sdc 32 and sdd 48, so the first partition of
  // sdd is 48 + 1 = 49. The NVMe disk and its partitions take consecutive minors under major 259,
  // which puts p2 at 2. Disk 5 is sdb, VD 0 is sdc and VD 1 is sdd.
  for (const Want& w : {Want{"sda", 8, 0}, Want{"sda3", 8, 3}, Want{"nvme0n1", 259, 0},
                        Want{"nvme0n1p2", 259, 2}, Want{"sdb", 8, 16}, Want{"sdc", 8, 32}, Want{"sdd", 8, 48},
                        Want{"sdd1", 8, 49}, Want{"md0", 9, 0}, Want{"dm-0", 253, 0}}) {
    const qxsim::HostDevice* d = v.find(w.name);
    ASSERT_NE(d, nullptr) << w.name;
    EXPECT_EQ(d->major, w.major) << w.name;
    EXPECT_EQ(d->minor, w.minor) << w.name;
  }
  EXPECT_EQ(v.find("sdb")->serial, "QXS5");  // disk 5 passed through
  EXPECT_EQ(v.find("sdc")->serial, qxsim::hostSerialOfVd(a(), 0));
  // Device mapper joins group and LV with a single hyphen and doubles hyphens inside either name,
  // so "vg-a" and "lv-b" stay separable.
  EXPECT_EQ(v.find("dm-0")->dmName, "vg--a-lv--b");
  EXPECT_EQ(v.find("dm-0")->slaves, std::vector<std::string>{"md0"});
  // Position 0 means that the root entry opens the mount table, with nothing in front of it.
  EXPECT_EQ(v.mountTable()->find("/dev/sdb / ext4"), 0u);
  // A disk name ending in a digit needs a "p" before the partition number; "md01" would be
  // ambiguous.
  EXPECT_EQ(qxsim::HostView::partitionName("md0", 1), "md0p1");
  EXPECT_EQ(qxsim::HostView().nextScsiName(), "sda");
}

// A VD made after the others takes the next free sdX; the ones shown keep their names.
TEST_F(HostViewTest, VdsMadeLaterLineUp) {
  qxsim::HostView v;
  // The host disk occupies sda, which pushes the first VD to sdb.
  v.addDisk("sda", 8, 0, "H");
  const auto first = qxsim::presentVds(v, a());
  EXPECT_EQ(first, (std::map<uint16_t, std::string>{{0, "sdb"}, {1, "sdc"}}));
  qxsim::VdSpec newVd;
  // The gap between IDs 1 and 7 is deliberate: names go by the next free letter, not by the VD ID,
  // so VD 7 becomes sdd.
  newVd.id = 7;
  newVd.disks = {5};
  storage().createVd(newVd);
  const auto again = qxsim::presentVds(v, a());
  EXPECT_EQ(again, (std::map<uint16_t, std::string>{{0, "sdb"}, {1, "sdc"}, {7, "sdd"}}));
  EXPECT_EQ(v.find("sdd")->serial, qxsim::hostSerialOfVd(a(), 7));
  // One host disk and three VDs. Had the second call added the two known VDs again, there would be
  // six.
  EXPECT_EQ(v.devices().size(), 4u);
}

// Faults in the layout name the place: an unknown VD, a PV outside its group, an undefined holder.
TEST_F(HostViewTest, RefusesLayoutsThatCannotExist) {
  struct Bad {
    const char* what;
    std::function<void(HostLayout&)> build;
    const char* message;
  };
  const Bad bad[] = {
      {"unknown VD", [](HostLayout& h) { h.root = parseHostRef("vd:9", 1); }, "has no VD 9"},
      {"unknown disk", [](HostLayout& h) { h.root = parseHostRef("pd:9"); }, "has no disk 9"},
      {"unknown adapter", [](HostLayout& h) { h.root = parseHostRef("vd:3:0"); }, "no adapter 3"},
      {"holder used before it is made",
       [](HostLayout& h) {
         // Both holders are defined in the layout, yet this must fail: md0 would sit on luks-x
         // before luks-x has been made. Being defined somewhere is not enough.
         h.md.push_back({"md0", {parseHostRef("host:luks-x")}});
         h.crypt.push_back({"luks-x", parseHostRef("host:sda", 1)});
       },
       "has no luks-x"},
      {"LV off its group",
       [](HostLayout& h) {
         h.volumeGroups.push_back(group("vg0", {"host:sda"}, "root"));
         h.volumeGroups[0].lvs[0].on = {parseHostRef("vd:0")};
       },
       "is no PV of the group"},
      {"VD member passed through", [](HostLayout& h) { h.root = parseHostRef("pd:1"); }, "is a VD member"},
      {"bad host disk name",
       [](HostLayout& h) {
         h.disks.push_back({"xda", "X", 1});
       },
       "sdX, hdX"},
  };
  for (const Bad& b : bad) {
    // Every row works on its own copy, so the faults of one row cannot cause the exception
    // expected from the next.
    HostLayout l = layout;
    b.build(l);
    try {
      qxsim::deriveHost(l, m.machine());
      ADD_FAILURE() << b.what << ": accepted";
    } catch (const std::invalid_argument& e) {
      // Checks a fragment of the message, so that a row refused for some other reason than its own
      // does not pass.
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << b.what << ": " << e.what();
    }
  }
  // Malformed references already fail while being parsed, before there is a layout to derive from.
  EXPECT_THROW(parseHostRef("vd:x"), std::invalid_argument);
  EXPECT_THROW(parseHostRef("disk:1"), std::invalid_argument);
  EXPECT_THROW(parseHostRef("host:"), std::invalid_argument);
}

// The serial page as the OS reads it: the serial's length, and no more than the caller's room.
TEST_F(HostViewTest, InquiryAnswersTheSerialPageOnly) {
  qxsim::HostView v;
  v.addDisk("sda", 8, 0, "SERIAL-0123456789-ABCDEFGHIJ");  // longer than HD_Info's 20 bytes
  // INQUIRY with the EVPD bit set, asking for page 0x80, the unit serial number. The allocation
  // length 0xFC allows 252 bytes, so the limit that takes effect is the 8-byte buffer below.
  uint8_t cdb[6] = {0x12, 0x01, 0x80, 0x00, 0xFC, 0x00};
  // Room for the 4-byte page header and the first 4 characters of the serial.
  uint8_t answer[8] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = 6;
  io.cmdp = cdb;
  io.dxferp = answer;
  io.dxfer_len = sizeof answer;
  ASSERT_EQ(v.ioctl("sda", SG_IO, &io), 0);
  EXPECT_EQ(answer[1], 0x80);
  // The length byte reports the full serial, 28 characters, although just 4 of them fit into the
  // answer.
  EXPECT_EQ(answer[3], 28);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(answer + 4), 4), "SERI");
  EXPECT_EQ(io.resid, 0);
  // The request still points to cdb, so changing the page byte is enough to turn it into a
  // different request.
  cdb[2] = 0x83;
  EXPECT_EQ(v.ioctl("sda", SG_IO, &io), -1);
  EXPECT_EQ(errno, EINVAL);
  // Page 0x83 is still set, and the error is ENXIO rather than EINVAL: an unknown device is
  // reported ahead of an unsupported page.
  EXPECT_EQ(v.ioctl("sdz", SG_IO, &io), -1);
  EXPECT_EQ(errno, ENXIO);
}

}  // namespace
}  // namespace host_view_test
