// qxcli's enclosure commands and pd locate in-process against the emulator's
// enclosure of the example storage (enclosure 48 on expander 32, slots 0-7):
// decoded element fields in both forms, thresholds in the sensors' units,
// and the locate LED as the pages, the disk list and the command log see it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qxsim/enclosure.h>
#include <qxsim/storage.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"

namespace cli_enclosure_test {
namespace {

using nlohmann::json;
using qxtest::Outcome;

// Runs qxcli in-process against one emulated adapter and compares its JSON and table output with
// the state set in the emulated enclosure. SetUp adds the adapter and fills its storage; a test
// then changes sensor state through withFirmware before it runs a command. Rows come back through
// result() and find(), which pick an element out of the parsed output. The adapter's command log
// is cleared before an action, so the count afterwards tells what that action sent.
class CliEnclosure : public qxtest::CliTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the next line adds an adapter to its machine m.
    qxtest::CliTest::SetUp();
    adapter_ = &m.addAdapter(qxsim::NodeKind::Character, {});
    qxsim::addExampleStorage(adapter_->storage());
  }
  static Outcome json_(std::vector<std::string> words) {
    // The list is taken by value, so putting --json ahead of the command words leaves the caller's
    // list alone.
    words.insert(words.begin(), "--json");
    return run(words);
  }
  static json result(const std::vector<std::string>& words) {
    const Outcome o = json_(words);
    // EXPECT and not ASSERT, since ASSERT returns void and this function returns a value. After a
    // failure that still prints JSON, the missing "result" reads as null, because operator[] on a
    // non-const value adds the key.
    EXPECT_EQ(o.code, 0) << o.out;
    return o.parsed()["result"];
  }
  // The element of @type and @index in an "elements" or "thresholds" array.
  static json find(const json& rows, int type, int index) {
    for (const json& r : rows)
      if (r["type"]["value"] == type && r["index"] == index) return r;
    // A missing row is a null value. Indexing it through a const json throws, so a caller that
    // keeps the row as const checks is_null() first or lets the exception fail the test.
    return json();
  }
  qxsim::Adapter& a() { return *adapter_; }

 private:
  // Set in SetUp and not owned here; a() dereferences it without a check.
  qxsim::Adapter* adapter_ = nullptr;
};

