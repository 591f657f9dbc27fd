// Deleting VDs and their background activities: the command bytes, the
// accepted values, and the refusals that protect the running system.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <array>
#include <functional>
#include <vector>

#include "vd_change_fixture.h"

namespace vd_activity_test {
namespace {

using qxtest::VdChangeTest;

// VD 0 a RAID 1 over disks 1 and 2, VD 1 a RAID 5 over 3, 4 and 5; disks 6 to 8 free.
class Activities : public VdChangeTest {
 protected:
  // The VDs are put in place before the library starts. Tests call start() themselves, after any
  // change to the host, the VD states or the adapter description that the library should find.
  void SetUp() override {
    VdChangeTest::SetUp();
    build({}, 8);
    mirror_ = createVd(QX_RAID_1, {1, 2});
    parity_ = createVd(QX_RAID_5, {3, 4, 5});
  }
  // Writes the VD straight into the emulated storage, without a library call, so no create command
  // appears in changes(). Returns the ID the storage gave it.
  QX_U16 createVd(QX_U8 mode, std::vector<uint16_t> members) {
    qxsim::VdSpec v;
    v.raidMode = mode;
    v.disks = std::move(members);
    v.memberSectors = 1 << 20;
    return storage().createVd(v);
  }
  // CDB bytes 2-7 of the one command @sub.
  std::array<QX_U8, 6> bytesOf(QX_U8 sub) const {
    std::array<QX_U8, 6> out{};
    const auto all = sent(sub);
    EXPECT_EQ(all.size(), 1u) << "F1 " << int{sub};
    // The function returns a value, so it can't use a fatal assertion. With no command or several
    // it records the failure and returns zeros instead of indexing the list.
    if (all.size() != 1) return out;
    std::copy(all[0].cdb.begin() + 2, all[0].cdb.begin() + 8, out.begin());
    // These operations carry everything in the CDB, so a data length other than 0 is an error for
    // each command checked here.
    EXPECT_EQ(all[0].length, 0u);
    EXPECT_EQ(all[0].direction, QX_DATA_OUT);
    return out;
  }
  // The IDs are 0 and 1, which is why the tables below, built before any fixture exists, can write
  // VD 1 as a literal.
  QX_U16 mirror_ = 0, parity_ = 0;
};

using Bytes = std::array<QX_U8, 6>;

// One operation, its status and the CDB bytes 2-7 it sends (none when it is refused).
struct Op {
  const char* what;
  // Held as a callable because the table is built before the library is started; the test runs it
  // after start().
  std::function<QX_U8()> call;
  QX_U8 want;
  QX_U8 sub;
  Bytes bytes;
};

void PrintTo(const Op& c, std::ostream* os) { *os << c.what; }

// The first byte listed is CDB byte 2, the VD. An option or disk goes into byte 4, except that
// initialisation type 15 leaves byte 4 at 0 and puts 15 into byte 5. Import and report send their
// 16-bit ID low byte first: 0x0203 becomes 3, 2. Refusals give 8 for VD 255, 153 for an unaccepted
// option and 13 for an unknown adapter.
const Op kOps[] = {
    {"delete", [] { return QX_LD_Delete(0, 1, 0); }, 0, 0x04, {1, 0, 0, 0, 0, 0}},
    {"delete VD 255", [] { return QX_LD_Delete(0, 255, 0); }, 8, 0x04, {}},
    {"rebuild onto disk 6", [] { return QX_LD_StartRebuild(0, 1, 6); }, 0, 0x08, {1, 0, 6, 0, 0, 0}},
    {"rebuild VD 255", [] { return QX_LD_StartRebuild(0, 255, 6); }, 8, 0x08, {}},
    {"check", [] { return QX_LD_StartConsistencyCheck(0, 1, 0); }, 0, 0x09, {1, 0, 0, 0, 0, 0}},
    {"check and fix", [] { return QX_LD_StartConsistencyCheck(0, 1, 1); }, 0, 0x09, {1, 0, 1, 0, 0, 0}},
    {"check type 2", [] { return QX_LD_StartConsistencyCheck(0, 1, 2); }, 153, 0x09, {}},
    {"check VD 255", [] { return QX_LD_StartConsistencyCheck(0, 255, 0); }, 8, 0x09, {}},
    {"fast initialisation", [] { return QX_LD_StartINIT(0, 1, 0); }, 0, 0x0A, {1, 0, 0, 0, 0, 0}},
    {"foreground initialisation", [] { return QX_LD_StartINIT(0, 1, 1); }, 0, 0x0A, {1, 0, 1, 0, 0, 0}},
    {"background initialisation", [] { return QX_LD_StartINIT(0, 1, 2); }, 0, 0x0A, {1, 0, 2, 0, 0, 0}},
    {"partition table erase", [] { return QX_LD_StartINIT(0, 1, 15); }, 0, 0x0A, {1, 0, 0, 15, 0, 0}},
    {"initialisation type 3", [] { return QX_LD_StartINIT(0, 1, 3); }, 153, 0x0A, {}},
    {"initialisation VD 255", [] { return QX_LD_StartINIT(0, 255, 2); }, 8, 0x0A, {}},
    {"activity action 0", [] { return QX_LD_BGAControl(0, 1, 0); }, 0, 0x0C, {1, 0, 0, 0, 0, 0}},
    {"pause", [] { return QX_LD_BGAControl(0, 1, 2); }, 0, 0x0C, {1, 0, 2, 0, 0, 0}},
    {"resume", [] { return QX_LD_BGAControl(0, 1, 3); }, 0, 0x0C, {1, 0, 3, 0, 0, 0}},
    {"abort", [] { return QX_LD_BGAControl(0, 1, 4); }, 0, 0x0C, {1, 0, 4, 0, 0, 0}},
    {"restart", [] { return QX_LD_BGAControl(0, 1, 7); }, 0, 0x0C, {1, 0, 7, 0, 0, 0}},
    {"activity action 1", [] { return QX_LD_BGAControl(0, 1, 1); }, 153, 0x0C, {}},
    {"activity action 5", [] { return QX_LD_BGAControl(0, 1, 5); }, 153, 0x0C, {}},
    {"activity action 8", [] { return QX_LD_BGAControl(0, 1, 8); }, 153, 0x0C, {}},
    {"pause all", [] { return QX_LD_PauseAll(0); }, 0, 0x13, {0, 0, 0, 0, 0, 0}},
    {"import", [] { return QX_LD_Import(0, 0x0203); }, 0, 0x2D, {3, 2, 0, 0, 0, 0}},
    {"report", [] { return QX_LD_Report(0, 0x0203); }, 0, 0x2F, {3, 2, 0, 0, 0, 0}},
    {"no such adapter", [] { return QX_LD_Delete(1, 1, 0); }, 13, 0x04, {}},
};

class ActivityOps : public Activities, public ::testing::WithParamInterface<Op> {};

TEST_P(ActivityOps, BytesAndStatus) {
  const Op& c = GetParam();
  start();
  EXPECT_EQ(c.call(), c.want);
  // Each non-zero status in the table is the library's own refusal, so no RAID change may have
  // reached the adapter.
  if (c.want != 0) {
    EXPECT_TRUE(changes().empty()) << "nothing sent";
    return;
  }
  EXPECT_EQ(bytesOf(c.sub), c.bytes);
  // bytesOf() only proves one command with this sub-command; this rules out a different RAID
  // change sent along with it.
  EXPECT_EQ(changes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, ActivityOps, ::testing::ValuesIn(kOps), qxtest::NamedByWhat{});

TEST_F(Activities, DeleteWithEraseSendsTheEraseFirstEvenWhenItFails) {
  start();
  // The erase answers success in the first round and 0x33 in the second. The delete must follow
  // and return 0 in both, so the erase's status is dropped.
  for (QX_U8 eraseAnswer : {QX_U8{0}, QX_U8{0x33}}) {
    SCOPED_TRACE(int{eraseAnswer});
    a().clearCommandLog();
    // The emulated command looks its answer up when it runs, so setting it after start() takes
    // effect.
    answers_[0x0A] = eraseAnswer;
    EXPECT_EQ(QX_LD_Delete(0, 1, 1), 0);
    EXPECT_EQ(changes(), (std::vector<QX_U8>{0x0A, 0x04}));
    EXPECT_EQ(bytesOf(0x0A), (Bytes{1, 0, 0, 15, 0, 0}));
    // The erase flag is also passed on in byte 4 of the delete itself.
    EXPECT_EQ(bytesOf(0x04), (Bytes{1, 0, 1, 0, 0, 0}));
    EXPECT_EQ(sent(0x02).size(), 3u) << "the delete's VD check, then the erase's check and state read";
  }
  a().clearCommandLog();
  // VD 1 can be deleted again because the emulated delete only answers a status and leaves the VD
  // in storage.
  EXPECT_EQ(QX_LD_Delete(0, 1, 0), 0);
  EXPECT_EQ(sent(0x02).size(), 1u) << "the VD check alone";
}

TEST_F(Activities, DeleteAnswersTheAdaptersStatus) {
  start();
  // A status the adapter gives for the delete itself reaches the caller unchanged, unlike that of
  // the preceding erase.
  answers_[0x04] = 0x33;
  EXPECT_EQ(QX_LD_Delete(0, 1, 0), 0x33);
}

TEST_F(Activities, OfflineVdTakesNoCheckOrInitialisation) {
  for (QX_U8 status : {QX_U8{4}, QX_U8{6}}) {
    SCOPED_TRACE(int{status});
    // The library is shut down before the VD's status changes and started again after it, so each
    // round begins with the new status.
    QX_API_Finalize();
    storage().setVdStatus(parity_, status);
    start();
    EXPECT_EQ(QX_LD_StartConsistencyCheck(0, parity_, 0), 153);
    EXPECT_EQ(QX_LD_StartINIT(0, parity_, 2), 153);
    EXPECT_EQ(QX_LD_BGAControl(0, parity_, 2), 0) << "activity control is not refused";
    // Only the pause got through; the refused check and initialisation left no command.
    EXPECT_EQ(changes(), std::vector<QX_U8>{0x0C});
  }
}

TEST_F(Activities, AnUnreadableVdIsStillChecked) {
  // The start comes before the single failing read is set up, so that loading the adapter can't
  // use it up. A state that can't be read does not count as offline, and the check is left to the
  // adapter to judge.
  start();
  // The VD's record does not read; the check goes out all the same.
  a().overrideStatus(QX_CDB_LOGICAL, 0x02, 0x33, qxsim::Times::Once);
  EXPECT_EQ(QX_LD_StartConsistencyCheck(0, parity_, 1), 0);
  EXPECT_EQ(changes(), std::vector<QX_U8>{0x09});
}

// Operations that would destroy the running system's data are refused before anything is sent.
struct Refusal {
  const char* what;
  // Selects where the running system lives: on VD 1, or on disk 7 passed through to the host.
  enum class Root { Vd1, PassThrough7 } root;
  std::function<QX_U8()> call;
  QX_U8 want;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.what; }

Create_LD_Param raid5(std::vector<QX_U16> members) {
  Create_LD_Param p;
  // Clears the fields not set below along with any padding, so the library never sees leftover
  // stack contents.
  std::memset(&p, 0, sizeof p);
  p.RaidMode = QX_RAID_5;
  p.HDCount = static_cast<QX_U8>(members.size());
  p.StripeBlockSize = 64;
  p.CachePolicy = 0x01;
  // Two bytes per disk ID, with no cap on the count, so the list must fit into HDIDs; the callers
  // pass three or four.
  std::memcpy(p.HDIDs, members.data(), members.size() * 2);
  return p;
}

// 158 means the system's VD would be hit, 159 the system's own disk. Rebuilding onto disk 3 gives
// 158 because that disk is a member of VD 1. VD 255 onto disk 7 gives 159, though the same VD onto
// disk 6 gives 8 above, so the disk is judged before the VD number.
const Refusal kRefusals[] = {
    {"delete the system VD", Refusal::Root::Vd1, [] { return QX_LD_Delete(0, 1, 0); }, 158},
    {"delete and erase the system VD", Refusal::Root::Vd1, [] { return QX_LD_Delete(0, 1, 1); }, 158},
    {"erase the system VD's partition table", Refusal::Root::Vd1, [] { return QX_LD_StartINIT(0, 1, 15); },
     158},
    {"initialise the system VD", Refusal::Root::Vd1, [] { return QX_LD_StartINIT(0, 1, 0); }, 158},
    {"restart the system VD's activity", Refusal::Root::Vd1, [] { return QX_LD_BGAControl(0, 1, 7); }, 158},
    {"rebuild onto a member of the system VD", Refusal::Root::Vd1, [] { return QX_LD_StartRebuild(0, 0, 3); },
     158},
    {"create over the system disk", Refusal::Root::PassThrough7,
     [] {
       Create_LD_Param p = raid5({6, 7, 8});
       return QX_LD_Create(0, &p);
     },
     159},
    {"rebuild onto the system disk", Refusal::Root::PassThrough7, [] { return QX_LD_StartRebuild(0, 0, 7); },
     159},
    {"rebuild VD 255 onto the system disk", Refusal::Root::PassThrough7,
     [] { return QX_LD_StartRebuild(0, 255, 7); }, 159},
    {"migrate onto the system disk", Refusal::Root::PassThrough7,
     [] {
       // Disks 3, 4 and 5 already belong to VD 1, so disk 7 is the one the migration would add.
       Create_LD_Param p = raid5({3, 4, 5, 7});
       p.LDID = 1;
       return QX_LD_StartMigration(0, &p);
     },
     159},
    {"size a migration onto the system disk", Refusal::Root::PassThrough7,
     [] {
       Create_LD_Param p = raid5({3, 4, 5, 7});
       p.LDID = 1;
       // Asking for the size is refused as well, with the same status as the migration it
       // prepares.
       return QX_LD_GetMigratedLdSize(0, &p);
     },
     159},
};

class SystemRefusals : public Activities, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SystemRefusals, NothingSentAndNoSectorWritten) {
  const Refusal& c = GetParam();
  if (c.root == Refusal::Root::Vd1)
    rootOnVd(parity_);
  else
    rootOnPassThrough(7);
  // The system's place on the host is settled before the library starts.
  start();
  // Counted after the start, so only writes made by the call under test can show up as a
  // difference.
  const auto before = writtenSectors();
  EXPECT_EQ(c.call(), c.want);
  EXPECT_TRUE(changes().empty()) << "nothing sent";
  // changes() lists RAID commands only; comparing the sector counts also catches data written to a
  // disk by another route.
  EXPECT_EQ(writtenSectors(), before);
}

INSTANTIATE_TEST_SUITE_P(System, SystemRefusals, ::testing::ValuesIn(kRefusals), qxtest::NamedByWhat{});

// The counterpart to the refusals: pausing passes where a restart is refused, and a check passes
// even with fixing switched on.
TEST_F(Activities, ActionsThatDestroyNothingPassOnTheSystemVd) {
  rootOnVd(parity_);
  start();
  EXPECT_EQ(QX_LD_BGAControl(0, parity_, 2), 0);
  EXPECT_EQ(QX_LD_StartConsistencyCheck(0, parity_, 1), 0);
  EXPECT_EQ(QX_LD_Delete(0, mirror_, 0), 0) << "another VD";
  EXPECT_EQ(QX_LD_StartRebuild(0, parity_, 6), 0) << "onto a free disk that is not the system's";
  EXPECT_EQ(changes(), (std::vector<QX_U8>{0x0C, 0x09, 0x04, 0x08}));
}

TEST_F(Activities, WithoutKnowingTheSystemDisksDestructiveOperationsAreRefused) {
  // Without a mount table the library can't tell which disks hold the system, so even the mirror,
  // which has nothing to do with it, is refused. The status is 1, distinct from the 158 and 159
  // given when the system is found.
  m.host().removeMountTable();
  start();
  EXPECT_EQ(QX_LD_Delete(0, mirror_, 0), 1);
  EXPECT_EQ(QX_LD_StartRebuild(0, mirror_, 6), 1);
  EXPECT_EQ(QX_LD_StartINIT(0, mirror_, 1), 1);
  EXPECT_TRUE(changes().empty());
}

// A safe-mode Tandrel VD shows the serial of a member disk; the adapter that has that mode deletes it
// without the check.
TEST_F(Activities, SafeModeVdIsDeletedWithoutTheCheckWhereTheAdapterHasTheMode) {
  storage().updateDisk(6, [](qxsim::Disk& d) { d.ssdType = 1; });
  const QX_U16 safe = createVd(QX_RAID_TANDREL_SAFE, {6, 7});
  m.host().removeMountTable();  // every check would refuse
  // The same VD is tried on an adapter without the mode and then with it, so the difference in
  // results comes from the mode bit alone.
  for (bool hasMode : {false, true}) {
    SCOPED_TRACE(hasMode);
    // The library has to be stopped while the description changes, so that start() reads the new
    // mode.
    QX_API_Finalize();
    qxsim::AdapterDescription d;
    d.logicalDriverMode = hasMode ? 0x00BF | QX_LDM_TANDREL_2 : 0x00BF;
    a().setDescription(d);
    start();
    EXPECT_EQ(QX_LD_Delete(0, safe, 0), hasMode ? 0 : 1);
    EXPECT_EQ(QX_LD_BGAControl(0, safe, 7), hasMode ? 0 : 1);
    // Expected in both rounds: the mode exempts the one kind of VD, not the adapter as a whole.
    EXPECT_EQ(QX_LD_Delete(0, parity_, 0), 1) << "other VDs are checked";
  }
}

}  // namespace
}  // namespace vd_activity_test
