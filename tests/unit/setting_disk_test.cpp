// Disk settings kept on the host: the shared table its first holder builds
// from the disks and the settings file, the entries the triggers and the
// write cache change mark, and what a patrol pass does with them.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "function/configFile/configFile.h"
#include "function/setting/diskSetting.h"
#include "helpers/multiprocess.h"
#include "support/settings_text.h"
#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace setting_disk_test {
namespace {

using qxtest::keyLine;

// A disk section as the library writes it.
std::string pdSection(const std::string& id, unsigned cache, unsigned speed) {
  // There is no line break at the end, so tests can both join sections with "\n\n" and search for
  // one as a piece of the file. The search covers both values together, because the keys stand in
  // a fixed order.
  return "[PD-" + id + "]\n" + keyLine("WriteCache", cache) + "\n" + keyLine("DriveSpeed", speed);
}

std::string serialOf(const qx::Disk_Setting& e) {
  // A serial of twenty characters fills the field and leaves no room for a terminator, so the
  // length is bounded by 20.
  return std::string(reinterpret_cast<const char*>(e.SerialNo),
                     strnlen(reinterpret_cast<const char*>(e.SerialNo), 20));
}

class DiskSettings : public qxtest::StorageTest {
 protected:
  // The defaults, cache on and speed 3, stand for a drive fresh from power-up; tests tell a
  // restored disk by its departure from them.
  static qxsim::Disk named(QX_U16 id, const std::string& serial, bool cache = true, QX_U8 speed = 3) {
    qxsim::Disk d = disk(id, 1ull << 24);
    d.serial = serial;
    d.writeCache = cache;
    d.driveSpeed = speed;
    return d;
  }
  void writeSettings(const std::string& text) { m.platform().writeFile(qx::ConfigFile::kFileName, text); }
  std::string settings() { return m.platform().readFile(qx::ConfigFile::kFileName); }
  // Pass the escaped form of the serial. The closing bracket is part of the search, so WD does not
  // match [PD-WD%20AAA].
  bool hasSection(const std::string& id) { return settings().find("[PD-" + id + "]") != std::string::npos; }

  qx::PDSettingFunctionModule* module() { return qx::PDSettingManagement_getInstance(adapter(0)); }
  // Starts the library and keeps the patrol worker from running, so a test's own pass is the only one.
  void startQuiet() {
    // The table is built during this call, so disks and settings file have to be in place
    // beforehand.
    ASSERT_EQ(QX_API_Initialize(), 0);
    ASSERT_NE(module(), nullptr);
    ASSERT_TRUE(module()->m_Thread);
    module()->m_Thread->pause();
    module()->m_Thread->waitForPeriods(1);
    // Building the table sends commands of its own; they are dropped so that a test counts what
    // follows.
    a().clearCommandLog();
  }
  // The entries in use, in table order.
  std::vector<qx::Disk_Setting> used() {
    // The entries are copied, so the result is a snapshot: a test has to call this again to see
    // what a later pass or trigger has changed.
    std::vector<qx::Disk_Setting> out;
    for (const auto& e : module()->entries())
      if (e.Level == qx::kDiskSettingInUse) out.push_back(e);
    return out;
  }
  // The pointer leads into the vector passed in. With a temporary, as in entryOf(used(), ...), it
  // is good only until the end of that expression. It is null when no entry has the serial.
  const qx::Disk_Setting* entryOf(const std::vector<qx::Disk_Setting>& all, const std::string& serial) {
    for (const auto& e : all)
      if (serialOf(e) == serial) return &e;
    return nullptr;
  }
  // The write cache changes sent: (disk ID, CDB byte 4, the record's DriveSpeed).
  std::vector<std::array<unsigned, 3>> cacheWrites() {
    std::vector<std::array<unsigned, 3>> out;
    for (const auto& c : a().commandLog()) {
      if (c.cdb[0] != QX_CDB_PD || c.cdb[1] != 0x04) continue;
      HD_CONFIG r{};
      // The record starts out zeroed, so a command with too little data is still listed, with a
      // speed of 0, and makes the comparison fail.
      if (c.dataSent.size() >= sizeof r) std::memcpy(&r, c.dataSent.data(), sizeof r);
      out.push_back({unsigned(c.cdb[2] | c.cdb[3] << 8), c.cdb[4], r.DriveSpeed});
    }
    return out;
  }
  bool cacheOf(QX_U16 id) { return storage().disk(id)->writeCache; }
  static HD_CONFIG cacheConfig(bool on, QX_U8 speed = 3) {
    HD_CONFIG c{};
    c.WriteCacheOn = on ? 1 : 0;
    c.DriveSpeed = speed;
    return c;
  }
};

struct SizeCase {
  const char* what;
  QX_U16 maxHD;
  QX_U16 entries;
};

// An entry takes 32 bytes, so 4096 bytes hold 128 of them. An adapter for 16 disks gets 512 bytes,
// and one for 200 is cut to the 128 that fit.
const SizeCase kSizes[] = {
    {"16 disks give 16 entries", 16, 16},
    {"128 disks give 128 entries", 128, 128},
    {"200 disks give 128 entries", 200, 128},
};

class DiskTableSize : public DiskSettings, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DiskTableSize, FitsTheBlockInto4096Bytes) {
  qxsim::AdapterDescription d;
  d.maxHDExt = GetParam().maxHD;
  add(d);
  ASSERT_EQ(QX_API_Initialize(), 0);
  ASSERT_NE(module(), nullptr);
  EXPECT_EQ(module()->m_size, GetParam().entries);
  ASSERT_TRUE(module()->m_shareMemory);
  EXPECT_EQ(module()->m_shareMemory->size(), GetParam().entries * 32u);
  EXPECT_EQ(module()->m_shareMemory->name(), "diskPatrolCache0");
}

