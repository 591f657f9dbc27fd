// qxcli settings show: the host-kept settings beside the current ones, and
// the note of the changing commands that a change is also kept on the host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxsim/storage.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "command.h"
#include "function/configFile/configFile.h"
#include "function/setting/diskSetting.h"
#include "qxcli.h"
#include "support/test_names.h"

namespace cli_settings_test {
namespace {

using nlohmann::json;

// Runs qxcli against a simulated machine and checks what "settings show" reports as stored beside
// what is current, and what the changing commands say about keeping a change on the host. Tests
// build an adapter through the fixture, run commands that may write the settings file, then read
// that file's view back as JSON or as a table. The adapter's advanced feature bits decide which
// answers are expected. The last test compares two ways of deriving a disk's settings ID, with no
// machine at all.
class CliSettings : public qxtest::CliTest {
 protected:
  // Extra bits are ORed into the description's default advanced features, so add() leaves those
  // defaults as they are.
  qxsim::Adapter& add(QX_U32 extraAdvanced = 0) {
    qxsim::AdapterDescription d;
    d.features = 0x01;
    d.advancedFeatures |= extraAdvanced;
    qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, d);
    for (QX_U16 id : {1, 2}) {
      qxsim::Disk disk;
      disk.id = id;
      disk.sectors = 1ull << 24;
      // The space in the first serial makes the section name need escaping: "WD AAA" is stored
      // under PD-WD%20AAA, while "PLAIN" goes into PD-PLAIN unchanged.
      disk.serial = id == 1 ? "WD AAA" : "PLAIN";
      a.storage().addDisk(disk);
    }
    return a;
  }
  // The full path for the command line and for pretendOwnerOf. The platform's writeFile and
  // readFile are given the bare file name for the same file.
  std::string settingsPath() { return m.platform().root() + qx::ConfigFile::kFileName; }
  // Words in @more follow the options, so show({"0"}) names one adapter and show() names none. The
  // exit code is checked with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  json show(std::vector<std::string> more = {}) {
    std::vector<std::string> words = {"--json", "settings", "show", "--settings-file", settingsPath()};
    words.insert(words.end(), more.begin(), more.end());
    const qxtest::Outcome o = run(words);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    return o.parsed()["result"];
  }
};

TEST_F(CliSettings, HostKeptAdapterShowsStoredBesideCurrent) {
  add();
  ASSERT_EQ(run({"adapter", "config", "set", "0", "--rebuild-rate", "40"}).code, 0);
  ASSERT_EQ(run({"pd", "config", "0"}).code, 0);
  const json r = show({"0"});
  ASSERT_EQ(r["adapters"].size(), 1u);
  const json& a = r["adapters"][0];
  EXPECT_EQ(a["own_settings"], false);
  EXPECT_EQ(a["rates_on_host"], true);
  // Without this flag the loop would pass even if no entry had the key RebuildRate.
  bool rebuild = false;
  for (const json& k : a["rates"]) {
    if (k["key"] != "RebuildRate") continue;
    rebuild = true;
    EXPECT_EQ(k["stored"], 40);
    EXPECT_EQ(k["current"], 40);
  }
  EXPECT_TRUE(rebuild);
  ASSERT_EQ(a["disks"].size(), 2u);
  EXPECT_EQ(a["disks"][0]["serial"], "WD AAA");
  EXPECT_EQ(a["disks"][0]["section"], "PD-WD%20AAA");
  // The stored cache state is a number as in the file, the current one a boolean, so 1 and true
  // agree here and the disk is "idle".
  EXPECT_EQ(a["disks"][0]["stored_write_cache"], 1);
  EXPECT_EQ(a["disks"][0]["write_cache"], true);
  EXPECT_EQ(a["disks"][0]["state"], "idle");
  EXPECT_FALSE(r.contains("absent")) << "one adapter named";
}

