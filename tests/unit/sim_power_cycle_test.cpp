// The machine's power and disk controls of the emulated adapter: a power
// cycle, and disks unplugged and plugged in again by serial number, seen
// through the library's reads.
#include <gtest/gtest.h>

#include <qxapi/adapter.h>
#include <qxapi/event.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <qxsim/state_events.h>

#include "function/event/eventModule.h"
#include "function/thread/thread.h"
#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace sim_power_cycle_test {
namespace {

using qxsim::AdapterDescription;
using qxsim::Disk;
using qxsim::NodeKind;
using qxtest::listAll;
using qxtest::text;

// 2^20 = 1,048,576 sectors, the same for all eight disks that start() adds, so no case here
// depends on disk size.
constexpr uint64_t kSectors = 1u << 20;

// The library runs on one adapter with six free disks ("SER0" to "SER5") and a RAID 1 on two more
// ("SER6", "SER7"); the event worker never runs, so every event read is the test's.
class PowerControls : public qxtest::LibraryTest {
 protected:
  // The starter that refuses every thread has to be in place before start() initialises the
  // library, or a worker could read events ahead of drainEvents(). The one it replaces is kept for
  // TearDown().
  void SetUp() override {
    LibraryTest::SetUp();
    previous = qx::setThreadStarter([](std::thread&, std::function<void()>) { return false; });
    m.platform().makeDirectories("/tmp");
  }
  // The base class tears down first, while no thread can be started yet. The disk setting triggers
  // and the thread starter outlive the fixture, so both are put back here or they would leak into
  // the next test.
  void TearDown() override {
    LibraryTest::TearDown();
    qx::diskSettingTriggers() = {};
    qx::setThreadStarter(previous);
  }

  // @cacheOff: the disks whose drives come with their write cache off.
  qxsim::Adapter& start(AdapterDescription d = {}, std::vector<uint16_t> cacheOff = {}) {
    qxsim::Adapter& a = m.addAdapter(NodeKind::Character, d);
    // The eight disks and the mirror built on two of them go into the model as one batch, before
    // the adapter is powered on.
    a.storage().batch([&] {
      for (uint16_t id = 0; id < 8; ++id) {
        Disk disk;
        disk.id = id;
        disk.link.parentPhys = {static_cast<uint8_t>(id)};
        disk.sectors = kSectors;
        disk.serial = "SER" + std::to_string(id);
        // True unless the ID is listed: with {1, 4} only disks 1 and 4 start with the cache off.
        // This is the drive's default, which a power cycle or a replug brings back.
        disk.writeCache = std::find(cacheOff.begin(), cacheOff.end(), id) == cacheOff.end();
        a.storage().addDisk(disk);
      }
      qxsim::VdSpec mirror;
      mirror.raidMode = 0x01;
      mirror.disks = {6, 7};
      a.storage().createVd(mirror);
    });
    a.powerOn();
    EXPECT_EQ(QX_API_Initialize(), 0);
    // The events of the start-up are read and dropped, so that a later drainEvents() returns just
    // what the test itself caused. The command log is cleared for the same reason.
    drainEvents();
    a.clearCommandLog();
    return a;
  }

  // The record is filled with a fixed pattern before the read. A byte the library leaves unwritten
  // is then equal in two snapshots, which lets a test compare whole records with memcmp.
  static Adapter_Config_V2 config() {
    Adapter_Config_V2 c;
    std::memset(&c, 0xEE, sizeof c);
    QX_U8 count = 0;
    EXPECT_EQ(QX_Adapter_GetConfig(0, &count, &c), QX_STATUS_SUCCESS);
    return c;
  }

  // Reads the current record first and changes two fields, so the rest is written back as it was.
  // The second rate is one higher than the first (40 gives 41), which would show up a mix-up of
  // the two fields.
  static void setRebuildRate(QX_U8 rate) {
    Adapter_Config_V2 c = config();
    c.RebuildRate = rate;
    c.BGARate = static_cast<QX_U8>(rate + 1);
    ASSERT_EQ(QX_Adapter_SetConfig(0, &c), QX_STATUS_SUCCESS);
  }

