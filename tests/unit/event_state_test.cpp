// The emulated firmware raises its events from state: each committed change
// of the storage model (and of the battery) is compared with the state before
// and turns into the events the message tables name, read back through F4.
#include <gtest/gtest.h>

#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/event.h>
#include <qxapi/passthrough.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "function/timeSync/timeSync.h"
#include "qxsim/adapter.h"
#include "qxsim/raid_engine.h"
#include "qxsim/state_events.h"
#include "support/test_names.h"

namespace event_state_test {
namespace {

using qxsim::Adapter;
using qxsim::DiskRole;
using qxsim::Storage;

// One event as fetchAll unpacks it from the reply. P2 is not kept, since no test here looks at it.
struct Seen {
  QX_U16 cls = 0, code = 0;
  QX_U16 device = 0;
  QX_U8 severity = 0;
  QX_U32 p0 = 0, p1 = 0, p3 = 0;
  QX_U32 stamp = 0;
  std::vector<QX_U8> sense;
};

// Lets a size mismatch print the whole list and a field mismatch name the event it concerns.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.cls << "/" << s.code << " dev " << s.device << " P0 " << s.p0 << " P1 " << s.p1
            << "}";
}

// What a test expects of one event: class, code, device and P0 (P1 where it matters).
struct Want {
  QX_U16 cls, code, device;
  // A row that leaves out P0 or P1 still asserts them: expectEvents compares both, so the default
  // means the event must carry 0.
  QX_U32 p0 = 0;
  QX_U32 p1 = 0;
};

// Reads the 32-bit word at index i by copying from its byte offset in the record, so i = 3 takes
// the four bytes at Params + 12. The caller keeps i inside the parameter block.
QX_U32 param(const DriverEvent& e, int i) {
  QX_U32 v;
  std::memcpy(&v, reinterpret_cast<const QX_U8*>(&e) + offsetof(DriverEvent, Params) + 4 * i, sizeof v);
  return v;
}

// Every pending event, fetched with F4 as the library sends it.
std::vector<Seen> fetchAll(Adapter& a) {
  std::vector<Seen> out;
  // The bound ends the loop even if the adapter kept answering with full batches; at six events a
  // batch it leaves room for 600.
  for (int guard = 0; guard < 100; ++guard) {
    EventRequest_V2 r;
    std::memset(&r, 0, sizeof r);
    const QX_U8 cdb[16] = {QX_CDB_EVENT};
    EXPECT_EQ(a.run(cdb, &r, sizeof r, QX_DATA_IN, qxsim::NodeKind::Character), 0);
    for (int i = 0; i < r.Count; ++i) {
      DriverEvent_V2 v;
      // Events sit 64 bytes apart in the reply. Each is copied out whole for its sense data, and
      // its leading part is then copied again as a plain DriverEvent, which relies on both records
      // starting with the same layout.
      std::memcpy(&v, r.Events + 64 * i, sizeof v);
      DriverEvent e;
      std::memcpy(&e, &v, sizeof e);
      Seen s;
      // The upper half of EventID is the class and the lower half the code: 0x00020011 splits into
      // class 2, code 17.
      s.cls = static_cast<QX_U16>(e.EventID >> 16);
      s.code = static_cast<QX_U16>(e.EventID & 0xFFFF);
      s.device = e.DeviceID;
      s.severity = e.Severity;
      s.p0 = param(e, 0);
      s.p1 = param(e, 1);
      s.p3 = param(e, 3);
      s.stamp = e.TimeStamp;
      // The reported length is capped at 30, so a larger value cannot carry the copy past the
      // sense bytes taken here.
      s.sense.assign(v.SenseData, v.SenseData + (v.SenseDataLength < 30 ? v.SenseDataLength : 30));
      out.push_back(s);
    }
    // A batch with fewer than six events is the last one. Exactly six pending events therefore
    // cost a second fetch, which comes back with a count of 0.
    if (r.Count < 6) break;
  }
  return out;
}

// Compares the complete list in order, so an extra, missing or swapped event fails the test as
// surely as a wrong one.
void expectEvents(const std::vector<Seen>& seen, const std::vector<Want>& want) {
  // A fatal check leaves this function at once, which keeps the loop below from indexing past a
  // shorter list.
  ASSERT_EQ(seen.size(), want.size()) << ::testing::PrintToString(seen);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].cls, want[i].cls) << "event " << i << " " << seen[i];
    EXPECT_EQ(seen[i].code, want[i].code) << "event " << i << " " << seen[i];
    EXPECT_EQ(seen[i].device, want[i].device) << "event " << i << " " << seen[i];
    EXPECT_EQ(seen[i].p0, want[i].p0) << "event " << i << " " << seen[i];
    EXPECT_EQ(seen[i].p1, want[i].p1) << "event " << i << " " << seen[i];
    // Severity is not part of Want; it is just held to the range 1 to 7.
    EXPECT_GE(seen[i].severity, 1);
    EXPECT_LE(seen[i].severity, 7);
  }
}

