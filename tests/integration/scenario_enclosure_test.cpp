// adapters[N].enclosures of a scenario: the values reach the emulated
// enclosure's pages, and a description of an enclosure that could not be is
// refused with its place named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qxsim/enclosure.h>

#include "scenario.h"
#include "scenario_errors.h"

namespace scenario_enclosure_test {
namespace {

using qxsim::tools::parseScenario;
using qxsim::tools::ScenarioError;

// An adapter with expander 32 naming enclosure 48 and disk 4 in its slot 6, plus @enclosures.
std::string withEnclosures(const std::string& enclosures) {
  // The argument lands right after the "enclosures" key, so it has to be a whole JSON value. Since
  // 48 is the one enclosure the expander names, it is the one ID that can be described here, and
  // the disk in slot 6 is what clashes with a description of 4 slots.
  return R"({"adapters": [{"node": "character",
    "expanders": [{"id": 32, "phys": [4], "enclosure": 48}],
    "disks": [{"id": 4, "parent": 32, "phys": [0], "sectors": 1000, "enclosure": 48, "elementIndex": 6}],
    "enclosures": )" +
         enclosures + "}]}";
}

using qxtest::errorOf;

TEST(ScenarioEnclosure, ValuesReachThePages) {
  qxsim::Machine machine;
  qxsim::tools::populate(machine,
                         parseScenario(withEnclosures(R"([{"id": 48, "vendor": "ACME", "product": "SHELF-12",
      "slots": 12, "pages": [0, 1, 2], "fans": [{"rpm": 7000, "speedCode": 5}],
      "supplies": [{"overCurrent": true, "status": 2}], "temperatures": [{"celsius": -5, "limits": [70, 60, 0, -10]}],
      "voltages": [], "doorUnlocked": true, "display": "AB"}])")));
  qxsim::Adapter& a = machine.adapter(0);
  a.withFirmware([&](qxsim::FirmwareState&) {
    // The page list [0, 1, 2] leaves out 5, so that page comes back empty although the temperature
    // was given limits.
    EXPECT_TRUE(qxsim::sesPage(a, 48, 0x05).empty()) << "the threshold page was dropped";
    const std::vector<qxsim::ElementType> types = qxsim::elementTypes(a, 48);
    // The list is indexed up to 7 below. A failed ASSERT_GE leaves the lambda, which keeps a short
    // list from being read past its end.
    ASSERT_GE(types.size(), 8u);
    EXPECT_EQ(types[0].count, 12);  // slots
    EXPECT_EQ(types[1].count, 1);   // supplies
    EXPECT_EQ(types[2].count, 1);   // fans
    EXPECT_EQ(types[7].count, 0);   // voltages
    const std::vector<uint8_t> config = qxsim::sesPage(a, 48, 0x01);
    ASSERT_GE(config.size(), 48u);
    // Vendor and product are fixed fields padded with spaces: 8 + 16 = 24 bytes, at offsets 20 to
    // 43.
    EXPECT_EQ(std::string(config.begin() + 20, config.begin() + 44), "ACME    SHELF-12        ");
    const std::vector<uint8_t> status = qxsim::sesPage(a, 48, 0x02);
    // Header, then slots (1 + 12), the supply (1 + 1), the fan (1 + 1), the temperature (1 + 1).
    const size_t supply = 8 + 4 * 13 + 4, fan = supply + 8, temperature = fan + 8;
    // An element takes 4 bytes and each type starts with an overall one, so the first supply is at
    // 8 + 52 + 4 = 64, the fan at 72 and the temperature at 80. Reading the last one needs 84
    // bytes.
    ASSERT_GE(status.size(), temperature + 4);
    EXPECT_EQ(status[supply], 2);
    EXPECT_EQ(status[supply + 2] & 0x02, 0x02) << "DC overcurrent";
    // 7000 rpm is held as 700 = 2 * 256 + 188: three high bits in byte 1, the low eight in byte 2.
    // The field ends at 2047, hence the limit of 20470 rpm in the refusals below.
    EXPECT_EQ((status[fan + 1] & 7) * 256 + status[fan + 2], 700) << "in 10 rpm";
    EXPECT_EQ(status[fan + 3] & 7, 5);
    // With 20 added, one byte spans -20 (stored as 0) to 235 (stored as 255), which is the range
    // the reader enforces.
    EXPECT_EQ(status[temperature + 2], 15) << "-5 degrees C + 20";
  });
}

TEST(ScenarioEnclosure, RefusesEnclosuresThatCouldNotBe) {
  struct Case {
    const char* what;
    std::string enclosures;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not a list", "{}", "adapters[0].enclosures: must be a list"},
      {"no ID", "[{}]", "adapters[0].enclosures[0].id: missing"},
      {"an ID no expander names", R"([{"id": 49}])",
       "adapters[0].enclosures[0].id: no expander or port multiplier names enclosure 49"},
      {"twice", R"([{"id": 48}, {"id": 48}])",
       "adapters[0].enclosures[1].id: enclosure 48 is described twice"},
      {"misspelt key", R"([{"id": 48, "fan": []}])", "adapters[0].enclosures[0].fan: unknown field"},
      {"a disk beyond the slots", R"([{"id": 48, "slots": 4}])",
       "adapters[0].enclosures[0].slots: disk 4 sits in slot 6, beyond 4 slots"},
      {"without the status page", R"([{"id": 48, "pages": [0, 1, 5]}])",
       "adapters[0].enclosures[0].pages: pages 0, 1 and 2 are always offered"},
      {"a page not built", R"([{"id": 48, "pages": [0, 1, 2, 7]}])",
       "adapters[0].enclosures[0].pages[3]: the emulated enclosure builds pages 0, 1, 2 and 5 only"},
      {"too cold", R"([{"id": 48, "temperatures": [{"celsius": -21}]}])",
       "adapters[0].enclosures[0].temperatures[0].celsius: -21 is outside -20 to 235"},
      {"three limits", R"([{"id": 48, "temperatures": [{"limits": [1, 2, 3]}]}])",
       "adapters[0].enclosures[0].temperatures[0].limits: four values"},
      {"a fan too fast for the field", R"([{"id": 48, "fans": [{"rpm": 20480}]}])",
       "adapters[0].enclosures[0].fans[0].rpm: 20480 is outside 0 to 20470"},
      {"decimal text", R"([{"id": "48"}])", "adapters[0].enclosures[0].id: must be a number"},
      {"unknown malformation", R"([{"id": 48, "malformed": "short"}])",
       "adapters[0].enclosures[0].malformed: \"short\" is none of"},
      {"a display of three characters", R"([{"id": 48, "display": "ABC"}])",
       "adapters[0].enclosures[0].display: longer than 2 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error = errorOf(withEnclosures(c.enclosures));
    // The message is searched for, not compared, because the error starts with a position in the
    // text. An accepted scenario yields "(accepted)", which holds none of these messages, so its
    // row fails.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace scenario_enclosure_test
