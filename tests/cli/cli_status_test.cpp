// qxcli status as a monitoring check runs it (exit 0 OK, 1 WARNING,
// 2 CRITICAL, 3 UNKNOWN, a one-line summary first), the output that could
// not be written, --version and the help.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/pd.h>
#include <qxsim/storage.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"

namespace cli_status_test {
namespace {

using nlohmann::json;
using qxtest::Outcome;

// A RAID 1 over disks @first and @first + 1.
qxsim::VdSpec mirror(uint16_t first, uint8_t status = qxsim::kVdNormal) {
  qxsim::VdSpec v;
  v.raidMode = 0x01;
  // first + 1 is computed as int, and a braced list does not accept the narrowing back to uint16_t
  // without the cast.
  v.disks = {first, static_cast<uint16_t>(first + 1)};
  v.status = status;
  return v;
}

// Fixture for the status tests: add() builds a healthy adapter that each test then damages, and
// firstLine() cuts the summary out of the output. The tests rely on the fixed numbering of disks 0
// to 3 with serials S0 to S3.
class CliStatus : public qxtest::CliTest {
 protected:
  // An adapter with a ready battery and four disks; @vds are built on them.
  qxsim::Adapter& add(const std::vector<qxsim::VdSpec>& vds = {}, qxsim::AdapterDescription d = {}) {
    qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, d);
    // Status 1 reads as "ready". With 0 the check would report "battery not ready" and no test
    // could start from OK.
    a.withFirmware([](qxsim::FirmwareState& f) { f.battery.status = 1; });
    // The disks have to exist before the VDs below, which refer to them by these IDs.
    for (uint16_t i = 0; i < 4; ++i) {
      qxsim::Disk disk;
      disk.id = i;
      disk.sectors = 1u << 24;
      disk.serial = "S" + std::to_string(i);
      a.storage().addDisk(disk);
    }
    // VDs are numbered in the order they are created, so the first spec becomes VD 0, the next VD
    // 1.
    for (const qxsim::VdSpec& v : vds) a.storage().createVd(v);
    return a;
  }

