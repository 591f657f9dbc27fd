// Whether adapter disks and VDs hold the running system (QX_DiskHasOS), and
// the writes that must ask first.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <qxsim/raid_engine.h>

#include "function/osCheck/osCheck.h"
#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace osdisk_check_test {
namespace {

using qxtest::EmulatedHost;

// Disks 1 (free, "ABC"), 2 (free, padded "  PAD01  "), 3 (member of VD 2), 4 (free, "OTHER").
class OsCheck : public qxtest::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    add();
    storage().addDisk(withSerial(1, "ABC"));
    storage().addDisk(withSerial(2, "  PAD01"));
    storage().addDisk(withSerial(3, "MEMBER3"));
    storage().addDisk(withSerial(4, "OTHER"));
    qxsim::VdSpec v;
    v.id = 2;
    v.disks = {3};
    storage().createVd(v);
    storage().updateVd(2, [](qxsim::Vd& vd) { vd.guid = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}; });
  }
  // Safe-mode tiering VD 5 over disks 1 and 2, of which @ssds are solid-state.
  void safeModeVd5(const std::vector<QX_U16>& ssds) {
    for (QX_U16 id : ssds) storage().updateDisk(id, [](qxsim::Disk& d) { d.ssdType = 1; });
    qxsim::VdSpec v;
    v.id = 5;
    v.raidMode = 0x0B;
    v.disks = {1, 2};
    storage().createVd(v);
  }
  // QX_OSDisk_Explain's text for one disk (@type 1) or VD (@type 0).
  static std::string explain(QX_U8 type, QX_U16 id) {
    char text[256];
    std::memset(text, 'x', sizeof text);
    const QX_U8 answer = QX_OSDisk_Explain(0, type, id, text, sizeof text);
    EXPECT_EQ(answer, QX_DiskHasOS(0, type, 1, &id)) << "the same answer";
    return text;
  }
  // The commands of @group and @sub sent since the log was last cleared.
  size_t sentOf(QX_U8 group, QX_U8 sub) {
    size_t n = 0;
    for (const auto& c : a().commandLog()) n += c.cdb[0] == group && c.cdb[1] == sub;
    return n;
  }
  static qxsim::Disk withSerial(QX_U16 id, const std::string& serial) {
    qxsim::Disk d = disk(id, 1ull << 24);
    d.serial = serial;
    return d;
  }
  // The system on host disk sda with @serial.
  void rootOnHostDisk(const std::string& serial) {
    m.host().clear();
    m.host().disk("sda", 8, 0, serial);
    m.host().partition("sda", "sda1", 8, 1);
    m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
  }
  // The system on partition 1 of the host's view of VD @vd, after host disk sda.
  void rootOnVd(QX_U16 vd) {
    rootOnHostDisk("HOSTDISK");
    const std::string name = m.host().presentVds(a()).at(vd);
    m.host().partition(name, name + "1", 8, 17);
    m.host().mountTable("/dev/" + name + "1 / ext4 rw 0 0\n");
  }
};

enum class Host { Default, HostDisk, OnVd2, NoMountTable };

// One question to QX_DiskHasOS. Type 0 asks about VDs and type 1 about disks. The wanted answer is
// 0 for no hit, 159 for a free disk that is the system's, 158 when a VD holds it, 1 when it cannot
// be told, or the status of a failed query.
struct Ask {
  const char* what;
  Host host;
  const char* hostSerial;  // Host::HostDisk: the serial of the host's system disk
  QX_U8 type;
  std::vector<QX_U16> ids;
  QX_U8 want;
  bool initialise = true;
};

void PrintTo(const Ask& c, std::ostream* os) { *os << c.what; }

// Some rows fix an order of checks. An empty list still gives 1 before initialisation, yet 0 when
// the system disk is unresolved. In the prefix row the clean disk 4 comes before disk 1, so
// stopping after the first disk would miss the hit.
const Ask kAsks[] = {
    {"type two sends nothing", Host::Default, "", 2, {1, 2, 3}, 0},
    {"before initialisation", Host::Default, "", 1, {4}, 1, false},
    {"before initialisation even for no disks", Host::Default, "", 0, {}, 1, false},
    {"clean disks on the default host", Host::Default, "", 1, {1, 2, 3, 4}, 0},
    {"clean VD on the default host", Host::Default, "", 0, {2}, 0},
    {"free disk whose serial is a prefix", Host::HostDisk, "ABC123XYZ", 1, {4, 1}, 159},
    {"free disk with a padded serial", Host::HostDisk, "PAD01", 1, {2}, 159},
    {"VD holding the system", Host::OnVd2, "", 0, {2}, 158},
    {"member disk of the VD holding the system", Host::OnVd2, "", 1, {3}, 158},
    {"other disks beside the VD holding the system", Host::OnVd2, "", 1, {1, 4}, 0},
    {"count zero for disks", Host::OnVd2, "", 1, {}, 0},
    {"count zero for VDs", Host::OnVd2, "", 0, {}, 0},
    {"cannot tell", Host::NoMountTable, "", 1, {4}, 1},
    {"cannot tell but nothing asked", Host::NoMountTable, "", 1, {}, 0},
    {"cannot tell a VD", Host::NoMountTable, "", 0, {2}, 1},
    {"unknown disk fails the query", Host::Default, "", 1, {9}, qxsim::kStatusNoSuchEntry},
};