INSTANTIATE_TEST_SUITE_P(MaxHD, DiskTableSize, ::testing::ValuesIn(kSizes), qxtest::NamedByWhat{});

struct PageCase {
  const char* what;
  QX_U16 maxBufferKiB;
  QX_U16 page;
};

const PageCase kPages[] = {
    {"4 KiB give pages of 16", 4, 16},
};

class DiskTablePages : public DiskSettings, public ::testing::WithParamInterface<PageCase> {};

TEST_P(DiskTablePages, WalksTheDisksAsManyAsTheBufferHolds) {
  qxsim::AdapterDescription d;
  d.maxBufferSize = GetParam().maxBufferKiB;
  d.maxHDExt = 40;
  add(d);
  // Twenty disks do not fit into one page of 16, so the last four are recorded only if the walk
  // goes on to a second page.
  for (QX_U16 id = 0; id < 20; ++id) storage().addDisk(named(id, "PAGE" + std::to_string(id)));
  ASSERT_EQ(QX_API_Initialize(), 0);
  std::vector<RequestHeader> lists;
  for (const auto& c : a().commandLog()) {
    if (c.cdb[0] != QX_CDB_PD || c.cdb[1] != 0x09 || c.dataSent.size() < sizeof(RequestHeader)) continue;
    RequestHeader h;
    std::memcpy(&h, c.dataSent.data(), sizeof h);
    // The same command also serves other kinds of request, so the type in the header picks out the
    // steps of the walk.
    if (h.requestType == QX_REQUEST_LIST) lists.push_back(h);
  }
  // The checks below read the first element, so the test has to stop here when no list was
  // requested.
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists[0].startingIndexOrId, 0);
  EXPECT_EQ(lists[0].numRequested, GetParam().page);
  EXPECT_EQ(used().size(), 20u) << "every disk recorded, page after page";
}

INSTANTIATE_TEST_SUITE_P(MaxBufferSize, DiskTablePages, ::testing::ValuesIn(kPages), qxtest::NamedByWhat{});

struct IdCase {
  const char* what;
  std::string serial;
  std::string id;
};

