// Disk state changes: the one command each sends, byte for byte, and the
// host-side refusals (feature bits, disk kinds, roles, the system disk) that
// send nothing.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <qxapi/qxapi.h>

#include <qxsim/status.h>

#include "interface/pdInternal.h"
#include "support/sim_dg.h"
#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace pd_state_test {
namespace {

using Cdb = std::array<uint8_t, 16>;

// The bytes not given stay 0, and the tests compare all 16, so a stray value in an unused byte
// fails too. At most 16 may be given; the copy does not check.
Cdb cdbOf(std::initializer_list<uint8_t> bytes) {
  Cdb c{};
  std::copy(bytes.begin(), bytes.end(), c.begin());
  return c;
}

// Disks: IDs above 255 show the byte order.
constexpr QX_U16 kFree = 0x0101, kGlobalSpare = 0x0102, kDgSpare = 0x0103, kMember = 0x0104,
                 kOtherKind = 0x0105, kSystem = 0x0106;
constexpr QX_U16 kGroup = 0x0203;

// The commands of the state changes, which the firmware stubs of this test answer.
const std::set<std::pair<QX_U8, QX_U8>> kStateChanges = {
    {QX_CDB_PD, 0x04},      {QX_CDB_LOGICAL, 0x0D}, {QX_CDB_LOGICAL, 0x0F},
    {QX_CDB_LOGICAL, 0x11}, {QX_CDB_LOGICAL, 0x12}, {QX_CDB_LOGICAL, 0x18},
    {QX_CDB_LOGICAL, 0x1C}, {QX_CDB_LOGICAL, 0x1D}, {QX_CDB_LOGICAL, 0x29}};

qxsim::AdapterDescription spareAdapter() {
  qxsim::AdapterDescription d;
  // The disks' IDs run up to 0x0108, which is 264, and the unknown disk 0x0199 is 409; both stay
  // below this limit.
  d.maxHDExt = 600;
  // These two bits work as prohibitions: a row that sets one expects QX_STATUS_NOT_SUPPORTED, so
  // the plain adapter must have them clear. QX_FEATURE_SPARE is the opposite and has to be set.
  d.advancedFeatures &= ~(QX_ADV_SPARE | QX_ADV_PD_CONFIG);
  d.features |= QX_FEATURE_SPARE;
  return d;
}

class PdState : public qxtest::StorageTest {
 protected:
  void TearDown() override {
    // The hook is global to the library and would otherwise stay set for the tests that follow.
    qx::inter_PDSettingChangeHook() = nullptr;
    StorageTest::TearDown();
  }
  // The adapter with the six disks and the system on kSystem; @before runs before the library starts.
  void build(const qxsim::AdapterDescription& d = spareAdapter(), const std::function<void()>& before = {},
             bool stubs = true) {
    add(d);
    for (QX_U16 id : {kFree, kGlobalSpare, kDgSpare, kMember, kOtherKind, kSystem}) {
      qxsim::Disk disk = StorageTest::disk(id, 1ull << 24);
      disk.serial = "SER" + std::to_string(id);
      if (id == kOtherKind) disk.deviceType = 5;
      // The same serial as the host disk below, which carries the root file system; the match is
      // what ties this disk to the running system.
      if (id == kSystem) disk.serial = "OSDISK";
      storage().addDisk(disk);
    }
    storage().setDiskRole(kGlobalSpare, qxsim::DiskRole::GlobalSpare);
    storage().setDiskRole(kDgSpare, qxsim::DiskRole::DgSpare, kGroup);
    qxsim::VdSpec v;
    v.id = 1;
    v.disks = {kMember};
    storage().createVd(v);
    m.host().clear();
    m.host().disk("sda", 8, 0, "OSDISK");
    m.host().partition("sda", "sda1", 8, 1);
    m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
    // The stubs accept a command without changing the emulated disks and leave it in the log. They
    // read stubStatus when called, so a test can change the answer after build().
    for (const auto& [group, sub] : kStateChanges)
      if (stubs)
        a().registerCommand(
            group, sub, [this](qxsim::Adapter&, qxsim::Command&) -> uint8_t { return stubStatus; },
            QX_DATA_OUT);
    // Runs after the stubs are registered and before start(), so its answers are already in place
    // for what the library reads while starting.
    if (before) before();
    start();
  }
  // The state-change commands of the log.
  std::vector<qxsim::LoggedCommand> sent() const {
    std::vector<qxsim::LoggedCommand> out;
    // The library also sends reads, and those land in the same log; only the commands of
    // kStateChanges count here. The cast is needed because a() is not const.
    for (const auto& c : const_cast<PdState*>(this)->a().commandLog())
      if (kStateChanges.count({c.cdb[0], c.cdb[1]})) out.push_back(c);
    return out;
  }
  std::vector<Cdb> sentCdbs() const {
    std::vector<Cdb> out;
    for (const auto& c : sent()) out.push_back(c.cdb);
    return out;
  }

