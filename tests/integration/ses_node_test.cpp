// The enclosures' SES nodes of qxsim run, driven with SG_IO headers as an
// SES tool sends them: INQUIRY, page reads and control pages answered from
// the adapter's enclosure model, errors as CHECK CONDITION with sense, and
// nodes that never take a number or a name the library would claim.
#include <gtest/gtest.h>

#include <scsi/sg.h>
#include <sys/sysmacros.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <qxsim/adapter.h>
#include <qxsim/enclosure.h>
#include <qxsim/machine.h>

#include "ses_nodes.h"

namespace ses_node_test {
namespace {

using qxsim::tools::SesNode;

// The status, sense key and sense bytes are to be read from here, not through the pointers in io:
// sense lies inside the struct, so a copied or moved Answer can hold an sbp that still points into
// the old object.
struct Answer {
  int rc = 0, err = 0;
  sg_io_hdr_t io{};
  std::vector<uint8_t> data;
  std::array<uint8_t, 32> sense{};
  // Valid for fixed-format sense, which has the key in the low four bits of byte 2 and the two
  // additional codes in bytes 12 and 13. The mask drops the flag bits above the key.
  uint8_t key() const { return sense[2] & 0x0F; }
  std::pair<uint8_t, uint8_t> asc() const { return {sense[12], sense[13]}; }
};

// GoogleTest builds a new fixture, and with it a new machine, for each test, so a renamed product
// or a lit LED does not carry over.
class SesNodes : public ::testing::Test {
 protected:
  // The order matters. The example storage has to be in place before sesNodes looks for
  // enclosures, and the second adapter must hold its number by then, which leaves sg1 as the first
  // free one. A failed assertion here keeps the test body from running, so the tests use nodes[0]
  // without checking.
  void SetUp() override {
    adapter = &machine.addAdapter(qxsim::NodeKind::Character, {});
    qxsim::addExampleStorage(adapter->storage());
    machine.addAdapter(qxsim::NodeKind::Atapi, {});  // takes /dev/sg0
    nodes = qxsim::tools::sesNodes(machine, machine.nodes());
    ASSERT_EQ(nodes.size(), 1u);
  }
  // The data is moved into the result before the header takes its address, so the node writes
  // straight into the buffer the caller gets. Its size becomes dxfer_len, and an empty one gives a
  // null pointer. cmd_len is a single byte, which the short CDBs here fit.
  Answer run(std::vector<uint8_t> cdb, int direction, std::vector<uint8_t> data) {
    Answer a;
    a.data = std::move(data);
    a.io.interface_id = 'S';
    a.io.cmd_len = static_cast<unsigned char>(cdb.size());
    a.io.cmdp = cdb.data();
    a.io.dxfer_direction = direction;
    a.io.dxfer_len = static_cast<unsigned>(a.data.size());
    a.io.dxferp = a.data.empty() ? nullptr : a.data.data();
    a.io.mx_sb_len = static_cast<unsigned char>(a.sense.size());
    a.io.sbp = a.sense.data();
    a.rc = qxsim::tools::serveSesIoctl(nodes[0], SG_IO, &a.io, a.err);
    // The CDB is a parameter and dies with this call, so its pointer must not leave with the
    // header.
    a.io.cmdp = nullptr;
    return a;
  }
  // The CDB's allocation length and the header's buffer length are set apart, so that a test can
  // make one smaller than the other. The allocation goes in high byte first: 4096 becomes 0x10,
  // 0x00. The 0x01 in byte 1 marks the page code as valid.
  Answer read(uint8_t page, uint16_t allocation = 4096, size_t buffer = 4096) {
    return run({0x1C, 0x01, page, static_cast<uint8_t>(allocation >> 8), static_cast<uint8_t>(allocation), 0},
               SG_DXFER_FROM_DEV, std::vector<uint8_t>(buffer));
  }
  // Byte 1 carries the PF bit, 0x10, which says the data is a diagnostic page. The length field
  // has 16 bits, so a page must stay below 65536 bytes.
  Answer send(const std::vector<uint8_t>& page) {
    const auto n = static_cast<uint16_t>(page.size());
    return run({0x1D, 0x10, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0}, SG_DXFER_TO_DEV,
               page);
  }
  // Builds the page directly from the adapter, past the SCSI path, as the expected value for what
  // the node returns.
  std::vector<uint8_t> model(uint8_t page) {
    return adapter->withFirmware([&](qxsim::FirmwareState&) { return qxsim::sesPage(*adapter, 0x30, page); });
  }