// Blanks around a serial are dropped and those inside become %20. A closing bracket or an equals
// sign would break the syntax of the settings file. The percent sign is escaped as well, so that a
// serial containing the characters %20 cannot end up with the same name as one containing a blank.
const IdCase kIds[] = {
    {"plain", "QXS100001", "QXS100001"},
    {"blanks around", "  WD-1234  ", "WD-1234"},
    {"inner blank", "WD ABC 12", "WD%20ABC%2012"},
    {"bracket", "AB]CD", "AB%5DCD"},
    {"percent and equals", "A%B=C", "A%25B%3DC"},
    {"dot and underscore", "a.b_c", "a.b_c"},
    {"twenty characters", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"},
    {"all blank", "    ", ""},
};

class DiskSettingId : public ::testing::TestWithParam<IdCase> {};

TEST_P(DiskSettingId, EscapesEveryByteOutsideTheSafeSet) {
  // The field has a fixed size and no terminator. Short serials are padded with zero bytes, 11 of
  // them for QXS100001, and these must not appear in the result.
  QX_U8 serial[20] = {};
  std::memcpy(serial, GetParam().serial.data(), std::min<size_t>(20, GetParam().serial.size()));
  EXPECT_EQ(qx::inter_DiskSettingId(serial), GetParam().id);
}

INSTANTIATE_TEST_SUITE_P(Serials, DiskSettingId, ::testing::ValuesIn(kIds), qxtest::NamedByWhat{});

TEST_F(DiskSettings, FirstHolderPutsTheRememberedSettingsOnTheDisks) {
  add();
  storage().addDisk(named(1, "REMEMBERED", true, 3));
  storage().addDisk(named(2, "SPEEDONLY", true, 3));
  storage().addDisk(named(3, "NEWCOMER", false, 2));
  // The first disk differs from its section in cache and speed, the second in speed alone, and the
  // third has no section at all.
  writeSettings(pdSection("REMEMBERED", 0, 1) + "\n\n" + pdSection("SPEEDONLY", 1, 1));
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_FALSE(cacheOf(1)) << "the remembered write cache";
  EXPECT_TRUE(cacheOf(2));
  EXPECT_FALSE(cacheOf(3));
  // One change sent, the whole record with the remembered speed; a speed difference alone sends nothing.
  EXPECT_EQ(cacheWrites(), (std::vector<std::array<unsigned, 3>>{{1, 0, 1}}));

  const auto all = used();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].WriteCacheOn, 0);
  // The table takes the speed from the file although the disk reports 3; the disk's own speed
  // counts only where nothing is remembered, as for the third disk.
  EXPECT_EQ(all[0].DriveSpeed, 1);
  EXPECT_EQ(all[1].DriveSpeed, 1);
  EXPECT_EQ(all[2].WriteCacheOn, 0);
  EXPECT_EQ(all[2].DriveSpeed, 2);
  for (const auto& e : all) {
    EXPECT_EQ(e.adapterID, 0);
    EXPECT_EQ(e.Status, qx::kDiskSettingIdle);
  }
  EXPECT_EQ(all[2].DiskID, 3);
  EXPECT_NE(settings().find(pdSection("NEWCOMER", 0, 2)), std::string::npos) << "a new disk's current values";
}

TEST_F(DiskSettings, BlankSerialIsNeverRecorded) {
  add();
  storage().addDisk(named(1, "    "));
  storage().addDisk(named(2, "KEPT"));
  ASSERT_EQ(QX_API_Initialize(), 0);
  // The escaped form of a blank serial is empty, so several such disks would share one section.
  // They are left out of both the table and the file.
  const auto all = used();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(serialOf(all[0]), "KEPT");
  EXPECT_EQ(settings().find("[PD-]"), std::string::npos);
  // The plug trigger has to apply the same rule as the table build, so the count stays at one.
  module()->newDiskSetting(1);
  EXPECT_EQ(used().size(), 1u);
}

TEST_F(DiskSettings, SerialsSharingTheirFirstWordKeepTheirOwnValues) {
  add();
  storage().addDisk(named(1, "WD AAA", true));
  storage().addDisk(named(2, "WD BBB", true));
  // The third section bears just the first word and would give speed 1. Both disks have sections
  // under their full serial, so their speeds stay 3 and 2 and the shared one is not used.
  writeSettings(pdSection("WD%20AAA", 0, 3) + "\n\n" + pdSection("WD%20BBB", 1, 2) + "\n\n" +
                pdSection("WD", 0, 1));
  startQuiet();
  EXPECT_FALSE(cacheOf(1));
  EXPECT_TRUE(cacheOf(2));
  const auto all = used();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(entryOf(all, "WD AAA")->DriveSpeed, 3);
  EXPECT_EQ(entryOf(all, "WD BBB")->DriveSpeed, 2);
}

