// Adapter settings kept on the host: what the start-up restores from section
// [CONTROLL-n] of the settings file, what it writes back, and what a
// configuration change saves.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "function/configFile/configFile.h"
#include "function/setting/adapterSetting.h"
#include "function/setting/diskSetting.h"
#include "support/library_fixture.h"
#include "support/settings_text.h"
#include "support/test_names.h"

namespace setting_adapter_test {
namespace {

using Keys = std::vector<std::pair<std::string, unsigned>>;

// The ten fields the section covers, in the order of the record.
struct Fields {
  // The members are ints, not bytes, so that stored() can put -1 for a missing key, a value no
  // byte read from a record can equal. The initialisers in this file fill them by position, so
  // moving a member means moving the numbers in kFactory and in each row of kRestores too.
  int BGARate, SyncRate, InitRate, RebuildRate, MigrationRate, CopybackRate, MediaPatrolRate, AutoRebuildOn,
      CopyBack, PollSMARTStatus;
  bool operator==(const Fields&) const = default;
};

Fields fieldsOf(const Adapter_Config_V2& c) {
  return {c.BGARate,      c.SyncRate,        c.InitRate,      c.RebuildRate, c.MigrationRate,
          c.CopybackRate, c.MediaPatrolRate, c.AutoRebuildOn, c.CopyBack,    c.PollSMARTStatus};
}

// GoogleTest picks this operator up when a comparison fails, so a mismatch names the rate that
// differs instead of dumping raw bytes.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << "BGA " << f.BGARate << " sync " << f.SyncRate << " init " << f.InitRate << " rebuild "
            << f.RebuildRate << " migration " << f.MigrationRate << " copyback " << f.CopybackRate << " mp "
            << f.MediaPatrolRate << " autorebuild " << f.AutoRebuildOn << " copyback-on " << f.CopyBack
            << " poll " << f.PollSMARTStatus;
}

// The adapter's configuration before the start: every field its own value.
constexpr Fields kFactory{30, 31, 32, 33, 34, 35, 36, 1, 0, 0};

using qxtest::keyLine;

// The text ends without a line break, so two sections are joined with "\n\n" by the caller, and a
// whole-file comparison can append what the library adds. With one key the result is the header
// line, a break and that key's line.
std::string section(const std::string& header, const Keys& keys) {
  std::string text = "[" + header + "]";
  for (const auto& [k, v] : keys) text += "\n" + keyLine(k, v);
  return text;
}

class AdapterSettings : public qxtest::LibraryTest {
 protected:
  // Adds an adapter whose configuration is kFactory. Call it before QX_API_Initialize, because the
  // restore happens during that start and keeps the adapter's own value for whatever it does not
  // replace. A factory number such as 31 in a sent record therefore shows that SyncRate was left
  // alone.
  qxsim::Adapter& add(QX_U8 features, QX_U16 deviceId = 0x7380, QX_U32 extraAdvanced = 0) {
    qxsim::AdapterDescription d;
    d.features = features;
    d.deviceId = deviceId;
    // The bits are added to the description's defaults, so a case changes nothing but the bit it
    // is about.
    d.advancedFeatures |= extraAdvanced;
    qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, d);
    a.withFirmware([](qxsim::FirmwareState& f) {
      f.config.BGARate = kFactory.BGARate;
      f.config.SyncRate = kFactory.SyncRate;
      f.config.InitRate = kFactory.InitRate;
      f.config.RebuildRate = kFactory.RebuildRate;
      f.config.MigrationRate = kFactory.MigrationRate;
      f.config.CopybackRate = kFactory.CopybackRate;
      f.config.MediaPatrolRate = kFactory.MediaPatrolRate;
      f.config.AutoRebuildOn = kFactory.AutoRebuildOn;
      f.config.CopyBack = kFactory.CopyBack;
      f.config.PollSMARTStatus = kFactory.PollSMARTStatus;
    });
    acceptAnyConfig(a);
    return a;
  }
  // Firmware that takes every configuration as it comes (the model's own refuses rates above 100).
  static void acceptAnyConfig(qxsim::Adapter& a) {
    // This replaces the model's own handler and stores the record without a range check. Rows that
    // send 128, 249 or 255 depend on it: a refused restore is not written back, so their check of
    // the file would fail for the wrong reason.
    a.registerCommand(QX_CDB_ADAPTER, 0x03, [](qxsim::Adapter& self, qxsim::Command& c) -> uint8_t {
      std::memcpy(&self.firmware().config, c.data, sizeof(Adapter_Config_V2));
      return 0;
    });
  }
  void writeSettings(const std::string& text) { m.platform().writeFile(qx::ConfigFile::kFileName, text); }
  std::string settings() { return m.platform().readFile(qx::ConfigFile::kFileName); }

