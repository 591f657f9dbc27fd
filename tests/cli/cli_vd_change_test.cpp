// qxcli's VD change commands in-process, against an emulated adapter whose
// RAID commands are stand-ins on the storage model: the library's bytes, the
// questions before destructive commands, and the watch loop on the model's clock.
#include <gtest/gtest.h>

#include <optional>

#include <qxapi/qxapi.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <qxsim/raid_engine.h>
#include <qxsim/storage.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "command.h"
#include "vd_watch.h"

namespace cli_vd_change_test {
namespace {

using nlohmann::json;
using qxtest::Outcome;

// VD 0 a RAID 5 over disks 1 to 3; disks 4 to 6 free. F1 00 creates a RAID 5 over the record's members
// in the model, F1 0A starts an initialisation at 25 % a second, the others only answer.
class VdChangeCli : public qxtest::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    adapter_ = &m.addAdapter(qxsim::NodeKind::Character);
    for (QX_U16 id = 1; id <= 6; ++id) {
      qxsim::Disk d;
      d.id = id;
      d.sectors = 1ull << 24;
      d.serial = "CLI" + std::to_string(id);
      storage().addDisk(d);
    }
    qxsim::VdSpec v;
    v.raidMode = QX_RAID_5;
    v.disks = {1, 2, 3};
    v.memberSectors = 1 << 20;
    storage().createVd(v);
    for (QX_U8 sub : {0x01, 0x04, 0x08, 0x09, 0x0B, 0x0C, 0x13, 0x16, 0x2D, 0x2F})
      a().registerCommand(
          QX_CDB_LOGICAL, sub,
          [sub](qxsim::Adapter&, qxsim::Command& c) -> uint8_t {
            // Only the two size queries write back. 2048000 blocks of 512 bytes are 1024000 KiB,
            // the figure the size tests expect; the length check keeps the copy inside the
            // caller's buffer.
            if ((sub == 0x01 || sub == 0x16) && c.length >= sizeof(Create_LD_Param)) {
              const QX_U64 size{2048000, 0};
              std::memcpy(c.data + offsetof(Create_LD_Param, Size), &size, sizeof size);
            }
            return 0;
          },
          sub == 0x01 || sub == 0x16 ? QX_DATA_BOTH : QX_DATA_OUT);
    a().registerCommand(
        QX_CDB_LOGICAL, 0x00,
        [](qxsim::Adapter& ad, qxsim::Command& c) -> uint8_t {
          Create_LD_Param p;
          std::memcpy(&p, c.data, sizeof p);
          qxsim::VdSpec made;
          made.raidMode = p.RaidMode;
          // The member IDs are copied as bytes into a local array, and HDCount says how many of
          // them count. For --pd 4,5,6 that is the first three.
          QX_U16 ids[QX_LD_MAX_MEMBERS];
          std::memcpy(ids, c.data + offsetof(Create_LD_Param, HDIDs), sizeof ids);
          made.disks.assign(ids, ids + p.HDCount);
          // The member size is fixed and the record's Size is ignored, so a test about the
          // requested size has to read the logged record, not the VD in the model.
          made.memberSectors = 1 << 21;
          ad.storage().createVd(made);
          return 0;
        },
        QX_DATA_OUT);
    a().registerCommand(
        QX_CDB_LOGICAL, 0x0A,
        [](qxsim::Adapter& ad, qxsim::Command& c) -> uint8_t {
          // CDB bytes 2 and 3 carry the VD number, low byte first. The activity is of kind 1
          // whatever type byte 4 asks for, and 25000 is thousandths of a percent per second.
          ad.storage().startVdActivity(static_cast<uint16_t>(c.cdb[2] | c.cdb[3] << 8), 1, 25000);
          return 0;
        },
        QX_DATA_OUT);
    // Without a terminal no question can be asked, so a destructive command needs --yes unless a
    // test replaces this hook.
    hooks().terminal = [] { return false; };
    // Stands in for the wait between two looks. The model moves one second whatever interval was
    // asked for, so progress depends on the number of sleeps. The clock advances before onSleep_
    // runs, so a change made there is laid over the new progress and is what the next look sees.
    hooks().sleep = [this](double seconds) {
      sleeps_.push_back(seconds);
      storage().advanceClock(1);
      if (onSleep_) onSleep_(sleeps_.size());
    };
  }
  // The hooks live outside the fixture and the lambdas set in SetUp capture this, so they must go
  // back to the defaults before the fixture is destroyed.
  void TearDown() override {
    hooks() = qxcli::defaultVdHooks();
    CliTest::TearDown();
  }
  static qxcli::VdHooks& hooks() { return qxcli::vdHooks(); }
  qxsim::Adapter& a() { return *adapter_; }
  qxsim::Storage& storage() { return adapter_->storage(); }

