// Scenario files: what a user writes becomes the machine they meant, and a
// mistake is refused with its place named instead of giving another machine.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/phy.h>
#include <qxsim/ata_disk.h>
#include <qxsim/host.h>
#include <qxsim/machine.h>
#include <qxsim/storage.h>

#include "scenario.h"
#include "scenario_errors.h"

namespace scenario_test {
namespace {

using qxsim::NodeKind;
using qxsim::tools::parseScenario;
using qxsim::tools::Scenario;
using qxsim::tools::ScenarioError;

using qxtest::errorOf;

// Feeds the parser one faulty scenario after another and expects the refusal to name the field by
// its path. Only a part of the message is compared here; the kRefusals table checks whole messages
// with line and column.
TEST(ScenarioTest, RefusesWhatWouldDescribeAnotherMachine) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A misspelt key is refused rather than skipped, since otherwise the adapter would quietly keep
  // a default. The later cases are faults between entries: two adapters with one node path, or
  // with the same major and minor, or a SCSI device on an sg number already in use. There the
  // entry that comes later in the text is the one blamed.
  const std::vector<Case> cases = {
      {R"({"adapters": [{"node": "character", "info": {"modle": "X"}}]})",
       "adapters[0].info.modle: unknown field"},
      {R"({"adapters": [{"node": "character", "mayor": 250}]})", "adapters[0].mayor: unknown field"},
      {R"({"adapter": []})", "adapter: unknown field"},
      {R"({"adapters": [{"node": "raid"}]})",
       "adapters[0].node: \"raid\" is none of character, virtualDevice, atapi"},
      {R"({"adapters": [{}]})", "adapters[0].node: missing (character, virtualDevice or atapi)"},
      {R"({"adapters": [{"node": "atapi", "info": {"portCount": 256}}]})",
       "adapters[0].info.portCount: 256 is above 255"},
      {R"({"adapters": [{"node": "atapi", "info": {"vendorId": -1}}]})",
       "adapters[0].info.vendorId: must not be negative"},
      {R"({"adapters": [{"node": "atapi", "info": {"vendorId": "0x1G"}}]})",
       "adapters[0].info.vendorId: \"0x1G\" is not a number"},
      {R"({"adapters": [{"node": "atapi", "info": {"firmwareVersion": "5.0.2"}}]})",
       "adapters[0].info.firmwareVersion: \"5.0.2\" is not a version a.b.c.d"},
      {R"({"adapters": [{"node": "atapi", "info": {"firmwareVersion": "5.0.2.70000"}}]})",
       "adapters[0].info.firmwareVersion: 70000 is above 65535"},
      {R"({"adapters": [{"node": "atapi", "info": {"serial": "123456789012345678901"}}]})",
       "adapters[0].info.serial: longer than 20 bytes"},
      {R"({"adapters": [{"node": "atapi", "info": {"wwn": "50:01"}}]})",
       "adapters[0].info.wwn: a WWN has 16 hex digits"},
      {R"({"adapters": [{"node": "atapi", "major": 250}]})",
       "adapters[0].major: only character adapters have it"},
      {R"({"adapters": [{"node": "character", "sg": 1}]})",
       "adapters[0].sg: only SCSI generic adapters have it"},
      {R"({"adapters": [{"node": "character", "major": 0}]})", "adapters[0].major: 0 is no driver's major"},
      {R"({"adapters": [{"node": "character", "nodePath": "/dev/sda"}]})",
       "adapters[0].nodePath: one of /dev/qx1 to /dev/qx4"},
      {R"({"adapters": [{"node": "character", "driverName": "qx raid"}]})",
       "adapters[0].driverName: one word, as /proc/devices shows it"},
      {R"({"adapters": [{"node": "character", "nodePath": "/dev/qx1"}, {"node": "character", "nodePath": "/dev/qx1"}]})",
       "adapters[1].nodePath: /dev/qx1 is taken by an earlier adapter"},
      {R"({"adapters": [{"node": "character", "major": 250}, {"node": "character", "major": 250}]})",
       "adapters[1]: major and minor are taken by an earlier adapter"},
      {R"({"adapters": [{"node": "atapi", "sg": 1}], "scsiDevices": [{"vendor": "ATA", "model": "X", "sg": 1}]})",
       "scsiDevices[0].sg: /dev/sg1 is taken"},
      {R"({"adapters": [{"node": "atapi", "enclosures": [{"id": 0}]}]})",
       "adapters[0].enclosures[0].id: no expander or port multiplier names enclosure 0"},
      {R"({"adapters": [], "events": {}})", "events: must be a list"},
      {R"({"name": "no adapters list"})", "adapters: a list is needed"},
      {R"({"adapters": [)", "not valid JSON"},
  };
  for (const Case& c : cases) {
    // Names the failing scenario in the output, since the expectation itself is the same line for
    // every case.
    SCOPED_TRACE(c.json);
    // The second errorOf() call only feeds the failure message; gtest evaluates the streamed part
    // when the expectation fails.
    EXPECT_NE(errorOf(c.json).find(c.message), std::string::npos) << errorOf(c.json);
  }
}

// Follows values from the text into the two adapter descriptions. The numbers are chosen to show a
// field that is too narrow or signed: 65535 fills 16 bits, 4000000000 is above the largest signed
// 32-bit number, and 4294967295 sets all 32 bits.
TEST(ScenarioTest, ValuesReachTheAdapterDescription) {
  const Scenario s = parseScenario(R"({
    "adapters": [
      {"node": "character", "major": 251, "minor": 3, "nodePath": "/dev/qx2", "virtualDeviceId": 5,
       "info": {"vendorId": "0x1E2D", "firmwareVersion": "6.1.2.65535", "driverVersion": "5.0.0.4000000000",
                "wwn": "5001E2C0000000AB", "serial": "S1", "model": "M1", "advancedFeatures": 4294967295}},
      {"node": "virtualDevice", "sg": 4, "inquiry": {"vendor": "Vorlinx ", "product": "Virtual Device", "revision": "2.00"}}
    ],
    "disks": []
  })");  // an empty list at the top is still accepted
  // Stops the test before the indexing below if an adapter got lost.
  ASSERT_EQ(s.adapters.size(), 2u);
  const auto& c = s.adapters[0].description;
  EXPECT_EQ(s.adapters[0].kind, NodeKind::Character);
  EXPECT_EQ(c.charMajor, 251u);
  EXPECT_EQ(c.charMinor, 3u);
  EXPECT_EQ(c.charNodePath, "/dev/qx2");
  EXPECT_EQ(c.virtualDeviceId, 5u);
  // The text "0x1E2D" arrives as a number, since JSON itself has no hexadecimal notation.
  EXPECT_EQ(c.vendorId, 0x1E2D);
  EXPECT_EQ(c.firmwareVersion.majorVersion, 6);
  EXPECT_EQ(c.firmwareVersion.buildNumber, 65535);
  EXPECT_EQ(c.driverVersion.verBuild, 4000000000u);
  // The WWN is stored in the order it is written: the first two digits, 50, become byte 0 and the
  // last two, AB, become byte 7.
  EXPECT_EQ(c.wwn[0], 0x50);
  EXPECT_EQ(c.wwn[7], 0xAB);
  EXPECT_EQ(c.advancedFeatures, 0xFFFFFFFFu);
  EXPECT_EQ(c.serial, "S1");
  EXPECT_EQ(c.model, "M1");
  const auto& v = s.adapters[1].description;
  EXPECT_EQ(s.adapters[1].kind, NodeKind::VirtualDevice);
  EXPECT_EQ(v.sgIndex, 4u);
  EXPECT_EQ(v.inquiryRevision, "2.00");
}

