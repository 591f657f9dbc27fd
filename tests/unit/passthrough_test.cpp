// Commands passed through to one disk: the CDBs and ID order the library
// sends, and what the emulated disks answer (task-file registers, IDENTIFY
// DEVICE, INQUIRY, a SAS disk's CHECK CONDITION), and the host time that
// goes out through the common pass-through.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <qxapi/qxapi.h>

#include <qxsim/ata_disk.h>
#include <qxsim/status.h>

#include "interface/smartInternal.h"
#include "support/storage_fixture.h"

namespace passthrough_test {
namespace {

using Cdb = std::array<uint8_t, 16>;

// Bytes left out of the list stay zero, so comparing a logged CDB with cdbOf({0xFB, 0x00, 0x01,
// 0x02}) also checks that its last twelve bytes are zero. The list may hold at most 16 bytes.
Cdb cdbOf(std::initializer_list<uint8_t> bytes) {
  Cdb c{};
  std::copy(bytes.begin(), bytes.end(), c.begin());
  return c;
}

// A true argument sets the feature bit, and a false one leaves the description's default alone.
// The refusal tests therefore rely on the defaults having neither pass-through bit.
qxsim::AdapterDescription passThroughAdapter(bool ata = true, bool scsi = true) {
  qxsim::AdapterDescription d;
  d.maxHDExt = 600;  // disk IDs above 255 show the byte order
  if (ata) d.advancedFeatures |= QX_ADV_ATA_PASSTHROUGH;
  if (scsi) d.advancedFeatures2 |= QX_ADV2_SCSI_PASSTHROUGH;
  return d;
}

// An ATA_REGS block with @sectors data sectors.
struct Regs {
  std::vector<QX_U8> bytes;
  // The seven register bytes go to the front of the block, and everything after them starts as
  // zero. On the way in, byte 6 is the ATA command. After the call byte 0 holds the error register
  // and byte 6 the status register.
  Regs(std::array<QX_U8, 7> regs, QX_U16 sectors) : bytes(sizeof(ATA_REGS) + 512u * sectors, 0) {
    std::memcpy(bytes.data(), regs.data(), regs.size());
    // The byte count has to fit 16 bits, so a block can carry at most 127 sectors: 128 * 512 is
    // 65536, which would be stored as 0.
    const QX_U16 size = static_cast<QX_U16>(512 * sectors);
    std::memcpy(bytes.data() + offsetof(ATA_REGS, buffer_size), &size, sizeof size);
  }
  // The pointer aims into the vector, so it is good only while this object lives and bytes is not
  // resized.
  PATA_REGS get() { return reinterpret_cast<PATA_REGS>(bytes.data()); }
  QX_U8 reg(size_t i) const { return bytes[i]; }
  const QX_U8* data() const { return bytes.data() + sizeof(ATA_REGS); }
};

// A SCSI_PASS block with @cdb and @size data bytes.
struct Scsi {
  std::vector<QX_U8> bytes;
  // The CDB sits at offset 0 of the block, which is why tests can read the returned CDB straight
  // from bytes[6] and bytes[7].
  Scsi(std::initializer_list<QX_U8> cdb, QX_U16 size) : bytes(sizeof(SCSI_PASS) + size, 0) {
    std::copy(cdb.begin(), cdb.end(), bytes.begin());
    std::memcpy(bytes.data() + offsetof(SCSI_PASS, data_size), &size, sizeof size);
    // The length is the number of bytes listed, 6 for the INQUIRY blocks and 12 for the ATA
    // PASS-THROUGH ones, so trailing zeros of a CDB must be written out by the caller.
    bytes[offsetof(SCSI_PASS, cdb_length)] = static_cast<QX_U8>(cdb.size());
  }
  PSCSI_PASS get() { return reinterpret_cast<PSCSI_PASS>(bytes.data()); }
  const QX_U8* sense() const { return bytes.data() + offsetof(SCSI_PASS, sense_data); }
  const QX_U8* data() const { return bytes.data() + sizeof(SCSI_PASS); }
};

// ATA strings hold the first character of each pair in the high byte of a little-endian word.
// Reading index i ^ 1 visits bytes 1, 0, 3, 2 and so on, which restores the text. The byte count
// must be even, or the last step reads one byte past the field. Padding spaces are trimmed, so a
// blank field gives an empty string.
std::string ataString(const QX_U8* words, size_t bytes) {
  std::string s;
  for (size_t i = 0; i < bytes; ++i) s += static_cast<char>(words[i ^ 1]);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class PassThrough : public qxtest::StorageTest {
 protected:
  // The disks are added before start(), so the library comes up with both in place. Tests read the
  // command log straight after build() and expect to find only the commands they sent themselves.
  void build(const qxsim::AdapterDescription& d = passThroughAdapter()) {
    add(d);
    // The sector count is above the 28-bit limit of 268435455, so only the 48-bit capacity words
    // of IDENTIFY DEVICE can report it in full.
    qxsim::Disk sata = disk(0x0102, 1953525168);
    sata.model = "QXD-4000-SATA";
    sata.serial = "S4K0102";
    sata.firmware = "FW02";
    storage().addDisk(sata);
    qxsim::Disk sas = disk(3, 1000000);
    // The device type is what sets disk 3 apart: it answers INQUIRY like the other disk but
    // rejects ATA commands with a CHECK CONDITION.
    sas.devType = qxsim::kDevSasDisk;
    sas.model = "VORLINX QXS-1200";
    sas.serial = "SAS0003";
    storage().addDisk(sas);
    start();
  }
};

TEST_F(PassThrough, DiskIdsGoHighByteFirstInFbAndLowByteFirstInFc) {
  build();
  Regs regs({0, 0, 0, 0x4F, 0xC2, 0xA0, 0xB0}, 0);
  // Feature 0xDA with command 0xB0 and 4F/C2 in LBA mid/high is SMART RETURN STATUS. It moves no
  // data, hence the zero sectors.
  regs.bytes[0] = 0xDA;
  ASSERT_EQ(QX_PassThrough_ATA(0, regs.get(), 0x0102), 0);
  Scsi inquiry({0x12, 0, 0, 0, 36, 0}, 36);
  ASSERT_EQ(QX_PassThrough_SCSI(0, 0x0102, inquiry.get()), 0);
  PassThrough_Config_16 smart{};
  ASSERT_EQ(QX_SSD_SmartReadData(0, 0x0102, &smart), 0);
  const auto log = a().commandLog();
  ASSERT_EQ(log.size(), 3u);
  // Disk 0x0102 appears as 01 02 in bytes 2 and 3 here, and as 02 01 in the 0xFC command below.
  // Byte 1 tells the ATA form (0) from the SCSI form (1).
  EXPECT_EQ(log[0].cdb, cdbOf({0xFB, 0x00, 0x01, 0x02}));
  EXPECT_EQ(log[0].length, 16u);
  EXPECT_EQ(log[1].cdb, cdbOf({0xFB, 0x01, 0x01, 0x02}));
  // The 36 data bytes follow a 56-byte SCSI_PASS, which makes 92. The ATA block above has no data,
  // so its 16 bytes are ATA_REGS alone.
  EXPECT_EQ(log[1].length, 92u);
  EXPECT_EQ(log[2].cdb, cdbOf({0xFC, 0x01, 0x02, 0x01}));
  EXPECT_EQ(log[2].length, 532u);
  // The blocks travel both ways because registers, sense data and sectors come back in the same
  // buffer that carried the request.
  for (const auto& c : log) EXPECT_EQ(c.direction, QX_DATA_BOTH);
  // The inner CDB of the SMART data read, and the sector it brings back.
  const std::vector<QX_U8> inner(log[2].dataSent.begin(), log[2].dataSent.begin() + 16);
  // This is ATA PASS-THROUGH (12) around SMART READ DATA: feature 0xD0, one sector, LBA mid/high
  // 4F/C2, command 0xB0. The CDB proper ends after 12 bytes and the last four stay zero.
  EXPECT_EQ(inner, (std::vector<QX_U8>{0xA1, 0x09, 0x0E, 0xD0, 0x01, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0, 0, 0, 0,
                                       0, 0}));
  const auto tables = qxsim::smartTables(a(), 0x0102);
  // The fatal check stops the test before the result is dereferenced below.
  ASSERT_TRUE(tables);
  const auto sector = tables->dataSector();
  EXPECT_EQ(0, std::memcmp(smart.data, sector.data(), sector.size()));
}

TEST_F(PassThrough, IdentifyDeviceAgreesWithTheDiskList) {
  build();
  // Command 0xEC is IDENTIFY DEVICE. Register 1 asks for one sector, and the block has room for
  // just that one.
  Regs regs({0, 1, 0, 0, 0, 0xA0, 0xEC}, 1);
  ASSERT_EQ(QX_PassThrough_ATA(0, regs.get(), 0x0102), 0);
  EXPECT_EQ(regs.reg(6), 0x50) << "status register written back";
  const auto disks = qxtest::listOnce<HD_Info>(QX_PD_GetHDInfo, 0, 8);
  ASSERT_EQ(disks.status, 0);
  auto d = std::find_if(disks.records.begin(), disks.records.end(),
                        [](const HD_Info& r) { return r.Link.Self.DevID == 0x0102; });
  // The fatal check keeps the comparisons below from dereferencing the end iterator when the list
  // lacks the disk.
  ASSERT_NE(d, disks.records.end());
  const QX_U8* id = regs.data();
  // IDENTIFY DEVICE counts in 16-bit words: the model starts at word 27 (byte 54), the serial
  // number at word 10 (byte 20) and the firmware revision at word 23 (byte 46).
  EXPECT_EQ(ataString(id + 54, 40), qxtest::text(d->Model, sizeof d->Model));
  EXPECT_EQ(ataString(id + 20, 20), qxtest::text(d->SerialNo, sizeof d->SerialNo));
  EXPECT_EQ(ataString(id + 46, 8), qxtest::text(d->FWVersion, sizeof d->FWVersion));
  unsigned long long lba48 = 0;
  // Words 100 to 103 hold the capacity with the lowest word first, so the loop starts at word 103
  // and shifts each earlier word in below it.
  for (int w = 3; w >= 0; --w) lba48 = lba48 << 16 | (id[200 + 2 * w] | id[201 + 2 * w] << 8);
  // With this disk, 1953525168 sectors of 512 bytes are 976762584 KiB.
  EXPECT_EQ(lba48 * 512 / 1024, qxtest::u64(d->Size)) << "capacity in sectors, the list's in KiB";
}

TEST_F(PassThrough, InquiryAnswersForEveryDiskAndSasDisksRefuseAtaCommands) {
  build();
  Scsi sata({0x12, 0, 0, 0, 36, 0}, 36);
  ASSERT_EQ(QX_PassThrough_SCSI(0, 0x0102, sata.get()), 0);
  // Standard INQUIRY data has the vendor in bytes 8 to 15 and the product from byte 16. A SATA
  // disk shows the fixed vendor "ATA", padded to eight characters, and its model as the product.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sata.data()) + 8, 8), "ATA     ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sata.data()) + 16, 13), "QXD-4000-SATA");
  // Bit 0 of CDB byte 1 asks for a vital product data page, and 0x80 is the unit serial number
  // page. Byte 3 of the answer gives the text's length, so the comparison below fails if the disk
  // reports padding as well.
  Scsi serial({0x12, 0x01, 0x80, 0, 64, 0}, 64);
  ASSERT_EQ(QX_PassThrough_SCSI(0, 3, serial.get()), 0);
  EXPECT_EQ(serial.data()[1], 0x80);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(serial.data()) + 4, serial.data()[3]), "SAS0003");