  // The records F0 03 carried, in order.
  static std::vector<Adapter_Config_V2> configsSent(const qxsim::Adapter& a) {
    std::vector<Adapter_Config_V2> out;
    for (const auto& c : a.commandLog()) {
      // Records shorter than the structure are skipped, so the copy below never reads past the
      // logged bytes.
      if (c.cdb[0] != QX_CDB_ADAPTER || c.cdb[1] != 0x03 || c.dataSent.size() < sizeof(Adapter_Config_V2))
        continue;
      Adapter_Config_V2 r;
      std::memcpy(&r, c.dataSent.data(), sizeof r);
      out.push_back(r);
    }
    return out;
  }
  // The section's ten keys as the file holds them (-1: missing).
  static Fields stored(const std::string& id = "0") {
    qx::ConfigFile f;
    f.gotoSection("CONTROLL", id.c_str());
    // The flag returned by getKeyInt decides between value and -1, so a stored 0 is not mistaken
    // for a missing key.
    auto get = [&](const char* key) {
      QX_U32 v = 0;
      return f.getKeyInt(key, &v) ? static_cast<int>(v) : -1;
    };
    // The order is that of Fields, not of the file, and several keys are spelled unlike their
    // field: CopyBackRate fills CopybackRate, MPRate fills MediaPatrolRate and CopyBackEnable
    // fills CopyBack.
    return {get("BGARate"),        get("SyncRate"),     get("InitRate"), get("RebuildRate"),
            get("MigrationRate"),  get("CopyBackRate"), get("MPRate"),   get("AutoRebuild"),
            get("CopyBackEnable"), get("PollSMART")};
  }
};

// One start of the library: the adapter's features and device ID, the section it finds, and the
// complete record it must send. The expected record lists untouched fields too, so a row also
// fails when the restore changes something it should leave.
struct RestoreCase {
  const char* what;
  QX_U8 features;
  QX_U16 deviceId;
  std::optional<Keys> file;  // the stored section; none: no settings file at all
  Fields sent;
};