// The library's own mknod would not reach the testbed, so every character
// adapter gets a node name, skipping the ones the scenario gave.
TEST(ScenarioTest, CharacterAdaptersGetFreeNodeNames) {
  // Adapter 0 has no name and comes before the adapter that asks for /dev/qx1. Names given in the
  // scenario must therefore be set aside before any are handed out, or adapter 0 would take qx1
  // and collide with adapter 1.
  Scenario s =
      parseScenario(R"({"adapters": [{"node": "character"}, {"node": "character", "nodePath": "/dev/qx1"},
                                              {"node": "atapi"}, {"node": "character"}]})");
  // Fills in the names in the scenario itself. Adapter 0 gets qx2 because qx1 is spoken for, and
  // adapter 3 gets the next one, qx3.
  qxsim::tools::assignCharacterNodes(s);
  EXPECT_EQ(s.adapters[0].description.charNodePath, "/dev/qx2");
  EXPECT_EQ(s.adapters[1].description.charNodePath, "/dev/qx1");
  // An ATAPI adapter has no character node, so its name stays empty and it uses up none of the
  // names.
  EXPECT_EQ(s.adapters[2].description.charNodePath, "");
  EXPECT_EQ(s.adapters[3].description.charNodePath, "/dev/qx3");

  // There are four names, /dev/qx1 to /dev/qx4, so the fifth adapter finds none left. Parsing
  // happens outside the EXPECT_THROW: the scenario itself is accepted, and the refusal comes from
  // handing out the names.
  Scenario five =
      parseScenario(R"({"adapters": [{"node": "character"}, {"node": "character"}, {"node": "character"},
                                                 {"node": "character"}, {"node": "character"}]})");
  EXPECT_THROW(qxsim::tools::assignCharacterNodes(five), ScenarioError);
}

// A device without an sg number never takes one a later device asked for.
TEST(ScenarioTest, SgNumbersGivenLaterAreKept) {
  // Only the second adapter asks for a number, 0. The first adapter and the SCSI device have to
  // work around it, although the first adapter is added earlier.
  const Scenario s = parseScenario(R"({"adapters": [{"node": "atapi"}, {"node": "virtualDevice", "sg": 0}],
                                       "scsiDevices": [{"vendor": "ATA", "model": "D"}]})");
  qxsim::Machine machine;
  qxsim::tools::populate(machine, s);
  ASSERT_EQ(machine.adapterCount(), 2u);
  // Number 0 is kept back for adapter 1, so this adapter gets 1, the lowest number left.
  EXPECT_EQ(machine.adapter(0).node().path(), "/dev/sg1");
  EXPECT_EQ(machine.adapter(1).node().path(), "/dev/sg0");
  // The device list follows the scenario, adapters before the other SCSI devices, and not the sg
  // numbers; sg2 goes to the disk because 0 and 1 are in use by then.
  std::vector<std::string> paths;
  for (const qxsim::Node* n : machine.devices()) paths.push_back(n->path());
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/sg1", "/dev/sg0", "/dev/sg2"}));
}

// Storage is refused with its place named, whether the scenario reader or
// the emulator's model finds the fault.
TEST(ScenarioTest, RefusesInconsistentStorage) {
  struct Case {
    const char* storage;  // the keys of one character adapter
    const char* message;
  };
  // Two kinds of message appear. Faults in the text name the field, as in "sectors: missing";
  // faults in the resulting storage name the entry and then describe it, as in "disks[1]: disk 0
  // exists". The block cases use small numbers: a block of 600 sectors from 0 covers 500, where
  // the next one starts, and 900 + 101 = 1001 runs past a disk of 1000. Two other cases hit an
  // exclusive limit: an ID of 32 where 32 drives are allowed, and a progress of 100 percent.
  const std::vector<Case> cases = {
      {R"("disks": [{"id": 0, "sectors": 100, "sectorSize": 1024}])",
       "adapters[0].disks[0]: disk 0: sector size must be 512, 520 or 4096"},
      {R"("disks": [{"id": 0, "sectors": 100, "sector": 512}])",
       "adapters[0].disks[0].sector: unknown field"},
      {R"("disks": [{"id": 0}])", "adapters[0].disks[0].sectors: missing"},
      {R"("disks": [{"id": 0, "sectors": 100, "role": "member"}])",
       "adapters[0].disks[0].role: a disk is a member through a virtual disk"},
      {R"("disks": [{"id": 0, "sectors": 100, "kind": "nvme"}])",
       "adapters[0].disks[0].kind: \"nvme\" is none of sata, sas"},
      {R"("disks": [{"id": 0, "sectors": 100}, {"id": 0, "sectors": 100}])",
       "adapters[0].disks[1]: disk 0 exists"},
      {R"("disks": [{"id": 0, "sectors": 100, "parent": 32}])",
       "adapters[0].disks[0]: disk 0 hangs on a missing expander or port multiplier"},
      {R"("disks": [{"id": 0, "sectors": 100, "activity": {"code": 2, "progressPercent": 100}}])",
       "adapters[0].disks[0].activity.progressPercent: below 100"},
      {R"("disks": [{"id": 0, "sectors": 1000}, {"id": 1, "sectors": 1000, "role": "globalSpare"}],
          "virtualDisks": [{"level": "raid1", "disks": [0, 1]}])",
       "adapters[0].virtualDisks[0]: disk 1 is not free"},
      {R"("disks": [{"id": 0, "sectors": 1000}, {"id": 1, "sectors": 1000}, {"id": 2, "sectors": 1000}],
          "virtualDisks": [{"level": "raid1", "disks": [0, 1, 2]}])",
       "adapters[0].virtualDisks[0]: VD 0: member count does not suit its level"},
      {R"("disks": [{"id": 0, "sectors": 1000}, {"id": 1, "sectors": 1000, "sectorSize": 4096}],
          "virtualDisks": [{"level": "raid0", "disks": [0, 1]}])",
       "adapters[0].virtualDisks[0]: VD 0: members with different sector sizes"},
      {R"("disks": [{"id": 0, "sectors": 1000}], "virtualDisks": [{"level": "raid7", "disks": [0]}])",
       "adapters[0].virtualDisks[0].level: \"raid7\" is none of"},
      {R"("disks": [{"id": 0, "sectors": 1000}], "virtualDisks": [{"level": "raid0", "disks": [0], "status": "sad"}])",
       "adapters[0].virtualDisks[0].status: \"sad\" is none of"},
      {R"("disks": [{"id": 0, "sectors": 1000}],
          "blocks": [{"disk": 0, "start": 0, "sectors": 600}, {"disk": 0, "start": 500, "sectors": 100}])",
       "adapters[0].blocks[1]: blocks 0 and 1 overlap"},
      {R"("disks": [{"id": 0, "sectors": 1000}], "blocks": [{"disk": 0, "start": 900, "sectors": 101}])",
       "adapters[0].blocks[0]: block 0 does not fit its disk"},
      {R"("disks": [{"id": 0, "sectors": 1000}], "blocks": [{"disk": 1, "start": 0, "sectors": 1}])",
       "adapters[0].blocks[0]: block 0 on a missing disk"},
      {R"("info": {"maxHDExt": 1}, "disks": [{"id": 0, "sectors": 1}, {"id": 1, "sectors": 1}])",
       "adapters[0].disks: 2 is more than the adapter's maxHDExt (1)"},
      {R"("disks": [{"id": 0, "sectors": 1000}], "virtualDisks": [{"id": 32, "level": "raid0", "disks": [0]}])",
       "adapters[0].virtualDisks[0].id: not below the adapter's maxLogicalDrive (32)"},
      {R"("info": {"maxExpander": 0}, "expanders": [{"id": 1}])",
       "adapters[0].expanders: 1 is more than the adapter's maxExpander (0)"},
      {R"("portMultipliers": [{"id": 1}])",
       "adapters[0].portMultipliers: 1 is more than the adapter's maxPM (0)"},
      {R"("extendedDiskListFails": 0)", "adapters[0].extendedDiskListFails: 0 is success"},
      {R"("disks": [{"id": 0, "sectors": 1, "rct": [{"lba": 1}]}])",
       "adapters[0].disks[0].rct[0].sectors: missing"},
      {R"("disks": [{"id": 0, "sectors": 1, "oem": [256]}])",
       "adapters[0].disks[0].oem[0]: 256 is above 255"},
  };
  for (const Case& c : cases) {
    // Shows the short storage text that tells the cases apart, not the whole scenario around it.
    SCOPED_TRACE(c.storage);
    // Wraps the keys in one character adapter. The part put in front ends with a comma, so a case
    // must bring at least one key and no braces of its own around them.
    const std::string json = std::string(R"({"adapters": [{"node": "character", )") + c.storage + "}]}";
    EXPECT_NE(errorOf(json).find(c.message), std::string::npos) << errorOf(json);
  }
  // Storage at the top level is refused once it holds something. The empty list is still accepted
  // there, which ValuesReachTheAdapterDescription covers.
  EXPECT_NE(errorOf(R"({"adapters": [], "disks": [{"id": 0}]})").find("disks: storage belongs to an adapter"),
            std::string::npos);
}