  // What the stubs answer; a value other than 0 plays an adapter that refuses.
  uint8_t stubStatus = 0;
};

HD_CONFIG config(QX_U16 id, QX_U8 cacheOn, QX_U8 speed = 3) {
  HD_CONFIG c{};
  c.WriteCacheOn = cacheOn;
  c.SMARTOn = 1;
  c.Online = 1;
  c.DriveSpeed = speed;
  c.HDID = id;
  return c;
}

struct Change {
  const char* what;
  std::function<QX_U8()> call;
  QX_U8 want;
  std::vector<Cdb> cdbs;  // the state-change commands sent; none for a refusal
  // This and the next may be empty. The first edits the description before the adapter is added;
  // the second works on the added adapter, ahead of the library's start.
  std::function<void(qxsim::AdapterDescription&)> adapter = {};
  std::function<void(qxsim::Adapter&)> before = {};
};

// Firmware answers that make the extended disk list fail, so the basic list decides the disk kind.
void basicListOnly(qxsim::Adapter& a) {
  a.registerCommand(QX_CDB_PD, 0x09, [](qxsim::Adapter&, qxsim::Command&) -> uint8_t { return 0x33; });
  a.storage().updateDisk(kFree, [](qxsim::Disk& d) { d.hdType |= QX_HDTYPE_KIND; });
}

// The RAID status answer of a disk whose encryption state differs from its port's.
void markedMismatch(qxsim::Adapter& a) {
  // Replaces the RAID status answer with a single record for kFree that carries the mismatch mark.
  // Status action 3 needs that mark: without it the library answers QX_STATUS_STATE_CHANGE and
  // sends nothing.
  a.registerCommand(QX_CDB_LOGICAL, 0x0E,
                    qxtest::claimingHandler(
                        1,
                        [](QX_U8* entries, QX_U16) {
                          HD_RAID_STATUS s{};
                          s.HDID = kFree;
                          s.Status = QX_HD_ROLE_CRYPTO_MISMATCH;
                          std::memcpy(entries, &s, sizeof s);
                        },
                        sizeof(HD_RAID_STATUS)));
}

void PrintTo(const Change& c, std::ostream* os) { *os << c.what; }

// In the F1 commands the first two bytes name the command, the next two hold the disk ID low byte
// first, and an argument follows from byte 4. kFree, 0x0101, looks the same either way round;
// kGlobalSpare, 0x0102, goes out as 02 01 and shows the order. A force of 5 is sent as 1. A
// refusal has an empty list, so the row also checks that no command was sent.
const Change kChanges[] = {
    {"cache off sends the record",
     [] {
       // Turning the cache off is a real change, as the emulated disk starts with it on; the
       // command goes out once with kFree's ID in bytes 2 and 3.
       HD_CONFIG c = config(kFree, 0);
       return QX_PD_SetConfig(0, kFree, &c);
     },
     0,
     {cdbOf({0xF3, 0x04, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01})}},
    {"cache already on sends nothing even with another speed",
     [] {
       // 2 counts as on. The disk's cache is on already, and the speed alone does not make the
       // library send anything, so the call succeeds without a command.
       HD_CONFIG c = config(kFree, 2, 1);
       return QX_PD_SetConfig(0, kFree, &c);
     },
     0,
     {}},
    {"cache change refused with feature bit 19",
     [] {
       HD_CONFIG c = config(kFree, 0);
       return QX_PD_SetConfig(0, kFree, &c);
     },
     QX_STATUS_NOT_SUPPORTED,
     {},
     [](qxsim::AdapterDescription& d) { d.advancedFeatures |= QX_ADV_PD_CONFIG; }},
    {"cache change refused on a fixed record adapter",
     [] {
       // With a maxBufferSize of 0 the adapter counts as one with fixed records, where the library
       // refuses the change.
       HD_CONFIG c = config(kFree, 0);
       return QX_PD_SetConfig(0, kFree, &c);
     },
     QX_STATUS_NOT_SUPPORTED,
     {},
     [](qxsim::AdapterDescription& d) { d.maxBufferSize = 0; }},
    {"cache change refused for a device type",
     [] {
       HD_CONFIG c = config(kOtherKind, 0);
       return QX_PD_SetConfig(0, kOtherKind, &c);
     },
     QX_STATUS_INVALID_PARAMETER,
     {}},
    {"cache change refused for a disk kind of the basic list",
     [] {
       // The same request as in the first row, refused because basicListOnly makes the library
       // fall back to the basic disk list.
       HD_CONFIG c = config(kFree, 0);
       return QX_PD_SetConfig(0, kFree, &c);
     },
     QX_STATUS_INVALID_PARAMETER,
     {},
     {},
     basicListOnly},
    {"wipe with force five",
     [] { return QX_PD_WipeHDMDD(0, kFree, 5); },
     0,
     {cdbOf({0xF1, 0x0D, 0x01, 0x01, 0x01})}},
    {"wipe without force",
     [] { return QX_PD_WipeHDMDD(0, kFree, 0); },
     0,
     {cdbOf({0xF1, 0x0D, 0x01, 0x01, 0x00})}},
    {"wipe of the system disk", [] { return QX_PD_WipeHDMDD(0, kSystem, 1); }, QX_STATUS_DISK_HOLDS_OS, {}},
    {"wipe on an adapter without RAID",
     [] { return QX_PD_WipeHDMDD(0, kFree, 0); },
     QX_STATUS_NOT_SUPPORTED,
     {},
     [](qxsim::AdapterDescription& d) { d.logicalDriverMode = 0; }},
    {"global spare", [] { return QX_PD_FreeHD2GlobalSpare(0, kFree); }, 0, {cdbOf({0xF1, 0x0F, 0x01, 0x01})}},
    {"global spare of the system disk",
     [] { return QX_PD_FreeHD2GlobalSpare(0, kSystem); },
     QX_STATUS_DISK_HOLDS_OS,
     {}},
    {"global spare refused with feature bit 24",
     [] { return QX_PD_FreeHD2GlobalSpare(0, kFree); },
     QX_STATUS_NOT_SUPPORTED,
     {},
     [](qxsim::AdapterDescription& d) { d.advancedFeatures |= QX_ADV_SPARE; }},
    {"global spare refused without the spare feature",
     [] { return QX_PD_FreeHD2GlobalSpare(0, kFree); },
     QX_STATUS_NOT_SUPPORTED,
     {},
     [](qxsim::AdapterDescription& d) { d.features &= ~QX_FEATURE_SPARE; }},
    {"group spare",
     [] { return QX_PD_FreeHD2DGSpare(0, kFree, kGroup); },
     0,
     {cdbOf({0xF1, 0x29, 0x01, 0x01, 0x03, 0x02})}},
    {"group spare of the system disk",
     [] { return QX_PD_FreeHD2DGSpare(0, kSystem, kGroup); },
     QX_STATUS_DISK_HOLDS_OS,
     {}},
    {"group spare refused with feature bit 24",
     [] { return QX_PD_FreeHD2DGSpare(0, kFree, kGroup); },
     QX_STATUS_NOT_SUPPORTED,
     {},
     [](qxsim::AdapterDescription& d) { d.advancedFeatures |= QX_ADV_SPARE; }},
    {"group spare refused without the spare feature",
     [] { return QX_PD_FreeHD2DGSpare(0, kFree, kGroup); },
     QX_STATUS_NOT_SUPPORTED,
     {},
     [](qxsim::AdapterDescription& d) { d.features &= ~QX_FEATURE_SPARE; }},
    {"global spare to free",
     [] { return QX_PD_Spare2FreeHD(0, kGlobalSpare); },
     0,
     {cdbOf({0xF1, 0x11, 0x02, 0x01})}},
    {"group spare to free",
     [] { return QX_PD_Spare2FreeHD(0, kDgSpare); },
     0,
     {cdbOf({0xF1, 0x11, 0x03, 0x01})}},
    {"free disk to free", [] { return QX_PD_Spare2FreeHD(0, kFree); }, QX_STATUS_FAILURE, {}},
    {"member to free", [] { return QX_PD_Spare2FreeHD(0, kMember); }, QX_STATUS_FAILURE, {}},
    {"unknown disk to free", [] { return QX_PD_Spare2FreeHD(0, 0x0199); }, qxsim::kStatusNoSuchEntry, {}},
    {"disk status action one",
     [] { return QX_PD_SetHDStatus(0, kFree, 1); },
     0,
     {cdbOf({0xF1, 0x12, 0x01, 0x01, 0x01})}},
    {"disk status action three without the mismatch mark",
     [] { return QX_PD_SetHDStatus(0, kFree, 3); },
     QX_STATUS_STATE_CHANGE,
     {}},
    {"disk status action three with the mismatch mark",
     [] { return QX_PD_SetHDStatus(0, kFree, 3); },
     0,
     {cdbOf({0xF1, 0x12, 0x01, 0x01, 0x03})},
     {},
     markedMismatch},
    {"patrol", [] { return QX_PD_StartMediaPatrol(0, kFree); }, 0, {cdbOf({0xF1, 0x18, 0x01, 0x01})}},
    {"patrol of the system disk",
     [] { return QX_PD_StartMediaPatrol(0, kSystem); },
     QX_STATUS_DISK_HOLDS_OS,
     {}},
    {"scrub", [] { return QX_PD_StartDataScrub(0, kFree); }, 0, {cdbOf({0xF1, 0x1C, 0x01, 0x01})}},
    {"scrub of the system disk",
     [] { return QX_PD_StartDataScrub(0, kSystem); },
     QX_STATUS_DISK_HOLDS_OS,
     {}},
    {"activity control two",
     [] { return QX_PD_BGAControl(0, kFree, 2); },
     0,
     {cdbOf({0xF1, 0x1D, 0x01, 0x01, 0x02})}},
    {"activity control three",
     [] { return QX_PD_BGAControl(0, kFree, 3); },
     0,
     {cdbOf({0xF1, 0x1D, 0x01, 0x01, 0x03})}},
    {"activity control four",
     [] { return QX_PD_BGAControl(0, kFree, 4); },
     0,
     {cdbOf({0xF1, 0x1D, 0x01, 0x01, 0x04})}},
    {"activity control seven of the system disk",
     [] { return QX_PD_BGAControl(0, kSystem, 7); },
     0,
     {cdbOf({0xF1, 0x1D, 0x06, 0x01, 0x07})}},
    {"activity control five", [] { return QX_PD_BGAControl(0, kFree, 5); }, QX_STATUS_ACTION_NOT_ALLOWED, {}},
    {"activity control zero", [] { return QX_PD_BGAControl(0, kFree, 0); }, QX_STATUS_ACTION_NOT_ALLOWED, {}},
    {"no adapter", [] { return QX_PD_BGAControl(3, kFree, 2); }, QX_STATUS_NO_ADAPTER, {}},
};

// For the activity control the rows above settle which actions pass: 2, 3, 4 and 7 are sent, 0 and
// 5 are refused by the library. Action 7 goes through on the system disk as well, where wipes,
// spares, patrol and scrub are refused.
class PdStateChanges : public PdState, public ::testing::WithParamInterface<Change> {};

TEST_P(PdStateChanges, SendExactlyTheirCommand) {
  const Change& c = GetParam();
  qxsim::AdapterDescription d = spareAdapter();
  if (c.adapter) c.adapter(d);
  build(d, [&] {
    if (c.before) c.before(a());
  });
  EXPECT_EQ(c.call(), c.want);
  // Compares number, order and all 16 bytes; for a refusal both lists are empty.
  EXPECT_EQ(sentCdbs(), c.cdbs);
  for (const auto& s : sent()) EXPECT_EQ(s.direction, QX_DATA_OUT);
}

INSTANTIATE_TEST_SUITE_P(Changes, PdStateChanges, ::testing::ValuesIn(kChanges), qxtest::NamedByWhat{});

TEST_F(PdState, CacheChangeSendsTheCallersRecordAndTellsTheDiskSettings) {
  build();
  // Static because the hook's lambda captures nothing and still has to reach it. Cleared by hand,
  // since it keeps its content when the test is repeated in one process.
  static std::vector<std::array<unsigned, 4>> told;
  told.clear();
  qx::inter_PDSettingChangeHook() = [](QX_U8 adapter, QX_U16 id, QX_U8 cache, QX_U8 speed) {
    told.push_back({adapter, id, cache, speed});
  };
  // Speed 2 rather than the usual 3, so that the record and the hook show the caller's own value.
  HD_CONFIG c = config(kFree, 0, 2);
  ASSERT_EQ(QX_PD_SetConfig(0, kFree, &c), 0);
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].length, 8u);
  std::vector<QX_U8> record(sizeof c);
  std::memcpy(record.data(), &c, sizeof c);
  EXPECT_EQ(s[0].dataSent, record);
  EXPECT_EQ(told, (std::vector<std::array<unsigned, 4>>{{0, kFree, 0, 2}}));

  // A command the adapter refuses leaves the settings alone.
  stubStatus = 0x40;
  // Still a change although the same call just succeeded: the stub left the emulated disk's cache
  // on, so the library sends again and meets the refusal 0x40.
  c.WriteCacheOn = 0;
  told.clear();
  ASSERT_EQ(QX_PD_SetConfig(0, kFree, &c), 0x40);
  EXPECT_TRUE(told.empty());
}