TEST_F(CliSettings, DiskRefusingItsRememberedCacheIsToBeRestoredAndAnAbsentOneIsRemoved) {
  qxsim::Adapter& a = add();
  // PD-PLAIN matches disk 2 by its serial and asks for cache 0. PD-GONE matches neither serial
  // from add(), so it can only turn up under "absent".
  m.platform().writeFile(qx::ConfigFile::kFileName,
                         "[PD-PLAIN]\nWriteCache=         0\nDriveSpeed=         3\n\n"
                         "[PD-GONE]\nWriteCache=         1\nDriveSpeed=         2");
  // The disk refuses the remembered cache, so it still waits to be put back.
  a.overrideStatus(QX_CDB_PD, 0x04, 0x25, qxsim::Times::Always);
  // No adapter is named here, which is what brings the "absent" list into the result.
  const json r = show();
  const json& disks = r["adapters"][0]["disks"];
  ASSERT_EQ(disks.size(), 2u);
  // Index 1 is the disk with ID 2; the serial is checked first so that the state below is known to
  // belong to PLAIN.
  EXPECT_EQ(disks[1]["serial"], "PLAIN");
  EXPECT_EQ(disks[1]["stored_write_cache"], 0);
  EXPECT_EQ(disks[1]["state"], "restore");
  ASSERT_EQ(r["absent"].size(), 1u);
  EXPECT_EQ(r["absent"][0]["section"], "PD-GONE");
  EXPECT_EQ(r["absent"][0]["state"], "removed");
}

TEST_F(CliSettings, AdapterKeepingItsOwnShowsNothingStored) {
  add(QX_ADV_OWN_SETTINGS);
  const json r = show();
  const json& a = r["adapters"][0];
  EXPECT_EQ(a["own_settings"], true);
  // The keys have to be missing altogether; an empty list would fail here.
  EXPECT_FALSE(a.contains("rates"));
  EXPECT_FALSE(a.contains("disks"));
  const qxtest::Outcome table = run({"settings", "show", "0", "--settings-file", settingsPath()});
  EXPECT_NE(table.out.find("Keeps its own settings:"), std::string::npos) << table.out;
}

// One adapter variant. @kept is the expected answer for the rates; the disk cache test works out
// its own from @advanced.
struct KeptCase {
  const char* what;
  QX_U32 advanced;
  bool kept;
};

// Either bit stops the host from keeping the rates. The last row is the one where rates and disks
// differ: a rate change is not kept, a disk cache change is.
const KeptCase kKept[] = {
    {"host kept", 0, true},
    {"own settings", QX_ADV_OWN_SETTINGS, false},
    {"adapter settings bit", QX_ADV_ADAPTER_SETTINGS, false},
};

// Both TEST_P bodies run for each row of kKept, with add() and show() inherited from CliSettings.
class CliConfigKept : public CliSettings, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(CliConfigKept, ConfigSetSaysWhetherTheHostKeepsTheChange) {
  add(GetParam().advanced);
  const qxtest::Outcome o = run({"--json", "adapter", "config", "set", "0", "--rebuild-rate", "40"});
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.parsed()["result"]["config"]["kept_on_host"], GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Adapters, CliConfigKept, ::testing::ValuesIn(kKept), qxtest::NamedByWhat{});

// Each setting says where it stays: the rates in the host's settings file, the alarm nowhere (it goes
// back at a power cycle).
TEST_F(CliSettings, ConfigSetSaysPerSettingWhetherTheHostKeepsIt) {
  add(0);
  // One kept and one unkept setting in a single command: the overall answer turns false, and the
  // two lists tell them apart.
  const qxtest::Outcome o =
      run({"--json", "adapter", "config", "set", "0", "--alarm", "off", "--rebuild-rate", "40"});
  ASSERT_EQ(o.code, 0) << o.out;
  const json c = o.parsed()["result"]["config"];
  EXPECT_EQ(c["kept_on_host"], false) << "not every change is kept";
  EXPECT_EQ(c["kept_on_host_settings"], json::array({"rebuild_rate"}));
  EXPECT_EQ(c["not_kept_on_host_settings"], json::array({"alarm"}));
  // With the alarm alone the kept list is empty, which the table has to word as "none of these"
  // and not as a yes.
  const qxtest::Outcome table = run({"adapter", "config", "set", "0", "--alarm", "off"});
  EXPECT_NE(table.out.find("Also kept on the host:         none of these\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Not kept on the host:          Alarm\n"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("yes (settings file)"), std::string::npos) << table.out;
}

TEST_F(CliSettings, StoredValuesReadAsWords) {
  add(0);
  const qxtest::Outcome table = run({"settings", "show", "0", "--settings-file", settingsPath()});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("Background activity rate (BGARate)"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Automatic rebuild (AutoRebuild)"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Gbit/s"), std::string::npos) << "disk speeds as link rates\n" << table.out;
  const json r = show();
  // Words are for the table only; in JSON the current rates stay numbers that scripts can compare.
  for (const json& rate : r["adapters"][0]["rates"]) EXPECT_TRUE(rate["current"].is_number()) << rate;
}

