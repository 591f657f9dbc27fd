// SMART information: the probe and the form it chooses, the exact commands
// in either form, the decoding with the two name tables (a golden table of
// every ID), thresholds, the cap, and the failures; against emulated disks
// whose RETURN STATUS and HD_SMART_STATUS report one fact.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <qxapi/qxapi.h>

#include <qxsim/ata_disk.h>
#include <qxsim/status.h>

#include "interface/smartInternal.h"
#include "interface/smartNames.h"
#include "support/storage_fixture.h"

namespace smart_test {
namespace {

using Bytes = std::vector<QX_U8>;
// Disk IDs that build() gives to one disk of each kind. The tests also expect them in byte 3 of
// the pass-through CDB.
constexpr QX_U16 kHdd = 4, kSsd = 5, kSas = 6;

// The name tables as given, transcribed from the table of attribute names; every ID not listed is
// "Unknown". Names longer than 31 characters appear as reported (cut).
const std::map<int, std::string> kHddNames = {
    {0, "Invalid            "},      {1, "Read Error Rate    "},     {2, "Throughput         "},
    {3, "Spin-Up Time       "},      {4, "Start/Stop Count   "},     {5, "Reallocated Sectors "},
    {6, "Read channel margin"},      {7, "Seek Error Rate    "},     {8, "Seek timer          "},
    {9, "Power-On Hours Count"},     {10, "Spin Retry Count    "},   {11, "Calibration retry   "},
    {12, "Power Cycle Count   "},    {13, "Soft read error rate"},   {180, "Used Reserved Block(Total)"},
    {181, "Invalid              "},  {182, "Invalid              "}, {183, "SATA Downshift Error"},
    {184, "End-to-End error    "},   {185, "Head Stability      "},  {186, "OpVibration Detection"},
    {187, "Reported Uncorrectable"}, {188, "Command Timeout      "}, {189, "High Fly Writes      "},
    {190, "Temperature Diff     "},  {191, "G-sense error rate  "},  {192, "Power-off retract   "},
    {193, "Load/Unload cycle   "},   {194, "HDA temperature     "},  {195, "ECC recovered       "},
    {196, "Reallocation count  "},   {197, "Current pending     "},  {198, "Offline scan wrong  "},
    {199, "UDMA CRC error rate "},   {200, "Write error rate    "},  {201, "Soft read error rate"},
    {202, "Address Mark errors"},    {203, "Run out cancel      "},  {204, "Soft ECC correction  "},
    {205, "Thermal asperity rate"},  {206, "Flying height        "}, {207, "Spin high current    "},
    {208, "Spin buzz            "},  {209, "Offline seek        "},  {210, "Vibration During Write"},
    {211, "Vibration During Write"}, {212, "Shock During Write"},    {220, "Disk shift          "},
    {221, "G-sense error rate  "},   {222, "Loaded hours        "},  {223, "Load/unload retry   "},
    {224, "Load friction       "},   {225, "Load/Unload cycle   "},  {226, "Load-in time        "},
    {227, "Torque amplification"},   {228, "Power-off retract   "},  {229, "Invalid             "},
    {230, "GMR head amplitude  "},   {231, "Temperature         "},  {232, "Endurance Remaining "},
    {233, "Power-On Hours"},         {240, "Head flying hours   "},  {241, "Total LBAs Written  "},
    {242, "Total LBAs Read     "},   {243, "Invalid             "},  {244, "Invalid             "},
    {245, "Invalid             "},   {246, "Invalid             "},  {247, "Invalid             "},
    {248, "Invalid             "},   {249, "Invalid             "},  {250, "Read error retry rate"},
    {251, "Invalid             "},   {252, "Invalid             "},  {253, "Invalid             "},
    {254, "Free Fall Protection"},
};
// The trailing spaces belong to the names and are compared. ID 184 fills all 31 characters that
// fit before the terminator. Some IDs read differently from the HDD table, such as 194, and some
// appear only here, such as 234.
const std::map<int, std::string> kSsdNames = {
    {0, "Invalid            "},
    {1, "Read Error Rate    "},
    {2, "Throughput         "},
    {3, "Spin-Up Time       "},
    {4, "Start/Stop Count   "},
    {5, "Reallocated Sectors "},
    {6, "Read channel margin"},
    {7, "Seek Error Rate    "},
    {8, "Seek timer          "},
    {9, "Power-On Hours Count"},
    {10, "Spin Retry Count    "},
    {11, "Calibration retry   "},
    {12, "Power Cycle Count   "},
    {13, "Soft read error rate"},
    {170, "Grown Bad Blocks"},
    {171, "Program Fail Count(Total)"},
    {172, "Erase Fail Count(Total)"},
    {173, "Average Program/Erase Count"},
    {174, "Unexpected Power Loss Count"},
    {175, "Program Fail Count(Worst)"},
    {176, "Erase Fail Count(Worst)"},
    {177, "Wear Leveling Count"},
    {178, "Used Reserved Blocks(Worst)"},
    {179, "Used Reserved Blocks(Total)"},
    {180, "Unused Reserved Block"},
    {181, "Program Fail Count (Total)"},
    {182, "Erase Fail Count (Total)"},
    {183, "Runtime Bad Block (Total)"},
    {184, "End-to-End Data Errors Correcte"},
    {185, "Head Stability      "},
    {186, "OpVibration Detection"},
    {187, "Uncorrectable Error Count"},
    {188, "Command Timeout      "},
    {189, "High Fly Writes      "},
    {190, "Airflow Temperature"},
    {191, "G-sense error rate  "},
    {192, "Unsafe Shutdown Count"},
    {193, "Load/Unload cycle   "},
    {194, "SSD Temperature     "},
    {195, "ECC Error Rate"},
    {196, "Reallocation count  "},
    {197, "Current Pending Sector Count"},
    {198, "Uncorrectable Sector Count"},
    {199, "CRC Error Count"},
    {200, "Write error rate    "},
    {201, "Soft read error rate"},
    {202, "Address Mark errors"},
    {203, "Run out cancel      "},
    {204, "Soft ECC correction  "},
    {205, "Thermal asperity rate"},
    {206, "Flying height        "},
    {207, "Spin high current    "},
    {208, "Spin buzz            "},
    {209, "Offline seek        "},
    {210, "Vibration During Write"},
    {211, "Vibration During Write"},
    {212, "Shock During Write"},
    {220, "Disk shift          "},
    {221, "G-sense error rate  "},
    {222, "Loaded hours        "},
    {223, "Load/unload retry   "},
    {224, "Load friction       "},
    {225, "Load/Unload cycle   "},
    {226, "Load-in time        "},
    {227, "Torque amplification"},
    {228, "Power-off retract   "},
    {229, "Invalid             "},
    {230, "GMR head amplitude  "},
    {231, "Vendor Specific"},
    {232, "Available Reserved Space"},
    {233, "NAND GB written"},
    {234, "Vendor Specific"},
    {235, "POR Recovery Count"},
    {240, "Head flying hours   "},
    {241, "Total Host Written  "},
    {242, "Total Host Read     "},
    {243, "Invalid             "},
    {244, "Invalid             "},
    {245, "Invalid             "},
    {246, "Invalid             "},
    {247, "Invalid             "},
    {248, "Invalid             "},
    {249, "Invalid             "},
    {250, "Read error retry rate"},
    {251, "Invalid             "},
    {252, "Invalid             "},
    {253, "Invalid             "},
    {254, "Free Fall Protection"},
};

TEST(SmartNames, GoldenTableOfEveryIdInBothTables) {
  // The counter is an int because an 8-bit one would wrap before reaching 256 and never end the
  // loop.
  for (int id = 0; id < 256; ++id) {
    SCOPED_TRACE(id);
    for (bool ssd : {false, true}) {
      const auto& golden = ssd ? kSsdNames : kHddNames;
      const auto g = golden.find(id);
      // An ID missing from the golden table must come out as "Unknown", so a name the library adds
      // without an entry here fails the test. ID 255 is in neither table.
      const std::string expected = g == golden.end() ? "Unknown" : g->second;
      EXPECT_EQ(std::string(qx::inter_SmartAttributeName(static_cast<QX_U8>(id), ssd)), expected)
          << (ssd ? "SSD" : "HDD");
    }
  }
}

// A SMART data sector with attributes @ids (value 100 - index, raw = id), and a thresholds sector.
Bytes dataSector(const std::vector<QX_U8>& ids) {
  // A 2-byte header, then 12-byte entries: ID, two flag bytes, current value, worst value, six raw
  // bytes and one unused byte. Entry 2 starts at byte 2 + 12 * 2 = 26.
  Bytes s(512, 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    QX_U8* e = s.data() + 2 + 12 * i;
    e[0] = ids[i];
    e[1] = 0x33;
    e[2] = 0x01;
    e[3] = static_cast<QX_U8>(100 - i);
    e[4] = static_cast<QX_U8>(90 - i);
    e[5] = ids[i];
    // The last of the six raw bytes, set so that a copy that stops short is noticed.
    e[10] = 0xAB;
  }
  return s;
}
// Thresholds use the same 12-byte spacing after the same 2-byte header, but only the ID and the
// limit are filled in.
Bytes thresholdSector(const std::vector<std::pair<QX_U8, QX_U8>>& entries) {
  Bytes s(512, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    s[2 + 12 * i] = entries[i].first;
    s[3 + 12 * i] = entries[i].second;
  }
  return s;
}

// Feeds hand-made sectors straight to the decoder, without a disk or an adapter.
TEST(SmartDecoding, EntriesKeepTheDisksOrderAndTheCapHolds) {
  SMART_ARRAY a{};
  // Thirteen entries, of which the second has ID 0 and marks an empty slot. It is skipped, which
  // leaves twelve attributes.
  const Bytes data = dataSector({1, 0, 194, 100, 234, 236, 9, 12, 5, 3, 4, 7, 8});
  // The cap counts the attributes stored, not the slots read: five are kept although the fifth,
  // 236, stands in the sixth slot.
  qx::inn_fill_smart_attribute(data.data(), 5, &a, false);
  ASSERT_EQ(a.count, 5);
  const QX_U8 ids[] = {1, 194, 100, 234, 236};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.info[i].Id, ids[i]);
  EXPECT_STREQ(reinterpret_cast<const char*>(a.info[1].AttributeName), "HDA temperature     ");
  EXPECT_STREQ(reinterpret_cast<const char*>(a.info[2].AttributeName), "Unknown");
  EXPECT_STREQ(reinterpret_cast<const char*>(a.info[3].AttributeName), "Unknown");
  EXPECT_EQ(a.info[1].StatusFlags1, 0x33);
  EXPECT_EQ(a.info[1].StatusFlags2, 0x01);
  // ID 194 sits in slot 2 of the sector but becomes info[1]. Its values come from the slot: 100 -
  // 2 = 98 and 90 - 2 = 88.
  EXPECT_EQ(a.info[1].CurrentValue, 98);
  EXPECT_EQ(a.info[1].WorstValue, 88);
  EXPECT_EQ(Bytes(a.info[1].RawValue, a.info[1].RawValue + 6), (Bytes{194, 0, 0, 0, 0, 0xAB}));
  // The data sector holds no thresholds; they stay 0 until the second sector is decoded.
  EXPECT_EQ(a.info[1].ThresholdValue, 0);