// A rate is restored only if its feature bit is set; in these rows 0x01 goes with RebuildRate,
// 0x04 with SyncRate and 0x20 with BGARate. With the bit set, a missing RebuildRate becomes 128,
// but a missing BGARate stays at the adapter's 30. Stored numbers are cut to a byte before the
// limit is applied: 300 is 256 + 44, so 44 is sent, while 250 is over the SyncRate limit and
// becomes 128. The limit for BGARate is one higher. Switches do not depend on the rate bits.
const RestoreCase kRestores[] = {
    {"features 0x20 alone restores only BGARate and the switches",
     0x20,
     0x7380,
     Keys{{"BGARate", 77},
          {"SyncRate", 10},
          {"RebuildRate", 11},
          {"AutoRebuild", 0},
          {"CopyBackEnable", 1},
          {"PollSMART", 1}},
     {77, 31, 32, 33, 34, 35, 36, 0, 1, 1}},
    {"SyncRate 249 is sent as it is",
     0x04,
     0x7380,
     Keys{{"SyncRate", 249}, {"AutoRebuild", 1}},
     {30, 249, 32, 33, 34, 35, 36, 1, 0, 0}},
    {"SyncRate 250 becomes 128",
     0x04,
     0x7380,
     Keys{{"SyncRate", 250}, {"AutoRebuild", 1}},
     {30, 128, 32, 33, 34, 35, 36, 1, 0, 0}},
    {"SyncRate 300 is taken by its low 8 bits",
     0x04,
     0x7380,
     Keys{{"SyncRate", 300}, {"AutoRebuild", 1}},
     {30, 44, 32, 33, 34, 35, 36, 1, 0, 0}},
    {"BGARate 250 stays",
     0x20,
     0x7380,
     Keys{{"BGARate", 250}, {"AutoRebuild", 1}},
     {250, 31, 32, 33, 34, 35, 36, 1, 0, 0}},
    {"BGARate 251 becomes 128",
     0x20,
     0x7380,
     Keys{{"BGARate", 251}, {"AutoRebuild", 1}},
     {128, 31, 32, 33, 34, 35, 36, 1, 0, 0}},
    {"a rate bit hides BGARate",
     0x01,
     0x7380,
     Keys{{"BGARate", 90}, {"RebuildRate", 40}, {"AutoRebuild", 1}},
     {30, 31, 32, 40, 34, 35, 36, 1, 0, 0}},
    {"DevID 0x6400 never rebuilds on its own",
     0x01,
     0x6400,
     Keys{{"RebuildRate", 40}, {"AutoRebuild", 1}},
     {30, 31, 32, 40, 34, 35, 36, 0, 0, 0}},
    {"DevID 0x6401 takes the stored AutoRebuild",
     0x01,
     0x6401,
     Keys{{"AutoRebuild", 0}},
     {30, 31, 32, 128, 34, 35, 36, 0, 0, 0}},
    {"a missing AutoRebuild reads as 255",
     0x01,
     0x6401,
     Keys{{"RebuildRate", 40}},
     {30, 31, 32, 40, 34, 35, 36, 255, 0, 0}},
    {"switches other than 1 are off",
     0x20,
     0x7380,
     Keys{{"AutoRebuild", 1}, {"CopyBackEnable", 2}, {"PollSMART", 0}},
     {30, 31, 32, 33, 34, 35, 36, 1, 0, 0}},
    {"every rate bit without a file sends 128",
     0x5F,
     0x7380,
     std::nullopt,
     {30, 128, 128, 128, 128, 128, 128, 255, 0, 0}},
};

class AdapterRestore : public AdapterSettings, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(AdapterRestore, SendsTheStoredValuesAndWritesBackWhatWasSent) {
  const RestoreCase& c = GetParam();
  qxsim::Adapter& a = add(c.features, c.deviceId);
  // The row without a section skips this, so the library starts with no settings file, which is
  // not the same as an empty section.
  if (c.file) writeSettings(section("CONTROLL-0", *c.file));
  ASSERT_EQ(QX_API_Initialize(), 0);
  ASSERT_NE(qx::AdapterSettingManagement_getInstance(adapter(0)), nullptr);

  // One read comes before the one send: the restore changes the record it has read, which is how
  // fields it does not cover keep their values.
  EXPECT_EQ(a.commandCount(QX_CDB_ADAPTER, 0x02), 1u);
  const auto sent = configsSent(a);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(fieldsOf(sent[0]), c.sent);
  // The file is compared with the record sent, not with the text the row stored. In the row with
  // SyncRate 300 the key must now hold 44, and keys the row left out must have been added, since
  // -1 would not match.
  const Fields written{sent[0].BGARate,         sent[0].SyncRate,      sent[0].InitRate,
                       sent[0].RebuildRate,     sent[0].MigrationRate, sent[0].CopybackRate,
                       sent[0].MediaPatrolRate, sent[0].AutoRebuildOn, sent[0].CopyBack,
                       sent[0].PollSMARTStatus};
  EXPECT_EQ(stored(), written);
}

INSTANTIATE_TEST_SUITE_P(Stored, AdapterRestore, ::testing::ValuesIn(kRestores), qxtest::NamedByWhat{});