  // Each disk's write cache as QX_PD_GetConfig reports it, by ID.
  static std::map<QX_U16, bool> writeCaches() {
    auto listed = listAll<HD_CONFIG>(QX_PD_GetConfig, 0, 32);
    EXPECT_EQ(listed.status, QX_STATUS_SUCCESS);
    std::map<QX_U16, bool> out;
    for (const HD_CONFIG& c : listed.records) {
      QX_U16 id;
      // Copied by offset with memcpy, which works whatever the alignment of the field inside the
      // record.
      std::memcpy(&id, reinterpret_cast<const QX_U8*>(&c) + offsetof(HD_CONFIG, HDID), sizeof id);
      out[id] = c.WriteCacheOn != 0;
    }
    return out;
  }

  // The record is zeroed apart from WriteCacheOn, so every other setting is sent as 0. A failed
  // ASSERT leaves this helper only; the calling test runs on.
  static void setWriteCache(QX_U16 id, bool on) {
    HD_CONFIG c{};
    c.WriteCacheOn = on ? 1 : 0;
    ASSERT_EQ(QX_PD_SetConfig(0, id, &c), QX_STATUS_SUCCESS);
  }

  // The serial number of every listed disk, by ID.
  static std::map<QX_U16, std::string> disks() {
    auto listed = listAll<HD_Info>(QX_PD_GetHDInfo, 0, 16);
    EXPECT_EQ(listed.status, QX_STATUS_SUCCESS);
    std::map<QX_U16, std::string> out;
    for (const HD_Info& d : listed.records) {
      QX_U16 id;
      // The ID sits three levels down, at Link, Self, DevID, so the three offsets are added up.
      std::memcpy(&id,
                  reinterpret_cast<const QX_U8*>(&d) + offsetof(HD_Info, Link) + offsetof(Link_Entity, Self) +
                      offsetof(Link_Endpoint, DevID),
                  sizeof id);
      out[id] = text(d.SerialNo, sizeof d.SerialNo);
    }
    return out;
  }

  // Flushes, then reads batches of eight until one comes back short: ten events take two reads (8
  // and 2), eight events also take two (8 and 0). n is set to 0 before each read, so a failing
  // read that does not touch it ends the loop.
  static std::vector<Event> drainEvents() {
    std::vector<Event> out;
    EXPECT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
    for (;;) {
      Event batch[8];
      QX_U8 n = 0;
      EXPECT_EQ(QX_EVT_GetEvent(0, 8, &n, batch), QX_STATUS_SUCCESS);
      out.insert(out.end(), batch, batch + n);
      if (n < 8) return out;
    }
  }

  // The class 2 disk events (0x20000 unplugged, 0x20001 plugged in, ...) as (event ID, device).
  static std::vector<std::pair<uint32_t, QX_U16>> diskEvents() {
    std::vector<std::pair<uint32_t, QX_U16>> out;
    // Class and code are joined into one number: class 2 with code 0x10 gives 0x20010. The whole
    // queue is drained, so events of other classes are lost to later reads.
    for (const Event& e : drainEvents())
      if (e.Class == 2) out.emplace_back(uint32_t{e.Class} << 16 | e.Code, e.DeviceID);
    return out;
  }