  SMART_ARRAY s{};
  // The same sector with room to spare and the SSD table: all twelve attributes fit, and 234 now
  // has a name.
  qx::inn_fill_smart_attribute(data.data(), 30, &s, true);
  EXPECT_EQ(s.count, 12);
  EXPECT_STREQ(reinterpret_cast<const char*>(s.info[1].AttributeName), "SSD Temperature     ");
  EXPECT_STREQ(reinterpret_cast<const char*>(s.info[3].AttributeName), "Vendor Specific");
  EXPECT_STREQ(reinterpret_cast<const char*>(s.info[4].AttributeName), "Unknown");
  // The last byte of the name field must be the terminator, also for names that were cut.
  for (int i = 0; i < s.count; ++i) EXPECT_EQ(s.info[i].AttributeName[31], 0);

  // Thresholds: by ID; one for an ID without an attribute changes nothing.
  qx::inn_fill_smart_threshold(thresholdSector({{194, 45}, {77, 9}, {1, 6}}).data(), &s);
  EXPECT_EQ(s.info[0].ThresholdValue, 6);
  EXPECT_EQ(s.info[1].ThresholdValue, 45);
  for (int i = 2; i < s.count; ++i) EXPECT_EQ(s.info[i].ThresholdValue, 0) << i;
}

// An adapter with one disk of each kind. The tests call the public SMART function, then compare
// what it returned with the emulated disk and what it sent with the adapter's command log.
class Smart : public qxtest::StorageTest {
 protected:
  // The two flags decide which forms of pass-through the adapter offers. With both on, the library
  // tries the SCSI form first and falls back to the register form. The features and disks are set
  // up before start(), so the library begins with the finished configuration.
  void build(bool ata, bool scsi) {
    qxsim::AdapterDescription d;
    if (ata) d.advancedFeatures |= QX_ADV_ATA_PASSTHROUGH;
    if (scsi) d.advancedFeatures2 |= QX_ADV2_SCSI_PASSTHROUGH;
    add(d);
    storage().addDisk(disk(kHdd, 1000000));
    qxsim::Disk ssd = disk(kSsd, 1000000);
    // This is what gets the disk its names from the SSD table.
    ssd.ssdType = 1;
    storage().addDisk(ssd);
    qxsim::Disk sas = disk(kSas, 1000000);
    sas.devType = qxsim::kDevSasDisk;
    storage().addDisk(sas);
    start();
  }
  // Keeps only the pass-through commands, in the order sent, so that other management commands,
  // such as the listing in firmwareFlag(), do not upset the counts.
  std::vector<qxsim::LoggedCommand> passLog() {
    std::vector<qxsim::LoggedCommand> out;
    for (const auto& c : a().commandLog())
      if (c.cdb[0] == QX_CDB_PASSTHROUGH) out.push_back(c);
    return out;
  }
  // The firmware's own verdict on the disk, read by a different call from the SMART data, so that
  // the two can be compared. A disk missing from the list is a failure and not a quiet "no".
  bool firmwareFlag(QX_U16 id) {
    const auto l = qxtest::listOnce<HD_SMART_STATUS>(QX_PD_GetSmartStatus, 0, 8);
    EXPECT_EQ(l.status, 0);
    for (const auto& r : l.records)
      if (r.HDID == id) return r.SmartThresholdExceeded != 0;
    ADD_FAILURE() << "disk " << id << " not listed";
    return false;
  }
};

// b must hold at least n bytes, because the iterator would otherwise run past its end.
Bytes first(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

TEST_F(Smart, ScsiFormSendsItsFourCommands) {
  build(true, true);
  SMART_ARRAY s;
  // Filled with a pattern so that the status, the count and each field compared below must have
  // been written by the library.
  std::memset(&s, 0xEE, sizeof s);
  ASSERT_EQ(QX_PD_GET_SMART_INFO(0, kHdd, 30, &s), 0);
  EXPECT_EQ(s.status, QX_SMART_STATUS_GOOD);
  EXPECT_EQ(s.count, 30);
  const auto log = passLog();
  ASSERT_EQ(log.size(), 4u);
  // The sequence is RETURN STATUS as the probe, ENABLE, READ DATA and READ THRESHOLDS. The counts
  // are sectors to read, so only the last two carry data back.
  const QX_U8 subs[] = {0xDA, 0xD8, 0xD0, 0xD1}, counts[] = {0, 0, 1, 1};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Byte 1 of the CDB tells the forms apart: 0x01 for SCSI, 0x00 for registers. Byte 3 is the
    // disk.
    EXPECT_EQ(log[i].cdb, (std::array<uint8_t, 16>{0xFB, 0x01, 0x00, kHdd}));
    // A 56-byte header plus the sectors: 56 bytes for the first two commands, 568 for the two
    // reads.
    EXPECT_EQ(log[i].length, 56u + 512u * counts[i]);
    // The first twelve bytes are the ATA pass-through CDB with the SMART signature 0x4F, 0xC2 and
    // the opcode 0xB0. Further on stands the data length, low byte first: one sector is 512 =
    // 0x0200, so its high byte is the count times 2.
    EXPECT_EQ(
        first(log[i].dataSent, 24),
        (Bytes{0xA1, 0x08, 0x0D, subs[i], counts[i], 0x00, 0x4F, 0xC2, 0x00,
               0xB0, 0x00, 0x08, 0,       0,         0,    0,    0x00, static_cast<QX_U8>(counts[i] * 2),
               0x00, 12,   0xFF, 0xFF,    0xFF,      0xFF}));
  }
  // What the disk holds, decoded: names, values, thresholds.
  const auto tables = qxsim::smartTables(a(), kHdd);
  ASSERT_TRUE(tables);
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    // The emulated disk keeps an attribute and its threshold at the same index, and none of its 30
    // slots is empty, so the decoded entries line up with the tables one to one.
    const SMART_ATTRIBUTE& at = tables->attributes[i];
    EXPECT_EQ(s.info[i].Id, at.Id);
    EXPECT_STREQ(reinterpret_cast<const char*>(s.info[i].AttributeName),
                 kHddNames.count(at.Id) ? kHddNames.at(at.Id).c_str() : "Unknown");
    EXPECT_EQ(s.info[i].CurrentValue, at.CurrentValue);
    EXPECT_EQ(0, std::memcmp(s.info[i].RawValue, at.RawValue, 6));
    EXPECT_EQ(s.info[i].ThresholdValue, tables->thresholds[i].ThresholdValue);
  }
}

