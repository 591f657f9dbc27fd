// The emulated AES firmware: key entries that never give their keys back,
// links guarded by the entry's authentication, ports whose changes take
// disagreeing disks offline, and keys kept out of the command log on every
// kind of device node.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <qxapi/qxapi.h>

#include <qxsim/raid_engine.h>
#include <qxsim/status.h>

#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace aes_sim_test {
namespace {

using qxsim::NodeKind;
using qxtest::listOnce;

// The helpers below copy QX_AES_KEY_SIZE or QX_AES_AUTH_SIZE bytes from these arrays, so a shorter
// text would be read past its end.
constexpr char kKey[] = "TESTKEY-0f1e2d3c4b5a69788796a5b4";
constexpr char kAuth[] = "TESTAUTH-a1b2c3d4e5f6a7b8c9d0e1f";
constexpr char kNewAuth[] = "TESTAUTH-NEW-99887766554433221x";

// Passes when @bytes hold no run of the secret's first 8 bytes; a failure names only the offset.
::testing::AssertionResult holdsNoSecret(const std::vector<QX_U8>& bytes, const char* secret) {
  // Looking for the first 8 bytes, not the whole text, also finds a secret that was cut short or
  // overwritten further on.
  const auto* s = reinterpret_cast<const QX_U8*>(secret);
  auto at = std::search(bytes.begin(), bytes.end(), s, s + 8);
  if (at == bytes.end()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "a secret at offset " << (at - bytes.begin());
}

// Takes the record's raw memory, so reserved bytes and padding are searched as well as the named
// fields.
template <typename Record>
std::vector<QX_U8> bytesOf(const Record& r) {
  const auto* p = reinterpret_cast<const QX_U8*>(&r);
  return std::vector<QX_U8>(p, p + sizeof r);
}

// Fields not set here stay zero. @key and @auth must point to at least the full field size, since
// memcpy does not stop at a terminator.
AES_Entry_Config entryOf(QX_U8 id, const char* key = kKey, const char* auth = kAuth) {
  AES_Entry_Config e{};
  e.entry_id = id;
  e.key_length = QX_AES_KEY_SIZE;
  std::memcpy(e.key_content, key, QX_AES_KEY_SIZE);
  std::memcpy(e.user_auth, auth, QX_AES_AUTH_SIZE);
  return e;
}

// The check record has the same layout as the entry record, so the entry's bytes are copied over
// it. It must not grow larger than AES_Entry_Config, or the copy would read beyond it.
AES_Entry_Verify verifyOf(QX_U8 id, const char* key, const char* auth) {
  AES_Entry_Verify v{};
  const AES_Entry_Config e = entryOf(id, key, auth);
  std::memcpy(&v, &e, sizeof v);
  return v;
}

AES_Change_Passwd passwdOf(QX_U8 id, const char* from, const char* to) {
  AES_Change_Passwd p{};
  p.entry_id = id;
  std::memcpy(p.old_user_auth, from, QX_AES_AUTH_SIZE);
  std::memcpy(p.new_user_auth, to, QX_AES_AUTH_SIZE);
  return p;
}

entry_link linkOf(QX_U8 port, QX_U8 entry, const char* auth) {
  entry_link l{};
  l.port_id = port;
  l.entry = entry;
  std::memcpy(l.user_auth, auth, QX_AES_AUTH_SIZE);
  return l;
}

// Two entries keep the table small enough to fill in a test: numbers 0 and 1 are valid, 2 is
// already beyond it.
qxsim::AdapterDescription aesAdapter() {
  qxsim::AdapterDescription d;
  d.advancedFeatures |= QX_ADV_AES;
  d.maxAESPort = 8;
  d.maxAESEntry = 2;
  return d;
}

// Works on two levels: library calls for what a caller may do, and commands sent straight to the
// firmware for changes the library would refuse, such as switching the port of a VD member.
class AesFirmware : public qxtest::StorageTest {
 protected:
  // Disk number and port number are the same in build(), which the port change test relies on.
  static qxsim::Disk onPort(QX_U16 id, QX_U8 port, QX_U8 crypto = 0) {
    qxsim::Disk d = disk(id, 100000);
    d.link.parentPhys = {port};
    d.crypto = crypto;
    return d;
  }
  // Disks 0 and 1 (ports 0, 1) hold a RAID 1, disk 2 (port 2) is free; each with @crypto.
  void build(QX_U8 crypto = 0, const std::function<void()>& beforeStart = {}) {
    add(aesAdapter());
    storage().addDisk(onPort(0, 0, crypto));
    storage().addDisk(onPort(1, 1, crypto));
    storage().addDisk(onPort(2, 2, crypto));
    qxsim::VdSpec v;
    v.raidMode = 0x01;
    v.disks = {0, 1};
    storage().createVd(v);
    m.host().clear();
    m.host().disk("sda", 8, 0, "HOSTDISK");
    m.host().partition("sda", "sda1", 8, 1);
    m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
    // Runs once the disks exist but before the library starts, so firmware state set here is what
    // the library finds when it comes up.
    if (beforeStart) beforeStart();
    start();
  }
  // The adapter boots with entry 0 holding the test key and @port switched on and linked to it.
  void bootLinked(QX_U8 port) {
    // Writes the state directly and not through commands, so encrypted disks can be present at
    // boot with their key already linked. AesPort{true, 0} is switched on and uses entry 0.
    a().withFirmware([&](qxsim::FirmwareState& f) {
      qxsim::AesEntry& e = f.aes.entries[0];
      e.used = true;
      e.keyLength = QX_AES_KEY_SIZE;
      std::memcpy(e.key.data(), kKey, e.key.size());
      std::memcpy(e.auth.data(), kAuth, e.auth.size());
      f.aes.ports[port] = qxsim::AesPort{true, 0};
    });
  }
  // A command straight to the firmware, past the library's checks.
  QX_U8 raw(std::initializer_list<QX_U8> cdbBytes, void* data, QX_U32 length, QX_U8 direction) {
    // The bytes not given are sent as zero; a list may hold 16 at most.
    QX_U8 cdb[16] = {};
    std::copy(cdbBytes.begin(), cdbBytes.end(), cdb);
    return a().run(cdb, data, length, direction, NodeKind::Character);
  }
  // Goes round the library on purpose: QX_AES_SetPortConfig answers QX_STATUS_DISK_MIX for a
  // member's port and the firmware would not see the change.
  QX_U8 switchPort(QX_U8 port, QX_U8 enable) {
    AES_Port_Config p{};
    p.port_id = port;
    p.aes_enable = enable;
    return raw({QX_CDB_AES, 0x04}, &p, sizeof p, QX_DATA_OUT);
  }
  QX_U8 link(QX_U8 port, QX_U8 entry, const char* auth = kAuth) {
    entry_link l = linkOf(port, entry, auth);
    return raw({QX_CDB_AES, 0x01}, &l, sizeof l, QX_DATA_OUT);
  }
  // The class 2 codes raised for disk @id since the last call.
  std::vector<QX_U16> diskEvents(QX_U16 id) {
    // The upper half of EventID is the class and the lower half the code, so 0x00020037 is class
    // 2, code 55. Events arrive in batches, hence the loop until one is empty; those of other
    // disks are dropped on the way.
    std::vector<QX_U16> codes;
    for (std::vector<DriverEvent_V2> batch = a().events().drain(); !batch.empty();
         batch = a().events().drain())
      for (const DriverEvent_V2& e : batch)
        if (e.Event.EventID >> 16 == 2 && e.Event.DeviceID == id) codes.push_back(e.Event.EventID & 0xFFFF);
    return codes;
  }
  // Asks for one record by disk ID. If none comes back the caller gets a zeroed record and not an
  // access beyond the vector's end.
  HD_CONFIG configOf(QX_U16 id) {
    auto listed = listOnce<HD_CONFIG>(QX_PD_GetConfig, 0, 1, QX_REQUEST_BY_ID, id);
    EXPECT_EQ(listed.status, 0);
    return listed.records.empty() ? HD_CONFIG{} : listed.records[0];
  }
};

// The entry table as a sequence of steps, each with the firmware's answer.
TEST_F(AesFirmware, EntriesAnswerOnlyToTheirKeyAndAuthentication) {
  build();
  struct Step {
    const char* what;
    std::function<QX_U8()> call;
    QX_U8 status;
  };
  // The helpers take their record by value, so whatever an operation writes into it stays within
  // that step.
  auto set = [](AES_Entry_Config e) { return QX_AES_SetEntryConfig(0, &e); };
  auto verify = [](AES_Entry_Verify v) { return QX_AES_VerifyKey(0, &v); };
  auto passwd = [](AES_Change_Passwd p) { return QX_AES_ChangePwd(0, &p); };
  // Links port 2, whose disk is free; the library would refuse ports 0 and 1 before the firmware
  // could answer.
  auto setLink = [](QX_U8 entry, const char* auth) {
    entry_link l = linkOf(2, entry, auth);
    return QX_AES_SetLink(0, &l);
  };
  // The steps build on one another and cannot be reordered. Entry 0 is stored under the first
  // authentication, moves to the new one when the password changes, and from then on links with
  // the new one alone. 0xFF asks for the first free entry: the first time that is entry 1, the
  // second time the table of two is full. Port 8 is the first beyond ports 0 to 7.
  const std::vector<Step> steps = {
      {"an empty entry has no key to check", [&] { return verify(verifyOf(0, kKey, kAuth)); },
       qxsim::kStatusAesUnknown},
      {"entry 0 stored", [&] { return set(entryOf(0)); }, 0},
      {"the right key and authentication", [&] { return verify(verifyOf(0, kKey, kAuth)); }, 0},
      {"another key", [&] { return verify(verifyOf(0, kNewAuth, kAuth)); }, qxsim::kStatusAesWrongKey},
      {"another authentication", [&] { return verify(verifyOf(0, kKey, kNewAuth)); },
       qxsim::kStatusAesWrongKey},
      {"an entry beyond the table", [&] { return set(entryOf(2)); }, qxsim::kStatusAesUnknown},
      {"entry 0 replaced without its authentication", [&] { return set(entryOf(0, kKey, kNewAuth)); },
       qxsim::kStatusAesWrongKey},
      {"a link with another authentication", [&] { return setLink(0, kNewAuth); }, qxsim::kStatusAesWrongKey},
      {"a link to an empty entry", [&] { return setLink(1, kAuth); }, qxsim::kStatusAesUnknown},
      {"the password changed without the old one", [&] { return passwd(passwdOf(0, kNewAuth, kNewAuth)); },
       qxsim::kStatusAesWrongKey},
      {"the password changed", [&] { return passwd(passwdOf(0, kAuth, kNewAuth)); }, 0},
      {"the old authentication no longer links", [&] { return setLink(0, kAuth); },
       qxsim::kStatusAesWrongKey},
      {"the new one does", [&] { return setLink(0, kNewAuth); }, 0},
      {"the first free entry taken", [&] { return set(entryOf(0xFF)); }, 0},
      {"no entry left", [&] { return set(entryOf(0xFF)); }, qxsim::kStatusAesFull},
      {"a port the adapter lacks", [] { return QX_AES_ClearLink(0, 8); }, qxsim::kStatusAesUnknown},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.call(), s.status);
  }
  auto entries = listOnce<AES_Entry_Config>(QX_AES_GetEntryConfig, 0, 2);
  ASSERT_EQ(entries.status, 0);
  ASSERT_EQ(entries.records.size(), 2u);
  for (const AES_Entry_Config& e : entries.records) {
    EXPECT_EQ(e.key_length, QX_AES_KEY_SIZE);
    // Entry 0 now holds the new authentication. It begins with the same 8 characters as the old
    // one, so the search for kAuth covers both.
    EXPECT_TRUE(holdsNoSecret(bytesOf(e), kKey));
    EXPECT_TRUE(holdsNoSecret(bytesOf(e), kAuth));
  }
  aes_entry_info info{};
  ASSERT_EQ(QX_AES_GetEntryInfo(0, &info), 0);
  // The first byte of a port's pair is its switch, the second its entry, with 0xFF for none. The
  // steps linked port 2 without switching it on, hence the pair 0, 0.
  EXPECT_EQ(info.aes_port[2][0], 0) << "port 2 not switched on";
  EXPECT_EQ(info.aes_port[2][1], 0) << "port 2 linked to entry 0";
  EXPECT_EQ(info.aes_port[3][1], 0xFF);
  EXPECT_EQ(info.entry[0], 1);
  EXPECT_EQ(info.entry[1], 1);
}

TEST_F(AesFirmware, AKeyCheckAnswersInPlaceWithKeyAndAuthenticationZeroed) {
  build();
  AES_Entry_Config e = entryOf(0);
  ASSERT_EQ(QX_AES_SetEntryConfig(0, &e), 0);
  // The wrong key takes the same path as the right one, because a failed check must not hand the
  // caller's secrets back either.
  for (const char* key : {kKey, kNewAuth}) {
    SCOPED_TRACE(key == kKey ? "right key" : "wrong key");
    AES_Entry_Verify v = verifyOf(0, key, kAuth);
    // The status is left aside, since it differs between the two keys; the subject is what remains
    // in the buffer.
    QX_AES_VerifyKey(0, &v);
    // 64 bytes from the start of the key cover the key and the authentication that follows it.
    const std::vector<QX_U8> zeros(64, 0);
    EXPECT_EQ(std::vector<QX_U8>(v.key_content, v.key_content + 64), zeros);
    EXPECT_EQ(v.entry_id, 0);
  }
}

// A port change the disk on it does not agree with takes the disk offline, a VD member out of its VD.
struct PortCase {
  const char* what;
  QX_U16 disk;
  QX_U8 crypto;
  bool linkedAndOnFirst;  // the adapter boots with the port switched on and linked to entry 0
  std::function<QX_U8(AesFirmware&, QX_U8 port)> change;
  QX_U16 code;  // class 2 event; 0: the disk stays online
};

// The helpers are protected in AesFirmware. The lambdas in the case table stand outside the class,
// so they need them public.
class AesPortChange : public AesFirmware, public ::testing::WithParamInterface<PortCase> {
 public:
  using AesFirmware::link;
  using AesFirmware::switchPort;
};

TEST_P(AesPortChange, TakesADisagreeingDiskOfflineWithItsReason) {
  const PortCase& c = GetParam();
  const QX_U8 port = static_cast<QX_U8>(c.disk);
  build(c.crypto, [&] {
    if (c.linkedAndOnFirst) bootLinked(port);
  });
  // In these cases the port starts switched off and unlinked; just the key entry exists.
  if (!c.linkedAndOnFirst) {
    AES_Entry_Config e = entryOf(0);
    ASSERT_EQ(QX_AES_SetEntryConfig(0, &e), 0);
  }
  a().powerOn();
  // Called for its side effect: it empties the queue, so events from setting up and powering on
  // are not taken for the result of the change.
  diskEvents(c.disk);
  ASSERT_EQ(c.change(*this, port), 0);
  const std::vector<QX_U16> codes = diskEvents(c.disk);
  // Disks 0 and 1 form the RAID 1, disk 2 is free.
  const bool member = c.disk != 2;
  if (c.code == 0) {
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(configOf(c.disk).Online, 1);
    return;
  }
  // Comparing the whole vector also demands that the change raises one event for this disk and no
  // second one.
  EXPECT_EQ(codes, std::vector<QX_U16>{c.code});
  EXPECT_EQ(storage().disk(c.disk)->online, false);
  if (member) {
    // A member that goes offline fails out of its VD, and the RAID 1 runs on degraded with the
    // other disk. A free disk has no VD to lose, so its role stays Free and its configuration
    // shows it offline.
    EXPECT_EQ(storage().roleOf(c.disk), qxsim::DiskRole::Failed);
    EXPECT_EQ(storage().vd(0)->status, qxsim::kVdDegraded);
  } else {
    EXPECT_EQ(configOf(c.disk).Online, 0);
    EXPECT_EQ(storage().roleOf(c.disk), qxsim::DiskRole::Free);
  }
}

// 55 is a plain disk on a port switched on, 56 an encrypted disk on a port switched off, 57 an
// encrypted disk whose port lost its key. The cast is needed because PortCase is declared before
// AesPortChange; it holds because the test passes itself. ClearLink can go through the library,
// which lets it through even for a member's port.
const PortCase kPortCases[] = {
    {"a plain free disk on a port switched on", 2, 0, false,
     [](AesFirmware& t, QX_U8 p) { return static_cast<AesPortChange&>(t).switchPort(p, 1); }, 55},
    {"a plain member on a port switched on", 1, 0, false,
     [](AesFirmware& t, QX_U8 p) { return static_cast<AesPortChange&>(t).switchPort(p, 1); }, 55},
    {"an encrypted free disk on a port switched off", 2, 3, true,
     [](AesFirmware& t, QX_U8 p) { return static_cast<AesPortChange&>(t).switchPort(p, 0); }, 56},
    {"an encrypted member whose port loses its key", 0, 3, true,
     [](AesFirmware&, QX_U8 p) { return QX_AES_ClearLink(0, p); }, 57},
    {"an encrypted member whose port is linked again", 1, 3, true,
     [](AesFirmware& t, QX_U8 p) { return static_cast<AesPortChange&>(t).link(p, 0); }, 0},
    {"a plain disk on a port switched off", 2, 0, false,
     [](AesFirmware& t, QX_U8 p) { return static_cast<AesPortChange&>(t).switchPort(p, 0); }, 0},
};
INSTANTIATE_TEST_SUITE_P(Changes, AesPortChange, ::testing::ValuesIn(kPortCases), qxtest::NamedByWhat{});

// The port is linked before it is switched on, and the switch is what takes the plain disk 2
// offline, the state that forcing starts from.
TEST_F(AesFirmware, ForcingAnOfflineDiskOnlineUnderItsEntryEncryptsIt) {
  build();
  AES_Entry_Config e = entryOf(0);
  ASSERT_EQ(QX_AES_SetEntryConfig(0, &e), 0);
  entry_link l = linkOf(2, 0, kAuth);
  ASSERT_EQ(QX_AES_SetLink(0, &l), 0);
  AES_Port_Config p{};
  p.port_id = 2;
  p.aes_enable = 1;
  ASSERT_EQ(QX_AES_SetPortConfig(0, &p), 0);
  EXPECT_EQ(configOf(2).Online, 0) << "a plain disk on a port switched on";

  // The right key with another authentication must change nothing, so the disk is read again
  // before the proper attempt.
  AES_Entry_Config wrong = entryOf(0, kKey, kNewAuth);
  EXPECT_EQ(QX_AES_ForcePDOnline(0, &wrong, 2, 60), qxsim::kStatusAesWrongKey);
  EXPECT_EQ(configOf(2).Online, 0);
  EXPECT_EQ(QX_AES_ForcePDOnline(0, &e, 2, 60), 0);
  const HD_CONFIG c = configOf(2);
  EXPECT_EQ(c.Online, 1);
  // The disk is now encrypted with its key at hand, which is what agrees with a port switched on,
  // so the mismatch bit below stays clear. The 60 passed in the call comes back as the percentage.
  EXPECT_EQ(c.crypto, 3);
  EXPECT_EQ(c.AESPercentage, 60);

  auto status = listOnce<HD_RAID_STATUS>(QX_PD_GetHDRaidStatus, 0, 4);
  ASSERT_EQ(status.status, 0);
  for (const HD_RAID_STATUS& s : status.records)
    EXPECT_EQ(s.Status & QX_HD_ROLE_CRYPTO_MISMATCH, 0) << "disk " << s.HDID << " agrees with its port";
}

// On every kind of device node: the overview comes back although it is sent with direction 0, and no
// key or authentication reaches the command log.
struct NodeCase {
  const char* what;
  NodeKind kind;
};

// Built on LibraryTest, because each case chooses the node kind its adapter is added with.
class AesOnNode : public qxtest::LibraryTest, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(AesOnNode, BringsTheOverviewBackAndKeepsSecretsOutOfTheLog) {
  qxsim::Adapter& a = m.addAdapter(GetParam().kind, aesAdapter());
  qxsim::Disk d;
  d.id = 2;
  d.sectors = 100000;
  d.link.parentPhys = {2};
  a.storage().addDisk(d);
  a.withFirmware([](qxsim::FirmwareState& f) {
    // Gives the overview values other than 0 to bring back: port 1 on and linked to entry 1, while
    // entry 0 is still unused.
    f.aes.ports[1].enabled = true;
    f.aes.ports[1].entry = 1;
  });
  ASSERT_EQ(QX_API_Initialize(), 0);
  a.clearCommandLog();