constexpr uint64_t kSectors = 1u << 20;

// A RAID 1 (VD 0 on disks 0 and 1), a RAID 5 (VD 1 on disks 2-4), a global
// spare (disk 5) and a free disk (6), powered on with its events drained.
struct Fixture {
  Adapter a{0, qxsim::NodeKind::Character, {}};
  // A reference into the adapter above, so the adapter has to stay declared first: members are
  // initialised in declaration order.
  Storage& s = a.storage();
  Fixture() {
    // The whole layout is committed before power-on and so belongs to the state the adapter boots
    // with, not to the changes under test.
    s.batch([&] {
      for (uint16_t id = 0; id < 7; ++id) {
        qxsim::Disk d;
        d.id = id;
        d.sectors = kSectors;
        s.addDisk(d);
      }
      qxsim::VdSpec r1;
      r1.raidMode = 0x01;
      r1.disks = {0, 1};
      r1.memberSectors = kSectors / 2;
      s.createVd(r1);
      qxsim::VdSpec r5;
      r5.raidMode = 0x05;
      r5.disks = {2, 3, 4};
      r5.memberSectors = kSectors / 2;
      s.createVd(r5);
      s.setDiskRole(5, DiskRole::GlobalSpare);
    });
    a.powerOn();
    // Takes away the power-on event, and the next line empties the journal, so that tests can
    // compare both lists completely instead of searching in them.
    fetchAll(a);
    a.stateEvents().clearJournal();
  }
};

TEST(EventState, PowerOnReportsTheAdapterWithItsSerialAndNothingOfTheBootState) {
  qxsim::AdapterDescription d;
  d.serial = "QX7380A0000042";
  Adapter a(0, qxsim::NodeKind::Character, d);
  qxsim::Disk disk;
  disk.sectors = kSectors;
  a.storage().addDisk(disk);  // before power-on: part of the state it boots with
  // Set ahead of powerOn, because the power-on event takes its stamp from this clock.
  a.events().setClock(1800000000);
  a.powerOn();
  a.powerOn();  // once only
  const std::vector<Seen> seen = fetchAll(a);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].cls, 0);
  EXPECT_EQ(seen[0].code, 9);
  EXPECT_EQ(seen[0].stamp, 1800000000u);
  EXPECT_EQ(std::string(seen[0].sense.begin(), seen[0].sense.end()), "QX7380A0000042");
  const std::vector<qxsim::LoggedCommand> log = a.commandLog();
  ASSERT_FALSE(log.empty());
  // The initialiser sets byte 0 and leaves the other fifteen at zero, so the comparison covers the
  // whole command. It also shows that the fetch is the first command logged and that powerOn
  // logged none before it.
  const std::array<QX_U8, 16> fetch{QX_CDB_EVENT};
  EXPECT_EQ(log[0].cdb, fetch) << "F4 with bytes 1-15 zero";
}

// One row of the table: a change to the storage model and the full list of events it must raise.
// The name becomes part of the test name, so it has to be unique and made of letters, digits or
// underscores.
struct Case {
  const char* name;
  std::function<void(Storage&)> change;
  std::vector<Want> events;
};

class EventStateChange : public ::testing::TestWithParam<Case> {};