  // The starter that was active before SetUp(), put back by TearDown().
  qx::ThreadStarter previous;
};

// ---- Power cycle ----

struct CycleCase {
  std::string what;
  uint32_t advancedFeatures;
  uint8_t features;
  uint16_t deviceId;
  // Whether the changed rates survive the power cycle; if not, the whole record must equal the
  // factory one.
  bool keepsConfiguration;
};

class PowerCycleConfiguration : public PowerControls, public ::testing::WithParamInterface<CycleCase> {};

// Takes a snapshot of the factory record, changes the rates, cycles the power and reads again. The
// library stays initialised throughout, so the second read also shows that it serves no stale
// copy.
TEST_P(PowerCycleConfiguration, HostKeptSettingsReturnToTheFactoryOnes) {
  const CycleCase& c = GetParam();
  AdapterDescription d;
  d.advancedFeatures = c.advancedFeatures;
  d.features = c.features;
  d.deviceId = c.deviceId;
  qxsim::Adapter& a = start(d);
  const Adapter_Config_V2 factory = config();
  // If the factory rate were 40 already, a kept and a lost setting would look the same.
  ASSERT_NE(factory.RebuildRate, 40);
  setRebuildRate(40);
  a.powerCycle();
  const Adapter_Config_V2 after = config();
  if (c.keepsConfiguration) {
    EXPECT_EQ(after.RebuildRate, 40);
    EXPECT_EQ(after.BGARate, 41);
  } else {
    EXPECT_EQ(std::memcmp(&after, &factory, sizeof after), 0) << "every field as the adapter was made";
  }
}

const uint32_t kDefaultAdvanced = AdapterDescription{}.advancedFeatures;

// The outcome turns on QX_ADV_OWN_SETTINGS: the three rows that add it keep their configuration,
// the five that do not lose it. The feature byte, the device ID and QX_ADV_ADAPTER_SETTINGS vary
// across both groups to show that they do not decide it.
INSTANTIATE_TEST_SUITE_P(
    Adapters, PowerCycleConfiguration,
    ::testing::Values(
        CycleCase{"host kept rebuild rate bit", kDefaultAdvanced, 0x01, 0x7380, false},
        CycleCase{"host kept every rate bit", kDefaultAdvanced, 0x7F, 0x7380, false},
        CycleCase{"host kept no rate bit", kDefaultAdvanced, 0x00, 0x7380, false},
        CycleCase{"host kept at device 6400", kDefaultAdvanced, 0x01, 0x6400, false},
        CycleCase{"host kept without adapter settings bit", kDefaultAdvanced | QX_ADV_ADAPTER_SETTINGS, 0x01,
                  0x6401, false},
        CycleCase{"own settings", kDefaultAdvanced | QX_ADV_OWN_SETTINGS, 0x01, 0x7380, true},
        CycleCase{"own settings at device 6400", kDefaultAdvanced | QX_ADV_OWN_SETTINGS, 0x20, 0x6400, true},
        CycleCase{"own and adapter settings",
                  kDefaultAdvanced | QX_ADV_OWN_SETTINGS | QX_ADV_ADAPTER_SETTINGS, 0x6F, 0x6401, true}),
    qxtest::NamedByWhat{});

// Switches one drive off that defaults to on, one on that defaults to off, and a mirror member
// off, so a reset that simply turned every cache on or off would fail.
TEST_F(PowerControls, PowerCycleReturnsEveryWriteCacheToTheDrivesDefault) {
  AdapterDescription own;
  own.advancedFeatures |=
      QX_ADV_OWN_SETTINGS;  // the disks' settings are the drives' whatever the adapter keeps
  qxsim::Adapter& a = start(own, {1, 4});
  setWriteCache(0, false);
  setWriteCache(1, true);
  setWriteCache(6, false);  // a VD member
  // Proves that the writes took effect; otherwise ignored writes would pass the comparison with
  // the defaults below.
  const std::map<QX_U16, bool> changed = writeCaches();
  EXPECT_FALSE(changed.at(0));
  EXPECT_TRUE(changed.at(1));
  a.powerCycle();
  const std::map<QX_U16, bool> after = writeCaches();
  const std::map<QX_U16, bool> defaults{{0, true},  {1, false}, {2, true}, {3, true},
                                        {4, false}, {5, true},  {6, true}, {7, true}};
  EXPECT_EQ(after, defaults);
}

// Takes snapshots of the model and the event stream on both sides of a power cycle. Unlike the
// settings, all of this must survive.
TEST_F(PowerControls, PowerCycleKeepsDisksBlocksVdsClockAndEventNumbers) {
  qxsim::Adapter& a = start();
  // A block that belongs to no VD, next to the two of the mirror.
  a.storage().addBlock(0, 0, 4096);
  const auto disksBefore = disks();
  const auto blocksBefore = a.storage().blockRecords();
  const auto vdsBefore = a.storage().ldInfoRecords();
  a.events().setClock(1800000000);
  a.events().raise(9, 6, 6, 0);
  const std::vector<Event> before = drainEvents();
  ASSERT_EQ(before.size(), 1u);

  a.powerCycle();
  // Raised after the cycle so its number can be compared: with N the last number before, the
  // adapter's own report gets N + 1 and this one N + 2. A restarted counter would break both
  // checks.
  a.events().raise(9, 7, 6, 0);
  const std::vector<Event> after = drainEvents();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].Class, 0);
  EXPECT_EQ(after[0].Code, 9) << "the adapter reports itself again";
  EXPECT_EQ(after[0].SequenceNo, before[0].SequenceNo + 1);
  EXPECT_EQ(after[1].SequenceNo, before[0].SequenceNo + 2);
  EXPECT_GE(after[1].TimeStamp, before[0].TimeStamp) << "the clock goes on";
  // The margin of 60 allows for a clock that moves on a little but catches one that jumps.
  EXPECT_LT(after[1].TimeStamp, before[0].TimeStamp + 60);

  EXPECT_EQ(disks(), disksBefore);
  const auto blocksAfter = a.storage().blockRecords();
  // The sizes must match before memcmp, which reads that many bytes from both buffers.
  ASSERT_EQ(blocksAfter.size(), blocksBefore.size());
  EXPECT_EQ(std::memcmp(blocksAfter.data(), blocksBefore.data(), blocksAfter.size() * sizeof blocksAfter[0]),
            0);
  const auto vdsAfter = a.storage().ldInfoRecords();
  ASSERT_EQ(vdsAfter.size(), 1u);
  EXPECT_EQ(std::memcmp(vdsAfter.data(), vdsBefore.data(), sizeof vdsAfter[0]), 0);
}