// Every refusal names the text, the line and column, and the place.
struct Refusal {
  // Becomes the last part of the gtest name, so it has to be unique in the table and may hold only
  // letters, digits and underscores.
  const char* name;
  // The complete scenario text, character for character, since the expected line and column are
  // counted in it.
  const char* json;
  // The whole expected message, beginning with "scenario:line:column:". Both numbers count from 1,
  // and columns count characters rather than bytes: in ColumnsCountCharacters the two-byte é moves
  // the key "x" by one column only, to 38.
  const char* message;
};

// Gives gtest the entry's name in place of a running number, so that a test keeps its name when
// entries are added above it.
std::string refusalName(const testing::TestParamInfo<Refusal>& info) { return info.param.name; }

// gtest finds this overload through the argument's namespace and uses it to print a parameter.
// Without it the output would show the raw bytes of the struct, which are just pointers.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Adds nothing to the base; it exists to tie TEST_P and the instantiation below to the Refusal
// parameter.
class ScenarioRefusal : public testing::TestWithParam<Refusal> {};

// Compares the full text, so a changed word, line or column fails the entry. The left side is a
// std::string, which makes this a comparison of contents and not of pointers.
TEST_P(ScenarioRefusal, NamesTheFaultAndItsPlace) { EXPECT_EQ(errorOf(GetParam().json), GetParam().message); }

// A character adapter with @storage (its keys after "node").
#define QX_ADAPTER(storage) R"({"adapters": [{"node": "character", )" storage "}]}"

