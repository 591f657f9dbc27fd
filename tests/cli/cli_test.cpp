// qxcli run in-process against emulated adapters: table and JSON output,
// exit codes, error reports, and the state the commands change.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxsim/storage.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "qxcli.h"

namespace cli_test {
namespace {

using nlohmann::json;
using qxsim::NodeKind;

using qxtest::Outcome;

// Fixture for the general commands. A test adds adapters to the emulated machine `m`, runs qxcli
// in-process with run() and checks three things: exit code, the text on both streams, and the
// firmware state or command log left behind. The last matters most for changes and refusals, where
// the output alone does not prove what reached the adapter.
class Cli : public qxtest::CliTest {
 protected:
  // Adapters are numbered in the order they are added, from 0. The reference lets a test look at
  // the firmware state and the command log after a run.
  qxsim::Adapter& add(const qxsim::AdapterDescription& d = {}) {
    return m.addAdapter(NodeKind::Character, d);
  }

  static qxsim::AdapterDescription named(const std::string& model, const std::string& serial) {
    qxsim::AdapterDescription d;
    d.model = model;
    d.serial = serial;
    return d;
  }
  // An adapter that keeps its own settings: a run's start-up restores nothing from the host.
  static qxsim::AdapterDescription ownSettings() {
    qxsim::AdapterDescription d;
    // Tests that count or order configuration commands need this. Settings restored at the start
    // would add writes of their own to the log, and ConfigSetIsReadModifyWrite expects exactly
    // one.
    d.advancedFeatures |= QX_ADV_OWN_SETTINGS;
    return d;
  }
};

TEST_F(Cli, AdapterListTable) {
  add(named("QX-7380-8i", "SER-A"));
  qxsim::AdapterDescription second = named("QX-7380-16i", "SER-B");
  // The second adapter differs in each column but the firmware, so a value taken from the wrong
  // adapter shows. Its longer model name also sets the width of the column. The bus is printed as
  // two hexadecimal digits: 0x41 gives 41:00.
  second.deviceId = 0x7390;
  second.portCount = 16;
  second.pciBus = 0x41;
  m.addAdapter(NodeKind::VirtualDevice, second);

  const Outcome o = run({"adapter", "list"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "ID  Model        Serial  PCI ID     Firmware  Ports  Bus:Slot\n"
            "0   QX-7380-8i   SER-A   1e2c:7380  5.0.2.7   8      02:00\n"
            "1   QX-7380-16i  SER-B   1e2c:7390  5.0.2.7   16     41:00\n");
}

TEST_F(Cli, AdapterListJsonParses) {
  add(named("QX-7380-8i", "SER-A"));
  add(named("QX-7380-16i", "SER-B"));
  const Outcome o = run({"--json", "adapter", "list"});
  ASSERT_EQ(o.code, 0) << o.out;
  const json j = o.parsed();
  EXPECT_EQ(j["schema"], "qxcli/2");
  EXPECT_EQ(j["command"], "adapter list");
  ASSERT_EQ(j["result"]["adapters"].size(), 2u);
  EXPECT_EQ(j["result"]["adapters"][1]["id"], 1);
  EXPECT_EQ(j["result"]["adapters"][1]["model"], "QX-7380-16i");
  EXPECT_EQ(j["result"]["adapters"][0]["serial"], "SER-A");
  // JSON keeps vendor, device and bus as separate numbers, where the table joins them into texts
  // such as 1e2c:7380 and 02:00.
  EXPECT_EQ(j["result"]["adapters"][0]["pci_vendor_id"], 0x1E2C);
  EXPECT_EQ(j["result"]["adapters"][0]["pci_device_id"], 0x7380);
  EXPECT_EQ(j["result"]["adapters"][0]["pci_bus"], 2);
  EXPECT_FALSE(j["result"]["adapters"][0].contains("pci_id")) << "a table's text in JSON";
  EXPECT_FALSE(j.contains("error"));
}

TEST_F(Cli, NoAdaptersIsAnEmptyList) {
  const Outcome table = run({"adapter", "list"});
  EXPECT_EQ(table.code, 0);
  // No adapter is not an error: exit 0, a sentence for people, and an empty array for scripts.
  EXPECT_EQ(table.out, "No adapters found.\n");
  const Outcome j = run({"adapter", "list", "--json"});  // global options may follow the command
  EXPECT_EQ(j.code, 0);
  EXPECT_TRUE(j.parsed()["result"]["adapters"].empty());
}

TEST_F(Cli, LibraryIsFinalisedWhenTheToolReturns) {
  add();
  ASSERT_EQ(run({"adapter", "list"}).code, 0);
  // Calls the library directly after the tool has returned. The adapter is still in the machine,
  // so a count of 0 means the library has let go of it.
  EXPECT_EQ(QX_Adapter_GetCount(), 0) << "the tool left the library initialised";
  // Every run starts it afresh.
  EXPECT_EQ(run({"adapter", "show", "0"}).code, 0);
}

// An adapter number that does not exist: exit 3 with status 13 named, and
// nothing sent (mute would otherwise end in 19 through the null adapter).
TEST_F(Cli, UnknownAdapterExitsWithNoSuchAdapter) {
  qxsim::Adapter& a = add(ownSettings());
  a.clearCommandLog();
  // Number 1 is the first one past the only adapter, and 255 is the largest the command line
  // takes; 256 would already be a usage error with exit 1. The list mixes reads and writes, and
  // both ways of naming the adapter.
  const std::vector<std::vector<std::string>> commands = {
      {"adapter", "show", "5"},
      {"adapter", "mute", "5"},
      {"adapter", "sensor", "--adapter", "5"},
      {"adapter", "config", "get", "1"},
      {"adapter", "config", "set", "5", "--alarm", "off"},
      {"adapter", "register", "read", "5", "--type", "1", "--address", "0"},
      {"bbu", "show", "5"},
      {"phy", "status", "7", "--phy", "0"},
      {"phy", "test", "255", "--phy", "0", "--rate", "1"},
  };
  for (const auto& command : commands) {
    // Each command has at least three words, so index 2 exists.
    SCOPED_TRACE(command[0] + " " + command[1] + " " + command[2]);
    const Outcome o = run(command);
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("status 13: no such adapter (adapters present: 0 to 0)"), std::string::npos)
        << o.err;
  }
  EXPECT_EQ(a.commandCount(QX_CDB_ADAPTER, 0x02), 0u) << "config get 1 reached adapter 0";
}

TEST_F(Cli, UnknownAdapterInJson) {
  const Outcome o = run({"--json", "adapter", "mute", "2"});
  EXPECT_EQ(o.code, 3);
  // With --json the error goes to standard output inside the object, and standard error stays
  // empty, so a script has a single stream to read.
  EXPECT_EQ(o.err, "");
  const json j = o.parsed();
  EXPECT_EQ(j["schema"], "qxcli/2");
  EXPECT_EQ(j["command"], "adapter mute");
  EXPECT_FALSE(j.contains("result"));
  EXPECT_EQ(j["error"]["code"], 3);
  EXPECT_EQ(j["error"]["status"], 13);
  EXPECT_EQ(j["error"]["source"], "library");
  // No adapter was added, so the text in brackets says that none was found instead of giving a
  // range like "0 to 0".
  EXPECT_EQ(j["error"]["message"], "adapter 2: status 13: no such adapter (no adapters found)");
}

// One mistake in a command line. The words are run twice, plainly and with --json, and both
// reports must contain the message.
struct UsageCase {
  const char* what;
  std::vector<std::string> words;
  const char* message;  // part of the error text
};

// Usage errors exit 1, also in JSON, and never reach the adapter.
TEST_F(Cli, UsageErrors) {
  qxsim::Adapter& a = add();
  // What starting and stopping the library sends by itself; a usage error may add a configuration read.
  ASSERT_EQ(run({"version"}).code, 0);
  // Pairs of command group and sub-command that may appear in the log although the user's command
  // was refused. The configuration read is put in by hand, and the rest is learned from the
  // harmless `version` run above.
  std::set<std::pair<int, int>> allowed = {{QX_CDB_ADAPTER, 0x02}};
  for (const auto& logged : a.commandLog()) allowed.emplace(logged.cdb[0], logged.cdb[1]);
  // Several limits are tried just past the edge: 256 for a field up to 255, 0x100000000 for a
  // 32-bit address, and port 8 for a record that holds ports 0 to 7. A port that fits the record
  // but not the adapter is another error, with exit 6, tested in NumbersTheAdapterLacks.
  const UsageCase cases[] = {
      {"unknown command",
       {"frobnicate"},
       "'frobnicate' is no command of qxcli (commands: adapter, bbu, phy, pd, expander, pm, block, vd, "
       "status, events, "
       "version, flash, osdisk, spare, enclosure, ssd, dg, package, quick-create, aes, settings, tandrel, "
       "rescan, "
       "debug, oem, inquiry, monitor, metrics)"},
      {"unknown command of a group", {"adapter", "lst"}, "'lst' is no command of qxcli adapter"},
      {"group without command", {"adapter", "config"}, "qxcli adapter config needs a command: get, set"},
      {"unknown option", {"adapter", "list", "--colour"}, "--colour"},
      {"required option missing",
       {"adapter", "register", "read", "0", "--address", "4"},
       "--type is required"},
      {"no adapter named", {"adapter", "mute"}, "an adapter is needed"},
      {"not a number",
       {"adapter", "register", "read", "0", "--type", "x1", "--address", "4"},
       "'x1' is not a number"},
      {"negative number", {"bbu", "power", "0", "--action", "-1"}, "is not a number"},
      {"hexadecimal without digits", {"bbu", "power", "0", "--action", "0x"}, "'0x' is not a number"},
      {"hexadecimal sign", {"bbu", "power", "0", "--action", "0x-1"}, "'0x-1' is not a number"},
      // strtoull took a second prefix after the first (found by fuzzing).
      {"hexadecimal prefix twice", {"bbu", "power", "0", "--action", "0x0x1"}, "'0x0x1' is not a number"},
      {"above the field",
       {"adapter", "register", "read", "0", "--type", "256", "--address", "4"},
       "256 is above the largest value, 255"},
      {"address above 32 bits",
       {"adapter", "register", "read", "0", "--type", "1", "--address", "0x100000000"},
       "above the largest value"},
      {"bad switch", {"adapter", "config", "set", "0", "--alarm", "loud"}, "'loud' is not on or off"},
      {"nothing to set", {"adapter", "config", "set", "0"}, "nothing to set"},
      {"port setting without value", {"adapter", "config", "set", "0", "--port-phy-ctrl", "3"}, "PORT=VALUE"},
      {"port beyond the record",
       {"adapter", "config", "set", "0", "--port-phy-ctrl", "8=1"},
       "above the largest"},
      {"positional and --adapter disagree", {"--adapter", "1", "adapter", "mute", "0"}, "disagree"},
      {"--adapter with a command that takes none",
       {"--adapter", "0", "adapter", "list"},
       "adapter list addresses no adapter: --adapter does not apply"},
      {"--adapter after version", {"version", "--adapter", "0"}, "version addresses no adapter"},
      {"adapter ID above 255", {"adapter", "show", "256"}, "above the largest value, 255"},
      {"bad SAS address",
       {"phy", "config", "0", "--phy", "0", "--sas-address", "12zz"},
       "16 hexadecimal digits"},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so that the log holds this run alone and a stray command is traced to
    // the right case.
    a.clearCommandLog();
    const Outcome table = run(c.words);
    EXPECT_EQ(table.code, 1);
    EXPECT_NE(table.err.find(c.message), std::string::npos) << table.err;
    EXPECT_NE(table.err.find("qxcli --help"), std::string::npos);
    for (const auto& logged : a.commandLog())
      EXPECT_EQ(allowed.count({logged.cdb[0], logged.cdb[1]}), 1u)
          << "a usage error sent command " << int(logged.cdb[0]) << " " << int(logged.cdb[1]);

    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "--json");
    const Outcome j = run(words);
    EXPECT_EQ(j.code, 1);
    json e;
    // A broken JSON text would throw. This turns it into a failure of the test, with the output
    // printed, before e is used.
    ASSERT_NO_THROW(e = j.parsed()) << j.out;
    EXPECT_EQ(e["schema"], "qxcli/2");
    EXPECT_EQ(e["error"]["code"], 1);
    // A usage error has no status from the library or the adapter, so the field is null; a number
    // would suggest that a call was made.
    EXPECT_TRUE(e["error"]["status"].is_null());
    EXPECT_EQ(e["error"]["source"], "usage");
    EXPECT_NE(e["error"]["message"].get<std::string>().find(c.message), std::string::npos);
  }
}

TEST_F(Cli, HelpListsTheExitCodes) {
  const Outcome o = run({"--help"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("adapter"), std::string::npos);
  EXPECT_NE(o.out.find("3  no such adapter (status 13)"), std::string::npos);
  // Help for a single command also exits with 0, though its adapter number is missing, and lists
  // that command's own options.
  const Outcome sub = run({"adapter", "config", "set", "--help"});
  EXPECT_EQ(sub.code, 0);
  EXPECT_NE(sub.out.find("--rebuild-rate"), std::string::npos);
  EXPECT_NE(sub.out.find("--port-phy-ctrl"), std::string::npos);
}

// Statuses from the library and the adapter: exit code, text and source.
TEST_F(Cli, StatusErrors) {
  qxsim::AdapterDescription plain;
  // Clears the feature bits, so the battery and register commands must stop in the library. The
  // temperature is switched off separately, as the sensor has its own marker.
  plain.advancedFeatures = 0;  // no battery, no registers
  plain.temperature = QX_SENSOR_NONE;
  qxsim::Adapter& a = add(plain);

  struct Case {
    const char* what;
    std::vector<std::string> words;
    uint8_t overrideSub;  // F0 sub-command answered with overrideStatus; 0 = none
    uint8_t overrideStatus;
    int code;
    const char* source;
    const char* message;
  } cases[] = {
      {"battery bit clear",
       {"bbu", "show", "0"},
       0,
       0,
       4,
       "library",
       "reading the battery of adapter 0: status 19: not supported by the adapter"},
      {"register bit clear",
       {"adapter", "register", "read", "0", "--type", "2", "--address", "0x10"},
       0,
       0,
       4,
       "library",
       "reading register 2 0x00000010 of adapter 0: status 19"},
      {"no sensor",
       {"adapter", "sensor", "0"},
       0,
       0,
       4,
       "library",
       "(the adapter has no temperature sensor)"},
      {"firmware refuses mute",
       {"adapter", "mute", "0"},
       0x0B,
       0x25,
       2,
       "adapter",
       "muting the alarm of adapter 0: refused by the adapter: status 37 (0x25)"},
      {"firmware answers a library number",
       {"adapter", "config", "get", "0"},
       0x02,
       7,
       2,
       "library",
       "reading the configuration of adapter 0: status 7: parameter out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first three cases have no override and fail through the adapter's missing features. The
    // others need Times::Always, because each case runs twice, once for the table and once for
    // JSON.
    if (c.overrideSub)
      a.overrideStatus(QX_CDB_ADAPTER, c.overrideSub, c.overrideStatus, qxsim::Times::Always);
    const Outcome table = run(c.words);
    EXPECT_EQ(table.code, c.code);
    // On failure nothing goes to standard output, so a pipe does not receive half a table.
    EXPECT_EQ(table.out, "");
    EXPECT_NE(table.err.find(c.message), std::string::npos) << table.err;

    std::vector<std::string> words = c.words;
    words.push_back("--json");
    const json e = run(words).parsed();
    EXPECT_EQ(e["error"]["code"], c.code);
    // The source goes by the number of the status, not by who sent it. The firmware answers 0x25
    // in one case, reported as "adapter", and 7 in the other, a number of the library and so
    // reported as "library". The exit code is 2 for both.
    EXPECT_EQ(e["error"]["source"], c.source);
    EXPECT_EQ(e["command"].get<std::string>().rfind(c.words[0], 0), 0u) << e["command"];
    if (c.overrideSub) {
      EXPECT_EQ(e["error"]["status"], c.overrideStatus);
      // Takes the override away again, so that the next case meets an adapter that answers
      // normally.
      a.clearOverride(QX_CDB_ADAPTER, c.overrideSub);
    } else {
      EXPECT_EQ(e["error"]["status"], 19);
    }
  }
  EXPECT_EQ(a.commandCount(QX_CDB_ADAPTER, 0x05), 0u) << "the battery was asked although the bit is clear";
}

TEST_F(Cli, ShowNamesStatesAndAddresses) {
  qxsim::AdapterDescription d;
  d.currentSpeed = 2;
  d.currentLinkWidth = 4;
  // 0x0113 has four bits set, 0x0100, 0x0010, 0x0002 and 0x0001, and the output must name four
  // RAID levels for them.
  d.logicalDriverMode = 0x0113;
  add(d);
  const Outcome o = run({"adapter", "show", "0"});
  ASSERT_EQ(o.code, 0) << o.err;
  // Values are checked with their units and the closing newline, so a raw number next to the word
  // would fail the match.
  for (const char* line :
       {"PCI vendor:           0x1e2c\n", "PCI subsystem:        0x0001\n",
        "WWN:                  5001e2c000000001\n", "Alarm:                fitted\n",
        "Largest transfer:     64 KiB\n", "RAID:                 yes\n",
        "PCIe link:            5 GT/s x4 (at most 8 GT/s x8)\n",
        "RAID levels:          RAID 0, RAID 1, RAID 5, RAID 60\n", "Flash images:         all healthy\n"})
    EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
  EXPECT_NE(o.out.find("bbu, time-sync, register, oem-data"), std::string::npos) << o.out;
  for (const char* raw : {"Advanced features", "Port support type", "Stripe sizes", "RAID modes"})
    EXPECT_EQ(o.out.find(raw), std::string::npos) << "an unexplained code in the table: " << raw;

  // Kept in a variable of its own, because `a` below refers into it; a reference into a temporary
  // would dangle. The call also names the adapter by option and not by position.
  const json j = run({"--json", "adapter", "show", "--adapter", "0"}).parsed();
  const json& a = j["result"]["adapter"];
  EXPECT_EQ(a["pci_vendor_id"], 0x1E2C);
  EXPECT_EQ(a["wwn"], "5001e2c000000001");
  EXPECT_EQ(a["port_sas_addresses"].size(), 8u);
  EXPECT_EQ(a["capabilities"][0], "event-sense");
  EXPECT_EQ(a["max_transfer_kib"], 64);
  EXPECT_EQ(a["pcie_speed"], (json{{"value", 2}, {"name", "5 GT/s"}}));
  EXPECT_EQ(a["pcie_width"], 4);
  EXPECT_EQ(a["pcie_max_width"], 8);
  EXPECT_EQ(a["logical_driver_mode"], 0x0113);
  EXPECT_EQ(a["raid_levels"], (json{"RAID 0", "RAID 1", "RAID 5", "RAID 60"}));
  // JSON keeps the raw feature bits as a number beside the list of names, while the table shows
  // the names alone.
  EXPECT_EQ(a["advanced_features"].is_number(), true);
  EXPECT_EQ(a["image_health"]["firmware"], true);
  EXPECT_FALSE(a.contains("pcie_link")) << "a table's text in JSON";
}

TEST_F(Cli, ShowAndConfigGetCoverEveryAdapter) {
  add(named("A", "1"));
  add(named("B", "2"));
  // Without a number the result is an array, "adapters", even though the same command with a
  // number gives a single object, "adapter". Scripts rely on that difference.
  const json shown = run({"--json", "adapter", "show"}).parsed();
  ASSERT_EQ(shown["result"]["adapters"].size(), 2u);
  EXPECT_EQ(shown["result"]["adapters"][1]["model"], "B");

  // The word "all" means the same as leaving the number out, which the JSON run below does.
  const Outcome table = run({"adapter", "config", "get", "all"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("Adapter 0 configuration\n  Adapter:"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\nAdapter 1 configuration\n"), std::string::npos);
  const json configs = run({"--json", "adapter", "config", "get"}).parsed();
  ASSERT_EQ(configs["result"]["configs"].size(), 2u);
  EXPECT_EQ(configs["result"]["configs"][1]["adapter"], 1);
  EXPECT_EQ(configs["result"]["configs"][1]["model"], "B");
}

// Set reads the configuration, changes only the named fields and writes it
// back; the result shows what the adapter then reports.
TEST_F(Cli, ConfigSetIsReadModifyWrite) {
  qxsim::Adapter& a = add(ownSettings());
  // Writes values straight into the firmware before the run. The fields the command leaves alone
  // get values other than 0, so a set that started from an empty record would show as a change.
  a.withFirmware([](qxsim::FirmwareState& f) {
    f.config.AlarmOn = 1;
    f.config.BGARate = 30;
    f.config.RebuildRate = 50;
    f.config.CopyBack = 1;
    f.config.port_phy_ctrl[0] = 0x07;
  });
  a.clearCommandLog();
  // Three kinds of change in one command: a switch, a hexadecimal number (0x50 is 80) and the same
  // option given twice for two ports. Both port settings must arrive, not just the last.
  const Outcome o = run({"--json", "adapter", "config", "set", "0", "--alarm", "off", "--rebuild-rate",
                         "0x50", "--port-phy-ctrl", "3=0x11", "--port-phy-ctrl", "5=2"});
  ASSERT_EQ(o.code, 0) << o.out;

  const Adapter_Config_V2 now = a.withFirmware([](qxsim::FirmwareState& f) { return f.config; });
  EXPECT_EQ(now.AlarmOn, 0);
  EXPECT_EQ(now.RebuildRate, 0x50);
  EXPECT_EQ(now.BGARate, 30) << "a field not named changed";
  EXPECT_EQ(now.CopyBack, 1) << "a field not named changed";
  EXPECT_EQ(now.port_phy_ctrl[0], 0x07);
  EXPECT_EQ(now.port_phy_ctrl[3], 0x11);
  EXPECT_EQ(now.port_phy_ctrl[5], 2);

  // Read, write, read back, in that order.
  std::vector<std::pair<int, int>> sent;
  // Keeps the F0 commands and leaves F0 01 out, so what remains is the traffic with the
  // configuration.
  for (const auto& c : a.commandLog())
    if (c.cdb[0] == QX_CDB_ADAPTER && c.cdb[1] != 0x01) sent.emplace_back(c.cdb[0], c.cdb[1]);
  EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{0xF0, 0x02}, {0xF0, 0x03}, {0xF0, 0x02}}));

  const json parsed = o.parsed();
  const json& config = parsed["result"]["config"];
  EXPECT_EQ(config["alarm"], false);
  EXPECT_EQ(config["rebuild_rate"], 0x50);
  EXPECT_EQ(config["bga_rate"], 30);
  // One number per port: port 0 keeps the 7 it had, ports 3 and 5 have the new values 0x11 and 2,
  // and the others stay 0.
  EXPECT_EQ(config["port_phy_ctrl"], json({7, 0, 0, 0x11, 0, 2, 0, 0}));
  EXPECT_EQ(config["serial"], "QX7380A0000001");
}

TEST_F(Cli, ConfigSetRefusedLeavesTheConfiguration) {
  qxsim::Adapter& a = add(ownSettings());
  // Only the write is refused. The read before it succeeds, so the tool gets as far as sending the
  // change, and the error must name the writing.
  a.overrideStatus(QX_CDB_ADAPTER, 0x03, 0x25);
  const Adapter_Config_V2 before = a.withFirmware([](qxsim::FirmwareState& f) { return f.config; });
  const Outcome o = run({"adapter", "config", "set", "0", "--bga-rate", "99"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("writing the configuration of adapter 0: refused by the adapter: status 37 (0x25)"),
            std::string::npos)
      << o.err;
  const Adapter_Config_V2 after = a.withFirmware([](qxsim::FirmwareState& f) { return f.config; });
  // Compares the records byte by byte, so a change in a field the test does not know by name would
  // be noticed as well.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_NE(after.BGARate, 99);
}

TEST_F(Cli, MuteSilencesTheAlarm) {
  qxsim::Adapter& a = add();
  // The alarm has to sound first, or the check at the end would hold even if the command did
  // nothing.
  a.withFirmware([](qxsim::FirmwareState& f) { f.alarmSounding = true; });
  const Outcome o = run({"adapter", "mute", "0"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Adapter: 0\nAlarm:   muted\n");
  EXPECT_FALSE(a.withFirmware([](qxsim::FirmwareState& f) { return f.alarmSounding; }));
}

TEST_F(Cli, SensorShowsDegrees) {
  qxsim::AdapterDescription d;
  d.temperature = 41;
  add(d);
  const Outcome o = run({"adapter", "sensor", "0"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The degree sign is expected in the table's text, while JSON gives the bare number with the
  // unit in the field's name.
  EXPECT_EQ(o.out, "Adapter:     0\nTemperature: 41 \u00B0C\n");
  EXPECT_EQ(run({"--json", "adapter", "sensor", "0"}).parsed()["result"]["sensor"]["temperature_c"], 41);
}

TEST_F(Cli, RegisterWriteThenRead) {
  qxsim::Adapter& a = add();
  const Outcome w = run({"adapter", "register", "write", "0", "--type", "2", "--address", "0x12345678",
                         "--value", "0xdeadbeef", "--size", "4"});
  ASSERT_EQ(w.code, 0) << w.err;
  const Adapter_Register_Value stored = a.withFirmware([](qxsim::FirmwareState& f) {
    // The key is register type and address. at() throws when nothing was stored there, so a write
    // to another type or address cannot go unnoticed.
    return f.registers.at({2, 0x12345678});
  });
  EXPECT_EQ(stored.value, 0xDEADBEEFu);
  EXPECT_EQ(stored.size, 4);

  // Decimal with a leading zero is still decimal.
  const Outcome r =
      run({"--json", "adapter", "register", "read", "0", "--type", "02", "--address", "0305419896"});
  // 305419896 is 0x12345678, the address written above. Read as octal because of the leading zero,
  // the text would be invalid, as it holds an 8 and a 9; the read must find the same register.
  ASSERT_EQ(r.code, 0) << r.out;
  const json parsed = r.parsed();
  const json& reg = parsed["result"]["register"];
  EXPECT_EQ(reg["address"], 0x12345678);
  EXPECT_EQ(reg["value"], 0xDEADBEEFu);
  EXPECT_EQ(reg["size"], 4);
  const Outcome t = run({"adapter", "register", "read", "0", "--type", "2", "--address", "0x12345678"});
  // The table shows the value in hexadecimal, as it was given, and JSON gives it as a plain
  // number.
  EXPECT_NE(t.out.find("Value:   0xdeadbeef\n"), std::string::npos) << t.out;
}

TEST_F(Cli, BatteryCommandsChangeTheBattery) {
  qxsim::Adapter& a = add();
  // Sets values that are easy to recognise. The temperature is below zero, so reading it as
  // unsigned would give a large number instead of -5.
  a.withFirmware([](qxsim::FirmwareState& f) {
    f.battery.status = 0;  // not ready
    f.battery.voltage = 4100;
    f.battery.percentage = 87;
    f.battery.temperature = -5;
  });
  const json shown = run({"--json", "bbu", "show", "0"}).parsed();
  EXPECT_EQ(shown["result"]["bbu"]["voltage_mv"], 4100);
  EXPECT_EQ(shown["result"]["bbu"]["charge_percent"], 87);
  EXPECT_EQ(shown["result"]["bbu"]["temperature_c"], -5);
  const Outcome table = run({"bbu", "show", "0"});
  // Each quantity comes with its unit, and the two voltage bounds share one line in the table.
  for (const char* line : {"Status:               not ready\n", "Voltage:              4100 mV\n",
                           "Capacity:             1080 mAh\n", "Full capacity:        1200 mAh\n",
                           "Time to empty:        72 h\n", "Time to full:         20 min\n",
                           "Voltage bounds:       3600 to 4300 mV\n"})
    EXPECT_NE(table.out.find(line), std::string::npos) << line << table.out;
  EXPECT_EQ(table.out.find("Flags"), std::string::npos) << "a raw field in the table:\n" << table.out;
  EXPECT_EQ(shown["result"]["bbu"]["status"], (json{{"value", 0}, {"name", "not ready"}}));
  EXPECT_EQ(shown["result"]["bbu"]["capacity_mah"], 1080);
  EXPECT_EQ(shown["result"]["bbu"]["time_to_empty_h"], 72);
  EXPECT_EQ(shown["result"]["bbu"]["flags"], 0);

  ASSERT_EQ(run({"bbu", "threshold", "0", "--type", "1", "--lower", "3000", "--upper", "4200"}).code, 0);
  ASSERT_EQ(run({"bbu", "status", "0", "--status", "6"}).code, 0);
  // Read once after both commands: threshold type 1 moved the voltage bounds, and the status
  // command wrote its 6 into the same record.
  const BBU_Info b = a.withFirmware([](qxsim::FirmwareState& f) { return f.battery; });
  EXPECT_EQ(b.volt_lowerbound, 3000);
  EXPECT_EQ(b.volt_upperbound, 4200);
  EXPECT_EQ(b.status, 6u);

  // Bounds the adapter refuses (lower above upper) come back as its status.
  const Outcome refused = run({"bbu", "threshold", "0", "--type", "1", "--lower", "5", "--upper", "4"});
  // The tool passes the bounds 5 and 4 on as they are and leaves the judgement to the firmware.
  // That is why the exit code is 2 and not 1 for a usage error.
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(
      refused.err.find("setting battery threshold 1 of adapter 0: refused by the adapter: status 37 (0x25)"),
      std::string::npos);
}

TEST_F(Cli, PhyStatusOfEveryPort) {
  qxsim::AdapterDescription d;
  // Three ports give one row for each kind of neighbour: a disk on PHY 0, nothing on PHY 1 and an
  // expander on PHY 2.
  d.portCount = 3;
  qxsim::Adapter& a = add(d);
  qxsim::Disk disk;
  disk.sectors = 1000;
  a.storage().addDisk(disk);  // on PHY 0
  qxsim::Expander expander;
  expander.id = 32;
  expander.link.parentPhys = {2};
  a.storage().addExpander(expander);
  a.withFirmware([](qxsim::FirmwareState& f) { f.phys[2].linkRate = 4; });
  const Outcome o = run({"phy", "status", "0"});
  ASSERT_EQ(o.code, 0) << o.err;
  // Compared whole, so widths and order count too. A PHY with nothing on it keeps its row and its
  // SAS address, which here ends in the PHY number plus one.
  EXPECT_EQ(o.out,
            "PHY  Device      Link rate  SAS address       Subtractive\n"
            "0    end device  6 Gbit/s   5001e2c000000001  no\n"
            "1    none        none       5001e2c000000002  no\n"
            "2    expander    12 Gbit/s  5001e2c000000003  no\n");
  // With --phy the result is a single object, "phy", and both codes carry their word beside the
  // number.
  const json j = run({"--json", "phy", "status", "0", "--phy", "2"}).parsed();
  EXPECT_EQ(j["result"]["phy"]["device_type"], json({{"value", 2}, {"name", "expander"}}));
  EXPECT_EQ(j["result"]["phy"]["link_rate"]["value"], 4);
}

TEST_F(Cli, PhyTestAndConfig) {
  qxsim::Adapter& a = add();
  ASSERT_EQ(run({"phy", "test", "0", "--phy", "1", "--rate", "2"}).code, 0);
  EXPECT_EQ(a.withFirmware([](qxsim::FirmwareState& f) { return f.phys[1].lastTestRate; }), 2);

  const Outcome o =
      run({"--json", "phy", "config", "0", "--phy", "1", "--sas-address", "0x5001:e2c0:0000:00aa",
           "--gen-speed", "4", "--amp", "17", "--emphasis", "on", "--apply"});
  ASSERT_EQ(o.code, 0) << o.out;
  const qxsim::PhyState phy = a.withFirmware([](qxsim::FirmwareState& f) { return f.phys[1]; });
  // The address as bytes, highest first. The command got it with a 0x prefix and colons, and JSON
  // returns it as 16 plain digits, so notation must not change the value.
  const std::array<uint8_t, 8> want{0x50, 0x01, 0xE2, 0xC0, 0x00, 0x00, 0x00, 0xAA};
  EXPECT_EQ(phy.appliedSasAddress, want);
  EXPECT_EQ(phy.appliedTuning.Gen_Speed, 4);
  EXPECT_EQ(phy.appliedTuning.Value.Trans_Amp, 17);
  EXPECT_EQ(phy.appliedTuning.Value.Trans_Emphasis_En, 1);
  // `applied` counts how often settings were put into force. With --apply it must be one, not one
  // for the address and one more for the tuning.
  EXPECT_EQ(phy.applied, 1u);
  const json parsed = o.parsed();
  const json& c = parsed["result"]["phy_config"];
  EXPECT_EQ(c["sas_address"], "5001e2c0000000aa");
  EXPECT_EQ(c["gen_speed"]["name"], "12 Gbit/s");
  EXPECT_EQ(c["amp"], 17);
  EXPECT_EQ(c["applied"], true);

  // A tuning change keeps the fields not named.
  ASSERT_EQ(run({"phy", "config", "0", "--phy", "1", "--amp-adjust", "2"}).code, 0);
  const qxsim::PhyState later = a.withFirmware([](qxsim::FirmwareState& f) { return f.phys[1]; });
  // `tuning` holds what was last set and `appliedTuning` what is in force. The second command
  // names one field, so the amplitude of 17 from the first must still be there.
  EXPECT_EQ(later.tuning.Value.Trans_Amp, 17);
  EXPECT_EQ(later.tuning.Value.Trans_Amp_Adjust, 2);
  EXPECT_EQ(later.applied, 1u) << "applied without --apply";
}

// A disk, VD, PHY or port number the adapter lacks: exit 6, the thing named, nothing written.
TEST_F(Cli, NumbersTheAdapterLacks) {
  qxsim::AdapterDescription four = ownSettings();
  // Four ports, numbered 0 to 3, so PHY 4 is the first one missing. Port 6 would fit the
  // configuration record but not this adapter.
  four.portCount = 4;
  qxsim::Adapter& a = add(four);
  qxsim::addExampleStorage(a.storage());
  a.clearCommandLog();
  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
  const Case cases[] = {
      {{"pd", "show", "0", "--disk", "99"}, "adapter 0 has no disk 99"},
      {{"pd", "rct", "0", "--disk", "99"}, "adapter 0 has no disk 99"},
      {{"vd", "show", "0", "--vd", "5"}, "adapter 0 has no VD 5"},
      {{"vd", "config", "get", "0", "--vd", "5"}, "adapter 0 has no VD 5"},
      {{"vd", "config", "set", "0", "--vd", "5", "--name", "x"}, "adapter 0 has no VD 5"},
      {{"phy", "status", "0", "--phy", "4"}, "adapter 0 has no PHY 4 (PHYs 0 to 3)"},
      {{"phy", "test", "0", "--phy", "9", "--rate", "1"}, "adapter 0 has no PHY 9 (PHYs 0 to 3)"},
      {{"phy", "config", "0", "--phy", "4", "--amp", "3"}, "adapter 0 has no PHY 4 (PHYs 0 to 3)"},
      {{"adapter", "config", "set", "0", "--port-phy-ctrl", "6=1"},
       "--port-phy-ctrl: adapter 0 has no port 6 (ports 0 to 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome o = run(c.words);
    EXPECT_EQ(o.code, 6);
    // The whole text is compared: the tool's name and the message, without a status number or the
    // hint about --help that a usage error ends with.
    EXPECT_EQ(o.err, std::string("qxcli: ") + c.message + "\n");
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "--json");
    const json e = run(words).parsed()["error"];
    EXPECT_EQ(e["code"], 6);
    EXPECT_EQ(e["source"], "adapter");
    EXPECT_EQ(e["message"], c.message);
  }
  // Must run before the two successful commands below, since those send some of the same commands
  // themselves. The log was cleared before the cases, and both runs of each case are covered.
  for (auto [group, sub] : {std::pair{QX_CDB_PHY, 0x01},
                            {QX_CDB_PHY, 0x02},
                            {QX_CDB_PHY, 0x04},
                            {QX_CDB_ADAPTER, 0x03},
                            {QX_CDB_LOGICAL, 0x07}})
    EXPECT_EQ(a.commandCount(group, sub), 0u) << "sent " << int(group) << " " << int(sub);
  // The last port is there.
  EXPECT_EQ(run({"adapter", "config", "set", "0", "--port-phy-ctrl", "3=1"}).code, 0);
  // PHY 3 is the highest number that exists, so the limit is not set one too low.
  EXPECT_EQ(run({"phy", "status", "0", "--phy", "3"}).code, 0);
}

TEST_F(Cli, RaidLevelsTheToolCannotNameAreSaidSo) {
  qxsim::AdapterDescription d;
  // Two bits, 0x0001 and 0x0080. The first has the name RAID 0, and the second must be shown by
  // its value, so that the list does not hide a level the adapter offers.
  d.logicalDriverMode = 0x0081;
  add(d);
  const Outcome o = run({"adapter", "show", "0"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("RAID levels:          RAID 0, a level without a name here (RAID mode bit 0x0080)\n"),
            std::string::npos)
      << o.out;
}

TEST_F(Cli, JsonVersionIsOneJsonObject) {
  qxsim::Adapter& a = add();
  // Forgets what happened up to here, so an empty log at the end means that the run itself sent
  // nothing. The `version` command is different: it does start the library.
  a.clearCommandLog();
  const Outcome o = run({"--json", "--version"});
  ASSERT_EQ(o.code, 0);
  const json j = o.parsed();
  EXPECT_EQ(j["command"], "version");
  // The exit code also stands in the object itself, beside the command's name, for a reader that
  // has just the text.
  EXPECT_EQ(j["exit_code"], 0);
  EXPECT_EQ(j["result"]["version"]["library"], "5.0.13.1069");
  EXPECT_TRUE(a.commandLog().empty()) << "--version starts nothing";
}

TEST_F(Cli, Version) {
  const Outcome o = run({"version"});
  ASSERT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("Library:     5.0.13.1069\n"), std::string::npos) << o.out;
  const json j = run({"--json", "version"}).parsed();
  EXPECT_EQ(j["result"]["version"]["library"], "5.0.13.1069");
  EXPECT_EQ(j["result"]["version"]["schema"], "qxcli/2");
  // The tool's own version is checked for being there and not for its value, so a new release of
  // the tool does not break the test. The library's version and the schema are fixed texts.
  EXPECT_FALSE(j["result"]["version"]["tool"].get<std::string>().empty());
}

}  // namespace
}  // namespace cli_test
