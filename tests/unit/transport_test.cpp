// A management command on its way through a device handle to the driver and back.
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <qxapi/status.h>

#include "link/fileHandle/fileHandle.h"
#include "support/library_fixture.h"
#include "support/test_names.h"

namespace transport_test {
namespace {

using qxsim::NodeKind;
using qxtest::LibraryTest;

// The node kind is the test parameter and goes straight into addAdapter(), so the same
// expectations are held against a character device, a virtual device and a controller device.
class Transport : public LibraryTest, public ::testing::WithParamInterface<NodeKind> {};

struct RetryCase {
  const char* what;
  int err;
  // This is the number of attempts that fail, not the number made: 1 fails the first attempt and
  // lets the second through.
  int count;  // < 0: every attempt
  QX_U8 status;
  // Failed attempts count too. EIO with count 4 gives four failures and the one that succeeds,
  // hence 5.
  size_t attempts;
};

// EINTR, EIO and EAGAIN are repeated up to a limit of five attempts, while the device-gone errors
// end the command after one. The two EIO rows pin the limit from both sides: a fifth attempt must
// still be made, and a sixth must not.
constexpr RetryCase kRetryCases[] = {
    {"EINTR once, then success", EINTR, 1, 0, 2},     {"EIO four times, then success", EIO, 4, 0, 5},
    {"EIO always", EIO, -1, QX_STATUS_FAILURE, 5},    {"EAGAIN always", EAGAIN, -1, QX_STATUS_FAILURE, 5},
    {"ENODEV", ENODEV, -1, QX_STATUS_DEVICE_GONE, 1}, {"ENOTTY", ENOTTY, -1, QX_STATUS_DEVICE_GONE, 1},
    {"EBADF", EBADF, -1, QX_STATUS_DEVICE_GONE, 1},   {"ENOENT", ENOENT, -1, QX_STATUS_DEVICE_GONE, 1},
    {"EBADFD", EBADFD, -1, QX_STATUS_DEVICE_GONE, 1},
};

TEST_P(Transport, RetryPolicy) {
  qxsim::Adapter& a = m.addAdapter(GetParam());
  ASSERT_EQ(QX_API_Initialize(), 0);
  ASSERT_EQ(management()->getCount(), 1);
  for (const RetryCase& c : kRetryCases) {
    // A row with count -1 leaves a fault that never runs out, so it has to be cleared before the
    // next row sets its own.
    a.node().clearIoctlFaults();
    // Initialisation and earlier rows have already used the node, so only the difference from this
    // reading belongs to the row.
    size_t before = a.node().ioctlAttempts();
    a.node().failIoctl(c.err, c.count);
    Adapter_Info info;
    EXPECT_EQ(send(0, {0xF0, 0x01}, &info, sizeof info, QX_DATA_IN), c.status) << c.what;
    // Controller devices take two requests a command: the page goes out, the answer comes back.
    size_t receive = GetParam() == NodeKind::Atapi && c.status == 0 ? 1 : 0;
    // On a controller device "EINTR once" makes 2 + 1 = 3 requests. "EIO always" stays at 5,
    // because a command whose first request fails never reaches the receive.
    EXPECT_EQ(a.node().ioctlAttempts() - before, c.attempts + receive) << c.what;
  }
}

TEST_P(Transport, AdapterStatusInSenseByteZeroPassesThrough) {
  qxsim::Adapter& a = m.addAdapter(GetParam());
  ASSERT_EQ(QX_API_Initialize(), 0);
  // The value 7 is neither success nor one of the library's own results expected above, so getting
  // it back shows that the adapter's byte was handed through.
  a.overrideStatus(0xF0, 0x01, 7);
  Adapter_Info info;
  EXPECT_EQ(send(0, {0xF0, 0x01}, &info, sizeof info, QX_DATA_IN), 7);
  EXPECT_EQ(send(0, {0xF0, 0x01}, &info, sizeof info, QX_DATA_IN), 0) << "the override was for one command";
}

TEST_P(Transport, CommandBytesReachTheFirmwareUnchanged) {
  qxsim::Adapter& a = m.addAdapter(GetParam());
  ASSERT_EQ(QX_API_Initialize(), 0);
  // Commands sent during initialisation would otherwise be in the log and break the count of one
  // below.
  a.clearCommandLog();
  Adapter_Info info;
  ASSERT_EQ(send(0, {0xF0, 0x01, 0x00, 0x12, 0x34}, &info, sizeof info, QX_DATA_IN), 0);
  auto log = a.commandLog();
  ASSERT_EQ(log.size(), 1u);
  // The eleven bytes not listed are zero, so the comparison also requires the short command to be
  // padded with zeros to 16 bytes.
  const std::array<uint8_t, 16> want = {0xF0, 0x01, 0x00, 0x12, 0x34};
  EXPECT_EQ(log[0].cdb, want);
  EXPECT_EQ(log[0].length, sizeof(Adapter_Info));
  EXPECT_EQ(log[0].direction, QX_DATA_IN);
  EXPECT_EQ(log[0].via, GetParam());
  Adapter_Info want_info = a.info();
  EXPECT_EQ(std::memcmp(&info, &want_info, sizeof info), 0);
}

TEST_P(Transport, VanishedDeviceGivesDeviceGone) {
  qxsim::Adapter& a = m.addAdapter(GetParam());
  ASSERT_EQ(QX_API_Initialize(), 0);
  // Removal comes after initialisation, so the library still knows adapter 0 and it is the command
  // itself that meets the missing device. The reference must not be used after this line.
  m.remove(a);
  Adapter_Info info;
  EXPECT_EQ(send(0, {0xF0, 0x01}, &info, sizeof info, QX_DATA_IN), QX_STATUS_DEVICE_GONE);
}

INSTANTIATE_TEST_SUITE_P(NodeKinds, Transport,
                         ::testing::Values(NodeKind::Character, NodeKind::VirtualDevice, NodeKind::Atapi),
                         [](const auto& p) { return std::string(qxsim::toString(p.param)); });

TEST_F(LibraryTest, IdentifyGivesTheTargetIdOfEveryCommand) {
  qxsim::AdapterDescription d;
  // A non-zero ID is needed here, because a target ID that was never filled in would read as 0 and
  // look correct.
  d.virtualDeviceId = 2;
  qxsim::Adapter& a = m.addAdapter(NodeKind::Character, d);
  ASSERT_EQ(QX_API_Initialize(), 0);
  Adapter_Info info;
  ASSERT_EQ(send(0, {0xF0, 0x01}, &info, sizeof info, QX_DATA_IN), 0);
  auto log = a.commandLog();
  // The log is deliberately not cleared: at least one command from before the explicit send must
  // be in it, so the loop covers initialisation too.
  ASSERT_GE(log.size(), 2u);
  for (const auto& c : log) EXPECT_EQ(c.targetId, 2);
}

TEST_F(LibraryTest, LogicalCommandsToAnAdapterWithoutRaidAreRefusedUnsent) {
  qxsim::AdapterDescription d;
  d.logicalDriverMode = 0;
  qxsim::Adapter& a = m.addAdapter(NodeKind::Character, d);
  ASSERT_EQ(QX_API_Initialize(), 0);
  // Initialisation may talk to the adapter, and the empty log expected at the end concerns the two
  // refused commands alone.
  a.clearCommandLog();
  QX_U8 buf[64] = {};
  EXPECT_EQ(send(0, {0xF1, 0x00}, buf, sizeof buf, QX_DATA_BOTH), QX_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(send(0, {0xF2, 0x00}, buf, sizeof buf, QX_DATA_BOTH), QX_STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(a.commandLog().empty());
}

}  // namespace
}  // namespace transport_test

namespace transport_test {
namespace {

// Plain SCSI generic access on a descriptor opened by someone else.
class PlainScsiGeneric : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    a = &m.addAdapter(NodeKind::VirtualDevice);
    // The test opens the descriptor itself and never calls QX_API_Initialize, so the log holds
    // only what the handle sends.
    fd = m.platform().open(a->node().path(), O_RDWR);
    ASSERT_GE(fd, 0);
    handle = qx::SCSIFileHandleClass(fd);
  }
  // The handle goes first because it works on fd, then the descriptor is closed while the base
  // fixture's platform still exists. The reset does nothing if a test has already released the
  // handle.
  void TearDown() override {
    handle.reset();
    m.platform().close(fd);
    LibraryTest::TearDown();
  }
  qxsim::Adapter* a = nullptr;
  int fd = -1;
  std::unique_ptr<qx::DeviceFileHandle> handle;
  const QX_U8 cdb[16] = {0xF0, 0x01};
};

TEST_F(PlainScsiGeneric, SendsTheCdbAsItIs) {
  // One log entry after both calls means that identify() succeeds here without sending a command
  // of its own.
  EXPECT_TRUE(handle->identify());
  Adapter_Info info;
  ASSERT_EQ(handle->process(cdb, &info, sizeof info, QX_DATA_IN), 0);
  auto log = a->commandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].direction, QX_DATA_IN);
  EXPECT_EQ(log[0].length, sizeof info);
  Adapter_Info want = a->info();
  EXPECT_EQ(std::memcmp(&info, &want, sizeof info), 0);
}