class OsCheckTable : public OsCheck, public ::testing::WithParamInterface<Ask> {};

TEST_P(OsCheckTable, DiskHasOSAnswers) {
  const Ask& c = GetParam();
  // The host must be arranged before start(), because the system's disks are looked up during
  // initialisation and not at each question.
  if (c.host == Host::HostDisk) rootOnHostDisk(c.hostSerial);
  if (c.host == Host::OnVd2) rootOnVd(2);
  if (c.host == Host::NoMountTable) m.host().removeMountTable();
  if (c.initialise) start();
  // An empty list is passed as a null pointer, so a count of zero must be answered without
  // touching the array.
  const QX_U16* ids = c.ids.empty() ? nullptr : c.ids.data();
  EXPECT_EQ(QX_DiskHasOS(0, c.type, static_cast<QX_U8>(c.ids.size()), ids), c.want);
  if (c.type > 1) {
    EXPECT_TRUE(a().commandLog().empty()) << "nothing sent";
  }
}

INSTANTIATE_TEST_SUITE_P(Asks, OsCheckTable, ::testing::ValuesIn(kAsks), qxtest::NamedByWhat{});

// The debug writes ask the check before they send anything.
struct Write {
  const char* what;
  Host host;
  const char* hostSerial;
  bool vd;  // QX_DBG_LDWR (else QX_DBG_PDWR)
  QX_U16 id;
  // 0 writes and 1 reads; the table's last row shows that a read of the system disk is let
  // through.
  QX_U8 actions;
  QX_U8 want;
};

void PrintTo(const Write& c, std::ostream* os) { *os << c.what; }

const Write kWrites[] = {
    {"disk write onto the system disk", Host::HostDisk, "ABC-OS", false, 1, 0, 159},
    {"disk write onto a member of the system VD", Host::OnVd2, "", false, 3, 0, 158},
    {"VD write onto the system VD", Host::OnVd2, "", true, 2, 0, 158},
    {"disk write when the system cannot be told", Host::NoMountTable, "", false, 4, 0, 1},
    {"VD write when the system cannot be told", Host::NoMountTable, "", true, 2, 0, 1},
    {"disk write onto a clean disk", Host::OnVd2, "", false, 4, 0, 0},
    {"disk read of the system disk", Host::HostDisk, "ABC-OS", false, 1, 1, 0},
};

class OsCheckWrites : public OsCheck, public ::testing::WithParamInterface<Write> {
 protected:
  // This counts sectors on the emulated disk itself, so a write is proven by its effect and not
  // just by the command log.
  uint64_t written(QX_U16 hd) {
    return a().withFirmware([hd](qxsim::FirmwareState& f) { return f.disks[hd].sectors.writtenSectors(); });
  }
};

