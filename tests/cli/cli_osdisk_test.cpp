// qxcli osdisk check and osdisk list, and the OS column of pd list and vd
// list, against the example storage with the host's view of its own disks:
// the system on a host disk outside the adapter, on VD 1, on adapter disk 4,
// or a host whose system disks cannot be told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qxapi/driver.h>
#include <qxsim/storage.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "support/test_names.h"

namespace cli_osdisk_test {
namespace {

using nlohmann::json;
using qxtest::Outcome;

enum class Host { Default, OnVd1, OnDisk4, NoMountTable };

class CliOsDisk : public qxtest::CliTest {
 protected:
  // Call this before host(Host::OnVd1), which dereferences adapter_. The adapter is returned as
  // well, for tests that script its answers or read its command log.
  qxsim::Adapter& example(const qxsim::AdapterDescription& d = {}) {
    adapter_ = &m.addAdapter(qxsim::NodeKind::Character, d);
    qxsim::addExampleStorage(adapter_->storage());
    return *adapter_;
  }
  // Sets up what the host knows of its own disks. The cases differ in whether the root file system
  // can be traced to a disk, and to which one.
  void host(Host h) {
    switch (h) {
      case Host::Default:
        m.host().presentDefault();
        break;
      case Host::OnVd1: {
        m.host().presentDefault();
        // presentVds gives the host names of the adapter's VDs, and at(1) picks the one for VD 1,
        // throwing if there are fewer than two. The partition and the mount line below then lead
        // from / to the partition, to the host disk and so to VD 1.
        const std::string name = m.host().presentVds(*adapter_).at(1);
        m.host().partition(name, name + "1", 8, 0x21);
        m.host().mountTable("/dev/" + name + "1 / ext4 rw 0 0\n");
        break;
      }
      case Host::OnDisk4:
        // The default disks are dropped first, so sda is the one disk left. Its serial number is
        // what ties it to disk 4 of the example storage.
        m.host().clear();
        m.host().disk("sda", 8, 0, "QXS480104");
        m.host().partition("sda", "sda2", 8, 2);
        m.host().mountTable("/dev/sda2 / xfs rw 0 0\n");
        break;
      case Host::NoMountTable:
        // The host's disks stay in place and just the mount table goes, so nothing says which of
        // them carries /.
        m.host().presentDefault();
        m.host().removeMountTable();
        break;
    }
  }
  // Runs the words with --json in front and returns the parsed reply. Standard error has to be
  // empty even when the command fails, because in this mode the error is part of the JSON on
  // standard output. words is taken by value, so the caller's list stays without --json.
  static json jsonOf(std::vector<std::string> words, int code) {
    words.insert(words.begin(), "--json");
    const Outcome o = run(words);
    EXPECT_EQ(o.code, code) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    return o.parsed();
  }