TEST_F(PlainScsiGeneric, BothWaysTravelsToTheDevice) {
  QX_U8 buf[32] = {1, 2, 3};
  // The status is left unchecked; the log alone tells which way the data went.
  handle->process(cdb, buf, sizeof buf, QX_DATA_BOTH);
  auto log = a->commandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].direction, QX_DATA_OUT) << "direction 2 goes out as a to-device transfer";
  EXPECT_EQ(log[0].dataSent.at(2), 3);
}

TEST_F(PlainScsiGeneric, TransportFailuresAreNotSuccess) {
  // Each row sets just one of the three status fields, so a failure reported in any single one
  // must be enough to fail the command.
  struct Case {
    const char* what;
    qxsim::SgStatus status;
  } cases[] = {{"check condition", {2, 0, 0}}, {"host error", {0, 1, 0}}, {"driver error", {0, 0, 8}}};
  for (const Case& c : cases) {
    a->injectSgStatus(c.status);
    Adapter_Info info;
    EXPECT_EQ(handle->process(cdb, &info, sizeof info, QX_DATA_IN), QX_STATUS_FAILURE) << c.what;
  }
  // Unlike the injected failures, which become QX_STATUS_FAILURE, a status from the adapter itself
  // comes back unchanged.
  a->overrideStatus(0xF0, 0x01, 9);
  Adapter_Info info;
  EXPECT_EQ(handle->process(cdb, &info, sizeof info, QX_DATA_IN), 9)
      << "the adapter's status in sense byte 0";
}

