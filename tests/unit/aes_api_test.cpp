// The AES family through the library: the frame, the bytes each operation
// sends, and the checks that keep the port of a disk in use or of the disk
// holding the running system from being linked or switched.
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <qxapi/qxapi.h>

#include <qxsim/status.h>

#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace aes_api_test {
namespace {

using qxsim::NodeKind;
using qxtest::listOnce;

// These numbers must agree with build(): disk 3 sits on port 3, VD member 1 on port 1, and port 4
// stays empty.
constexpr QX_U8 kFreePort = 3, kMemberPort = 1, kNoDiskPort = 4;

// Gives the tests one layout with a free, a used and an empty port, and a host whose root disk can
// be moved onto one of the adapter's disks by serial number.
class AesApi : public qxtest::StorageTest {
 protected:
  // Sets the AES bit but not QX_ADV_AES_PORT, so the library has to do the system disk check
  // itself; the test of that second bit adds it later.
  static qxsim::AdapterDescription aesAdapter() {
    qxsim::AdapterDescription d;
    d.advancedFeatures |= QX_ADV_AES;
    d.maxAESPort = 8;
    d.maxAESEntry = 4;
    return d;
  }
  // parentPhys is what ties a disk to a port, and through it the library gets from a port number
  // to the disk it must check.
  static qxsim::Disk onPort(QX_U16 id, QX_U8 port) {
    qxsim::Disk d = disk(id, 100000);
    d.link.parentPhys = {port};
    return d;
  }
  // Disk 0 on port 0 and disk 1 on port 1 hold a RAID 1, disk 3 on port 3 is free, port 4 has no disk.
  void build(qxsim::AdapterDescription d = aesAdapter()) {
    add(d);
    storage().addDisk(onPort(0, 0));
    storage().addDisk(onPort(1, kMemberPort));
    storage().addDisk(onPort(3, kFreePort));
    qxsim::VdSpec v;
    v.raidMode = 0x01;
    v.disks = {0, 1};
    storage().createVd(v);
    // This serial belongs to none of the adapter's disks, so the system disk check lets their
    // ports through unless a test moves the root.
    rootOnHostDisk("HOSTDISK");
  }
  // Clears the host first, so a second call replaces the root disk that build() set. Passing the
  // serial of an adapter's disk makes that disk the one holding the running system.
  void rootOnHostDisk(const std::string& serial) {
    m.host().clear();
    m.host().disk("sda", 8, 0, serial);
    m.host().partition("sda", "sda1", 8, 1);
    m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
  }
  // Counts by the first command byte whatever the subcommand. ForcePDOnline is not included, as it
  // goes out under 0xF3 and not 0xF7.
  size_t aesCommands() {
    size_t n = 0;
    for (const auto& c : a().commandLog()) n += c.cdb[0] == QX_CDB_AES ? 1 : 0;
    return n;
  }
  // Entry number and authentication stay zero, which matches an entry 0 stored with zero
  // authentication.
  static entry_link linkOf(QX_U8 port) {
    entry_link l{};
    l.port_id = port;
    return l;
  }
  static AES_Port_Config portOf(QX_U8 port, QX_U8 enable = 1) {
    AES_Port_Config p{};
    p.port_id = port;
    p.aes_enable = enable;
    return p;
  }
};

// One operation of the family, addressed to adapter @id.
struct Operation {
  const char* name;
  std::function<QX_U8(QX_U8 id)> call;
  bool only;  // takes the adapter without the count check
};

// The buffer is static because the returned lambdas use it after this function has ended. It holds
// four of the 72-byte entry records, 16 + 4 * 72 = 304 bytes, so it also fits the list operations
// with smaller records.
std::vector<Operation> operations() {
  static std::vector<QX_U8> req(sizeof(RequestHeader) + 4 * sizeof(AES_Entry_Config));
  // Rebuilds the request on each call, since an operation may have written its answer over the
  // previous one.
  auto request = [] {
    std::fill(req.begin(), req.end(), 0);
    RequestHeader h{};
    h.requestType = QX_REQUEST_LIST;
    h.numRequested = 4;
    std::memcpy(req.data(), &h, sizeof h);
    return reinterpret_cast<Info_Request*>(req.data());
  };
  return {
      {"GetEntryInfo",
       [](QX_U8 id) {
         aes_entry_info i{};
         return QX_AES_GetEntryInfo(id, &i);
       },
       false},
      {"SetLink",
       [](QX_U8 id) {
         entry_link l{};
         l.port_id = kFreePort;
         return QX_AES_SetLink(id, &l);
       },
       false},
      {"ClearLink", [](QX_U8 id) { return QX_AES_ClearLink(id, kFreePort); }, false},
      {"GetPortConfig", [request](QX_U8 id) { return QX_AES_GetPortConfig(id, request()); }, false},
      {"SetPortConfig",
       [](QX_U8 id) {
         AES_Port_Config p{};
         // Port 4 has no disk, so neither the check for a disk in use nor the one for the system
         // disk can be the source of the status.
         p.port_id = kNoDiskPort;
         return QX_AES_SetPortConfig(id, &p);
       },
       false},
      {"GetEntryConfig", [request](QX_U8 id) { return QX_AES_GetEntryConfig(id, request()); }, false},
      {"SetEntryConfig",
       [](QX_U8 id) {
         AES_Entry_Config e{};
         return QX_AES_SetEntryConfig(id, &e);
       },
       false},
      {"VerifyKey",
       [](QX_U8 id) {
         AES_Entry_Verify v{};
         return QX_AES_VerifyKey(id, &v);
       },
       false},
      {"ChangePwd",
       [](QX_U8 id) {
         AES_Change_Passwd p{};
         return QX_AES_ChangePwd(id, &p);
       },
       false},
      {"ForcePDOnline",
       [](QX_U8 id) {
         AES_Entry_Config e{};
         return QX_AES_ForcePDOnline(id, &e, 3, 100);
       },
       false},
      {"OnlyGetPortInfo", [request](QX_U8 id) { return QX_AES_OnlyGetPortInfo(id, request()); }, true},
      {"OnlyGetEntryInfo", [request](QX_U8 id) { return QX_AES_OnlyGetEntryInfo(id, request()); }, true},
  };
}

// Starting the library sends commands of its own, so the log is cleared before each operation. An
// empty log afterwards also rules out disk list reads: the feature must be checked before anything
// is looked up.
TEST_F(AesApi, WithoutTheFeatureEveryOperationAnswers19AndSendsNothing) {
  qxsim::AdapterDescription d = aesAdapter();
  d.advancedFeatures &= ~QX_ADV_AES;
  build(d);
  start();
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    a().clearCommandLog();
    EXPECT_EQ(op.call(0), QX_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(a().commandLog().empty()) << "sent " << a().commandLog().size() << " commands";
  }
}

// One adapter exists, so ID 1 is the first beyond the count. Operations with the count check stop
// there; the two without it go on to an adapter that has no AES feature and answer as if the
// feature were missing.
TEST_F(AesApi, AnAdapterNumberBeyondTheCountAnswers13AndTheOnlyOperations19) {
  build();
  start();
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    a().clearCommandLog();
    EXPECT_EQ(op.call(1), op.only ? QX_STATUS_NOT_SUPPORTED : QX_STATUS_NO_ADAPTER);
    EXPECT_TRUE(a().commandLog().empty());
  }
}