  // The F1 commands of sub-command @sub the adapter received.
  std::vector<qxsim::LoggedCommand> sent(QX_U8 sub) const {
    // Copies the matching log entries in the order they arrived, counting from the last
    // clearCommandLog().
    std::vector<qxsim::LoggedCommand> out;
    for (const auto& c : adapter_->commandLog())
      if (c.cdb[0] == QX_CDB_LOGICAL && c.cdb[1] == sub) out.push_back(c);
    return out;
  }
  // The single parameter record sent with a sub-command. If none was logged, or its length is
  // wrong, the result stays all zero, so the caller's comparisons work on defined bytes. EXPECT is
  // used because ASSERT cannot return from a function that has a value.
  Create_LD_Param record(QX_U8 sub) const {
    Create_LD_Param p;
    std::memset(&p, 0, sizeof p);
    const auto all = sent(sub);
    EXPECT_EQ(all.size(), 1u);
    if (!all.empty() && all[0].dataSent.size() == sizeof p) std::memcpy(&p, all[0].dataSent.data(), sizeof p);
    return p;
  }
  static unsigned long long sizeOf(const Create_LD_Param& p) {
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    return static_cast<unsigned long long>(p.Size.high) << 32 | p.Size.low;
  }
  // Every line of @text parsed as JSON.
  static std::vector<json> lines(const std::string& text) {
    // Empty lines are skipped, but a line that is not JSON makes json::parse throw and fails the
    // test. Using this helper therefore also checks that nothing else was printed to the output.
    std::vector<json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

  // The seconds requested at each sleep. Its size doubles as the count handed to onSleep_, and as
  // the time base in the timeout test.
  std::vector<double> sleeps_;
  // Called after each sleep with its number, starting at 1; left empty, nothing is changed between
  // looks.
  std::function<void(size_t)> onSleep_;

 private:
  qxsim::Adapter* adapter_ = nullptr;
};

TEST_F(VdChangeCli, CreateSendsMiBAsBlocksAndShowsTheNewVd) {
  const Outcome o = run({"--json", "vd", "create", "0", "--level", "5", "--pd", "4,5,6", "--size", "200GiB",
                         "--stripe", "64", "--name", "data", "--yes"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const Create_LD_Param p = record(0x00);
  // 200 GiB is 204800 MiB, and at 2048 blocks per MiB that makes 419430400 blocks.
  EXPECT_EQ(sizeOf(p), 200ull * 1024 * 2048) << "200 GiB in 512-byte blocks";
  EXPECT_EQ(p.ReservedForApp, 1) << "a given size is kept";
  // The stripe is given in KiB but sent in 512-byte blocks, so 64 becomes 128.
  EXPECT_EQ(p.StripeBlockSize, 128);
  EXPECT_EQ(p.HDCount, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.Name)), "data");
  const json vd = o.parsed()["result"]["vd"];
  // SetUp already made VD 0, so the model gives the new one number 1.
  EXPECT_EQ(vd["vd"], 1);
  EXPECT_EQ(vd["members"], 3);
}

// Checks the size parser through maxsize, which needs no --yes and leaves the model unchanged. A
// bare number counts as MiB, so 512 and 512MiB give the same 1048576 blocks, and 1.5TiB is 1572864
// MiB. The word max sends Size 0 with ReservedForApp 0, where a given size sets it to 1.
TEST_F(VdChangeCli, SizesTakeUnits) {
  struct Case {
    const char* size;
    int code;
    unsigned long long blocks;
    QX_U8 reserved;
  } cases[] = {
      {"512", 0, 512ull * 2048, 1},
      {"512MiB", 0, 512ull * 2048, 1},
      {"1.5TiB", 0, 1572864ull * 2048, 1},
      {"2G", 0, 2048ull * 2048, 1},
      {"max", 0, 0, 0},
      {"10KiB", 1, 0, 0},
      {"0", 1, 0, 0},
      {"1.3MiB", 1, 0, 0},
      {".", 1, 0, 0},
      {"GiB", 1, 0, 0},
      // Beyond a long double's range either way (found by fuzzing): a usage error, not an internal one.
      {"1e", 1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // record() insists on exactly one command, and the check for rejected sizes expects none, so
    // the log must start empty for each case.
    a().clearCommandLog();
    const Outcome o = run({"vd", "maxsize", "0", "--level", "5", "--pd", "4,5,6", "--size", c.size});
    EXPECT_EQ(o.code, c.code) << o.err;
    if (c.code != 0) {
      EXPECT_TRUE(sent(0x01).empty());
      continue;
    }
    const Create_LD_Param p = record(0x01);
    EXPECT_EQ(sizeOf(p), c.blocks);
    EXPECT_EQ(p.ReservedForApp, c.reserved);
  }
}

// Beyond a long double's range either way (found by fuzzing): a usage error, not an internal one.
TEST_F(VdChangeCli, SizesOutOfEveryRangeAreUsageErrors) {
  // The first text is about 10^4999 and the second 10^-5001. Even an 80-bit long double ends near
  // 10^4932 at the top and 10^-4951 at the bottom, so both fail to convert, one by overflow and
  // one by underflow.
  for (const std::string& size : {std::string(5000, '1'), "0." + std::string(5000, '0') + "1"}) {
    const Outcome o = run({"vd", "maxsize", "0", "--level", "5", "--pd", "4,5,6", "--size", size});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(o.err.find("internal"), std::string::npos) << o.err;
  }
}

TEST_F(VdChangeCli, MaxSizeInKiB) {
  const Outcome o = run({"--json", "vd", "maxsize", "0", "--level", "5", "--pd", "4,5,6"});
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.parsed()["result"]["max_size"]["max_size_kib"], 1024000);
}

TEST_F(VdChangeCli, DestructiveCommandsAskOrNeedYes) {
  struct Case {
    std::vector<std::string> words;
    QX_U8 sub;
  } cases[] = {
      {{"vd", "delete", "0", "--vd", "0"}, 0x04},
      {{"vd", "init", "0", "--vd", "0", "--type", "fast"}, 0x0A},
      {{"vd", "rebuild", "0", "--vd", "0", "--pd", "4"}, 0x08},
      {{"vd", "create", "0", "--level", "1", "--pd", "4,5"}, 0x00},
      {{"vd", "bga", "0", "--vd", "0", "--action", "restart"}, 0x0C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[1]);
    a().clearCommandLog();
    // The previous case left the terminal hook answering true, so it is set back before the first
    // run.
    hooks().terminal = [] { return false; };
    Outcome o = run(c.words);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("--yes"), std::string::npos) << o.err;
    hooks().terminal = [] { return true; };
    std::string asked;
    // The lambda refers to a local of this iteration, so the hook has to be replaced before the
    // iteration ends, as the yes answer below does.
    hooks().ask = [&](const std::string& q) {
      asked = q;
      return false;
    };
    o = run(c.words);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(asked.find("destroys data"), std::string::npos);
    // The log was cleared before the first run, so this covers both the run without a terminal and
    // the one answered with no.
    EXPECT_TRUE(sent(c.sub).empty()) << "nothing sent without a yes";
    hooks().ask = [](const std::string&) { return true; };
    EXPECT_EQ(run(c.words).code, 0);
    EXPECT_EQ(sent(c.sub).size(), 1u);
  }
}