// An adapter for which no adapter settings module may exist; diskModule tells whether the disk
// settings module is still expected, as the two are decided separately.
struct NoModuleCase {
  const char* what;
  QX_U8 features;
  QX_U32 advanced;
  bool diskModule;
};

// The first two rows carry the rate bits 0x5F, which alone would lead to a restore, so the
// advanced bit is what prevents it. The last row has no advanced bit added and lacks the rate bits
// instead.
const NoModuleCase kNoModules[] = {
    {"an adapter that keeps its own settings", 0x5F, QX_ADV_OWN_SETTINGS, false},
    {"an adapter with the adapter settings bit", 0x5F, QX_ADV_ADAPTER_SETTINGS, true},
    {"an adapter without rate features", 0x80, 0, true},
};

class AdapterNotRestored : public AdapterSettings, public ::testing::WithParamInterface<NoModuleCase> {};

TEST_P(AdapterNotRestored, ReadsAndSendsNoConfigurationAndLeavesTheFile) {
  const NoModuleCase& c = GetParam();
  qxsim::Adapter& a = add(c.features, 0x7380, c.advanced);
  const std::string before = section("CONTROLL-0", {{"RebuildRate", 40}});
  writeSettings(before);
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(qx::AdapterSettingManagement_getInstance(adapter(0)), nullptr);
  EXPECT_EQ(qx::PDSettingManagement_getInstance(adapter(0)) != nullptr, c.diskModule);
  // Both counts are taken before the test's own QX_Adapter_SetConfig, which sends a 0x03 command
  // itself.
  EXPECT_EQ(a.commandCount(QX_CDB_ADAPTER, 0x02), 0u);
  EXPECT_EQ(a.commandCount(QX_CDB_ADAPTER, 0x03), 0u);

  Adapter_Config_V2 config{};
  QX_U8 count = 0;
  ASSERT_EQ(QX_Adapter_GetConfig(0, &count, &config), 0);
  // The value differs from the stored 40, so a save on the host would change the text of the file.
  config.RebuildRate = 41;
  ASSERT_EQ(QX_Adapter_SetConfig(0, &config), 0);
  EXPECT_EQ(settings().find(keyLine("RebuildRate", 41)), std::string::npos) << "saved on the host";
  // The start appends an empty [Filter-] section to a file that lacks one; nothing else may differ
  // from what was there before.
  EXPECT_EQ(settings(), before + "\n\n[Filter-]");
}

INSTANTIATE_TEST_SUITE_P(Modules, AdapterNotRestored, ::testing::ValuesIn(kNoModules), qxtest::NamedByWhat{});

TEST_F(AdapterSettings, FirstRunWritesTheTenKeysInTheirOrder) {
  add(0x5F);
  ASSERT_EQ(QX_API_Initialize(), 0);
  // Without a file [Filter-] comes first, as it is made before the adapter's section. BGARate
  // keeps the adapter's 30 because 0x5F lacks bit 0x20, and the missing AutoRebuild is recorded as
  // 255. The text is compared whole, so the order of the keys counts.
  EXPECT_EQ(settings(), "[Filter-]\n\n" + section("CONTROLL-0", {{"BGARate", 30},
                                                                 {"SyncRate", 128},
                                                                 {"InitRate", 128},
                                                                 {"RebuildRate", 128},
                                                                 {"MigrationRate", 128},
                                                                 {"MPRate", 128},
                                                                 {"CopyBackRate", 128},
                                                                 {"AutoRebuild", 255},
                                                                 {"PollSMART", 0},
                                                                 {"CopyBackEnable", 0}}));
}

TEST_F(AdapterSettings, RefusedRestoreWritesNothing) {
  qxsim::Adapter& a = add(0x5F);
  const std::string before = section("CONTROLL-0", {{"RebuildRate", 40}, {"SyncRate", 20}});
  writeSettings(before);
  // The override is used up by one command, here the restore. The start still succeeds, and the
  // refused record is sent once and not tried again.
  a.overrideStatus(QX_CDB_ADAPTER, 0x03, 0x25);
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(a.commandCount(QX_CDB_ADAPTER, 0x03), 1u);
  EXPECT_EQ(settings(), before + "\n\n[Filter-]");
}

