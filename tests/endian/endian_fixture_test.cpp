// Little-endian wire records kept as fixtures (tests/endian/fixtures, written
// by qx_endian_fixture_dump): the record built here from the values the
// fixture holds, in host order, turned into the wire form equals the fixture
// byte for byte; and the fixture turned into host order reads back those
// values through the struct. On a big-endian host both go through the SWAP
// functions; on a little-endian host the wire form is the host's own.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <qxapi/endian.h>

#include "endian_support.h"
#include "field_table.h"
#include "hex_fixture.h"

namespace qxtest::endian {
namespace {

// Fills the field with text padded by zeros. Text as long as the field leaves no terminator, and
// longer text is cut at size.
void putText(QX_U8* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  std::memcpy(field, text, std::min(size, std::strlen(text)));
}

// Builds one end of a link. The zero fill covers SAS_Address, which callers set afterwards where
// they need it, and the unused PhyID entries; PhyCnt comes from the list, which must fit in PhyID.
Link_Endpoint endpoint(QX_U16 id, QX_U8 type, std::vector<QX_U8> phys, QX_U16 enclosure) {
  Link_Endpoint e;
  std::memset(&e, 0, sizeof e);
  e.DevID = id;
  e.DevType = type;
  e.PhyCnt = static_cast<QX_U8>(phys.size());
  for (size_t i = 0; i < phys.size(); ++i) e.PhyID[i] = phys[i];
  e.EnclosureID = enclosure;
  return e;
}

// Copies the object's bytes as they lie in memory, padding included. Each builder therefore zeroes
// its struct first: stray bytes would fail the whole-record comparisons.
template <typename Record>
std::vector<uint8_t> bytesOf(const Record& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return {p, p + sizeof r};
}

// The emulator's default adapter.
std::vector<uint8_t> adapterInfo() {
  Adapter_Info a;
  std::memset(&a, 0, sizeof a);
  a.DriverVersion = Version_Info{5, 0, 0, 13};
  a.BIOSVersion = Version_Info_CIM{5, 0, 2, 1};
  a.FirmwareVersion = Version_Info_CIM{5, 0, 2, 7};
  a.BootLoaderVersion = Version_Info_CIM{5, 0, 1, 2};
  a.SystemIOBusNumber = 2;
  a.SlotNumber = 0;
  a.InterruptLevel = 16;
  a.InterruptVector = 0;
  a.VenID = 0x1E2C;
  a.SubVenID = 0x1E2C;
  a.DevID = 0x7380;
  a.SubDevID = 0x0001;
  a.PortCount = 8;
  a.PortSupportType = 3;
  a.Features = QX_FEATURE_SPARE;
  a.AlarmSupport = 1;
  a.RevisionID = 1;
  a.MaxPDPerVD = 32;
  a.StripeSizeSupported = 0x00FE;
  // These five flags together are the 0x60002009 that readBackAdapterInfo expects.
  a.AdvancedFeatures = QX_ADV_EVENT_SENSE | QX_ADV_BBU | QX_ADV_TIME_SYNC | QX_ADV_REGISTER | QX_ADV_OEM_DATA;
  a.MaxPDPerDG = 32;
  a.MaxVDPerDG = 16;
  a.MaxParityDisks = 2;
  a.MaxDiskGroup = 16;
  a.MaxTotalBlocks = 128;
  a.MaxBlockPerPD = 16;
  a.MaxHD = 32;
  a.MaxExpander = 4;
  a.MaxPM = 0;
  a.MaxLogicalDrive = 32;
  a.LogicalDriverMode = 0x00BF;
  const QX_U8 wwn[8] = {0x50, 0x01, 0xE2, 0xC0, 0x00, 0x00, 0x00, 0x01};
  std::memcpy(a.WWN, wwn, sizeof wwn);
  a.MaxHD_Ext = 32;
  a.MaxBufferSize = 64;
  a.MaxTotalBlocks_V2 = 512;
  // Zero looks the same in both byte orders, so this fixture can't show whether this word is
  // converted.
  a.AdvancedFeatures2 = 0;
  putText(a.SerialNo, sizeof a.SerialNo, "QX7380A0000001");
  // Port addresses repeat the WWN except for the last byte, 01 for port 0 up to 08 for port 7.
  // They are byte arrays and stay in this order on the wire.
  for (unsigned port = 0; port < 8; ++port) {
    std::memcpy(&a.PortSasAddress[port][0], wwn, sizeof wwn);
    a.PortSasAddress[port][7] = static_cast<QX_U8>(1 + port);
  }
  a.MaxSpeed = 3;
  a.CurrentSpeed = 3;
  a.MaxLinkWidth = 8;
  a.CurrentLinkWidth = 8;
  a.img_health = a.autoload_img_health = a.boot_loader_img_health = 1;
  a.firmware_img_health = a.boot_rom_img_health = a.hba_info_img_health = 1;
  putText(a.ModelNumber, sizeof a.ModelNumber, "QX-7380-8i");
  return bytesOf(a);
}

// Expected values are literals, not the builder's constants, so a flag constant that changes its
// value shows here even when builder and record agree with each other.
void readBackAdapterInfo(const void* record) {
  const auto& a = *static_cast<const Adapter_Info*>(record);
  EXPECT_EQ(a.DriverVersion.VerBuild, 13u);
  EXPECT_EQ(a.FirmwareVersion.BuildNumber, 7);
  EXPECT_EQ(a.VenID, 0x1E2C);
  EXPECT_EQ(a.DevID, 0x7380);
  EXPECT_EQ(a.AdvancedFeatures, 0x60002009u);
  EXPECT_EQ(a.MaxTotalBlocks_V2, 512);
}

// Disk 0x40 of the example storage: a SAS disk on PHY 0 of expander 0x20, in enclosure 0x30, with its
// WWN and the SAS address of its port A.
std::vector<uint8_t> hdInfo() {
  HD_Info d;
  std::memset(&d, 0, sizeof d);
  d.Link.Parent = endpoint(0x20, 3, {0}, 0xFFFF);
  d.Link.Self = endpoint(0x40, 5, {0}, 0x30);
  const QX_U8 sas[8] = {0x50, 0x00, 0xC5, 0x00, 0x00, 0x49, 0x01, 0x01};
  std::memcpy(d.Link.Self.SAS_Address, sas, sizeof sas);
  const QX_U8 wwn[8] = {0x50, 0x00, 0xC5, 0x00, 0x00, 0x49, 0x01, 0x00};
  std::memcpy(d.WWN, wwn, sizeof wwn);
  d.InitStatus = 1;
  d.PIOMode = 4;
  d.MDMAMode = 2;
  d.UDMAMode = 6;
  d.ConnectionType = QX_CONN_EXPANDER;
  putText(d.Model, sizeof d.Model, "QXD-4000");
  putText(d.SerialNo, sizeof d.SerialNo, "QXS490100");
  putText(d.FWVersion, sizeof d.FWVersion, "FW01");
  // The size needs more than 32 bits, so both halves matter: 1 * 4294967296 + 3519069872 =
  // 7814037168.
  d.Size = QX_U64{0xD1C0BEB0u, 0x00000001u};  // 7814037168 sectors
  d.CurrentUDMAMode = 6;
  d.BlockSize = 512;
  d.SesDeviceType = 0x17;
  d.Media_Rotation_Rate = 7200;
  return bytesOf(d);
}

void readBackHdInfo(const void* record) {
  const auto& d = *static_cast<const HD_Info*>(record);
  EXPECT_EQ(d.Link.Parent.DevID, 0x20);
  EXPECT_EQ(d.Link.Self.DevID, 0x40);
  EXPECT_EQ(d.Link.Self.EnclosureID, 0x30);
  EXPECT_EQ(d.Size.low, 0xD1C0BEB0u);
  EXPECT_EQ(d.Size.high, 1u);
  EXPECT_EQ(d.BlockSize, 512u);
  EXPECT_EQ(d.Media_Rotation_Rate, 7200);
}

// VD 0 of the example storage: RAID 5 "data" over blocks 0 to 3.
std::vector<uint8_t> ldInfo() {
  LD_Info v;
  std::memset(&v, 0, sizeof v);
  v.ID = 0;
  v.StripeBlockSize = 128;
  v.RaidMode = 0x05;
  v.HDCount = 4;
  v.CacheMode = 0x01;
  for (unsigned i = 0; i < 8; ++i) v.LD_GUID[i] = static_cast<QX_U8>(0xA0 + i);
  v.SectorCoefficient = 1;
  v.BlkCount = 4;
  v.DGID = 0;
  // Four blocks less one for parity leave three for data: 3 * 1999997952 = 5999993856, which is
  // 4294967296 + 0x65A0A400.
  v.Size = QX_U64{0x65A0A400u, 0x00000001u};  // 3 x (2000000000 - 2048) sectors
  putText(v.Name, sizeof v.Name, "data");
  // Slots past the four blocks hold 0x00FF, which is FF 00 on the wire, so unused slots also show
  // whether they were converted; readBackLdInfo looks at slot 127 for this.
  for (unsigned i = 0; i < QX_LD_MAX_BLOCKS; ++i) v.BlockIDs[i] = i < 4 ? static_cast<QX_U16>(i) : 0x00FF;
  v.NumParityDisk = 1;
  v.BlockSize = 512;
  return bytesOf(v);
}

void readBackLdInfo(const void* record) {
  const auto& v = *static_cast<const LD_Info*>(record);
  EXPECT_EQ(v.StripeBlockSize, 128);
  EXPECT_EQ(v.Size.low, 0x65A0A400u);
  EXPECT_EQ(v.Size.high, 1u);
  EXPECT_EQ(v.BlockIDs[3], 3);
  EXPECT_EQ(v.BlockIDs[127], 0x00FF);
  EXPECT_EQ(v.BlockSize, 512u);
}

// The example's enclosure 0x30, holding expander 0x20.
std::vector<uint8_t> enclosureInfo() {
  Enclosure_Info e;
  std::memset(&e, 0, sizeof e);
  e.Link.Parent = endpoint(0x20, 3, {11}, 0x30);
  e.Link.Self = endpoint(0x30, 6, {}, 0x30);
  const QX_U8 sas[8] = {0x50, 0x01, 0xE2, 0xC0, 0x00, 0x00, 0x30, 0x3E};
  std::memcpy(e.Link.Self.SAS_Address, sas, sizeof sas);
  e.Status = 1;
  putText(e.LogicalID, sizeof e.LogicalID, "5001E2C0");
  putText(e.VendorID, sizeof e.VendorID, "VORLINX");
  putText(e.ProductID, sizeof e.ProductID, "QX-ENC-12");
  putText(e.RevisionLevel, sizeof e.RevisionLevel, "0100");
  e.ExpanderCount = 1;
  e.ExpanderIDs[0] = 0x20;
  for (unsigned i = 1; i < QX_ENC_MAX_EXPANDERS; ++i) e.ExpanderIDs[i] = QX_ID_NONE;
  e.target = 0x3E;
  return bytesOf(e);
}

void readBackEnclosureInfo(const void* record) {
  const auto& e = *static_cast<const Enclosure_Info*>(record);
  EXPECT_EQ(e.Link.Self.DevID, 0x30);
  EXPECT_EQ(e.Link.Parent.DevID, 0x20);
  EXPECT_EQ(e.ExpanderIDs[0], 0x20);
  EXPECT_EQ(e.ExpanderIDs[7], QX_ID_NONE);
}

// VD 1's rebuild at 42 %: class 1, code 76.
std::vector<uint8_t> driverEvent() {
  DriverEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.TimeStamp = 1577836800;
  ev.SequenceNo = 0x00012345;
  // The class is in the upper 16 bits and the code in the lower: 0x0001 and 0x004C = 76. On the
  // wire the word is 4C 00 01 00.
  ev.EventID = 0x0001004C;
  ev.Severity = 1;
  ev.DeviceID = 1;
  ev.Params[0] = 42;
  return bytesOf(ev);
}

// Taking EventID apart by shift and mask catches a word left unconverted: a big-endian host would
// then read 0x4C000100, class 0x4C00 and code 0x0100.
void readBackDriverEvent(const void* record) {
  const auto& ev = *static_cast<const DriverEvent*>(record);
  EXPECT_EQ(ev.TimeStamp, 1577836800u);
  EXPECT_EQ(ev.EventID >> 16, 1u);
  EXPECT_EQ(ev.EventID & 0xFFFF, 76u);
  EXPECT_EQ(ev.DeviceID, 1);
  EXPECT_EQ(ev.Params[0], 42u);
}

// file, function, build and readBack must all belong to the same record type: the tests pass raw
// bytes between them, and nothing but the size is compared beforehand.
struct FixtureCase {
  const char* name;
  const char* file;
  const char* function;
  std::vector<uint8_t> (*build)();
  void (*readBack)(const void* record);
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file; }

class WireFixture : public testing::TestWithParam<FixtureCase> {
 protected:
  const RecordLayout& layout() const { return *findLayout(GetParam().function); }
  std::vector<uint8_t> fixture() const {
    // The file is read anew at each call, so each test keeps the result in a local. The macro must
    // expand to a string literal, as it is joined to the path at compile time.
    return readHexFixture(std::string(QX_ENDIAN_SOURCE_DIR "/fixtures/") + GetParam().file);
  }
};

TEST_P(WireFixture, EqualsTheRecordBuiltFromItsValues) {
  const std::vector<uint8_t> wire = fixture();
  // Stops here on a wrong length, because the loop below indexes wire up to the layout's size.
  ASSERT_EQ(wire.size(), layout().size);
  ExactBuffer record(layout().size);
  // assign copies the layout's size whatever the vector's length, so the built struct must be that
  // large.
  record.assign(GetParam().build());

  hostToWire(layout(), record.data());

  const std::vector<uint8_t> got = record.bytes();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(int{got[i]}, int{wire[i]}) << describeByte(layout(), i);
}

TEST_P(WireFixture, ReadsBackItsValuesThroughTheStruct) {
  const std::vector<uint8_t> wire = fixture();
  // assign below reads layout().size bytes from wire, so a shorter fixture must end the test
  // first.
  ASSERT_EQ(wire.size(), layout().size);
  ExactBuffer record(layout().size);
  record.assign(wire);
  const std::vector<uint8_t> built = GetParam().build();

  wireToHost(layout(), record.data());

  // Converted fields are compared first so that a mismatch has a name; the whole-record check then
  // covers the bytes outside them, and readBack compares with literals that do not come from the
  // builder.
  for (const FlatField& f : flatten(layout()))
    EXPECT_EQ(hostValue(record.data(), f.offset, f.bits), hostValue(built.data(), f.offset, f.bits))
        << f.name;
  EXPECT_EQ(record.bytes(), built);
  GetParam().readBack(record.data());
}

INSTANTIATE_TEST_SUITE_P(
    Records, WireFixture,
    testing::Values(FixtureCase{"Adapter_Info", "adapter_info.hex", "SWAP_ADAPTER_INFO", adapterInfo,
                                readBackAdapterInfo},
                    FixtureCase{"HD_Info", "hd_info.hex", "SWAP_HD_INFO", hdInfo, readBackHdInfo},
                    FixtureCase{"LD_Info", "ld_info.hex", "SWAP_LD_INFO", ldInfo, readBackLdInfo},
                    FixtureCase{"Enclosure_Info", "enclosure_info.hex", "SWAP_ENCLOSURE_INFO", enclosureInfo,
                                readBackEnclosureInfo},
                    FixtureCase{"DriverEvent", "driver_event.hex", "SWAP_DRIVEREVENT", driverEvent,
                                readBackDriverEvent}),
    [](const testing::TestParamInfo<FixtureCase>& p) { return std::string(p.param.name); });

TEST(HexFixture, ReadsBackWhatItWrote) {
  // The odd length leaves the last line short if lines hold an even number of bytes, and the
  // equality also shows that the heading strings don't come back as data.
  std::vector<uint8_t> bytes(37);
  fillDistinct(bytes.data(), bytes.size());
  std::istringstream text(formatHexFixture({"a record", ""}, bytes.data(), bytes.size()));
  EXPECT_EQ(parseHexFixture(text, "text"), bytes);
}

// A fixture with a line lost or repeated must not pass for a shorter or shifted record.
TEST(HexFixture, RefusesALineOutOfSequence) {
  // The first line holds two bytes at 0000, so the next must begin at 0002; 0010 leaves a gap and
  // the parser has to throw.
  std::istringstream text("# r\n0000  01 02\n0010  03 04\n");
  EXPECT_THROW(parseHexFixture(text, "text"), std::runtime_error);
}

}  // namespace
}  // namespace qxtest::endian