// The same four commands as in the SCSI form, but given as ATA register values, which is what an
// adapter with only ATA pass-through accepts.
TEST_F(Smart, RegisterFormWithoutScsiPassThrough) {
  build(true, false);
  SMART_ARRAY s{};
  ASSERT_EQ(QX_PD_GET_SMART_INFO(0, kSsd, 30, &s), 0);
  EXPECT_EQ(s.status, QX_SMART_STATUS_GOOD);
  EXPECT_EQ(s.count, 30);
  const auto log = passLog();
  ASSERT_EQ(log.size(), 4u);
  const QX_U8 subs[] = {0xDA, 0xD8, 0xD0, 0xD1}, counts[] = {0, 0, 1, 1};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].cdb, (std::array<uint8_t, 16>{0xFB, 0x00, 0x00, kSsd}));
    // The header is 16 bytes here: 16 for the commands without data and 528 for the reads.
    EXPECT_EQ(log[i].length, 16u + 512u * counts[i]);
    // The sub-command and the sector count come first, then the signature 0x4F, 0xC2, the device
    // byte and the opcode 0xB0. The data length follows, low byte first as in the SCSI form.
    EXPECT_EQ(first(log[i].dataSent, 16), (Bytes{subs[i], counts[i], 0x00, 0x4F, 0xC2, 0xA0, 0xB0, 0, 0x00,
                                                 static_cast<QX_U8>(counts[i] * 2), 0, 0, 0, 0, 0, 0}));
  }
  // An SSD is named from the SSD table.
  auto temp = std::find_if(s.info, s.info + s.count, [](const SMART_INFO& i) { return i.Id == 194; });
  ASSERT_NE(temp, s.info + s.count);
  EXPECT_STREQ(reinterpret_cast<const char*>(temp->AttributeName), "SSD Temperature     ");
}

