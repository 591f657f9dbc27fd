// The emulated enclosures, driven straight at the firmware: the pages come
// from one model that the disk list agrees with, control pages act only on
// selected elements, and refused reads carry the status the host reacts to.
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qxapi/driver.h>
#include <qxapi/enc.h>
#include <qxapi/pd.h>

#include <qxsim/adapter.h>
#include <qxsim/enclosure.h>

#include "support/sim_records.h"

namespace enc_sim_test {
namespace {

using qxsim::NodeKind;
using qxtest::cdbOf;

// One byte wide because the ID travels in byte 5 of the CDB.
constexpr uint8_t kEnclosure = 0x30;  // the example storage's enclosure (expander 32)

// Commands go to the adapter as raw CDBs, with no host library between. read returns the status
// and the whole buffer, page cuts the buffer to the page's length, and send delivers a page,
// usually one that was read and then edited. Each test gets a fresh adapter with the example
// storage, so changes to the firmware state don't carry over.
struct EmulatedEnclosure : ::testing::Test {
  void SetUp() override { qxsim::addExampleStorage(a.storage()); }
  qxsim::Adapter a{0, NodeKind::Character, qxsim::AdapterDescription{}};

  uint8_t read(uint8_t page, std::vector<uint8_t>& out, uint16_t allocation = 4096, uint8_t id = kEnclosure) {
    out.assign(allocation, 0);
    const auto cdb =
        cdbOf({0x1C, 0x01, page, static_cast<QX_U8>(allocation >> 8), static_cast<QX_U8>(allocation), id});
    return a.run(cdb.data(), out.data(), allocation, QX_DATA_IN, NodeKind::Character);
  }
  std::vector<uint8_t> page(uint8_t code) {
    std::vector<uint8_t> p;
    EXPECT_EQ(read(code, p), 0);
    // The stored length doesn't count the first four bytes, so page 0 with a length of 4 is cut to
    // 8 bytes. Comparing whole pages or their sizes depends on this cut.
    p.resize(4u + (p[2] << 8 | p[3]));
    return p;
  }
  // The page is taken by value, so the caller's copy stays as it was and can be edited and sent
  // again.
  uint8_t send(std::vector<uint8_t> p, uint8_t id = kEnclosure) {
    const auto n = static_cast<uint16_t>(p.size());
    const auto cdb = cdbOf({0x1D, 0x10, 0, static_cast<QX_U8>(n >> 8), static_cast<QX_U8>(n), id});
    return a.run(cdb.data(), p.data(), n, QX_DATA_OUT, NodeKind::Character);
  }
  // Taken from the disk record and not from a status page, which makes it an independent check
  // that a control page reached the disk.
  uint8_t locateLed(uint16_t disk) { return a.storage().view().hdInfo(disk).LocateLEDStatus; }
  // Offset of individual element @index of the type at header position @type in a status page.
  size_t elementAt(size_t type, size_t index) {
    const auto types =
        a.withFirmware([&](qxsim::FirmwareState&) { return qxsim::elementTypes(a, kEnclosure); });
    // Skips the header, then for each earlier type its overall element and its individual ones.
    // With 10 slots, 2 power supplies and 2 fans, the first temperature sensor is at 8 + 4 * (11 +
    // 3 + 3) + 4 = 80. The counts come from the current model, so a test has to change the slots
    // before it asks for an offset.
    size_t at = 8;
    for (size_t t = 0; t < type; ++t) at += 4u * (1u + types[t].count);
    return at + 4u * (1u + index);
  }
};

TEST_F(EmulatedEnclosure, ListAgreesWithTheTopology) {
  std::vector<uint8_t> buf(sizeof(Enclosure_Info) * 4, 0);
  const auto cdb = cdbOf({QX_CDB_PD, 0x06, 0xFF});
  ASSERT_EQ(
      a.run(cdb.data(), buf.data(), static_cast<uint32_t>(buf.size()), QX_DATA_BOTH, NodeKind::Character), 0);
  Enclosure_Info e;
  std::memcpy(&e, buf.data(), sizeof e);
  EXPECT_EQ(e.Link.Self.DevID, kEnclosure);
  EXPECT_EQ(e.ExpanderCount, 1);
  QX_U16 expander;
  std::memcpy(&expander, reinterpret_cast<const uint8_t*>(&e) + offsetof(Enclosure_Info, ExpanderIDs), 2);
  EXPECT_EQ(expander, 0x20);
  // The configuration page's primary descriptor names the same enclosure.
  const auto p1 = page(1);
  // The primary descriptor starts at byte 8 and its texts at 12: 8 bytes of logical ID, 8 of
  // vendor, 16 of product and 4 of revision end at 48, where the type headers begin.
  EXPECT_EQ(0, std::memcmp(&p1[12], e.LogicalID, 8));
  EXPECT_EQ(0, std::memcmp(&p1[20], e.VendorID, 8));
  EXPECT_EQ(0, std::memcmp(&p1[28], e.ProductID, 16));
  EXPECT_EQ(0, std::memcmp(&p1[44], e.RevisionLevel, 4));
}

TEST_F(EmulatedEnclosure, PagesDescribeOneModel) {
  // Ten slots leave slot 9 empty, which the case with status code 5 below needs.
  a.withFirmware([](qxsim::FirmwareState& f) { f.enclosures[kEnclosure].slots = 10; });
  EXPECT_EQ(page(0), (std::vector<uint8_t>{0, 0, 0, 4, 0, 1, 2, 5}));
  const auto p1 = page(1);
  ASSERT_EQ(p1[10], 9) << "type headers";
  const std::vector<std::pair<uint8_t, uint8_t>> types = {
      {0x17, 10}, {0x02, 2}, {0x03, 2}, {0x04, 2}, {0x05, 1}, {0x06, 1}, {0x0C, 1}, {0x12, 2}, {0x07, 1}};
  size_t elements = 0;
  for (size_t t = 0; t < types.size(); ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(p1[48 + 4 * t], types[t].first);
    EXPECT_EQ(p1[49 + 4 * t], types[t].second);
    elements += 1u + types[t].second;
  }
  const auto p2 = page(2);
  // The nine types have 22 individual elements and nine overall ones, 31 in all, so the page is 8
  // + 4 * 31 = 132 bytes long.
  ASSERT_EQ(p2.size(), 8 + 4 * elements);
  EXPECT_EQ(0, std::memcmp(&p2[4], &p1[4], 4)) << "one generation code";
  struct Element {
    const char* what;
    size_t type, index;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Element> cases = {
      {"slot 0 holds disk 64", 0, 0, {0x01, 0x80, 0x00, 0x00}},
      {"slot 5 holds the global spare", 0, 5, {0x01, 0xA0, 0x00, 0x00}},
      {"slot 9 is empty", 0, 9, {0x05, 0x00, 0x00, 0x00}},
      {"power supply", 1, 0, {0x01, 0x00, 0x00, 0xA0}},
      {"fan at 5280 rpm", 2, 0, {0x01, 0x02, 0x10, 0x03}},
      {"30 degrees", 3, 0, {0x01, 0x00, 50, 0x00}},
      {"12 volts", 7, 0, {0x01, 0x00, 0x04, 0xB0}},
  };
  for (const Element& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t at = elementAt(c.type, c.index);
    EXPECT_EQ(std::vector<uint8_t>(p2.begin() + at, p2.begin() + at + 4), c.bytes);
  }
  const auto p5 = page(5);
  ASSERT_EQ(p5.size(), p2.size());
  const size_t t0 = elementAt(3, 0);
  // In degrees C the limits are 60, 50, 5 and 0, each stored with 20 added, from high critical
  // down to low critical.
  EXPECT_EQ(std::vector<uint8_t>(p5.begin() + t0, p5.begin() + t0 + 4),
            (std::vector<uint8_t>{80, 70, 25, 20}));
}

TEST_F(EmulatedEnclosure, ControlActsOnSelectedElementsOnly) {
  // Starting from the status page gives the control page the right length and the current
  // generation code, both of which are checked on arrival. Byte 1 holds the summary in a status
  // page and is cleared before sending.
  auto control = page(2);
  control[0] = 2;
  control[1] = 0;
  control[elementAt(0, 4) + 2] |= 0x02;  // IDENT without SELECT: ignored
  const size_t five = elementAt(0, 5);
  control[five] = 0x80;
  control[five + 2] = 0x02;  // RQST IDENT
  control[five + 3] = 0x20;  // RQST FAULT
  ASSERT_EQ(send(control), 0);
  EXPECT_EQ(locateLed(5), 1);
  EXPECT_EQ(locateLed(4), 0);
  const auto after = page(2);
  EXPECT_EQ(after[five + 2] & 0x02, 0x02);
  EXPECT_EQ(after[five + 3] & 0x20, 0x20) << "fault requested";
  EXPECT_EQ(after[elementAt(0, 4) + 2] & 0x02, 0);

  control[five + 2] = 0;  // clear IDENT, the fault request stays as asked
  // The same generation code is accepted a second time, so carrying out a control page doesn't
  // change it. SELECT is still set from before; without it the cleared IDENT would be ignored.
  ASSERT_EQ(send(control), 0);
  EXPECT_EQ(locateLed(5), 0);
}

TEST_F(EmulatedEnclosure, RefusedControlPagesChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    uint8_t status;
  };
  const std::vector<Case> cases = {
      {"stale generation code", [](std::vector<uint8_t>& p) { p[7] ^= 1; }, qxsim::kStatusStaleGeneration},
      {"length not the enclosure's", [](std::vector<uint8_t>& p) { p[3] = static_cast<uint8_t>(p[3] - 4); },
       qxsim::kStatusInvalidField},
      {"not a control page", [](std::vector<uint8_t>& p) { p[0] = 3; }, qxsim::kStatusPageNotOffered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh page for each case, with a valid request to light slot 5 in it, so the single spoilt
    // byte is the only reason for the refusal and an LED that came on would show a page acted on
    // too early.
    auto control = page(2);
    const size_t five = elementAt(0, 5);
    control[five] = 0x80;
    control[five + 2] = 0x02;
    c.spoil(control);
    EXPECT_EQ(send(control), c.status);
    EXPECT_EQ(locateLed(5), 0);
  }
}

// Threshold out sets every sensor's thresholds (temperatures in SES units, degrees C + 20); it is
// refused like a control page, and where the enclosure offers no threshold page.
TEST_F(EmulatedEnclosure, ThresholdOutSetsTheSensorsThresholds) {
  auto out = page(5);
  const size_t temperature = elementAt(3, 1), voltage = elementAt(7, 0);
  const std::vector<uint8_t> hot{95, 80, 22, 21}, volts{30, 15, 12, 24};
  std::copy(hot.begin(), hot.end(), out.begin() + static_cast<long>(temperature));
  std::copy(volts.begin(), volts.end(), out.begin() + static_cast<long>(voltage));
  auto stale = out;
  stale[7] ^= 1;
  EXPECT_EQ(send(stale), qxsim::kStatusStaleGeneration);
  EXPECT_EQ(page(5)[temperature], 60 + 20) << "a refused page changes nothing";
  ASSERT_EQ(send(out), 0);
  const auto after = page(5);
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + static_cast<long>(temperature),
                                 after.begin() + static_cast<long>(temperature) + 4),
            hot);
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + static_cast<long>(voltage),
                                 after.begin() + static_cast<long>(voltage) + 4),
            volts);
  a.withFirmware([](qxsim::FirmwareState& f) {
    // Temperatures are kept in degrees C, so 95, 80, 22 and 21 from the page become 75, 60, 2 and
    // 1.
    EXPECT_EQ(f.enclosures[kEnclosure].temperatures[1].limits, (std::array<int, 4>{75, 60, 2, 1}));
    f.enclosures[kEnclosure].pages = {0, 1, 2};
  });
  // The page accepted a moment ago is now refused, because page 5 was taken off the list of
  // offered pages.
  EXPECT_EQ(send(out), qxsim::kStatusPageNotOffered);
}

