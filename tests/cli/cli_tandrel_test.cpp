// qxcli tandrel: free SSD space, segments, links, entry tables and host
// device paths in-process against the emulated firmware.
#include <gtest/gtest.h>

#include <qxapi/adapter.h>
#include <qxapi/vd.h>
#include <qxsim/storage.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cli_fixture.h"

namespace cli_tandrel_test {
namespace {

using nlohmann::json;
using qxtest::Outcome;

// SSD 0 and hard disk 1 make Tandrel VD 0 (5000 SSD sectors); hard disks 2 and 3 are free.
class CliTandrel : public qxtest::CliTest {
 protected:
  // Builds adapter, disks, VD and host in one call. The features are added to the description's
  // defaults, so a test can leave the segment feature out by passing the entry feature alone. The
  // returned adapter is needed by tests that present its VDs to the host.
  qxsim::Adapter& build(QX_U32 features = QX_ADV_TANDREL_ENTRY | QX_ADV_TANDREL_SEGMENT) {
    qxsim::AdapterDescription d;
    d.advancedFeatures |= features;
    d.logicalDriverMode |= QX_LDM_TANDREL_1;
    d.maxSSDSegment = 4;
    d.maxTandrelHdd = 2;
    qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, d);
    // These 5000 sectors are the whole free space that the segment test counts down from and
    // returns to.
    qxsim::Disk ssd = disk(0, 5000, "SSD-0");
    ssd.ssdType = 1;
    a.storage().addDisk(ssd);
    // The serial numbers HDD-1 to HDD-3 are what a host disk can later be matched by.
    for (QX_U16 id : {1, 2, 3}) a.storage().addDisk(disk(id, 1ull << 20, "HDD-" + std::to_string(id)));
    qxsim::VdSpec v;
    v.id = 0;
    v.raidMode = QX_RAID_TANDREL;
    v.disks = {0, 1};
    a.storage().createVd(v);
    // Starts from an empty host, then makes sda, with sda1 mounted as root, the system disk. It
    // belongs to no disk of the adapter, which is why the tool must report no Tandrel VD for the
    // system.
    m.host().clear();
    m.host().disk("sda", 8, 0, "HOSTDISK");
    m.host().partition("sda", "sda1", 8, 1);
    m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
    return a;
  }
  static qxsim::Disk disk(QX_U16 id, unsigned long long sectors, const std::string& serial) {
    qxsim::Disk d;
    d.id = id;
    d.sectors = sectors;
    d.serial = serial;
    return d;
  }
  // Takes the words by value, so --json can go in front without touching the caller's list. The
  // text of both streams is printed when the exit code is not 0.
  static json result(std::vector<std::string> words) {
    words.insert(words.begin(), "--json");
    const Outcome o = run(words);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    return o.parsed()["result"];
  }
};

TEST_F(CliTandrel, ANewSegmentLowersTheFreeSpaceAndIsListed) {
  build();
  EXPECT_EQ(result({"tandrel", "free", "0"})["free"]["free_sectors"], 5000);
  const Outcome added = run(
      {"tandrel", "segment", "add", "0", "--vd", "0", "--segment", "2", "--start", "100", "--size", "400"});
  ASSERT_EQ(added.code, 0) << added.err;
  // 5000 − 400 = 4600: the size of the segment counts, not its start at sector 100.
  EXPECT_EQ(result({"tandrel", "free", "0"})["free"]["free_sectors"], 4600);
  const json segments = result({"tandrel", "segments", "0"})["segments"];
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0]["vd"], 0);
  EXPECT_EQ(segments[0]["segment"], 2);
  EXPECT_EQ(segments[0]["start_lba"], 100);
  EXPECT_EQ(segments[0]["size_sectors"], 400);
  // VD 1 was not created. Asking for its segments must end in exit 6 with the VD named, not in an
  // empty list.
  const Outcome none = run({"tandrel", "segments", "0", "--vd", "1"});
  EXPECT_EQ(none.code, 6);
  EXPECT_NE(none.err.find("adapter 0 has no VD 1"), std::string::npos) << none.err;
  // No segment number is given, and VD 0 has one segment; afterwards the free space must be back
  // at the full 5000.
  ASSERT_EQ(run({"tandrel", "segment", "remove", "0", "--vd", "0", "--yes"}).code, 0);
  EXPECT_EQ(result({"tandrel", "free", "0"})["free"]["free_sectors"], 5000);
}