// Each row gets a fresh Fixture, so rows may break VDs or use up the free disk without affecting
// one another.
TEST_P(EventStateChange, RaisesWhatTheStateChangeMeans) {
  Fixture f;
  GetParam().change(f.s);
  expectEvents(fetchAll(f.a), GetParam().events);
}

void addDisk(Storage& s, uint16_t id) {
  qxsim::Disk d;
  d.id = id;
  d.sectors = kSectors;
  s.addDisk(d);
}

// The firmware's spare takeover as the engine makes it: the lost member's block goes, the spare's joins.
void spareTakesOver(Storage& s) {
  // One batch is one commit. The comparison then sees VD 0 before and after, and reports a
  // degraded VD, the spare's takeover and the rebuild start; committed step by step, the deletion
  // and the new VD would show up as changes of their own.
  s.batch([&] {
    s.setDiskRole(5, DiskRole::Free);
    s.deleteVd(0);
    qxsim::VdSpec r1;
    // The old number is reused on purpose: it is what makes the rebuilt array count as the same VD
    // 0 in the comparison.
    r1.id = 0;
    r1.raidMode = 0x01;
    r1.disks = {0, 5};
    r1.memberSectors = kSectors / 2;
    r1.status = qxsim::kVdRebuilding;
    s.createVd(r1);
    s.startVdActivity(0, qxsim::kActivityRebuild, 1000);
    // Names the disk being rebuilt. The row for this change expects event 2/59 on device 5 with P0
    // 5 and P1 0.
    s.updateVd(0, [](qxsim::Vd& v) { v.rebuildDisk = 5; });
  });
}