  aes_entry_info info;
  // With 0xEE in all bytes, a field that must read 0 or 0xFF proves that the firmware's answer was
  // copied back.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(QX_AES_GetEntryInfo(0, &info), 0);
  EXPECT_EQ(info.aes_port[1][0], 1);
  EXPECT_EQ(info.aes_port[1][1], 1);
  EXPECT_EQ(info.aes_port[0][1], 0xFF);
  EXPECT_EQ(info.entry[0], 0);
  // The diagnostic pages carry no direction: the firmware runs the command with its own.
  if (GetParam().kind != NodeKind::Atapi) {
    EXPECT_EQ(a.commandLog().back().direction, QX_DATA_OUT);
  }

  AES_Entry_Config e = entryOf(0);
  ASSERT_EQ(QX_AES_SetEntryConfig(0, &e), 0);
  AES_Entry_Verify v = verifyOf(0, kKey, kAuth);
  ASSERT_EQ(QX_AES_VerifyKey(0, &v), 0);
  entry_link l = linkOf(2, 0, kAuth);
  ASSERT_EQ(QX_AES_SetLink(0, &l), 0);
  AES_Change_Passwd p = passwdOf(0, kAuth, kNewAuth);
  ASSERT_EQ(QX_AES_ChangePwd(0, &p), 0);
  // The password has just changed, so forcing the disk online has to use the new authentication;
  // the old one would be refused.
  AES_Entry_Config online = entryOf(0, kKey, kNewAuth);
  ASSERT_EQ(QX_AES_ForcePDOnline(0, &online, 2, 100), 0);