// A failing disk's F4/2C in the SCSI form is asked again in register form, whose answer is the status; an
// adapter without the register form keeps the SCSI form's answer.
TEST_F(Smart, ExceededThresholdIsProbedAgainInRegisterForm) {
  build(true, true);
  EXPECT_FALSE(firmwareFlag(kHdd));
  const auto tables = qxsim::smartTables(a(), kHdd);
  ASSERT_TRUE(tables);
  ASSERT_TRUE(qxsim::wearAttribute(a(), kHdd, 5, 30));  // threshold 36
  EXPECT_TRUE(firmwareFlag(kHdd));
  bool raised = false;
  for (const auto& e : a().events().drain())
    raised |= e.Event.EventID == (2u << 16 | 11u) && e.Event.DeviceID == kHdd;
  EXPECT_TRUE(raised) << "class 2 code 11";

  a().clearCommandLog();
  SMART_ARRAY s{};
  ASSERT_EQ(QX_PD_GET_SMART_INFO(0, kHdd, 30, &s), 0);
  EXPECT_EQ(s.status, QX_SMART_STATUS_EXCEEDED);
  auto log = passLog();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].cdb[1], 0x01) << "SCSI form first";
  EXPECT_EQ(log[0].dataSent.at(3), 0xDA);
  const QX_U8 subs[] = {0xDA, 0xD8, 0xD0, 0xD1};
  for (size_t i = 1; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].cdb[1], 0x00) << "register form from the second probe on";
    EXPECT_EQ(log[i].dataSent.at(0), subs[i - 1]);
  }
  auto worn = std::find_if(s.info, s.info + s.count, [](const SMART_INFO& i) { return i.Id == 5; });
  ASSERT_NE(worn, s.info + s.count);
  EXPECT_EQ(worn->CurrentValue, 30);
  EXPECT_EQ(worn->ThresholdValue, 36);

  // The register form's answer decides: a refused probe leaves no status and ends the read.
  a().clearCommandLog();
  a().overrideStatus(QX_CDB_PASSTHROUGH, 0x00, 0x25);
  SMART_ARRAY r{};
  EXPECT_EQ(QX_PD_GET_SMART_INFO(0, kHdd, 30, &r), 0x25);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(passLog().size(), 2u);

  // Only SCSI pass-through: the failing status reaches the caller all the same.
  QX_API_Finalize();
  qxsim::AdapterDescription d = a().description();
  d.advancedFeatures &= ~QX_ADV_ATA_PASSTHROUGH;
  a().setDescription(d);
  ASSERT_EQ(QX_API_Initialize(), 0);
  a().clearCommandLog();
  SMART_ARRAY t{};
  ASSERT_EQ(QX_PD_GET_SMART_INFO(0, kHdd, 30, &t), 0);
  EXPECT_EQ(t.status, QX_SMART_STATUS_EXCEEDED);
  log = passLog();
  EXPECT_EQ(log.size(), 4u);
  for (const auto& c : log) EXPECT_EQ(c.cdb[1], 0x01) << "no register-form command";
}

