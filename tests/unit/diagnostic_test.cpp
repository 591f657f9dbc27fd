// Management commands in diagnostic pages, seen byte for byte at the SCSI
// generic interface, and the INQUIRY rules that identify a controller device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <qxapi/driver.h>
#include <qxapi/scsi.h>
#include <qxapi/status.h>

#include "link/diagnostic/linux/diagnostic.h"
#include "link/fileHandle/fileHandle.h"
#include "os/emulated_platform.h"
#include "support/test_names.h"

namespace diagnostic_test {
namespace {

// What the SCSI generic layer reports besides the command's own answer.
struct SgFault {
  uint8_t status = 0;   // SCSI status (2 = CHECK CONDITION)
  uint16_t host = 0;    // host adapter status (1 = no connection)
  uint16_t driver = 0;  // driver status (8 = sense)
};
// Each constant sets a single field, so a test that uses it shows that this one field is enough to
// make a command count as failed.
constexpr SgFault kCheckCondition{2, 0, 0};
constexpr SgFault kHostError{0, 1, 0};
constexpr SgFault kDriverError{0, 0, 8};

// A controller device that records every SG_IO request.
class RecordingDevice : public qx::os::DeviceBackend {
 public:
  // A copy of what the sg header pointed to, taken during the ioctl because the caller's buffers
  // need not outlive the call.
  struct Request {
    std::vector<uint8_t> cdb;
    int direction;
    std::vector<uint8_t> dataOut;  // what went to the device
    unsigned length;
  };
  // In order of arrival, failed commands included, since the request is stored before its answer
  // is chosen. Tests rely on the position: 0 is the SEND, 1 the first RECEIVE.
  std::vector<Request> requests;
  std::vector<uint8_t> inquiry = std::vector<uint8_t>(96, 0);
  uint8_t status = 0;           // the command's status in the received page
  std::vector<uint8_t> answer;  // data of the received page
  // Counts down by one per RECEIVE. With 1, the first attempt fails and the second is answered.
  int failReceives = 0;         // RECEIVE attempts that end in CHECK CONDITION
  bool rejectSend = false;      // SEND DIAGNOSTIC ends in CHECK CONDITION
  bool leaveStatusUnfilled = false;
  // Reported after a full answer, so only the transport status tells the failure apart.
  SgFault inquiryFault, sendFault, receiveFault;

