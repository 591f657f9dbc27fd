// qxcli's disk state commands in-process, against the emulated firmware: the
// command each sends, byte for byte, the question before the ones that may
// destroy data, the refusal for the system's disk, and the patrol's watch on
// the model's clock.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <array>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <qxsim/raid_engine.h>
#include <qxsim/status.h>
#include <qxsim/storage.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "support/sim_dg.h"
#include "support/test_names.h"
#include "vd_watch.h"

namespace cli_pd_state_test {
namespace {

using nlohmann::json;
using qxtest::Outcome;
using Cdb = std::vector<QX_U8>;

// Disks: 1 and 2 a RAID 1, 3 free, 4 a global spare, 5 free and holding the running system.
constexpr QX_U16 kMember = 1, kFree = 3, kSpare = 4, kSystem = 5;
// DG 0x102 over disks 6 and 7, for its spares.
constexpr QX_U16 kGroup = 0x102, kGroupA = 6, kGroupB = 7;

class PdStateCli : public qxtest::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    adapter_ = &m.addAdapter(qxsim::NodeKind::Character);
    for (QX_U16 id = 1; id <= 5; ++id) {
      qxsim::Disk d;
      d.id = id;
      d.sectors = 1ull << 24;
      // Disk 5 gets the same serial number as the host's sda below. That match is what makes it
      // the disk of the running system.
      d.serial = id == kSystem ? "SYSTEMDISK" : "PDS" + std::to_string(id);
      storage().addDisk(d);
    }
    qxsim::VdSpec v;
    v.raidMode = QX_RAID_1;
    v.disks = {1, 2};
    storage().createVd(v);
    storage().setDiskRole(kSpare, qxsim::DiskRole::GlobalSpare);
    // The two disks of the group are added after the RAID 1 and the spare are in place, and they
    // get no serial number.
    for (QX_U16 id : {kGroupA, kGroupB}) {
      qxsim::Disk d;
      d.id = id;
      d.sectors = 1ull << 24;
      storage().addDisk(d);
    }
    qxtest::addDg(storage(), kGroup, {kGroupA, kGroupB});
    // The host view is built from nothing: one disk, one partition and / mounted on it, so disk 5
    // is the single disk that commands must refuse for the system's sake.
    m.host().clear();
    m.host().disk("sda", 8, 0, "SYSTEMDISK");
    m.host().partition("sda", "sda1", 8, 1);
    m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
    // Without a terminal no question can be asked, so a destructive command in these tests needs
    // --yes unless a test changes this hook.
    hooks().terminal = [] { return false; };
    // Each wait of a watch moves the model's clock by 25 s, whatever time was asked for, so no
    // test waits for real.
    hooks().sleep = [this](double) { storage().advanceClock(25); };
  }
  void TearDown() override {
    // The hooks outlive the fixture and the sleep hook captures this, so the defaults must be back
    // before the fixture is destroyed.
    hooks() = qxcli::defaultVdHooks();
    CliTest::TearDown();
  }
  static qxcli::VdHooks& hooks() { return qxcli::vdHooks(); }
  qxsim::Adapter& a() { return *adapter_; }
  qxsim::Storage& storage() { return adapter_->storage(); }

  // The disk commands of F1 and the configuration write the adapter received.
  std::vector<qxsim::LoggedCommand> changes() const {
    // Keeps the commands that change something and drops the reads that a run also sends. A new
    // kind of change command has to be added to this filter, or tests that expect no change would
    // overlook it.
    std::vector<qxsim::LoggedCommand> out;
    for (const auto& c : adapter_->commandLog()) {
      const bool f1 = c.cdb[0] == QX_CDB_LOGICAL &&
                      (c.cdb[1] == 0x0D || c.cdb[1] == 0x0F || c.cdb[1] == 0x11 || c.cdb[1] == 0x12 ||
                       c.cdb[1] == 0x18 || c.cdb[1] == 0x1C || c.cdb[1] == 0x1D || c.cdb[1] == 0x29);
      if (f1 || (c.cdb[0] == QX_CDB_PD && c.cdb[1] == 0x04)) out.push_back(c);
    }
    return out;
  }
  // Runs @words after the log was cleared.
  Outcome fresh(const std::vector<std::string>& words) {
    // Clearing first keeps commands of an earlier run or of the preparation out of what changes()
    // returns.
    a().clearCommandLog();
    return run(words);
  }