// A version waiting in flash becomes the running one at the power cycle. It is planted directly in
// the firmware state, so no download commands are needed.
TEST_F(PowerControls, PowerCyclePutsACommittedFirmwareImageInEffect) {
  qxsim::Adapter& a = start();
  a.withFirmware([](qxsim::FirmwareState& f) {
    f.flash.pendingFirmwareVersion = qxsim::CimVersion{6, 1, 0, 3};
  });
  a.powerCycle();
  const qxsim::CimVersion v = a.description().firmwareVersion;
  EXPECT_EQ(v.majorVersion, 6);
  EXPECT_EQ(v.buildNumber, 3);
}

// ---- Unplug and plug by serial number ----

TEST_F(PowerControls, ReturningDiskGetsANewIdItsDefaultCacheAndBothEvents) {
  qxsim::Adapter& a = start({}, {2});
  // The drive defaults to off, so turning its cache on makes the setting it leaves with differ
  // from the default it should return with.
  setWriteCache(2, true);
  EXPECT_EQ(diskEvents(), (std::vector<std::pair<uint32_t, QX_U16>>{{0x20010, 2}})) << "the cache change";
  // The check before this one has drained the cache event, so the final event list starts with the
  // unplug.
  ASSERT_TRUE(a.unplugDisk("SER2"));
  EXPECT_EQ(disks().count(2), 0u);
  EXPECT_EQ(a.unpluggedSerials(), std::vector<std::string>{"SER2"});
  const std::optional<uint16_t> id = a.plugDisk("SER2");
  ASSERT_TRUE(id);
  // ID 2 is the lowest free one; the returning disk never takes its old ID.
  EXPECT_EQ(*id, 8);
  EXPECT_EQ(disks().at(8), "SER2");
  EXPECT_EQ(disks().count(2), 0u);
  EXPECT_FALSE(writeCaches().at(8)) << "the drive's own default, not the setting it left with";
  const std::vector<std::pair<uint32_t, QX_U16>> expected{{0x20000, 2}, {0x20001, 8}};
  EXPECT_EQ(diskEvents(), expected);
  EXPECT_TRUE(a.unpluggedSerials().empty());
}

// Both members of the mirror leave and stay behind as absent members under their IDs: the first to
// return takes none of them.
TEST_F(PowerControls, ReturningDiskPassesOverTheIdsOfAbsentMembers) {
  qxsim::Adapter& a = start();
  ASSERT_TRUE(a.unplugDisk("SER6"));
  ASSERT_TRUE(a.unplugDisk("SER7"));
  ASSERT_TRUE(a.storage().disk(6) && a.storage().disk(7)) << "absent members keep their IDs";
  const std::optional<uint16_t> id = a.plugDisk("SER7");
  ASSERT_TRUE(id);
  // IDs 0 to 5 belong to present disks and 6 and 7 to the absent members, which makes 8 the lowest
  // one left.
  EXPECT_EQ(*id, 8);
  EXPECT_EQ(disks().at(8), "SER7");
}

struct RefusalCase {
  std::string what;
  std::vector<std::string> unplug;  // done first, each must succeed
  std::string serial;
  bool unplugs;  // unplugDisk(serial) succeeds
  bool plugs;    // then plugDisk(serial) succeeds
};

class UnplugRefusals : public PowerControls, public ::testing::WithParamInterface<RefusalCase> {};

