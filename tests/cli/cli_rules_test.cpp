// The rules every qxcli command follows, as tables over the commands, on the built-in machine of qxsim
// run (adapter 0 with every family): a missing object is exit code 6 naming it before anything is sent;
// a refusal that protects the running system is exit code 8 naming the disk or VD, or 9 with the
// reason; a command that destroys or rewrites data asks on a terminal and needs --yes without one; every
// export of the version script is reached by a command or excused with a reason.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "command.h"
#include "scenario.h"
#include "vd_watch.h"

namespace cli_rules_test {
namespace {

using nlohmann::json;
using qxtest::Outcome;
using Words = std::vector<std::string>;

// The built-in machine; the host runs from a disk outside it unless a test roots it elsewhere.
class CliRules : public qxtest::CliTest {
 protected:
  // The order matters: the base fixture makes the machine, populate() fills it, present() shows
  // it, and readCommands() then runs commands against it. The hooks are replaced before that, so
  // those runs already see no terminal and a sleep that returns at once.
  void SetUp() override {
    CliTest::SetUp();
    qxsim::tools::populate(m.machine(), qxsim::tools::defaultScenario());
    m.present();
    hooks().terminal = [] { return false; };
    hooks().sleep = [](double) {};
    // Input files for the commands that take one: 512 bytes for SECTOR, 16 for ENTRIES and a line
    // of text for SECRET. expand() puts their real paths into the tables.
    m.platform().writeFile("/files/sector.bin", std::string(512, 's'));
    m.platform().writeFile("/files/entries.bin", std::string(16, 'e'));
    m.platform().writeFile("/files/secret", "secret-of-the-test\n");
    // The machine is the same in every test, and so are its reads: found once, on the default host.
    static const std::set<std::pair<int, int>> reads = readCommands();
    // The set is a function-local static, filled by whichever test runs SetUp() first in the
    // process, so the pointer stays valid for later fixtures. A failed expectation inside
    // readCommands() is therefore reported in that first test alone.
    reads_ = &reads;
  }
  void TearDown() override {
    // The hooks live outside the fixture, so a lambda left in place would carry over into the next
    // test. Restoring the defaults also drops hooks that refer to a test's local variables.
    hooks() = qxcli::defaultVdHooks();
    CliTest::TearDown();
  }
  static qxcli::VdHooks& hooks() { return qxcli::vdHooks(); }
  // The tables pass adapter "0", so this is the adapter whose command log tells what a run sent.
  qxsim::Adapter& a() { return m.adapter(0); }
  // Gives the path on the real file system behind a platform path; the JSON test opens its lock
  // file directly through it.
  std::string file(const std::string& name) { return m.platform().realPath(name); }

  // FILE, SECTOR, ENTRIES and SECRET stand for files of the platform.
  Words expand(Words words) {
    // Placeholders are swapped at run time because the tables at namespace scope exist before any
    // fixture and its files do. Just whole words match, and the vector is taken by value, so the
    // table row stays as written and can be expanded again.
    for (std::string& w : words) {
      if (w == "SECTOR") w = file("/files/sector.bin");
      if (w == "ENTRIES") w = file("/files/entries.bin");
      if (w == "SECRET") w = file("/files/secret");
    }
    return words;
  }

  // What the commands that only look send: the lists a command reads to find what it names, and what
  // starting and stopping the library sends.
  std::set<std::pair<int, int>> readCommands() {
    // Learns the allowed set by observation rather than from a list of codes: run each looking
    // command and keep what the adapter logged. A new command that only looks, but sends something
    // these do not, belongs in this list, or a refusal that runs after its lookup would be
    // reported as having sent something.
    std::set<std::pair<int, int>> out;
    for (const Words& w : std::vector<Words>{{"pd", "list", "0"},
                                             {"pd", "raid-status", "0"},
                                             {"vd", "list", "0"},
                                             {"vd", "show", "0", "--vd", "0"},
                                             {"vd", "config", "get", "0"},
                                             {"dg", "list", "0"},
                                             {"dg", "config", "get", "0"},
                                             {"enclosure", "list", "0"},
                                             {"aes", "show", "0"},
                                             {"aes", "entries", "0"},
                                             {"tandrel", "segments", "0"},
                                             {"adapter", "show", "0"}}) {
      // Keeps out of the set whatever was logged before this command ran.
      a().clearCommandLog();
      EXPECT_EQ(run(w).code, 0) << w[0] << " " << w[1];
      // A command is known by its first two CDB bytes. Targets and parameters in later bytes play
      // no part in the comparison.
      for (const auto& c : a().commandLog()) out.emplace(c.cdb[0], c.cdb[1]);
    }
    // Leaves the log empty, so these runs do not show up as commands of the first test.
    a().clearCommandLog();
    out.emplace(QX_CDB_PD, 0x00);  // the basic disk list, which a read of one disk falls back to
    return out;
  }

