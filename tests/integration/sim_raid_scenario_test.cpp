// A scenario's "raid" keys: rates, foreign VDs and failed members reach the
// emulated adapter's RAID engine, and a mistake names its place.
#include <gtest/gtest.h>

#include <string>

#include <qxsim/raid_engine.h>
#include <qxsim/storage.h>

#include "scenario.h"

namespace sim_raid_scenario_test {
namespace {

using qxsim::DiskRole;
using qxsim::tools::parseScenario;
using qxsim::tools::ScenarioError;

// One character adapter with disks 0-4 of 100 000 sectors, 3 and 4 foreign, a RAID 1 on 0 and 1, and @raid.
std::string scenarioWith(const std::string& raid) {
  // @raid must be one whole JSON value. The mirror on disks 0 and 1 becomes VD 0, disk 2 is the
  // one spare, and disks 3 and 4 stay free for foreign VDs.
  return R"({"adapters": [{"node": "character",
    "disks": [{"id": 0, "sectors": 100000}, {"id": 1, "sectors": 100000},
              {"id": 2, "sectors": 100000, "role": "globalSpare"},
              {"id": 3, "sectors": 100000, "role": "foreign"}, {"id": 4, "sectors": 100000, "role": "foreign"}],
    "virtualDisks": [{"level": "raid1", "disks": [0, 1]}], "raid": )" +
         raid + "}]}";
}

TEST(RaidScenario, KeysReachTheEngine) {
  const auto scenario = parseScenario(scenarioWith(R"({"rates": {"rebuild": 5000, "fastInit": 1},
      "foreignVirtualDisks": [{"id": 7, "level": "raid1", "disks": [3, 4], "memberSectors": 5000, "name": "away"}],
      "failedMembers": [1]})"));
  qxsim::Storage s;
  qxsim::tools::buildStorage(s, scenario.adapters.at(0).storage, "adapters[0]");
  EXPECT_EQ(s.raidSettings().rates.rebuild, 5000u);
  EXPECT_EQ(s.raidSettings().rates.fastInit, 1u);
  // Compared with a default-constructed RaidRates instead of a number, so that a changed default
  // does not break the test.
  EXPECT_EQ(s.raidSettings().rates.migration, qxsim::RaidRates{}.migration) << "unnamed rates keep theirs";
  // Failing disk 1 degrades the mirror, and the global spare, disk 2, is taken at once: the
  // rebuild is already running before the clock moves.
  EXPECT_EQ(s.roleOf(1), DiskRole::Failed);
  EXPECT_EQ(s.vd(0)->status, qxsim::kVdRebuilding) << "the spare took the failed member's place";
  EXPECT_EQ(s.view().rebuildTarget(0), 2);
  // Twenty seconds at 5 % each come to 100 %, so the rebuild must have ended. The checks for the
  // rebuilding state have to stand before this step.
  s.advanceClock(20);
  EXPECT_EQ(s.vd(0)->status, qxsim::kVdNormal) << "5 % a second";
  // 7 is the id the scenario gave the foreign VD. Once imported it gets the next local id, 1,
  // after the mirror's 0. The assertion stops the test on a refusal, as vd(1) is dereferenced
  // next.
  ASSERT_EQ(qxsim::importForeignVd(s, 7, 32), 0);
  EXPECT_EQ(s.vd(1)->name, "away");
  // A mirror offers the size of one member, so 5000 member sectors give a VD of 5000.
  EXPECT_EQ(s.vdSectors(1), 5000u);
}

TEST(RaidScenario, MistakesNameTheirPlace) {
  // Each entry has one mistake in otherwise valid keys. Disk 0 exists but belongs to the mirror,
  // so it is refused as not foreign; the cases on level and id use the foreign disks 3 and 4 to
  // get past that check. Disk 9 does not exist at all.
  struct Case {
    const char* raid;
    const char* message;
  } cases[] = {
      {R"({"speed": 1})", "adapters[0].raid.speed: unknown key"},
      {R"({"rates": {"rebuild": -1}})", "adapters[0].raid.rates.rebuild: must be a whole number"},
      {R"({"rates": {"copy": 1}})", "adapters[0].raid.rates.copy: unknown key"},
      {R"({"foreignVirtualDisks": [{"id": 1, "level": "raid1", "disks": [0, 1]}]})",
       "adapters[0].raid.foreignVirtualDisks[0].disks: disk 0 is no foreign disk"},
      {R"({"foreignVirtualDisks": [{"id": 1, "level": "raid9", "disks": [3, 4]}]})",
       "adapters[0].raid.foreignVirtualDisks[0].level: one of"},
      {R"({"foreignVirtualDisks": [{"level": "raid1", "disks": [3, 4]}]})",
       "adapters[0].raid.foreignVirtualDisks[0].id: missing"},
      {R"({"failedMembers": [9]})", "adapters[0].raid.failedMembers[0]: no such disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raid);
    // Left unchanged when parsing succeeds, which makes the search below fail with a readable
    // text.
    std::string error = "(accepted)";
    try {
      // The result is dropped, since the exception is what counts. Another exception type is not
      // caught here and fails the test.
      parseScenario(scenarioWith(c.raid));
    } catch (const ScenarioError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace sim_raid_scenario_test