// Columns can be worked out from QX_ADAPTER: its opening text is 36 characters long, so the
// storage keys start at column 37. A wrong value is reported at its key, "major" at 37, while a
// syntax error is reported at the value, 9 characters on at 46. In entries of several lines the
// indentation inside the raw string counts as well, so indenting them anew changes the expected
// columns. For sizes, 36028797018963968 is 2^55; times 512 bytes it makes 2^64, one more than 64
// bits can hold.
const Refusal kRefusals[] = {
    // Topology: each PHY once, within its parent's count; sizes in 64 bits; the model's own faults.
    Refusal{"TwoDisksOnOnePhy",
            QX_ADAPTER(
                R"("disks": [{"id": 0, "sectors": 8, "phys": [3]}, {"id": 1, "sectors": 8, "phys": [3]}])"),
            "scenario:1:118: adapters[0].disks[1].phys[0]: PHY 3 of the adapter is taken by "
            "adapters[0].disks[0]"},
    Refusal{
        "DiskOnTheExpandersPhy",
        QX_ADAPTER(
            R"("expanders": [{"id": 32, "phys": [4, 5]}], "disks": [{"id": 0, "sectors": 8, "phys": [5]}])"),
        "scenario:1:123: adapters[0].disks[0].phys[0]: PHY 5 of the adapter is taken by "
        "adapters[0].expanders[0]"},
    Refusal{"DiskOnTheExpandersOwnLink", QX_ADAPTER(R"("expanders": [{"id": 32, "phys": [4], "ownPhys": [7]}],
                              "disks": [{"id": 64, "parent": 32, "sectors": 8, "phys": [7]}])"),
            "scenario:2:89: adapters[0].disks[0].phys[0]: PHY 7 of expander 32 is taken by "
            "adapters[0].expanders[0].ownPhys"},
    Refusal{"PhyBeyondPortCount",
            QX_ADAPTER(R"("info": {"portCount": 4}, "disks": [{"id": 0, "sectors": 8, "phys": [4]}])"),
            "scenario:1:106: adapters[0].disks[0].phys[0]: PHY 4 is beyond the adapter's portCount (4)"},
    Refusal{"PhyBeyondTheExpandersPhyCount", QX_ADAPTER(R"("expanders": [{"id": 32, "phyCount": 8}],
                              "disks": [{"id": 64, "parent": 32, "sectors": 8, "phys": [8]}])"),
            "scenario:2:89: adapters[0].disks[0].phys[0]: PHY 8 is beyond expander 32's phyCount (8)"},
    Refusal{"PortBeyondThePortMultipliersPorts",
            QX_ADAPTER(R"("info": {"maxPM": 1}, "portMultipliers": [{"id": 40, "ports": 2}],
                              "disks": [{"id": 80, "parent": 40, "sectors": 8, "phys": [2]}])"),
            "scenario:2:89: adapters[0].disks[0].phys[0]: port 2 is beyond port multiplier 40's ports (2)"},
    Refusal{"NoFreePhyLeft",
            QX_ADAPTER(
                R"("info": {"portCount": 1}, "disks": [{"id": 0, "sectors": 8}, {"id": 1, "sectors": 8}])"),
            "scenario:1:98: adapters[0].disks[1]: no free PHY left on the adapter (portCount 1): give it "
            "\"phys\""},
    Refusal{"PhyListedTwice", QX_ADAPTER(R"("expanders": [{"id": 32, "phys": [4, 4]}])"),
            "scenario:1:74: adapters[0].expanders[0].phys[1]: PHY 4 is listed twice"},
    Refusal{"OwnPhysThatDoNotPairWithThePhys",
            QX_ADAPTER(R"("expanders": [{"id": 32, "phys": [4, 5], "ownPhys": [0]}])"),
            "scenario:1:78: adapters[0].expanders[0].ownPhys: 1 PHY for a link of 2 (phys): a link pairs "
            "them"},
    Refusal{"DiskLargerThan64BitsOfBytes",
            QX_ADAPTER(R"("disks": [{"id": 0, "sectors": 36028797018963968}])"),
            "scenario:1:57: adapters[0].disks[0].sectors: 36028797018963968 sectors of 512 bytes are more "
            "bytes than 64 bits count"},
    Refusal{"FaultTheModelFinds", QX_ADAPTER(R"("disks": [{"id": 0, "sectors": 8},
                                        {"id": 0, "sectors": 8}])"),
            "scenario:2:41: adapters[0].disks[1]: disk 0 exists"},
    // Identity: PCI locations, WWNs and SAS addresses of one machine.
    Refusal{
        "PciLocationTaken",
        R"({"adapters": [{"node": "atapi", "info": {"pciBus": 5}}, {"node": "atapi", "info": {"pciBus": 5}}]})",
        "scenario:1:84: adapters[1].info.pciBus: PCI location 05:00 (bus:slot) is taken by adapters[0]"},
    Refusal{"WwnOnAnotherAdaptersPort",
            R"({"adapters": [{"node": "atapi", "info": {"wwn": "5001E2C000000001"}},
                                 {"node": "atapi", "info": {"wwn": "5001E2C000000002"}}]})",
            "scenario:2:61: adapters[1].info.wwn: the SAS address of port 0, 5001E2C000000002 is taken by "
            "port 1 of adapters[0]"},
    Refusal{"DiskWwnTaken", QX_ADAPTER(R"("disks": [{"id": 0, "sectors": 8, "wwn": "5000C50000000001"},
                                        {"id": 1, "sectors": 8, "wwn": "5000C50000000001"}])"),
            "scenario:2:65: adapters[0].disks[1].wwn: WWN 5000C50000000001 is taken by "
            "adapters[0].disks[0].wwn"},
    Refusal{"ExpanderOnADisksSasAddress",
            QX_ADAPTER(R"("expanders": [{"id": 32, "sasAddress": "5000C50000000001"}],
                              "disks": [{"id": 0, "sectors": 8, "sasAddress": "5000C50000000001"}])"),
            "scenario:2:65: adapters[0].disks[0].sasAddress: SAS address 5000C50000000001 is taken by "
            "adapters[0].expanders[0].sasAddress"},
    // The text itself: JSON read strictly, numbers as the scenario documents them.
    Refusal{"DuplicateKey", R"({"adapters": [], "name": "a",
                                   "name": "b"})",
            "scenario:2:36: not valid JSON: \"name\" is written twice in one object (first at line 1, column "
            "18)"},
    Refusal{"NulByteInAText", R"({"adapters": [], "name": "a\u0000b"})",
            "scenario:1:28: not valid JSON: a text must not hold a NUL byte (\\u0000)"},
    Refusal{"DecimalNumberAsText", QX_ADAPTER(R"("major": "250")"),
            "scenario:1:37: adapters[0].major: \"250\" is a number written as text: write it as a number, or "
            "in hexadecimal as \"0x...\""},
    Refusal{"LeadingZeroAsText", QX_ADAPTER(R"("major": "0377")"),
            "scenario:1:37: adapters[0].major: \"0377\" is a number written as text: write it as a number, "
            "or in hexadecimal as \"0x...\""},
    Refusal{"LeadingZeroNumber", QX_ADAPTER(R"("major": 0377)"),
            "scenario:1:46: not valid JSON: a number must not start with 0: write it without leading zeros "
            "(hexadecimal as text: \"0x...\")"},
    Refusal{"NumberOutOfRange", R"({"adapters": [], "name": 1e400})",
            "scenario:1:26: not valid JSON: 1e400 is out of the range of numbers a scenario takes"},
    Refusal{"IntegerAbove64Bits", QX_ADAPTER(R"("major": 18446744073709551616)"),
            "scenario:1:46: not valid JSON: 18446744073709551616 is above 18446744073709551615, the largest "
            "number a scenario takes"},
    Refusal{"Fraction", QX_ADAPTER(R"("major": 2.5)"),
            "scenario:1:37: adapters[0].major: must be a whole number"},
    Refusal{"HexadecimalTextOutOfRange", QX_ADAPTER(R"("major": "0x100")"),
            "scenario:1:37: adapters[0].major: 256 is above 255"},
    Refusal{"TrailingComma", R"({"adapters": [],})",
            "scenario:1:17: not valid JSON: a key in double quotes expected"},
    Refusal{"UnclosedText", R"({"adapters": [], "name": "a)",
            "scenario:1:26: not valid JSON: a text without its closing quote"},
    Refusal{"ControlCharacterInAText", "{\"adapters\": [], \"name\": \"a\tb\"}",
            "scenario:1:28: not valid JSON: a control character in a text: write it as an escape (\\n, \\t, "
            "\\u00XX)"},
    Refusal{"NotUtf8", "{\"adapters\": [], \"name\": \"a\xC3\"}",
            "scenario:1:28: not valid JSON: a text that is not UTF-8"},
    Refusal{"TextAfterTheEnd", R"({"adapters": []} {})",
            "scenario:1:18: not valid JSON: more text after the end of the JSON value"},
    Refusal{"NestedTooDeep",
            "{\"adapters\": [], \"x\": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
            "scenario:1:86: not valid JSON: nested deeper than 64 levels"},
    Refusal{"Empty", "", "scenario:1:1: not valid JSON: the text ends too early"},
    Refusal{"UnknownFieldOnItsLine",
            "{\n  \"adapters\": [\n    {\"node\": \"character\", \"mayor\": 250}\n  ]\n}",
            "scenario:3:27: adapters[0].mayor: unknown field"},
    Refusal{"ColumnsCountCharacters", R"({"name": "\u00e9 é", "adapters": [], "x": 1})",
            "scenario:1:38: x: unknown field"},
};

// Turns each table entry into a test of its own, which can be run and can fail separately. An
// entry added to kRefusals is picked up here without further changes.
INSTANTIATE_TEST_SUITE_P(Scenario, ScenarioRefusal, testing::ValuesIn(kRefusals), refusalName);

#undef QX_ADAPTER

// Flattens records into bytes so that two lists can be compared without an operator== for the
// record types. The records must be trivially copyable. Reserved fields and padding take part in
// the comparison too, so both sides have to fill them alike.
template <typename Record>
std::vector<uint8_t> bytesOf(const std::vector<Record>& records) {
  std::vector<uint8_t> out(records.size() * sizeof(Record));
  // An empty vector may return a null data(), which memcpy must not be given even for a length of
  // 0.
  if (!records.empty()) std::memcpy(out.data(), records.data(), out.size());
  return out;
}

// The earlier built-in machine, kept as an example, writes out the example storage: both give the same
// answers.
TEST(ScenarioTest, OlderAdaptersHoldTheExampleStorage) {
  // Builds one storage from the scenario file and one in code, then compares the records they
  // produce. A difference in the model counts only if it shows in an answer, and the failing line
  // tells which kind of record differs.
  qxsim::Machine machine;
  qxsim::tools::populate(machine,
                         qxsim::tools::loadScenario(std::string(QX_SCENARIOS) + "/older-adapters.json"));
  const qxsim::Storage& fromScenario = machine.adapter(0).storage();
  // A storage without any adapter around it, filled by the library's own function, so nothing from
  // the scenario reader can influence this side.
  qxsim::Storage example;
  qxsim::addExampleStorage(example);
  EXPECT_EQ(bytesOf(fromScenario.hdInfoRecords()), bytesOf(example.hdInfoRecords()));
  EXPECT_EQ(bytesOf(fromScenario.expanderRecords()), bytesOf(example.expanderRecords()));
  EXPECT_EQ(bytesOf(fromScenario.blockRecords()), bytesOf(example.blockRecords()));
  EXPECT_EQ(bytesOf(fromScenario.raidStatusRecords()), bytesOf(example.raidStatusRecords()));
  EXPECT_EQ(bytesOf(fromScenario.ldInfoRecords()), bytesOf(example.ldInfoRecords()));
  EXPECT_EQ(bytesOf(fromScenario.ldStatusRecords()), bytesOf(example.ldStatusRecords()));
  EXPECT_EQ(bytesOf(fromScenario.ldConfigRecords()), bytesOf(example.ldConfigRecords()));
  // The storage keys belong to the adapter that carries them; nothing of adapter 0 may spill over
  // to its neighbour.
  EXPECT_TRUE(machine.adapter(1).storage().disks().empty());
}