TEST_F(DiskSettings, OldFirstWordSectionIsTakenOverOnceWhenNoOtherDiskSharesIt) {
  add();
  storage().addDisk(named(1, "ST 9876", true, 3));
  const std::string old = pdSection("ST", 0, 1);
  writeSettings(old);
  startQuiet();
  EXPECT_FALSE(cacheOf(1));
  // The old section stays where it is, and its values 0 and 1 are copied to a new section under
  // the full escaped serial.
  EXPECT_EQ(settings(), old + "\n\n[Filter-]\n\n" + pdSection("ST%209876", 0, 1) + "\n\n[CONTROLL-0]");
  ASSERT_EQ(QX_API_Finalize(), 0);
  // The new section now answers; the old one is read no more.
  writeSettings(pdSection("ST", 1, 3) + "\n\n[Filter-]\n\n" + pdSection("ST%209876", 0, 1));
  storage().updateDisk(1, [](qxsim::Disk& d) { d.writeCache = true; });
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_FALSE(cacheOf(1));
}

TEST_F(DiskSettings, OldFirstWordSectionSharedByTwoDisksIsLeftAlone) {
  add();
  qxsim::Adapter& second = m.addAdapter(qxsim::NodeKind::Character);
  storage().addDisk(named(1, "ST 1111", true, 3));
  // The second disk hangs on another adapter, so the search for disks with the same first word has
  // to look beyond the adapter whose table is being built.
  second.storage().addDisk(named(1, "ST 2222", true, 3));
  writeSettings(pdSection("ST", 0, 1));
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_TRUE(cacheOf(1)) << "another adapter's disk may own the old section";
  // The new section records the disk's present values, 1 and 3, and not the 0 and 1 of the
  // disputed section.
  EXPECT_NE(settings().find(pdSection("ST%201111", 1, 3)), std::string::npos) << settings();
}

TEST_F(DiskSettings, BracketInASerialRoundTripsAndStartsLeaveTheFileAsItIs) {
  add();
  storage().addDisk(named(1, "AB]CD", true, 3));
  storage().addDisk(named(2, "PLAIN", true, 3));
  ASSERT_EQ(QX_API_Initialize(), 0);
  ASSERT_TRUE(hasSection("AB%5DCD"));
  HD_CONFIG off = cacheConfig(false);
  ASSERT_EQ(QX_PD_SetConfig(0, 1, &off), 0);
  ASSERT_EQ(QX_API_Finalize(), 0);
  const std::string once = settings();
  for (int run = 0; run < 3; ++run) {
    // Switching the cache back on makes each start restore it again, which works only if the
    // escaped name is found when the file is read.
    storage().updateDisk(1, [](qxsim::Disk& d) { d.writeCache = true; });
    ASSERT_EQ(QX_API_Initialize(), 0);
    EXPECT_FALSE(cacheOf(1)) << "run " << run;
    ASSERT_EQ(QX_API_Finalize(), 0);
    // A second section for the same disk, or a name escaped twice, would make the text grow from
    // run to run.
    EXPECT_EQ(settings(), once) << "run " << run;
  }
}

TEST_F(DiskSettings, ChangeIsSavedByThePatrolPass) {
  add();
  storage().addDisk(named(1, "CHANGED", true, 3));
  storage().addDisk(named(2, "OTHER", true, 3));
  startQuiet();
  HD_CONFIG off = cacheConfig(false, 2);
  ASSERT_EQ(QX_PD_SetConfig(0, 1, &off), 0);
  // The change reaches the table at once and marks the entry to be saved; the file follows only
  // with the pass. The snapshot is taken in between to show that state.
  auto all = used();
  EXPECT_EQ(entryOf(all, "CHANGED")->Status, qx::kDiskSettingSave);
  EXPECT_EQ(entryOf(all, "CHANGED")->WriteCacheOn, 0);
  EXPECT_EQ(entryOf(all, "OTHER")->Status, qx::kDiskSettingIdle);
  EXPECT_EQ(settings().find(pdSection("CHANGED", 0, 2)), std::string::npos);

  qx::DiskStatusPatrol(module());
  EXPECT_NE(settings().find(pdSection("CHANGED", 0, 2)), std::string::npos) << settings();
  EXPECT_EQ(entryOf(used(), "CHANGED")->Status, qx::kDiskSettingIdle);
}