  // The summary: the first line up to its performance data.
  static std::string firstLine(const std::string& text) {
    const std::string line = text.substr(0, text.find('\n'));
    // "OK: 1 adapter | degraded_vds=0" gives "OK: 1 adapter". Without a separator find() returns
    // npos and the whole line is kept, which suits the UNKNOWN lines that carry no performance
    // data.
    return line.substr(0, line.find(" | "));
  }
};

// A test name from a case name: letters and digits, words joined by capitals.
std::string testName(const std::string& name) {
  // GoogleTest takes only letters, digits and underscores in a test name. "disk past its SMART
  // threshold" becomes DiskPastItsSMARTThreshold: capitals already there stay. Two case names that
  // differ only in punctuation or spacing could collide.
  std::string out;
  bool upper = true;
  for (char c : name) {
    // The character functions are undefined for negative values, which a plain char may hold,
    // hence the casts.
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// @change is applied to the healthy adapter before qxcli runs. @code serves both as the exit code
// and as the health value in JSON, since the two use the same numbers.
struct HealthCase {
  const char* name;
  std::function<void(qxsim::Adapter&)> change;
  int code;
  const char* summary;  // the first line
};

void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.name; }

class CliHealth : public CliStatus, public ::testing::WithParamInterface<HealthCase> {};

// Each finding, alone on an otherwise healthy adapter with one mirror.
TEST_P(CliHealth, ExitCodeIsTheWorstFinding) {
  const HealthCase& c = GetParam();
  qxsim::Adapter& a = add({mirror(0)});
  c.change(a);
  // Table and JSON are two separate runs over the same changed adapter, so a @change has to last
  // beyond one run; the refused command is therefore set to Times::Always.
  const Outcome table = run({"status"});
  EXPECT_EQ(table.code, c.code);
  EXPECT_EQ(firstLine(table.out), c.summary) << table.out;
  // Findings belong on standard output, where a monitoring system reads them, even when they are
  // critical.
  EXPECT_EQ(table.err, "");

  const Outcome j = run({"--json", "status"});
  EXPECT_EQ(j.code, c.code);
  const json r = j.parsed()["result"];
  EXPECT_EQ(r["health"]["value"], c.code);
  // JSON keeps the state word and the findings apart; joined as "WARNING" + ": " + "adapter 0: VD
  // 0 degraded" they have to give the table's first line exactly.
  EXPECT_EQ(r["health"]["name"].get<std::string>() + ": " + r["summary"].get<std::string>(), c.summary);
  // With a single adapter the overall health is that adapter's own.
  EXPECT_EQ(r["adapters"][0]["health"]["value"], c.code);
}

// VD findings range from WARNING to CRITICAL, while battery and disk findings stay WARNING. A list
// that cannot be read is UNKNOWN, and its status 0x25 is also printed in decimal, 37.
const HealthCase kHealthCases[] = {
    {"healthy", [](qxsim::Adapter&) {}, 0, "OK: 1 adapter, 1 VD, 4 disks"},
    {"degraded VD", [](qxsim::Adapter& a) { a.storage().setVdStatus(0, qxsim::kVdDegraded); }, 1,
     "WARNING: adapter 0: VD 0 degraded"},
    {"rebuilding VD", [](qxsim::Adapter& a) { a.storage().setVdStatus(0, qxsim::kVdRebuilding); }, 1,
     "WARNING: adapter 0: VD 0 rebuilding"},
    {"failed VD", [](qxsim::Adapter& a) { a.storage().setVdStatus(0, qxsim::kVdFailed); }, 2,
     "CRITICAL: adapter 0: VD 0 offline"},
    {"critical first",
     [](qxsim::Adapter& a) {
       // The milder finding is on the lower VD number, so listing by number would put it first.
       // The expected summary names VD 1 before VD 0, which proves the order by severity.
       a.storage().setVdStatus(0, qxsim::kVdDegraded);
       // Disks 2 and 3 are still free, as the first mirror took 0 and 1.
       a.storage().createVd(mirror(2, qxsim::kVdMissing));
     },
     2, "CRITICAL: adapter 0: VD 1 offline, VD 0 degraded"},
    {"battery not ready",
     [](qxsim::Adapter& a) { a.withFirmware([](qxsim::FirmwareState& f) { f.battery.status = 0; }); }, 1,
     "WARNING: adapter 0: battery not ready"},
    {"battery too hot",
     [](qxsim::Adapter& a) { a.withFirmware([](qxsim::FirmwareState& f) { f.battery.temperature = 70; }); },
     1, "WARNING: adapter 0: battery at 70 \u00B0C, outside 0 to 55 \u00B0C"},
    {"battery voltage low",
     [](qxsim::Adapter& a) { a.withFirmware([](qxsim::FirmwareState& f) { f.battery.voltage = 3500; }); }, 1,
     "WARNING: adapter 0: battery at 3500 mV, outside 3600 to 4300 mV"},
    {"disk offline",
     [](qxsim::Adapter& a) { a.storage().updateDisk(2, [](qxsim::Disk& d) { d.online = false; }); }, 1,
     "WARNING: adapter 0: disk 2 offline"},
    {"disk past its SMART threshold",
     [](qxsim::Adapter& a) {
       a.storage().updateDisk(3, [](qxsim::Disk& d) { d.smartThresholdExceeded = true; });
     },
     1, "WARNING: adapter 0: disk 3 SMART threshold exceeded"},
    {"disk with two findings",
     [](qxsim::Adapter& a) {
       // Two findings on one disk are joined with "and" under a single "disk 2", where findings on
       // different objects are separated by commas.
       a.storage().updateDisk(2, [](qxsim::Disk& d) {
         d.online = false;
         d.smartThresholdExceeded = true;
       });
     },
     1, "WARNING: adapter 0: disk 2 offline and SMART threshold exceeded"},
    {"VD list refused",
     [](qxsim::Adapter& a) { a.overrideStatus(QX_CDB_LOGICAL, 0x02, 0x25, qxsim::Times::Always); }, 3,
     "UNKNOWN: adapter 0: reading the VDs: refused by the adapter: status 37 (0x25)"},
};
INSTANTIATE_TEST_SUITE_P(Findings, CliHealth, ::testing::ValuesIn(kHealthCases),
                         [](const auto& p) { return testName(p.param.name); });

TEST_F(CliStatus, UnusableAndMismatchedDisksAreWarnings) {
  qxsim::Adapter& a = add({mirror(0)});
  // The firmware's role bits as they stand: disk 2 unusable, disk 3 free with an encryption mismatch.
  const uint8_t bits[] = {0x02, 0x02, 0x80, 0x08};
  std::vector<std::vector<uint8_t>> records;
  for (uint16_t i = 0; i < 4; ++i) {
    // Zeroed first, so the fields not set below go out as zero.
    HD_RAID_STATUS r{};
    r.HDID = i;
    r.DGID = 0xFFFF;
    r.Status = bits[i];
    const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
    // The bytes are copied into the vector, since the record itself ends with each pass of the
    // loop.
    records.emplace_back(bytes, bytes + sizeof r);
  }
  // This supplies the role list that status reads, one record per disk, and must be in place
  // before the run.
  a.addListCommand(QX_CDB_LOGICAL, 0x0E, sizeof(HD_RAID_STATUS), records);
  const Outcome o = run({"status"});
  EXPECT_EQ(o.code, 1);
  // Disks 0 and 1 carry 0x02 and raise no finding; only the bits of disks 2 and 3 do.
  EXPECT_EQ(firstLine(o.out), "WARNING: adapter 0: disk 2 unusable, disk 3 encryption mismatch") << o.out;
}

// The overview: the summary, then per adapter its battery, VDs and disks.
TEST_F(CliStatus, OverviewShowsBatteryVdsAndDisks) {
  qxsim::Adapter& a = add({mirror(0, qxsim::kVdDegraded)});
  a.storage().updateDisk(1, [](qxsim::Disk& d) { d.online = false; });
  const Outcome o = run({"status", "0"});
  EXPECT_EQ(o.code, 1);
  // The disk table's width follows the free disks' role words, the emulator's bits (RoleBitsAreWords).
  const size_t disks = o.out.find("  Disk  Role ");
  // Fatal on purpose: with npos the substr() calls below would compare the wrong text or throw.
  ASSERT_NE(disks, std::string::npos) << o.out;
  // Everything before the disk table is compared exactly, spacing and blank lines included, so a
  // change to the layout has to be repeated here.
  EXPECT_EQ(o.out.substr(0, disks),
            "WARNING: adapter 0: VD 0 degraded, disk 1 offline | degraded_vds=1;0;;0 rebuilding_vds=0;0;;0 "
            "offline_vds=0;;0;0 failed_disks=1;0;;0 adapter0_battery_charge=90%;;;0;100\n"
            "\n"
            "Adapter 0: QX-7380-8i, serial QX7380A0000001\n"
            "  Health:   WARNING\n"
            "  Problems: VD 0 degraded, disk 1 offline\n"
            "  Battery:  ready, 90 % charged, 72 h to empty\n"
            "\n"
            "  VD  Name  Level   Status    Activity\n"
            "  0   VD0   RAID 1  degraded  -\n"
            "\n")
      << o.out;
  std::istringstream rows(o.out.substr(disks));
  std::string heading, first, second;
  std::getline(rows, heading);
  std::getline(rows, first);
  std::getline(rows, second);
  // Only the line ends are compared, because the columns before them vary in width: 18 characters
  // for the heading, 15 for each row. "online" is padded to the width of "offline", so both rows
  // end at the same length.
  EXPECT_EQ(heading.substr(heading.size() - 18), "DG  State    SMART");
  // rfind(text, 0) looks at position 0 only, so a result of 0 means the row starts with the text.
  EXPECT_EQ(first.rfind("  0     member ", 0), 0u) << first;
  EXPECT_EQ(first.substr(first.size() - 15), "-   online   ok") << first;
  EXPECT_EQ(second.rfind("  1     member ", 0), 0u) << second;
  EXPECT_EQ(second.substr(second.size() - 15), "-   offline  ok") << second;
  const json r = run({"--json", "status"}).parsed()["result"];
  const json& adapter = r["adapters"][0];
  EXPECT_EQ(adapter["id"], 0);
  // The parentheses keep the macro from splitting the braces at their commas. Two plain strings
  // make a JSON array; the pairs further down make an object.
  EXPECT_EQ(adapter["problems"], (json{"VD 0 degraded", "disk 1 offline"}));
  EXPECT_EQ(adapter["battery"]["status"], (json{{"value", 1}, {"name", "ready"}}));
  EXPECT_EQ(adapter["battery"]["charge_percent"], 90);
  EXPECT_EQ(adapter["vds"][0]["status"], (json{{"value", 1}, {"name", "degraded"}}));
  EXPECT_EQ(adapter["vds"][0]["activity"]["name"], "none");
  EXPECT_EQ(adapter["disks"][1]["online"], false);
  EXPECT_EQ(adapter["disks"][0]["role"]["name"], "member");
  // Disks 2 and 3 belong to no VD and are listed all the same.
  EXPECT_EQ(adapter["disks"].size(), 4u);
}

// After the summary, the counts a monitoring system graphs: VDs by state, failed disks (unusable or
// offline), each rebuild's progress and each battery's charge; the same text in JSON.
TEST_F(CliStatus, PerformanceDataFollowsTheSummary) {
  // One VD of each kind shows that a failed one counts as offline and not as degraded too.
  qxsim::Adapter& a = add({mirror(0, qxsim::kVdDegraded), mirror(2, qxsim::kVdFailed)});
  a.storage().updateDisk(1, [](qxsim::Disk& d) { d.online = false; });
  const Outcome o = run({"status"});
  EXPECT_EQ(o.code, 2);
  // firstLine() would cut off the very part under test, so the line is taken whole.
  const std::string line = o.out.substr(0, o.out.find('\n'));
  const std::string expected =
      "degraded_vds=1;0;;0 rebuilding_vds=0;0;;0 offline_vds=1;;0;0 failed_disks=1;0;;0 "
      "adapter0_battery_charge=90%;;;0;100";
  // The 3 skips the separator " | " itself. No rebuild is running, so no progress figure is
  // expected among the counts.
  EXPECT_EQ(line.substr(line.find(" | ") + 3), expected) << line;
  EXPECT_EQ(run({"--json", "status"}).parsed()["result"]["performance_data"], expected);
}

// Only adapters with findings are named; "status ID" looks at one.
TEST_F(CliStatus, SummaryNamesTheAdaptersWithFindings) {
  add({mirror(0)});
  add({mirror(0, qxsim::kVdDegraded)});
  const Outcome all = run({"status"});
  EXPECT_EQ(all.code, 1);
  EXPECT_EQ(firstLine(all.out), "WARNING: adapter 1: VD 0 degraded");
  // The degraded adapter 1 is left out of both the exit code and the counts: the summary says 1
  // adapter although two are present.
  const Outcome first = run({"status", "0"});
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(firstLine(first.out), "OK: 1 adapter, 1 VD, 4 disks");
  // The general --adapter option ahead of the command stands in for the ID behind it.
  const Outcome viaOption = run({"--adapter", "1", "status"});
  EXPECT_EQ(viaOption.code, 1);
}

// @adapter says whether the machine gets an adapter at all. A null @source marks a check that ran
// and concluded UNKNOWN; otherwise JSON carries an error object whose source has to match.
struct UnknownCase {
  const char* name;
  std::vector<std::string> words;
  bool adapter;
  const char* summary;
  const char* source;  // of the JSON error; none: a result that says UNKNOWN
};

void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }

class CliUnknown : public CliStatus, public ::testing::WithParamInterface<UnknownCase> {};

// Whatever keeps the check from judging the adapters exits 3, with the reason on standard output.
TEST_P(CliUnknown, FailuresAreUnknown) {
  const UnknownCase& c = GetParam();
  if (c.adapter) add();
  const Outcome o = run(c.words);
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(firstLine(o.out), c.summary) << o.out;
  // The reason must not go to standard error, even for a usage error.
  EXPECT_EQ(o.err, "");
  std::vector<std::string> words = c.words;
  // --json is an option of qxcli itself, so it goes before the command word.
  words.insert(words.begin(), "--json");
  const Outcome j = run(words);
  EXPECT_EQ(j.code, 3);
  const json e = j.parsed();
  // An error has no "result" and a result no "error", so the shape to expect is picked first.
  if (c.source) {
    EXPECT_EQ(e["error"]["code"], 3);
    EXPECT_EQ(e["error"]["source"], c.source);
  } else {
    EXPECT_EQ(e["result"]["health"]["name"], "UNKNOWN");
  }
}

// The library is asked only once the words parse: "5" is a valid number that no adapter has and
// fails in the library, while "x" is turned down as usage.
const UnknownCase kUnknownCases[] = {
    {"no adapters", {"status"}, false, "UNKNOWN: no adapters found", nullptr},
    {"no such adapter",
     {"status", "5"},
     true,
     "UNKNOWN: adapter 5: status 13: no such adapter (adapters present: 0 to 0)",
     "library"},
    {"usage error",
     {"status", "--colour"},
     true,
     "UNKNOWN: The following argument was not expected: --colour",
     "usage"},
    {"bad adapter number", {"status", "x"}, true, "UNKNOWN: adapter ID: 'x' is not a number", "usage"},
};
INSTANTIATE_TEST_SUITE_P(Failures, CliUnknown, ::testing::ValuesIn(kUnknownCases),
                         [](const auto& p) { return testName(p.param.name); });

// A stream buffer that takes nothing: a full disk.
class FullBuffer : public std::streambuf {
 protected:
  // Single characters reach the buffer through overflow() and strings through xsputn(). Both have
  // to refuse, or part of the output would seem written.
  int_type overflow(int_type) override { return traits_type::eof(); }
  // Taking fewer characters than offered makes the stream set its bad state, which qxcli can
  // detect afterwards.
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// Output that cannot be written is an error (7), never a silent success; a
// command's own failure keeps its code; a health check's becomes UNKNOWN.
TEST_F(CliStatus, OutputThatCannotBeWrittenIsAnError) {
  add({mirror(0)});
  qxsim::AdapterDescription noBattery;
  // Adapter 1 gets no advanced features, and "bbu show 1" then fails with 4 by itself.
  noBattery.advancedFeatures = 0;
  m.addAdapter(qxsim::NodeKind::Character, noBattery);
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int code;
  };
  // The same write failure gives three codes: 7 for commands that would have succeeded, 3 for the
  // health check, and 4 where the command had already failed.
  const Case cases[] = {
      {"table", {"pd", "list", "0"}, 7},
      {"JSON", {"--json", "adapter", "list"}, 7},
      {"health check", {"status", "0"}, 3},
      {"failing command", {"--json", "bbu", "show", "1"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the stream, which keeps a pointer to it and so has to be destroyed first.
    FullBuffer full;
    std::ostream out(&full);
    const Outcome o = runInto(c.words, out);
    EXPECT_EQ(o.code, c.code);
    // The message is expected in all four cases, also where the exit code is not 7.
    EXPECT_NE(o.err.find("qxcli: cannot write standard output"), std::string::npos) << o.err;
  }

  // The stream took everything, but closing what lies behind it failed.
  std::ostringstream taken;
  const Outcome closing = runInto({"pd", "list", "0"}, taken, [] {
    // The callback reports failure by returning false and the reason through errno, which becomes
    // the text of the message.
    errno = ENOSPC;
    return false;
  });
  EXPECT_EQ(closing.code, 7);
  EXPECT_EQ(closing.err, std::string("qxcli: cannot write standard output: ") + std::strerror(ENOSPC) + "\n");
  std::ostringstream fine;
  // The same command with a close that succeeds exits 0, so the 7 above comes from the failed
  // close alone.
  EXPECT_EQ(runInto({"pd", "list", "0"}, fine, [] { return true; }).code, 0);
  EXPECT_NE(fine.str().find("S3"), std::string::npos);
}

TEST_F(CliStatus, VersionStartsNothing) {
  qxsim::Adapter& a = add();
  // Whatever setting up the adapter logged is dropped, so anything found in the log later was sent
  // by --version.
  a.clearCommandLog();
  const Outcome o = run({"--version"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.rfind("qxcli ", 0), 0u) << o.out;
  EXPECT_NE(o.out.find(" (libqxapi 5.0.13.1069, JSON schema qxcli/2)\n"), std::string::npos) << o.out;
  EXPECT_TRUE(a.commandLog().empty()) << "--version started the library";
}

// The exit-code table stands once, in the top-level help; a required adapter ID shows as required.
TEST_F(CliStatus, HelpShowsTheExitCodesOnceAndRequiredIds) {
  const Outcome top = run({"--help"});
  EXPECT_EQ(top.code, 0);
  // Most of these texts include a line break, so they match to the end of a line and not just its
  // beginning.
  for (const char* line :
       {"Exit codes:\n  0  success\n",
        "  6  the adapter has no disk, VD, DG, enclosure, PHY, port, key entry or segment of that number",
        "  10 a watched activity ended aborted or failed, or left its object failed\n",
        "  7  standard output could not be written\n",
        "qxcli status exits as a monitoring check does instead: 0 OK, 1 WARNING,\n"})
    EXPECT_NE(top.out.find(line), std::string::npos) << line << "\n" << top.out;

  struct Case {
    std::vector<std::string> words;
    const char* usage;
  };
  // Brackets mark what may be left out: "pd list" needs its ID, "adapter show" does not, and a
  // group asks for a subcommand instead.
  const Case cases[] = {
      {{"pd", "list", "--help"}, "Usage: qxcli pd list [OPTIONS] ID\n"},
      {{"vd", "config", "set", "--help"}, "Usage: qxcli vd config set [OPTIONS] ID\n"},
      {{"adapter", "show", "--help"}, "Usage: qxcli adapter show [OPTIONS] [ID]\n"},
      {{"status", "--help"}, "Usage: qxcli status [OPTIONS] [ID]\n"},
      {{"adapter", "--help"}, "Usage: qxcli adapter [OPTIONS] SUBCOMMAND\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    const Outcome o = run(c.words);
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find(c.usage), std::string::npos) << o.out;
    // The first row of the table is enough to tell that it was printed again; the command's help
    // should only point to the top level.
    EXPECT_EQ(o.out.find("  0  success"), std::string::npos) << "the exit-code table repeated:\n" << o.out;
    EXPECT_NE(o.out.find("Exit codes: see 'qxcli --help'."), std::string::npos) << o.out;
  }
  EXPECT_NE(run({"pd", "list", "--help"}).out.find("Adapter ID (required; --adapter ID may stand in)"),
            std::string::npos);
}

// Each group and top-level command of the help (version aside) tells where to try it under qxsim run:
// the built-in machine, and an example scenario of the tree that shows what the built-in one cannot.
TEST_F(CliStatus, HelpOfEachGroupNamesAnExampleScenario) {
  const std::string top = run({"--help"}).out;
  // The names are read from the help text, so a new command is covered without being added here.
  std::istringstream lines(top.substr(top.find("Subcommands:\n")));
  std::string line;
  std::getline(lines, line);
  std::vector<std::string> names;
  // Reads while lines are indented by two spaces, so a blank or unindented line ends the list. In
  // "  status  ..." the next space is at 8, and 8 - 2 gives the six letters of the name.
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0)
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  // Guards against a changed help layout: with few or no names parsed, the loop below would pass
  // while checking little.
  EXPECT_GE(names.size(), 20u) << top;
  for (const std::string& name : names) {
    if (name == "version") continue;
    SCOPED_TRACE(name);
    const std::string help = run({name, "--help"}).out;
    EXPECT_NE(help.find("Try it: qxsim run -- qxcli " + name + " ... on the built-in machine"),
              std::string::npos)
        << help;
    // The scenario's file name is whatever stands between these two texts, and the second one also
    // ties the example to the command being checked.
    const std::string before = "qxsim run --scenario examples/", after = " -- qxcli " + name + " ... shows\n";
    const size_t at = help.find(before), end = help.find(after);
    // Both texts have to be present and in order before the length below is computed; end - at
    // would otherwise wrap around.
    ASSERT_TRUE(at != std::string::npos && end != std::string::npos && at < end) << help;
    const std::string file = help.substr(at + before.size(), end - at - before.size());
    struct stat st;
    // The help may only name a scenario that exists in the examples directory, so renaming one
    // there fails here until the help follows.
    EXPECT_EQ(::stat((std::string(QX_EXAMPLES) + "/" + file).c_str(), &st), 0)
        << file << " is not in examples/";
  }
}

}  // namespace
}  // namespace cli_status_test