  // ATA PASS-THROUGH (12) SMART RETURN STATUS to the SAS disk: CHECK CONDITION, ILLEGAL REQUEST, 20/00.
  Scsi smart({0xA1, 0x08, 0x0D, 0xDA, 0x00, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x08}, 0);
  EXPECT_EQ(QX_PassThrough_SCSI(0, 3, smart.get()), qxsim::kStatusCheckCondition);
  // 0x70 marks fixed-format sense data, where byte 2 holds the sense key and bytes 12 and 13 the
  // additional code and its qualifier. 20/00 means an invalid operation code.
  EXPECT_EQ(smart.sense()[0], 0x70);
  EXPECT_EQ(smart.sense()[2], 0x05);
  EXPECT_EQ(smart.sense()[12], 0x20);
  EXPECT_EQ(smart.sense()[13], 0x00);
  // The same to the SATA disk answers in the returned CDB: LBA mid/high 4F/C2.
  Scsi good({0xA1, 0x08, 0x0D, 0xDA, 0x00, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x08}, 0);
  ASSERT_EQ(QX_PassThrough_SCSI(0, 0x0102, good.get()), 0);
  // These are the values that were sent, so the check shows that the disk did not turn them into
  // F4/2C, its sign for an exceeded threshold.
  EXPECT_EQ(good.bytes[6], 0x4F);
  EXPECT_EQ(good.bytes[7], 0xC2);
}

// The disk's command decides what moves, not the block's dir: a read with dir 0 still brings data back.
TEST_F(PassThrough, TheDisksCommandDecidesTheDirection) {
  build();
  Scsi identify({0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00}, 512);
  identify.bytes[offsetof(SCSI_PASS, dir)] = 0;
  ASSERT_EQ(QX_PassThrough_SCSI(0, 0x0102, identify.get()), 0);
  // The serial number can be in the buffer only if the sector came back, as the block started out
  // zeroed.
  EXPECT_EQ(ataString(identify.data() + 20, 20), "S4K0102");
}

TEST_F(PassThrough, CommonBlockGoesOutAsItStands) {
  build();
  std::vector<QX_U8> block(sizeof(Pass_Through_Cmd) + 8, 0);
  block[0] = 0x3C;
  // One byte is enough for a length of 8, because the field is little-endian and the rest of it is
  // already zero.
  block[offsetof(Pass_Through_Cmd, data_length)] = 8;
  block[sizeof(Pass_Through_Cmd)] = 0x77;
  ASSERT_EQ(QX_PassThrough_Common(0, reinterpret_cast<PPass_Through_Cmd>(block.data())), 0);
  const auto log = a().commandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].cdb, cdbOf({0xFD}));
  // The length covers the 20 bytes of Pass_Through_Cmd and the 8 data bytes behind it.
  EXPECT_EQ(log[0].length, 28u);
  EXPECT_EQ(log[0].direction, QX_DATA_OUT);
  EXPECT_EQ(log[0].dataSent, block);
}

