// The scenario's event keys: the adapter clocks' start and the timeline that
// unplugs and fails disks or reports events while a run serves programs.
#include <gtest/gtest.h>

#include <qxapi/adapter.h>
#include <qxapi/event.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qxsim/adapter.h>
#include <qxsim/machine.h>

#include "scenario.h"
#include "scenario_errors.h"

namespace scenario_events_test {
namespace {

using qxsim::tools::parseScenario;
using qxsim::tools::Scenario;
using qxsim::tools::ScenarioError;
using qxsim::tools::TimelineEntry;

// One adapter with three disks: 0 and 1 form the raid1 that the tests see as VD 0, and disk 2
// belongs to no virtual disk. The text has to end in the brace that closes the outermost object,
// because withKeys() cuts off the last character.
const char* kMirror = R"({"adapters": [{"node": "character", "info": {"serial": "QX7380T0000001"},
  "disks": [{"id": 0, "phys": [0], "sectors": 1000000}, {"id": 1, "phys": [1], "sectors": 1000000},
            {"id": 2, "phys": [2], "sectors": 1000000}],
  "virtualDisks": [{"level": "raid1", "disks": [0, 1], "memberSectors": 500000}]}]})";

// Adds top-level keys to kMirror. The keys are the bare inside of an object, such as "startTime":
// 5, and must not be empty, or the comma put before them would itself make the JSON invalid.
std::string withKeys(const std::string& keys) {
  std::string json = kMirror;
  // Drops the final brace, appends the keys after a comma and closes the object again.
  return json.substr(0, json.size() - 1) + ", " + keys + "}";
}

using qxtest::errorOf;

// The parts of an event record that the tests compare; everything else in the record is ignored.
struct Drained {
  QX_U32 id;
  QX_U16 device;
  QX_U32 stamp;
};

// Empties the adapter's event queue into a list in the order received. What it returns is gone
// from the queue, so a later call shows just the events raised in between.
std::vector<Drained> drainAll(qxsim::Adapter& a) {
  std::vector<Drained> out;
  // Loops on pending() so that the result does not depend on how many records one drain() hands
  // over.
  while (a.events().pending() > 0)
    for (const DriverEvent_V2& r : a.events().drain()) {
      // Reads the V2 record through the older layout by copying its first sizeof(DriverEvent)
      // bytes. This holds as long as both layouts begin with the same fields and the V2 record is
      // not the smaller one.
      DriverEvent e;
      std::memcpy(&e, &r, sizeof e);
      out.push_back({e.EventID, e.DeviceID, e.TimeStamp});
    }
  return out;
}

TEST(ScenarioEvents, TheExampleUnplugsAMemberWithASpareStandingBy) {
  const Scenario s = qxsim::tools::loadScenario(QX_EXAMPLES "/events.json");
  ASSERT_EQ(s.events.timeline.size(), 2u);
  EXPECT_FALSE(s.events.startTime) << "the clocks start at the real time";
  EXPECT_EQ(s.events.timeline[0].action, TimelineEntry::Action::Unplug);
  EXPECT_EQ(s.events.timeline[0].at, 2.0);
  const auto& disks = s.adapters.at(0).storage.disks;
  // Guards the index 4 below, where the spare is expected.
  ASSERT_GE(disks.size(), 5u);
  EXPECT_EQ(disks[4].disk.role, qxsim::DiskRole::GlobalSpare);
}

TEST(ScenarioEvents, PowerOnStampsWithTheStartTimeAndTheTimelineRaisesByState) {
  // The entries are written in the order 3, 1.5, 2, 2.5 seconds on purpose: the parser has to sort
  // them, and the loop below depends on that order.
  Scenario s = parseScenario(withKeys(R"("startTime": 1800000000, "timeline": [
      {"at": 3, "event": {"class": 9, "code": 2, "device": 0, "sense": [1, 2]}},
      {"at": 1.5, "unplug": 1}, {"at": 2, "fail": 2}, {"at": 2.5, "fail": 0}])"));
  ASSERT_EQ(s.events.timeline.size(), 4u);
  EXPECT_EQ(s.events.timeline[0].at, 1.5) << "entries in the order of their time";
  qxsim::Machine m;
  qxsim::tools::populate(m, s);
  qxsim::Adapter& a = m.adapter(0);
  EXPECT_TRUE(a.poweredOn());
  // Takes the power-on event out first, so that the second drain holds nothing but what the
  // timeline raised.
  std::vector<Drained> seen = drainAll(a);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, 9u) << "adapter detected";
  EXPECT_EQ(seen[0].stamp, 1800000000u);
  // Applies the entries directly, one after another; their times have decided the order and
  // nothing waits for them.
  for (const TimelineEntry& e : s.events.timeline) qxsim::tools::apply(m, e);
  seen = drainAll(a);
  std::vector<QX_U32> ids;
  // Packs ID and device into one number for a simple list comparison. Disk 1 unplugged becomes
  // 0x20000 << 8 | 1 = 0x2000001; the device must stay below 256 to keep clear of the ID.
  for (const Drained& d : seen) ids.push_back(d.id << 8 | d.device);
  // Four entries give six events, because losing a mirror member also changes the VD, while
  // failing the free disk 2 does not. The injected event shows how its ID is built: class 9 and
  // code 2 give 9 << 16 | 2 = 0x90002.
  const std::vector<QX_U32> want = {
      0x20000u << 8 | 1,  // disk 1 unplugged
      0x10004u << 8 | 0,  // VD 0 degraded
      0x20002u << 8 | 2,  // disk 2 (free) set down
      0x20002u << 8 | 0,  // disk 0 set down
      0x10000u << 8 | 0,  // VD 0 offline: a mirror without either member
      0x90002u << 8 | 0,  // the injected event
  };
  EXPECT_EQ(ids, want);
  qxsim::tools::apply(m, s.events.timeline[0]);  // unplugging a disk that is gone changes nothing
  EXPECT_TRUE(drainAll(a).empty());
}