// Each expected event reads class, code, device, then P0 and P1 where they are not 0. Class 1 rows
// concern a VD and class 2 rows a disk, so the device is a VD number or a disk number accordingly.
const Case kCases[] = {
    {"PluggedIn", [](Storage& s) { addDisk(s, 7); }, {{2, 1, 7}}},
    {"FreeDiskUnplugged", [](Storage& s) { s.unplugDisk(6); }, {{2, 0, 6}}},
    {"MemberUnpluggedDegradesItsVd",
     [](Storage& s) {
       // Both changes land in one commit, and the disk's event is still expected ahead of the
       // VD's.
       s.batch([&] {
         s.unplugDisk(3);
         s.setVdStatus(1, qxsim::kVdDegraded);
       });
     },
     {{2, 0, 3}, {1, 4, 1}}},
    {"SetDown", [](Storage& s) { s.updateDisk(6, [](qxsim::Disk& d) { d.online = false; }); }, {{2, 2, 6}}},
    {"FailedRoleIsSetDown", [](Storage& s) { s.setDiskRole(6, DiskRole::Failed); }, {{2, 2, 6}}},
    {"SpareAssigned", [](Storage& s) { s.setDiskRole(6, DiskRole::GlobalSpare); }, {{2, 9, 6}}},
    {"SpareUnset", [](Storage& s) { s.setDiskRole(5, DiskRole::Free); }, {{2, 10, 5}}},
    {"FailedDiskFreed",
     [](Storage& s) {
       // Two separate commits, each compared with the state just before it. Inside one batch the
       // role would start and end as Free and there would be no difference to report.
       s.setDiskRole(6, DiskRole::Failed);
       s.setDiskRole(6, DiskRole::Free);
     },
     {{2, 2, 6}, {2, 54, 6}}},
    {"VdCreated",
     [](Storage& s) {
       // No number is given, so the VD takes the next one: 0 and 1 are in use, and the event names
       // device 2.
       qxsim::VdSpec v;
       v.raidMode = 0x00;
       v.disks = {6};
       s.createVd(v);
     },
     {{1, 2, 2}}},
    {"VdDeleted", [](Storage& s) { s.deleteVd(1); }, {{1, 3, 1}}},
    {"VdOfflineAndBack",
     [](Storage& s) {
       // Leaving the offline state is reported as 1/1 even though the VD comes back degraded; no
       // degraded event 1/4 is expected beside it.
       s.setVdStatus(1, qxsim::kVdOffline);
       s.setVdStatus(1, qxsim::kVdDegraded);
     },
     {{1, 0, 1}, {1, 1, 1}}},
    {"SpareTakesOver", spareTakesOver, {{1, 4, 0}, {2, 59, 5, 5, 0}, {1, 70, 0}}},
    {"RebuildPausedResumedAborted",
     [](Storage& s) {
       // State 2 pauses the activity (72) and state 3 resumes it (73). Setting the kind back to 0
       // while the work is unfinished counts as an abort (74).
       s.startVdActivity(1, qxsim::kActivityRebuild, 1000);
       s.updateVd(1, [](qxsim::Vd& v) { v.activity.state = 2; });
       s.updateVd(1, [](qxsim::Vd& v) { v.activity.state = 3; });
       s.startVdActivity(1, 0, 0);
     },
     {{1, 70, 1}, {1, 72, 1}, {1, 73, 1}, {1, 74, 1}}},
    {"ActivityFailsByItsState",
     [](Storage& s) {
       // State 7 marks a failure. The row allows one ending event, 87, so clearing the activity
       // afterwards must not add an abort as well.
       s.startVdActivity(1, qxsim::kBgaMigration, 1000);
       s.updateVd(1, [](qxsim::Vd& v) { v.activity.state = 7; });
       s.startVdActivity(1, 0, 0);
     },
     {{1, 80, 1}, {1, 87, 1}}},
    {"InitialisationKinds",
     [](Storage& s) {
       // The code depends on the kind of activity: a fast initialisation starts with 40 and a
       // background one with 50. Moving the background one from state 6 to state 8 then gives 58.
       s.updateVd(0, [](qxsim::Vd& v) { v.activity = qxsim::Activity{qxsim::kBgaFastInit, 6, 0, 0, 100}; });
       s.updateVd(1, [](qxsim::Vd& v) {
         v.activity = qxsim::Activity{qxsim::kBgaBackgroundInit, 6, 0, 0, 100};
       });
       s.updateVd(1, [](qxsim::Vd& v) {
         v.activity = qxsim::Activity{qxsim::kBgaBackgroundInit, 8, 0, 0, 100};
       });
     },
     {{1, 40, 0}, {1, 50, 1}, {1, 58, 1}}},
    {"CheckThenFix",
     [](Storage& s) {
       s.updateVd(1, [](qxsim::Vd& v) { v.activity = qxsim::Activity{qxsim::kBgaCheck, 6, 0, 0, 100}; });
       // The fix replaces the check directly, so this single commit raises two events: 24 closes
       // the check before 30 opens the fix.
       s.updateVd(1, [](qxsim::Vd& v) { v.activity = qxsim::Activity{qxsim::kBgaFix, 6, 0, 0, 100}; });
     },
     {{1, 20, 1}, {1, 24, 1}, {1, 30, 1}}},
    {"RebuildRunsToItsEnd",
     [](Storage& s) {
       s.startVdActivity(1, qxsim::kActivityRebuild, 10000);  // 10 % a second
       // One step of three seconds passes 10, 20 and 30 percent and raises an event for each ten.
       // The next two seconds add 40 and 50, and the last step runs past 100 and raises just the
       // end, 75.
       s.advanceClock(3);
       s.advanceClock(2);
       s.advanceClock(20);
     },
     {{1, 70, 1},
      {1, 76, 1, 10},
      {1, 76, 1, 20},
      {1, 76, 1, 30},
      {1, 76, 1, 40},
      {1, 76, 1, 50},
      {1, 75, 1}}},
    {"MediaPatrol",
     [](Storage& s) {
       // A rate of 25000 is 25 percent a second, so the first second reports 10 and 20. The three
       // seconds after the resume reach 100 exactly.
       s.startDiskActivity(6, 5, 25000);
       s.advanceClock(1);
       s.updateDisk(6, [](qxsim::Disk& d) { d.activity.state = 2; });
       s.updateDisk(6, [](qxsim::Disk& d) { d.activity.state = 3; });
       s.advanceClock(3);
     },
     // The step that ends it reports the end, not the tens it passed on the way.
     {{2, 17, 6}, {2, 23, 6, 10}, {2, 23, 6, 20}, {2, 19, 6}, {2, 20, 6}, {2, 22, 6}}},
    {"RefusedChangeRaisesNothing",
     [](Storage& s) {
       // Disk 0 is a member of VD 0 and cannot become a spare.
       EXPECT_THROW(s.setDiskRole(0, DiskRole::GlobalSpare), std::invalid_argument);
       // The disk added first in the batch is dropped along with the refused role change, so no
       // plug-in event for disk 9 appears.
       EXPECT_THROW(s.batch([&] {
         addDisk(s, 9);
         s.setDiskRole(0, DiskRole::GlobalSpare);
       }),
                    std::invalid_argument);
     },
     {}},
};