TEST_F(EmulatedEnclosure, ReadsAreRefusedWithTheStatusTheHostExpects) {
  struct Case {
    const char* what;
    uint8_t page;
    uint16_t allocation;
    uint8_t id;
    uint8_t status;
  };
  a.withFirmware([](qxsim::FirmwareState& f) { f.enclosures[kEnclosure].pages = {0, 1, 2}; });
  // The last case reads the same page as the first with more room, which shows that the 64 bytes
  // alone caused the first refusal.
  const std::vector<Case> cases = {
      {"allocation below the page", 2, 64, kEnclosure, qxsim::kStatusAllocationTooShort},
      {"page 3 not offered", 3, 4096, kEnclosure, qxsim::kStatusPageNotOffered},
      {"page 5 dropped by the scenario", 5, 4096, kEnclosure, qxsim::kStatusPageNotOffered},
      {"unknown enclosure", 1, 4096, 0x31, qxsim::kStatusNoSuchEnclosure},
      {"enough room", 2, 4096, kEnclosure, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> p;
    EXPECT_EQ(read(c.page, p, c.allocation, c.id), c.status);
  }
}

TEST_F(EmulatedEnclosure, MalformedPagesOnRequest) {
  struct Case {
    const char* what;
    qxsim::Malformed how;
    size_t at;  // the configuration page byte that goes wrong
    uint8_t sound, spoilt;
  };
  std::vector<uint8_t> sound;
  ASSERT_EQ(read(1, sound), 0);
  // Byte 3 is the low byte of the page length, byte 10 the number of types in the primary
  // descriptor, and byte 49 the element count in the first type header, which begins at 48.
  const std::vector<Case> cases = {
      {"page length past the data", qxsim::Malformed::PageLengthPastData, 3, sound[3],
       static_cast<uint8_t>(sound[3] + 64)},
      {"type count past the headers", qxsim::Malformed::TypeCountPastHeaders, 10, 9, 13},
      {"elements past the status page", qxsim::Malformed::ElementsPastPage, 49, 8, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a.withFirmware([&](qxsim::FirmwareState& f) { f.enclosures[kEnclosure].malformed = c.how; });
    std::vector<uint8_t> raw;
    // A malformed page is still delivered with status 0, so a reader has to find the error in the
    // bytes themselves.
    ASSERT_EQ(read(1, raw), 0);
    EXPECT_EQ(sound[c.at], c.sound);
    EXPECT_EQ(raw[c.at], c.spoilt);
  }
}

TEST_F(EmulatedEnclosure, DirectAttachedLedSwitchesTheDiskItself) {
  // For a direct-attached disk no page is sent: byte 5 of the CDB names the disk and byte 7
  // switches its LED on or off. Disk 3 is checked as a neighbour that must stay dark.
  const auto on = cdbOf({0x1D, 0x00, 0, 0, 0, 2, 1, 1});
  ASSERT_EQ(a.run(on.data(), nullptr, 0, QX_DATA_OUT, NodeKind::Character), 0);
  EXPECT_EQ(locateLed(2), 1);
  EXPECT_EQ(locateLed(3), 0);
  const auto off = cdbOf({0x1D, 0x00, 0, 0, 0, 2, 1, 0});
  ASSERT_EQ(a.run(off.data(), nullptr, 0, QX_DATA_OUT, NodeKind::Character), 0);
  EXPECT_EQ(locateLed(2), 0);
  const auto missing = cdbOf({0x1D, 0x00, 0, 0, 0, 200, 1, 1});
  EXPECT_EQ(a.run(missing.data(), nullptr, 0, QX_DATA_OUT, NodeKind::Character), qxsim::kStatusNoSuchEntry);
}

}  // namespace
}  // namespace enc_sim_test