  qxsim::Machine machine;
  qxsim::Adapter* adapter = nullptr;
  std::vector<SesNode> nodes;
};

TEST_F(SesNodes, TakeAFreeNumberAndTheEnclosuresNames) {
  const SesNode& n = nodes[0];
  EXPECT_EQ(n.path, "/dev/sg1");
  EXPECT_EQ(n.device, makedev(qxsim::kSgMajor, 1));
  EXPECT_EQ(n.enclosure, 0x30);
  EXPECT_EQ(n.vendor, "VORLINX");
  EXPECT_EQ(n.model, "QX-JBOD-SES");
  qxsim::Presentation p = machine.nodes();
  qxsim::tools::presentSesNodes(nodes, p);
  bool type = false;
  // sysfs gives the device type in decimal with a newline, so 13 is the 0x0D that INQUIRY reports
  // in byte 0.
  for (const auto& f : p.files)
    type |= f.path == "/sys/class/scsi_generic/sg1/device/type" && f.content == "13\n";
  EXPECT_TRUE(type);
}

TEST_F(SesNodes, NamesTheLibraryWouldClaimAreReplaced) {
  for (const char* product : {"K7xx Config", "Virtual Device", "QX Cmdport"}) {
    SCOPED_TRACE(product);
    adapter->withFirmware([&](qxsim::FirmwareState& f) { f.enclosures[0x30].product = product; });
    // The nodes are made afresh because the fixture's own were built before the product name
    // changed.
    const auto replaced = qxsim::tools::sesNodes(machine, machine.nodes());
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].vendor, "QXSIM");
    EXPECT_EQ(replaced[0].model, "SES ENCLOSURE");
  }
}

TEST_F(SesNodes, InquiryShowsAnEnclosureServicesDevice) {
  Answer a = run({0x12, 0, 0, 0, 96, 0}, SG_DXFER_FROM_DEV, std::vector<uint8_t>(96));
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.io.status, 0);
  EXPECT_EQ(a.data[0], 0x0D);
  EXPECT_EQ(a.data[6] & 0x40, 0x40) << "ENCSERV";
  // Fixed-width fields padded with blanks: 8 characters of vendor, 16 of product and 4 of
  // revision, 28 in all from byte 8 to byte 35.
  EXPECT_EQ(std::string(a.data.begin() + 8, a.data.begin() + 36), "VORLINX QX-JBOD-SES     0100");
  EXPECT_EQ(a.io.resid, 96 - 36);
  a = run({0x12, 1, 0x83, 0, 64, 0}, SG_DXFER_FROM_DEV, std::vector<uint8_t>(64));
  ASSERT_EQ(a.io.status, 0);
  const std::vector<uint8_t> config = model(1);
  // In VPD page 0x83 the identifier follows a 4-byte page header and a 4-byte designator header,
  // hence byte 8. In the configuration page it follows the 8-byte header and the first 4 bytes of
  // the enclosure descriptor, hence byte 12.
  EXPECT_EQ(std::vector<uint8_t>(a.data.begin() + 8, a.data.begin() + 16),
            std::vector<uint8_t>(config.begin() + 12, config.begin() + 20))
      << "the logical ID of the configuration page";
}

TEST_F(SesNodes, PagesAreTheModelsWithinTheAllocation) {
  for (uint8_t page : {0, 1, 2, 5}) {
    SCOPED_TRACE(int{page});
    const std::vector<uint8_t> want = model(page);
    Answer a = read(page);
    ASSERT_EQ(a.io.status, 0);
    EXPECT_EQ(std::vector<uint8_t>(a.data.begin(), a.data.begin() + static_cast<long>(want.size())), want);
    EXPECT_EQ(a.io.resid, static_cast<int>(4096 - want.size()));
  }
  // The buffer still has 4096 bytes, so the CDB's 12 must be what limits the transfer. Cutting a
  // page short is no error.
  Answer shortRead = read(2, 12);
  EXPECT_EQ(shortRead.io.status, 0);
  EXPECT_EQ(shortRead.io.resid, 4096 - 12) << "no more than the allocation length";
}