TEST_F(PassThrough, StartUpTellsTheAdapterTheHostTimeThroughTheCommonPassThrough) {
  // This test does not use build(): the first start needs the default description, which has the
  // time feature on, and the log must still hold the commands sent during start-up.
  qxsim::Adapter& ad = m.addAdapter(qxsim::NodeKind::Character, {});
  ASSERT_EQ(QX_API_Initialize(), 0);
  const auto log = ad.commandLog();
  auto time = std::find_if(log.begin(), log.end(), [](const auto& c) { return c.cdb[0] == QX_CDB_COMMON; });
  ASSERT_NE(time, log.end());
  EXPECT_EQ(time->cdb, cdbOf({0xFD}));
  // The fixed part takes 20 of the 36 bytes, which leaves 16 for the inner command's data.
  EXPECT_EQ(time->length, 36u);
  EXPECT_EQ(time->direction, QX_DATA_OUT);
  ASSERT_EQ(time->dataSent.size(), 36u);
  // Operation code 0xA4 with service action 0x0F is SET TIMESTAMP.
  EXPECT_EQ(time->dataSent[0], 0xA4);
  EXPECT_EQ(time->dataSent[1], 0x0F);
  EXPECT_EQ(time->status, 0);

  // Without the time feature nothing goes out.
  QX_API_Finalize();
  qxsim::AdapterDescription quiet;
  quiet.advancedFeatures &= ~QX_ADV_TIME_SYNC;
  // The library is finalized before the description changes, so the next start-up reads the
  // adapter's features anew.
  ad.setDescription(quiet);
  // Without this the count below would include the command from the first start.
  ad.clearCommandLog();
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(ad.commandCount(QX_CDB_COMMON, 0), 0u);
}