// Tables from a test: an attribute at its non-zero threshold is the fact both answers report.
TEST_F(Smart, TablesSetByATestDecideBothAnswers) {
  build(true, false);
  // The slots not set below have ID 0, which the decoder skips; that is why the count is 2.
  qxsim::SmartTables t;
  // A value of 50 against the threshold of 51 counts as exceeded, since values fall as a disk
  // wears. With 49 further down, the same value is good again.
  t.attributes[0] = SMART_ATTRIBUTE{1, 0, 0, 50, 50, {}, 0};
  t.attributes[1] = SMART_ATTRIBUTE{9, 0, 0, 0, 0, {}, 0};  // at a threshold of 0: no threshold
  t.thresholds[0] = SMART_THRESHOLD{1, 51, {}};
  t.thresholds[1] = SMART_THRESHOLD{9, 0, {}};
  ASSERT_TRUE(qxsim::setSmartTables(a(), kHdd, t));
  EXPECT_TRUE(firmwareFlag(kHdd));
  SMART_ARRAY s{};
  ASSERT_EQ(QX_PD_GET_SMART_INFO(0, kHdd, 30, &s), 0);
  EXPECT_EQ(s.status, QX_SMART_STATUS_EXCEEDED);
  EXPECT_EQ(s.count, 2);
  t.thresholds[0].ThresholdValue = 49;
  ASSERT_TRUE(qxsim::setSmartTables(a(), kHdd, t));
  EXPECT_FALSE(firmwareFlag(kHdd));
  // s still holds the exceeded status of the first read, so this also shows that the status is
  // written anew.
  ASSERT_EQ(QX_PD_GET_SMART_INFO(0, kHdd, 30, &s), 0);
  EXPECT_EQ(s.status, QX_SMART_STATUS_GOOD);
}