TEST_P(CliConfigKept, PdCacheSaysWhetherTheHostKeepsTheChange) {
  add(GetParam().advanced);
  const qxtest::Outcome o = run({"--json", "pd", "cache", "0", "--disk", "1", "off"});
  ASSERT_EQ(o.code, 0) << o.out;
  // Only the adapter's own settings bit decides for disks; the adapter settings bit is about its rates.
  EXPECT_EQ(o.parsed()["result"]["cache"]["kept_on_host"], (GetParam().advanced & QX_ADV_OWN_SETTINGS) == 0);
}

// Another user's settings file is neither read nor written: show says why, and a change is not kept.
TEST_F(CliSettings, AnotherUsersFileIsNotUsedAndSaysWhy) {
  add();
  m.platform().writeFile(qx::ConfigFile::kFileName,
                         "[Filter-]\nType=1\nVendor=dead\n\n[CONTROLL-0]\nRebuildRate=5");
  m.platform().pretendOwnerOf(settingsPath(), 65534);
  // The path is not given this time, so qxcli has to find the same file on its own.
  const qxtest::Outcome shown = run({"--json", "settings", "show", "0"});
  ASSERT_EQ(shown.code, 0) << shown.out << shown.err;
  const json r = shown.parsed()["result"];
  EXPECT_EQ(r["file"]["used"], false);
  EXPECT_EQ(r["file"]["state"], "belongs to another user");
  // An empty list would let the loop below pass without checking a single rate.
  ASSERT_FALSE(r["adapters"][0]["rates"].empty());
  // The file does hold RebuildRate=5, so a null here shows that its content was not taken over.
  for (const json& k : r["adapters"][0]["rates"]) EXPECT_TRUE(k["stored"].is_null()) << k;
  const qxtest::Outcome set = run({"--json", "adapter", "config", "set", "0", "--rebuild-rate", "40"});
  // The change itself still succeeds on the adapter; only keeping it on the host fails.
  ASSERT_EQ(set.code, 0) << set.out;
  EXPECT_EQ(set.parsed()["result"]["config"]["kept_on_host"], false);
  const qxtest::Outcome table = run({"adapter", "config", "set", "0", "--rebuild-rate", "41"});
  EXPECT_NE(table.out.find("no: the settings file belongs to another user"), std::string::npos) << table.out;
  // Two rate changes, to 40 and 41, have run by now, and the file must still hold its 5 byte for
  // byte.
  EXPECT_EQ(m.platform().readFile(qx::ConfigFile::kFileName),
            "[Filter-]\nType=1\nVendor=dead\n\n[CONTROLL-0]\nRebuildRate=5");
}

TEST(CliSettingsId, AgreesWithTheLibrary) {
  // Padding on both sides, a bracket that would end a section name, a percent sign, blanks alone,
  // and a serial that fills the whole field.
  for (const char* serial : {"PLAIN", "  WD AAA ", "AB]CD", "a.b_c-%", "    ", "ABCDEFGHIJKLMNOPQRST"}) {
    // Shorter serials leave zero bytes behind them: "PLAIN" is followed by 15. The 20-letter one
    // leaves none, so neither function may count on a terminator.
    QX_U8 bytes[20] = {};
    std::memcpy(bytes, serial, std::min<size_t>(20, std::strlen(serial)));
    EXPECT_EQ(qxcli::settingsDiskId(bytes, sizeof bytes), qx::inter_DiskSettingId(bytes)) << serial;
  }
}

}  // namespace
}  // namespace cli_settings_test