// Every refusal of the pass-through operations sends nothing.
TEST_F(PassThrough, RefusalsSendNothing) {
  // ATA pass-through stays on, so its refusals below come from the missing adapter or the null
  // pointer and not from a missing feature.
  build(passThroughAdapter(true, false));
  Scsi inquiry({0x12, 0, 0, 0, 36, 0}, 36);
  EXPECT_EQ(QX_PassThrough_SCSI(0, 0x0102, inquiry.get()), QX_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(QX_PassThrough_SCSI(1, 0x0102, inquiry.get()), QX_STATUS_NO_ADAPTER);
  Regs regs({0, 1, 0, 0, 0, 0xA0, 0xEC}, 1);
  EXPECT_EQ(QX_PassThrough_ATA(1, regs.get(), 0x0102), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(QX_PassThrough_ATA(0, nullptr, 0x0102), QX_STATUS_INVALID_PARAMETER);
  // Both arguments are bad here, and the missing adapter wins, so the adapter is checked before
  // the pointer.
  EXPECT_EQ(QX_PassThrough_Common(1, nullptr), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(QX_PassThrough_Common(0, nullptr), QX_STATUS_INVALID_PARAMETER);
  PassThrough_Config_16 smart{};
  EXPECT_EQ(QX_SSD_SmartReadData(1, 0x0102, &smart), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(QX_SSD_SmartReadData(0, 0x0102, nullptr), QX_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(a().commandLog().empty());
}

// An ATA command the disk does not know is aborted: the error and status registers say so.
TEST_F(PassThrough, UnknownAtaCommandIsAborted) {
  build();
  Regs regs({0, 0, 0, 0, 0, 0xA0, 0x77}, 0);
  EXPECT_EQ(QX_PassThrough_ATA(0, regs.get(), 0x0102), qxsim::kStatusAtaAbort);
  EXPECT_EQ(regs.reg(0), 0x04);
  // 0x51 is the good status 0x50 with the error bit set, and 0x04 in the error register is the
  // abort bit.
  EXPECT_EQ(regs.reg(6), 0x51);
  // The block is reused with the registers written back, so its command byte is now 0x51. The
  // answer still depends on the disk ID alone.
  EXPECT_EQ(QX_PassThrough_ATA(0, regs.get(), 0x0777), qxsim::kStatusNoSuchEntry) << "no such disk";
}

// Every status of the pass-through, SSD and SMART failure tables, and what each sends.
struct StatusRow {
  const char* name;
  // May be empty. It runs after the library has started and before the log is cleared, so commands
  // it causes are not counted.
  std::function<void(qxtest::EmulatedMachine&, qxsim::Adapter&)> setUp;
  std::function<QX_U8()> call;
  QX_U8 status;
  size_t commands;  // sent to adapter 0 by the call
};

class PassThroughStatus : public PassThrough, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(PassThroughStatus, Table) {
  const StatusRow& row = GetParam();
  // Adapter 0 has both pass-throughs and an SSD (disk 0x0102 as an SSD); adapter 1 neither.
  add(passThroughAdapter());
  qxsim::Disk ssd = disk(0x0102, 1000000);
  ssd.ssdType = 1;
  storage().addDisk(ssd);
  // Adapter 2 is never added, so rows that name it expect QX_STATUS_NO_ADAPTER.
  m.addAdapter(qxsim::NodeKind::Character, passThroughAdapter(false, false));
  m.platform().timing().lockWaitMs = 50;
  start();
  // Calling an empty std::function throws, hence the test.
  if (row.setUp) row.setUp(m, a());
  a().clearCommandLog();
  EXPECT_EQ(row.call(), row.status);
  // Only adapter 0's log is counted. For the rows that address adapter 1 or 2, a zero shows that
  // nothing was sent to the wrong adapter.
  EXPECT_EQ(a().commandLog().size(), row.commands);
}

// These buffers have namespace scope so that the table's captureless lambdas can use them. All
// rows share them, and the table checks none of their contents.
PassThrough_Config_16 gService;
// There is room for 256 sectors, so the row that passes 256 gives a buffer of honest size and is
// refused for the count alone.
std::vector<QX_U8> gBig(QX_SSD_CONFIG_SIZE(256), 0);
QX_U8 gDone;
SMART_ARRAY gSmart;
std::vector<QX_U8> gRegs(sizeof(ATA_REGS), 0);
std::vector<QX_U8> gScsi(sizeof(SCSI_PASS) + 36, 0);
std::vector<QX_U8> gCommon(sizeof(Pass_Through_Cmd), 0);

QX_U8 diag(QX_U8 adapter, QX_U8 protocol, QX_U16 size, PassThrough_Config_16* p = &gService) {
  return QX_SSD_Diagnostic(adapter, 0x0102, 0x10, protocol, 0, size, p, &gDone);
}
QX_U8 microcode(QX_U8 adapter, const char* file = "/images/ssd.bin") {
  return QX_Download_SSD_Microcode_Progress(adapter, 0x0102, file, nullptr, nullptr);
}
// The script is captured by value because the lambda outlives this call. A failed ASSERT leaves
// only the lambda, so the row's call still runs afterwards.
auto script(qxsim::DiagnosticScript s) {
  return [s](qxtest::EmulatedMachine&, qxsim::Adapter& a) {
    ASSERT_TRUE(qxsim::scriptDiagnostic(a, 0x0102, s));
  };
}
// The forced status answers one subcommand, and the command still counts in the log. Overriding
// 0x02 stops a diagnostic after one command, while 0x01 stops it after two.
auto override(uint8_t group, uint8_t sub) {
  return [group, sub](qxtest::EmulatedMachine&, qxsim::Adapter& a) { a.overrideStatus(group, sub, 0x3B); };
}
// The image is made when the case runs: the table is built at start-up by every test process.
auto imageFile(std::string magic, size_t fill) {
  return [magic, fill](qxtest::EmulatedMachine& m, qxsim::Adapter&) {
    // The file's size is the magic's eight characters plus fill, so a fill of QX_SSD_MICROCODE_MAX
    // - 7 is one byte too long and - 8 fits exactly.
    m.platform().writeFile("/images/ssd.bin", magic + std::string(fill, 'x'));
  };
}

// The command counts trace how far each call gets. A diagnostic run takes two commands, so a disk
// that stays busy for three tries shows six. The largest image goes out in 1024 commands, which is
// 32 KiB each.
const StatusRow kStatusRows[] = {
    {"CommonWithoutAdapter",
     {},
     [] { return QX_PassThrough_Common(2, reinterpret_cast<PPass_Through_Cmd>(gCommon.data())); },
     QX_STATUS_NO_ADAPTER,
     0},
    {"AtaWithoutAdapter",
     {},
     [] { return QX_PassThrough_ATA(2, reinterpret_cast<PATA_REGS>(gRegs.data()), 0x0102); },
     QX_STATUS_NO_ADAPTER,
     0},
    {"ScsiWithoutAdapter",
     {},
     [] { return QX_PassThrough_SCSI(2, 0x0102, reinterpret_cast<PSCSI_PASS>(gScsi.data())); },
     QX_STATUS_NO_ADAPTER,
     0},
    {"DiagnosticWithoutAdapter", {}, [] { return diag(2, 7, 0); }, QX_STATUS_NO_ADAPTER, 0},
    {"SmartReadDataWithoutAdapter",
     {},
     [] { return QX_SSD_SmartReadData(2, 0x0102, &gService); },
     QX_STATUS_NO_ADAPTER,
     0},
    {"MicrocodeWithoutAdapter", {}, [] { return microcode(2); }, QX_STATUS_NO_ADAPTER, 0},
    {"SmartInfoWithoutAdapter",
     {},
     [] { return QX_PD_GET_SMART_INFO(2, 0x0102, 30, &gSmart); },
     QX_STATUS_NO_ADAPTER,
     0},
    {"ScsiWithoutTheFeature",
     {},
     [] { return QX_PassThrough_SCSI(1, 0x0102, reinterpret_cast<PSCSI_PASS>(gScsi.data())); },
     QX_STATUS_NOT_SUPPORTED,
     0},
    {"SmartInfoWithoutEitherPassThrough",
     {},
     [] { return QX_PD_GET_SMART_INFO(1, 0x0102, 30, &gSmart); },
     QX_STATUS_NOT_SUPPORTED,
     0},
    {"SmartInfoWithoutMemory",
     {},
     [] {
       auto& allocate = qx::inter_SmartAllocator();
       const auto previous = allocate;
       // The hook is a reference to the library's own allocator, so this assignment changes it for
       // the whole process until it is put back.
       allocate = [](size_t) -> void* { return nullptr; };
       const QX_U8 status = QX_PD_GET_SMART_INFO(0, 0x0102, 30, &gSmart);
       // Restored before returning, or later rows would run without memory too.
       allocate = previous;
       return status;
     },
     QX_STATUS_NO_MEMORY_REQUEST,
     1},
    {"DiagnosticCommandPhase", override(QX_CDB_SSD, 0x02), [] { return diag(0, 7, 0); },
     QX_STATUS_SSD_COMMAND_PHASE, 1},
    {"DiagnosticDataPhase", override(QX_CDB_SSD, 0x01), [] { return diag(0, 13, 1); },
     QX_STATUS_SSD_DATA_PHASE, 2},
    {"DiagnosticStatusPhase", override(QX_CDB_SSD, 0x01), [] { return diag(0, 7, 0); },
     QX_STATUS_SSD_STATUS_PHASE, 2},
    {"DiagnosticBusyThrice", script({3, 0, 0, 0}), [] { return diag(0, 7, 0); }, QX_STATUS_SSD_BUSY, 6},
    {"DiagnosticFailed", script({0, 2, 0, 7}), [] { return diag(0, 7, 0); }, QX_STATUS_SSD_FAILED, 2},
    {"DiagnosticUnknownState", script({0, 3, 0, 0}), [] { return diag(0, 7, 0); }, QX_STATUS_SSD_FAILED, 2},
    {"DiagnosticDataPhaseOfNoSectors", {}, [] { return diag(0, 11, 0); }, QX_STATUS_INVALID_PARAMETER, 0},
    {"DiagnosticDataPhaseAbove255",
     {},
     [] { return diag(0, 11, 256, reinterpret_cast<PassThrough_Config_16*>(gBig.data())); },
     QX_STATUS_INVALID_PARAMETER,
     0},
    {"MicrocodeFileMissing",
     {},
     [] { return microcode(0, "/images/none.bin"); },
     QX_STATUS_MICROCODE_OPEN,
     0},
    {"MicrocodeMagicWrong", imageFile("KORVIMGf", 600), [] { return microcode(0); },
     QX_STATUS_MICROCODE_INVALID, 0},
    {"MicrocodeAbove32MiB", imageFile("KORVIMGF", QX_SSD_MICROCODE_MAX - 7), [] { return microcode(0); },
     QX_STATUS_MICROCODE_INVALID, 0},
    {"MicrocodeOf32MiBIsTaken", imageFile("KORVIMGF", QX_SSD_MICROCODE_MAX - 8), [] { return microcode(0); },
     QX_STATUS_SUCCESS, 1024},
};
// Test names may hold only letters, digits and underscores and must be unique, so the row names
// follow the same rule.
INSTANTIATE_TEST_SUITE_P(Statuses, PassThroughStatus, ::testing::ValuesIn(kStatusRows),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace passthrough_test