  int openDevice(dev_t, const std::string&) override { return 1; }
  void closeDevice(int) override {}
  int ioctlDevice(int, unsigned long request, void* arg) override {
    errno = 0;
    // 0x2285 is SG_IO. Other requests get ENOTTY and leave no entry in requests.
    if (request != 0x2285) {
      errno = ENOTTY;
      return -1;
    }
    auto* h = static_cast<sg_io_hdr_t*>(arg);
    Request r;
    r.cdb.assign(h->cmdp, h->cmdp + h->cmd_len);
    r.direction = h->dxfer_direction;
    r.length = h->dxfer_len;
    // Only an outgoing transfer has bytes to keep; for the other directions dataOut stays empty.
    if (h->dxfer_direction == SG_DXFER_TO_DEV)
      r.dataOut.assign(static_cast<uint8_t*>(h->dxferp), static_cast<uint8_t*>(h->dxferp) + h->dxfer_len);
    requests.push_back(r);
    auto* buf = static_cast<uint8_t*>(h->dxferp);
    // The first CDB byte is the operation code: 0x12 INQUIRY, 0x1D SEND DIAGNOSTIC, 0x1C RECEIVE
    // DIAGNOSTIC RESULTS.
    switch (h->cmdp[0]) {
      case 0x12:
        // Bounded by both sides: with 96 bytes here and a 255-byte transfer, 96 are copied and the
        // rest of the caller's buffer keeps its contents.
        std::memcpy(buf, inquiry.data(), std::min<size_t>(inquiry.size(), h->dxfer_len));
        break;
      case 0x1D:
        if (rejectSend) h->status = 2;
        break;
      case 0x1C:
        if (failReceives > 0) {
          --failReceives;
          h->status = 2;
          break;
        }
        if (leaveStatusUnfilled) break;  // answers, but writes nothing into the page
        // Layout of the received page: page code at byte 0, command status at byte 24, data from
        // byte 60.
        std::memset(buf, 0, h->dxfer_len);
        buf[0] = 0xE1;
        buf[24] = status;
        if (!answer.empty())
          std::memcpy(buf + 60, answer.data(), std::min<size_t>(answer.size(), h->dxfer_len - 60));
        break;
    }
    const SgFault* fault = h->cmdp[0] == 0x12   ? &inquiryFault
                           : h->cmdp[0] == 0x1D ? &sendFault
                                                : &receiveFault;
    // Applied only when a field is set; an empty fault would otherwise wipe out the status 2 that
    // rejectSend or failReceives has just stored.
    if (fault->status || fault->host || fault->driver) {
      h->status = fault->status;
      h->host_status = fault->host;
      h->driver_status = fault->driver;
    }
    // A failed SCSI command still makes the ioctl succeed; the failure is visible only in the
    // header's status fields.
    return 0;
  }
};

class DiagnosticPath : public ::testing::Test {
 protected:
  // The backend and the node have to be in place before the open, which looks the path up on the
  // emulated platform.
  void SetUp() override {
    platform.setBackend(&device);
    platform.addCharNode("/dev/sg0", makedev(21, 0));
    int fd = platform.open("/dev/sg0", O_RDWR);
    ASSERT_GE(fd, 0);
    handle = std::make_unique<qx::LinuxATAPIDeviceFileHandle>(fd);
  }
  // The first request since the list was last cleared. at() throws if nothing was sent, rather
  // than reading past the end.
  const RecordingDevice::Request& send() const { return device.requests.at(0); }