// Checks the chosen disks, VDs and lists of storage.json after populate(), which is to say in the
// machine and not just in the parsed scenario. The expected numbers repeat what the file says, so
// a change to the file needs one here.
TEST(ScenarioTest, StorageValuesReachTheModel) {
  const Scenario s = qxsim::tools::loadScenario(std::string(QX_SCENARIOS) + "/storage.json");
  qxsim::Machine machine;
  qxsim::tools::populate(machine, s);
  const qxsim::Storage& st = machine.adapter(0).storage();
  EXPECT_EQ(st.disks().size(), 16u);
  EXPECT_EQ(st.extendedDiskListFailure(), std::optional<uint8_t>(55));
  const auto nine = st.disk(9);
  // disk() can come back empty, and the lines below dereference the result.
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->sectorSize, 520u);
  EXPECT_EQ(nine->activity.code, 5);
  EXPECT_EQ(nine->activity.progress, 40000u);
  // Asks the storage for the role as it works out in the model; the disk group that this spare
  // serves is checked right after it.
  EXPECT_EQ(st.roleOf(5), qxsim::DiskRole::DgSpare);
  EXPECT_EQ(st.disk(5)->dgId, 1);
  EXPECT_EQ(st.disk(64)->connectionType, QX_CONN_EXPANDER);
  EXPECT_EQ(st.disk(64)->wwn[7], 0x40);
  // Tests the one bit, as the type byte may carry others beside it.
  EXPECT_TRUE(st.disk(12)->hdType & QX_HDTYPE_HIDDEN);
  const auto fast = st.vd(1);
  // The same guard as for disk 9: without VD 1 the following lines would dereference nothing.
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->raidMode, 0x10);
  EXPECT_EQ(fast->status, qxsim::kVdRebuilding);
  EXPECT_EQ(fast->activity.progress, 25000u);
  EXPECT_EQ(fast->cacheMode, 0x02);
  EXPECT_FALSE(fast->autoRebuild);
  EXPECT_EQ(st.vd(2)->status, qxsim::kVdFailed);
  EXPECT_EQ(st.vd(3)->status, qxsim::kVdMissing);
  EXPECT_EQ(st.vd(0)->parityDisks, 2);
  EXPECT_EQ(st.blocks().size(), 13u);
  EXPECT_EQ(st.portMultipliers().size(), 1u);
  EXPECT_EQ(st.disk(0)->oem[1], 88);
  EXPECT_TRUE(st.disk(0)->hasMbr);
  // The rct lists are part of the firmware state and not of the storage, so they are read inside
  // this callback. An ASSERT in it leaves the lambda alone, which works because the lambda returns
  // void; the test function itself would go on after it.
  machine.adapter(0).withFirmware([](qxsim::FirmwareState& f) {
    ASSERT_EQ(f.disks[3].rct.size(), 2u);
    // This entry starts at an address that needs the high part, so a reader that kept just the low
    // part would be caught.
    EXPECT_EQ(f.disks[3].rct[1].lba.high, 1u);
    EXPECT_EQ(f.disks[3].rct[1].sec, 16u);
    EXPECT_EQ(f.disks[3].rct[0].flag, 1);
  });
}

// Makes sure that the shipped examples still pass the reader's checks. They are only parsed here;
// whether a machine can be built from them is left to the tests that call populate().
TEST(ScenarioTest, BuiltInAndExampleScenariosRead) {
  const Scenario d = qxsim::tools::defaultScenario();
  ASSERT_EQ(d.adapters.size(), 2u);
  EXPECT_EQ(d.adapters[0].kind, NodeKind::Character);
  EXPECT_EQ(d.adapters[1].kind, NodeKind::Atapi);
  // The names are written out by hand, so a new example is covered only once it is added to this
  // list.
  for (const char* name : {"default", "all-node-kinds", "two-character-adapters", "raid-with-feature-bits",
                           "storage", "root-on-vd", "root-on-lvm", "enclosures", "settings", "tandrel",
                           "older-adapters", "aes", "disks", "disk-groups", "raid-engine"}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(qxsim::tools::loadScenario(std::string(QX_SCENARIOS) + "/" + name + ".json"));
  }
}

// examples/scenarios/default.json is the built-in scenario, written out.
TEST(ScenarioTest, DefaultFileIsTheBuiltInScenario) {
  // Reads the file unparsed, since the comparison is of the exact text: even a different
  // indentation or a missing final newline fails. If the file cannot be opened, the text stays
  // empty and the comparison fails as well.
  std::ifstream in(std::string(QX_SCENARIOS) + "/default.json");
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), qxsim::tools::defaultScenarioJson());
}

// The built-in machine: each PHY reports what hangs on it, and no two
// adapters share a PCI location or an address.
TEST(ScenarioTest, BuiltInMachineCouldExist) {
  qxsim::Machine machine;
  qxsim::tools::populate(machine, qxsim::tools::defaultScenario());
  qxsim::Adapter& raid = machine.adapter(0);
  // The device type expected on each PHY, by PHY number: 1 for an end device and 2 for the
  // expander, which appears on all four PHYs of its link.
  const QX_U32 attached[8] = {1, 1, 1, 1, 2, 2, 2, 2};  // disks 0-3, then the expander's wide link
  for (uint8_t phy = 0; phy < 8; ++phy) {
    SCOPED_TRACE("PHY " + std::to_string(phy));
    // Names three bytes of the command, with the PHY number in byte 2; the braces set the other
    // thirteen to zero.
    std::array<uint8_t, 16> cdb{0xD2, 0x02, phy};
    // Starts out zeroed, so an answer that never filled the structure shows up as device type 0
    // and link rate 0, and fails both checks.
    Qx_Phy_Status status{};
    // A failed command would leave nothing worth checking, so the test stops here; the trace above
    // says at which PHY.
    ASSERT_EQ(raid.run(cdb.data(), &status, sizeof status, QX_DATA_BOTH, NodeKind::Character), 0);
    EXPECT_EQ(status.device_type, attached[phy]);
    EXPECT_NE(status.link_rate, 0u);
  }
  const qxsim::AdapterDescription a = raid.description(), b = machine.adapter(1).description();
  // Compares bus and slot as a pair: two adapters may share a bus as long as their slots differ.
  EXPECT_NE(std::make_pair(a.pciBus, a.pciSlot), std::make_pair(b.pciBus, b.pciSlot));
  EXPECT_NE(a.wwn, b.wwn);
  const std::vector<qxsim::Expander> expanders = raid.storage().expanders();
  // Guards expanders[0] below and fixes the number of expanders in the built-in machine.
  ASSERT_EQ(expanders.size(), 1u);
  EXPECT_NE(expanders[0].link.sasAddress, (std::array<uint8_t, 8>{}));
  // A set keeps equal addresses once, so its size drops below the number of disks as soon as two
  // of them share a WWN.
  std::set<std::array<uint8_t, 8>> wwns;
  for (const qxsim::Disk& d : raid.storage().disks()) wwns.insert(d.wwn);
  EXPECT_EQ(wwns.size(), 16u);  // 15 disks and the enclosure's SES device
  // A single disk without a WWN would still count as different from the others, so the empty
  // address needs a check of its own.
  EXPECT_FALSE(wwns.count({}));
}