TEST_F(CliTandrel, RefusalsExitWithTheirStatus) {
  build(QX_ADV_TANDREL_ENTRY);
  struct Case {
    const char* what;
    std::vector<std::string> words;
    int code;
    int status;
  };
  // Three refusals with three exit codes: a missing feature gives 4, a status from the firmware
  // gives 2 and an unknown adapter gives 3. The first case depends on build() having been called
  // above without the segment feature.
  const Case cases[] = {
      {"segments without their feature", {"tandrel", "segments", "0"}, 4, 19},
      {"a link to the SSD", {"tandrel", "link", "0", "--vd", "0", "--pd", "0"}, 2, 0x25},
      {"an adapter that does not exist", {"tandrel", "free", "4"}, 3, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "--json");
    const Outcome o = run(words);
    EXPECT_EQ(o.code, c.code) << o.out;
    EXPECT_EQ(o.parsed()["error"]["status"], c.status);
  }
}

TEST_F(CliTandrel, LinksAndTheEntryTable) {
  build();
  // Disk 2 is one of the hard disks that VD 0 does not use. The same command with the SSD is
  // refused in the test above.
  ASSERT_EQ(run({"tandrel", "link", "0", "--vd", "0", "--pd", "2"}).code, 0);
  const json links = result({"tandrel", "links", "0"})["links"];
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["pd"], 2);
  const json table = result({"tandrel", "fs-table", "0", "--vd", "0"})["entry_table"];
  // A fresh table has all its entries left. It is compared with its own total, so the test does
  // not depend on the table's size.
  EXPECT_EQ(table["remaining"], table["total"]);
  EXPECT_EQ(result({"tandrel", "fs-table", "0", "--vd", "0", "--clear", "--yes"})["entry_table"]["remaining"],
            table["total"]);
}

TEST_F(CliTandrel, HostPathsOfVdsAndDisks) {
  qxsim::Adapter& a = build();
  // Makes the adapter's VDs appear as host disks and takes the name of the first. at(0) throws if
  // there is none, so no empty path gets into the comparison below.
  const std::string vdPath = "/dev/" + m.host().presentVds(a).at(0);
  // Carries the serial number that build() gave disk 2, and nothing else here links the two. Disk
  // 3 gets no such partner, so its path must be null.
  m.host().disk("sdz", 65, 160, "HDD-2");
  const json vds = result({"tandrel", "magic", "vd", "0", "--vd", "0"})["paths"];
  ASSERT_EQ(vds.size(), 1u);
  EXPECT_EQ(vds[0]["path"], vdPath);
  const json pds = result({"tandrel", "magic", "pd", "0", "--pd", "2", "--pd", "3"})["paths"];
  ASSERT_EQ(pds.size(), 2u);
  EXPECT_EQ(pds[0]["path"], "/dev/sdz");
  EXPECT_TRUE(pds[1]["path"].is_null()) << "disk 3 has no host disk";
  // The way back, from a path to a number. The path belongs to a disk, so the VD field must be
  // null and not 0, which would be a real VD.
  const json which = result({"tandrel", "which", "0", "--magic", "/dev/sdz"})["which"];
  EXPECT_EQ(which["pd"], 2);
  EXPECT_TRUE(which["vd"].is_null());
  EXPECT_TRUE(which["system_tandrel_vd"].is_null()) << "the system is on sda";
  const Outcome table = run({"tandrel", "which", "0", "--magic", vdPath});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("VD:"), std::string::npos) << table.out;
}

}  // namespace
}  // namespace cli_tandrel_test