// The table build reads the file once and writes it once, whatever the number of disks, and not at all
// when it holds every disk already; a patrol pass saves all its changes in one write.
TEST_F(DiskSettings, TheFileIsWrittenOnceAStepAndOnlyWhenABytesChanges) {
  add();
  storage().addDisk(named(1, "KNOWN", true, 3));
  storage().addDisk(named(2, "SPEEDLESS", false, 3));
  storage().addDisk(named(3, "NEW1", true, 2));
  storage().addDisk(named(4, "NEW2", true, 1));
  // The second section has no speed, so the disk's own 3 is added to it, while the remembered
  // cache value 1 wins over the disk's 0.
  writeSettings(pdSection("KNOWN", 0, 1) + "\n\n[PD-SPEEDLESS]\n" + keyLine("WriteCache", 1));
  auto changes = [&] { return m.platform().fileChanges(qx::ConfigFile::kFileName); };
  startQuiet();
  ASSERT_EQ(QX_API_Finalize(), 0);
  const std::string written = settings();
  // Sections that were there keep their place and are completed there; new ones are appended
  // behind [Filter-] in the order of the disks.
  EXPECT_EQ(written, pdSection("KNOWN", 0, 1) + "\n\n" + pdSection("SPEEDLESS", 1, 3) + "\n\n[Filter-]\n\n" +
                         pdSection("NEW1", 1, 2) + "\n\n" + pdSection("NEW2", 1, 1) + "\n\n[CONTROLL-0]");
  const size_t once = changes();

  // The file holds every disk now: a start reads it and leaves it as it is.
  startQuiet();
  ASSERT_EQ(QX_API_Finalize(), 0);
  EXPECT_EQ(changes(), once);
  EXPECT_EQ(settings(), written);

  startQuiet();
  HD_CONFIG off = cacheConfig(false, 2);
  ASSERT_EQ(QX_PD_SetConfig(0, 3, &off), 0);
  ASSERT_EQ(QX_PD_SetConfig(0, 4, &off), 0);
  // The count is taken after both changes, so the difference of one belongs to the pass alone,
  // although it saves two disks.
  const size_t beforePass = changes();
  qx::DiskStatusPatrol(module());
  EXPECT_EQ(changes(), beforePass + 1) << "one write for the pass";
  EXPECT_NE(settings().find(pdSection("NEW1", 0, 2) + "\n\n" + pdSection("NEW2", 0, 2)), std::string::npos)
      << settings();
}

TEST_F(DiskSettings, ProcessEndingBeforeAnyPassSavesTheChange) {
  add();
  storage().addDisk(named(1, "SHORTLIVED", true, 3));
  startQuiet();
  HD_CONFIG off = cacheConfig(false);
  ASSERT_EQ(QX_PD_SetConfig(0, 1, &off), 0);
  // No pass has run since the change, so the shutdown itself has to write what is still marked to
  // be saved.
  ASSERT_EQ(QX_API_Finalize(), 0);
  EXPECT_NE(settings().find(pdSection("SHORTLIVED", 0, 3)), std::string::npos) << settings();
}

TEST_F(DiskSettings, ReturningDiskGetsItsSettingsBackUnderItsNewId) {
  add();
  storage().addDisk(named(1, "RETURNS", true, 3));
  storage().addDisk(named(2, "STAYS", true, 3));
  startQuiet();
  HD_CONFIG off = cacheConfig(false);
  ASSERT_EQ(QX_PD_SetConfig(0, 1, &off), 0);
  // The change is saved first, so that the entry is idle when the removal arrives.
  qx::DiskStatusPatrol(module());

  // The triggers are called by hand here, so the test needs no events and controls the state
  // before each step.
  module()->removeDiskSetting(1);
  EXPECT_EQ(entryOf(used(), "RETURNS")->Status, qx::kDiskSettingRemoved);
  storage().unplugDisk(1);
  storage().addDisk(named(7, "RETURNS", true, 3));
  // The call gets nothing but an ID, so the disk has to be attached already for its serial to be
  // read and matched to the removed entry.
  module()->newDiskSetting(7);
  auto all = used();
  ASSERT_EQ(all.size(), 2u) << "recognised by its serial";
  EXPECT_EQ(entryOf(all, "RETURNS")->Status, qx::kDiskSettingRestore);
  EXPECT_EQ(entryOf(all, "RETURNS")->DiskID, 7);

  a().clearCommandLog();
  qx::DiskStatusPatrol(module());
  // The command goes to the new ID 7 with cache 0 and speed 3, taken from the entry and not from
  // the disk, which came back with its cache on.
  EXPECT_EQ(cacheWrites(), (std::vector<std::array<unsigned, 3>>{{7, 0, 3}}));
  EXPECT_FALSE(cacheOf(7));
  // The restoring pass had a command to send; after one more pass, which finds the disk as
  // recorded, the entry must be idle.
  qx::DiskStatusPatrol(module());
  EXPECT_EQ(entryOf(used(), "RETURNS")->Status, qx::kDiskSettingIdle);

  // A later change made elsewhere (another host tool) is not reverted by the next pass.
  storage().updateDisk(7, [](qxsim::Disk& d) { d.writeCache = true; });
  a().clearCommandLog();
  qx::DiskStatusPatrol(module());
  // An idle entry is not compared with its disk. If it were, the pass would switch the cache off
  // again.
  EXPECT_TRUE(cacheWrites().empty());
  EXPECT_TRUE(cacheOf(7));
}