// The built-in machine is one a user would buy today: every family answers on adapter 0. Its features
// (and none that makes hosts refuse spares or drops enclosure support), a DG holding the example VD,
// a SATA disk past its SMART threshold, SSDs in a Tandrel VD, AES ports, spares and free disks.
TEST(ScenarioTest, BuiltInMachineHasEveryFamily) {
  qxsim::Machine machine;
  qxsim::tools::populate(machine, qxsim::tools::defaultScenario());
  qxsim::Adapter& raid = machine.adapter(0);
  const Adapter_Info info = raid.info();
  // These bits are tested one by one, so that a failure names the missing one through the trace
  // instead of reporting a wrong mask.
  for (const QX_U32 bit : {QX_ADV_EVENT_SENSE, QX_ADV_BBU, QX_ADV_AES, QX_ADV_AES_PORT, QX_ADV_TIME_SYNC,
                           QX_ADV_TANDREL_ENTRY, QX_ADV_ATA_PASSTHROUGH, QX_ADV_TANDREL_SEGMENT,
                           QX_ADV_REGISTER, QX_ADV_OEM_DATA, QX_ADV_FLASH_PREDATA}) {
    SCOPED_TRACE(bit);
    EXPECT_TRUE(info.AdvancedFeatures & bit);
  }
  // One test on the combined mask is enough here: it fails if any of the three bits is set.
  EXPECT_FALSE(info.AdvancedFeatures & (QX_ADV_SPARE | QX_ADV_ENCLOSURE | QX_ADV_PD_CONFIG));
  // This field is compared as a whole, so a further bit set in the built-in scenario fails the
  // test until it is added here.
  EXPECT_EQ(info.AdvancedFeatures2, QX_ADV2_PACKAGE_VD | QX_ADV2_SCSI_PASSTHROUGH);
  EXPECT_GT(info.MaxAESPort, 0);
  EXPECT_GT(info.MaxSSDSegment, 0);

  const qxsim::Storage::View v = raid.storage().view();
  // Exactly one disk group, number 0; v.dg(0) is dereferenced below and relies on it.
  ASSERT_EQ(v.dgIds(), std::vector<uint16_t>{0});
  const qxsim::Vd* data = v.vd(0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->name, "data");
  EXPECT_EQ(data->dgId, 0);
  // A disk group does not list its disks directly. Its extents are block numbers, each block names
  // the disk it lies on, and following both steps gives the members in extent order, here 0, 1, 2,
  // 3.
  std::vector<uint16_t> members;
  for (uint16_t extent : v.dg(0)->extents) members.push_back(v.block(extent)->hdId);
  EXPECT_EQ(members, (std::vector<uint16_t>{0, 1, 2, 3}));

  std::vector<uint16_t> exceeded, ssdsInTiers;
  for (uint16_t id : v.diskIds()) {
    // Compares two sources that have to agree for each disk: the verdict worked out from the SMART
    // tables and the flag kept with the disk. A disk without tables counts as not exceeded, so its
    // flag has to be off.
    const auto smart = qxsim::smartTables(raid, id);
    EXPECT_EQ(smart && smart->exceeded(), v.disk(id)->smartThresholdExceeded) << "disk " << id;
    if (v.disk(id)->smartThresholdExceeded) exceeded.push_back(id);
  }
  // Exactly one disk is past its threshold. An empty list would mean that the built-in machine no
  // longer shows this condition at all.
  EXPECT_EQ(exceeded, std::vector<uint16_t>{3});
  EXPECT_EQ(v.disk(3)->devType, qxsim::kDevSataDisk);
  const qxsim::Vd* tiered = v.vd(2);
  ASSERT_NE(tiered, nullptr);
  EXPECT_EQ(tiered->raidMode, 0x0A);
  // Goes from the disk to its blocks and on to the VD each belongs to. A second block on disk 8
  // would add an entry to the list, so this also shows that the SSD serves VD 2 alone.
  for (const qxsim::Block* b : v.blocksOf(8)) ssdsInTiers.push_back(b->ldId);
  EXPECT_EQ(ssdsInTiers, std::vector<uint16_t>{2});
  EXPECT_TRUE(v.disk(8)->ssdType && v.disk(9)->ssdType);

  EXPECT_EQ(v.roleOf(5), qxsim::DiskRole::GlobalSpare);
  // The role tells a disk that is really unused from a spare, which belongs to no VD either.
  for (uint16_t free : {4, 66, 67}) EXPECT_EQ(v.roleOf(free), qxsim::DiskRole::Free) << "disk " << free;
}

// What a scenario leaves out takes what nothing else uses.
TEST(ScenarioTest, UnnamedPlacesTakeFreeOnes) {
  // Leaves gaps around the places that are given. On the adapter, PHY 1 goes to disk 0, PHYs 2 and
  // 3 to the expander and PHY 4 to disk 2, so PHY 0 and those from 5 on are left for disks 1 and
  // 3. All given places count as taken from the start, also those written further down.
  const Scenario s = parseScenario(R"({"adapters": [
    {"node": "character", "info": {"pciBus": 3, "wwn": "5001E2C000000105"},
     "expanders": [{"id": 32, "phys": [2, 3]}],
     "disks": [{"id": 0, "sectors": 8, "phys": [1]}, {"id": 1, "sectors": 8},
               {"id": 2, "sectors": 8, "phys": [4], "ownPhys": [1]}, {"id": 3, "sectors": 8},
               {"id": 64, "parent": 32, "sectors": 8, "phys": [0]}, {"id": 65, "parent": 32, "sectors": 8}]},
    {"node": "atapi"}, {"node": "atapi"}]})");
  const auto& st = s.adapters[0].storage;
  // The lowest free PHY, although the disk before it in the list sits on a higher one.
  EXPECT_EQ(st.disks[1].disk.link.parentPhys, std::vector<uint8_t>{0});
  // By now PHY 0 is in use by disk 1 and PHYs 1 to 4 were given in the scenario, so 5 is next.
  EXPECT_EQ(st.disks[3].disk.link.parentPhys, std::vector<uint8_t>{5});
  EXPECT_EQ(st.disks[2].disk.link.ownPhys, std::vector<uint8_t>{1});
  // The expander's link has two PHYs on the adapter, 2 and 3, so it needs two of the expander's
  // own as well. They are taken from the lowest free ones.
  EXPECT_EQ(st.expanders[0].link.ownPhys, (std::vector<uint8_t>{1, 2})) << "expander PHY 0 holds disk 64";
  // The index is the position in the list, not the ID: disks[5] is disk 65. On the expander, PHY 0
  // holds disk 64 and PHYs 1 and 2 form its own link, which leaves 3.
  EXPECT_EQ(st.disks[5].disk.link.parentPhys, std::vector<uint8_t>{3});
  // What tells one adapter from another: the PCI bus and the last two bytes of the WWN.
  struct Identity {
    uint32_t bus;
    uint8_t wwnByte6, wwnByte7;
  };
  // Adapter 1 takes the first free block; adapter 0 holds ...0105 to ...010C of the next, so adapter 2 skips
  // it.
  const Identity want[] = {{3, 0x01, 0x05}, {2, 0x00, 0x01}, {4, 0x02, 0x01}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("adapter " + std::to_string(i));
    const qxsim::AdapterDescription& d = s.adapters[i].description;
    EXPECT_EQ(d.pciBus, want[i].bus);
    EXPECT_EQ(d.pciSlot, 0u);
    EXPECT_EQ(d.wwn[6], want[i].wwnByte6);
    EXPECT_EQ(d.wwn[7], want[i].wwnByte7);
  }
}