// The disk has 30 attributes. The cap cuts the list off in the disk's order and does not turn the
// read into an error.
TEST_F(Smart, CapOfFiveReportsTheFirstFive) {
  build(true, true);
  SMART_ARRAY s{};
  ASSERT_EQ(QX_PD_GET_SMART_INFO(0, kHdd, 5, &s), 0);
  EXPECT_EQ(s.count, 5);
  const auto tables = qxsim::smartTables(a(), kHdd);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.info[i].Id, tables->attributes[i].Id);
}

// Each failure of the SMART read: its status, what it leaves, and the commands sent.
TEST_F(Smart, Failures) {
  // The adapter offers neither form, so the request has to be refused before any command goes out.
  build(false, false);
  SMART_ARRAY s{};
  // Old values in the caller's structure must not survive a failed read.
  s.status = 0x4F;
  s.count = 3;
  EXPECT_EQ(QX_PD_GET_SMART_INFO(0, kHdd, 30, &s), QX_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(QX_PD_GET_SMART_INFO(1, kHdd, 30, &s), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(QX_PD_GET_SMART_INFO(0, kHdd, 30, nullptr), QX_STATUS_INVALID_PARAMETER);
  // Covers all three calls above: no form, no such adapter, and no output structure.
  EXPECT_TRUE(passLog().empty());
}

TEST_F(Smart, NoMemoryForTheCommandBuffer) {
  build(true, true);
  // A reference to the allocator the library itself uses, so the assignment below takes effect
  // inside the library.
  auto& allocate = qx::inter_SmartAllocator();
  const auto previous = allocate;
  allocate = [](size_t) -> void* { return nullptr; };
  SMART_ARRAY s{};
  EXPECT_EQ(QX_PD_GET_SMART_INFO(0, kHdd, 30, &s), QX_STATUS_NO_MEMORY_REQUEST);
  // Must be put back before the test ends, or every later SMART read in this process would run out
  // of memory.
  allocate = previous;
  EXPECT_EQ(s.status, QX_SMART_STATUS_GOOD) << "the probe had answered";
  EXPECT_EQ(s.count, 0);
  // The probe carries no data and got through while the allocator was failing, so it does not
  // depend on this buffer.
  EXPECT_EQ(passLog().size(), 1u) << "only the probe";
}

TEST_F(Smart, DiskWithSmartOffAbortsAndTheProbeFailsInBothForms) {
  build(true, true);
  // With SMART off the disk aborts SMART commands, including the probe's RETURN STATUS, and so
  // ENABLE is never reached.
  storage().updateDisk(kHdd, [](qxsim::Disk& d) { d.smartOn = false; });
  SMART_ARRAY s{};
  EXPECT_EQ(QX_PD_GET_SMART_INFO(0, kHdd, 30, &s), qxsim::kStatusAtaAbort);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.count, 0);
  const auto log = passLog();
  // One probe in each form, SCSI first, and nothing after them.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].cdb[1], 0x01);
  EXPECT_EQ(log[1].cdb[1], 0x00);
}

TEST_F(Smart, SasDiskOnAScsiOnlyAdapter) {
  build(false, true);
  SMART_ARRAY s{};
  // The SCSI form answers CHECK CONDITION; the register form is not there on this adapter.
  EXPECT_EQ(QX_PD_GET_SMART_INFO(0, kSas, 30, &s), qxsim::kStatusUnknownCommand);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.count, 0);
}