// Each case runs the same order: the preparatory unplugs, an unplug of the serial, a plug, and a
// second plug. For the already unplugged SER3 the answers are refused, accepted, refused.
TEST_P(UnplugRefusals, OnlyPresentDisksLeaveAndOnlyUnpluggedOnesReturn) {
  const RefusalCase& c = GetParam();
  qxsim::Adapter& a = start();
  for (const std::string& s : c.unplug) ASSERT_TRUE(a.unplugDisk(s)) << s;
  const auto before = disks();
  EXPECT_EQ(a.unplugDisk(c.serial), c.unplugs);
  if (!c.unplugs) {
    EXPECT_EQ(disks(), before) << "a refused unplug changes nothing";
  }
  // A second snapshot, because a successful unplug has just changed the list.
  const auto listed = disks();
  EXPECT_EQ(a.plugDisk(c.serial).has_value(), c.plugs);
  if (!c.plugs) {
    EXPECT_EQ(disks(), listed) << "a refused plug changes nothing";
  }
  // Holds for every row: after a successful plug the disk is present again, and after a refused
  // one there was none to return.
  EXPECT_FALSE(a.plugDisk(c.serial)) << "a disk returns once";
}

// "SER" begins all eight serials, so its row fails if serials are matched by prefix instead of in
// full.
INSTANTIATE_TEST_SUITE_P(Serials, UnplugRefusals,
                         ::testing::Values(RefusalCase{"present disk", {}, "SER3", true, true},
                                           RefusalCase{"unknown serial", {}, "NOSUCH", false, false},
                                           RefusalCase{"prefix of a serial", {}, "SER", false, false},
                                           RefusalCase{"already unplugged", {"SER3"}, "SER3", false, true},
                                           RefusalCase{"empty serial", {}, "", false, false}),
                         qxtest::NamedByWhat{});

TEST_F(PowerControls, UnpluggedVdMemberStaysAbsentAndReturnsAsAFreeDisk) {
  qxsim::Adapter& a = start();
  ASSERT_TRUE(a.unplugDisk("SER6"));
  ASSERT_TRUE(a.storage().disk(6));
  EXPECT_FALSE(a.storage().disk(6)->present);
  EXPECT_EQ(a.storage().vd(0)->status, qxsim::kVdDegraded);
  const std::optional<uint16_t> id = a.plugDisk("SER6");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 8);
  // A returning member is not put back into its VD and no rebuild starts by itself; it comes in as
  // a new disk.
  EXPECT_EQ(a.storage().roleOf(8), qxsim::DiskRole::Free);
  // Still the mirror's original two blocks: the absent member's is kept and none has been made on
  // disk 8.
  EXPECT_TRUE(a.storage().blocks().size() == 2 && a.storage().vd(0)->status == qxsim::kVdDegraded)
      << "the VD still misses its member";
  EXPECT_EQ(disks().at(8), "SER6");
}

// The firmware's state of a disk (its sectors, bad-block list) goes with it: another disk that takes the
// ID it left starts clean, and the disk finds its own under its new ID.
TEST_F(PowerControls, FirmwareStateOfADiskFollowsItsSerialNotItsId) {
  qxsim::Adapter& a = start();
  // The record is the marker: firmware state is looked up by disk ID, so where it turns up later
  // shows which disk it went with.
  a.withFirmware([](qxsim::FirmwareState& f) { f.disks[2].rct.push_back(RCT_Record{}); });
  ASSERT_TRUE(a.unplugDisk("SER2"));
  ASSERT_TRUE(a.unplugDisk("SER5"));
  // IDs 2 and 5 are both free. SER5 may not have its own old one back and gets 2, which leaves 5
  // for SER2; the two disks have swapped IDs.
  ASSERT_EQ(a.plugDisk("SER5"), std::optional<uint16_t>(2));
  EXPECT_EQ(a.withFirmware([](qxsim::FirmwareState& f) { return f.disks[2].rct.size(); }), 0u);
  ASSERT_EQ(a.plugDisk("SER2"), std::optional<uint16_t>(5));
  EXPECT_EQ(a.withFirmware([](qxsim::FirmwareState& f) { return f.disks[5].rct.size(); }), 1u);
  EXPECT_EQ(disks().at(2), "SER5");
  EXPECT_EQ(disks().at(5), "SER2");
}

// An unknown ID and a disk already gone are both refused. The disk taken out by ID 4 then answers
// to its serial and gets 8, since its old ID is passed over.
TEST_F(PowerControls, UnplugByIdParksTheDiskForAPlugBySerial) {
  qxsim::Adapter& a = start();
  EXPECT_FALSE(a.unplugDiskById(40));
  ASSERT_TRUE(a.unplugDiskById(4));
  EXPECT_FALSE(a.unplugDiskById(4));
  EXPECT_EQ(a.plugDisk("SER4"), std::optional<uint16_t>(8));
}

}  // namespace
}  // namespace sim_power_cycle_test