 private:
  qxsim::Adapter* adapter_ = nullptr;
};

// One command line and the bytes it must produce. prepare puts the storage into the state the
// command needs, and after checks the reply and the storage; both may be left empty.
struct Sent {
  const char* what;
  std::vector<std::string> words;
  Cdb cdb;  // the leading bytes of the one change command; the rest are 0
  std::function<void(qxsim::Storage&)> prepare = {};
  std::function<void(const json& result, qxsim::Storage&)> after = {};
};

// Pausing, aborting and restarting need something that runs, so this starts activity 5 on disk 3,
// the same code that pd patrol leaves on a disk.
void patrolling(qxsim::Storage& s) { s.startDiskActivity(kFree, 5, 1000, qxsim::kBgaRunning); }

// Bytes 2 and 3 hold the disk ID with the low byte first, so disk 3 is 3, 0. The disk group
// follows in the same order: 0x102 becomes 0x02, 0x01. Where a command takes a flag or an action,
// it is in byte 4.
const Sent kSent[] = {
    {"cache off",
     {"pd", "cache", "0", "--disk", "3", "off"},
     {0xF3, 0x04, 3, 0, 0},
     {},
     [](const json& r, qxsim::Storage& s) {
       // The reply shows what qxcli reports and the storage shows what the firmware did. Both are
       // checked, since one could be right without the other.
       EXPECT_EQ(r["cache"]["write_cache"], false);
       EXPECT_FALSE(s.disk(kFree)->writeCache);
     }},
    {"cache on",
     {"pd", "cache", "0", "--disk", "3", "on"},
     {0xF3, 0x04, 3, 0, 1},
     [](qxsim::Storage& s) { s.updateDisk(kFree, [](qxsim::Disk& d) { d.writeCache = false; }); },
     [](const json&, qxsim::Storage& s) { EXPECT_TRUE(s.disk(kFree)->writeCache); }},
    {"global spare",
     {"pd", "spare", "add", "0", "--disk", "3", "--yes"},
     {0xF1, 0x0F, 3, 0},
     {},
     [](const json& r, qxsim::Storage& s) {
       EXPECT_EQ(r["spare"]["role"], "global spare");
       EXPECT_EQ(s.roleOf(kFree), qxsim::DiskRole::GlobalSpare);
     }},
    {"disk group spare",
     {"pd", "spare", "add", "0", "--disk", "3", "--dg", "0x102", "--yes"},
     {0xF1, 0x29, 3, 0, 0x02, 0x01},
     {},
     [](const json& r, qxsim::Storage& s) {
       // The group is reported as the number 0x102, although it was sent as two separate bytes.
       EXPECT_EQ(r["spare"]["dg"], 0x102);
       EXPECT_EQ(s.roleOf(kFree), qxsim::DiskRole::DgSpare);
     }},
    {"spare removed",
     {"pd", "spare", "remove", "0", "--disk", "4"},
     {0xF1, 0x11, 4, 0},
     {},
     [](const json&, qxsim::Storage& s) { EXPECT_EQ(s.roleOf(kSpare), qxsim::DiskRole::Free); }},
    {"wipe", {"pd", "wipe", "0", "--disk", "3", "--yes"}, {0xF1, 0x0D, 3, 0, 0}},
    {"forced wipe",
     {"pd", "wipe", "0", "--disk", "1", "--force", "--yes"},
     {0xF1, 0x0D, 1, 0, 1},
     {},
     [](const json&, qxsim::Storage& s) { EXPECT_EQ(s.roleOf(kMember), qxsim::DiskRole::Failed); }},
    {"set status",
     {"pd", "set-status", "0", "--disk", "3", "1", "--yes"},
     {0xF1, 0x12, 3, 0, 1},
     {},
     [](const json&, qxsim::Storage& s) { EXPECT_EQ(s.roleOf(kFree), qxsim::DiskRole::Failed); }},
    {"set status by word",
     {"pd", "set-status", "0", "--disk", "3", "down", "--yes"},
     {0xF1, 0x12, 3, 0, 1},
     {},
     [](const json& r, qxsim::Storage&) {
       // The word down must lead to the same action 1, and so to the same bytes, as the number in
       // the case before.
       EXPECT_EQ(r["done"]["done"], "set down");
       EXPECT_EQ(r["done"]["action"], 1);
     }},
    {"patrol",
     {"pd", "patrol", "0", "--disk", "3", "--yes"},
     {0xF1, 0x18, 3, 0},
     {},
     [](const json& r, qxsim::Storage& s) {
       EXPECT_EQ(r["started"]["started"], "media patrol");
       EXPECT_EQ(s.disk(kFree)->activity.code, 5);
     }},
    {"scrub",
     {"pd", "scrub", "0", "--disk", "1", "--yes"},
     {0xF1, 0x1C, 1, 0},
     {},
     [](const json&, qxsim::Storage& s) { EXPECT_EQ(s.disk(kMember)->activity.code, 7); }},
    {"pause by name",
     {"pd", "bga-control", "0", "--disk", "3", "pause"},
     {0xF1, 0x1D, 3, 0, 2},
     patrolling,
     [](const json&, qxsim::Storage& s) { EXPECT_EQ(s.disk(kFree)->activity.state, qxsim::kBgaPaused); }},
    {"pause by code", {"pd", "bga-control", "0", "--disk", "3", "2"}, {0xF1, 0x1D, 3, 0, 2}, patrolling},
    {"abort", {"pd", "bga-control", "0", "--disk", "3", "abort"}, {0xF1, 0x1D, 3, 0, 4}, patrolling},
    {"restart", {"pd", "bga-control", "0", "--disk", "3", "7", "--yes"}, {0xF1, 0x1D, 3, 0, 7}, patrolling},
};

