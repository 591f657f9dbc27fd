// qxcli flash: image files checked, written through either engine and read
// back, flash bytes and NVSRAM.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <qxapi/flash.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "support/flash_image.h"
#include "support/test_names.h"

namespace cli_flash_test {
namespace {

using qxsim::NodeKind;
using Bytes = std::vector<uint8_t>;

// An image of @size bytes ending in a trailer of @type for PCI device @devId, version 5.1.3.217.
Bytes firmwareImage(size_t size, QX_U8 type, QX_U16 devId) {
  Bytes b(size);
  // A pattern in which neighbouring 256-byte blocks differ: i * 7 repeats every 256 bytes, but i /
  // 251 has moved on by then. Byte 0 is 0 and byte 256 is 1, so blocks swapped or written twice
  // show up in a comparison.
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  // Comes after the fill, because the trailer overwrites the end of the pattern.
  qxtest::putFlashTrailer(b, type, devId);
  return b;
}

class CliFlash : public qxtest::CliTest {
 protected:
  // The image as a file below the platform's root; its real path for qxcli.
  std::string file(const Bytes& bytes, const std::string& name = "/images/fw.bin") {
    // The emulated platform writes below its own root, while qxcli opens the path it is given, so
    // the caller gets the real path.
    m.platform().writeFile(name, std::string(bytes.begin(), bytes.end()));
    return m.platform().realPath(name);
  }
  Bytes slotImage(qxsim::Adapter& a, QX_U8 type) {
    // The lambda returns the image by value, so the caller holds a copy and not a reference into
    // the firmware state.
    return a.withFirmware([&](qxsim::FirmwareState& f) { return f.flash.slots[type].image; });
  }
};

TEST_F(CliFlash, InfoShowsTheTrailerAndTheAdaptersItFits) {
  m.addAdapter(NodeKind::Character);
  qxsim::AdapterDescription other;
  other.deviceId = 0x7390;
  m.addAdapter(NodeKind::Character, other);
  const std::string path = file(firmwareImage(50000, 3, 0x7380));
  const qxtest::Outcome o = run({"--json", "flash", "info", path});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const auto image = o.parsed()["result"]["image"];
  EXPECT_EQ(image["type"], 3);
  EXPECT_EQ(image["version"], "5.1.3.217");
  EXPECT_EQ(image["device_id"], 0x7380);
  // The image is for 0x7380, which the default adapter has and the second, 0x7390, has not.
  // Adapters are listed as strings here.
  EXPECT_EQ(image["fits_adapters"], nlohmann::json::array({"0"}));
}

TEST_F(CliFlash, InfoWithoutATrailerFails) {
  m.addAdapter(NodeKind::Character);
  // Long enough to hold a trailer but filled with one value, so the refusal is about the content
  // and not the size.
  const std::string path = file(Bytes(5000, 0x11));
  const qxtest::Outcome o = run({"flash", "info", path});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find(path + " is no firmware image: it does not end in the QX_FLASH trailer"),
            std::string::npos)
      << o.err;
}

struct EngineCase {
  const char* what;
  NodeKind kind;
  bool buffered;
  // 70000 bytes leave the last page partly filled; 65536, a power of two, ends on a page boundary.
  size_t size;
};
// GoogleTest finds this by the argument's type, so it has to stay in the namespace of EngineCase.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.what; }
class CliFlashWrite : public CliFlash, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(CliFlashWrite, WritesVerifiesAndReadsBack) {
  const EngineCase& c = GetParam();
  qxsim::AdapterDescription d;
  // The feature bit selects the buffer engine. It is added with |= so the default features stay
  // set.
  if (c.buffered) d.advancedFeatures |= QX_ADV_FLASH_ENGINE;
  d.advancedFeatures |= QX_ADV_FLASH_PREDATA;
  qxsim::Adapter& a = m.addAdapter(c.kind, d);
  // Built for this adapter's own device id, so the write passes the device check without --force.
  const Bytes image = firmwareImage(c.size, 3, d.deviceId);
  const std::string path = file(image);
  const qxtest::Outcome o = run({"--json", "--adapter", "0", "flash", "write", "--type", "3", path, "--yes"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.parsed()["result"]["flash"]["verified"], true);
  const Bytes slot = slotImage(a, 3);
  ASSERT_EQ(slot.size(), image.size());
  // With the buffer engine the last 8 bytes in the slot may differ from the file, so 69992 of
  // 70000 are compared. The length must match in full either way.
  const size_t kept = c.buffered ? image.size() - 8 : image.size();
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + static_cast<long>(kept), slot.begin()));
  EXPECT_EQ(a.commandCount(QX_CDB_FLASH, 0x05), 1u) << "the size is announced";

  const std::string out = m.platform().realPath("/images/back.bin");
  ASSERT_EQ(run({"--adapter", "0", "flash", "read", "--type", "3", out}).code, 0);
  const std::string back = m.platform().readFile("/images/back.bin");
  // Compared with the slot and not with the file, because of those last 8 bytes.
  EXPECT_EQ(Bytes(back.begin(), back.end()), slot);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliFlashWrite,
                         ::testing::Values(EngineCase{"self engine", NodeKind::Character, false, 70000},
                                           EngineCase{"buffer engine", NodeKind::VirtualDevice, true, 70000},
                                           EngineCase{"self engine whole pages", NodeKind::Character, false,
                                                      65536}),
                         qxtest::NamedByWhat());

