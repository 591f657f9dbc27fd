// The emulated firmware of the adapter, BBU, PHY and debug families, driven
// directly (no library): malformed commands get a firmware status, state
// persists across node kinds and description changes.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <qxapi/dbg.h>
#include <qxapi/driver.h>
#include <qxapi/phy.h>

#include <qxsim/adapter.h>
#include <qxsim/machine.h>

#include "support/sim_records.h"

namespace sim_family_firmware_test {
namespace {

using qxsim::AdapterDescription;
using qxsim::NodeKind;
using qxtest::cdbOf;

// Holds one adapter without a machine, node or driver around it, so statuses come straight from
// run. GoogleTest makes a new fixture per test, which keeps written sectors and changed
// descriptions from leaking between tests.
struct Firmware : ::testing::Test {
  // Disk 0 of the storage model is the one the debug cases address.
  void SetUp() override {
    qxsim::Disk d;
    d.sectors = 1000;
    a.storage().addDisk(d);
  }
  qxsim::Adapter a{0, NodeKind::Character, AdapterDescription{}};
  // Takes just the leading command bytes and always names the character node as the path, so tests
  // spell out only what matters to them.
  uint8_t run(std::initializer_list<QX_U8> cdb, void* data, uint32_t length, uint8_t direction) {
    return a.run(cdbOf(cdb).data(), data, length, direction, NodeKind::Character);
  }
};

TEST_F(Firmware, MalformedCommandsGetAStatus) {
  struct Case {
    const char* what;
    std::vector<QX_U8> cdb;
    std::vector<QX_U8> data;
    uint8_t direction;
    uint8_t status;
  };
  // A 12-byte header followed by one 512-byte sector, 524 bytes in all. The sector count sits at
  // offset 8; a count of 2 would need 12 + 1024 = 1036 bytes.
  std::vector<QX_U8> dbg(12 + 512, 0);
  QX_U32 two = 2;
  std::memcpy(&dbg[8], &two, sizeof two);  // header says 2 sectors, buffer holds 1
  std::vector<QX_U8> oem(16, 0);
  oem[0] = 24;  // cbSize 24 in a 16-byte transfer
  // The debug cases share the buffer with the wrong length, so they also pin the order of the
  // checks: a bad read/write byte, a missing disk and a VD out of range are each reported in
  // preference to the length mismatch.
  const std::vector<Case> cases = {
      {"debug length differs from its header",
       {0xF5, 0x00, 0, 0, 1},
       dbg,
       QX_DATA_BOTH,
       qxsim::kStatusInvalidRequest},
      {"debug read/write byte 2", {0xF5, 0x00, 0, 0, 2}, dbg, QX_DATA_BOTH, qxsim::kStatusInvalidField},
      {"debug read whose header never came",
       {0xF5, 0x00, 0, 0, 1},
       dbg,
       QX_DATA_IN,
       qxsim::kStatusInvalidRequest},
      {"debug disk the model lacks", {0xF5, 0x00, 1, 0, 1}, dbg, QX_DATA_BOTH, qxsim::kStatusNoSuchEntry},
      {"debug VD beyond the adapter's",
       {0xF5, 0x02, 200, 0, 1},
       dbg,
       QX_DATA_BOTH,
       qxsim::kStatusNoSuchEntry},
      {"OEM cbSize not the transfer", {0xF0, 0x10}, oem, QX_DATA_BOTH, qxsim::kStatusInvalidRequest},
      {"config shorter than its record",
       {0xF0, 0x03},
       std::vector<QX_U8>(32),
       QX_DATA_OUT,
       qxsim::kStatusInvalidRequest},
      {"PHY beyond the ports", {0xD2, 0x01, 8, 1}, {}, QX_DATA_OUT, qxsim::kStatusNoSuchEntry},
      {"injection add with Count 0",
       {0xF5, 0x06},
       std::vector<QX_U8>(24),
       QX_DATA_BOTH,
       qxsim::kStatusInvalidField},
      {"injection table read short",
       {0xF5, 0x09},
       std::vector<QX_U8>(24),
       QX_DATA_BOTH,
       qxsim::kStatusInvalidRequest},
  };
  // Copied by value because run needs a writable buffer and the table is const. The copy also
  // keeps a command that writes to its buffer from altering the table.
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    // The table lists just the leading bytes; the rest of the 16-byte command must be zero, since
    // byte 15 can select another request form.
    QX_U8 cdb[16] = {};
    std::copy(c.cdb.begin(), c.cdb.end(), cdb);
    EXPECT_EQ(
        a.run(cdb, c.data.data(), static_cast<uint32_t>(c.data.size()), c.direction, NodeKind::Character),
        c.status);
  }
  // A refusal must also have no effect: after all the cases disk 0 has no written sector.
  EXPECT_EQ(a.withFirmware([](qxsim::FirmwareState& f) { return f.disks[0].sectors.writtenSectors(); }), 0u);
}

TEST_F(Firmware, SectorStoreIsSparseAndKeepsWhatWasWritten) {
  qxsim::SectorStore s;
  std::vector<uint8_t> data(2 * 512, 0xA5);
  // Sector 2^40 would lie 2^49 bytes into a flat array, so the store can only pass by keeping the
  // sectors that were written.
  s.write(1ull << 40, data.data(), 2);
  EXPECT_EQ(s.writtenSectors(), 2u);
  // Reads four sectors starting one before the written pair. Bytes 0 to 511 are the unwritten
  // sector in front, 512 to 1535 the data, and 1536 onwards the unwritten sector behind; unwritten
  // sectors read as zeros.
  std::vector<uint8_t> back = s.read((1ull << 40) - 1, 4);
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(back[512], 0xA5);
  EXPECT_EQ(back[3 * 512 - 1], 0xA5);
  EXPECT_EQ(back[3 * 512], 0);
}

TEST_F(Firmware, PhysFollowThePortCount) {
  // The description is fetched, changed and set again as a whole, so the other settings keep their
  // values. PHY numbers start at 0: with two ports, 1 is the last valid one and 2 is refused.
  AdapterDescription d = a.description();
  d.portCount = 2;
  a.setDescription(d);
  EXPECT_EQ(run({0xD2, 0x01, 2, 1}, nullptr, 0, QX_DATA_OUT), qxsim::kStatusNoSuchEntry);
  EXPECT_EQ(run({0xD2, 0x01, 1, 1}, nullptr, 0, QX_DATA_OUT), 0);
}

// The two kinds of absence answer differently. Missing alarm hardware has a status of its own,
// while a command whose feature bit is off looks like one the firmware never knew.
TEST_F(Firmware, AlarmWithoutHardwareAndCommandsWithoutTheirFeature) {
  AdapterDescription d = a.description();
  d.alarmSupport = 0;
  d.advancedFeatures = 0;
  a.setDescription(d);
  QX_U8 reg[16] = {};
  EXPECT_EQ(run({0xF0, 0x0B}, nullptr, 0, QX_DATA_OUT), qxsim::kStatusNotPresent);
  EXPECT_EQ(run({0xF0, 0x0E}, reg, sizeof reg, QX_DATA_IN), qxsim::kStatusUnknownCommand);
  EXPECT_EQ(run({0xF0, 0x05}, reg, sizeof reg, QX_DATA_IN), qxsim::kStatusUnknownCommand);
}

// The diagnostic pages carry no direction: the firmware runs each command with the one it needs.
TEST(FirmwareDiagnosticPath, DebugSectorsThroughTheAtapiNode) {
  qxsim::Machine machine;
  qxsim::Adapter& a = machine.addAdapter(NodeKind::Atapi);
  qxsim::Disk disk;
  // Byte 2 of the debug command selects the disk by this ID, and byte 4 selects a read with 1 or a
  // write with 0.
  disk.id = 7;
  disk.sectors = 100;
  a.storage().addDisk(disk);
  EXPECT_EQ(a.commandDirection(cdbOf({0xF5, 0x00, 7, 0, 1}).data()), QX_DATA_BOTH) << "a read";
  EXPECT_EQ(a.commandDirection(cdbOf({0xF5, 0x00, 7, 0, 0}).data()), QX_DATA_OUT) << "a write";
  std::vector<QX_U8> w(12 + 512, 0x3C);
  QX_U32 one = 1;
  // Leaves the 0x3C pattern in the 512 data bytes alone: header bytes 0 to 7 become zero and bytes
  // 8 to 11 hold the count of 1.
  std::memset(w.data(), 0, 8);
  std::memcpy(&w[8], &one, sizeof one);
  ASSERT_EQ(a.run(cdbOf({0xF5, 0x00, 7, 0, 0}).data(), w.data(), static_cast<uint32_t>(w.size()),
                  QX_DATA_BOTH, NodeKind::Atapi),
            0);
  // The read sends the same header as the write and so addresses the same sector. Its data area
  // starts as zeros, so 0x3C at offset 12, the first byte after the header, must have come from
  // the disk.
  std::vector<QX_U8> r(w.size(), 0);
  std::memcpy(&r[8], &one, sizeof one);
  ASSERT_EQ(a.run(cdbOf({0xF5, 0x00, 7, 0, 1}).data(), r.data(), static_cast<uint32_t>(r.size()),
                  QX_DATA_BOTH, NodeKind::Atapi),
            0);
  EXPECT_EQ(r[12], 0x3C);
}

// The firmware reports its own values; the hosts' readings of them are the library's to apply.
TEST(FirmwareValues, AreTheFirmwaresOwnNotTheHostsReadings) {
  AdapterDescription d;
  // These are values a host might adjust when reading them. The emulator has to pass them on
  // unchanged, or tests of the library's own adjustments would prove nothing.
  d.maxBufferSize = 1;
  d.maxParityDisks = 0;
  d.maxHDExt = 0;
  d.maxHD = 200;
  qxsim::Adapter a{0, NodeKind::Character, d};
  qxsim::Disk disk;
  // The size is counted in the disk's own sectors: 1000 sectors of 520 bytes are reported as 1000,
  // not as the 1015 whole 512-byte sectors they would fill.
  disk.sectors = 1000;
  disk.sectorSize = 520;
  a.storage().addDisk(disk);

  Adapter_Info info;
  const auto cdb = cdbOf({0xF0, 0x01});
  ASSERT_EQ(a.run(cdb.data(), &info, sizeof info, QX_DATA_IN, NodeKind::Character), 0);
  const HD_Info hd = a.storage().hdInfoRecords().at(0);
  struct Case {
    const char* what;
    uint64_t value, want;
  } cases[] = {
      {"a RAID adapter's 1 KiB transfer limit", a.transferLimit(), 1024},
      {"MaxBufferSize", info.MaxBufferSize, 1},
      {"MaxParityDisks 0", info.MaxParityDisks, 0},
      {"MaxHD above 128", info.MaxHD, 200},
      {"MaxHD_Ext 0", info.MaxHD_Ext, 0},
      {"a 520-byte sector size", hd.BlockSize, 520},
      {"a disk's size in sectors", hd.Size.low, 1000},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, c.want) << c.what;
}

}  // namespace
}  // namespace sim_family_firmware_test