TEST_F(CliEnclosure, ListAndShow) {
  const Outcome table = run({"enclosure", "list", "0"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.out,
            "ID  Vendor   Product      Status  Expanders\n"
            "48  VORLINX  QX-JBOD-SES  OK      32\n");
  // Held by value: operator[] gives a reference into the temporary that result() returns, and that
  // temporary is gone when the statement ends.
  const json list = result({"enclosure", "list", "0"})["enclosures"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (json{{"id", 48},
                           {"vendor", "VORLINX"},
                           {"product", "QX-JBOD-SES"},
                           {"status", 0},
                           {"expanders", json::array({32})}}));
  // --enclosure takes hexadecimal too: 0x30 is 48, the enclosure listed above.
  const json e = result({"enclosure", "show", "0", "--enclosure", "0x30"})["enclosure"];
  EXPECT_EQ(e["revision"], "0100");
  EXPECT_EQ(e["logical_id"], "5001e2c000000030");
  const Outcome missing = json_({"enclosure", "show", "0", "--enclosure", "49"});
  EXPECT_EQ(missing.code, 6);
  EXPECT_EQ(missing.parsed()["error"]["message"], "adapter 0 has no enclosure 49");
}

// Each type's fields decoded from the SES units: temperature - 20, fans in rpm, volts.
TEST_F(CliEnclosure, ElementsDecodeEachType) {
  // Temperature 0 is left alone and expected at 30 below, so a decode that mixes up the two
  // sensors fails.
  a().withFirmware([](qxsim::FirmwareState& f) {
    qxsim::EnclosureState& s = f.enclosures[0x30];
    s.temperatures[1].celsius = 52;  // above the high warning (50)
    s.fans[0].rpm = 7310;
    s.supplies[1].overCurrent = true;
    // Hundredths of a volt: 498 comes out as 4.98.
    s.voltages[1].centivolts = 498;
    s.doorUnlocked = true;
  });
  const json rows = result({"enclosure", "elements", "0"})["elements"];
  // 8 slots, 2 supplies, 2 fans, 2 temperatures, door, alarm, display, 2 voltages; no controller.
  ASSERT_EQ(rows.size(), 19u);
  struct Case {
    int type, index;
    const char* status;
    json details;
  };
  // A set fault bit does not by itself change the status: supply 1 stays OK with over-current set,
  // and so does the unlocked door. Temperature 1 turns noncritical because 52 is above its high
  // warning, with the failure bit still false.
  const std::vector<Case> cases = {
      {0x17, 5, "OK", {{"ok", true}, {"hot_spare", true}, {"ident", false}}},
      {0x02,
       1,
       "OK",
       {{"dc_over_voltage", false},
        {"dc_under_voltage", false},
        {"dc_over_current", true},
        {"hot_swap", true},
        {"temperature_warning", false}}},
      {0x03, 0, "OK", {{"rpm", 7310}, {"speed_code", 3}}},
      {0x04,
       0,
       "OK",
       {{"celsius", 30},
        {"over_temperature_failure", false},
        {"over_temperature_warning", false},
        {"under_temperature_failure", false},
        {"under_temperature_warning", false}}},
      {0x04,
       1,
       "noncritical",
       {{"celsius", 52},
        {"over_temperature_failure", false},
        {"over_temperature_warning", true},
        {"under_temperature_failure", false},
        {"under_temperature_warning", false}}},
      {0x05, 0, "OK", {{"unlocked", true}}},
      {0x06, 0, "OK", {{"muted", false}, {"remind", false}}},
      {0x0C, 0, "OK", {{"characters", "OK"}, {"mode", 0}}},
      {0x12,
       1,
       "OK",
       {{"volts", 4.98},
        {"warning_over", false},
        {"warning_under", false},
        {"critical_over", false},
        {"critical_under", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " index " << c.index);
    const json r = find(rows, c.type, c.index);
    // Stops at a missing row, since indexing the const null value below would throw.
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["enclosure"], 48);
    // In the example storage a slot's index is also its disk's number, so slot 5 holds disk 5.
    // Elements of other types carry null, which the table prints as "-".
    EXPECT_EQ(r["disk"], c.type == 0x17 ? json(c.index) : json()) << "the disk in the slot";
    EXPECT_EQ(r["status"]["name"], c.status);
    // Compares the whole object, so an extra or missing field fails as well as a wrong value.
    EXPECT_EQ(r["details"], c.details);
  }
  const Outcome table = run({"enclosure", "elements", "0", "--enclosure", "48"});
  ASSERT_EQ(table.code, 0) << table.err;
  // Each text ends in a newline, which pins the last column: further words after "4.98 V" would
  // not match.
  for (const char* line :
       {"48         array device slot   5      5     OK           ok, hot spare, IDENT off\n",
        "48         cooling             0      -     OK           7310 rpm\n",
        "48         temperature sensor  1      -     noncritical  52 \u00B0C, over temperature warning\n",
        "48         voltage sensor      1      -     OK           4.98 V\n"})
    EXPECT_NE(table.out.find(line), std::string::npos) << line << table.out;
}

TEST_F(CliEnclosure, ThresholdsInTheSensorsUnits) {
  a().withFirmware([](qxsim::FirmwareState& f) {
    // The order is high critical, high warning, low warning, low critical, as the checks below
    // read them back.
    f.enclosures[0x30].temperatures[0].limits = {70, 55, 10, 3};
    f.enclosures[0x30].voltages[0].limits = {21, 11, 9, 19};
  });
  const json rows = result({"enclosure", "thresholds", "0"})["thresholds"];
  // Two temperature and two voltage sensors; the other elements have no thresholds row.
  ASSERT_EQ(rows.size(), 4u);
  const json t = find(rows, 0x04, 0);
  EXPECT_EQ(t["high_critical"], 70);
  EXPECT_EQ(t["high_warning"], 55);
  EXPECT_EQ(t["low_warning"], 10);
  EXPECT_EQ(t["low_critical"], 3);
  // Raw temperature limits carry the offset of 20: 70 is sent as 90, and 3 as 23.
  EXPECT_EQ(t["raw"], json::array({90, 75, 30, 23}));
  const json v = find(rows, 0x12, 0);
  // Voltage limits count in halves: raw 21 reads as 10.5 and raw 19 as 9.5.
  EXPECT_EQ(v["high_critical"], 10.5);
  EXPECT_EQ(v["low_critical"], 9.5);
  EXPECT_EQ(v["raw"], json::array({21, 11, 9, 19}));
  const Outcome table = run({"enclosure", "thresholds", "0"});
  EXPECT_NE(
      table.out.find("48         temperature sensor  0      OK      70 \u00B0C          55 \u00B0C         "
                     "10 \u00B0C        3 \u00B0C\n"),
      std::string::npos)
      << table.out;
}

// The LED the locate call switches is the one the pages, pd show and the elements report.
TEST_F(CliEnclosure, LocateSwitchesOneSlot) {
  // Cleared so that the count of one below belongs to this locate call alone.
  a().clearCommandLog();
  const json on = result({"pd", "locate", "0", "--disk", "5", "--led", "on"})["locate"];
  EXPECT_EQ(on["locate_led"], true);
  EXPECT_EQ(a().commandCount(0x1D, 0x10), 1u);
  EXPECT_EQ(result({"pd", "show", "0", "--disk", "5"})["disk"]["locate_led"], true);
  const json rows = result({"enclosure", "elements", "0"})["elements"];
  // All eight slots are compared, so a LED switched on in a neighbouring slot fails too.
  for (int slot = 0; slot < 8; ++slot)
    EXPECT_EQ(find(rows, 0x17, slot)["details"]["ident"], slot == 5) << "slot " << slot;
  EXPECT_EQ(result({"pd", "locate", "0", "--disk", "5", "--led", "off"})["locate"]["locate_led"], false);
  EXPECT_EQ(result({"pd", "show", "0", "--disk", "5"})["disk"]["locate_led"], false);
}

TEST_F(CliEnclosure, Refusals) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    int code;
    const char* message;
  };
  // Exit code 6 stands for a disk or enclosure the adapter lacks, 3 for a missing adapter and 1
  // for wrong usage. Enclosure 255 is therefore a usage error, while 7 is merely not found. The
  // messages are matched as parts of the text.
  const std::vector<Case> cases = {
      {"no such disk", {"pd", "locate", "0", "--disk", "99", "--led", "on"}, 6, "adapter 0 has no disk 99"},
      {"no such enclosure",
       {"enclosure", "elements", "0", "--enclosure", "7"},
       6,
       "adapter 0 has no enclosure 7"},
      {"every enclosure by number",
       {"enclosure", "thresholds", "0", "--enclosure", "255"},
       1,
       "leave --enclosure out"},
      {"no LED state", {"pd", "locate", "0", "--disk", "5"}, 1, "--led"},
      {"no such adapter", {"enclosure", "list", "3"}, 3, "adapter 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for every case, so the zero count below speaks for this refusal and not for an
    // earlier one.
    a().clearCommandLog();
    const Outcome o = json_(c.words);
    EXPECT_EQ(o.code, c.code) << o.out;
    EXPECT_NE(o.parsed()["error"]["message"].get<std::string>().find(c.message), std::string::npos) << o.out;
    EXPECT_EQ(a().commandCount(0x1D, 0x10), 0u);
  }
}

}  // namespace
}  // namespace cli_enclosure_test