TEST_F(AdapterSettings, FailedReadSendsNoConfigurationAndWritesNothing) {
  qxsim::Adapter& a = add(0x5F);
  const std::string before = section("CONTROLL-0", {{"RebuildRate", 40}});
  writeSettings(before);
  // Without the record from the adapter there is nothing to merge the stored 40 into, so the
  // restore has to stop after the read.
  a.overrideStatus(QX_CDB_ADAPTER, 0x02, 0x25);
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(a.commandCount(QX_CDB_ADAPTER, 0x02), 1u);
  EXPECT_EQ(a.commandCount(QX_CDB_ADAPTER, 0x03), 0u) << "a zeroed configuration was sent";
  EXPECT_EQ(settings(), before + "\n\n[Filter-]");
}

TEST_F(AdapterSettings, AcceptedChangeIsSavedInItsKeyOrderAndARefusedOneIsNot) {
  qxsim::Adapter& a = add(0x5F);
  // The restore is refused, so the section stays empty for the save to fill.
  a.overrideStatus(QX_CDB_ADAPTER, 0x03, 0x25);
  ASSERT_EQ(QX_API_Initialize(), 0);
  Adapter_Config_V2 config{};
  QX_U8 count = 0;
  ASSERT_EQ(QX_Adapter_GetConfig(0, &count, &config), 0);
  // The seven rates get the distinct values 1 to 7, so a rate saved under another rate's key would
  // show in the file.
  config.BGARate = 1;
  config.SyncRate = 2;
  config.InitRate = 3;
  config.RebuildRate = 4;
  config.MigrationRate = 5;
  config.CopybackRate = 6;
  config.AutoRebuildOn = 1;
  config.PollSMARTStatus = 1;
  config.CopyBack = 1;
  config.MediaPatrolRate = 7;
  ASSERT_EQ(QX_Adapter_SetConfig(0, &config), 0);
  // A save writes its keys in another order than the first start does: here CopyBackRate follows
  // MigrationRate and MPRate comes last. The order is visible because the section had no keys
  // before; each one is appended as it is written.
  const std::string saved = "[Filter-]\n\n" + section("CONTROLL-0", {{"BGARate", 1},
                                                                     {"SyncRate", 2},
                                                                     {"InitRate", 3},
                                                                     {"RebuildRate", 4},
                                                                     {"MigrationRate", 5},
                                                                     {"CopyBackRate", 6},
                                                                     {"AutoRebuild", 1},
                                                                     {"PollSMART", 1},
                                                                     {"CopyBackEnable", 1},
                                                                     {"MPRate", 7}});
  EXPECT_EQ(settings(), saved);

  a.overrideStatus(QX_CDB_ADAPTER, 0x03, 0x25);
  config.RebuildRate = 99;
  // The adapter's status is handed to the caller unchanged, and the file keeps RebuildRate 4, so
  // the save must follow the adapter's answer.
  EXPECT_EQ(QX_Adapter_SetConfig(0, &config), 0x25);
  EXPECT_EQ(settings(), saved);
}

TEST_F(AdapterSettings, EachAdapterHasItsOwnSection) {
  add(0x01);
  qxsim::Adapter& second = add(0x01);
  // Two different rates are stored, so reading the wrong section would send 60 to the first
  // adapter or 40 to the second.
  writeSettings(section("CONTROLL-0", {{"RebuildRate", 40}}) + "\n\n" +
                section("CONTROLL-1", {{"RebuildRate", 60}}));
  ASSERT_EQ(QX_API_Initialize(), 0);
  const auto sent = configsSent(second);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].RebuildRate, 60);
  // The checked access throws when nothing was sent, which fails the test instead of reading an
  // empty vector.
  EXPECT_EQ(configsSent(m.adapter(0)).at(0).RebuildRate, 40);
  EXPECT_EQ(stored("1").RebuildRate, 60);
}

}  // namespace
}  // namespace setting_adapter_test