// The settings example: the adapters' setting bits either side of each switch, and the awkward serials.
TEST(ScenarioEvents, TheSettingsExampleHasEveryKindOfAdapterAndSerial) {
  const Scenario s = qxsim::tools::loadScenario(QX_SCENARIOS "/settings.json");
  ASSERT_EQ(s.adapters.size(), 3u);
  const auto& host = s.adapters[0].description;
  EXPECT_EQ(host.features & 0x01, 0x01);
  EXPECT_EQ(host.advancedFeatures & (QX_ADV_OWN_SETTINGS | QX_ADV_ADAPTER_SETTINGS), 0u);
  EXPECT_GT(host.deviceId, 0x6400);
  // Masks both bits and expects one of them, so the own-settings bit has to be off here. The check
  // for adapter 2 masks its one bit and leaves the other open.
  EXPECT_EQ(s.adapters[1].description.advancedFeatures & (QX_ADV_OWN_SETTINGS | QX_ADV_ADAPTER_SETTINGS),
            QX_ADV_ADAPTER_SETTINGS);
  EXPECT_EQ(s.adapters[2].description.advancedFeatures & QX_ADV_OWN_SETTINGS, QX_ADV_OWN_SETTINGS);
  EXPECT_EQ(s.adapters[2].description.deviceId, 0x6400);
  std::vector<std::string> serials;
  for (const auto& d : s.adapters[0].storage.disks) serials.push_back(d.disk.serial);
  // Asks whether at least one serial meets a condition, so the example may reorder its disks or
  // gain more without breaking the test.
  auto has = [&](auto&& pred) { return std::any_of(serials.begin(), serials.end(), pred); };
  EXPECT_TRUE(has([](const std::string& x) { return x.find_first_not_of(' ') == std::string::npos; }));
  EXPECT_TRUE(has([](const std::string& x) { return x.find(']') != std::string::npos; }));
  // The first and the last space differ only if there are two or more: "A B C" passes, "A B" does
  // not.
  EXPECT_TRUE(has([](const std::string& x) { return x.find(' ') != x.rfind(' '); })) << "several words";
  size_t sharing = 0;
  // rfind() with position 0 can match at the very start only, which makes it a test for the
  // prefix.
  for (const auto& x : serials) sharing += x.rfind("QXW ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(sharing, 2u) << "two serials share their first word";
}

// Unplug by serial number, plug back under a new ID, power cycle: the same controls qxsim ctl uses.
TEST(ScenarioEvents, TimelineUnplugsAndPlugsBySerialAndPowerCycles) {
  Scenario s = parseScenario(R"({"adapters": [{"node": "character", "info": {"serial": "QX7380T0000001"},
    "disks": [{"id": 0, "phys": [0], "sectors": 1000000, "serial": "DISK A"},
              {"id": 1, "phys": [1], "sectors": 1000000, "serial": "DISK B", "writeCache": false}]}],
    "timeline": [{"at": 1, "unplug": "DISK B"}, {"at": 2, "plug": "DISK B"}, {"at": 3, "plug": "DISK B"},
                 {"at": 4, "unplug": 0}, {"at": 5, "plug": "DISK A"}, {"at": 6, "power-cycle": true}]})");
  ASSERT_EQ(s.events.timeline.size(), 6u);
  EXPECT_EQ(s.events.timeline[0].serial, std::optional<std::string>("DISK B"));
  EXPECT_EQ(s.events.timeline[5].action, TimelineEntry::Action::PowerCycle);
  qxsim::Machine m;
  qxsim::tools::populate(m, s);
  qxsim::Adapter& a = m.adapter(0);
  // Discards the events of the start, so that the list below begins with the write cache change.
  drainAll(a);
  // Changes the running disk, not its default. DISK A was described without "writeCache", so
  // finding the cache on at the end shows that this change did not outlast the entries that
  // follow.
  a.storage().updateDisk(0, [](qxsim::Disk& d) { d.writeCache = false; });
  for (const TimelineEntry& e : s.events.timeline) qxsim::tools::apply(m, e);
  std::vector<std::pair<QX_U32, QX_U16>> seen;
  for (const Drained& d : drainAll(a)) seen.emplace_back(d.id, d.device);
  // A disk plugged back gets the lowest free ID other than the one it had. DISK B had 1 and 0 is
  // in use, so it returns as 2; DISK A had 0, which is skipped although free, so it returns as 1.
  const std::vector<std::pair<QX_U32, QX_U16>> want = {
      {0x20010u, 0},  // DISK A's write cache switched off
      {0x20000u, 1},  // DISK B unplugged
      {0x20001u, 2},  // back as 2; the second plug finds nothing to do
      {0x20000u, 0},  // DISK A unplugged by ID
      {0x20001u, 1},  // back as 1, the lowest ID that is not its own
      {0x00009u, 0},  // the adapter reports itself after the power cycle
  };
  EXPECT_EQ(seen, want);
  // Both disks must still be there under their new IDs after the power cycle; the lines below
  // dereference them.
  ASSERT_TRUE(a.storage().disk(1) && a.storage().disk(2));
  EXPECT_EQ(a.storage().disk(1)->serial, "DISK A");
  EXPECT_TRUE(a.storage().disk(1)->writeCache) << "the drive's default";
  EXPECT_FALSE(a.storage().disk(2)->writeCache) << "DISK B's default is off";
}

