// Scenario files: what a user writes becomes the machine they meant, and a
// mistake is refused with its place named instead of giving another machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario.h"

namespace {

using qxsim::NodeKind;
using qxsim::tools::parseScenario;
using qxsim::tools::Scenario;
using qxsim::tools::ScenarioError;

std::string errorOf(const std::string& json) {
  try {
    parseScenario(json);
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ScenarioTest, RefusesWhatWouldDescribeAnotherMachine) {
  struct Case {
    const char* json;
    const char* message;
  };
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
      {R"({"adapters": [{"node": "atapi", "disks": [{"id": 0}]}]})",
       "adapters[0].disks: this qxsim does not emulate disks yet"},
      {R"({"adapters": [], "events": {}})", "events: must be a list"},
      {R"({"name": "no adapters list"})", "adapters: a list is needed"},
      {R"({"adapters": [)", "not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_NE(errorOf(c.json).find(c.message), std::string::npos) << errorOf(c.json);
  }
}

TEST(ScenarioTest, ValuesReachTheAdapterDescription) {
  const Scenario s = parseScenario(R"({
    "adapters": [
      {"node": "character", "major": "251", "minor": 3, "nodePath": "/dev/qx2", "virtualDeviceId": 5,
       "info": {"vendorId": "0x1E2D", "firmwareVersion": "6.1.2.65535", "driverVersion": "5.0.0.4000000000",
                "wwn": "5001E2C0000000AB", "serial": "S1", "model": "M1", "advancedFeatures": 4294967295}},
      {"node": "virtualDevice", "sg": 4, "inquiry": {"vendor": "Vorlinx ", "product": "Virtual Device", "revision": "2.00"}}
    ],
    "disks": []
  })");
  ASSERT_EQ(s.adapters.size(), 2u);
  const auto& c = s.adapters[0].description;
  EXPECT_EQ(s.adapters[0].kind, NodeKind::Character);
  EXPECT_EQ(c.charMajor, 251u);
  EXPECT_EQ(c.charMinor, 3u);
  EXPECT_EQ(c.charNodePath, "/dev/qx2");
  EXPECT_EQ(c.virtualDeviceId, 5u);
  EXPECT_EQ(c.vendorId, 0x1E2D);
  EXPECT_EQ(c.firmwareVersion.majorVersion, 6);
  EXPECT_EQ(c.firmwareVersion.buildNumber, 65535);
  EXPECT_EQ(c.driverVersion.verBuild, 4000000000u);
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
  Scenario s =
      parseScenario(R"({"adapters": [{"node": "character"}, {"node": "character", "nodePath": "/dev/qx1"},
                                              {"node": "atapi"}, {"node": "character"}]})");
  qxsim::tools::assignCharacterNodes(s);
  EXPECT_EQ(s.adapters[0].description.charNodePath, "/dev/qx2");
  EXPECT_EQ(s.adapters[1].description.charNodePath, "/dev/qx1");
  EXPECT_EQ(s.adapters[2].description.charNodePath, "");
  EXPECT_EQ(s.adapters[3].description.charNodePath, "/dev/qx3");

  Scenario five =
      parseScenario(R"({"adapters": [{"node": "character"}, {"node": "character"}, {"node": "character"},
                                                 {"node": "character"}, {"node": "character"}]})");
  EXPECT_THROW(qxsim::tools::assignCharacterNodes(five), ScenarioError);
}

// A device without an sg number never takes one a later device asked for.
TEST(ScenarioTest, SgNumbersGivenLaterAreKept) {
  const Scenario s = parseScenario(R"({"adapters": [{"node": "atapi"}, {"node": "virtualDevice", "sg": 0}],
                                       "scsiDevices": [{"vendor": "ATA", "model": "D"}]})");
  qxsim::Machine machine;
  qxsim::tools::populate(machine, s);
  ASSERT_EQ(machine.adapterCount(), 2u);
  EXPECT_EQ(machine.adapter(0).node().path(), "/dev/sg1");
  EXPECT_EQ(machine.adapter(1).node().path(), "/dev/sg0");
  std::vector<std::string> paths;
  for (const qxsim::Node* n : machine.devices()) paths.push_back(n->path());
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/sg1", "/dev/sg0", "/dev/sg2"}));
}

TEST(ScenarioTest, BuiltInAndExampleScenariosRead) {
  const Scenario d = qxsim::tools::defaultScenario();
  ASSERT_EQ(d.adapters.size(), 2u);
  EXPECT_EQ(d.adapters[0].kind, NodeKind::Character);
  EXPECT_EQ(d.adapters[1].kind, NodeKind::Atapi);
  for (const char* name : {"default", "all-node-kinds", "two-character-adapters", "raid-with-feature-bits"}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(qxsim::tools::loadScenario(std::string(QX_SCENARIOS) + "/" + name + ".json"));
  }
}

}  // namespace