class PdStateCliSends : public PdStateCli, public ::testing::WithParamInterface<Sent> {};

TEST_P(PdStateCliSends, OneCommandWithItsBytes) {
  const Sent& c = GetParam();
  // The preparation acts on the storage before fresh() clears the log, so it cannot count as a
  // command of the run.
  if (c.prepare) c.prepare(storage());
  std::vector<std::string> words = c.words;
  words.insert(words.begin(), "--json");
  const Outcome o = fresh(words);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const auto sent = changes();
  // Exactly one change is allowed, so a command sent twice fails here even if its bytes are right.
  ASSERT_EQ(sent.size(), 1u);
  // The array starts as zeros and all 16 bytes are compared, so a stray value behind the listed
  // bytes is caught as well.
  std::array<QX_U8, 16> want{};
  std::copy(c.cdb.begin(), c.cdb.end(), want.begin());
  if (want[0] == QX_CDB_PD) want[15] = 1;  // the configuration travels in the paged package
  EXPECT_EQ(sent[0].cdb, want);
  if (c.after) c.after(o.parsed()["result"], storage());
}

INSTANTIATE_TEST_SUITE_P(Commands, PdStateCliSends, ::testing::ValuesIn(kSent), qxtest::NamedByWhat{});

TEST_F(PdStateCli, DestructiveCommandsAskOrNeedYes) {
  // Restart is in this list, while pause and abort run without --yes in the table above, as does
  // removing a spare.
  const std::vector<std::vector<std::string>> cases = {
      {"pd", "wipe", "0", "--disk", "3"},
      {"pd", "spare", "add", "0", "--disk", "3"},
      {"pd", "set-status", "0", "--disk", "3", "1"},
      {"pd", "patrol", "0", "--disk", "3"},
      {"pd", "scrub", "0", "--disk", "1"},
      {"pd", "bga-control", "0", "--disk", "3", "restart"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words[1]);
    // The pass before left the hook saying that there is a terminal, so it is set back for the
    // first half of this one.
    hooks().terminal = [] { return false; };
    Outcome o = fresh(words);
    EXPECT_EQ(o.code, 1);
    // With nobody to ask, the command fails at once, and the message has to name the option that
    // would let it through.
    EXPECT_NE(o.err.find("--yes"), std::string::npos) << o.err;
    EXPECT_TRUE(changes().empty());
    hooks().terminal = [] { return true; };
    std::string asked;
    // The hook keeps the question and answers no. asked stays empty if no question is put, so the
    // search for "disk" also proves that the user was asked.
    hooks().ask = [&](const std::string& q) {
      asked = q;
      return false;
    };
    o = fresh(words);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(asked.find("disk"), std::string::npos) << asked;
    EXPECT_TRUE(changes().empty()) << "declined";
  }
}