// The configuration read decides whether anything goes out; what it cannot tell is a failure, never 0.
struct ConfigRead {
  const char* what;
  qxsim::Handler answer;
  QX_U8 want;
};

void PrintTo(const ConfigRead& c, std::ostream* os) { *os << c.what; }

// The adapter's own error, 0x33, comes back unchanged; an answer without the disk's record becomes
// QX_STATUS_FAILURE.
const ConfigRead kConfigReads[] = {
    {"failed read", [](qxsim::Adapter&, qxsim::Command&) -> uint8_t { return 0x33; }, 0x33},
    {"no record", qxtest::claimingHandler(0), QX_STATUS_FAILURE},
    {"another disk's record",
     qxtest::claimingHandler(
         1,
         [](QX_U8* entries, QX_U16) {
           // The record says cache on, so a library that skipped the ID check would see a change
           // to make and send it.
           HD_CONFIG other = config(kGlobalSpare, 1);
           std::memcpy(entries, &other, sizeof other);
         },
         sizeof(HD_CONFIG)),
     QX_STATUS_FAILURE},
};

class PdStateConfigRead : public PdState, public ::testing::WithParamInterface<ConfigRead> {};

TEST_P(PdStateConfigRead, WithoutTheDisksConfigurationNothingIsSent) {
  build(spareAdapter(), [&] { a().registerCommand(QX_CDB_PD, 0x03, GetParam().answer); });
  HD_CONFIG c = config(kFree, 0);
  EXPECT_EQ(QX_PD_SetConfig(0, kFree, &c), GetParam().want);
  EXPECT_TRUE(sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Reads, PdStateConfigRead, ::testing::ValuesIn(kConfigReads), qxtest::NamedByWhat{});

// Only the disk's own RAID status record makes it a spare that can be freed.
struct RoleRead {
  const char* what;
  QX_U16 claimed;
  // The disk ID written into the first slot, even when no record is claimed.
  QX_U16 slotId;
};

void PrintTo(const RoleRead& c, std::ostream* os) { *os << c.what; }

// In the first row the slot names the right disk but the count is 0, so its content must be
// ignored. In the second the count is 1 but the record belongs to another disk. Checking only the
// ID or only the count would let one of them through.
const RoleRead kRoleReads[] = {
    {"empty answer with the ID in slot zero", 0, kFree},
    {"another spare's record", 1, kGlobalSpare},
};

class PdStateRoleRead : public PdState, public ::testing::WithParamInterface<RoleRead> {};

TEST_P(PdStateRoleRead, SpareToFreeNeedsTheDisksRecord) {
  const RoleRead r = GetParam();
  build(spareAdapter(), [&] {
    a().registerCommand(QX_CDB_LOGICAL, 0x0E,
                        qxtest::claimingHandler(
                            r.claimed,
                            [r](QX_U8* entries, QX_U16) {
                              HD_RAID_STATUS s{};
                              s.HDID = r.slotId;
                              // A global spare in both rows, the state that QX_PD_Spare2FreeHD
                              // accepts, so the role cannot be the reason for the refusal.
                              s.Status = QX_HD_STATUS_GLOBAL_SPARE;
                              std::memcpy(entries, &s, sizeof s);
                            },
                            sizeof(HD_RAID_STATUS)));
  });
  EXPECT_EQ(QX_PD_Spare2FreeHD(0, kFree), QX_STATUS_FAILURE);
  EXPECT_TRUE(sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Reads, PdStateRoleRead, ::testing::ValuesIn(kRoleReads), qxtest::NamedByWhat{});

// The emulated firmware's side: what the library reads back after each change.
class PdStateFirmware : public PdState {
 protected:
  // Group kGroup exists, over two disks of its own.
  void SetUp() override {
    PdState::SetUp();
    // Stubs are off here, so the emulated firmware carries out the state changes and the library
    // reads their effect back.
    build(
        spareAdapter(),
        [this] {
          // kDgSpare already names kGroup as its group; the group itself comes into being here,
          // before the library starts.
          for (QX_U16 id : kGroupMembers) storage().addDisk(disk(id, 1ull << 24));
          qxtest::addDg(storage(), kGroup, {kGroupMembers.begin(), kGroupMembers.end()});
        },
        false);
  }
  static constexpr std::array<QX_U16, 2> kGroupMembers = {0x0107, 0x0108};
  // Asks for the one disk by ID. An empty answer gives a zeroed record, and Status 0 is also what
  // a free disk reports.
  HD_RAID_STATUS roleOf(QX_U16 id) {
    const auto r = qxtest::listOnce<HD_RAID_STATUS>(QX_PD_GetHDRaidStatus, 0, 1, QX_REQUEST_BY_ID, id);
    EXPECT_EQ(r.status, 0);
    return r.records.empty() ? HD_RAID_STATUS{} : r.records[0];
  }
  // Group kGroup's spares as its DG record lists them.
  std::vector<QX_U16> groupSpares() {
    const auto r = qxtest::listOnce<DG_Info>(QX_DG_GetInfo, 0, 1, QX_REQUEST_BY_ID, kGroup);
    EXPECT_EQ(r.status, 0);
    if (r.records.empty()) return {};
    // Sized by the count in the record, then filled by offset with two bytes per ID: two spares
    // copy 4 bytes. Copying avoids reading QX_U16 values in place, where they may not be aligned.
    std::vector<QX_U16> out(r.records[0].SparePDCount);
    if (!out.empty())
      std::memcpy(out.data(), reinterpret_cast<const QX_U8*>(&r.records[0]) + offsetof(DG_Info, SparePDIDs),
                  2 * out.size());
    return out;
  }
  QX_U8 cacheOf(QX_U16 id) {
    const auto r = qxtest::listOnce<HD_CONFIG>(QX_PD_GetConfig, 0, 1, QX_REQUEST_BY_ID, id);
    EXPECT_EQ(r.status, 0);
    // 0xEE for a missing record matches neither cache setting, so it cannot pass for one.
    return r.records.empty() ? 0xEE : r.records[0].WriteCacheOn;
  }
};

TEST_F(PdStateFirmware, SparesComeAndGoInTheRaidStatus) {
  ASSERT_EQ(QX_PD_FreeHD2GlobalSpare(0, kFree), 0);
  EXPECT_EQ(roleOf(kFree).Status, QX_HD_STATUS_GLOBAL_SPARE);
  ASSERT_EQ(QX_PD_Spare2FreeHD(0, kFree), 0);
  EXPECT_EQ(roleOf(kFree).Status, 0);
  ASSERT_EQ(QX_PD_FreeHD2DGSpare(0, kFree, kGroup), 0);
  EXPECT_EQ(roleOf(kFree).Status, QX_HD_STATUS_DG_SPARE);
  EXPECT_EQ(roleOf(kFree).DGID, kGroup);
  // The new spare 0x0101 stands before 0x0103, which was there first: the list is not in the order
  // of joining.
  EXPECT_EQ(groupSpares(), (std::vector<QX_U16>{kFree, kDgSpare})) << "the DG lists its new spare";
  ASSERT_EQ(QX_PD_Spare2FreeHD(0, kFree), 0);
  EXPECT_EQ(roleOf(kFree).Status, 0);
  EXPECT_EQ(groupSpares(), (std::vector<QX_U16>{kDgSpare}));
}

TEST_F(PdStateFirmware, ADiskGroupSpareNeedsItsGroup) {
  // 0x0204 names no group. The firmware's answer reaches the caller, and the same disk is accepted
  // for kGroup right after, so the group was the only reason.
  EXPECT_EQ(QX_PD_FreeHD2DGSpare(0, kFree, kGroup + 1), qxsim::kStatusNoSuchEntry);
  EXPECT_EQ(roleOf(kFree).Status, 0) << "nothing changed";
  EXPECT_EQ(QX_PD_FreeHD2DGSpare(0, kFree, kGroup), 0);
}

TEST_F(PdStateFirmware, OnlyAFreeDiskBecomesASpare) {
  // The status comes from the firmware, and the role read afterwards shows that the refused
  // command changed nothing.
  EXPECT_EQ(QX_PD_FreeHD2GlobalSpare(0, kDgSpare), qxsim::kStatusWrongState);
  EXPECT_EQ(roleOf(kDgSpare).Status, QX_HD_STATUS_DG_SPARE);
  EXPECT_EQ(QX_PD_FreeHD2DGSpare(0, kMember, kGroup), qxsim::kStatusWrongState);
  EXPECT_EQ(roleOf(kMember).Status, QX_HD_STATUS_MEMBER);
  // 0xFFFF means no group, so it is an invalid field, while an unknown number such as kGroup + 1
  // gives kStatusNoSuchEntry.
  EXPECT_EQ(QX_PD_FreeHD2DGSpare(0, kFree, 0xFFFF), qxsim::kStatusInvalidField)
      << "a group spare needs a group";
  EXPECT_EQ(roleOf(kFree).Status, 0);
}

TEST_F(PdStateFirmware, TheWriteCacheFollowsTheChange) {
  HD_CONFIG c = config(kFree, 0);
  ASSERT_EQ(QX_PD_SetConfig(0, kFree, &c), 0);
  EXPECT_EQ(cacheOf(kFree), 0);
  // The firmware stored the 0, so asking for 1 is a change again; a request for the setting the
  // disk already has would not be sent.
  c.WriteCacheOn = 1;
  ASSERT_EQ(QX_PD_SetConfig(0, kFree, &c), 0);
  EXPECT_EQ(cacheOf(kFree), 1);
}

}  // namespace
}  // namespace pd_state_test
