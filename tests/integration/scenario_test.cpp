// Scenario files: what a user writes becomes the machine they meant, and a
// mistake is refused with its place named instead of giving another machine.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <qxsim/storage.h>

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
      {R"({"adapters": [{"node": "atapi", "enclosures": [{"id": 0}]}]})",
       "adapters[0].enclosures: this qxsim does not emulate enclosures yet"},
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
      {"node": "character", "major": 251, "minor": 3, "nodePath": "/dev/qx2", "virtualDeviceId": 5,
       "info": {"vendorId": "0x1E2D", "firmwareVersion": "6.1.2.65535", "driverVersion": "5.0.0.4000000000",
                "wwn": "5001E2C0000000AB", "serial": "S1", "model": "M1", "advancedFeatures": 4294967295}},
      {"node": "virtualDevice", "sg": 4, "inquiry": {"vendor": "Vorlinx ", "product": "Virtual Device", "revision": "2.00"}}
    ],
    "disks": []
  })");  // an empty list at the top is still accepted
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

// Storage is refused with its place named, whether the scenario reader or
// the emulator's model finds the fault.
TEST(ScenarioTest, RefusesInconsistentStorage) {
  struct Case {
    const char* storage;  // the keys of one character adapter
    const char* message;
  };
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
    SCOPED_TRACE(c.storage);
    const std::string json = std::string(R"({"adapters": [{"node": "character", )") + c.storage + "}]}";
    EXPECT_NE(errorOf(json).find(c.message), std::string::npos) << errorOf(json);
  }
  EXPECT_NE(errorOf(R"({"adapters": [], "disks": [{"id": 0}]})").find("disks: storage belongs to an adapter"),
            std::string::npos);
}

template <typename Record>
std::vector<uint8_t> bytesOf(const std::vector<Record>& records) {
  std::vector<uint8_t> out(records.size() * sizeof(Record));
  if (!records.empty()) std::memcpy(out.data(), records.data(), out.size());
  return out;
}

// The built-in scenario writes out the example storage: both give the same answers.
TEST(ScenarioTest, DefaultScenarioHoldsTheExampleStorage) {
  qxsim::Machine machine;
  qxsim::tools::populate(machine, qxsim::tools::defaultScenario());
  const qxsim::Storage& fromScenario = machine.adapter(0).storage();
  qxsim::Storage example;
  qxsim::addExampleStorage(example);
  EXPECT_EQ(bytesOf(fromScenario.hdInfoRecords()), bytesOf(example.hdInfoRecords()));
  EXPECT_EQ(bytesOf(fromScenario.expanderRecords()), bytesOf(example.expanderRecords()));
  EXPECT_EQ(bytesOf(fromScenario.blockRecords()), bytesOf(example.blockRecords()));
  EXPECT_EQ(bytesOf(fromScenario.raidStatusRecords()), bytesOf(example.raidStatusRecords()));
  EXPECT_EQ(bytesOf(fromScenario.ldInfoRecords()), bytesOf(example.ldInfoRecords()));
  EXPECT_EQ(bytesOf(fromScenario.ldStatusRecords()), bytesOf(example.ldStatusRecords()));
  EXPECT_EQ(bytesOf(fromScenario.ldConfigRecords()), bytesOf(example.ldConfigRecords()));
  EXPECT_TRUE(machine.adapter(1).storage().disks().empty());
}

TEST(ScenarioTest, StorageValuesReachTheModel) {
  const Scenario s = qxsim::tools::loadScenario(std::string(QX_SCENARIOS) + "/storage.json");
  qxsim::Machine machine;
  qxsim::tools::populate(machine, s);
  const qxsim::Storage& st = machine.adapter(0).storage();
  EXPECT_EQ(st.disks().size(), 16u);
  EXPECT_EQ(st.extendedDiskListFailure(), std::optional<uint8_t>(55));
  const auto nine = st.disk(9);
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->sectorSize, 520u);
  EXPECT_EQ(nine->activity.code, 5);
  EXPECT_EQ(nine->activity.progress, 40000u);
  EXPECT_EQ(st.roleOf(5), qxsim::DiskRole::DgSpare);
  EXPECT_EQ(st.disk(5)->dgId, 1);
  EXPECT_EQ(st.disk(64)->connectionType, QX_CONN_EXPANDER);
  EXPECT_EQ(st.disk(64)->wwn[7], 0x40);
  EXPECT_TRUE(st.disk(12)->hdType & QX_HDTYPE_HIDDEN);
  const auto fast = st.vd(1);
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
  machine.adapter(0).withFirmware([](qxsim::FirmwareState& f) {
    ASSERT_EQ(f.disks[3].rct.size(), 2u);
    EXPECT_EQ(f.disks[3].rct[1].lba.high, 1u);
    EXPECT_EQ(f.disks[3].rct[1].sec, 16u);
    EXPECT_EQ(f.disks[3].rct[0].flag, 1);
  });
}

TEST(ScenarioTest, BuiltInAndExampleScenariosRead) {
  const Scenario d = qxsim::tools::defaultScenario();
  ASSERT_EQ(d.adapters.size(), 2u);
  EXPECT_EQ(d.adapters[0].kind, NodeKind::Character);
  EXPECT_EQ(d.adapters[1].kind, NodeKind::Atapi);
  for (const char* name :
       {"default", "all-node-kinds", "two-character-adapters", "raid-with-feature-bits", "storage"}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(qxsim::tools::loadScenario(std::string(QX_SCENARIOS) + "/" + name + ".json"));
  }
}

}  // namespace