TEST_P(OsCheckWrites, RefusedWritesSendNothing) {
  const Write& c = GetParam();
  if (c.host == Host::HostDisk) rootOnHostDisk(c.hostSerial);
  if (c.host == Host::OnVd2) rootOnVd(2);
  if (c.host == Host::NoMountTable) m.host().removeMountTable();
  start();
  // VD 2 has disk 3 as its one member, so a write to the VD would land there.
  const QX_U16 disk = c.vd ? 3 : c.id;
  // The buffer holds the DBG_DATA header followed by one 512-byte sector of 0x5A. The header is
  // then copied over the front with NumSectors set to 1 to match.
  std::vector<QX_U8> buf(sizeof(DBG_DATA) + 512, 0x5A);
  DBG_DATA h{};
  h.NumSectors = 1;
  std::memcpy(buf.data(), &h, sizeof h);
  auto* data = reinterpret_cast<DBG_DATA*>(buf.data());
  const QX_U8 status = c.vd ? QX_DBG_LDWR(0, c.id, c.actions, data) : QX_DBG_PDWR(0, c.id, c.actions, data);
  EXPECT_EQ(status, c.want);
  size_t debugCommands = 0;
  // The check sends reads of its own, so the log need not be empty after a refusal. Counting the
  // debug commands alone separates the two.
  for (const auto& cmd : a().commandLog()) debugCommands += cmd.cdb[0] == QX_CDB_DEBUG;
  const bool sent = c.want == 0;
  EXPECT_EQ(debugCommands, sent ? 1u : 0u) << "the log holds only the check's reads";
  // An allowed read sends its command but changes no sector, so the expected 1 needs both a sent
  // command and action 0.
  EXPECT_EQ(written(disk), sent && c.actions == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Writes, OsCheckWrites, ::testing::ValuesIn(kWrites), qxtest::NamedByWhat{});

// Disks whose roles or blocks do not read, and the VD a safe-mode Tandrel shows under its rotating member.
TEST_F(OsCheck, UnreadableRoleIsJudgedBothWaysAndStillRefuses) {
  rootOnVd(2);
  start();
  // The override comes after start(), so initialisation still sees good answers. With the role
  // unknown, a disk is judged both as free and as member: disk 3 is a hit through VD 2, which
  // outweighs the read error, while disk 4 has no hit and returns the error instead of 0.
  a().overrideStatus(0xF1, 0x0E, 0x33, qxsim::Times::Always);
  const QX_U16 member = 3, clean = 4;
  EXPECT_EQ(QX_DiskHasOS(0, 1, 1, &member), 158) << "its VD holds the system";
  EXPECT_EQ(QX_DiskHasOS(0, 1, 1, &clean), 0x33) << "the failed read is the answer";
}

TEST_F(OsCheck, MemberDiskWhoseBlocksBelongToNoVdIsClean) {
  rootOnVd(2);
  start();
  a().registerCommand(0xF2, 0x00, [](qxsim::Adapter&, qxsim::Command& c) -> uint8_t {
    RequestHeader h;
    std::memcpy(&h, c.data, sizeof h);
    BLOCK_INFO b{};
    // Queries starting at 0 are told 255 and others 0xFFFF, so neither number may be taken for a
    // real VD.
    b.LDID = h.startingIndexOrId == 0 ? 255 : 0xFFFF;
    std::memcpy(c.data + sizeof h, &b, sizeof b);
    // One record and no further entries ends the caller's walk through the blocks after a single
    // answer.
    h.numReturned = 1;
    h.nextStartingIndex = QX_NO_MORE_ENTRIES;
    std::memcpy(c.data, &h, sizeof h);
    return 0;
  });
  const QX_U16 member = 3;
  EXPECT_EQ(QX_DiskHasOS(0, 1, 1, &member), 0);
}

// Another process deletes the member's VD while the check reads it: a block or VD the adapter no longer
// lists holds nothing, so the check passes instead of failing with "no such entry". Any other failed read
// still refuses, the VD still on the list too.
struct DeletedMeanwhile {
  const char* what;
  uint8_t heldSub;  // the read (group F2 for blocks, F1 for VDs) during which the VD goes
  bool deleted;     // the VD is deleted while the read waits; otherwise the read fails with 0x33
  QX_U8 want;
};

class OsCheckMeanwhile : public OsCheck, public ::testing::WithParamInterface<DeletedMeanwhile> {};

TEST_P(OsCheckMeanwhile, DeletedBlocksAndVdsHoldNothing) {
  const DeletedMeanwhile& c = GetParam();
  start();
  const uint8_t group = c.heldSub == 0x00 ? 0xF2 : 0xF1;
  const QX_U16 member = 3;
  if (!c.deleted) {
    a().overrideStatus(group, c.heldSub, 0x33);
    EXPECT_EQ(QX_DiskHasOS(0, 1, 1, &member), c.want);
    return;
  }
  a().hold(group, c.heldSub);
  std::atomic<QX_U8> answer{0xEE};
  std::thread check([&] { answer = QX_DiskHasOS(0, 1, 1, &member); });
  ASSERT_TRUE(a().waitUntilHeld(group, c.heldSub));
  EXPECT_EQ(qxsim::deleteVd(storage(), 2), 0);
  a().release(group, c.heldSub);
  check.join();
  EXPECT_EQ(answer.load(), c.want);
}

const DeletedMeanwhile kMeanwhile[] = {
    {"VdDeletedWhileItsBlockIsRead", 0x00, true, 0},
    {"VdDeletedWhileItIsRead", 0x02, true, 0},
    {"BlockThatFailsToReadStillRefuses", 0x00, false, 0x33},
    {"VdThatFailsToReadStillRefuses", 0x02, false, 0x33},
};

INSTANTIATE_TEST_SUITE_P(Cases, OsCheckMeanwhile, ::testing::ValuesIn(kMeanwhile),
                         [](const ::testing::TestParamInfo<DeletedMeanwhile>& i) {
                           return std::string(i.param.what);
                         });

TEST_F(OsCheck, SafeModeVdShowsItsRotatingMembersSerial) {
  safeModeVd5({1});
  rootOnHostDisk("PAD01");
  start();
  const QX_U16 vd = 5;
  EXPECT_EQ(QX_DiskHasOS(0, 0, 1, &vd), 158);
  QX_API_Finalize();
  rootOnHostDisk("ABC");
  start();
  EXPECT_EQ(QX_DiskHasOS(0, 0, 1, &vd), 0) << "the solid-state member is not what the host sees";
  a().overrideStatus(0xF2, 0x00, 0x33, qxsim::Times::Always);
  EXPECT_EQ(QX_DiskHasOS(0, 0, 1, &vd), 1) << "members unreadable: it could be any disk";
  EXPECT_EQ(explain(0, 5),
            "VD 5 is a safe-mode tiering VD whose members cannot be read (status 51), so it "
            "cannot be told from the OS disks");
}

// Identities that show no serial equal every OS disk: whether they hold the system cannot be told (1), the
// guarded operations on them send nothing, and the answer says why. The other disks stay clean.
TEST_F(OsCheck, DiskShowingNoSerialCannotBeTold) {
  storage().addDisk(withSerial(5, "    "));
  start();
  const QX_U16 blank = 5, clean = 4, both[] = {4, 5};
  EXPECT_EQ(QX_DiskHasOS(0, 1, 1, &blank), 1);
  EXPECT_EQ(QX_DiskHasOS(0, 1, 1, &clean), 0);
  EXPECT_EQ(QX_DiskHasOS(0, 1, 2, both), 1);
  EXPECT_EQ(explain(1, 5), "disk 5 shows no serial number, so it cannot be told from the OS disks");
  EXPECT_EQ(explain(1, 4), "");
  a().clearCommandLog();
  EXPECT_EQ(QX_PD_WipeHDMDD(0, blank, 0), 1);
  EXPECT_EQ(sentOf(QX_CDB_LOGICAL, 0x0D), 0u) << "no wipe";
}

TEST_F(OsCheck, SafeModeVdOverSsdsOnlyCannotBeTold) {
  safeModeVd5({1, 2});
  start();
  const QX_U16 vd = 5, members[] = {1, 2}, clean = 4;
  EXPECT_EQ(QX_DiskHasOS(0, 0, 1, &vd), 1);
  EXPECT_EQ(QX_DiskHasOS(0, 1, 1, &members[0]), 1);
  EXPECT_EQ(QX_DiskHasOS(0, 1, 1, &members[1]), 1);
  EXPECT_EQ(QX_DiskHasOS(0, 1, 1, &clean), 0);
  const std::string why =
      "is a safe-mode tiering VD without a rotating member to show its serial, so it cannot be told from the "
      "OS disks";
  EXPECT_EQ(explain(0, 5), "VD 5 " + why);
  EXPECT_EQ(explain(1, 2), "VD 5 on disk 2 " + why);
  a().clearCommandLog();
  EXPECT_EQ(QX_PD_WipeHDMDD(0, members[0], 1), 1);
  EXPECT_EQ(QX_LD_Delete(0, vd, 0), 1) << "the adapter has no safe mode of its own";
  EXPECT_EQ(sentOf(QX_CDB_LOGICAL, 0x0D) + sentOf(QX_CDB_LOGICAL, 0x04), 0u);

  // Deleting a safe-mode VD on an adapter with that mode is not checked.
  QX_API_Finalize();
  qxsim::AdapterDescription d = a().description();
  d.logicalDriverMode |= QX_LDM_TANDREL_2;
  a().setDescription(d);
  start();
  EXPECT_EQ(QX_LD_Delete(0, vd, 0), 0);
  EXPECT_EQ(sentOf(QX_CDB_LOGICAL, 0x04), 1u);
}

TEST_F(OsCheck, StateTellsUnresolvedFromResolved) {
  m.host().removeMountTable();
  start();
  // Unresolved means that a scan ran without an answer, and it carries a reason. After Finalize
  // the state is NotScanned, so callers can tell the two apart.
  const qx::OSDiskView v = qx::inter_OSDiskView();
  EXPECT_EQ(v.state, qx::OSDiskState::Unresolved);
  EXPECT_EQ(v.reason, "no mount table");
  QX_API_Finalize();
  EXPECT_EQ(qx::inter_OSDiskView().state, qx::OSDiskState::NotScanned);
  m.host().presentDefault();
  start();
  EXPECT_EQ(qx::inter_OSDiskView().disks, std::vector<std::string>{"sda"});
}

}  // namespace
}  // namespace osdisk_check_test