// Limits are taken at their edge; hexadecimal text stays the way to write IDs and bit fields.
TEST(ScenarioTest, ValuesAtTheirLimitsAreTaken) {
  // The counterpart to the refusals: the largest values that still have to pass. The major is 0xFF
  // = 255, and the sector counts are 2^55 - 1 at 512 bytes and 2^52 - 1 at 4096 bytes, each one
  // sector short of 2^64 bytes.
  const Scenario s = parseScenario(R"({"adapters": [{"node": "character", "major": "0xFF",
    "info": {"vendorId": "0x1e2c", "advancedFeatures": "0XFFFFFFFF", "firmwareVersion": "65535.0.0.65535"},
    "disks": [{"id": 0, "sectors": 36028797018963967}, {"id": 1, "sectors": 4503599627370495, "sectorSize": 4096}]}],
    "name": "\u00e9\ud83d\ude00"})");
  EXPECT_EQ(s.adapters[0].description.charMajor, 255u);
  EXPECT_EQ(s.adapters[0].description.vendorId, 0x1E2C);
  // Written with a capital X in the scenario, which is accepted just like the small one.
  EXPECT_EQ(s.adapters[0].description.advancedFeatures, 0xFFFFFFFFu);
  EXPECT_EQ(s.adapters[0].description.firmwareVersion.majorVersion, 65535);
  // One sector more is refused by the entry DiskLargerThan64BitsOfBytes, so the two together pin
  // the limit from both sides.
  EXPECT_EQ(s.adapters[0].storage.disks[0].disk.sectors, 36028797018963967ull);
  EXPECT_EQ(s.name, "\xC3\xA9\xF0\x9F\x98\x80");
}

// A file is judged before it is read: a directory or one above 16 MiB is
// refused, and a fault inside names the file.
TEST(ScenarioFile, RefusedWithItsName) {
  // The result of mkdir is ignored because the directory may be left from an earlier run. If it
  // really could not be made, truncate() in sized() fails and reports it.
  const std::string work = QX_SCENARIO_WORK;
  ::mkdir(work.c_str(), 0755);
  // Makes a file of a given size without writing its contents: the stream creates it empty, then
  // truncate() extends it, and the added part reads as zero bytes. The stream has to come first,
  // as truncate() does not create a file.
  auto sized = [&](const char* name, off_t size) {
    const std::string path = work + "/" + name;
    std::ofstream(path, std::ios::trunc).close();
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  };
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is handed back.
  auto written = [&](const char* name, const char* text) {
    const std::string path = work + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  };
  const off_t limit = static_cast<off_t>(qxsim::tools::kMaxScenarioBytes);
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  // Two files on either side of the limit. The one with a byte too many is turned away for its
  // size; the one at the limit is read and then fails at its first byte, 0x00, which proves that
  // the limit itself is still allowed.
  const std::string large = sized("large.json", limit + 1), atLimit = sized("at-limit.json", limit);
  const std::string misspelt =
      written("misspelt.json", "{\"adapters\": [{\"node\": \"atapi\", \"info\": {\"modle\": 1}}]}");
  // Messages about the file as a whole begin with its path alone, and those about its contents add
  // line and column. In the misspelt file 41 characters come before "modle", hence column 42. The
  // text for the missing file ends in the system's own wording of the error.
  const Case cases[] = {
      {"directory", QX_SCENARIOS, std::string(QX_SCENARIOS) + ": is a directory, not a scenario file"},
      {"above the limit", large, large + ": larger than 16 MiB, more than any scenario needs"},
      {"at the limit", atLimit, atLimit + ":1:1: not valid JSON: unexpected byte 0x00"},
      {"missing", work + "/missing.json", work + "/missing.json: cannot be read: No such file or directory"},
      {"fault inside", misspelt, misspelt + ":1:42: adapters[0].info.modle: unknown field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      qxsim::tools::loadScenario(c.path);
      // Without this line a file that is wrongly accepted would pass unnoticed, since the
      // comparison sits in the catch block.
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
      // The whole message is compared, path included; an exception of another type is not caught
      // here and fails the test.
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// The host key: its values reach the layout, faults name their place.
TEST(ScenarioHost, ValuesReachTheLayout) {
  // Builds a host in layers that refer to one another by name: a disk under md0, md0 under luks-x,
  // and that under the volume group which holds the root. References come both as plain text and
  // as an object with "on" and a partition.
  const Scenario s = parseScenario(R"({"adapters": [], "host": {
    "disks": [{"name": "sda", "serial": "H1", "partitions": 2}, {"name": "hda"}],
    "md": [{"name": "md0", "members": ["host:sda", {"on": "vd:1:2", "partition": 3}]}],
    "crypt": [{"name": "luks-x", "on": "host:md0"}],
    "volumeGroups": [{"name": "vg0", "pvs": ["host:luks-x"], "lvs": [{"name": "root", "on": ["host:luks-x"]}]}],
    "root": {"on": "host:vg0-root"}, "lvm": "fails",
    "mountTable": {"fsType": "xfs", "rootfs": true, "devRoot": true, "lines": ["a b c"], "longLine": 1100},
    "faults": [{"on": "pd:4", "inquiryErrno": "EIO", "page": 131, "pageLength": 3, "serial": ""}]}})");
  // Stops before the dereference below if the host key was not taken over.
  ASSERT_TRUE(s.host);
  const qxsim::HostLayout& h = *s.host;
  ASSERT_EQ(h.disks.size(), 2u);
  EXPECT_EQ(h.disks[0].partitions, 2u);
  // A disk without a serial gets one made from its name: QXHOST followed by hda.
  EXPECT_EQ(h.disks[1].serial, "QXHOSThda");
  ASSERT_EQ(h.md.size(), 1u);
  EXPECT_EQ(h.md[0].members[1].kind, qxsim::HostRef::Vd);
  // The reference "vd:1:2" has two numbers, the adapter first and the VD second. The partition
  // comes from the object form around it.
  EXPECT_EQ(h.md[0].members[1].adapter, 1u);
  EXPECT_EQ(h.md[0].members[1].id, 2u);
  EXPECT_EQ(h.md[0].members[1].partition, 3u);
  // The prefix "host:" only says where to look; what is stored is the name after it.
  EXPECT_EQ(h.crypt[0].on.name, "md0");
  EXPECT_EQ(h.volumeGroups[0].lvs[0].on.size(), 1u);
  // The root names a logical volume as volume group and volume joined by a hyphen: vg0 and root
  // give vg0-root.
  EXPECT_EQ(h.root->name, "vg0-root");
  EXPECT_TRUE(h.lvmFails);
  EXPECT_EQ(h.rootFsType, "xfs");
  EXPECT_TRUE(h.rootfsLine && h.devRoot);
  EXPECT_EQ(h.longLine, 1100u);
  ASSERT_EQ(h.faults.size(), 1u);
  // The errno was written by name in the scenario and has to arrive as the system's number.
  EXPECT_EQ(h.faults[0].inquiry.error, EIO);
  EXPECT_EQ(h.faults[0].inquiry.page, 131);
  EXPECT_EQ(h.faults[0].serial, "");
  EXPECT_FALSE(parseScenario(R"({"adapters": []})").host) << "no host key: no host view";
  // False switches the mount table off and leaves the rest of the host in place, unlike a missing
  // host key, which gives no host at all.
  EXPECT_FALSE(parseScenario(R"({"adapters": [], "host": {"mountTable": false}})").host->mountTable);
}

TEST(ScenarioHost, RefusesWithThePlace) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A device reference needs its prefix, so a bare "sda" is refused instead of being taken for a
  // host disk. Partitions count from 1, which makes 0 an error rather than a way to say the whole
  // disk; that is said by leaving the key out. A fault takes no partition, even number 1, in the
  // object form.
  const Case cases[] = {
      {R"({"adapters": [], "host": {"rot": "vd:1"}})", "scenario:1:27: host.rot: unknown field"},
      {R"({"adapters": [], "host": {"root": "vd:x"}})",
       "scenario:1:27: host.root: \"vd:x\": vd:N needs a number"},
      {R"({"adapters": [], "host": {"root": {"on": "sda"}}})",
       "scenario:1:36: host.root.on: \"sda\": write vd:N, pd:N or host:NAME"},
      {R"({"adapters": [], "host": {"root": {"on": "vd:1", "partition": 0}}})",
       "scenario:1:50: host.root.partition: partitions count from 1"},
      {R"({"adapters": [], "host": {"disks": [{"serial": "X"}]}})",
       "scenario:1:37: host.disks[0]: \"name\" is needed (sda, hda, nvme0n1)"},
      {R"({"adapters": [], "host": {"disks": [{"name": "a/b"}]}})",
       "scenario:1:38: host.disks[0].name: \"a/b\" is no device name"},
      {R"({"adapters": [], "host": {"lvm": "sometimes"}})",
       "scenario:1:27: host.lvm: works, fails or missing"},
      {R"({"adapters": [], "host": {"faults": [{"on": "vd:1", "inquiryErrno": "EWHAT"}]}})",
       "scenario:1:53: host.faults[0].inquiryErrno: an errno number or EIO, EINVAL, ENOTTY, ENODEV, ENXIO, "
       "EACCES, EPERM, EBUSY"},
      {R"({"adapters": [], "host": {"faults": [{"on": {"on": "vd:1", "partition": 1}}]}})",
       "scenario:1:39: host.faults[0].on: faults belong to whole disks"},
  };
  // Whole messages again, with line and column. The text before the first key of the host is 26
  // characters long, which is why the faults of direct keys are reported at column 27.
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.json), c.message);
}