TEST_F(CliFlash, WriteRefusesAnImageForAnotherDevice) {
  qxsim::Adapter& a = m.addAdapter(NodeKind::Character);
  const std::string path = file(firmwareImage(5000, 3, 0x1111));
  const qxtest::Outcome refused = run({"--adapter", "0", "flash", "write", "--type", "3", path, "--yes"});
  EXPECT_EQ(refused.code, 1) << refused.err;
  // The refusal comes before any image data goes out.
  EXPECT_EQ(a.commandCount(QX_CDB_FLASH, 0x00), 0u);
  // The same file now has the wrong type as well, and the message names the type.
  const qxtest::Outcome other = run({"--adapter", "0", "flash", "write", "--type", "6", path, "--yes"});
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.err.find("is an image of type 3, not of type 6"), std::string::npos) << other.err;
  // --force lets the foreign device id through; the type still matches the trailer.
  ASSERT_EQ(
      run({"--adapter", "0", "flash", "write", "--type", "3", "--force", "--no-verify", path, "--yes"}).code,
      0);
  EXPECT_EQ(slotImage(a, 3).size(), 5000u);
}

// The self engine's 8-bit piece numbers address 4 MiB: a larger image is refused before its first page.
TEST_F(CliFlash, AnImageLargerThanItsRegionIsRefusedBeforeAnythingIsSent) {
  qxsim::Adapter& a = m.addAdapter(NodeKind::Character);
  // One byte above the limit, and for the right device, so the size alone is refused. With 256
  // piece numbers, 4 MiB means 16 KiB a piece.
  const std::string path = file(firmwareImage((4u << 20) + 1, 3, 0x7380));
  a.clearCommandLog();
  const qxtest::Outcome o = run({"--adapter", "0", "flash", "write", "--type", "3", path, "--yes"});
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_NE(o.err.find("holds 4194305 bytes, more than the 4194304 bytes a flash region of adapter 0 takes"),
            std::string::npos)
      << o.err;
  // Looks at the first command byte alone, so announcing the size would count as a flash command
  // too.
  for (const auto& c : a.commandLog()) EXPECT_NE(c.cdb[0], QX_CDB_FLASH) << "a flash command was sent";
}

TEST_F(CliFlash, FilesThatCannotBeReadAreNamedWithTheReason) {
  m.addAdapter(NodeKind::Character);
  const std::string missing = m.platform().realPath("/images/none.bin");
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"flash", "info", missing},
        std::vector<std::string>{"flash", "write", missing, "--adapter", "0", "--type", "3", "--yes"},
        std::vector<std::string>{"flash", "header", missing}}) {
    const qxtest::Outcome o = run(words);
    EXPECT_EQ(o.code, 1) << words[1];
    EXPECT_NE(o.err.find("cannot open " + missing + ": No such file or directory"), std::string::npos)
        << o.err;
  }
  // A directory does exist, so the reason given must differ from the one for a missing file.
  const qxtest::Outcome dir = run({"flash", "info", m.platform().realPath("/")});
  EXPECT_NE(dir.err.find("Is a directory"), std::string::npos) << dir.err;
  // Here the file is to be written and its parent directory is missing, which gives "cannot
  // create" instead of "cannot open".
  const std::string out = m.platform().realPath("/no/such/dir/back.bin");
  const qxtest::Outcome written = run({"--adapter", "0", "flash", "read", "--type", "3", out});
  EXPECT_NE(written.err.find("cannot create " + out + ": No such file or directory"), std::string::npos)
      << written.err;
}

TEST_F(CliFlash, BytesAndNvsram) {
  m.addAdapter(NodeKind::Character);
  ASSERT_EQ(
      run({"--adapter", "0", "flash", "byte", "write", "--offset", "0x100", "--data", "deadbeef", "--yes"})
          .code,
      0);
  qxtest::Outcome o =
      run({"--json", "--adapter", "0", "flash", "byte", "read", "--offset", "0x101", "--count", "3"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The read starts one byte after the write did, at 0x101, so DE is skipped and the other three
  // bytes come back.
  EXPECT_EQ(o.parsed()["result"]["bytes"]["data"], nlohmann::json::array({0xAD, 0xBE, 0xEF}));
  // Bytes may be parted by colons as well as run together as in "deadbeef".
  ASSERT_EQ(
      run({"--adapter", "0", "flash", "nvsram", "write", "--offset", "8", "--data", "01:02", "--yes"}).code,
      0);
  o = run({"--json", "--adapter", "0", "flash", "nvsram", "read", "--offset", "8", "--count", "2"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.parsed()["result"]["nvsram"]["data"], nlohmann::json::array({1, 2}));
  EXPECT_EQ(run({"--adapter", "0", "flash", "byte", "read", "--offset", "0"}).code, 1)
      << "a read takes --count";
}

TEST_F(CliFlash, EraseWithYes) {
  qxsim::Adapter& a = m.addAdapter(NodeKind::Character);
  // Page 2 is refused even with --yes, while 0xfe is accepted.
  EXPECT_EQ(run({"--adapter", "0", "flash", "erase", "--page", "2", "--yes"}).code, 1);
  ASSERT_EQ(run({"--adapter", "0", "flash", "erase", "--page", "0xfe", "--yes"}).code, 0);
  // The log was not cleared between the two runs, so a count of one also shows that the refused
  // erase sent nothing.
  EXPECT_EQ(a.commandCount(QX_CDB_FLASH, 0x01), 1u);
}

}  // namespace
}  // namespace cli_flash_test
