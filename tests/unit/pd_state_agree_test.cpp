// After each disk state change the library's views of the adapter agree: the
// disk list, the disks' RAID status, their configuration, their background
// activity and the events all show the change, and nothing else moved. A
// command the disk's state does not allow changes none of them.
#include <qxapi/event.h>

#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <qxsim/raid_engine.h>
#include <qxsim/status.h>

#include "function/thread/thread.h"
#include "interface/pdInternal.h"
#include "support/sim_dg.h"
#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace pd_state_agree_test {
namespace {

using qxsim::DiskRole;

// Disks: 0 and 1 a RAID 1 (VD 0), 2 free with a free block, 3 foreign, 4 a global spare, 5 free with an
// encryption state its port does not have, 6 a DG spare of group 3 (over disks 7 and 8).
constexpr QX_U16 kMemberA = 0, kMemberB = 1, kFree = 2, kForeign = 3, kSpare = 4, kMismatched = 5,
                 kDgSpare = 6;
constexpr QX_U16 kGroup = 3, kGroupA = 7, kGroupB = 8;  // group 3 over disks 7 and 8
constexpr QX_U16 kVd = 0;
// 1 << 22 is 4194304 sectors of 512 bytes, so a whole disk is 2097152 KiB. A member of VD 0 gives
// up half its sectors (memberSectors in build()), which leaves 1048576 KiB, the value of kHalfKiB.
constexpr unsigned long long kSectors = 1ull << 22;
constexpr unsigned long long kWholeKiB = kSectors / 2;
constexpr unsigned long long kHalfKiB = kSectors / 4;  // what a VD member's block leaves free

// One disk as three separate queries describe it: RAID status, configuration and background
// activity. read() merges them by disk ID; a field whose query gave no record for the disk keeps
// its zero.
struct DiskView {
  QX_U8 status = 0;  // HD_RAID_STATUS.Status
  QX_U16 dg = 0;
  QX_U8 cache = 0, crypto = 0;
  QX_U8 bga = 0, bgaState = 0;
  QX_U16 percent = 0;
  // Equality goes through this tuple, so a new field counts only once it is added here. The tuple
  // holds references into the view and must not outlive it.
  auto key() const { return std::tie(status, dg, cache, crypto, bga, bgaState, percent); }
  bool operator==(const DiskView& o) const { return key() == o.key(); }
};

std::ostream& operator<<(std::ostream& os, const DiskView& d) {
  return os << "{status 0x" << std::hex << int{d.status} << std::dec << " dg " << d.dg << " cache "
            << int{d.cache} << " crypto " << int{d.crypto} << " bga " << int{d.bga} << " state "
            << int{d.bgaState} << " " << d.percent << " %}";
}

// An event cut down to what the rows compare. p0 is the first 32 bits of its parameters; a row
// that gives only three values, such as {2, 16, kFree}, expects it to be 0.
struct Seen {
  QX_U16 cls, code, device;
  QX_U32 p0 = 0;
  bool operator==(const Seen& o) const {
    return std::tie(cls, code, device, p0) == std::tie(o.cls, o.code, o.device, o.p0);
  }
};

std::ostream& operator<<(std::ostream& os, const Seen& e) {
  return os << e.cls << "/" << e.code << " dev " << e.device << " P0 " << e.p0;
}

// Everything the library tells about the adapter's disks and its VD.
struct Views {
  std::set<QX_U16> listed;                    // the disk list
  std::map<QX_U16, unsigned long long> free;  // the largest free extent (KiB) of the disks that take blocks
  std::map<QX_U16, DiskView> disks;
  // Stays 0xEE when the VD list has no record for kVd, so a VD that vanishes shows as a changed
  // status.
  QX_U8 vdStatus = 0xEE;
  std::vector<Seen> events;  // since the last read
};

// The nine changes, each on a disk whose state allows it, and some commands it does not allow.
struct Change {
  const char* what;
  // May be empty. It runs before the first read(), which takes the events it raises out of the
  // queue, so they do not count against the command.
  std::function<void(qxsim::Storage&)> prepare;  // the state before, set in the firmware
  std::function<QX_U8()> call;
  QX_U8 status;
  // Edits a copy of the earlier views; whatever it leaves alone must come back unchanged. It has
  // to be callable even for a refused command, hence the empty lambdas in those rows.
  std::function<void(Views&)> expect;  // turns the views before into those after
  std::vector<Seen> events;
  // 0 ends the test after the command. Otherwise the clock moves in steps of 10, so give a
  // multiple of 10: 25 would run 30 s.
  unsigned seconds = 0;  // then the clock runs this long, 10 s a tick
  // Starts from the views read after the command, not from those before it. A row that sets
  // seconds must supply it, if only as an empty lambda, because calling an empty std::function
  // throws.
  std::function<void(Views&)> expectLater = {};
  std::vector<Seen> eventsLater = {};
};

HD_CONFIG configOf(QX_U16 id, QX_U8 cache) {
  HD_CONFIG c{};
  c.WriteCacheOn = cache;
  c.SMARTOn = 1;
  c.Online = 1;
  c.DriveSpeed = 3;
  c.HDID = id;
  return c;
}

// Patrol events every 10 % from @from to 90 %.
std::vector<Seen> patrolSteps(QX_U16 disk, QX_U32 from = 10) {
  std::vector<Seen> out;
  // With the default start this gives nine events, P0 10, 20 and so on to 90. The end of the
  // patrol is a different event, 2/22, which the rows append with joined().
  for (QX_U32 p = from; p <= 90; p += 10) out.push_back({2, 23, disk, p});
  return out;
}

std::vector<Seen> joined(std::vector<Seen> a, const std::vector<Seen>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Activity 5 is the value the media patrol row expects in HD_BGA_STATUS.Bga. Starting it in the
// firmware keeps the rows that use it independent of QX_PD_StartMediaPatrol.
void patrolling(qxsim::Storage& s) { s.startDiskActivity(kFree, 5, 1000, qxsim::kBgaRunning); }

void paused(qxsim::Storage& s) { s.startDiskActivity(kFree, 5, 1000, qxsim::kBgaPaused); }

// Each row runs on an adapter built anew, so rows may use the same disks without affecting one
// another. The events of a row are listed in the order they must arrive. Rows with a nonzero
// status are refusals: they expect equal views and no event.
const std::vector<Change> kChanges = {
    {"cache off",
     {},
     [] {
       HD_CONFIG c = configOf(kFree, 0);
       return QX_PD_SetConfig(0, kFree, &c);
     },
     0,
     [](Views& v) { v.disks[kFree].cache = 0; },
     {{2, 16, kFree}}},
    {"wipe a foreign disk",
     {},
     [] { return QX_PD_WipeHDMDD(0, kForeign, 0); },
     0,
     [](Views& v) {
       v.disks[kForeign].status = 0;
       v.free[kForeign] = kWholeKiB;
     },
     {{2, 54, kForeign}}},
    {"wipe a free disk drops its blocks",
     {},
     [] { return QX_PD_WipeHDMDD(0, kFree, 0); },
     0,
     [](Views& v) { v.free[kFree] = kWholeKiB; },
     {}},
    {"forced wipe of a member",
     {},
     [] { return QX_PD_WipeHDMDD(0, kMemberB, 5); },
     0,
     [](Views& v) {
       // A forced wipe takes the disk out of its VD: it ends unusable, not free, and 0xFFFF stands
       // for no disk group.
       v.disks[kMemberB].status = QX_HD_STATUS_UNUSABLE;
       v.disks[kMemberB].dg = 0xFFFF;
       v.free.erase(kMemberB);
       // The global spare now holds a member block of half its sectors, so 1048576 KiB remain. Its
       // dg and percent are not set here, so the row also requires them to stay as they were.
       v.free[kSpare] = kHalfKiB;
       // The spare takes over: it rebuilds the VD's lost member.
       v.disks[kSpare].status = QX_HD_STATUS_MEMBER;
       v.disks[kSpare].bga = 2;
       v.disks[kSpare].bgaState = qxsim::kBgaRunning;
       v.vdStatus = qxsim::kVdRebuilding;
     },
     {{2, 2, kMemberB}, {1, 4, kVd}, {1, 70, kVd}}},
    {"global spare",
     {},
     [] { return QX_PD_FreeHD2GlobalSpare(0, kFree); },
     0,
     [](Views& v) {
       v.disks[kFree].status = QX_HD_STATUS_GLOBAL_SPARE;
       // A spare is not offered for blocks, so its free space entry has to go; a leftover entry,
       // even one of 0, would fail the map comparison.
       v.free.erase(kFree);
     },
     {{2, 9, kFree}}},
    {"disk group spare",
     {},
     [] { return QX_PD_FreeHD2DGSpare(0, kFree, kGroup); },
     0,
     [](Views& v) {
       v.disks[kFree].status = QX_HD_STATUS_DG_SPARE;
       v.disks[kFree].dg = kGroup;
       v.free.erase(kFree);
     },
     {{2, 9, kFree}}},
    {"spare to free",
     {},
     [] { return QX_PD_Spare2FreeHD(0, kDgSpare); },
     0,
     [](Views& v) {
       v.disks[kDgSpare].status = 0;
       v.disks[kDgSpare].dg = 0xFFFF;
       v.free[kDgSpare] = kWholeKiB;
     },
     {{2, 10, kDgSpare}}},
    {"set a member down",
     {},
     [] { return QX_PD_SetHDStatus(0, kMemberA, 1); },
     0,
     [](Views& v) {
       v.disks[kMemberA].status = QX_HD_STATUS_UNUSABLE;
       v.disks[kMemberA].dg = 0xFFFF;
       v.free.erase(kMemberA);
       v.free[kSpare] = kHalfKiB;
       v.disks[kSpare].status = QX_HD_STATUS_MEMBER;
       v.disks[kSpare].bga = 2;
       v.disks[kSpare].bgaState = qxsim::kBgaRunning;
       v.vdStatus = qxsim::kVdRebuilding;
     },
     {{2, 2, kMemberA}, {1, 4, kVd}, {1, 70, kVd}}},
    {"encryption state matched to the port",
     {},
     [] { return QX_PD_SetHDStatus(0, kMismatched, 3); },
     0,
     [](Views& v) {
       v.disks[kMismatched].crypto = 0;
       // Clears just the mismatch bit; the other bits of the status have to survive the command.
       v.disks[kMismatched].status &= ~QX_HD_ROLE_CRYPTO_MISMATCH;
     },
     {}},
    {"media patrol",
     {},
     [] { return QX_PD_StartMediaPatrol(0, kFree); },
     0,
     [](Views& v) {
       v.disks[kFree].bga = 5;
       v.disks[kFree].bgaState = qxsim::kBgaRunning;
     },
     {{2, 17, kFree}},
     100,
     [](Views& v) {
       // After 100 s the disk reports no running activity, while the state and the percentage keep
       // the result of the run. The events are the nine steps from 10 to 90 and then 2/22.
       v.disks[kFree].bga = 0;
       v.disks[kFree].bgaState = qxsim::kBgaCompleted;
       v.disks[kFree].percent = 100;
     },
     joined(patrolSteps(kFree), {{2, 22, kFree}})},
    {"data scrub",
     {},
     [] { return QX_PD_StartDataScrub(0, kMemberA); },
     0,
     [](Views& v) {
       // A scrub goes through the same states as a patrol under activity 7, but the row expects no
       // event at its start, on its way or at its end.
       v.disks[kMemberA].bga = 7;
       v.disks[kMemberA].bgaState = qxsim::kBgaRunning;
     },
     {},
     100,
     [](Views& v) {
       v.disks[kMemberA].bga = 0;
       v.disks[kMemberA].bgaState = qxsim::kBgaCompleted;
       v.disks[kMemberA].percent = 100;
     },
     {}},
    {"pause the patrol",
     patrolling,
     [] { return QX_PD_BGAControl(0, kFree, 2); },
     0,
     [](Views& v) { v.disks[kFree].bgaState = qxsim::kBgaPaused; },
     {{2, 19, kFree}},
     100,
     [](Views&) {},  // a paused patrol stays where it is
     {}},
    {"resume the patrol",
     paused,
     [] { return QX_PD_BGAControl(0, kFree, 3); },
     0,
     [](Views& v) { v.disks[kFree].bgaState = qxsim::kBgaResumed; },
     {{2, 20, kFree}},
     100,
     [](Views& v) {
       v.disks[kFree].bga = 0;
       v.disks[kFree].bgaState = qxsim::kBgaCompleted;
       v.disks[kFree].percent = 100;
     },
     joined(patrolSteps(kFree), {{2, 22, kFree}})},
    {"abort the patrol",
     patrolling,
     [] { return QX_PD_BGAControl(0, kFree, 4); },
     0,
     [](Views& v) {
       // An abort clears the activity but not the percentage. The row then runs the clock for 100
       // s and expects no change, which shows that the patrol really ended.
       v.disks[kFree].bga = 0;
       v.disks[kFree].bgaState = qxsim::kBgaAborted;
     },
     {{2, 21, kFree}},
     100,
     [](Views&) {},
     {}},
    {"restart the aborted patrol",
     [](qxsim::Storage& s) {
       patrolling(s);
       s.advanceClock(30);
       s.updateDisk(kFree, [](qxsim::Disk& d) {
         // Writes the aborted state straight into the disk, so the row exercises the restart
         // without depending on the abort command.
         d.activity = qxsim::Activity{0, qxsim::kBgaAborted, 5, 30000, 0};
       });
     },
     [] { return QX_PD_BGAControl(0, kFree, 7); },
     0,
     [](Views& v) {
       v.disks[kFree].bga = 5;
       v.disks[kFree].bgaState = qxsim::kBgaRunning;
       v.disks[kFree].percent = 0;
     },
     {{2, 17, kFree}}},
    {"set a patrolling disk down",
     patrolling,
     [] { return QX_PD_SetHDStatus(0, kFree, 1); },
     0,
     [](Views& v) {
       v.disks[kFree].status = QX_HD_STATUS_UNUSABLE;
       v.disks[kFree].bga = 0;
       // Failing the disk ends its patrol as failed rather than aborted, which adds event 2/24
       // behind the disk's own 2/2.
       v.disks[kFree].bgaState = qxsim::kBgaFailed;
       v.free.erase(kFree);
     },
     {{2, 2, kFree}, {2, 24, kFree}}},
    {"pause a rebuild through the disk it writes",
     [](qxsim::Storage& s) { qxsim::failDisk(s, kMemberB); },
     [] { return QX_PD_BGAControl(0, kSpare, 2); },
     0,
     [](Views& v) { v.disks[kSpare].bgaState = qxsim::kBgaPaused; },
     {{1, 72, kVd}}},
    // Commands the disk's state does not allow: the firmware's status, nothing changed.
    {"a member without the force is not wiped",
     {},
     [] { return QX_PD_WipeHDMDD(0, kMemberA, 0); },
     qxsim::kStatusWrongState,
     [](Views&) {},
     {}},
    {"a spare is not wiped",
     {},
     [] { return QX_PD_WipeHDMDD(0, kSpare, 1); },
     qxsim::kStatusWrongState,
     [](Views&) {},
     {}},
    {"a patrolling disk is not wiped",
     patrolling,
     [] { return QX_PD_WipeHDMDD(0, kFree, 0); },
     qxsim::kStatusActivityRunning,
     [](Views&) {},
     {}},
    {"a member does not become a spare",
     {},
     [] { return QX_PD_FreeHD2GlobalSpare(0, kMemberA); },
     qxsim::kStatusWrongState,
     [](Views&) {},
     {}},
    {"a failed disk is not set down again",
     [](qxsim::Storage& s) { qxsim::failDisk(s, kFree); },
     [] { return QX_PD_SetHDStatus(0, kFree, 1); },
     qxsim::kStatusWrongState,
     [](Views&) {},
     {}},
    {"a member is not given back as free",
     {},
     [] { return QX_PD_SetHDStatus(0, kMemberA, 2); },
     qxsim::kStatusWrongState,
     [](Views&) {},
     {}},
    {"no encryption state to match",
     {},
     [] { return QX_PD_SetHDStatus(0, kFree, 3); },
     QX_STATUS_STATE_CHANGE,
     [](Views&) {},
     {}},
    {"an unknown disk status action",
     {},
     [] { return QX_PD_SetHDStatus(0, kFree, 9); },
     qxsim::kStatusInvalidField,
     [](Views&) {},
     {}},
    {"a second patrol",
     patrolling,
     [] { return QX_PD_StartMediaPatrol(0, kFree); },
     qxsim::kStatusActivityRunning,
     [](Views&) {},
     {}},
    {"no patrol on a failed disk",
     [](qxsim::Storage& s) { qxsim::failDisk(s, kFree); },
     [] { return QX_PD_StartMediaPatrol(0, kFree); },
     qxsim::kStatusWrongState,
     [](Views&) {},
     {}},
    {"no patrol on the disk a VD rebuilds onto",
     [](qxsim::Storage& s) { qxsim::failDisk(s, kMemberB); },
     [] { return QX_PD_StartMediaPatrol(0, kSpare); },
     qxsim::kStatusActivityRunning,
     [](Views&) {},
     {}},
    {"no scrub on a free disk",
     {},
     [] { return QX_PD_StartDataScrub(0, kFree); },
     qxsim::kStatusWrongState,
     [](Views&) {},
     {}},
    {"nothing to pause",
     {},
     [] { return QX_PD_BGAControl(0, kFree, 2); },
     qxsim::kStatusWrongState,
     [](Views&) {},
     {}},
    {"a running patrol is not resumed",
     patrolling,
     [] { return QX_PD_BGAControl(0, kFree, 3); },
     qxsim::kStatusWrongState,
     [](Views&) {},
     {}},
    {"nothing to restart",
     {},
     [] { return QX_PD_BGAControl(0, kFree, 7); },
     qxsim::kStatusWrongState,
     [](Views&) {},
     {}},
};

class PdStateAgree : public qxtest::StorageTest, public ::testing::WithParamInterface<Change> {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // The event worker never runs its period: each fetch is one the test makes.
    previous_ = qx::setThreadStarter([](std::thread&, std::function<void()>) { return false; });
    m.platform().makeDirectories("/tmp");
  }
  // The replaced starter stays in force until the base class has torn down; then the earlier one
  // returns, so that later tests in the same process get it back.
  void TearDown() override {
    StorageTest::TearDown();
    qx::setThreadStarter(previous_);
  }

  void build() {
    qxsim::AdapterDescription d;
    d.advancedFeatures |= QX_ADV_AES;  // the library marks encryption mismatches
    add(d);
    storage().batch([&] {
      for (QX_U16 id = kMemberA; id <= kDgSpare; ++id) {
        qxsim::Disk disk = StorageTest::disk(id, kSectors);
        // These serials differ from HOSTDISK, the disk that holds the root file system, so the
        // commands are not refused for hitting the system disk.
        disk.serial = "AGREE" + std::to_string(id);
        if (id == kMismatched) disk.crypto = 1;
        storage().addDisk(disk);
      }
      qxsim::VdSpec v;
      v.id = kVd;
      v.raidMode = 0x01;
      v.disks = {kMemberA, kMemberB};
      v.memberSectors = kSectors / 2;
      storage().createVd(v);
      // Gives the free disk a block, so that wiping it has something to drop: its free extent must
      // then grow to the whole disk.
      storage().addBlock(kFree, 0, 1000);
      storage().setDiskRole(kForeign, DiskRole::Foreign);
      storage().setDiskRole(kSpare, DiskRole::GlobalSpare);
      storage().setDiskRole(kDgSpare, DiskRole::DgSpare, kGroup);
    });
    for (QX_U16 id : {kGroupA, kGroupB}) storage().addDisk(StorageTest::disk(id, kSectors));
    qxtest::addDg(storage(), kGroup, {kGroupA, kGroupB});
    a().powerOn();  // from here on the firmware raises the events of its changes
    // The system runs from a host disk outside the adapter.
    m.host().clear();
    m.host().disk("sda", 8, 0, "HOSTDISK");
    m.host().partition("sda", "sda1", 8, 1);
    m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
    start();
  }

  // Asks the library for each view in turn. Reading also uses up the queued events, so a second
  // call returns only what happened since the first.
  Views read() {
    Views v;
    const auto list = qxtest::listOnce<HD_Info>(QX_PD_GetHDInfo, 0, 16);
    EXPECT_EQ(list.status, 0);
    for (const HD_Info& d : list.records) v.listed.insert(d.Link.Self.DevID);
    const auto free = qxtest::listOnce<HD_FreeSpaceInfo>(QX_PD_GetFreeSpaceInfo, 0, 16);
    EXPECT_EQ(free.status, 0);
    for (const HD_FreeSpaceInfo& f : free.records) v.free[f.ID] = qxtest::u64(f.Size);
    const auto raid = qxtest::listOnce<HD_RAID_STATUS>(QX_PD_GetHDRaidStatus, 0, 16);
    EXPECT_EQ(raid.status, 0);
    for (const HD_RAID_STATUS& r : raid.records) {
      v.disks[r.HDID].status = r.Status;
      v.disks[r.HDID].dg = r.DGID;
    }
    const auto config = qxtest::listOnce<HD_CONFIG>(QX_PD_GetConfig, 0, 16);
    EXPECT_EQ(config.status, 0);
    for (const HD_CONFIG& c : config.records) {
      v.disks[c.HDID].cache = c.WriteCacheOn;
      v.disks[c.HDID].crypto = c.crypto;
    }
    const auto bga = qxtest::listOnce<HD_BGA_STATUS>(QX_PD_GetBGAStatus, 0, 16);
    EXPECT_EQ(bga.status, 0);
    for (const HD_BGA_STATUS& b : bga.records) {
      v.disks[b.HDID].bga = b.Bga;
      v.disks[b.HDID].bgaState = b.BgaStatus;
      v.disks[b.HDID].percent = b.Percentage;
    }
    const auto vds = qxtest::listOnce<LD_Info>(QX_LD_GetInfo, 0, 4);
    EXPECT_EQ(vds.status, 0);
    for (const LD_Info& l : vds.records)
      if (l.ID == kVd) v.vdStatus = l.Status;
    // With no worker running, this call brings the adapter's events into the library before they
    // are taken out below.
    EXPECT_EQ(QX_EVT_FlushEvent(0), QX_STATUS_SUCCESS);
    // Takes events eight at a time until a batch comes back short. The ten events of a finished
    // patrol need two rounds, 8 and then 2; exactly eight need a second, empty one. n starts at 0
    // each round, so a failed call that leaves it alone ends the loop.
    for (;;) {
      Event batch[8];
      QX_U8 n = 0;
      EXPECT_EQ(QX_EVT_GetEvent(0, 8, &n, batch), QX_STATUS_SUCCESS);
      for (QX_U8 i = 0; i < n; ++i) {
        QX_U32 p0;
        // Copies the first four parameter bytes by offset, which does not rely on Params being
        // aligned for a QX_U32.
        std::memcpy(&p0, reinterpret_cast<const QX_U8*>(&batch[i]) + offsetof(Event, Params), sizeof p0);
        v.events.push_back({batch[i].Class, batch[i].Code, batch[i].DeviceID, p0});
      }
      if (n < 8) break;
    }
    return v;
  }

  // @after against @before turned by @expect, view by view.
  static void agree(const Views& before, const Views& after, const std::function<void(Views&)>& expect,
                    const std::vector<Seen>& events) {
    Views want = before;
    expect(want);
    EXPECT_EQ(after.listed, want.listed) << "the disk list";
    EXPECT_EQ(after.free, want.free) << "the free space";
    for (const auto& [id, d] : want.disks) {
      auto got = after.disks.find(id);
      // Has to be fatal, because the next line dereferences the iterator.
      ASSERT_NE(got, after.disks.end()) << "disk " << id << " gone from the views";
      EXPECT_EQ(got->second, d) << "disk " << id;
    }
    // The loop visits the expected disks only; the count catches one that turned up in addition.
    EXPECT_EQ(after.disks.size(), want.disks.size());
    EXPECT_EQ(int{after.vdStatus}, int{want.vdStatus}) << "the VD's state";
    // Compared with the row's list, not with the events of @before, since events belong to one
    // read.
    EXPECT_EQ(after.events, events);
  }

 private:
  qx::ThreadStarter previous_;
};

TEST_P(PdStateAgree, EveryViewShowsTheChangeAndNothingElse) {
  const Change& c = GetParam();
  build();
  if (c.prepare) c.prepare(storage());
  const Views before = read();
  // Guards the comparison: with lists that came back empty both times, the views would agree
  // without showing anything.
  ASSERT_EQ(before.listed.size(), 9u) << "the seven disks and the two of group 3";
  ASSERT_EQ(c.call(), c.status);
  const Views after = read();
  {
    SCOPED_TRACE("after the command");
    agree(before, after, c.expect, c.events);
  }
  if (!c.seconds) return;
  for (unsigned t = 0; t < c.seconds; t += 10) storage().advanceClock(10);
  SCOPED_TRACE("after the clock ran");
  // Measured from the views after the command, so only what the clock did may differ.
  agree(after, read(), c.expectLater, c.eventsLater);
}

INSTANTIATE_TEST_SUITE_P(Changes, PdStateAgree, ::testing::ValuesIn(kChanges), qxtest::NamedByWhat{});

}  // namespace
}  // namespace pd_state_agree_test