// The examples' hosts derive over their machines: the default roots on a host disk, root-on-vd on VD 1.
TEST(ScenarioHost, ExampleHostsDerive) {
  for (const char* name : {"default", "root-on-vd", "root-on-lvm"}) {
    SCOPED_TRACE(name);
    // Each example gets a fresh scenario and machine, so nothing carries over from the one before.
    const Scenario s = qxsim::tools::loadScenario(std::string(QX_SCENARIOS) + "/" + name + ".json");
    ASSERT_TRUE(s.host);
    qxsim::Machine machine;
    qxsim::tools::populate(machine, s);
    // The machine has to be populated first: a root on a VD takes its device name and serial from
    // the adapters, not from the host key.
    const qxsim::HostView v = qxsim::deriveHost(*s.host, machine);
    ASSERT_TRUE(v.mountTable());
    const std::string table = *v.mountTable();
    // The start of the root line expected in the mount table: device, mount point and file system
    // type. The names depend on the order of the devices in each example, so adding one there can
    // move sdc to another letter.
    const std::string root = std::string(name) == "default"      ? "/dev/sda1 / ext4"
                             : std::string(name) == "root-on-vd" ? "/dev/sdc1 / ext4"
                                                                 : "/dev/mapper/vg0-root / ext4";
    // Searches the table for the line's beginning, so mount options and further lines may differ;
    // the table is printed if the search fails.
    EXPECT_NE(table.find(root), std::string::npos) << table;
    if (std::string(name) == "root-on-vd") {
      // Checked before the pointer is used in the next line.
      ASSERT_NE(v.find("sdc"), nullptr);
      // The block device under the root must carry the serial worked out for VD 1, which shows
      // that sdc is really that VD and not another device with a fitting letter.
      EXPECT_EQ(v.find("sdc")->serial, qxsim::hostSerialOfVd(machine.adapter(0), 1));
    }
  }
}

// A disk's SMART attributes come from the scenario and decide its threshold flag.
TEST(ScenarioTest, SmartAttributesReachTheDisk) {
  // Disk 1 has a value of 30 under a threshold of 36, so it is past it; disk 2 has 99 against a
  // threshold of 0 and is not. Neither disk sets the flag itself, so it can only come from the
  // attributes.
  const std::string disks = R"({"adapters": [{"node": "character", "disks": [
      {"id": 1, "sectors": 1000, "smartAttributes": [{"id": 5, "value": 30, "threshold": 36, "raw": 258},
                                                     {"id": 194, "value": 40, "worst": 35, "flags": 291}]},
      {"id": 2, "sectors": 1000, "smartAttributes": [{"id": 9, "value": 99, "threshold": 0}]}]}]})";
  const Scenario s = parseScenario(disks);
  qxsim::Machine machine;
  qxsim::tools::populate(machine, s);
  qxsim::Adapter& a = machine.adapter(0);
  const auto t = qxsim::smartTables(a, 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->attributes[0].Id, 5);
  // The raw value is stored with its lowest byte first: 258 is 0x0102, so byte 0 is 2 and byte 1
  // is 1.
  EXPECT_EQ(t->attributes[0].RawValue[0], 2);
  EXPECT_EQ(t->attributes[0].RawValue[1], 1);
  EXPECT_EQ(t->attributes[1].WorstValue, 35);
  // The flags are split the same way: 291 is 0x0123, which gives 0x23 in the first byte and 0x01
  // in the second.
  EXPECT_EQ(t->attributes[1].StatusFlags1, 0x23);
  EXPECT_EQ(t->attributes[1].StatusFlags2, 0x01);
  EXPECT_EQ(t->thresholds[0].ThresholdValue, 36);
  // Two attributes were given, so the third entry is unused and keeps ID 0. That is why a scenario
  // may not use 0 as an ID, as the refusal below checks.
  EXPECT_EQ(t->attributes[2].Id, 0);
  EXPECT_TRUE(a.storage().disk(1)->smartThresholdExceeded);
  EXPECT_FALSE(a.storage().disk(2)->smartThresholdExceeded);

  // Ends in the middle of the disk object, so each case has to supply further keys and then the
  // brackets that close disk, list, adapter, list and scenario.
  const std::string prefix = R"({"adapters": [{"node": "character", "disks": [{"id": 1, "sectors": 1000, )";
  EXPECT_EQ(errorOf(prefix + R"("smartAttributes": [{"id": 0, "value": 1}]}]}]})"),
            "scenario:1:95: adapters[0].disks[0].smartAttributes[0].id: 0 marks an empty entry");
  EXPECT_NE(errorOf(prefix + R"("smartAttributes": [{"id": 3}]}]}]})").find("value: missing"),
            std::string::npos);
  EXPECT_NE(
      errorOf(prefix + R"("smartAttributes": [{"id": 3, "value": 1, "bad": 1}]}]}]})").find("bad: unknown"),
      std::string::npos);
  // The flag says exceeded while the attributes, without any threshold, say otherwise. Each key is
  // valid alone, so parsing succeeds, and the contradiction is refused when the disk is put into a
  // machine.
  const Scenario contradicting = parseScenario(
      prefix + R"("smartThresholdExceeded": true, "smartAttributes": [{"id": 3, "value": 9}]}]}]})");
  // A machine of its own, as the first one already holds the adapter from the scenario above.
  qxsim::Machine other;
  EXPECT_THROW(qxsim::tools::populate(other, contradicting), ScenarioError);
}

}  // namespace
}  // namespace scenario_test