// The command is compared over all 16 bytes, so a short initialiser such as {0xF7, 0x06} also
// demands zeros in the other 14.
TEST_F(AesApi, EachOperationSendsItsCommandBytesLengthAndDirection) {
  build();
  start();
  struct Case {
    const char* name;
    std::function<QX_U8()> call;
    std::array<QX_U8, 16> cdb;
    QX_U32 length;
    QX_U8 direction;
  };
  // Static, so that lambdas without captures can reach them and the cases can share them.
  static aes_entry_info info;
  static AES_Entry_Config entry;
  static AES_Entry_Verify verify;
  static AES_Change_Passwd passwd;
  static std::vector<QX_U8> req;
  // Asks for two records, so the expected length is the 16-byte header plus two records: 32 bytes
  // for the 8-byte port records and 160 for the 72-byte entry records.
  auto list = [](QX_U8 (*fn)(QX_U8, Info_Request*), size_t record) {
    req.assign(sizeof(RequestHeader) + 2 * record, 0);
    RequestHeader h{};
    h.requestType = QX_REQUEST_LIST;
    h.numRequested = 2;
    std::memcpy(req.data(), &h, sizeof h);
    return fn(0, reinterpret_cast<Info_Request*>(req.data()));
  };
  // The order matters, as the firmware keeps its state between cases. SetEntryConfig fills entry 0
  // with zero key and authentication; VerifyKey, SetLink and ChangePwd then succeed because their
  // zeroed records match it, and ForcePDOnline sends that same entry again. Against an empty entry
  // they would not answer 0. GetEntryInfo goes out as QX_DATA_OUT although its 20 bytes come back.
  const std::vector<Case> cases = {
      {"GetEntryInfo", [] { return QX_AES_GetEntryInfo(0, &info); }, {0xF7, 0x00}, 20, QX_DATA_OUT},
      {"SetEntryConfig",
       [] {
         entry = AES_Entry_Config{};
         entry.key_length = 16;
         return QX_AES_SetEntryConfig(0, &entry);
       },
       {0xF7, 0x06},
       72,
       QX_DATA_OUT},
      {"VerifyKey",
       [] {
         verify = AES_Entry_Verify{};
         verify.key_length = 16;
         return QX_AES_VerifyKey(0, &verify);
       },
       {0xF7, 0x07},
       72,
       QX_DATA_BOTH},
      {"SetLink",
       [] {
         entry_link l = linkOf(kFreePort);
         return QX_AES_SetLink(0, &l);
       },
       {0xF7, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       40,
       QX_DATA_OUT},
      {"ClearLink",
       [] { return QX_AES_ClearLink(0, 3); },
       {0xF7, 0x02, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       0,
       QX_DATA_OUT},
      {"GetPortConfig",
       [&] { return list(QX_AES_GetPortConfig, sizeof(AES_Port_Config)); },
       {0xF7, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       16 + 2 * 8,
       QX_DATA_BOTH},
      {"SetPortConfig",
       [] {
         AES_Port_Config p = portOf(kNoDiskPort);
         return QX_AES_SetPortConfig(0, &p);
       },
       {0xF7, 0x04},
       8,
       QX_DATA_OUT},
      {"GetEntryConfig",
       [&] { return list(QX_AES_GetEntryConfig, sizeof(AES_Entry_Config)); },
       {0xF7, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       16 + 2 * 72,
       QX_DATA_BOTH},
      {"ChangePwd", [] { return QX_AES_ChangePwd(0, &passwd); }, {0xF7, 0x08}, 72, QX_DATA_OUT},
      {"ForcePDOnline",
       [] { return QX_AES_ForcePDOnline(0, &entry, 3, 40); },
       {0xF3, 0x0D, 3, 1, 40},
       72,
       QX_DATA_OUT},
      {"OnlyGetPortInfo",
       [&] { return list(QX_AES_OnlyGetPortInfo, 8); },
       {0xF7, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       16 + 2 * 8,
       QX_DATA_BOTH},
      {"OnlyGetEntryInfo",
       [&] { return list(QX_AES_OnlyGetEntryInfo, 8); },
       {0xF7, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       16 + 2 * 8,
       QX_DATA_BOTH},
  };
  // The last logged command is the one compared, because SetLink and SetPortConfig read the disk
  // lists before they send their own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a().clearCommandLog();
    EXPECT_EQ(c.call(), 0);
    const auto log = a().commandLog();
    ASSERT_FALSE(log.empty());
    const qxsim::LoggedCommand& sent = log.back();
    EXPECT_EQ(sent.cdb, c.cdb);
    EXPECT_EQ(sent.length, c.length);
    EXPECT_EQ(sent.direction, c.direction);
  }
}

// Eight records come back because the adapter has eight ports, and record 2 must show the switch
// set directly in the firmware. After the failed read, with status 0x30, numReturned has to be 0
// so that a caller looping over the records reads none.
TEST_F(AesApi, ListsStartWithNoRecordsReturnedAndPassTheFirmwaresRecords) {
  build();
  a().withFirmware([](qxsim::FirmwareState& f) { f.aes.ports[2].enabled = true; });
  start();
  auto ports = listOnce<AES_Port_Config>(QX_AES_GetPortConfig, 0, 8);
  ASSERT_EQ(ports.status, 0);
  ASSERT_EQ(ports.records.size(), 8u);
  EXPECT_EQ(ports.records[2].port_id, 2);
  EXPECT_EQ(ports.records[2].aes_enable, 1);
  EXPECT_EQ(ports.records[3].aes_enable, 0);
  a().overrideStatus(QX_CDB_AES, 0x03, 0x30);
  auto failed = listOnce<AES_Port_Config>(QX_AES_GetPortConfig, 0, 8, QX_REQUEST_LIST, 0, 0x77);
  EXPECT_EQ(failed.status, 0x30);
  EXPECT_EQ(failed.header.numReturned, 0);
}

// What a port's disk holds decides whether it may be linked or switched.
struct MemberCase {
  const char* what;
  QX_U8 port;
  bool freeBlock;  // a block no VD uses on the free disk
  // 0 means the command goes out exactly once, anything else that it is not sent. The two
  // operations refuse a VD member with different codes, so each has its own expectation.
  QX_U8 linkStatus, portStatus;
};

// AesApi already brings the gtest fixture, so just the parameter interface is added.
class AesMemberCheck : public AesApi, public ::testing::WithParamInterface<MemberCase> {};

TEST_P(AesMemberCheck, RefusesThePortOfADiskInUseWithNothingSent) {
  const MemberCase& c = GetParam();
  build();
  // This block belongs to no VD, so the test shows that having blocks does not by itself make a
  // disk count as in use.
  if (c.freeBlock) storage().addBlock(3, 0, 1000);
  start();
  // The link's authentication is the firmware's affair: its answer is taken as success here.
  a().overrideStatus(QX_CDB_AES, 0x01, 0, qxsim::Times::Always);
  entry_link link = linkOf(c.port);
  EXPECT_EQ(QX_AES_SetLink(0, &link), c.linkStatus);
  // The count is per subcommand, 0x01 for the link and 0x04 for the port switch, so one
  // operation's command cannot hide that the other's is absent.
  EXPECT_EQ(a().commandCount(QX_CDB_AES, 0x01), c.linkStatus == 0 ? 1u : 0u);
  AES_Port_Config port = portOf(c.port);
  EXPECT_EQ(QX_AES_SetPortConfig(0, &port), c.portStatus);
  EXPECT_EQ(a().commandCount(QX_CDB_AES, 0x04), c.portStatus == 0 ? 1u : 0u);
}

// Of the four, the port of disk 1, half of the RAID 1, is the one refused. An empty port passes
// because there is no disk to protect.
const MemberCase kMemberCases[] = {
    {"a free disk", kFreePort, false, 0, 0},
    {"a free disk with a block no VD uses", kFreePort, true, 0, 0},
    {"a member of a VD", kMemberPort, false, QX_STATUS_NO_ADAPTER, QX_STATUS_DISK_MIX},
    {"no disk on the port", kNoDiskPort, false, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Ports, AesMemberCheck, ::testing::ValuesIn(kMemberCases), qxtest::NamedByWhat{});

// A disk list or block list that cannot be read leaves the port refused with the read's status.
struct LookupCase {
  const char* what;
  std::function<void(qxsim::Adapter&)> fail;
  QX_U8 status;    // of both operations; 0: sent
  bool basicList;  // the basic disk list was asked
};

// Runs both operations on the free port, which would be accepted if the lookups worked, so a
// refusal can come from nothing but the failed read.
class AesLookupFailure : public AesApi, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(AesLookupFailure, RefusesWithTheFailedStatusAndSendsNothing) {
  const LookupCase& c = GetParam();
  build();
  start();
  // Set after start(), so the library comes up on working disk and block lists and the failure
  // hits the lookup made by the operation.
  c.fail(a());
  a().overrideStatus(QX_CDB_AES, 0x01, 0, qxsim::Times::Always);
  entry_link link = linkOf(kFreePort);
  EXPECT_EQ(QX_AES_SetLink(0, &link), c.status);
  AES_Port_Config port = portOf(kFreePort);
  EXPECT_EQ(QX_AES_SetPortConfig(0, &port), c.status);
  // Two commands when the lookup succeeds, one link and one port switch; a refusal must leave the
  // firmware's AES commands untouched.
  EXPECT_EQ(aesCommands(), c.status == 0 ? 2u : 0u);
  // Subcommand 0x00 is the basic list, the fallback when the extended list, 0x09, gives no usable
  // answer.
  EXPECT_EQ(a().commandCount(QX_CDB_PD, 0x00) > 0, c.basicList);
}

// If both lists fail, 0x30 from the extended one is followed by 0x31 from the basic one, and the
// caller gets 0x31, the later status. Status 55 counts as an answer, so there is no fallback. A
// failed block list refuses too, as membership in a VD cannot be ruled out.
const LookupCase kLookupCases[] = {
    {"the extended list fails, the basic list answers",
     [](qxsim::Adapter& a) { a.storage().failExtendedDiskList(0x30); }, 0, true},
    {"the extended list answers 55, usable as it stands",
     [](qxsim::Adapter& a) {
       a.overrideStatus(QX_CDB_PD, 0x09, QX_ADAPTER_STATUS_EXT_INFO_USABLE, qxsim::Times::Always);
     },
     0, false},
    {"both disk lists fail",
     [](qxsim::Adapter& a) {
       a.storage().failExtendedDiskList(0x30);
       a.overrideStatus(QX_CDB_PD, 0x00, 0x31, qxsim::Times::Always);
     },
     0x31, true},
    {"the block list fails",
     [](qxsim::Adapter& a) { a.overrideStatus(QX_CDB_BLOCK, 0x00, 0x32, qxsim::Times::Always); }, 0x32,
     false},
};
INSTANTIATE_TEST_SUITE_P(Reads, AesLookupFailure, ::testing::ValuesIn(kLookupCases), qxtest::NamedByWhat{});

// The port's disk must not carry the running system, unless the adapter takes the switch itself.
TEST_F(AesApi, SwitchingThePortOfTheSystemDiskIsRefusedWithTheOSChecksAnswer) {
  build();
  // Replaces the root disk set by build() with disk 3 itself, matched by its serial.
  rootOnHostDisk(storage().disk(3)->serial);
  start();
  AES_Port_Config port = portOf(kFreePort);
  EXPECT_EQ(QX_AES_SetPortConfig(0, &port), QX_STATUS_DISK_HOLDS_OS);
  EXPECT_EQ(a().commandCount(QX_CDB_AES, 0x04), 0u);
  AES_Port_Config empty = portOf(kNoDiskPort);
  EXPECT_EQ(QX_AES_SetPortConfig(0, &empty), 0) << "a port without a disk skips the check";
  // The one command counted is the empty port's; the refused switch before it sent nothing.
  EXPECT_EQ(a().commandCount(QX_CDB_AES, 0x04), 1u);
}

// Without a mount table the root device is unknown, and doubt counts against the caller: a port
// with a disk is refused. The empty port needs no answer to that question and is switched.
TEST_F(AesApi, WhenTheSystemCannotBeToldOnlyAPortWithoutADiskOrWithBit22IsSwitched) {
  build();
  m.host().removeMountTable();
  start();
  AES_Port_Config port = portOf(kFreePort);
  EXPECT_EQ(QX_AES_SetPortConfig(0, &port), QX_STATUS_FAILURE);
  AES_Port_Config empty = portOf(kNoDiskPort);
  EXPECT_EQ(QX_AES_SetPortConfig(0, &empty), 0);
  EXPECT_EQ(a().commandCount(QX_CDB_AES, 0x04), 1u);

  // The library works from the record it read earlier, so the new feature bit takes effect after
  // the rescan. The same request on the same port, refused above, must then pass.
  qxsim::AdapterDescription d = a().description();
  d.advancedFeatures |= QX_ADV_AES_PORT;
  a().setDescription(d);
  ASSERT_EQ(QX_API_RescanAdapter(), 0);
  EXPECT_EQ(QX_AES_SetPortConfig(0, &port), 0) << "the adapter checks the port itself";
}

// At 66 disks a page, the first page ends with disk 65 and disk 129 is on the second. A search
// that stopped after one page would find no disk on port 5, take the port for empty and switch it
// under the running system.
TEST_F(AesApi, APortWhoseDiskIsThe130thListedStillReachesTheOSCheck) {
  qxsim::AdapterDescription d = aesAdapter();
  d.maxBufferSize = 16;  // 66 disks a page
  add(d);
  storage().batch([&] {
    for (QX_U16 id = 0; id < 129; ++id) storage().addDisk(onPort(id, 0));
    storage().addDisk(onPort(129, 5));
  });
  rootOnHostDisk(storage().disk(129)->serial);
  start();
  AES_Port_Config port = portOf(5);
  EXPECT_EQ(QX_AES_SetPortConfig(0, &port), QX_STATUS_DISK_HOLDS_OS);
  EXPECT_EQ(a().commandCount(QX_CDB_AES, 0x04), 0u);
  EXPECT_GE(a().commandCount(QX_CDB_PD, 0x09), 2u) << "the disk list was paged";
}

// A disk's encryption state against its port's: bit 0x08 of Status marks a mismatch.
struct CryptoCase {
  const char* what;
  bool portEnabled;
  // Bit 0 marks the disk as encrypted; 3 adds bit 1, for a key at hand.
  QX_U8 crypto;
  bool marked;
};

class AesRaidStatus : public AesApi, public ::testing::WithParamInterface<CryptoCase> {};

// Disk 3 is the one under test. Disk 4, plain on a plain port, must stay unmarked in all cases,
// which catches a mark applied to the whole list.
TEST_P(AesRaidStatus, MarksADiskWhoseEncryptionDiffersFromItsPort) {
  const CryptoCase& c = GetParam();
  add(aesAdapter());
  qxsim::Disk d = onPort(3, kFreePort);
  d.crypto = c.crypto;
  storage().addDisk(d);
  storage().addDisk(onPort(4, 6));  // plain, on a plain port
  a().withFirmware([&](qxsim::FirmwareState& f) { f.aes.ports[kFreePort].enabled = c.portEnabled; });
  rootOnHostDisk("HOSTDISK");
  start();
  auto listed = listOnce<HD_RAID_STATUS>(QX_PD_GetHDRaidStatus, 0, 4);
  ASSERT_EQ(listed.status, 0);
  ASSERT_EQ(listed.records.size(), 2u);
  for (const HD_RAID_STATUS& s : listed.records) {
    SCOPED_TRACE(s.HDID);
    const bool expected = s.HDID == 3 && c.marked;
    EXPECT_EQ((s.Status & QX_HD_ROLE_CRYPTO_MISMATCH) != 0, expected);
  }
  // Each disk's port and configuration, by ID.
  size_t portReads = 0;
  // Counts the port reads among everything logged. The request header is copied out of the sent
  // bytes to see how the port was asked for; two disks must cause two reads by ID.
  for (const auto& l : a().commandLog()) {
    if (l.cdb[0] != QX_CDB_AES || l.cdb[1] != 0x03) continue;
    RequestHeader h;
    std::memcpy(&h, l.dataSent.data(), sizeof h);
    EXPECT_EQ(h.requestType, QX_REQUEST_BY_ID);
    ++portReads;
  }
  EXPECT_EQ(portReads, 2u);
}

// On a port switched on, just the value 3 agrees: 0 is plain and 1 lacks the key. On a plain port
// bit 0 decides, so 1 is marked while 2, with that bit clear, is not.
const CryptoCase kCryptoCases[] = {
    {"AES port with a disk only encrypted", true, 1, true},
    {"AES port with an encrypted disk whose key is at hand", true, 3, false},
    {"AES port with a plain disk", true, 0, true},
    {"plain port with an encrypted disk", false, 1, true},
    {"plain port with bit 1 only", false, 2, false},
    {"plain port with a plain disk", false, 0, false},
};
INSTANTIATE_TEST_SUITE_P(States, AesRaidStatus, ::testing::ValuesIn(kCryptoCases), qxtest::NamedByWhat{});

}  // namespace
}  // namespace aes_api_test