  // The commands of the log that no looking command sends: what a refused command must not have sent.
  std::vector<std::string> sentBeyondReads() {
    // Looks at the log since the last clearCommandLog(), so a test has to clear it just before the
    // run it judges. Order and repeats are kept, and the codes are text so that a failed
    // comparison with the empty vector prints them readably.
    std::vector<std::string> out;
    for (const auto& c : a().commandLog())
      if (!reads_->count({c.cdb[0], c.cdb[1]})) out.push_back(fmt(c.cdb[0], c.cdb[1]));
    return out;
  }
  static std::string fmt(int group, int sub) {
    // Two upper-case hex digits per byte: group 10 with sub 13 gives "0A 0D", five characters and
    // the terminator, well within 16.
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X", group, sub);
    return text;
  }

  // Null until SetUp() has filled the set, so readCommands(), which runs earlier, must not call
  // sentBeyondReads().
  const std::set<std::pair<int, int>>* reads_ = nullptr;

  // The host runs from adapter disk @serial, passed through to it.
  void rootOnDisk(const std::string& serial) {
    // The chain a lookup has to follow: the mount table puts / on /dev/sda1, sda1 is a partition
    // of sda, and the serial is what ties sda to a disk of the adapter. Clearing first lets a test
    // call this for case after case without the devices of the previous one.
    m.host().clear();
    m.host().disk("sda", 8, 0, serial);
    m.host().partition("sda", "sda1", 8, 1);
    m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
  }
  // The host runs from VD @vd of adapter 0.
  void rootOnVd(uint16_t vd) {
    // Here the root leads to a VD instead: presentVds() gives the host name under which each VD
    // appears, and / is mounted from the first partition of that device. at() throws when the VD
    // was not presented, so a wrong number stops the test rather than rooting the host elsewhere.
    m.host().presentDefault();
    const std::string name = m.host().presentVds(a()).at(vd);
    m.host().partition(name, name + "1", 8, 0x21);
    m.host().mountTable("/dev/" + name + "1 / ext4 rw 0 0\n");
  }
};

// --- one rule for missing objects

struct MissingCase {
  Words words;
  // Searched for as a part of the printed message, so it may be shorter than the whole: the PHY
  // rows mostly stop at "has no PHY 9", while one also checks the range that follows.
  const char* message;
};

// Rows for commands that ask carry --yes, so that the confirmation cannot be what stops them. Each
// row runs with --json; the plain form runs once per distinct message.
TEST_F(CliRules, EveryCommandNamingAMissingObjectSaysSoBeforeSendingAnything) {
  // Disk 66 exists, so "66,99" must name just 99, while "98,99" must name both in one message.
  // That shows a list is checked to its end and reported without the disks that are there.
  const char* kDisk = "adapter 0 has no disk 99";
  const char* kVd = "adapter 0 has no VD 9";
  const char* kDg = "adapter 0 has no DG 9";
  // A row that names two objects has one present and one missing, which shows that the right one
  // is blamed: VD 1 with disk 99 blames the disk, VD 9 with disk 66 the VD. Some rows leave out
  // further input, such as the key and auth files of aes entry set; the missing object has to be
  // reported all the same.
  const MissingCase cases[] = {
      {{"pd", "show", "0", "--disk", "99"}, kDisk},
      {{"pd", "show", "0", "--disk", "serial:NO-SUCH"}, "adapter 0 has no disk with serial number NO-SUCH"},
      {{"pd", "rct", "0", "--disk", "99"}, kDisk},
      {{"pd", "locate", "0", "--disk", "99", "--led", "on"}, kDisk},
      {{"pd", "cache", "0", "--disk", "99", "on"}, kDisk},
      {{"pd", "spare", "add", "0", "--disk", "99", "--yes"}, kDisk},
      {{"pd", "spare", "remove", "0", "--disk", "99"}, kDisk},
      {{"pd", "wipe", "0", "--disk", "99", "--yes"}, kDisk},
      {{"pd", "set-status", "0", "--disk", "99", "down", "--yes"}, kDisk},
      {{"pd", "patrol", "0", "--disk", "99", "--yes"}, kDisk},
      {{"pd", "scrub", "0", "--disk", "99", "--yes"}, kDisk},
      {{"pd", "bga-control", "0", "--disk", "99", "pause"}, kDisk},
      {{"pd", "smart", "0", "--disk", "99"}, kDisk},
      {{"pd", "passthrough", "ata", "0", "--disk", "99", "--regs", "00000000000aEC"}, kDisk},
      {{"pd", "passthrough", "scsi", "0", "--disk", "99", "--cdb", "120000006000", "--read", "96"}, kDisk},
      {{"ssd", "diag", "0", "--disk", "99", "--feature", "1", "--protocol", "7"}, kDisk},
      {{"ssd", "smart-data", "0", "--disk", "99"}, kDisk},
      {{"ssd", "microcode", "SECTOR", "0", "--disk", "99", "--yes"}, kDisk},
      {{"vd", "create", "0", "--level", "1", "--pd", "66,99", "--yes"}, kDisk},
      {{"vd", "create", "0", "--level", "1", "--pd", "98,99", "--yes"}, "adapter 0 has no disks 98 and 99"},
      {{"vd", "maxsize", "0", "--level", "1", "--pd", "66,99"}, kDisk},
      {{"vd", "rebuild", "0", "--vd", "1", "--pd", "99", "--yes"}, kDisk},
      {{"vd", "migrate", "0", "--vd", "0", "--level", "5", "--pd", "0,1,2,3,99", "--yes"}, kDisk},
      {{"dg", "create", "0", "--level", "1", "--pd", "66,99", "--yes"}, kDisk},
      {{"dg", "modify", "0", "--dg", "0", "--pd", "99", "--yes"}, kDisk},
      {{"dg", "migrate", "0", "--dg", "0", "--level", "5", "--pd", "0,1,2,3,99", "--yes"}, kDisk},
      {{"dg", "rebuild", "0", "--dg", "0", "--pd", "99", "--yes"}, kDisk},
      {{"package", "create", "0", "--level", "1", "--pd", "66,99", "--yes"}, kDisk},
      {{"osdisk", "check", "0", "--pd", "99"}, kDisk},
      {{"aes", "force-online", "0", "--disk", "99", "--entry", "0", "--percent", "50", "--yes"}, kDisk},
      {{"tandrel", "link", "0", "--vd", "2", "--pd", "99"}, kDisk},
      {{"tandrel", "magic", "pd", "0", "--pd", "99"}, kDisk},
      {{"debug", "read", "0", "--disk", "99", "--lba", "0"}, kDisk},
      {{"debug", "write", "0", "--disk", "99", "--lba", "0", "--file", "SECTOR", "--yes"}, kDisk},
      {{"debug", "map", "0", "--disk", "99", "--lba", "0"}, kDisk},
      {{"debug", "rct", "0", "--disk", "99", "--action", "count"}, kDisk},
      {{"debug", "inject", "0", "--disk", "99", "--action", "list"}, kDisk},
      {{"oem", "pd", "0", "--disk", "99"}, kDisk},
      {{"vd", "show", "0", "--vd", "9"}, kVd},
      {{"vd", "status", "0", "--vd", "9"}, kVd},
      {{"vd", "status", "0", "--vd", "9", "--watch"}, kVd},
      {{"vd", "config", "get", "0", "--vd", "9"}, kVd},
      {{"vd", "config", "set", "0", "--vd", "9", "--name", "x"}, kVd},
      {{"vd", "delete", "0", "--vd", "9", "--yes"}, kVd},
      {{"vd", "init", "0", "--vd", "9", "--type", "fast", "--yes"}, kVd},
      {{"vd", "check", "0", "--vd", "9"}, kVd},
      {{"vd", "rebuild", "0", "--vd", "9", "--pd", "66", "--yes"}, kVd},
      {{"vd", "bga", "0", "--vd", "9", "--action", "pause"}, kVd},
      {{"vd", "migrate", "0", "--vd", "9", "--level", "5", "--pd", "0,1,2,3,66", "--yes"}, kVd},
      {{"vd", "report", "0", "--vd", "9"}, kVd},
      {{"osdisk", "check", "0", "--vd", "9"}, kVd},
      {{"package", "delete", "0", "--vd", "9", "--yes"}, kVd},
      {{"dg", "rebuild", "0", "--dg", "0", "--type", "2", "--vd", "9", "--pd", "66", "--yes"}, kVd},
      {{"tandrel", "segments", "0", "--vd", "9"}, kVd},
      {{"tandrel", "segment", "add", "0", "--vd", "9", "--segment", "0", "--start", "0", "--size", "8"}, kVd},
      {{"tandrel", "segment", "remove", "0", "--vd", "9", "--yes"}, kVd},
      {{"tandrel", "link", "0", "--vd", "9", "--pd", "66"}, kVd},
      {{"tandrel", "fs-table", "0", "--vd", "9"}, kVd},
      {{"tandrel", "fs-entries", "0", "--vd", "9", "--file", "ENTRIES"}, kVd},
      {{"tandrel", "magic", "vd", "0", "--vd", "9"}, kVd},
      {{"debug", "read", "0", "--vd", "9", "--lba", "0"}, kVd},
      {{"oem", "vd", "0", "--vd", "9"}, kVd},
      {{"dg", "show", "0", "--dg", "9"}, kDg},
      {{"dg", "config", "get", "0", "--dg", "9"}, kDg},
      {{"dg", "config", "set", "0", "--dg", "9", "--name", "x"}, kDg},
      {{"dg", "modify", "0", "--dg", "9", "--name", "x", "--yes"}, kDg},
      {{"dg", "delete", "0", "--dg", "9", "--yes"}, kDg},
      {{"dg", "vd", "create", "0", "--dg", "9", "--yes"}, kDg},
      {{"dg", "migrate", "0", "--dg", "9", "--level", "5", "--pd", "0,1,2,3,66", "--yes"}, kDg},
      {{"dg", "rebuild", "0", "--dg", "9", "--pd", "66", "--yes"}, kDg},
      {{"dg", "bga", "0", "--dg", "9", "--action", "pause"}, kDg},
      {{"pd", "spare", "add", "0", "--disk", "66", "--dg", "9", "--yes"}, kDg},
      {{"enclosure", "show", "0", "--enclosure", "5"}, "adapter 0 has no enclosure 5"},
      {{"enclosure", "elements", "0", "--enclosure", "5"}, "adapter 0 has no enclosure 5"},
      {{"enclosure", "thresholds", "0", "--enclosure", "5"}, "adapter 0 has no enclosure 5"},
      {{"phy", "status", "0", "--phy", "9"}, "adapter 0 has no PHY 9 (PHYs 0 to 7)"},
      {{"phy", "test", "0", "--phy", "9", "--rate", "1"}, "adapter 0 has no PHY 9"},
      {{"phy", "config", "0", "--phy", "9"}, "adapter 0 has no PHY 9"},
      {{"aes", "link", "0", "--port", "9", "--entry", "0", "--yes"}, "adapter 0 has no AES port 9"},
      {{"aes", "unlink", "0", "--port", "9", "--yes"}, "adapter 0 has no AES port 9"},
      {{"aes", "port", "on", "0", "--port", "9", "--yes"}, "adapter 0 has no AES port 9"},
      {{"aes", "entry", "set", "0", "--entry", "9", "--yes"}, "adapter 0 has no key entry 9"},
      {{"aes", "entry", "verify", "0", "--entry", "9"}, "adapter 0 has no key entry 9"},
      {{"aes", "entry", "passwd", "0", "--entry", "9"}, "adapter 0 has no key entry 9"},
      {{"aes", "link", "0", "--port", "0", "--entry", "9", "--yes"}, "adapter 0 has no key entry 9"},
      {{"aes", "force-online", "0", "--disk", "66", "--entry", "9", "--percent", "50", "--yes"},
       "adapter 0 has no key entry 9"},
      {{"tandrel", "segment", "remove", "0", "--vd", "2", "--yes"}, "VD 2 of adapter 0 has no segments"},
      {{"vd", "cross-info", "0", "--entry", "9"}, "adapter 0 has no cross-VD entry 9"},
  };
  std::set<std::string> tabled;  // each message in a table once: both forms print the one failure
  for (const MissingCase& c : cases) {
    const Words words = expand(c.words);
    SCOPED_TRACE(testing::PrintToString(c.words));
    // insert() reports true for a new message, so of the many rows sharing kDisk the first alone
    // runs in the plain form.
    if (tabled.insert(c.message).second) {
      const Outcome table = run(words);
      EXPECT_EQ(table.code, 6) << table.out << table.err;
      // In the plain form the message must follow the program name directly, on standard error.
      EXPECT_NE(table.err.find("qxcli: " + std::string(c.message)), std::string::npos) << table.err;
    }
    Words asJson = words;
    // The global option goes before the command path.
    asJson.insert(asJson.begin(), "--json");
    // Cleared after the plain run, so the check below covers the JSON run alone. The lookup itself
    // may read lists; these are in reads_ and do not count.
    a().clearCommandLog();
    const Outcome j = run(asJson);
    EXPECT_EQ(sentBeyondReads(), std::vector<std::string>{}) << "looked up before anything is sent";
    // An assertion rather than an expectation: the fields read below exist in an error object, so
    // after another exit code there is nothing to compare. It ends the whole test, leaving the
    // later rows unrun.
    ASSERT_EQ(j.code, 6);
    const json e = j.parsed();
    EXPECT_EQ(e["exit_code"], 6);
    EXPECT_EQ(e["error"]["code"], 6);
    EXPECT_NE(e["error"]["message"].get<std::string>().find(c.message), std::string::npos) << e;
  }
}

// Disks can be named by serial number: their IDs change at a replug, their serials do not.
TEST_F(CliRules, ADiskCanBeNamedBySerial) {
  // Ties the serial to disk 66, which the CDB check below and the guard tests, rooted by this same
  // serial, depend on.
  const json shown = run({"--json", "pd", "show", "0", "--disk", "serial:QXS490102"}).parsed();
  EXPECT_EQ(shown["result"]["disk"]["id"], 66) << shown;
  a().clearCommandLog();
  ASSERT_EQ(run({"pd", "wipe", "0", "--disk", "serial:QXS490102", "--yes"}).code, 0);
  bool wiped = false;
  // The log holds the lookup's reads as well, so the wipe is picked out by its two codes. The disk
  // ID sits in the two bytes after them: 66 fits in the first and leaves 0 in the second. If
  // several wipes were logged, the last would decide.
  for (const auto& c : a().commandLog())
    if (c.cdb[0] == QX_CDB_LOGICAL && c.cdb[1] == 0x0D) wiped = c.cdb[2] == 66 && c.cdb[3] == 0;
  EXPECT_TRUE(wiped) << "the wipe went to disk 66";
  // With nothing after "serial:" the exit code is 1, not the 6 of a serial that no disk has: the
  // name itself is refused before it can count as a missing object.
  EXPECT_EQ(run({"pd", "wipe", "0", "--disk", "serial:", "--yes"}).code, 1);
}

// vd show gives the host's device name of a VD where the device maps know it.
TEST_F(CliRules, VdShowGivesTheHostDevice) {
  // The VDs have not been presented to the host yet, so VD 0 has no device name and the field is
  // null. After presentVds() the same command must give the name, which shows it is looked up anew
  // on each run.
  json vd = run({"--json", "vd", "show", "0", "--vd", "0"}).parsed()["result"]["vd"];
  EXPECT_TRUE(vd["host_device"].is_null()) << vd;
  const std::string name = m.host().presentVds(a()).at(0);
  vd = run({"--json", "vd", "show", "0", "--vd", "0"}).parsed()["result"]["vd"];
  EXPECT_EQ(vd["host_device"], "/dev/" + name);
  const Outcome table = run({"vd", "show", "0"});
  // The newline is part of the match, so a longer name that merely starts with this one, such as a
  // partition's, does not pass.
  EXPECT_NE(table.out.find("  Host device:   /dev/" + name + "\n"), std::string::npos) << table.out;
}

// --- one rule for the refusals that protect the running system

struct GuardCase {
  // Includes --yes, which shows that confirming does not override the refusal.
  Words words;
  // Also selects where the test puts the root: "VD 0" means on that VD, anything else on disk 66.
  // It can differ from what the command names: dg delete names DG 0 but is refused for VD 0, and
  // quick-create names no disk yet is refused for disk 66.
  const char* holder;  // what the refusal names: "disk 66", "VD 0"
};

// Disk 66 (free, SAS) and VD 0 (DG 0's, over disks 0 to 3) are where the tests root the system.
const GuardCase kGuarded[] = {
    {{"pd", "wipe", "0", "--disk", "66", "--yes"}, "disk 66"},
    {{"pd", "spare", "add", "0", "--disk", "66", "--yes"}, "disk 66"},
    {{"pd", "spare", "add", "0", "--disk", "66", "--dg", "0", "--yes"}, "disk 66"},
    {{"pd", "patrol", "0", "--disk", "66", "--yes"}, "disk 66"},
    {{"pd", "scrub", "0", "--disk", "66", "--yes"}, "disk 66"},
    {{"vd", "create", "0", "--level", "1", "--pd", "66,67", "--yes"}, "disk 66"},
    {{"vd", "rebuild", "0", "--vd", "1", "--pd", "66", "--yes"}, "disk 66"},
    {{"vd", "migrate", "0", "--vd", "0", "--level", "5", "--pd", "0,1,2,3,66", "--yes"}, "disk 66"},
    {{"dg", "create", "0", "--level", "1", "--pd", "66,67", "--yes"}, "disk 66"},
    {{"dg", "modify", "0", "--dg", "0", "--pd", "66", "--yes"}, "disk 66"},
    {{"dg", "migrate", "0", "--dg", "0", "--level", "5", "--pd", "0,1,2,3,66", "--yes"}, "disk 66"},
    {{"dg", "rebuild", "0", "--dg", "0", "--pd", "66", "--yes"}, "disk 66"},
    {{"package", "create", "0", "--level", "1", "--pd", "66,67", "--yes"}, "disk 66"},
    {{"quick-create", "0", "--yes"}, "disk 66"},
    {{"debug", "write", "0", "--disk", "66", "--lba", "0", "--file", "SECTOR", "--yes"}, "disk 66"},
    {{"vd", "delete", "0", "--vd", "0", "--yes"}, "VD 0"},
    {{"vd", "init", "0", "--vd", "0", "--type", "fast", "--yes"}, "VD 0"},
    {{"vd", "bga", "0", "--vd", "0", "--action", "restart", "--yes"}, "VD 0"},
    {{"dg", "delete", "0", "--dg", "0", "--yes"}, "VD 0"},
    {{"dg", "bga", "0", "--dg", "0", "--action", "restart", "--yes"}, "VD 0"},
    {{"debug", "write", "0", "--vd", "0", "--lba", "0", "--file", "SECTOR", "--yes"}, "VD 0"},
};

// Each row is run with the system rooted on the very object it would touch. The exit code, the
// holder in the message, the status and the command log are all checked, since a refusal that
// comes after a write would still exit with 8.
TEST_F(CliRules, EveryGuardedCommandOnTheSystemsDiskExits8NamingIt) {
  for (const GuardCase& c : kGuarded) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    // Rooted again for each row because the table mixes both kinds of holder. The log is cleared
    // afterwards, so it holds just the run under test.
    if (std::string(c.holder) == "VD 0")
      rootOnVd(0);
    else
      rootOnDisk("QXS490102");
    a().clearCommandLog();
    Words words = expand(c.words);
    words.insert(words.begin(), "--json");
    const Outcome o = run(words);
    EXPECT_EQ(o.code, 8) << o.out << o.err;
    EXPECT_EQ(sentBeyondReads(), std::vector<std::string>{}) << "refused before anything is sent";
    const json e = o.parsed();
    EXPECT_EQ(e["exit_code"], 8);
    const std::string message = e["error"]["message"];
    EXPECT_NE(message.find(std::string(c.holder) + " of adapter 0 holds the running system"),
              std::string::npos)
        << message;
    // Either status is accepted for either holder; the message check above is what tells disk from
    // VD.
    EXPECT_TRUE(e["error"]["status"] == QX_STATUS_DISK_HOLDS_OS ||
                e["error"]["status"] == QX_STATUS_VD_HOLDS_OS)
        << e;
  }
}

// Without a mount table the root cannot be traced to a device. The same rows must then be refused
// too, with 9 in place of 8, so not knowing counts as a reason to stop rather than as permission.
// The host is set up once, as all rows share this state.
TEST_F(CliRules, EveryGuardedCommandThatCannotTellExits9WithTheReason) {
  m.host().presentDefault();
  // Removed after presentDefault(), so that the devices are there and the mount table alone is
  // missing.
  m.host().removeMountTable();
  for (const GuardCase& c : kGuarded) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    a().clearCommandLog();
    const Outcome o = run(expand(c.words));
    EXPECT_EQ(o.code, 9) << o.out << o.err;
    // The leading colon means the command's own prefix comes first; the text in brackets is the
    // reason the title asks for.
    EXPECT_NE(o.err.find(": refused: cannot tell which disks hold the running system (no mount table)"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(sentBeyondReads(), std::vector<std::string>{}) << "refused before anything is sent";
  }
}

// --- one rule for confirmations

// A destroying invocation of each command that destroys or rewrites data.
const std::map<std::string, Words> kDestroying = {
    {"vd create", {"vd", "create", "0", "--level", "1", "--pd", "66,67"}},
    {"vd delete", {"vd", "delete", "0", "--vd", "2"}},
    {"vd init", {"vd", "init", "0", "--vd", "2", "--type", "fast"}},
    {"vd check", {"vd", "check", "0", "--vd", "0", "--fix"}},
    {"vd rebuild", {"vd", "rebuild", "0", "--vd", "1", "--pd", "66"}},
    {"vd bga", {"vd", "bga", "0", "--vd", "1", "--action", "restart"}},
    {"vd migrate", {"vd", "migrate", "0", "--vd", "0", "--level", "5", "--pd", "0,1,2,3,66"}},
    {"dg create", {"dg", "create", "0", "--level", "1", "--pd", "66,67"}},
    {"dg modify", {"dg", "modify", "0", "--dg", "0", "--pd", "66"}},
    {"dg delete", {"dg", "delete", "0", "--dg", "0"}},
    {"dg vd create", {"dg", "vd", "create", "0", "--dg", "0"}},
    {"dg migrate", {"dg", "migrate", "0", "--dg", "0", "--level", "5", "--pd", "0,1,2,3,66"}},
    {"dg rebuild", {"dg", "rebuild", "0", "--dg", "0", "--pd", "66"}},
    {"dg bga", {"dg", "bga", "0", "--dg", "0", "--action", "restart"}},
    {"package create", {"package", "create", "0", "--level", "1", "--pd", "66,67"}},
    {"package delete", {"package", "delete", "0", "--vd", "1"}},
    {"quick-create", {"quick-create", "0"}},
    {"pd spare add", {"pd", "spare", "add", "0", "--disk", "66"}},
    {"pd wipe", {"pd", "wipe", "0", "--disk", "66"}},
    {"pd set-status", {"pd", "set-status", "0", "--disk", "66", "down"}},
    {"pd patrol", {"pd", "patrol", "0", "--disk", "66"}},
    {"pd scrub", {"pd", "scrub", "0", "--disk", "66"}},
    {"pd bga-control", {"pd", "bga-control", "0", "--disk", "65", "restart"}},
    {"ssd microcode", {"ssd", "microcode", "SECTOR", "0", "--disk", "7"}},
    {"flash write", {"flash", "write", "SECTOR", "0", "--type", "3", "--force"}},
    {"flash erase", {"flash", "erase", "0", "--page", "1"}},
    {"flash byte write", {"flash", "byte", "write", "0", "--offset", "0", "--data", "00"}},
    {"flash nvsram write", {"flash", "nvsram", "write", "0", "--offset", "0", "--data", "00"}},
    {"aes entry set",
     {"aes", "entry", "set", "0", "--entry", "1", "--key-file", "SECRET", "--auth-file", "SECRET"}},
    {"aes link", {"aes", "link", "0", "--port", "4", "--entry", "0", "--auth-file", "SECRET"}},
    {"aes unlink", {"aes", "unlink", "0", "--port", "4"}},
    {"aes port", {"aes", "port", "on", "0", "--port", "4"}},
    {"aes force-online",
     {"aes", "force-online", "0", "--disk", "66", "--entry", "0", "--percent", "50", "--auth-file",
      "SECRET"}},
    {"tandrel segment remove", {"tandrel", "segment", "remove", "0", "--vd", "2"}},
    {"tandrel fs-table", {"tandrel", "fs-table", "0", "--vd", "2", "--clear"}},
    {"debug write", {"debug", "write", "0", "--disk", "66", "--lba", "0", "--file", "SECTOR"}},
    {"debug rct", {"debug", "rct", "0", "--disk", "66", "--action", "clear"}},
    {"debug inject", {"debug", "inject", "0", "--disk", "66", "--action", "clear"}},
    {"oem adapter set", {"oem", "adapter", "set", "0", "--data", "00"}},
    {"oem pd", {"oem", "pd", "0", "--disk", "66", "--data", "00"}},
    {"oem vd", {"oem", "vd", "0", "--vd", "0", "--data", "00"}},
    {"adapter passthrough", {"adapter", "passthrough", "0", "--cdb", "00"}},
};

// Three steps: the table must match the commands marked as destroying, then each row must stop
// without a terminal and when declined, and last each must get past the question with --yes.
// Nothing is changed until the last step, so all rows of the second step meet the same machine.
TEST_F(CliRules, EveryCommandThatDestroysDataAsksAndNeedsYesWithoutATerminal) {
  std::set<std::string> marked;
  for (const qxcli::CommandEntry& c : qxcli::commandTable()) {
    std::string name;
    // Joins the path with single spaces, so {"dg", "vd", "create"} becomes "dg vd create", the
    // form of the keys in kDestroying.
    for (const std::string& w : c.path) name += (name.empty() ? "" : " ") + w;
    if (!c.destroys) continue;
    marked.insert(name);
    bool yes = false;
    // The refusal without a terminal tells the user to give --yes, so a marked command has to take
    // that option.
    for (const qxcli::OptionEntry& o : c.options) yes |= o.name == "--yes";
    EXPECT_TRUE(yes) << name << " takes no --yes";
  }
  std::set<std::string> tabled;
  for (const auto& [name, words] : kDestroying) tabled.insert(name);
  // Comparing the sets catches both directions: a newly marked command without a row, and a row
  // whose command is no longer marked.
  EXPECT_EQ(marked, tabled) << "every command marked as destroying data, and only those, is in the table";
  // Segment 0 of the Tandrel VD, so that releasing it is more than a missing object.
  ASSERT_EQ(
      run({"tandrel", "segment", "add", "0", "--vd", "2", "--segment", "0", "--start", "0", "--size", "8"})
          .code,
      0);

  for (const auto& [name, words] : kDestroying) {
    SCOPED_TRACE(name);
    // Set in each round, because the second half of the previous one left the terminal hook
    // answering true.
    hooks().terminal = [] { return false; };
    std::string asked;
    // Records the question and answers no. It refers to this round's asked, so it is installed
    // anew each time; an empty asked means the hook was not called.
    hooks().ask = [&](const std::string& q) {
      asked = q;
      return false;
    };
    a().clearCommandLog();
    Outcome o = run(expand(words));
    // Exit 1 is shared with other usage errors, so the text checked next is what proves that the
    // missing confirmation was the cause.
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find("give --yes to go on without a terminal"), std::string::npos) << o.err;
    EXPECT_TRUE(asked.empty()) << "no question without a terminal";
    EXPECT_EQ(sentBeyondReads(), std::vector<std::string>{});

    // Same words, now with a terminal: this time the question must be asked, and the answer no
    // must end the command with nothing sent beyond reads.
    hooks().terminal = [] { return true; };
    a().clearCommandLog();
    o = run(expand(words));
    EXPECT_EQ(o.code, 1) << o.err;
    // The full stop before "Go on?" requires a sentence ahead of the question, so the user is told
    // something before being asked.
    EXPECT_NE(asked.find(". Go on?"), std::string::npos) << asked;
    EXPECT_NE(o.err.find("not confirmed"), std::string::npos) << o.err;
    EXPECT_EQ(sentBeyondReads(), std::vector<std::string>{}) << "declined";
  }
  // With --yes nothing is asked: each goes past the question (what it then meets is its own).
  hooks().terminal = [] { return false; };
  // These runs really go through, in the alphabetical order of the map and on one machine, so a
  // row may meet what an earlier one changed: dg delete comes before dg migrate, both on DG 0.
  // That is why no exit code is checked, just that neither confirmation message appears.
  for (const auto& [name, words] : kDestroying) {
    SCOPED_TRACE(name);
    Words w = expand(words);
    w.push_back("--yes");
    const Outcome o = run(w);
    EXPECT_EQ(o.err.find("--yes to go on"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("not confirmed"), std::string::npos) << o.err;
  }
}

// --- one JSON object whose code is the exit code

TEST_F(CliRules, EveryCommandsJsonIsOneObjectWhoseCodeIsTheExitCode) {
  // The monitor runs until it is stopped: here it meets a monitor already holding its lock (exit 13).
  m.platform().writeFile("/files/monitor.lock", "4242\n");
  // The monitor gets the real path, so that it opens the same file this test locks below.
  const std::string lock = file("/files/monitor.lock");
  const int held = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock() lock belongs to the open file description, so a separate open of the file conflicts
  // with it even within one process. The descriptor has to stay open until the loop is done.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // Keyed by the first word of a command's path, for commands that cannot be run with the bare
  // minimum.
  const std::map<std::string, Words> extra = {{"monitor", {"--log", "none", "--lock-file", lock}}};
  // Each command gets its path, an adapter where it takes one, and nothing else. Leaving out
  // required options is fine here: success and failure alike must give one object, and with no
  // terminal a command that asks stops by itself.
  for (const qxcli::CommandEntry& c : qxcli::commandTable()) {
    Words words = {"--json"};
    words.insert(words.end(), c.path.begin(), c.path.end());
    bool adapter = false;
    for (const qxcli::OptionEntry& o : c.options)
      adapter |= o.value == qxcli::Value::Adapter || o.value == qxcli::Value::Adapters;
    if (adapter) words.push_back("0");
    if (auto e = extra.find(c.path.front()); e != extra.end())
      words.insert(words.end(), e->second.begin(), e->second.end());
    SCOPED_TRACE(testing::PrintToString(words));
    const Outcome o = run(words);
    json j;
    // parse() throws on empty output and on anything left after the first value, so a stray line
    // of text or a second object fails here.
    ASSERT_NO_THROW(j = json::parse(o.out)) << o.out;  // the whole output, one object
    EXPECT_EQ(j["schema"], "qxcli/2");
    EXPECT_EQ(j["exit_code"], o.code);
    // An error must repeat the exit code inside itself; without one there must be a result, so an
    // object with neither fails.
    if (j.contains("error")) {
      EXPECT_EQ(j["error"]["code"], o.code);
    } else {
      EXPECT_TRUE(j.contains("result")) << j;
    }
    EXPECT_EQ(o.err, "") << "JSON errors go to standard output";
  }
  // Closing the descriptor releases the lock.
  close(held);
}

// --- every export reachable or excused

std::string readText(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error. The callers therefore check
  // that enough text arrived, or a wrong path could make their checks pass on nothing.
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Works on text alone and needs no machine: the names in the version script are compared with the
// words in the sources of qxcli and with the list of excuses. Each export must be in exactly one
// of the two.
TEST(CliExports, EveryExportIsUsedByACommandOrListedAsInternalWithAReason) {
  const std::string map = readText(QX_SOURCE_DIR "/cmake/qxapi.map");
  ASSERT_FALSE(map.empty());
  std::set<std::string> exports;
  // Takes one name per line, and just from indented lines that hold a name followed by a
  // semicolon. Labels ending in a colon, braces and a wildcard such as "*;" do not match.
  const std::regex name(R"(^\s+([A-Za-z_][A-Za-z0-9_]*);)");
  std::istringstream lines(map);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, name)) continue;
    const std::string e = m[1];
    if (e.rfind("SWAP_", 0) == 0 || e.rfind("sWAP_", 0) == 0) continue;  // byte order, for big-endian callers
    exports.insert(e);
  }
  // A floor on the count, in case the script's layout changes and the pattern finds few names: the
  // loops below would then pass with hardly anything checked.
  EXPECT_GT(exports.size(), 140u);
  std::string sources;
  // Subdirectories are not entered. The list of excuses lies in the same directory, but its .txt
  // extension keeps it out, or each excused name would count as used. The newline stops the last
  // word of one file from running into the first of the next.
  for (const auto& f : std::filesystem::directory_iterator(QX_SOURCE_DIR "/tools/qxcli"))
    if (f.path().extension() == ".cpp" || f.path().extension() == ".h") sources += readText(f.path()) + "\n";
  // The same kind of floor for the sources, so that a partial read is reported as such and not as
  // a long list of unused exports.
  ASSERT_GT(sources.size(), 100000u);
  // NAME  reason, one a line; # starts a comment.
  std::map<std::string, std::string> excused;
  std::istringstream list(readText(QX_SOURCE_DIR "/tools/qxcli/internal_exports.txt"));
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string e, reason;
    // The extraction takes the name and getline() the rest of the line, leading blanks included.
    // With two spaces after the name a reason needs at least 8 characters to reach 10; a name
    // standing alone gives 0 and fails.
    words >> e;
    std::getline(words, reason);
    EXPECT_GE(reason.size(), 10u) << e << " is excused without a reason";
    excused[e] = reason;
  }
  std::set<std::string> words;
  // Splits the text into runs of letters, digits and underscores: "ab_1(c)" gives "ab_1" and then
  // "c". Whole words matter because one export's name may be the start of another's, which a plain
  // substring search would count as used.
  for (size_t i = 0; i < sources.size();) {
    size_t j = i;
    // The cast is needed because isalnum() is undefined for negative values, which bytes above 127
    // become where char is signed.
    while (j < sources.size() && (std::isalnum(static_cast<unsigned char>(sources[j])) || sources[j] == '_'))
      ++j;
    if (j > i) words.insert(sources.substr(i, j - i));
    // Steps over the character that ended the run. Where no run started, j equals i, so this still
    // moves on by one and the loop ends.
    i = j + 1;
  }
  auto used = [&](const std::string& e) { return words.count(e) != 0; };
  for (const std::string& e : exports) {
    SCOPED_TRACE(e);
    EXPECT_TRUE(used(e) || excused.count(e))
        << e << ": no command uses it, and the internal list does not excuse it";
    // An excuse for an export that a command has since begun to use must be removed, so the list
    // stays limited to exports without a command.
    EXPECT_FALSE(used(e) && excused.count(e)) << e << ": a command uses it, and the internal list excuses it";
  }
  // The opposite direction: an excuse must name a current export. Names with the byte-order
  // prefixes were left out of exports above, so listing one here fails as well.
  for (const auto& [e, reason] : excused)
    EXPECT_EQ(exports.count(e), 1u) << e << " is excused but not exported";
}

}  // namespace
}  // namespace cli_rules_test
