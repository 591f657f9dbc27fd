// Fixed cases of the byte-order functions: 64-bit fields half by half, the
// adapter record's second feature word and the bytes it must leave alone,
// the request's entries, every disk-group slot whatever the count, and
// signed temperatures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <qxapi/endian.h>

#include "endian_support.h"
#include "field_table.h"

namespace qxtest::endian {
namespace {

// Each case ties a 64-bit field to the table row that converts it: function is the key findLayout
// looks up, offset counts from the start of that row's record, and name becomes the test's suffix.
struct SixtyFourBitCase {
  const char* name;
  const char* function;
  size_t offset;
};

void PrintTo(const SixtyFourBitCase& c, std::ostream* os) { *os << c.name; }

class SixtyFourBitField : public testing::TestWithParam<SixtyFourBitCase> {};

// The wire form is the low half, then the high half, each little-endian.
TEST_P(SixtyFourBitField, ReversesEachHalfWhereItStands) {
  // The lookup result is dereferenced at once, so each case must name a function that the table
  // holds.
  const RecordLayout& layout = *findLayout(GetParam().function);
  ExactBuffer record(layout.size);
  const uint8_t wire[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  std::memcpy(record.data() + GetParam().offset, wire, sizeof wire);

  layout.swap(record.data());

  const std::vector<uint8_t> bytes = record.bytes();
  // A reversal of all eight bytes would give 08 07 06 05 04 03 02 01; the expected bytes keep the
  // halves in place. The swap is called directly, not through wireToHost, so this order is
  // expected on either kind of host.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(GetParam().offset),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(GetParam().offset + 8)),
            (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05}));
}

// Read through the struct after the conversion a host needs, the wire bytes mean low 0x04030201, high
// 0x08070605.
TEST_P(SixtyFourBitField, ReadsAsLowThenHighHalfInHostOrder) {
  const RecordLayout& layout = *findLayout(GetParam().function);
  ExactBuffer record(layout.size);
  const uint8_t wire[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  std::memcpy(record.data() + GetParam().offset, wire, sizeof wire);

  // On a little-endian host this does nothing, and the test then checks that QX_U64 holds low
  // before high; on a big-endian host it checks the conversion as well.
  wireToHost(layout, record.data());

  QX_U64 value;
  std::memcpy(&value, record.data() + GetParam().offset, sizeof value);
  EXPECT_EQ(value.low, 0x04030201u);
  EXPECT_EQ(value.high, 0x08070605u);
}

// Offsets inside nested data are sums: the VDSlotSize case starts 31 * 8 = 248 bytes into its
// array, and the package case adds the position of Size within CreateOrModify_DG_Param to that of
// array.
INSTANTIATE_TEST_SUITE_P(
    Fields, SixtyFourBitField,
    testing::Values(
        SixtyFourBitCase{"HD_Info_Size", "SWAP_HD_INFO", offsetof(HD_Info, Size)},
        SixtyFourBitCase{"HD_FreeSpaceInfo_Size", "SWAP_HD_FREESPACEINFO", offsetof(HD_FreeSpaceInfo, Size)},
        SixtyFourBitCase{"BLOCK_INFO_StartLBA", "SWAP_BLOCK_INFO", offsetof(BLOCK_INFO, StartLBA)},
        SixtyFourBitCase{"LD_Info_Size", "SWAP_LD_INFO", offsetof(LD_Info, Size)},
        SixtyFourBitCase{"DG_Info_LastVDSlotSize", "SWAP_DG_INFO", offsetof(DG_Info, VDSlotSize) + 31 * 8},
        SixtyFourBitCase{"Cross_VD_Info_SSDEndLBA", "SWAP_CROSS_VD_INFO", offsetof(Cross_VD_Info, SSDEndLBA)},
        SixtyFourBitCase{"PackageVD_ArraySize", "SWAP_CREATE_PACKAGEVD_PARAM",
                         offsetof(Create_PackageVD_Param, array) + offsetof(CreateOrModify_DG_Param, Size)},
        SixtyFourBitCase{"RCT_Record_lba", "SWAP_RCT_RECORD", offsetof(RCT_Record, lba)},
        SixtyFourBitCase{"DBG_DATA_LBA", "SWAP_DBG_DATA", offsetof(DBG_DATA, LBA)},
        SixtyFourBitCase{"QX_BUFFER_DETAIL_Generation", "SWAP_QX_BUFFER_DETAIL",
                         offsetof(QX_BUFFER_DETAIL, Generation)}),
    [](const testing::TestParamInfo<SixtyFourBitCase>& p) { return std::string(p.param.name); });

TEST(SwapAdapterInfo, ConvertsTheSecondFeatureWord) {
  Adapter_Info info;
  std::memset(&info, 0, sizeof info);
  // The two named flags make up 0x6, and the extra bit makes the top byte non-zero too: on a
  // little-endian host 06 00 00 01 must become 01 00 00 06.
  info.AdvancedFeatures2 = QX_ADV2_PACKAGE_VD | QX_ADV2_SCSI_PASSTHROUGH | 0x01000000u;

  SWAP_ADAPTER_INFO(&info);

  uint8_t bytes[4];
  std::memcpy(bytes, reinterpret_cast<const uint8_t*>(&info) + offsetof(Adapter_Info, AdvancedFeatures2), 4);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), otherOrderBytes(0x01000006u, 32));
}