INSTANTIATE_TEST_SUITE_P(Changes, EventStateChange, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(EventState, TandrelEventsCarryTheirWord) {
  Fixture f;
  qxsim::VdSpec v;
  // This mode is what sets P3; the VD is otherwise created like the one in the VdCreated row.
  v.raidMode = 0x0A;
  v.disks = {6};
  f.s.createVd(v);
  const std::vector<Seen> seen = fetchAll(f.a);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, 2);
  EXPECT_EQ(seen[0].p3, 1u) << "P3 1 selects the Tandrel texts";
}

TEST(EventState, StampsFollowTheEmulatorClock) {
  Fixture f;
  f.a.events().setClock(2000000000);
  f.s.startVdActivity(1, qxsim::kActivityRebuild, 10000);
  // Four seconds at 10 percent each give four progress events after the start event, hence five in
  // all. Advancing the storage clock moves the event clock with it.
  f.s.advanceClock(4);
  const std::vector<Seen> seen = fetchAll(f.a);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].stamp, 2000000000u);
  EXPECT_EQ(seen[4].stamp, 2000000004u) << "the progress the clock made is stamped with the clock's new time";
  EXPECT_EQ(f.a.events().clock(), 2000000004u);
}

// Unplugging keeps a disk's record while a VD still holds it: the record can be looked up with its
// presence cleared, but it is left out of the id list and of the disk information records. Code
// that looks a disk up by number has to check presence too.
TEST(EventState, AnUnpluggedMemberLeavesTheDiskListButStaysInItsVd) {
  Fixture f;
  f.s.unplugDisk(1);
  const Storage::View v = f.s.view();
  EXPECT_EQ(v.diskIds(), (std::vector<uint16_t>{0, 2, 3, 4, 5, 6}));
  ASSERT_NE(v.vd(0), nullptr);
  EXPECT_EQ(v.vd(0)->blockIds.size(), 2u);
  ASSERT_NE(v.disk(1), nullptr);
  EXPECT_FALSE(v.disk(1)->present);
  EXPECT_EQ(f.s.hdInfoRecords().size(), 6u);
  f.s.unplugDisk(6);
  EXPECT_EQ(f.s.view().disk(6), nullptr) << "a disk no VD holds leaves the model";
}

// A journal entry holds the object, its number, the field, and the value before and after. The
// batch leaves one entry for each object it touched, in the same order as the events.
TEST(EventState, TheJournalKeepsEachChange) {
  using O = qxsim::StateChange::Object;
  Fixture f;
  f.s.batch([&] {
    f.s.unplugDisk(0);
    f.s.setVdStatus(0, qxsim::kVdDegraded);
  });
  f.s.setDiskRole(6, DiskRole::GlobalSpare);
  const std::vector<qxsim::StateChange> want = {
      {O::Disk, 0, "presence", 1, 0},
      {O::Vd, 0, "status", qxsim::kVdNormal, qxsim::kVdDegraded},
      {O::Disk, 6, "role", static_cast<int64_t>(DiskRole::Free), static_cast<int64_t>(DiskRole::GlobalSpare)},
  };
  EXPECT_EQ(f.a.stateEvents().journal(), want);
}

// F0 commands on the battery, with the events the change they make raises.
struct BatteryCase {
  const char* name;
  // The third byte is used just for sub-command 0x06, where it is the low byte of the lower bound;
  // the other rows leave it 0.
  std::vector<std::array<QX_U8, 3>> commands;  // sub-command, bytes 2 and 3..6 follow
  std::vector<QX_U16> codes;
};

class EventBattery : public ::testing::TestWithParam<BatteryCase> {};

