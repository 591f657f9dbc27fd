// A scenario's "diskGroups" key: DGs with their spares and VDs built by the
// firmware's commands, the example scenario, and mistakes naming their place.
#include <gtest/gtest.h>

#include <string>

#include <qxsim/dg.h>
#include <qxsim/storage.h>

#include "scenario.h"

namespace sim_dg_scenario_test {
namespace {

using qxsim::DiskRole;
using qxsim::tools::parseScenario;
using qxsim::tools::ScenarioError;

// One character adapter with disks 0-5 of 100 000 sectors and @groups.
std::string scenarioWith(const std::string& groups) {
  // @groups is pasted in unchecked and must be one whole JSON value. It need not be a list, which
  // the first of the mistakes relies on.
  return R"({"adapters": [{"node": "character",
    "disks": [{"id": 0, "sectors": 100000}, {"id": 1, "sectors": 100000}, {"id": 2, "sectors": 100000},
              {"id": 3, "sectors": 100000}, {"id": 4, "sectors": 100000}, {"id": 5, "sectors": 100000}],
    "diskGroups": )" +
         groups + "}]}";
}

TEST(DgScenario, GroupsTheirSparesAndVdsAreBuilt) {
  // The first VD asks for 25600 sectors. The second names a slot but no size, and so takes what
  // the group has left. The second group caps its own size at 51200, below the 100000 sectors of
  // its disks, and has no VDs.
  const auto scenario = parseScenario(scenarioWith(R"([
      {"level": "raid5", "disks": [0, 1, 2], "name": "arr", "spares": [3], "writeCache": false,
       "virtualDisks": [{"sectors": 25600, "name": "first"}, {"slot": 5, "name": "rest"}]},
      {"level": "raid1", "disks": [4, 5], "sectors": 51200}])"));
  qxsim::Storage s;
  qxsim::tools::buildStorage(s, scenario.adapters.at(0).storage, "adapters[0]");
  const auto v = s.view();
  // The scenario gives the groups no ids; they are numbered from 0 in list order, as are the VDs
  // looked up below.
  ASSERT_EQ(v.dgIds(), (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(v.dg(0)->name, "arr");
  EXPECT_FALSE(v.dg(0)->writeCacheOn);
  EXPECT_EQ(s.roleOf(3), DiskRole::DgSpare);
  EXPECT_EQ(s.disk(3)->dgId, 0);
  EXPECT_EQ(v.vd(0)->name, "first");
  EXPECT_EQ(s.vdSectors(0), 25600u);
  EXPECT_EQ(v.vd(1)->dgSlot, 5);
  const DG_Info first = qxsim::dgInfo(v, 0);
  // Zero here shows that the VD without a size left no managed space over.
  EXPECT_EQ(first.RemainingManagedSpace.low, 0u) << "the rest went to the second VD";
  const DG_Info second = qxsim::dgInfo(v, 1);
  // The group reports the size asked for, not what its two mirrored disks could hold.
  EXPECT_EQ(second.TotalManagedSpace.low, 51200u);
  EXPECT_EQ(second.VDSlotCount, 0);
}

TEST(DgScenario, TheExampleReads) {
  // QX_SCENARIOS is the directory of the example scenarios, set outside this source. The counts
  // and sizes expected below mirror disk-groups.json, so a change there has to be made here as
  // well.
  const auto scenario = qxsim::tools::loadScenario(std::string(QX_SCENARIOS) + "/disk-groups.json");
  qxsim::Storage s;
  qxsim::tools::buildStorage(s, scenario.adapters.at(0).storage, "adapters[0]");
  const auto v = s.view();
  ASSERT_EQ(v.dgIds().size(), 1u);
  const DG_Info r = qxsim::dgInfo(v, 0);
  EXPECT_EQ(r.PDCount, 4);
  EXPECT_EQ(r.VDSlotCount, 2);
  EXPECT_EQ(r.SparePDCount, 1);
  EXPECT_EQ(s.vdSectors(0), 1572864u);
  EXPECT_EQ(s.vdSectors(1), 786432u);
}

TEST(DgScenario, MistakesNameTheirPlace) {
  // The message is looked for as a substring, so it may stop early: "level: one of" leaves out the
  // list of levels, and the last case checks the place alone.
  struct Case {
    const char* groups;
    const char* message;
  } cases[] = {
      {R"({"level": "raid5"})", "adapters[0].diskGroups: must be a list"},
      {R"([{"level": "raid5", "disks": [0, 1, 2], "colour": 1}])",
       "adapters[0].diskGroups[0].colour: unknown key"},
      {R"([{"disks": [0, 1, 2]}])", "adapters[0].diskGroups[0].level: missing"},
      {R"([{"level": "raid9", "disks": [0, 1, 2]}])", "adapters[0].diskGroups[0].level: one of"},
      {R"([{"level": "raid5", "disks": [0, 1]}])",
       "adapters[0].diskGroups[0]: the firmware refuses the DG with status 57"},
      {R"([{"level": "raid0", "disks": [0, 9]}])",
       "adapters[0].diskGroups[0]: the firmware refuses the DG with status 65"},
      {R"([{"level": "raid0", "disks": [0, 1], "virtualDisks": [{"sectors": 900000}]}])",
       "adapters[0].diskGroups[0].virtualDisks[0]: the firmware refuses the VD with status 7"},
      {R"([{"level": "raid0", "disks": [0, 1], "virtualDisks": [{"slot": 32}]}])",
       "adapters[0].diskGroups[0].virtualDisks[0].slot: must be below 32"},
      {R"([{"level": "raid0", "disks": [0, 1], "spares": [0]}])", "adapters[0].diskGroups[0].spares[0]"},
  };
  // The first cases break the form of the JSON, the later ones rules of the storage: disk 9 is not
  // among 0-5, two disks of 100000 sectors cannot hold 900000, slot 32 is one past the last, and
  // disk 0 is already a member when it is named as a spare.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    // Stays in place if nothing is thrown, so a scenario wrongly accepted fails the search below
    // and the output says so.
    std::string error = "(accepted)";
    try {
      // Parsing alone has to report the mistake, even a refusal by the firmware; buildStorage is
      // not called here.
      parseScenario(scenarioWith(c.groups));
    } catch (const ScenarioError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace sim_dg_scenario_test