TEST_F(PlainScsiGeneric, DescriptorStaysWithItsOwner) {
  // Destroying the handle must leave the fixture's descriptor open, which is the one open still
  // counted; TearDown closes it.
  handle.reset();
  EXPECT_EQ(a->node().openCount(), 1u);
}

}  // namespace
}  // namespace transport_test

namespace transport_test {
namespace {

using Record = SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER;

// A driver that keeps a copy of every pass-through record it is handed.
class RecordingDriver : public qx::os::DeviceBackend {
 public:
  std::vector<Record> records;
  QX_U32 virtualId = 3;

  int openDevice(dev_t, const std::string&) override { return 1; }
  void closeDevice(int) override {}
  // The record is copied and stored before the answer is written, so the list shows what the
  // library filled in. Each call succeeds, which keeps it at one record per command.
  int ioctlDevice(int, unsigned long request, void* arg) override {
    errno = 0;
    Record r;
    std::memcpy(&r, arg, sizeof r);
    records.push_back(r);
    // DataBuffer in the copy still points at the caller's memory, so the ID written through it
    // reaches the handle under test.
    if (request == QX_IOCTL_CHAR_IDENTIFY || request == QX_IOCTL_VIRTUAL_IDENTIFY)
      std::memcpy(r.sptd.DataBuffer, &virtualId, sizeof virtualId);
    return 0;
  }
};

// One field of the record: where it is and what identify and a command put there.
struct FieldCase {
  const char* what;
  size_t offset;
  // At most 4, since field() copies this many bytes into a 32-bit value.
  size_t width;
  QX_U32 identify;
  QX_U32 command;  // for a 24-byte command in direction 2 after identify reported ID 3
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.what; }

constexpr size_t kSenseOffset = offsetof(Record, Sense_Buffer);
// TargetId shows the effect of identify: 0 in the first record, then the reported 3. DataIn keeps
// QX_DATA_BOTH, whereas plain SCSI generic access turns it into a to-device transfer.
// DataTransferLength is 4 for the ID and 24 for the command's buffer.
const FieldCase kFields[] = {
    {"Length", offsetof(Record, sptd.Length), 2, 0, sizeof(SCSI_PASS_THROUGH_DIRECT)},
    {"TargetId", offsetof(Record, sptd.TargetId), 1, 0, 3},
    {"CdbLength", offsetof(Record, sptd.CdbLength), 1, 16, 16},
    {"SenseInfoLength", offsetof(Record, sptd.SenseInfoLength), 1, QX_SENSE_LENGTH, QX_SENSE_LENGTH},
    {"DataIn", offsetof(Record, sptd.DataIn), 1, 0, QX_DATA_BOTH},
    {"DataTransferLength", offsetof(Record, sptd.DataTransferLength), 4, 4, 24},
    {"TimeOutValue", offsetof(Record, sptd.TimeOutValue), 4, 10, 10},
    {"SenseInfoOffset", offsetof(Record, sptd.SenseInfoOffset), 4, kSenseOffset, kSenseOffset},
};

class DriverRecordFields : public ::testing::TestWithParam<FieldCase> {
 protected:
  // The zeroed value and the copy into its lowest bytes rely on little-endian order: a one-byte 16
  // reads back as 16 whatever bytes follow it in the record.
  static QX_U32 field(const Record& r, const FieldCase& c) {
    QX_U32 v = 0;
    std::memcpy(&v, reinterpret_cast<const QX_U8*>(&r) + c.offset, c.width);
    return v;
  }
  // Identify, then one command, through a handle of each kind of driver node.
  template <typename Handle>
  void identifyAndSend() {
    driver.records.clear();
    int fd = platform.open("/dev/qx1", O_RDWR);
    ASSERT_GE(fd, 0);
    Handle handle(fd);
    // Identify has to come before process(), as the expected TargetId of 3 is learned from its
    // answer.
    ASSERT_EQ(handle.identify(), QX_TRUE);
    const QX_U8 cdb[16] = {0xF0, 0x01};
    QX_U8 data[24] = {};
    ASSERT_EQ(handle.process(cdb, data, sizeof data, QX_DATA_BOTH), 0);
    ASSERT_EQ(driver.records.size(), 2u);
  }