  size_t secretCommands = 0;
  for (const qxsim::LoggedCommand& c : a.commandLog()) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.cdb[0]} << " " << int{c.cdb[1]});
    for (const char* secret : {kKey, kAuth, kNewAuth}) EXPECT_TRUE(holdsNoSecret(c.dataSent, secret));
    // Under QX_CDB_AES, 0x01 is the link and 0x05 to 0x08 are reading and storing entries, the key
    // check and the password change. Forcing a disk online carries an entry too but goes out as a
    // disk command, 0x0D.
    const bool keyed = (c.cdb[0] == QX_CDB_AES && (c.cdb[1] == 0x01 || (c.cdb[1] >= 5 && c.cdb[1] <= 8))) ||
                       (c.cdb[0] == QX_CDB_PD && c.cdb[1] == 0x0D);
    if (!keyed) continue;
    ++secretCommands;
    EXPECT_TRUE(c.dataSent.empty()) << "the log keeps the length only";
    EXPECT_GT(c.length, 0u);
  }
  // Store, check, link, password change and force online make five. The exact count guards the
  // loop above: had the commands not been logged at all, its checks would have passed without
  // looking at anything.
  EXPECT_EQ(secretCommands, 5u);
}

const NodeCase kNodeCases[] = {
    {"character device", NodeKind::Character},
    {"virtual device", NodeKind::VirtualDevice},
    {"diagnostic pages", NodeKind::Atapi},
};
INSTANTIATE_TEST_SUITE_P(Nodes, AesOnNode, ::testing::ValuesIn(kNodeCases), qxtest::NamedByWhat{});

}  // namespace
}  // namespace aes_sim_test