TEST_F(DiskSettings, RestoreThatNeedsNoSendIsClearedAfterOnePass) {
  add();
  storage().addDisk(named(1, "ALREADY", true, 3));
  startQuiet();
  // This disk never left, yet a plug reported for it marks its entry for a restore all the same.
  module()->newDiskSetting(1);
  EXPECT_EQ(entryOf(used(), "ALREADY")->Status, qx::kDiskSettingRestore);
  qx::DiskStatusPatrol(module());
  EXPECT_EQ(entryOf(used(), "ALREADY")->Status, qx::kDiskSettingIdle);
  EXPECT_TRUE(cacheWrites().empty());
  a().clearCommandLog();
  qx::DiskStatusPatrol(module());
  EXPECT_TRUE(a().commandLog().empty()) << "an idle table reads no configuration";
}

TEST_F(DiskSettings, RemovedEntryKeepsItsValuesWhenAnotherDiskTakesItsId) {
  add();
  storage().addDisk(named(5, "FIRST", false, 3));
  startQuiet();
  module()->removeDiskSetting(5);
  storage().unplugDisk(5);
  storage().addDisk(named(5, "SECOND", true, 3));
  // Two entries now carry ID 5, one of them removed. Looking up an ID must pass over removed
  // entries, or the change below would overwrite the values kept for FIRST.
  module()->newDiskSetting(5);
  HD_CONFIG off = cacheConfig(false, 1);
  ASSERT_EQ(QX_PD_SetConfig(0, 5, &off), 0);
  module()->removeDiskSetting(5);
  const auto all = used();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(entryOf(all, "FIRST")->Status, qx::kDiskSettingRemoved);
  // FIRST still holds 0 and 3 from its own time under the ID, while the change to 0 and 1 went to
  // SECOND.
  EXPECT_EQ(entryOf(all, "FIRST")->WriteCacheOn, 0);
  EXPECT_EQ(entryOf(all, "FIRST")->DriveSpeed, 3);
  EXPECT_EQ(entryOf(all, "SECOND")->Status, qx::kDiskSettingRemoved) << "the second disk's own removal";
  EXPECT_EQ(entryOf(all, "SECOND")->WriteCacheOn, 0);
  EXPECT_EQ(entryOf(all, "SECOND")->DriveSpeed, 1);
}

TEST_F(DiskSettings, FullTableReusesARemovedDisksEntry) {
  qxsim::AdapterDescription d;
  d.maxHDExt = 2;
  add(d);
  storage().addDisk(named(0, "ONE"));
  storage().addDisk(named(1, "TWO"));
  startQuiet();
  ASSERT_EQ(module()->m_size, 2);
  storage().addDisk(named(2, "THREE"));
  module()->newDiskSetting(2);
  // Entries of disks that are present are never given up for a new one, so the third disk goes
  // without until a removal frees a place.
  EXPECT_EQ(entryOf(used(), "THREE"), nullptr) << "no room and nothing removed";
  module()->removeDiskSetting(0);
  module()->newDiskSetting(2);
  const auto all = used();
  ASSERT_EQ(all.size(), 2u);
  // The new disk takes over the first slot, so the values kept for ONE are gone from the table. It
  // starts idle, as its entry was filled from the disk itself and there is nothing to put back.
  EXPECT_EQ(serialOf(all[0]), "THREE");
  EXPECT_EQ(all[0].DiskID, 2);
  EXPECT_EQ(all[0].Status, qx::kDiskSettingIdle);
}

}  // namespace
}  // namespace setting_disk_test