// Bytes 2 and 3 hold the VD number and byte 4 the command's own argument: the disk for rebuild,
// the action for bga, a flag for delete and check. Rebuilding VD 0 onto disk 4 gives 0, 0, 4, 0,
// while importing VD 3 gives 3, 0, 0, 0.
TEST_F(VdChangeCli, CommandBytes) {
  struct Case {
    std::vector<std::string> words;
    QX_U8 sub;
    std::vector<QX_U8> bytes;  // CDB bytes 2-5
  } cases[] = {
      {{"vd", "delete", "0", "--vd", "0", "--erase-mbr", "--yes"}, 0x04, {0, 0, 1, 0}},
      {{"vd", "check", "0", "--vd", "0", "--fix", "--yes"}, 0x09, {0, 0, 1, 0}},
      {{"vd", "check", "0", "--vd", "0"}, 0x09, {0, 0, 0, 0}},
      {{"vd", "rebuild", "0", "--vd", "0", "--pd", "4", "--yes"}, 0x08, {0, 0, 4, 0}},
      {{"vd", "bga", "0", "--vd", "0", "--action", "pause"}, 0x0C, {0, 0, 2, 0}},
      {{"vd", "bga", "0", "--vd", "0", "--action", "resume"}, 0x0C, {0, 0, 3, 0}},
      {{"vd", "bga", "0", "--vd", "0", "--action", "abort"}, 0x0C, {0, 0, 4, 0}},
      {{"vd", "pause-all", "0"}, 0x13, {0, 0, 0, 0}},
      {{"vd", "import", "0", "--vd", "3"}, 0x2D, {3, 0, 0, 0}},
      {{"vd", "report", "0", "--vd", "0"}, 0x2F, {0, 0, 0, 0}},
      {{"vd", "init", "0", "--vd", "0", "--type", "background", "--yes"}, 0x0A, {0, 0, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[1] + " " + c.words.back());
    a().clearCommandLog();
    const Outcome o = run(c.words);
    ASSERT_EQ(o.code, 0) << o.err;
    const auto all = sent(c.sub);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(std::vector<QX_U8>(all[0].cdb.begin() + 2, all[0].cdb.begin() + 6), c.bytes);
  }
  // The table above looks only at each case's own sub-command, so it would not notice that
  // --erase-mbr sends a second one. The initialisation has to come before the delete, since
  // afterwards there would be no VD left to address.
  a().clearCommandLog();
  EXPECT_EQ(run({"vd", "delete", "0", "--vd", "0", "--erase-mbr", "--yes"}).code, 0);
  std::vector<QX_U8> order;
  for (const auto& c : a().commandLog())
    if (c.cdb[0] == QX_CDB_LOGICAL && (c.cdb[1] == 0x0A || c.cdb[1] == 0x04)) order.push_back(c.cdb[1]);
  EXPECT_EQ(order, (std::vector<QX_U8>{0x0A, 0x04}));
}

TEST_F(VdChangeCli, UsageErrorsSendNothing) {
  // The create and init cases carry --yes, so their exit code 1 comes from the bad value and not
  // from a missing confirmation. The last name has 16 characters, which is already too long.
  const std::vector<std::vector<std::string>> cases = {
      {"vd", "init", "0", "--vd", "0", "--type", "slow", "--yes"},
      {"vd", "bga", "0", "--vd", "0", "--action", "stop"},
      {"vd", "create", "0", "--level", "7", "--pd", "4,5", "--yes"},
      {"vd", "create", "0", "--level", "5", "--pd", "4,x", "--yes"},
      {"vd", "create", "0", "--level", "5", "--pd", "4,5,6", "--init", "later", "--yes"},
      {"vd", "create", "0", "--level", "5", "--pd", "4,5,6", "--name", "sixteen-letters!", "--yes"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words[5]);
    a().clearCommandLog();
    EXPECT_EQ(run(words).code, 1);
    for (QX_U8 sub : {0x00, 0x0A, 0x0C}) EXPECT_TRUE(sent(sub).empty());
  }
}

TEST_F(VdChangeCli, MigrateAndItsSize) {
  Outcome o =
      run({"--json", "vd", "migrate", "0", "--vd", "0", "--level", "5", "--pd", "1,2,3,4", "--size-only"});
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.parsed()["result"]["migrated_size"]["size_kib"], 1024000);
  o = run({"vd", "migrate", "0", "--vd", "0", "--level", "5", "--pd", "1,2,3,4", "--size", "300", "--yes"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The log is not cleared between the two runs, so finding exactly one 0x0B here also shows that
  // --size-only did not start a migration.
  const Create_LD_Param p = record(0x0B);
  // No factor of 2048 is applied here as it is for create and maxsize: 300 arrives as 300.
  EXPECT_EQ(sizeOf(p), 300u) << "sent as given";
  // The list names the full new set of members, so the three present disks and the added one make
  // four.
  EXPECT_EQ(p.HDCount, 4);
}

TEST_F(VdChangeCli, WatchFollowsTheInitialisationToItsEnd) {
  const Outcome o =
      run({"vd", "init", "0", "--vd", "0", "--type", "fast", "--yes", "--watch", "--interval", "0"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("VD 0: fast initialisation running, 0 %"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("VD 0: fast initialisation running, 75 %"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Watch: the fast initialisation of VD 0 completed\n"), std::string::npos) << o.out;
  // Progress is 0 at the first look and then gains 25 % per sleep: 25, 50, 75 and the end, which
  // takes four sleeps. The zeros are the requested --interval.
  EXPECT_EQ(sleeps_, (std::vector<double>{0, 0, 0, 0})) << "four looks after the first";
}

TEST_F(VdChangeCli, WatchAsJsonPrintsOneObjectPerUpdate) {
  const Outcome o = run(
      {"--json", "vd", "init", "0", "--vd", "0", "--type", "fast", "--yes", "--watch", "--interval", "0"});
  ASSERT_EQ(o.code, 0) << o.out;
  // JSON Lines: one compact object a line, the updates, then the result.
  std::vector<json> updates = lines(o.out);
  // Four updates at 0, 25, 50 and 75 % and one result. The look that finds the activity finished
  // prints no update; its outcome is in the result.
  ASSERT_EQ(updates.size(), 5u) << o.out;
  const json result = updates.back();
  updates.pop_back();
  for (size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(updates[i]["command"], "vd init");
    EXPECT_EQ(updates[i]["update"]["vd"], 0);
    EXPECT_EQ(updates[i]["update"]["progress_percent"], 25 * i);
    EXPECT_EQ(updates[i]["update"]["activity"]["value"], 1);
  }
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["result"]["watch"]["watch"], "the fast initialisation of VD 0 completed");
  EXPECT_EQ(result["result"]["watch"]["ended"][0]["end"], "completed");
}

TEST_F(VdChangeCli, WatchFailsWhenTheActivityIsAborted) {
  onSleep_ = [this](size_t n) {
    // The second sleep has brought the activity to 50 % when its state turns to aborted, so the
    // next look finds it ended short of completion.
    if (n == 2) storage().updateVd(0, [](qxsim::Vd& v) { v.activity.state = 4; });
  };
  const Outcome o =
      run({"vd", "init", "0", "--vd", "0", "--type", "fast", "--yes", "--watch", "--interval", "0"});
  EXPECT_EQ(o.code, 10) << o.out;
  EXPECT_NE(o.err.find("the fast initialisation of VD 0 was aborted"), std::string::npos) << o.err;
}

TEST_F(VdChangeCli, CtrlCStopsWatchingAndLeavesTheActivityRunning) {
  // At 1 % a second the rebuild needs 100 sleeps, so it cannot finish by itself during this test.
  storage().startVdActivity(0, 2, 1000);
  size_t looks = 0;
  // Answers false twice and then true, which lets two updates and two sleeps through before the
  // watch stops.
  hooks().interrupted = [&] { return ++looks > 2; };
  const Outcome o = run({"--json", "vd", "status", "0", "--watch", "--interval", "5"});
  // 130 is the shell convention for a process ended by Ctrl-C: 128 plus signal number 2.
  ASSERT_EQ(o.code, 130) << o.out;
  EXPECT_EQ(sleeps_, (std::vector<double>{5, 5}));
  EXPECT_TRUE(sent(0x0C).empty()) << "the activity is not touched";
  EXPECT_TRUE(storage().view().vd(0)->activity.running());
  const std::vector<json> all = lines(o.out);
  ASSERT_EQ(all.size(), 3u) << "two updates, then the end\n" << o.out;
  EXPECT_EQ(all[2]["error"]["code"], 130);
  EXPECT_EQ(all[2]["exit_code"], 130);
  EXPECT_EQ(all[2]["error"]["message"], "stopped following: the activity goes on");
}

// How a watch ends, judged by the VD's final state: each case changes the model at a look.
struct WatchEndCase {
  // Names the case in failure messages; it is not compared with any output.
  const char* what;
  std::function<void(qxsim::Storage&, size_t look)> change;  // before each look after the first
  int code;
  // Text looked for in the error output when the code is not 0, in the normal output when it is,
  // and in the JSON error message of a failing case.
  const char* says;
};

TEST_F(VdChangeCli, AWatchEndsByTheVdsFinalState) {
  const WatchEndCase cases[] = {
      {"paused by a user: nothing but a resume ends it",
       [](qxsim::Storage& s, size_t n) {
         // One sleep at 1 % a second has passed by now, which is where the 1 % in the expected
         // message comes from.
         if (n == 1) s.updateVd(0, [](qxsim::Vd& v) { v.activity.state = 2; });
       },
       11, "the rebuild of VD 0 is paused at 1 %; it waits for: qxcli vd bga 0 --vd 0 --action resume"},
      {"failed",
       [](qxsim::Storage& s, size_t n) {
         if (n == 2) s.updateVd(0, [](qxsim::Vd& v) { v.activity.state = 7; });
       },
       10, "the rebuild of VD 0 failed"},
      {"ended, the VD offline",
       [](qxsim::Storage& s, size_t n) {
         if (n == 2)
           s.updateVd(0, [](qxsim::Vd& v) {
             // Clearing the activity also wipes its kind, yet the message still has to say
             // rebuild, so the watch must remember the kind from an earlier look. The VD status
             // then decides: with status 4 the ended activity counts as a failure, with 0 as
             // completed.
             v.activity = {};
             v.activity.state = 5;
             v.status = 4;
           });
       },
       10, "the rebuild of VD 0 ended, but VD 0 is offline"},
      {"paused by the adapter, which resumes it itself",
       [](qxsim::Storage& s, size_t n) {
         // Unlike state 2, state 8 must not end the watch. It has to keep looking through the
         // change at the third sleep until the fourth one ends the activity.
         if (n == 1) s.updateVd(0, [](qxsim::Vd& v) { v.activity.state = 8; });
         if (n == 3) s.updateVd(0, [](qxsim::Vd& v) { v.activity.state = 9; });
         if (n == 4)
           s.updateVd(0, [](qxsim::Vd& v) {
             v.activity = {};
             v.activity.state = 5;
           });
       },
       0, "the rebuild of VD 0 completed"},
  };
  for (const WatchEndCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The offline case leaves status 4 behind, which would turn a later completion into a failure.
    storage().updateVd(0, [](qxsim::Vd& v) { v.status = 0; });
    storage().startVdActivity(0, 2, 1000);
    // onSleep_ gets the size of this vector, so it must be emptied for the change to strike at the
    // same look again. The hook itself stays set for the JSON run below, which gets the same
    // changes.
    sleeps_.clear();
    onSleep_ = [&](size_t n) { c.change(storage(), n); };
    const Outcome table = run({"vd", "status", "0", "--watch", "--vd", "0"});
    EXPECT_EQ(table.code, c.code) << table.out << table.err;
    EXPECT_NE((c.code ? table.err : table.out).find(c.says), std::string::npos) << table.out << table.err;

    storage().updateVd(0, [](qxsim::Vd& v) { v.status = 0; });
    storage().startVdActivity(0, 2, 1000);
    sleeps_.clear();
    const Outcome j = run({"--json", "vd", "status", "0", "--watch", "--vd", "0"});
    const std::vector<json> all = lines(j.out);  // every line is one JSON object
    // Stops here if nothing was printed, because back() on an empty vector is undefined.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["exit_code"], c.code) << j.out;
    for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_TRUE(all[i].contains("update")) << all[i];
    if (c.code != 0) {
      EXPECT_EQ(all.back()["error"]["code"], c.code);
      EXPECT_NE(all.back()["error"]["message"].get<std::string>().find(c.says), std::string::npos);
    }
  }
}

TEST_F(VdChangeCli, TimeoutEndsTheWatchAndTheActivityGoesOn) {
  storage().startVdActivity(0, 2, 1000);
  // Ties the watch's own clock to the sleeps, 5 s for each. The limit of 12 s is not reached at 10
  // and is passed at 15, so the watch ends after the third sleep.
  hooks().clock = [this] { return 5.0 * static_cast<double>(sleeps_.size()); };
  const Outcome o = run({"--json", "vd", "status", "0", "--watch", "--interval", "5", "--timeout", "12"});
  EXPECT_EQ(o.code, 11) << o.out;
  EXPECT_EQ(sleeps_, (std::vector<double>{5, 5, 5})) << "looks at 0, 5, 10 and 15 s";
  const std::vector<json> all = lines(o.out);
  // Updates at 0, 1, 2 and 3 %, then the error. The percentage follows the model's clock, which
  // moves one second per sleep, and not the 15 s the watch counts.
  ASSERT_EQ(all.size(), 5u) << o.out;
  EXPECT_EQ(all.back()["error"]["message"],
            "stopped following after 12 s: the rebuild of VD 0 (3 %) goes on");
  EXPECT_TRUE(storage().view().vd(0)->activity.running());
  EXPECT_EQ(run({"vd", "status", "0", "--timeout", "12"}).code, 1) << "--timeout goes with --watch";
  EXPECT_EQ(run({"vd", "status", "0", "--interval", "1"}).code, 1) << "--interval goes with --watch";
}

TEST_F(VdChangeCli, CreateNamesTheNewVdAndItsWatchFollowsIt) {
  const Outcome o =
      run({"vd", "create", "0", "--level", "5", "--pd", "4,5,6", "--name", "fresh", "--yes", "--watch"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("Created VD 1 (VD1) on adapter 0.\n"), std::string::npos)
      << "named as the adapter lists it\n"
      << o.out;
  EXPECT_NE(o.out.find("Watch: no activity runs on VD 1\n"), std::string::npos) << o.out;
  EXPECT_TRUE(sleeps_.empty()) << "--init none starts nothing to wait for";
  const json r = run({"--json", "vd", "create", "0", "--level", "5", "--pd", "1,2,3", "--yes"}).parsed();
  EXPECT_EQ(r["result"]["vd"]["vd"], 2);
  EXPECT_TRUE(r["result"]["vd"].contains("name"));
}

TEST_F(VdChangeCli, HelpShowsEveryDefault) {
  const Outcome o = run({"vd", "init", "--help"});
  EXPECT_NE(o.out.find("Seconds between two looks with --watch (default: 2)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("(default: none, until the activity ends)"), std::string::npos) << o.out;
  EXPECT_NE(run({"vd", "create", "--help"}).out.find("Stripe size in KiB (default: 64)"), std::string::npos);
  // Every option a command may leave out says what its absence means, from the command table.
  for (const qxcli::CommandEntry& c : qxcli::commandTable())
    for (const qxcli::OptionEntry& opt : c.options) {
      // Flags are left out because their absence simply means off, and so are the options that
      // pick adapters.
      const bool optional = !opt.required && !opt.hidden && opt.value != qxcli::Value::Flag &&
                            opt.value != qxcli::Value::Adapter && opt.value != qxcli::Value::Adapters;
      // rfind with position 0 tests for a leading "--", so positional words are skipped.
      if (!optional || opt.name.rfind("--", 0) != 0) continue;
      const bool setting = c.path.back() == "set" || c.path.back() == "config";  // absent: unchanged
      if (setting) continue;
      EXPECT_FALSE(opt.byDefault.empty()) << c.path.front() << " " << c.path.back() << " " << opt.name;
    }
}

TEST_F(VdChangeCli, WatchWithNothingRunningEndsAtOnce) {
  // With no activity at the first look the watch succeeds without sleeping once.
  const Outcome o = run({"vd", "status", "0", "--watch"});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(VdChangeCli, RefusalsOfTheLibraryAreStatusFailures) {
  // RAID 1 over three disks parses as a valid command line, so it passes the usage checks. The
  // refusal comes later with a status, hence exit code 2 and not 1, and still before anything
  // reaches the adapter.
  const Outcome o = run({"vd", "create", "0", "--level", "1", "--pd", "4,5,6", "--yes"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("status 57"), std::string::npos) << o.err;
  EXPECT_TRUE(sent(0x00).empty());
}

// The same commands on the emulator's RAID engine itself: disks 1 to 4 free, each poll a few seconds of
// the engine's clock.
class VdEngineCli : public qxtest::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    adapter_ = &m.addAdapter(qxsim::NodeKind::Character);
    for (QX_U16 id = 1; id <= 4; ++id) {
      qxsim::Disk d;
      d.id = id;
      d.sectors = 1ull << 21;  // 1 GiB
      d.serial = "ENG" + std::to_string(id);
      storage().addDisk(d);
    }
    hooks().terminal = [] { return false; };
    hooks().sleep = [this](double) {
      ++sleeps_;
      storage().advanceClock(25);  // a background initialisation: 25 % a poll
      if (onSleep_) onSleep_(sleeps_);
    };
  }
  // As in the fixture above, the hooks outlast this object and hold its address, so they are put
  // back first.
  void TearDown() override {
    hooks() = qxcli::defaultVdHooks();
    CliTest::TearDown();
  }
  static qxcli::VdHooks& hooks() { return qxcli::vdHooks(); }
  qxsim::Storage& storage() { return adapter_->storage(); }
  static std::vector<json> lines(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    std::string line;
    // Only lines that start and end with a brace are parsed; other text is dropped without an
    // error, so a test has to check the number of objects itself.
    while (std::getline(in, line))
      if (!line.empty() && line[0] == '{' && line.back() == '}') out.push_back(json::parse(line));
    return out;
  }
  static std::vector<std::string> createWords(bool asJson) {
    std::vector<std::string> w = {"vd",     "create",     "0",     "--level", "5",          "--pd", "1,2,3",
                                  "--init", "background", "--yes", "--watch", "--interval", "0"};
    // --json is a global option and goes before the command words.
    if (asJson) w.insert(w.begin(), "--json");
    return w;
  }

  size_t sleeps_ = 0;
  std::function<void(size_t)> onSleep_;
  qxsim::Adapter* adapter_ = nullptr;
};

TEST_F(VdEngineCli, CreateWatchesTheInitialisationToItsEndAndListsTheVd) {
  const Outcome o = run(createWords(false));
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  for (const char* seen :
       {"Created VD 0 (VD0) on adapter 0.\n", "VD 0: background initialisation running, 0 %",
        "VD 0: background initialisation running, 75 %", "VD:      0\nName:    VD0\n",
        "Watch: the background initialisation of VD 0 completed"})
    EXPECT_NE(o.out.find(seen), std::string::npos) << seen << "\n" << o.out;
  // 25 engine seconds at each sleep add 25 %, so the end is reached at the fourth.
  EXPECT_EQ(sleeps_, 4u);
  const Outcome list = run({"vd", "list", "0"});
  EXPECT_NE(list.out.find("RAID 5  normal  -"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("2 GiB"), std::string::npos) << "(n-1) members of 1 GiB\n" << list.out;
  const json vds = run({"--json", "vd", "list", "0"}).parsed()["result"]["vds"];
  ASSERT_EQ(vds.size(), 1u);
  // 2 shifted left by 20 is 2097152 KiB, the same 2 GiB the table shows.
  EXPECT_EQ(vds[0]["size_kib"], 2u << 20);
  EXPECT_EQ(vds[0]["activity"]["name"], "none");
}

TEST_F(VdEngineCli, WatchAsJsonNamesTheEngineKinds) {
  const Outcome o = run(createWords(true));
  ASSERT_EQ(o.code, 0) << o.out;
  std::vector<json> updates = lines(o.out);
  ASSERT_EQ(updates.size(), 5u) << o.out;
  // The last line is the result: the new VD by ID and name, and how its watch ended.
  EXPECT_EQ(updates.back()["result"]["vd"]["vd"], 0);
  EXPECT_EQ(updates.back()["result"]["vd"]["name"], "VD0");
  EXPECT_EQ(updates.back()["result"]["watch"]["ended"][0]["vd"], 0);
  updates.pop_back();
  for (size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(updates[i]["update"]["progress_percent"], 25 * i);
    EXPECT_EQ(updates[i]["update"]["activity"],
              (json{{"value", qxsim::kBgaBackgroundInit}, {"name", "background initialisation"}}));
    EXPECT_EQ(updates[i]["update"]["state"]["name"], "running");
  }
}

// The engine ends an aborted activity at once: its kind goes to BgaExt and the state says how.
TEST_F(VdEngineCli, WatchFailsWhenTheEngineAbortsTheActivity) {
  onSleep_ = [this](size_t n) {
    if (n == 2) {
      // 4 is the action value that --action abort puts in the CDB. The engine is called directly
      // in the middle of the watch, as if someone else had stopped the activity at 50 %.
      EXPECT_EQ(qxsim::controlActivity(storage(), 0, 4), 0);
    }
  };
  const Outcome o = run(createWords(false));
  EXPECT_EQ(o.code, 10) << o.out;
  EXPECT_NE(o.err.find("the background initialisation of VD 0 was aborted"), std::string::npos) << o.err;
}

// A watched activity that loses a disk it needs, as qxsim ctl unplug takes it away, fails the watch (exit
// code 10): the watch judges by the VD as it is at the end (its activity's end state, offline).
struct LostDiskWatch {
  const char* what;
  std::vector<std::string> setup;  // qxcli words before the watched command
  std::vector<std::string> watched;
  std::optional<QX_U16> failFirst;  // a member that fails before the watched command
  QX_U16 unplugged;                 // after the first poll
  const char* says;
};

class VdEngineLosesADisk : public VdEngineCli, public ::testing::WithParamInterface<LostDiskWatch> {};

TEST_P(VdEngineLosesADisk, WatchFailsAndSaysWhy) {
  const LostDiskWatch& c = GetParam();
  // The setup words have no --watch, so nothing sleeps before the hooks below are in place.
  ASSERT_EQ(run(c.setup).code, 0);
  if (c.failFirst) qxsim::failDisk(storage(), *c.failFirst);
  onSleep_ = [&](size_t n) {
    if (n == 1) {
      EXPECT_TRUE(adapter_->unplugDiskById(c.unplugged));
    }
  };
  // Replaces the fixture's step of 25 seconds with one second, so that the activity is still under
  // way when the disk is pulled at the first poll.
  hooks().sleep = [this](double) {
    ++sleeps_;
    storage().advanceClock(1);
    if (onSleep_) onSleep_(sleeps_);
  };
  const Outcome o = run(c.watched);
  EXPECT_EQ(o.code, 10) << o.out << o.err;
  EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
}

// The three cases differ in what the lost disk means. In the RAID 1, disk 2 has already failed, so
// disk 1 holds the only complete copy and losing it takes the VD offline. The migration loses only
// the disk being added, so the activity itself fails. A RAID 0 has no redundancy, so either member
// is enough to take it offline.
const LostDiskWatch kLostDiskWatches[] = {
    {"RebuildWhoseSurvivingMemberIsUnplugged",
     {"vd", "create", "0", "--level", "1", "--pd", "1,2", "--yes"},
     {"vd", "rebuild", "0", "--vd", "0", "--pd", "3", "--yes", "--watch", "--interval", "0"},
     2,
     1,
     "the rebuild of VD 0 ended, but VD 0 is offline"},
    {"MigrationLosingItsNewDisk",
     {"vd", "create", "0", "--level", "5", "--pd", "1,2,3", "--size", "300", "--yes"},
     {"vd", "migrate", "0", "--vd", "0", "--level", "5", "--pd", "1,2,3,4", "--yes", "--watch", "--interval",
      "0"},
     std::nullopt,
     4,
     "the migration of VD 0 failed"},
    {"InitialisationLosingAMember",
     {"vd", "create", "0", "--level", "0", "--pd", "1,2", "--yes"},
     {"vd", "init", "0", "--vd", "0", "--type", "foreground", "--yes", "--watch", "--interval", "0"},
     std::nullopt,
     2,
     "the foreground initialisation of VD 0 ended, but VD 0 is offline"},
};

INSTANTIATE_TEST_SUITE_P(Cases, VdEngineLosesADisk, ::testing::ValuesIn(kLostDiskWatches),
                         [](const ::testing::TestParamInfo<LostDiskWatch>& i) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and wants them unique, which is why the what texts of this
                           // table are single words.
                           return std::string(i.param.what);
                         });

TEST_F(VdEngineCli, ActivitiesReadAsTheEngineNamesThem) {
  ASSERT_EQ(run({"vd", "create", "0", "--level", "1", "--pd", "1,2", "--yes"}).code, 0);
  ASSERT_EQ(run({"vd", "create", "0", "--level", "0", "--pd", "3,4", "--yes"}).code, 0);
  ASSERT_EQ(run({"vd", "check", "0", "--vd", "0", "--fix", "--yes"}).code, 0);
  ASSERT_EQ(run({"vd", "bga", "0", "--vd", "0", "--action", "pause"}).code, 0);
  // Zeroed first so that the fields not set below reach the engine as 0 and not as stack contents.
  Create_LD_Param grow;
  std::memset(&grow, 0, sizeof grow);
  grow.RaidMode = QX_RAID_0;
  grow.HDCount = 2;
  grow.StripeBlockSize = 128;
  const QX_U16 members[] = {3, 4};
  std::memcpy(grow.HDIDs, members, sizeof members);
  grow.Size = QX_U64{1024, 0};
  // Started on the engine directly, for VD 1 over its own two disks. VD 0 has a paused fix at the
  // same time, so one status call shows two kinds and two states.
  ASSERT_EQ(qxsim::startMigration(storage(), 1, grow), 0);
  const Outcome table = run({"vd", "status", "0"});
  EXPECT_NE(table.out.find("consistency fix"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("paused"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("migration"), std::string::npos) << table.out;
  // Nothing sleeps in this test, so the clock stands still and the migration is sure to be running
  // when the list is read.
  const json listed = run({"--json", "vd", "list", "0"}).parsed()["result"]["vds"];
  EXPECT_EQ(listed[0]["activity"], (json{{"value", qxsim::kBgaFix}, {"name", "consistency fix"}}));
  EXPECT_EQ(listed[0]["activity_state"]["name"], "paused");
  EXPECT_EQ(listed[1]["activity"], (json{{"value", QX_LD_BGA_MIGRATION}, {"name", "migration"}}));
  EXPECT_EQ(listed[1]["activity_state"]["name"], "running");
}

}  // namespace
}  // namespace cli_vd_change_test