TEST_F(PdStateCli, TheSystemsDiskIsRefusedByName) {
  // Every case carries --yes, so the test shows that confirming a command does not lift the
  // protection of the system's disk.
  struct Case {
    std::vector<std::string> words;
    int code;
    int status;
    const char* says;
  } cases[] = {
      {{"pd", "wipe", "0", "--disk", "5", "--yes"}, 8, QX_STATUS_DISK_HOLDS_OS, "disk 5 of adapter 0 holds"},
      {{"pd", "spare", "add", "0", "--disk", "5", "--yes"},
       8,
       QX_STATUS_DISK_HOLDS_OS,
       "disk 5 of adapter 0 holds"},
      {{"pd", "patrol", "0", "--disk", "5", "--yes"},
       8,
       QX_STATUS_DISK_HOLDS_OS,
       "disk 5 of adapter 0 holds"},
      {{"pd", "scrub", "0", "--disk", "5", "--yes"}, 8, QX_STATUS_DISK_HOLDS_OS, "disk 5 of adapter 0 holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[1]);
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "--json");
    const Outcome o = fresh(words);
    EXPECT_EQ(o.code, c.code) << o.out << o.err;
    EXPECT_TRUE(changes().empty());
    // The error object is read from standard output or, if that is empty, from standard error.
    const json e = json::parse(o.out.empty() ? o.err : o.out)["error"];
    EXPECT_EQ(e["status"], c.status);
    EXPECT_NE(e["message"].get<std::string>().find(c.says), std::string::npos) << e;
  }
}