namespace setting_disk_test {
namespace {

// The event fetch drives the table: an unplug marks the entry, a plug under a new ID brings the settings
// back.
class DiskTriggers : public DiskSettings {
 protected:
  void startPoweredQuiet() {
    a().powerOn();
    startQuiet();
  }
  // The disk leaves and comes back under @newId with the drive's default write cache.
  void replug(QX_U16 oldId, QX_U16 newId, const std::string& serial) {
    // The serial stays and the ID changes, with the unplug coming before the plug. Unlike the
    // tests that call the triggers directly, these leave it to the event fetch to tell the table.
    storage().unplugDisk(oldId);
    storage().addDisk(named(newId, serial, true, 3));
  }
};

TEST_F(DiskTriggers, FetchedUnplugAndPlugLetOnePassPutTheCacheBack) {
  add();
  storage().addDisk(named(1, "TRAVELS", true, 3));
  storage().addDisk(named(2, "STAYS", true, 3));
  startPoweredQuiet();
  HD_CONFIG off = cacheConfig(false);
  ASSERT_EQ(QX_PD_SetConfig(0, 1, &off), 0);
  // No pass has run since the change, so the value to put back lives in the table when the disk
  // leaves.
  replug(1, 9, "TRAVELS");
  // One fetch delivers both events. The entry goes through removal and ends up marked for a
  // restore under ID 9, ready for a single pass.
  ASSERT_EQ(QX_EVT_FlushEvent(0), 0);
  const auto all = used();
  EXPECT_EQ(entryOf(all, "TRAVELS")->Status, qx::kDiskSettingRestore);
  EXPECT_EQ(entryOf(all, "TRAVELS")->DiskID, 9);
  EXPECT_EQ(entryOf(all, "STAYS")->Status, qx::kDiskSettingIdle);

  a().clearCommandLog();
  qx::DiskStatusPatrol(module());
  EXPECT_EQ(cacheWrites(), (std::vector<std::array<unsigned, 3>>{{9, 0, 3}}));
  EXPECT_FALSE(cacheOf(9));
}

TEST_F(DiskTriggers, AdapterKeepingItsOwnSettingsFiresNothing) {
  qxsim::AdapterDescription d;
  d.advancedFeatures |= QX_ADV_OWN_SETTINGS;
  add(d);
  storage().addDisk(named(1, "OWN", true, 3));
  a().powerOn();
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(module(), nullptr);
  a().clearCommandLog();
  replug(1, 4, "OWN");
  ASSERT_EQ(QX_EVT_FlushEvent(0), 0);
  // Without a disk settings module the events must have no effect on disks, so not even a read may
  // be sent.
  for (const auto& c : a().commandLog()) EXPECT_NE(c.cdb[0], QX_CDB_PD) << "a trigger read the disks";
}

// The worker, the triggers and the write cache change all run at once; the table ends consistent.
TEST_F(DiskTriggers, PatrolTriggersAndChangesRunTogether) {
  add();
  storage().addDisk(named(1, "BUSY", true, 3));
  storage().addDisk(named(2, "BYSTANDER", true, 3));
  a().powerOn();
  ASSERT_EQ(QX_API_Initialize(), 0);
  ASSERT_NE(module(), nullptr);
  HD_CONFIG off = cacheConfig(false);
  QX_U16 id = 1;
  for (int round = 0; round < 5; ++round) {
    // The disk came back with its cache on in the round before, so this asks for the same setting
    // again under its current ID.
    ASSERT_EQ(QX_PD_SetConfig(0, id, &off), 0);
    // The disks change while no command is under way (the emulator's model is changed by one writer).
    module()->m_Thread->pause();
    module()->m_Thread->waitForPeriods(1);
    const QX_U16 next = static_cast<QX_U16>(10 + round);
    replug(id, next, "BUSY");
    id = next;
    // The worker is let go before the threads start, so that it competes with them and with the
    // pass this thread runs.
    module()->m_Thread->resume();
    std::thread fetch([] { QX_EVT_FlushEvent(0); });
    std::thread changes([&] {
      for (int i = 0; i < 4; ++i) {
        // The switch goes on, off, on, off, so the change to BYSTANDER never stops in the middle
        // of the round and ends with the cache off.
        HD_CONFIG c = cacheConfig(i % 2 == 0);
        QX_PD_SetConfig(0, 2, &c);
      }
    });
    qx::DiskStatusPatrol(module());
    // Both threads are joined before the next round moves the disk, because they send commands to
    // the model.
    fetch.join();
    changes.join();
  }
  // Two full periods of the worker after the last change settle every entry.
  ASSERT_TRUE(module()->m_Thread->waitForPeriods(3));
  EXPECT_FALSE(cacheOf(id)) << "the last returning disk has its cache back";
  const auto all = used();
  ASSERT_EQ(all.size(), 2u);
  // After five rounds the ID is 14, and there are still two entries: each return was matched to
  // the old one.
  EXPECT_EQ(entryOf(all, "BUSY")->DiskID, id);
  EXPECT_EQ(entryOf(all, "BUSY")->Status, qx::kDiskSettingIdle);
  EXPECT_EQ(entryOf(all, "BYSTANDER")->Status, qx::kDiskSettingIdle);
  EXPECT_NE(settings().find(pdSection("BUSY", 0, 3)), std::string::npos);
}

}  // namespace
}  // namespace setting_disk_test