  // Null until example() has run.
  qxsim::Adapter* adapter_ = nullptr;
};

// One question to osdisk check and the reply expected. The exit code groups the answers: 0 goes
// with answer 0, 8 with 158 (held through a VD) or 159 (held by the disk itself), and 9 with
// answer 1.
struct CheckCase {
  const char* what;
  Host host;
  std::vector<std::string> ids;  // "--pd", "3,4" or "--vd", "1"
  int exit;
  QX_U8 answer;
  const char* word;
  // Holders are IDs of the kind that was asked about: --vd 0,1 gives VD 1, while --pd 3,64,65
  // gives disks 64 and 65, the members of that VD, and leaves out disk 3.
  std::vector<int> holders;
  const char* scan;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// CheckCase. A failing case then prints its name instead of its raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.what; }

const CheckCase kChecks[] = {
    {"disks on the default host", Host::Default, {"--pd", "3,4"}, 0, 0, "clean", {}, "resolved"},
    {"VDs on the default host", Host::Default, {"--vd", "0,1"}, 0, 0, "clean", {}, "resolved"},
    {"VD holding the system", Host::OnVd1, {"--vd", "0,1"}, 8, 158, "VD holds the system", {1}, "resolved"},
    {"member of the VD holding the system",
     Host::OnVd1,
     {"--pd", "3,64,65"},
     8,
     158,
     "VD holds the system",
     {64, 65},
     "resolved"},
    {"free disk holding the system",
     Host::OnDisk4,
     {"--pd", "3,4,5"},
     8,
     159,
     "disk holds the system",
     {4},
     "resolved"},
    {"disks cannot be told", Host::NoMountTable, {"--pd", "4"}, 9, 1, "cannot tell", {}, "cannot tell"},
    {"VD cannot be told", Host::NoMountTable, {"--vd", "1"}, 9, 1, "cannot tell", {}, "cannot tell"},
};

// CliOsDisk already derives from the gtest base class. WithParamInterface adds the parameter
// without a second copy of that base.
class CliOsDiskCheck : public CliOsDisk, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CliOsDiskCheck, AnswersWithTheExitCodeAndNamesTheHolders) {
  const CheckCase& c = GetParam();
  example();
  host(c.host);
  std::vector<std::string> words = {"osdisk", "check", "0"};
  words.insert(words.end(), c.ids.begin(), c.ids.end());
  // jsonOf works on a copy, so words can be run again below for the table form, which must end
  // with the same exit code.
  const json j = jsonOf(words, c.exit);
  EXPECT_EQ(j["schema"], "qxcli/2");
  EXPECT_EQ(j["command"], "osdisk check");
  const json& r = j["result"]["check"];
  EXPECT_EQ(r["adapter"], 0);
  EXPECT_EQ(r["answer"], (json{{"value", c.answer}, {"name", c.word}}));
  EXPECT_EQ(r["holders"], json(c.holders));
  EXPECT_EQ(r["scan"]["name"], c.scan);
  // Without a mount table the reply gives a reason and an empty list of system disks. With one,
  // the reason is null and exactly one system disk is listed.
  if (c.host == Host::NoMountTable) {
    EXPECT_EQ(r["reason"], "no mount table");
    EXPECT_EQ(r["os_disks"], json::array());
  } else {
    EXPECT_TRUE(r["reason"].is_null());
    EXPECT_EQ(r["os_disks"].size(), 1u);
  }
  const Outcome table = run(words);
  EXPECT_EQ(table.code, c.exit);
  EXPECT_NE(table.out.find(std::string("Answer:")), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(c.word), std::string::npos) << table.out;
}

INSTANTIATE_TEST_SUITE_P(Checks, CliOsDiskCheck, ::testing::ValuesIn(kChecks), qxtest::NamedByWhat{});

TEST_F(CliOsDisk, CheckTableNamesTheVdAndWhyNot) {
  example();
  host(Host::OnVd1);
  Outcome o = run({"osdisk", "check", "0", "--vd", "1"});
  EXPECT_EQ(o.code, 8);
  EXPECT_NE(o.out.find("Answer:             VD holds the system\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Holding the system: 1\n"), std::string::npos) << o.out;
  // The library is shut down before the host changes, so the second run has to start it again and
  // meets the host without a mount table.
  QX_API_Finalize();
  host(Host::NoMountTable);
  o = run({"osdisk", "check", "0", "--vd", "1"});
  EXPECT_EQ(o.code, 9);
  EXPECT_NE(o.out.find("cannot tell"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("no mount table"), std::string::npos) << o.out;
}

TEST_F(CliOsDisk, FailedQueryIsAnErrorWithTheStatus) {
  qxsim::Adapter& a = example();
  host(Host::Default);
  // Disk 3 exists and 99 does not, and one unknown ID is enough to end the command with exit code
  // 6. This comes before the status override, so it runs against an adapter that answers normally.
  const json missing = jsonOf({"osdisk", "check", "0", "--pd", "3,99"}, 6);
  EXPECT_EQ(missing["error"]["message"], "adapter 0 has no disk 99") << "found before the check";
  // Every later command with this opcode and subcommand now ends with status 0x25, so repeating
  // the query would not help. The status must reach the user unchanged, with exit code 2 and the
  // VDs that were asked about.
  a.overrideStatus(QX_CDB_LOGICAL, 0x02, 0x25, qxsim::Times::Always);
  const json j = jsonOf({"osdisk", "check", "0", "--vd", "0,1"}, 2);
  EXPECT_EQ(j["error"]["status"], 0x25);
  EXPECT_EQ(j["error"]["source"], "adapter");
  EXPECT_NE(j["error"]["message"].get<std::string>().find("VDs 0, 1 of adapter 0"), std::string::npos) << j;
  EXPECT_NE(j["error"]["message"].get<std::string>().find("query failed"), std::string::npos);
  // There is no adapter 3, which is a different failure: exit code 3 and status 13.
  EXPECT_EQ(jsonOf({"osdisk", "check", "3", "--pd", "1"}, 3)["error"]["status"], 13);
}

TEST_F(CliOsDisk, UsageErrorsSendNothing) {
  // An adapter that keeps its own settings: a run's start-up reads no disk configuration.
  qxsim::AdapterDescription own;
  own.advancedFeatures |= QX_ADV_OWN_SETTINGS;
  qxsim::Adapter& a = example(own);
  host(Host::Default);
  // In order: no IDs, both kinds at once, an empty item inside the list, an empty item at its end,
  // a word that is no number, and 65536, one more than 16 bits can hold.
  const std::vector<std::vector<std::string>> cases = {
      {"osdisk", "check", "0"},
      {"osdisk", "check", "0", "--pd", "1", "--vd", "1"},
      {"osdisk", "check", "0", "--pd", "1,,2"},
      {"osdisk", "check", "0", "--pd", "1,"},
      {"osdisk", "check", "0", "--vd", "x"},
      {"osdisk", "check", "0", "--pd", "65536"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words.back());
    // The log is cleared for each case, so the check below sees the commands of this run alone.
    // Other opcodes may appear in it; those that address disks may not.
    a.clearCommandLog();
    const Outcome o = run(words);
    EXPECT_EQ(o.code, 1) << o.err;
    for (const auto& c : a.commandLog()) EXPECT_NE(c.cdb[0], QX_CDB_PD) << "a usage error reached the disks";
  }
}

TEST_F(CliOsDisk, ListShowsEveryDiskAndVdOfEveryAdapter) {
  example();
  // This adapter is added directly and not through example(), so adapter_ still means adapter 0
  // and host(Host::OnVd1) puts the system on a VD of that one.
  qxsim::Adapter& second = m.addAdapter(qxsim::NodeKind::Character);
  qxsim::Disk d;
  d.id = 9;
  d.sectors = 1ull << 24;
  d.serial = "SECOND9";
  second.storage().addDisk(d);
  host(Host::OnVd1);
  const json j = jsonOf({"osdisk", "list"}, 0);
  const json& devices = j["result"]["devices"];
  std::vector<std::string> held, all;
  for (const json& r : devices) {
    // Each row becomes a short key such as 1:disk:9, which makes the order and the content easy to
    // compare.
    const std::string name = std::to_string(r["adapter"].get<int>()) + ":" + r["kind"].get<std::string>() +
                             ":" + std::to_string(r["id"].get<int>());
    all.push_back(name);
    // Any value other than 0 is collected, so a row that reads "cannot tell" would land here too
    // and fail the comparison.
    if (r["os"]["value"] != 0) held.push_back(name + " " + r["os"]["name"].get<std::string>());
  }
  EXPECT_EQ(all.size(), 12u + 2u + 1u) << "12 disks and 2 VDs of adapter 0, disk 9 of adapter 1";
  EXPECT_EQ(all.back(), "1:disk:9");
  EXPECT_EQ(held, (std::vector<std::string>{"0:disk:64 VD holds the system", "0:disk:65 VD holds the system",
                                            "0:vd:1 VD holds the system"}));
  EXPECT_EQ(j["result"]["scan"]["scan"]["name"], "resolved");
  // With an adapter index the list is limited to that adapter, which has disk 9 and nothing else.
  const json one = jsonOf({"osdisk", "list", "1"}, 0);
  EXPECT_EQ(one["result"]["devices"].size(), 1u);
}

TEST_F(CliOsDisk, ListsCarryTheOsColumn) {
  example();
  host(Host::OnVd1);
  const json vds = jsonOf({"vd", "list", "0"}, 0)["result"]["vds"];
  ASSERT_EQ(vds.size(), 2u);
  EXPECT_EQ(vds[0]["os"], (json{{"value", 0}, {"name", "clean"}}));
  EXPECT_EQ(vds[1]["os"], (json{{"value", 158}, {"name", "VD holds the system"}}));
  const json disks = jsonOf({"pd", "list", "0"}, 0)["result"]["disks"];
  // The members of VD 1 carry 158, the answer for a VD, and not 159, which stands for a disk that
  // holds the system by itself.
  for (const json& d : disks)
    EXPECT_EQ(d["os"]["value"], d["id"] == 64 || d["id"] == 65 ? 158 : 0) << d["id"];
  const Outcome table = run({"vd", "list", "0"});
  // The two spaces in front and the newline behind show that the text fills the last column of its
  // row.
  EXPECT_NE(table.out.find("  VD holds the system\n"), std::string::npos) << table.out;
}

TEST_F(CliOsDisk, ListsSayCannotTellWithoutAHostView) {
  example();
  host(Host::NoMountTable);
  // A list still succeeds with exit code 0 when the system cannot be located and marks the rows
  // instead, whereas osdisk check ends with 9 in the same situation.
  for (const json& v : jsonOf({"vd", "list", "0"}, 0)["result"]["vds"])
    EXPECT_EQ(v["os"]["name"], "cannot tell");
  const json list = jsonOf({"osdisk", "list"}, 0)["result"];
  EXPECT_EQ(list["scan"]["scan"]["name"], "cannot tell");
  EXPECT_EQ(list["scan"]["reason"], "no mount table");
}

}  // namespace
}  // namespace cli_osdisk_test