TEST_P(EventBattery, RaisesTheBatteryEventsOfItsChange) {
  Adapter a(0, qxsim::NodeKind::Character, {});
  a.powerOn();
  // Drops the power-on event, which is of class 0 and would fail the class 9 check below.
  fetchAll(a);
  for (const auto& c : GetParam().commands) {
    QX_U8 cdb[16] = {QX_CDB_ADAPTER, c[0], c[1]};
    if (c[0] == 0x06) {
      // The bounds travel high byte first in bytes 3 to 6. A row value of 50 thus gives the range
      // 50 to 200, with bytes 3 and 5 left at zero.
      cdb[4] = c[2];  // lower bound (low byte; high byte 0)
      cdb[6] = 0xC8;  // upper bound 200
    }
    ASSERT_EQ(a.run(cdb, nullptr, 0, QX_DATA_OUT, qxsim::NodeKind::Character), 0) << GetParam().name;
  }
  std::vector<QX_U16> codes;
  for (const Seen& s : fetchAll(a)) {
    EXPECT_EQ(s.cls, 9);
    codes.push_back(s.code);
  }
  EXPECT_EQ(codes, GetParam().codes);
}

// The codes are those of all commands of a row together, in order. For the two bounds rows the
// change of the bounds comes first (34 or 33), then the reading that now lies outside them (22 or
// 27).
const BatteryCase kBatteryCases[] = {
    // A learn cycle: discharged to empty, then charged to full.
    {"LearnCycleThenCharge", {{0x07, 2, 0}, {0x07, 1, 0}}, {6, 16, 17, 18}},
    {"StopCharging", {{0x07, 3, 0}}, {30}},
    // Temperature bounds 50..200 put the battery's reading below them.
    {"TemperatureBounds", {{0x06, 2, 50}}, {34, 22}},
    {"VoltageBounds", {{0x06, 1, 10}}, {33, 27}},  // 10..200 mV: the reading is above them
    {"StatusOnlyRaisesNothing", {{0x0A, 3, 0}}, {}},
};

INSTANTIATE_TEST_SUITE_P(Commands, EventBattery, ::testing::ValuesIn(kBatteryCases),
                         [](const ::testing::TestParamInfo<BatteryCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(EventState, BatteryPresenceFollowsTheDescription) {
  Adapter a(0, qxsim::NodeKind::Character, {});
  a.powerOn();
  fetchAll(a);
  // Starts from the adapter's own description, so battery presence is the one field that differs
  // in the two updates. Each update is compared separately, which is why removal (1) and return
  // (0) are both seen.
  qxsim::AdapterDescription d = a.description();
  d.batteryPresent = false;
  a.setDescription(d);
  d.batteryPresent = true;
  a.setDescription(d);
  const std::vector<Seen> seen = fetchAll(a);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].code, 1);
  EXPECT_EQ(seen[1].code, 0);
}

// FD with the host-time block: inner A4 0F, byte 9 0x10, 16 data bytes.
std::vector<QX_U8> hostTimeBlock(uint64_t time) {
  std::vector<QX_U8> b(sizeof(Pass_Through_Cmd) + 16, 0);
  b[0] = 0xA4;
  b[1] = 0x0F;
  b[9] = 0x10;
  b[16] = 16;
  QX_U8* data = b.data() + sizeof(Pass_Through_Cmd);
  // The time is cut into three 16-bit words, highest word first, and each word is stored low byte
  // first. 0x5F5E1000 becomes the words 0000, 5F5E, 1000 and so the bytes 00 00 5E 5F 00 10 at
  // data bytes 4 to 9.
  const uint16_t parts[3] = {static_cast<uint16_t>(time >> 32), static_cast<uint16_t>(time >> 16),
                             static_cast<uint16_t>(time)};
  for (int i = 0; i < 3; ++i) {
    data[4 + 2 * i] = static_cast<QX_U8>(parts[i]);
    data[5 + 2 * i] = static_cast<QX_U8>(parts[i] >> 8);
  }
  return b;
}