namespace setting_disk_test {
namespace {

TEST_F(DiskSettings, RemovalKeepsAChangeThePatrolHadNotSaved) {
  add();
  storage().addDisk(named(1, "HASTY", true, 3));
  startQuiet();
  HD_CONFIG off = cacheConfig(false, 2);
  ASSERT_EQ(QX_PD_SetConfig(0, 1, &off), 0);
  module()->removeDiskSetting(1);
  EXPECT_EQ(entryOf(used(), "HASTY")->Status, qx::kDiskSettingRemoved);
  // The removal itself writes the change to the file, since the mark that asked for the save is
  // replaced by the one for removal and no later pass would see it.
  EXPECT_NE(settings().find(pdSection("HASTY", 0, 2)), std::string::npos) << settings();
}

}  // namespace
}  // namespace setting_disk_test

namespace setting_disk_test {
namespace {

TEST_F(DiskSettings, ListThatNeverEndsIsWalkedNoFurtherThanTheAdapterHasRoomFor) {
  qxsim::AdapterDescription d;
  d.maxBufferSize = 4;  // pages of 16
  d.maxHDExt = 40;      // three pages at most
  add(d);
  size_t lists = 0;
  a().registerCommand(
      QX_CDB_PD, 0x09,
      [&lists](qxsim::Adapter&, qxsim::Command& c) -> uint8_t {
        // The header is both request and answer: it claims no disks returned but names a next
        // index, so the list by itself never says that it is finished.
        RequestHeader h;
        std::memcpy(&h, c.data, sizeof h);
        if (h.requestType == QX_REQUEST_LIST) ++lists;
        h.numReturned = 0;
        h.nextStartingIndex = static_cast<QX_U16>(h.startingIndexOrId + 1);
        std::memcpy(c.data, &h, sizeof h);
        return 0;
      },
      QX_DATA_BOTH);
  ASSERT_EQ(QX_API_Initialize(), 0);
  // 40 disks in pages of 16 take three requests, 16 + 16 + 8, and the walk stops there whatever
  // the next index says.
  EXPECT_EQ(lists, 3u);
}

}  // namespace
}  // namespace setting_disk_test

namespace setting_disk_test {
namespace {

// A change made while a pass waits on the disk is not undone by the pass.
TEST_F(DiskSettings, PassDoesNotClearAChangeMadeWhileItWaitedOnTheDisk) {
  add();
  storage().addDisk(named(1, "RACED", false, 3));
  startQuiet();
  // The disk already matches its entry, so the pass has nothing to send and would set the entry to
  // idle once the disk has answered.
  module()->newDiskSetting(1);
  ASSERT_EQ(entryOf(used(), "RACED")->Status, qx::kDiskSettingRestore);
  a().hold(QX_CDB_PD, 0x03);
  std::thread pass([this] { qx::DiskStatusPatrol(module()); });
  // The change may come only when the pass is waiting for the disk; earlier, the pass would simply
  // start with the new values.
  ASSERT_TRUE(a().waitUntilHeld(QX_CDB_PD, 0x03));
  // This has to return while the pass is still held, so the pass must not keep the table locked
  // while it waits on the disk.
  module()->changeDiskSetting(1, 1, 2);
  a().release(QX_CDB_PD, 0x03);
  pass.join();
  const auto all = used();
  const qx::Disk_Setting* e = entryOf(all, "RACED");
  ASSERT_NE(e, nullptr);
  // After the wait the pass has to look at the entry again: setting it to idle on the strength of
  // the old state would lose the save.
  EXPECT_EQ(e->Status, qx::kDiskSettingSave) << "the change still waits to be saved";
  EXPECT_EQ(e->WriteCacheOn, 1);
  EXPECT_EQ(e->DriveSpeed, 2);
}

}  // namespace
}  // namespace setting_disk_test