TEST(ScenarioEvents, RefusesATimelineThatSaysSomethingElse) {
  struct Case {
    const char* keys;
    const char* message;
  };
  // Several cases sit one step past a limit: a serial of 21 bytes, a fifth parameter, a sense byte
  // of 256, and a start time of 4294967296, which is 2^32 and no longer fits 32 bits.
  const std::vector<Case> cases = {
      {R"("timeline": {})", "timeline: must be a list"},
      {R"("timeline": [{"at": 1, "unplug": 1, "fail": 1}])",
       "timeline[0]: one of unplug, plug, fail, power-cycle or event"},
      {R"("timeline": [{"at": 1}])", "timeline[0]: one of unplug, plug, fail, power-cycle or event"},
      {R"("timeline": [{"at": 1, "plug": "A", "unplug": "A"}])",
       "timeline[0]: one of unplug, plug, fail, power-cycle or event"},
      {R"("timeline": [{"at": 1, "plug": 3}])", "timeline[0].plug: a serial number (text)"},
      {R"("timeline": [{"at": 1, "plug": ""}])", "timeline[0].plug: a serial number of 1 to 20 bytes"},
      {R"("timeline": [{"at": 1, "unplug": "123456789012345678901"}])",
       "timeline[0].unplug: a serial number of 1 to 20 bytes"},
      {R"("timeline": [{"at": 1, "power-cycle": 0}])", "timeline[0].power-cycle: must be true"},
      {R"("timeline": [{"at": 1, "power-cycle": false}])", "timeline[0].power-cycle: must be true"},
      {R"("timeline": [{"unplug": 1}])", "timeline[0].at: the time, in seconds since the start"},
      {R"("timeline": [{"at": -1, "unplug": 1}])", "timeline[0].at: must be a time from 0 on, within a year"},
      {R"("timeline": [{"at": 1, "unplug": 1, "adapter": 1}])", "timeline[0].adapter: there is no adapter 1"},
      {R"("timeline": [{"at": 1, "unplu": 1}])", "timeline[0].unplu: unknown field"},
      {R"("timeline": [{"at": 1, "event": {"class": 2}}])", "timeline[0].event: class and code are needed"},
      {R"("timeline": [{"at": 1, "event": {"class": 2, "code": 1, "params": [1, 2, 3, 4, 5]}}])",
       "timeline[0].event.params: a list of at most 4 numbers"},
      {R"("timeline": [{"at": 1, "event": {"class": 2, "code": 1, "sense": [256]}}])",
       "timeline[0].event.sense[0]: 256 is above 255"},
      {R"("startTime": -5)", "startTime: must not be negative"},
      {R"("startTime": 4294967296)", "startTime: 4294967296 is above 4294967295"},
  };
  // Looks for the message inside the whole text, which also carries the position. If the scenario
  // were accepted, errorOf() would return "(accepted)", which contains none of the messages, so
  // the case fails.
  for (const Case& c : cases)
    EXPECT_NE(errorOf(withKeys(c.keys)).find(c.message), std::string::npos)
        << c.keys << " -> " << errorOf(withKeys(c.keys));
}

}  // namespace
}  // namespace scenario_events_test