  void SetUp() override {
    platform.setBackend(&driver);
    platform.addCharNode("/dev/qx1", makedev(250, 0));
  }
  qx::os::EmulatedPlatform platform;
  // Declared after platform because it is built from it, and therefore destroyed before it.
  qx::os::ScopedPlatform installed{platform};
  RecordingDriver driver;
};

TEST_P(DriverRecordFields, CharacterDevice) {
  identifyAndSend<qx::LinuxCharacterDeviceFileHandle>();
  EXPECT_EQ(field(driver.records[0], GetParam()), GetParam().identify) << "identify";
  EXPECT_EQ(field(driver.records[1], GetParam()), GetParam().command) << "command";
}

// Both kinds of handle are held to the same table, so a field changed for one must change for the
// other or the table must be split.
TEST_P(DriverRecordFields, VirtualDevice) {
  identifyAndSend<qx::LinuxBlockDeviceFileHandle>();
  EXPECT_EQ(field(driver.records[0], GetParam()), GetParam().identify) << "identify";
  EXPECT_EQ(field(driver.records[1], GetParam()), GetParam().command) << "command";
}

INSTANTIATE_TEST_SUITE_P(Fields, DriverRecordFields, ::testing::ValuesIn(kFields), qxtest::NamedByWhat());

}  // namespace
}  // namespace transport_test