TEST_F(SesNodes, ErrorsAreCheckConditionWithSense) {
  struct Case {
    const char* what;
    std::vector<uint8_t> cdb;
    int direction;
    size_t length;
    std::pair<uint8_t, uint8_t> asc;
  };
  // Sense code 0x24 is an invalid field in the CDB, 0x20 an unknown operation code. The second
  // case has a good CDB for page 2, and just the header's direction contradicts it.
  const std::vector<Case> cases = {
      {"a page not offered", {0x1C, 0x01, 0x07, 0x10, 0x00, 0}, SG_DXFER_FROM_DEV, 4096, {0x24, 0}},
      {"a read without data in", {0x1C, 0x01, 0x02, 0x10, 0x00, 0}, SG_DXFER_TO_DEV, 4096, {0x24, 0}},
      {"an unknown command", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SG_DXFER_FROM_DEV, 512, {0x20, 0}},
      {"an unknown VPD page", {0x12, 1, 0xB0, 0, 64, 0}, SG_DXFER_FROM_DEV, 64, {0x24, 0}},
      {"a send without PF", {0x1D, 0x00, 0, 0, 8, 0}, SG_DXFER_TO_DEV, 8, {0x24, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = run(c.cdb, c.direction, std::vector<uint8_t>(c.length));
    // The ioctl itself succeeds; the refusal is told in the header, by SCSI status 2 and the
    // driver's sense flag 0x08.
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.io.status, 2);
    EXPECT_EQ(a.io.driver_status, 0x08);
    EXPECT_EQ(a.io.sb_len_wr, 18);
    EXPECT_EQ(a.sense[0], 0x70);
    EXPECT_EQ(a.key(), 0x05) << "ILLEGAL REQUEST";
    EXPECT_EQ(a.asc(), c.asc);
  }
}

// A control page sent to the node switches the slot the disk list reports; a stale one changes nothing.
TEST_F(SesNodes, ControlPageSwitchesTheSlot) {
  Answer status = read(2);
  // Cuts the 4096-byte buffer to the page proper: the big-endian length in bytes 2 and 3 does not
  // count the 4 bytes before and including itself.
  std::vector<uint8_t> page(status.data.begin(),
                            status.data.begin() + 4 + (status.data[2] << 8 | status.data[3]));
  // In a status page this byte holds condition flags, which must not go back as control bits.
  page[1] = 0;
  // Past the 8-byte header come 4-byte elements, and the first stands for the whole type, so slot
  // 5 is the seventh: 8 + 4 * 6 = 32.
  const size_t slot5 = 8 + 4 * (1 + 5);  // the slots come first
  // SELECT in byte 0 makes the element count as a request; bit 0x02 in byte 2 then asks for the
  // identify light.
  page[slot5] = 0x80;
  page[slot5 + 2] = 0x02;
  std::vector<uint8_t> stale = page;
  // Bytes 4 to 7 hold the generation code, and flipping its lowest bit is sure to make it differ
  // from the current one.
  stale[7] ^= 1;
  // The stale page goes first, while the LED is still off. After the good page, a reading of 1
  // would not tell which of the two had set it.
  Answer refused = send(stale);
  EXPECT_EQ(refused.io.status, 2);
  EXPECT_EQ(refused.asc(), (std::pair<uint8_t, uint8_t>{0x26, 0}));
  EXPECT_EQ(adapter->storage().view().hdInfo(5).LocateLEDStatus, 0);
  Answer sent = send(page);
  EXPECT_EQ(sent.io.status, 0);
  EXPECT_EQ(adapter->storage().view().hdInfo(5).LocateLEDStatus, 1);
}

TEST_F(SesNodes, VersionAndMalformedHeaders) {
  int version = 0, err = 0;
  EXPECT_EQ(qxsim::tools::serveSesIoctl(nodes[0], SG_GET_VERSION_NUM, &version, err), 0);
  EXPECT_GE(version, 30000);
  EXPECT_LT(version, 40000) << "a version-3 driver, so tools send version-3 headers";
  sg_io_hdr_t io{};
  // Anything but 'S' is no version-3 header, so the call itself fails, unlike a refused SCSI
  // command, and no sense is involved. The two failing calls expect different errno values, so the
  // second cannot pass on what the first left in err.
  io.interface_id = 'Q';
  EXPECT_EQ(qxsim::tools::serveSesIoctl(nodes[0], SG_IO, &io, err), -1);
  EXPECT_EQ(err, EINVAL);
  EXPECT_EQ(qxsim::tools::serveSesIoctl(nodes[0], 0x5401, &io, err), -1);  // TCGETS
  EXPECT_EQ(err, ENOTTY);
}

}  // namespace
}  // namespace ses_node_test