TEST(EventHostTime, TheTimeBlockSetsTheAdapterClock) {
  Adapter a(0, qxsim::NodeKind::Character, {});
  std::vector<QX_U8> block = hostTimeBlock(0x5F5E1000);
  const std::vector<QX_U8> dataBytes(block.begin() + 24, block.begin() + 30);
  EXPECT_EQ(dataBytes, (std::vector<QX_U8>{0x00, 0x00, 0x5E, 0x5F, 0x00, 0x10}));
  const QX_U8 cdb[16] = {QX_CDB_COMMON};
  ASSERT_EQ(
      a.run(cdb, block.data(), static_cast<uint32_t>(block.size()), QX_DATA_OUT, qxsim::NodeKind::Character),
      0);
  EXPECT_EQ(a.events().clock(), 0x5F5E1000u);
  // The adapter was not powered on, so this event raised by hand is the one event pending, and its
  // stamp shows the clock the block has set.
  a.events().raise(9, 0, 6, 0);
  const std::vector<Seen> seen = fetchAll(a);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].stamp, 0x5F5E1000u);
  const std::vector<qxsim::LoggedCommand> log = a.commandLog();
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0].needed, QX_DATA_OUT);
  EXPECT_EQ(log[0].dataSent, hostTimeBlock(0x5F5E1000));
}

TEST(EventHostTime, TheLibrarysRecordIsTheOneTheFirmwareReads) {
  Adapter a(0, qxsim::NodeKind::Character, {});
  QX_U8 record[qx::kTimeSyncRecordSize];
  qx::buildTimeSyncRecord(1900000123u, record);
  // Compares the library's record with the one built by this test's own code, length included, so
  // a layout change on either side shows up here before the adapter is asked.
  EXPECT_EQ(std::vector<QX_U8>(record, record + sizeof record), hostTimeBlock(1900000123u));
  const QX_U8 cdb[16] = {QX_CDB_COMMON};
  ASSERT_EQ(a.run(cdb, record, sizeof record, QX_DATA_OUT, qxsim::NodeKind::Character), 0);
  EXPECT_EQ(a.events().clock(), 1900000123u);
}

struct RefusedTime {
  const char* name;
  // Receives a block, command and description that would be accepted together and changes one
  // thing about them.
  std::function<void(std::vector<QX_U8>& block, QX_U8* cdb, qxsim::AdapterDescription& d)> spoil;
};

class EventHostTimeRefused : public ::testing::TestWithParam<RefusedTime> {};

TEST_P(EventHostTimeRefused, LeavesTheClockAlone) {
  qxsim::AdapterDescription d;
  std::vector<QX_U8> block = hostTimeBlock(0x5F5E1000);
  QX_U8 cdb[16] = {QX_CDB_COMMON};
  // Has to run before the adapter is built, since the description it may alter is handed to the
  // constructor.
  GetParam().spoil(block, cdb, d);
  Adapter a(0, qxsim::NodeKind::Character, d);
  const QX_U32 before = a.events().clock();
  EXPECT_NE(
      a.run(cdb, block.data(), static_cast<uint32_t>(block.size()), QX_DATA_OUT, qxsim::NodeKind::Character),
      0);
  EXPECT_EQ(a.events().clock(), before);
}

// Length 17 claims one byte more than the 16 present. The short block is consistent in itself, but
// its 8 data bytes end before the time does at byte 9. Setting byte 24, the low byte of the
// highest word, makes the time 0x15F5E1000, which needs more than 32 bits.
const RefusedTime kRefusedTimes[] = {
    {"NoTimeSyncFeature", [](auto&, QX_U8*, auto& d) { d.advancedFeatures &= ~QX_ADV_TIME_SYNC; }},
    {"OtherCommandBytes", [](auto&, QX_U8* cdb, auto&) { cdb[3] = 1; }},
    {"DataLengthBeyondTheBuffer", [](auto& b, QX_U8*, auto&) { b[16] = 17; }},
    {"ShortData", [](auto& b, QX_U8*, auto&) { b.resize(sizeof(Pass_Through_Cmd) + 8), b[16] = 8; }},
    {"TimeBeyond32Bits", [](auto& b, QX_U8*, auto&) { b[24] = 1; }},
};

INSTANTIATE_TEST_SUITE_P(Blocks, EventHostTimeRefused, ::testing::ValuesIn(kRefusedTimes),
                         [](const ::testing::TestParamInfo<RefusedTime>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace event_state_test
