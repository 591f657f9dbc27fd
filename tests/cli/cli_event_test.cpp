// qxcli events: the new events of each adapter with their message texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cli_fixture.h"

namespace {

using nlohmann::json;
using qxtest::Outcome;

class CliEvents : public qxtest::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    m.platform().makeDirectories("/tmp");
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    CliTest::TearDown();
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(CliEvents, JsonCarriesFieldsTimeMessageAndSense) {
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, {});
  a.events().setClock(1449219901);
  a.events().raise(2, 0, 3, 3, {}, {0x70, 0x0B});
  a.events().raise(1, 4, 2, 0);
  const Outcome o = run({"--json", "events"});
  ASSERT_EQ(o.code, 0) << o.out;
  const json j = o.parsed();
  ASSERT_EQ(j["result"]["events"].size(), 2u);
  const json& first = j["result"]["events"][0];
  EXPECT_EQ(first["adapter"], 0);
  EXPECT_EQ(first["time"], "Fri Dec  4 09:05:01 2015");
  EXPECT_EQ(first["severity"], 3);
  EXPECT_EQ(first["class"], 2);
  EXPECT_EQ(first["code"], 0);
  EXPECT_EQ(first["sequence"], 1);
  EXPECT_EQ(first["message"], "Physical disk 3 is unplugged70 0B ");
  EXPECT_EQ(first["sense"], json::array({0x70, 0x0B}));
  EXPECT_EQ(j["result"]["events"][1]["message"], "Virtual Disk 0 is degraded");
}

TEST_F(CliEvents, CountLimitsAndNothingNewReadsEmpty) {
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, {});
  for (int i = 0; i < 3; ++i) a.events().raise(9, static_cast<QX_U16>(i), 4, 0);
  const Outcome o = run({"--json", "events", "--count", "2"});
  ASSERT_EQ(o.code, 0) << o.out;
  ASSERT_EQ(o.parsed()["result"]["events"].size(), 2u);
  EXPECT_EQ(o.parsed()["result"]["events"][1]["message"], "Battery not present");
  // The adapter's events were fetched by the first run; with no holder left the ring went with it.
  const Outcome again = run({"events"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "No new events.\n");
}

TEST_F(CliEvents, AdapterThatDoesNotExistIsExitCode3) {
  m.addAdapter(qxsim::NodeKind::Character, {});
  EXPECT_EQ(run({"events", "5"}).code, 3);
}

}  // namespace