  qx::os::EmulatedPlatform platform;
  qx::os::ScopedPlatform installed{platform};
  RecordingDevice device;
  // Declared after the platform and the device, so it is destroyed before them and they still
  // exist while it goes away.
  std::unique_ptr<qx::LinuxATAPIDeviceFileHandle> handle;
  // The remaining twelve bytes are zero; the page test compares all sixteen.
  const QX_U8 cdb[16] = {0xF0, 0x01, 0x02, 0x03};
};

TEST_F(DiagnosticPath, CommandWithoutDataUsesBarePages) {
  ASSERT_EQ(handle->process(cdb, nullptr, 0, QX_DATA_OUT), 0);
  ASSERT_EQ(device.requests.size(), 2u);
  // CDB bytes 3 and 4 are the transfer length, high byte first: 0x00, 64 asks for 64 bytes.
  EXPECT_EQ(send().cdb, (std::vector<uint8_t>{0x1D, 0x00, 0x00, 0x00, 64, 0x00}));
  EXPECT_EQ(send().direction, SG_DXFER_TO_DEV);
  const std::vector<uint8_t>& page = send().dataOut;
  ASSERT_EQ(page.size(), 64u);
  EXPECT_EQ(page[0], 0xE0);
  EXPECT_EQ(page[2], 0);
  // The length leaves out the four header bytes: 64 - 4 = 60.
  EXPECT_EQ(page[3], 60) << "page length counts the parameters";
  // Offsets count from the end of the four-byte header, so 4 means page byte 8, where the CDB is
  // checked below.
  EXPECT_EQ(page[4], 4) << "cdbOffset";
  EXPECT_EQ(page[6], 0) << "no dataOffset without data";
  EXPECT_EQ(std::vector<uint8_t>(page.begin() + 8, page.begin() + 24), std::vector<uint8_t>(cdb, cdb + 16));
  // Bytes 56 to 59 hold the data length, zero here.
  EXPECT_EQ(std::vector<uint8_t>(page.begin() + 56, page.begin() + 60), std::vector<uint8_t>(4, 0));
  // Byte 1 is the PCV bit, which makes byte 2 valid as the code of the wanted page, 0xE1.
  EXPECT_EQ(device.requests[1].cdb, (std::vector<uint8_t>{0x1C, 0x01, 0xE1, 0x00, 64, 0x00}));
  EXPECT_EQ(device.requests[1].direction, SG_DXFER_FROM_DEV);
}

TEST_F(DiagnosticPath, ReadCommandSendsAndReceivesTheBuffer) {
  device.answer.assign(304, 0xA5);
  std::vector<uint8_t> buf(304, 0x11);
  ASSERT_EQ(handle->process(cdb, buf.data(), 304, QX_DATA_IN), 0);
  const std::vector<uint8_t>& page = send().dataOut;
  ASSERT_EQ(page.size(), 304u + 64);
  // 304 + 60 = 364 = 0x016C, so both bytes of the length are non-zero and a swapped order would
  // show.
  EXPECT_EQ(page[2] << 8 | page[3], 304 + 60);
  EXPECT_EQ(page[6], 56) << "dataOffset";
  QX_U32 len;
  // Unlike the page length, the data length is in host byte order. Page byte 60, where the data
  // starts, is dataOffset 56 plus the header's 4.
  std::memcpy(&len, &page[56], 4);
  EXPECT_EQ(len, 304u);
  EXPECT_EQ(page[60], 0x11) << "the caller's bytes go out";
  EXPECT_EQ(buf, std::vector<uint8_t>(304, 0xA5)) << "and are replaced by the answer";
}

TEST_F(DiagnosticPath, OnlyCommandsThatBringDataBackOverwriteTheCallersBuffer) {
  struct Case {
    const char* what;
    QX_U8 dataFlow;
    uint8_t after;
  } cases[] = {
      {"to the adapter", QX_DATA_OUT, 0x11},
      {"from the adapter", QX_DATA_IN, 0xA5},
      {"out and back in the same buffer", QX_DATA_BOTH, 0xA5},
  };
  // The device returns data in every case, so a buffer still holding 0x11 proves that the handle
  // held the copy back.
  device.answer.assign(16, 0xA5);
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(16, 0x11);
    ASSERT_EQ(handle->process(cdb, buf.data(), 16, c.dataFlow), 0) << c.what;
    EXPECT_EQ(buf, std::vector<uint8_t>(16, c.after)) << c.what;
  }
}

TEST_F(DiagnosticPath, StatusComesFromTheReceivedSenseArea) {
  device.status = 7;
  EXPECT_EQ(handle->process(cdb, nullptr, 0, QX_DATA_OUT), 7);
  device.requests.clear();
  // The transport reports success here, so the failure can come only from the value already in the
  // page before the RECEIVE.
  device.leaveStatusUnfilled = true;
  EXPECT_EQ(handle->process(cdb, nullptr, 0, QX_DATA_OUT), QX_STATUS_FAILURE) << "the preset status stays";
}

TEST_F(DiagnosticPath, ReceiveIsRetriedWithoutPcv) {
  device.failReceives = 1;
  device.status = 9;
  EXPECT_EQ(handle->process(cdb, nullptr, 0, QX_DATA_OUT), 9);
  ASSERT_EQ(device.requests.size(), 3u);
  // The first attempt sets this byte to 0x01; the retry clears it and no longer names a page.
  EXPECT_EQ(device.requests[2].cdb[1], 0x00);

  device.requests.clear();
  // Exactly the number of attempts allowed. A seventh RECEIVE would be answered, so both the
  // result and the count would change if the limit grew.
  device.failReceives = 6;
  std::vector<uint8_t> buf(8, 0x11);
  EXPECT_EQ(handle->process(cdb, buf.data(), 8, QX_DATA_IN), QX_STATUS_FAILURE);
  EXPECT_EQ(device.requests.size(), 7u) << "one SEND, one RECEIVE and five more";
  EXPECT_EQ(buf, std::vector<uint8_t>(8, 0x11));
}

TEST_F(DiagnosticPath, RejectedSendIsNotFollowedByAReceive) {
  device.rejectSend = true;
  std::vector<uint8_t> buf(8, 0x11);
  EXPECT_EQ(handle->process(cdb, buf.data(), 8, QX_DATA_IN), QX_STATUS_FAILURE);
  EXPECT_EQ(device.requests.size(), 1u);
  EXPECT_EQ(buf, std::vector<uint8_t>(8, 0x11));
}

TEST_F(DiagnosticPath, TransportErrorsOfEitherPageAreFailures) {
  struct Case {
    const char* what;
    SgFault send, receive;
    // 1 is the SEND alone; 7 is the SEND plus six RECEIVE attempts, because a transport fault is
    // retried like a check condition.
    size_t requests;
  } cases[] = {
      {"SEND DIAGNOSTIC, check condition", kCheckCondition, {}, 1},
      {"SEND DIAGNOSTIC, host error", kHostError, {}, 1},
      {"SEND DIAGNOSTIC, driver error", kDriverError, {}, 1},
      {"RECEIVE DIAGNOSTIC RESULTS, check condition", {}, kCheckCondition, 7},
      {"RECEIVE DIAGNOSTIC RESULTS, host error", {}, kHostError, 7},
      {"RECEIVE DIAGNOSTIC RESULTS, driver error", {}, kDriverError, 7},
  };
  device.answer.assign(8, 0xA5);
  for (const Case& c : cases) {
    device.requests.clear();
    device.sendFault = c.send;
    device.receiveFault = c.receive;
    std::vector<uint8_t> buf(8, 0x11);
    // QX_DATA_BOTH is a flow that copies back on success, so an unchanged buffer means the error
    // stopped the copy.
    EXPECT_EQ(handle->process(cdb, buf.data(), 8, QX_DATA_BOTH), QX_STATUS_FAILURE) << c.what;
    EXPECT_EQ(device.requests.size(), c.requests)
        << c.what << ": a rejected SEND is not followed by a RECEIVE";
    EXPECT_EQ(buf, std::vector<uint8_t>(8, 0x11)) << c.what << ": nothing is copied back";
  }
}

TEST_F(DiagnosticPath, DataTooLongForTheSixteenBitPageLengthIsRefused) {
  // A page is 64 bytes longer than its data. 65471 + 64 = 65535 still fits in sixteen bits; 65472
  // + 64 = 65536 does not.
  std::vector<uint8_t> buf(65472);
  EXPECT_EQ(handle->process(cdb, buf.data(), 65472, QX_DATA_IN), QX_STATUS_REQUEST_TOO_LARGE);
  EXPECT_TRUE(device.requests.empty());
  device.answer.assign(65471, 0x5A);
  EXPECT_EQ(handle->process(cdb, buf.data(), 65471, QX_DATA_IN), 0);
  // Checking the last byte shows that the longest answer comes back without being cut.
  EXPECT_EQ(buf[65470], 0x5A);
}

struct InquiryCase {
  const char* what;
  const char* vendor;   // 8 bytes, blank padded
  const char* product;  // 16 bytes, blank padded
  uint8_t byte36, byte37;
  // Exactly four bytes are copied from here, so zeros must be written out in full; an empty
  // literal would be too short.
  const char* bytes40;
  bool identified;
  SgFault fault = {};  // how the INQUIRY itself ended
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const InquiryCase& c, std::ostream* os) { *os << c.what; }

class InquiryRules : public DiagnosticPath, public ::testing::WithParamInterface<InquiryCase> {};

TEST_P(InquiryRules, Identify) {
  const InquiryCase& c = GetParam();
  // Pads with blanks or cuts to the field width and copies no terminator: "Acme" in 8 bytes
  // becomes "Acme" and four blanks.
  auto put = [&](size_t at, const char* text, size_t width) {
    std::string s(text);
    s.resize(width, ' ');
    std::memcpy(&device.inquiry[at], s.data(), width);
  };
  put(8, c.vendor, 8);
  put(16, c.product, 16);
  device.inquiry[36] = c.byte36;
  device.inquiry[37] = c.byte37;
  std::memcpy(&device.inquiry[40], c.bytes40, 4);
  // The identifying bytes are still delivered with a fault, so a refusal must come from the
  // transport status.
  device.inquiryFault = c.fault;
  EXPECT_EQ(handle->identify(), c.identified ? QX_TRUE : QX_FALSE) << c.what;
  ASSERT_FALSE(device.requests.empty());
  // The allocation length is 0xFF, 255 bytes. Only the first request is checked; what may follow
  // it is left open.
  EXPECT_EQ(device.requests[0].cdb, (std::vector<uint8_t>{0x12, 0x00, 0x00, 0x00, 0xFF, 0x00}));
}

// Each refused command port row changes one value of the accepted row, and the last three rows
// repeat the first one with a fault added. A failure thus points at a single rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, InquiryRules,
    ::testing::Values(InquiryCase{"K7xx controller", "Vorlinx", "K7xx Config", 0, 0, "\0\0\0\0", true},
                      InquiryCase{"K5xx controller", "Vorlinx", "K5xx Config", 0, 0, "\0\0\0\0", true},
                      InquiryCase{"7730 controller", "Vorlinx", "7730-4e2c", 0, 0, "\0\0\0\0", true},
                      InquiryCase{"TB40xx controller", "Vorlinx", "TB40xx Config", 0, 0, "\0\0\0\0", true},
                      InquiryCase{"other vendor's K7xx", "Acme", "K7xx Config", 0, 0, "\0\0\0\0", false},
                      InquiryCase{"lower-case vendor", "vorlinx", "K7xx Config", 0, 0, "\0\0\0\0", false},
                      InquiryCase{"command port", "Any", "Cmdport", 0, 0x80, "QTNX", true},
                      InquiryCase{"command port, byte 36 set", "Any", "Cmdport", 1, 0x80, "QTNX", false},
                      InquiryCase{"command port, bit 7 clear", "Any", "Cmdport", 0, 0x40, "QTNX", false},
                      InquiryCase{"command port, wrong tag", "Any", "Cmdport", 0, 0x80, "QTNY", false},
                      InquiryCase{"a disk", "ATA", "ST1000", 0, 0, "\0\0\0\0", false},
                      InquiryCase{"K7xx controller, check condition", "Vorlinx", "K7xx Config", 0, 0,
                                  "\0\0\0\0", false, kCheckCondition},
                      InquiryCase{"K7xx controller, host error", "Vorlinx", "K7xx Config", 0, 0, "\0\0\0\0",
                                  false, kHostError},
                      InquiryCase{"K7xx controller, driver error", "Vorlinx", "K7xx Config", 0, 0, "\0\0\0\0",
                                  false, kDriverError}),
    qxtest::NamedByWhat());

