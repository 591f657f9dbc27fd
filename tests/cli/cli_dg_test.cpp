// qxcli's disk-group commands in-process, against an emulated adapter whose
// DG commands are stand-ins: the records they send, the DG and VD they print,
// the questions before destructive commands and the watch of a DG activity.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "unit/dg_fixture.h"
#include "vd_watch.h"

namespace cli_dg_test {
namespace {

using nlohmann::json;
using qxtest::Outcome;

// Runs the command line against the emulated disk-group adapter of DgTest, with the terminal and
// the waiting replaced by hooks. Tests fill dgs_ with the groups the adapter reports, run a
// command, then look at its output and at the commands the adapter received.
class DgCli : public qxtest::DgTest {
 protected:
  void SetUp() override {
    DgTest::SetUp();
    qxsim::AdapterDescription d;
    d.advancedFeatures2 = QX_ADV2_PACKAGE_VD;
    buildDg(d, 6);
    modelVds_ = true;
    // With no terminal there is nobody to ask, so a destructive command without --yes ends with
    // code 1 instead of waiting for an answer.
    hooks().terminal = [] { return false; };
    // Nothing really waits. The count goes up before onSleep_ runs, so a callback sees 1 during
    // the first sleep.
    hooks().sleep = [this](double) {
      ++sleeps_;
      if (onSleep_) onSleep_();
    };
    start();
  }
  void TearDown() override {
    // The hooks are shared beyond this fixture and the sleep hook captures this, so they must be
    // put back before the object goes away.
    hooks() = qxcli::defaultVdHooks();
    DgTest::TearDown();
  }
  static qxcli::VdHooks& hooks() { return qxcli::vdHooks(); }
  // The argv pointers refer to the strings in words, so the program name is inserted first:
  // changing the vector afterwards could move the strings and leave the pointers stale. The
  // closing null pointer follows the convention of main and is not counted in the argument count.
  static Outcome run(std::vector<std::string> words) {
    words.insert(words.begin(), "qxcli");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    Outcome o;
    o.code = qxcli_main(static_cast<int>(words.size()), argv.data(), out, err, {});
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  unsigned sleeps_ = 0;
  // May stay empty; the sleep hook then only counts.
  std::function<void()> onSleep_;
};

TEST_F(DgCli, QuickCreatePrintsTheDgAndVdItMade) {
  const Outcome o = run({"--json", "quick-create", "0", "--yes"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const json r = o.parsed()["result"];
  EXPECT_EQ(r["dg"]["id"], 3);
  EXPECT_EQ(r["dg"]["name"], "New_ARRAY");
  EXPECT_EQ(r["dg"]["member_disks"], json::array({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r["vd"]["name"], "New_VD");
  EXPECT_EQ(r["vd"]["dg"], 3);
  EXPECT_EQ(sentAs<CreateOrModify_DG_Param>(QX_CDB_LOGICAL, 0x1F).RaidMode, QX_RAID_1)
      << "six disks: RAID 10, sent as a mirror";
}

TEST_F(DgCli, QuickCreateWhoseVdFailsNamesTheDgLeft) {
  // Command 0x20 creates the VD, so the DG made by 0x1F is already there when this step fails. The
  // 0x21 here is the answer given; in the last check it is the command that deletes a DG.
  answers_[0x20] = 0x21;
  const Outcome o = run({"quick-create", "0", "--yes"});
  EXPECT_EQ(o.code, 2) << o.out << o.err;
  EXPECT_NE(o.err.find("quick create on adapter 0 (DG 3 stays)"), std::string::npos) << o.err;
  EXPECT_TRUE(sentOf(QX_CDB_LOGICAL, 0x21).empty()) << "the DG is not deleted";
}

TEST_F(DgCli, QuickCreateStripedAsksFirst) {
  Outcome o = run({"quick-create", "0", "--raid0"});
  EXPECT_EQ(o.code, 1) << "no terminal and no --yes";
  EXPECT_TRUE(dgChanges().empty());
  o = run({"quick-create", "0", "--raid0", "--yes"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(sentAs<CreateOrModify_DG_Param>(QX_CDB_LOGICAL, 0x1F).RaidMode, QX_RAID_0);
  EXPECT_NE(o.out.find("New_ARRAY"), std::string::npos) << o.out;
}

TEST_F(DgCli, StatusAndActivityReadAsWords) {
  DG_Info d = wireDg(2, QX_RAID_5, {1, 2, 3});
  // The three numbers are read separately: status 2 becomes degraded, activity 2 becomes migration
  // and state 2 becomes paused.
  d.Status = 2;
  d.BgaType = 2;
  d.BgaState = 2;
  dgs_ = {d};
  const Outcome table = run({"dg", "list", "0"});
  ASSERT_EQ(table.code, 0) << table.err;
  // The newline in the expected text pins the activity as the last column of the row.
  EXPECT_NE(table.out.find("degraded  migration (paused)\n"), std::string::npos) << table.out;
  const json row = run({"--json", "dg", "list", "0"}).parsed()["result"]["dgs"][0];
  EXPECT_EQ(row["status"], 2) << "JSON keeps the number";
  // The whole object is compared, so a further key in the activity would fail here.
  EXPECT_EQ(row["activity"], (json{{"value", 2}, {"name", "migration"}}));
}

TEST_F(DgCli, PackageCreateWithoutThePackageFeatureNamesIt) {
  // The library is shut down before the adapter is exchanged, so that the command meets the new
  // one and not what was found during SetUp.
  QX_API_Finalize();
  // Left without QX_ADV2_PACKAGE_VD, the one feature that SetUp adds and this test needs absent.
  qxsim::AdapterDescription plain;
  m.remove(a());
  qxsim::Adapter& other = m.addAdapter(qxsim::NodeKind::Character, plain);
  for (QX_U16 id : {1, 2}) {
    qxsim::Disk disk;
    disk.id = id;
    disk.sectors = 1ull << 22;
    disk.serial = "PKG" + std::to_string(id);
    other.storage().addDisk(disk);
  }
  const Outcome o = run({"package", "create", "0", "--level", "1", "--pd", "1,2", "--yes"});
  EXPECT_EQ(o.code, 2) << o.err;
  EXPECT_NE(o.err.find("the adapter has RAID but no package VDs (capability package-vd"), std::string::npos)
      << o.err;
  // The adapter does have RAID, so the more general refusal would mislead the user.
  EXPECT_EQ(o.err.find("no RAID support"), std::string::npos) << o.err;
}

TEST_F(DgCli, ListAndShowGiveSpacesSlotsAndMembers) {
  // The last list gives the VD ids by slot: slot 0 holds VD 0 and slot 1 holds VD 4, so a slot's
  // number is not its VD's id.
  DG_Info d = wireDg(2, QX_RAID_5, {1, 2, 3}, {0, 4});
  // The adapter counts 512-byte blocks while the output is in KiB, so each figure halves: 4000
  // becomes 2000, the remaining 1000 becomes 500 and the first slot's 2000 becomes 1000.
  d.TotalManagedSpace = qx::inter_ToU64(4000);
  d.RemainingManagedSpace = qx::inter_ToU64(1000);
  d.VDSlotSize[0] = qx::inter_ToU64(2000);
  d.VDSlotSize[1] = qx::inter_ToU64(1000);
  std::memcpy(d.Name, "data", 4);
  dgs_ = {d};
  Outcome o = run({"--json", "dg", "list", "0"});
  ASSERT_EQ(o.code, 0) << o.err;
  const json list = o.parsed()["result"]["dgs"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "data");
  EXPECT_EQ(list[0]["total_kib"], 2000);
  EXPECT_EQ(list[0]["remaining_kib"], 500);
  EXPECT_EQ(list[0]["vds"], 2);
  o = run({"--json", "dg", "show", "0", "--dg", "2"});
  ASSERT_EQ(o.code, 0) << o.err;
  const json dg = o.parsed()["result"]["dg"];
  EXPECT_EQ(dg["member_disks"], json::array({1, 2, 3}));
  ASSERT_EQ(dg["slots"].size(), 2u);
  EXPECT_EQ(dg["slots"][1]["vd"], 4);
  EXPECT_EQ(dg["slots"][0]["size_kib"], 1000);
  // No group has the id 9, and this must show as a failing exit code rather than an empty result.
  EXPECT_NE(run({"dg", "show", "0", "--dg", "9"}).code, 0);
}

TEST_F(DgCli, CreateSizeOnlyAndCreate) {
  sizeBlocks_ = 4096;
  Outcome o = run({"--json", "dg", "create", "0", "--level", "5", "--pd", "1,2,3", "--size-only"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The adapter's answer of 4096 blocks of 512 bytes is 2048 KiB.
  EXPECT_EQ(o.parsed()["result"]["size"]["size_kib"], 2048);
  // Asking for the size uses the same command as creating; byte 2 set to 1 tells the two apart.
  EXPECT_EQ(sentOf(QX_CDB_LOGICAL, 0x1F).at(0).cdb[2], 1);
  // Drops the size query from the log, so that the 0x1F command examined next can only be the real
  // creation.
  a().clearCommandLog();
  o = run({"--json", "dg", "create", "0", "--level", "5", "--pd", "1,2,3", "--size", "1GiB", "--name", "big",
           "--yes"});
  ASSERT_EQ(o.code, 0) << o.err;
  const auto w = sentAs<CreateOrModify_DG_Param>(QX_CDB_LOGICAL, 0x1F);
  // 1 GiB is 1073741824 bytes, or 2097152 blocks of 512 bytes.
  EXPECT_EQ(qxtest::u64(w.Size), 2097152u);
  EXPECT_EQ(w.StripeBlockSize, 128);
  EXPECT_EQ(o.parsed()["result"]["dg"]["name"], "big");
}

TEST_F(DgCli, VdCreateTakesTheDgsLevel) {
  dgs_ = {wireDg(2, QX_RAID_5, {1, 2, 3})};
  // No level is given, so RAID 5 has to come from the group that is looked up first.
  const Outcome o =
      run({"--json", "dg", "vd", "create", "0", "--dg", "2", "--size", "200", "--name", "v", "--yes"});
  ASSERT_EQ(o.code, 0) << o.err;
  const auto w = sentAs<CreateOrModify_VD_Param>(QX_CDB_LOGICAL, 0x20);
  EXPECT_EQ(w.RaidMode, QX_RAID_5);
  EXPECT_EQ(w.StripeBlockSize, 128) << "the DG's stripe";
  // A size without a unit counts in MiB: 200 times 2048 blocks is 409600.
  EXPECT_EQ(qxtest::u64(w.Size), 409600u);
  EXPECT_EQ(o.parsed()["result"]["vd"]["name"], "v");
}

TEST_F(DgCli, DeleteBgaRebuildAndPackageDeleteSendTheirCommands) {
  dgs_ = {wireDg(2, QX_RAID_5, {1, 2, 3})};
  EXPECT_EQ(run({"dg", "delete", "0", "--dg", "2"}).code, 1) << "needs --yes";
  ASSERT_EQ(run({"dg", "delete", "0", "--dg", "2", "--yes"}).code, 0);
  // The group id is sent in two bytes, low byte first, so DG 2 appears as 02 00.
  EXPECT_EQ(cdbOf(sentOf(QX_CDB_LOGICAL, 0x21).at(0)), cdb(QX_CDB_LOGICAL, 0x21, {0x02, 0x00}));
  ASSERT_EQ(run({"dg", "bga", "0", "--dg", "2", "--action", "pause"}).code, 0);
  // The last byte is the action, 2 for pause. Pausing destroys nothing and runs without --yes.
  EXPECT_EQ(cdbOf(sentOf(QX_CDB_LOGICAL, 0x27).at(0)), cdb(QX_CDB_LOGICAL, 0x27, {0x02, 0x00, 0x02}));
  EXPECT_EQ(run({"dg", "rebuild", "0", "--dg", "2", "--pd", "5", "--type", "2", "--yes"}).code, 1)
      << "--type 2 names a VD";
  ASSERT_EQ(run({"dg", "rebuild", "0", "--dg", "2", "--pd", "5,6", "--yes"}).code, 0);
  const auto r = sentAs<Rebuild_Param>(QX_CDB_LOGICAL, 0x23);
  EXPECT_EQ(r.ID, 2);
  // With --type left out the id is taken as that of a group, sent as type 1.
  EXPECT_EQ(r.RebuildType, 1);
  EXPECT_EQ(r.PDCount, 2);
  qxsim::VdSpec layout;
  layout.raidMode = QX_RAID_1;
  layout.disks = {5, 6};
  // The VD is made directly in the emulated storage and its id is taken from the return value, so
  // the test does not depend on how ids are handed out.
  const QX_U16 vd = storage().createVd(layout);
  ASSERT_EQ(run({"package", "delete", "0", "--vd", std::to_string(vd), "--yes"}).code, 0);
  // Deleting a package goes out as an adapter command, unlike the group commands above, which are
  // logical ones.
  EXPECT_EQ(sentOf(QX_CDB_ADAPTER, 0x15).size(), 1u);
}

TEST_F(DgCli, ConfigSetRenamesAndSwitchesTheWriteCache) {
  dgs_ = {wireDg(2, QX_RAID_5, {1, 2, 3})};
  const Outcome o =
      run({"--json", "dg", "config", "set", "0", "--dg", "2", "--name", "fast", "--write-cache", "on"});
  ASSERT_EQ(o.code, 0) << o.err;
  const auto c = sentAs<DG_CONFIG>(QX_CDB_LOGICAL, 0x2B);
  EXPECT_EQ(qxtest::text(c.Name, 16), "fast");
  EXPECT_EQ(c.WriteCacheOn, 1);
  EXPECT_EQ(o.parsed()["result"]["config"]["write_cache"], true);
}

// The watch reports whatever activity the group shows, here a rebuild, even though the command
// asked for a migration.
TEST_F(DgCli, MigrateWatchFollowsTheDgActivityUntilItEnds) {
  DG_Info d = wireDg(2, QX_RAID_5, {1, 2, 3});
  d.BgaType = 1;
  d.BgaState = 6;
  dgs_ = {d};
  onSleep_ = [this] {
    // Ends the activity during the second sleep. The watch prints a running line, sleeps, prints
    // another, sleeps again and then finds type 0, which gives the two lines and two sleeps
    // expected below.
    if (sleeps_ == 2) dgs_[0].BgaType = 0;
  };
  const Outcome o =
      run({"dg", "migrate", "0", "--dg", "2", "--level", "5", "--pd", "1,2,3,4", "--yes", "--watch"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(sentOf(QX_CDB_LOGICAL, 0x26).size(), 1u);
  EXPECT_EQ(sleeps_, 2u);
  EXPECT_NE(o.out.find("DG 2: rebuild running\nDG 2: rebuild running\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Watch: the rebuild of DG 2 completed"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace cli_dg_test