// Name, offset and size all come from the declaration, so a member that moves or grows is followed
// without editing the list. An added or removed member needs the list or the function's row
// changed.
#define QX_MEMBER(member) \
  Region { #member, offsetof(Adapter_Info, member), sizeof(Adapter_Info::member) }
struct Region {
  const char* name;
  size_t offset;
  size_t size;
};

// Every member of Adapter_Info outside the function's row, as declared.
const Region kAdapterInfoUntouched[] = {
    QX_MEMBER(Reserved1),           QX_MEMBER(PortCount),
    QX_MEMBER(PortSupportType),     QX_MEMBER(Features),
    QX_MEMBER(AlarmSupport),        QX_MEMBER(RevisionID),
    QX_MEMBER(MaxPDPerVD),          QX_MEMBER(MaxPDPerDG),
    QX_MEMBER(MaxVDPerDG),          QX_MEMBER(MaxParityDisks),
    QX_MEMBER(MaxDiskGroup),        QX_MEMBER(MaxTotalBlocks),
    QX_MEMBER(MaxBlockPerPD),       QX_MEMBER(MaxHD),
    QX_MEMBER(MaxExpander),         QX_MEMBER(MaxPM),
    QX_MEMBER(MaxLogicalDrive),     QX_MEMBER(WWN),
    QX_MEMBER(MaxAESPort),          QX_MEMBER(MaxTandrelHdd),
    QX_MEMBER(MaxSSDPerTandrel),    QX_MEMBER(MaxAESEntry),
    QX_MEMBER(MaxSSDSegment),       QX_MEMBER(Reserved3),
    QX_MEMBER(Reserved32),          QX_MEMBER(SerialNo),
    QX_MEMBER(PortSasAddress),      QX_MEMBER(MaxSpeed),
    QX_MEMBER(CurrentSpeed),        QX_MEMBER(MaxLinkWidth),
    QX_MEMBER(CurrentLinkWidth),    QX_MEMBER(img_health),
    QX_MEMBER(autoload_img_health), QX_MEMBER(boot_loader_img_health),
    QX_MEMBER(firmware_img_health), QX_MEMBER(boot_rom_img_health),
    QX_MEMBER(hba_info_img_health), QX_MEMBER(Reserved4),
    QX_MEMBER(ModelNumber),
};
#undef QX_MEMBER

TEST(SwapAdapterInfo, LeavesByteFieldsTextsAndAddressesAlone) {
  ExactBuffer record(sizeof(Adapter_Info));
  // Equal neighbours would hide a swapped pair; this filler starts 10, 17, 24, so a 16-bit or
  // 32-bit reversal within a listed member shows.
  fillDistinct(record.data(), record.size(), 9);
  const std::vector<uint8_t> before = record.bytes();

  SWAP_ADAPTER_INFO(reinterpret_cast<Adapter_Info*>(record.data()));

  const std::vector<uint8_t> after = record.bytes();
  for (const Region& r : kAdapterInfoUntouched)
    EXPECT_TRUE(std::equal(before.begin() + static_cast<std::ptrdiff_t>(r.offset),
                           before.begin() + static_cast<std::ptrdiff_t>(r.offset + r.size),
                           after.begin() + static_cast<std::ptrdiff_t>(r.offset)))
        << r.name << " changed";
}

// The list above and the function's row together name every byte of the record once.
TEST(SwapAdapterInfo, RowAndUntouchedMembersCoverTheRecord) {
  // One counter per byte. A final 0 means a byte that neither list names, such as padding or a new
  // member, and 2 means one named twice, so a member can't be left out of the check above without
  // this test failing.
  std::vector<int> uses(sizeof(Adapter_Info), 0);
  for (const Region& r : kAdapterInfoUntouched)
    for (size_t i = r.offset; i < r.offset + r.size; ++i) ++uses[i];
  for (const FlatField& f : flatten(*findLayout("SWAP_ADAPTER_INFO")))
    for (size_t i = f.offset; i < f.offset + f.bits / 8; ++i) ++uses[i];
  for (size_t i = 0; i < uses.size(); ++i) EXPECT_EQ(uses[i], 1) << "byte " << i;
}

TEST(SwapInfoRequest, ConvertsTheHeaderAndNotTheEntries) {
  constexpr size_t kEntries = 3;
  ExactBuffer request(sizeof(RequestHeader) + kEntries * sizeof(HD_Info));
  fillDistinct(request.data(), request.size(), 1);
  std::vector<uint8_t> want = request.bytes();
  // The expectation comes from SWAP_REQUESTHEADER itself, run on a copy. The test thus shows that
  // both functions treat the header alike and that the entries keep their filler, not that the
  // header conversion is right in itself.
  SWAP_REQUESTHEADER(reinterpret_cast<RequestHeader*>(want.data()));

  SWAP_INFO_REQUEST(reinterpret_cast<Info_Request*>(request.data()));

  EXPECT_EQ(request.bytes(), want);
}

// PDCount, VDSlotCount and SparePDCount 1 change nothing: every slot is a number of the record.
TEST(SwapDgInfo, ConvertsEverySlotWhateverTheCountsSay) {
  DG_Info info;
  std::memset(&info, 0, sizeof info);
  // A conversion that stopped at these counts would leave index 1 and up in host order.
  info.PDCount = 1;
  info.VDSlotCount = 1;
  info.SparePDCount = 1;
  for (unsigned i = 0; i < QX_DG_MAX_VD_SLOTS; ++i) {
    // Both halves differ from slot to slot, so mixed-up slots or halves show: slot 3 holds low
    // 0x10203043 and high 0x00000103.
    const QX_U64 size{0x10203040u + i, 0x00000100u + i};
    std::memcpy(reinterpret_cast<uint8_t*>(&info) + offsetof(DG_Info, VDSlotSize) + i * 8, &size,
                sizeof size);
    info.VDIDs[i] = static_cast<QX_U16>(0x0100 + i);
  }
  // The high byte tells the arrays apart: 0x01 for VDIDs, 0x02 for PDIDs and 0x03 for SparePDIDs,
  // while the low byte carries the index.
  for (unsigned i = 0; i < QX_DG_MAX_PD; ++i) info.PDIDs[i] = static_cast<QX_U16>(0x0200 + i);
  for (unsigned i = 0; i < QX_DG_MAX_SPARES; ++i) info.SparePDIDs[i] = static_cast<QX_U16>(0x0300 + i);

  SWAP_DG_INFO(&info);

  const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
  auto at = [&](size_t offset, size_t width) {
    return std::vector<uint8_t>(bytes + offset, bytes + offset + width);
  };
  for (unsigned i = 0; i < QX_DG_MAX_VD_SLOTS; ++i) {
    // The shift binds tighter than the |, so high lands in the upper 32 bits. For slot 3 on a
    // little-endian host the bytes are 10 20 30 43, then 00 00 01 03.
    EXPECT_EQ(at(offsetof(DG_Info, VDSlotSize) + i * 8, 8),
              otherOrderBytes(uint64_t{0x00000100u + i} << 32 | (0x10203040u + i), 64))
        << "VDSlotSize[" << i << "]";
    EXPECT_EQ(at(offsetof(DG_Info, VDIDs) + i * 2, 2), otherOrderBytes(0x0100 + i, 16))
        << "VDIDs[" << i << "]";
  }
  for (unsigned i = 0; i < QX_DG_MAX_PD; ++i)
    EXPECT_EQ(at(offsetof(DG_Info, PDIDs) + i * 2, 2), otherOrderBytes(0x0200 + i, 16))
        << "PDIDs[" << i << "]";
  for (unsigned i = 0; i < QX_DG_MAX_SPARES; ++i)
    EXPECT_EQ(at(offsetof(DG_Info, SparePDIDs) + i * 2, 2), otherOrderBytes(0x0300 + i, 16))
        << "SparePDIDs[" << i << "]";
  EXPECT_EQ(info.VDSlotCount, 1);
}

TEST(SwapTemperatures, SignedValuesConvertLikeUnsignedOnesAndComeBack) {
  Adapter_Sensor_Data sensor;
  std::memset(&sensor, 0, sizeof sensor);
  sensor.temperature1 = -12;
  BBU_Info bbu;
  std::memset(&bbu, 0, sizeof bbu);
  bbu.temperature = -300;

  SWAP_ADAPTER_SENSOR_DATA(&sensor);
  SWAP_BBU_INFO(&bbu);

  // No offset is added for the sensor record: temperature1 is taken to be at its very start.
  const auto* s = reinterpret_cast<const uint8_t*>(&sensor);
  const auto* b = reinterpret_cast<const uint8_t*>(&bbu) + offsetof(BBU_Info, temperature);
  // In 16 bits -12 is 0xFFF4 and -300 is 0xFED4, so a little-endian host must show FF F4 and FE
  // D4; the conversion moves bytes and does no arithmetic on the sign.
  EXPECT_EQ(std::vector<uint8_t>(s, s + 2), otherOrderBytes(static_cast<uint16_t>(-12), 16));
  EXPECT_EQ(std::vector<uint8_t>(b, b + 2), otherOrderBytes(static_cast<uint16_t>(-300), 16));

  SWAP_ADAPTER_SENSOR_DATA(&sensor);
  SWAP_BBU_INFO(&bbu);
  EXPECT_EQ(sensor.temperature1, -12);
  EXPECT_EQ(bbu.temperature, -300);
}

}  // namespace
}  // namespace qxtest::endian