TEST_F(DiagnosticPath, InquiryHelperReportsTheTransport) {
  QX_U8 inquiry[255] = {};
  QX_U8 sense[4] = {};
  device.inquiry[8] = 'V';
  int fd = handle->m_deviceHandle;
  EXPECT_EQ(SendInquiryCommand(&fd, inquiry, sense), 0);
  EXPECT_EQ(inquiry[8], 'V');
  // No open device has descriptor -1, so the ioctl itself fails, a different path from a fault
  // reported in the header.
  int bad = -1;
  EXPECT_EQ(SendInquiryCommand(&bad, inquiry, sense), 1);
}

TEST_F(DiagnosticPath, InquiryHelperFailsOnEveryTransportError) {
  struct Case {
    const char* what;
    SgFault fault;
    QX_U8 result;
  } cases[] = {
      {"clean answer", {}, 0},
      {"check condition", kCheckCondition, 1},
      {"host error", kHostError, 1},
      {"driver error", kDriverError, 1},
  };
  int fd = handle->m_deviceHandle;
  for (const Case& c : cases) {
    // Set anew for each case, so no fault carries over into the next one.
    device.inquiryFault = c.fault;
    QX_U8 inquiry[255] = {};
    QX_U8 sense[4] = {};
    EXPECT_EQ(SendInquiryCommand(&fd, inquiry, sense), c.result) << c.what;
  }
}

}  // namespace
}  // namespace diagnostic_test