TEST_F(PdStateCli, UndecidedSystemDisksRefuseAndSaySo) {
  // Disk 3 does not hold the system, but without a mount table that cannot be ruled out. The wipe
  // is therefore refused, with exit code 9 instead of the 8 for a disk known to hold it.
  m.host().removeMountTable();
  const Outcome o = fresh({"pd", "wipe", "0", "--disk", "3", "--yes"});
  EXPECT_EQ(o.code, 9) << o.out << o.err;
  EXPECT_NE(o.err.find("refused: cannot tell which disks hold the running system (no mount table)"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(changes().empty());
}

TEST_F(PdStateCli, FirmwareRefusalsAndBadWords) {
  // Disk 1 belongs to the RAID 1, so the firmware turns it down as a spare. Its status is passed
  // on with exit code 2.
  Outcome o = fresh({"--json", "pd", "spare", "add", "0", "--disk", "1", "--yes"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(json::parse(o.out.empty() ? o.err : o.out)["error"]["status"], qxsim::kStatusWrongState);
  o = fresh({"pd", "spare", "remove", "0", "--disk", "3"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("disk 3 is no spare"), std::string::npos) << o.err;
  EXPECT_TRUE(changes().empty()) << "the library sends nothing for a disk that is no spare";
  // 5 is no action that bga-control accepts, unlike 2, 4 and 7 in the table above. It counts as a
  // usage error, so nothing reaches the adapter.
  o = fresh({"pd", "bga-control", "0", "--disk", "3", "5"});
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_TRUE(changes().empty());
  o = fresh({"pd", "cache", "0", "--disk", "3", "maybe"});
  EXPECT_EQ(o.code, 1) << o.err;
}

// A disk the adapter does not list is exit code 6 and named, whichever command meets it.
TEST_F(PdStateCli, ADiskTheAdapterLacksIsNamed) {
  // The fixture adds disks 1 to 7, so 9 is unknown. Two of the lines put --disk behind the action,
  // which must parse just as well as the other order.
  const std::vector<std::vector<std::string>> commands = {
      {"pd", "cache", "0", "--disk", "9", "on"},
      {"pd", "spare", "add", "0", "--disk", "9", "--yes"},
      {"pd", "spare", "remove", "0", "--disk", "9"},
      {"pd", "wipe", "0", "--disk", "9", "--yes"},
      {"pd", "set-status", "0", "1", "--disk", "9", "--yes"},
      {"pd", "patrol", "0", "--disk", "9", "--yes"},
      {"pd", "scrub", "0", "--disk", "9", "--yes"},
      {"pd", "bga-control", "0", "pause", "--disk", "9"},
  };
  for (const auto& words : commands) {
    const Outcome o = fresh(words);
    EXPECT_EQ(o.code, 6) << words[1] << ": " << o.err;
    EXPECT_NE(o.err.find("adapter 0 has no disk 9"), std::string::npos) << words[1] << ": " << o.err;
  }
}

TEST_F(PdStateCli, PatrolWatchFollowsTheActivityToItsEnd) {
  const Outcome o = fresh({"--json", "pd", "patrol", "0", "--disk", "3", "--yes", "--watch"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // JSON Lines: one update a line, the last line the result.
  std::vector<json> all;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) all.push_back(json::parse(line));
  // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
  // printed.
  ASSERT_FALSE(all.empty());
  const json result = all.back();
  // With the result taken off, the loop below meets progress lines alone.
  all.pop_back();
  std::vector<unsigned> seen;
  for (const json& line : all) {
    const json u = line["update"];
    EXPECT_EQ(u["disk"], kFree);
    EXPECT_EQ(u["activity"]["name"], "media patrol");
    seen.push_back(u["progress_percent"]);
  }
  // The first look comes before any wait and sees 0. Three waits give 25, 50 and 75, and after the
  // fourth the patrol is over, so there is no update for 100 and the result line reports the end
  // instead.
  EXPECT_EQ(seen, (std::vector<unsigned>{0, 25, 50, 75})) << "one look per wait of 25 s at 1 % a second";
  EXPECT_EQ(result["result"]["watch"]["watch"], "the media patrol of disk 3 completed");
}

TEST_F(PdStateCli, PatrolWatchInATableShowsTheProgress) {
  const Outcome o = fresh({"pd", "patrol", "0", "--disk", "3", "--yes", "--watch"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // 50 % is the state after two waits of 25 s.
  EXPECT_NE(o.out.find("disk 3: media patrol running, 50 %, "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Watch: the media patrol of disk 3 completed"), std::string::npos) << o.out;
}

TEST_F(PdStateCli, AWatchedPatrolThatIsAbortedFails) {
  // This hook replaces the one that moves the clock, so the patrol cannot finish by itself. It is
  // aborted, action 4, during the watch's wait, through the library that the command is using in
  // the same process.
  hooks().sleep = [this](double) { EXPECT_EQ(QX_PD_BGAControl(0, kFree, 4), 0); };
  const Outcome o = fresh({"pd", "patrol", "0", "--disk", "3", "--yes", "--watch"});
  // The patrol was started without trouble, but a watch that ends in an abort must not look like
  // success, hence exit code 10 and a message naming the disk.
  EXPECT_EQ(o.code, 10) << o.out << o.err;
  EXPECT_NE(o.err.find("the media patrol of disk 3 was aborted"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace cli_pd_state_test
