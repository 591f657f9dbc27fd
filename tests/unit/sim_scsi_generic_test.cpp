// SG_IO on the emulated SCSI generic nodes: INQUIRY, the diagnostic pages of
// ATAPI-style devices, management CDBs sent as is, injected completions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <qxsim/machine.h>

#include "support/sim_records.h"

namespace sim_scsi_generic_test {
namespace {

using qxsim::Machine;
using qxsim::NodeKind;
using qxtest::cdbOf;
using qxtest::SgRequest;

// Sends raw SCSI requests through the emulated machine's open, ioctl and close calls and checks
// what comes back in the SG_IO header, the sense buffer and the data buffer. Each test adds its
// own adapters or disks to the fixture's machine and passes requests to one helper. The diagnostic
// tests work in pairs: a SEND runs a management command, and a later RECEIVE fetches the stored
// result, so their order matters. An adapter's command log shows how many commands really ran.
// Failed commands still return 0 from the ioctl, while refused headers return -1 and set errno.
class SimScsiGeneric : public ::testing::Test {
 protected:
  // Opens a fresh handle for each request and returns the ioctl's own result, not the SCSI status,
  // which stays in r.hdr. Callers that expect -1 read errno after this returns, so the close in
  // between must leave errno as the ioctl set it.
  int sg(qxsim::Node& node, SgRequest& r) {
    int h = m.open(node.device(), node.path());
    EXPECT_GE(h, 0);
    int rc = m.ioctl(h, qxsim::kSgIo, &r.hdr);
    m.close(h);
    return rc;
  }
  // Takes exactly n bytes and does not stop at a NUL, so the space padding of the fixed-width
  // INQUIRY fields is part of every comparison.
  std::string text(const QX_U8* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
  Machine m;
};

TEST_F(SimScsiGeneric, InquiryAnswersTheConfiguredIdentity) {
  qxsim::AdapterDescription d;
  d.inquiryProduct = "Cmdport 100     ";
  // The first of these bytes lands at offset 36 of the INQUIRY data, so index 1 (0x80) is read
  // back at byte 37 and the four letters from index 4 at bytes 40 to 43.
  d.inquiryBytes36 = {0x00, 0x80, 0, 0, 'Q', 'T', 'N', 'X'};
  qxsim::Adapter& atapi = m.addAdapter(NodeKind::Atapi);
  qxsim::Adapter& cmdport = m.addAdapter(NodeKind::Atapi, d);
  qxsim::Adapter& virt = m.addAdapter(NodeKind::VirtualDevice);
  qxsim::Node& disk = m.addScsiDevice("ATA     ", "ST1000          ");
  struct Case {
    qxsim::Node* node;
    const char* vendor;
    const char* product;
  } cases[] = {
      {&atapi.node(), "Vorlinx ", "K7xx Config     "},
      {&cmdport.node(), "Vorlinx ", "Cmdport 100     "},
      {&virt.node(), "Vorlinx ", "Virtual Device  "},
      {&disk, "ATA     ", "ST1000          "},
  };
  for (const Case& c : cases) {
    QX_U8 inquiry[255] = {};
    SgRequest r({0x12, 0x00, 0x00, 0x00, 0xFF, 0x00}, SG_DXFER_FROM_DEV, inquiry, sizeof inquiry);
    ASSERT_EQ(sg(*c.node, r), 0);
    EXPECT_EQ(r.hdr.status, 0);
    EXPECT_EQ(text(inquiry + 8, 8), c.vendor);
    EXPECT_EQ(text(inquiry + 16, 16), c.product);
    // The request asks for 0xFF = 255 bytes and 96 arrive, so the residual is 159.
    EXPECT_EQ(r.hdr.resid, 255 - 96) << "96 bytes of INQUIRY data";
  }
  QX_U8 inquiry[255] = {};
  SgRequest r({0x12, 0x00, 0x00, 0x00, 0xFF, 0x00}, SG_DXFER_FROM_DEV, inquiry, sizeof inquiry);
  ASSERT_EQ(sg(cmdport.node(), r), 0);
  EXPECT_EQ(inquiry[37], 0x80);
  EXPECT_EQ(text(inquiry + 40, 4), "QTNX");
}

TEST_F(SimScsiGeneric, DiagnosticPagesCarryACommandAndItsAnswer) {
  qxsim::Adapter& a = m.addAdapter(NodeKind::Atapi);
  const Adapter_Info want = a.info();
  // The data part is as large as the expected answer, so the page has room for it. Its 0x11 filler
  // makes an echo of the sent data distinguishable from the real Adapter_Info.
  std::vector<QX_U8> send =
      qxtest::sendPage(cdbOf({0xF0, 0x01}), std::vector<QX_U8>(sizeof(Adapter_Info), 0x11));
  // The parameter list length goes into CDB bytes 3 and 4, high byte first. This page needs both
  // bytes when it is longer than 255.
  const QX_U8 hi = static_cast<QX_U8>(send.size() >> 8), lo = static_cast<QX_U8>(send.size());
  SgRequest out({0x1D, 0x00, 0x00, hi, lo, 0x00}, SG_DXFER_TO_DEV, send.data(), send.size());
  ASSERT_EQ(sg(a.node(), out), 0);
  EXPECT_EQ(out.hdr.status, 0);

  // Reads the same result twice, with the page code valid bit set and then clear; the first read
  // must not use the result up.
  for (QX_U8 pcv : {0x01, 0x00}) {
    std::vector<QX_U8> receive(send.size(), 0);
    // Preset to a nonzero value, so that the zero expected below can only come from the answer.
    receive[24] = 1;
    SgRequest in({0x1C, pcv, QX_DIAG_RECEIVE_PAGE, hi, lo, 0x00}, SG_DXFER_FROM_DEV, receive.data(),
                 receive.size());
    ASSERT_EQ(sg(a.node(), in), 0);
    EXPECT_EQ(in.hdr.status, 0);
    EXPECT_EQ(receive[0], QX_DIAG_RECEIVE_PAGE);
    // The page length leaves out the 4-byte page header: the data starts at byte 60, and the whole
    // page is sizeof(Adapter_Info) + 64 bytes.
    EXPECT_EQ((receive[2] << 8 | receive[3]), static_cast<int>(sizeof(Adapter_Info) + 60));
    EXPECT_EQ(receive[24], 0) << "status of the command";
    EXPECT_EQ(std::memcmp(&receive[60], &want, sizeof want), 0);
  }
  auto log = a.commandLog();
  ASSERT_EQ(log.size(), 1u) << "RECEIVE reads the result; it does not run the command again";
  EXPECT_EQ(log[0].via, NodeKind::Atapi);
  EXPECT_EQ(log[0].direction, QX_DATA_IN) << "the firmware knows the command's direction";
  EXPECT_EQ(log[0].targetId, -1);

  // An unknown command answers its status through the page, with no data.
  send = qxtest::sendPage(cdbOf({0xF0, 0x7E}), {});
  SgRequest out2({0x1D, 0x00, 0x00, 0x00, 64, 0x00}, SG_DXFER_TO_DEV, send.data(), send.size());
  ASSERT_EQ(sg(a.node(), out2), 0);
  std::vector<QX_U8> receive(64, 0);
  SgRequest in({0x1C, 0x01, QX_DIAG_RECEIVE_PAGE, 0x00, 64, 0x00}, SG_DXFER_FROM_DEV, receive.data(), 64);
  ASSERT_EQ(sg(a.node(), in), 0);
  EXPECT_EQ(receive[24], qxsim::kStatusUnknownCommand);
  // The variable log is a copy taken before the second SEND, so it still holds one entry while the
  // adapter now has two.
  EXPECT_EQ(log.size() + 1, a.commandLog().size());
  EXPECT_EQ(a.commandLog().back().length, 0u);
}

TEST_F(SimScsiGeneric, InjectedReceiveFailuresThenTheSameResult) {
  qxsim::Adapter& a = m.addAdapter(NodeKind::Atapi);
  // Only 16 data bytes are sent, which keeps the page under 256 bytes, so its size fits in the low
  // length byte and the high one can stay 0.
  std::vector<QX_U8> send = qxtest::sendPage(cdbOf({0xF0, 0x01}), std::vector<QX_U8>(16, 0));
  SgRequest out({0x1D, 0x00, 0x00, 0x00, static_cast<QX_U8>(send.size()), 0x00}, SG_DXFER_TO_DEV, send.data(),
                send.size());
  ASSERT_EQ(sg(a.node(), out), 0);
  // Fails the next two RECEIVE commands. The third must still deliver the stored result without a
  // new SEND, and the log count at the end shows that the command ran once.
  a.failReceiveDiagnostic(2);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<QX_U8> receive(send.size(), 0);
    SgRequest in({0x1C, 0x00, QX_DIAG_RECEIVE_PAGE, 0x00, static_cast<QX_U8>(receive.size()), 0x00},
                 SG_DXFER_FROM_DEV, receive.data(), receive.size());
    ASSERT_EQ(sg(a.node(), in), 0) << "the ioctl succeeds; the command fails";
    if (attempt < 2) {
      // Status 0x02 is CHECK CONDITION and driver status 0x08 says that sense data is present. The
      // sense is in fixed format (0x70), where byte 2 holds the sense key, here ABORTED COMMAND.
      EXPECT_EQ(in.hdr.status, 0x02) << attempt;
      EXPECT_EQ(in.hdr.driver_status, 0x08) << attempt;
      EXPECT_EQ(in.hdr.info & SG_INFO_CHECK, SG_INFO_CHECK);
      EXPECT_EQ(in.sense[0], 0x70);
      EXPECT_EQ(in.sense[2], 0x0B);
    } else {
      EXPECT_EQ(in.hdr.status, 0);
      EXPECT_EQ(receive[24], 0);
      EXPECT_EQ(receive[60], static_cast<QX_U8>(a.info().DriverVersion.VerMajor));
    }
  }
  EXPECT_EQ(a.commandLog().size(), 1u);
}

TEST_F(SimScsiGeneric, MalformedDiagnosticRequestsEndInCheckCondition) {
  qxsim::Adapter& a = m.addAdapter(NodeKind::Atapi);
  std::vector<QX_U8> good = qxtest::sendPage(cdbOf({0xF0, 0x01}), {});
  std::vector<QX_U8> wrongPage = good;
  wrongPage[0] = 0xE5;
  std::vector<QX_U8> dataBeyondList = qxtest::sendPage(cdbOf({0xF0, 0x01}), std::vector<QX_U8>(8, 0));
  struct Case {
    const char* what;
    std::vector<QX_U8> page;
    QX_U8 listLength;
    QX_U8 asc;
  } cases[] = {
      {"page code not 0xE0", wrongPage, 64, 0x26},
      {"list shorter than the page", good, 40, 0x26},
      {"data beyond the list", dataBeyondList, 64, 0x26},
      {"list longer than the transfer", good, 200, 0x24},
  };
  for (Case& c : cases) {
    // The transfer stays at 64 bytes while the list length in the CDB varies. A length of 200
    // exceeds the transfer, so the CDB is at fault (0x24); the other cases fit the transfer but
    // carry a bad page, so the parameter list is at fault (0x26).
    SgRequest out({0x1D, 0x00, 0x00, 0x00, c.listLength, 0x00}, SG_DXFER_TO_DEV, c.page.data(), 64);
    ASSERT_EQ(sg(a.node(), out), 0) << c.what;
    EXPECT_EQ(out.hdr.status, 0x02) << c.what;
    EXPECT_EQ(out.sense[12], c.asc) << c.what;
  }
  // RECEIVE before any SEND, and with PCV naming another page.
  std::vector<QX_U8> receive(64, 0);
  // The refused SENDs above must have left no result behind, which is why this RECEIVE ends in a
  // command sequence error (0x2C).
  SgRequest early({0x1C, 0x01, QX_DIAG_RECEIVE_PAGE, 0x00, 64, 0x00}, SG_DXFER_FROM_DEV, receive.data(), 64);
  ASSERT_EQ(sg(a.node(), early), 0);
  EXPECT_EQ(early.hdr.status, 0x02);
  EXPECT_EQ(early.sense[12], 0x2C);
  // A good SEND first, so that the next refusal is due to the page code and not to a missing
  // result.
  SgRequest out({0x1D, 0x00, 0x00, 0x00, 64, 0x00}, SG_DXFER_TO_DEV, good.data(), 64);
  ASSERT_EQ(sg(a.node(), out), 0);
  SgRequest other({0x1C, 0x01, 0x80, 0x00, 64, 0x00}, SG_DXFER_FROM_DEV, receive.data(), 64);
  ASSERT_EQ(sg(a.node(), other), 0);
  EXPECT_EQ(other.sense[12], 0x24);
  EXPECT_EQ(a.commandLog().size(), 1u) << "only the good SEND ran a command";
}

TEST_F(SimScsiGeneric, ManagementCdbSentAsIs) {
  for (NodeKind kind : {NodeKind::VirtualDevice, NodeKind::Atapi}) {
    // A new adapter for each kind starts with an empty log, so exactly two entries are expected
    // below.
    qxsim::Adapter& a = m.addAdapter(kind);
    Adapter_Info info;
    std::memset(&info, 0, sizeof info);
    SgRequest r({0xF0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_FROM_DEV, &info,
                sizeof info);
    ASSERT_EQ(sg(a.node(), r), 0);
    EXPECT_EQ(r.hdr.status, 0);
    // For a management CDB sent directly, the firmware's status arrives in the first sense byte,
    // while the SCSI status stays 0.
    EXPECT_EQ(r.sense[0], 0);
    EXPECT_EQ(info.MaxHD, a.info().MaxHD);
    SgRequest unknown({0xF0, 0x7E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_TO_DEV, &info,
                      sizeof info);
    ASSERT_EQ(sg(a.node(), unknown), 0);
    EXPECT_EQ(unknown.sense[0], qxsim::kStatusUnknownCommand) << qxsim::toString(kind);
    auto log = a.commandLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].direction, QX_DATA_IN);
    EXPECT_EQ(log[1].direction, QX_DATA_OUT);
    EXPECT_EQ(log[1].via, kind);
  }
  // A plain disk knows no management commands.
  qxsim::Node& disk = m.addScsiDevice("ATA     ", "ST1000          ");
  QX_U8 buf[16];
  SgRequest r({0xF0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_FROM_DEV, buf, sizeof buf);
  ASSERT_EQ(sg(disk, r), 0);
  // The disk answers with a normal CHECK CONDITION and sense code 0x20, invalid operation code,
  // instead of a firmware status in sense byte 0.
  EXPECT_EQ(r.hdr.status, 0x02);
  EXPECT_EQ(r.sense[12], 0x20);
}

TEST_F(SimScsiGeneric, InjectedCompletionReplacesTheCommand) {
  qxsim::Adapter& a = m.addAdapter(NodeKind::Atapi);
  // Applies once, to opcode 0x12 (INQUIRY): the first attempt gets host status 0x01 and the second
  // runs normally.
  a.node().injectSgStatus(qxsim::SgStatus{0, 0x01, 0}, 1, 0x12);
  for (int attempt = 0; attempt < 2; ++attempt) {
    QX_U8 inquiry[96] = {};
    SgRequest r({0x12, 0x00, 0x00, 0x00, 96, 0x00}, SG_DXFER_FROM_DEV, inquiry, sizeof inquiry);
    ASSERT_EQ(sg(a.node(), r), 0);
    EXPECT_EQ(r.hdr.host_status, attempt == 0 ? 0x01 : 0x00);
    // The injected completion leaves the zeroed buffer untouched; a real INQUIRY puts the vendor's
    // first letter at byte 8.
    EXPECT_EQ(inquiry[8], attempt == 0 ? 0 : 'V');
  }
  a.injectSgStatus(qxsim::SgStatus{0x08, 0, 0}, -1);  // BUSY, every call
  QX_U8 inquiry[96] = {};
  SgRequest r({0x12, 0x00, 0x00, 0x00, 96, 0x00}, SG_DXFER_FROM_DEV, inquiry, sizeof inquiry);
  ASSERT_EQ(sg(a.node(), r), 0);
  EXPECT_EQ(r.hdr.status, 0x08);
  // The masked status is the SCSI status shifted right by one bit: 0x08 becomes 0x04.
  EXPECT_EQ(r.hdr.masked_status, 0x04);
}

TEST_F(SimScsiGeneric, HeadersTheKernelRefuses) {
  qxsim::Adapter& a = m.addAdapter(NodeKind::Atapi);
  QX_U8 inquiry[96];
  SgRequest badId({0x12, 0, 0, 0, 96, 0}, SG_DXFER_FROM_DEV, inquiry, sizeof inquiry);
  // The sg driver's interface requires 'S' here. Any other value is refused before a command is
  // run, so there is no SCSI status to check, only errno.
  badId.hdr.interface_id = 'Q';
  EXPECT_EQ(sg(a.node(), badId), -1);
  EXPECT_EQ(errno, ENOSYS);
  // A null buffer with a transfer length of 96 must fail with EFAULT.
  SgRequest noBuffer({0x12, 0, 0, 0, 96, 0}, SG_DXFER_FROM_DEV, nullptr, sizeof inquiry);
  EXPECT_EQ(sg(a.node(), noBuffer), -1);
  EXPECT_EQ(errno, EFAULT);
}

}  // namespace
}  // namespace sim_scsi_generic_test