TEST_F(Smart, FailedDataReadEndsTheSequenceWithItsStatus) {
  build(true, true);
  SMART_ARRAY s{};
  int n = 0;
  // Takes over the SCSI form of the pass-through command. The register form is left alone, so a
  // wrong fallback would succeed or add to the log.
  a().registerCommand(QX_CDB_PASSTHROUGH, 0x01, [&n](qxsim::Adapter& ad, qxsim::Command& c) -> uint8_t {
    // The third command (READ DATA) fails; the probe and ENABLE answer as the disk would.
    if (++n == 3) return 0x3A;
    // Bytes 6 and 7 are where the command carries the signature. Returned unchanged it means a
    // healthy disk; 0xF4, 0x2C would mean a threshold exceeded.
    c.data[6] = 0x4F;
    c.data[7] = 0xC2;
    (void)ad;
    return 0;
  });
  EXPECT_EQ(QX_PD_GET_SMART_INFO(0, kHdd, 30, &s), 0x3A);
  // The status was known from the probe and is kept, while the count stays 0 because no attributes
  // were read.
  EXPECT_EQ(s.status, QX_SMART_STATUS_GOOD);
  EXPECT_EQ(s.count, 0);
  // READ THRESHOLDS is not sent once READ DATA has failed, nor is the sequence started again in
  // the register form.
  EXPECT_EQ(passLog().size(), 3u);
}

}  // namespace
}  // namespace smart_test
