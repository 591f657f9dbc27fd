// The enclosure calls against an emulated adapter: what each sends (the
// command log), how element pages are decoded, the page cache, regrowth on
// 164, bounded walks over malformed pages, slot locate LEDs and the LED
// column of the disk list.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <qxapi/enc.h>
#include <qxapi/osDisk.h>

#include <qxsim/enclosure.h>

#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace enc_api_test {
namespace {

// build numbers its enclosures upwards from this ID and their port multipliers or expanders
// upwards from 0x50, so the second enclosure is 0x31 behind parent 0x51.
constexpr QX_U16 kEnc = 0x30;

// SES pages written out by a test, served for every enclosure instead of the model's.
struct RawType {
  uint8_t type, subEnc;
  std::vector<std::array<uint8_t, 4>> elements;
  std::vector<std::array<uint8_t, 4>> thresholds;  // empty: zeros
};
// One list of types yields pages 1, 2 and 5, so the type headers and the element pages agree
// unless lie is set. The bytes are built anew on each call of page, which lets a test change the
// fields between two library calls.
struct RawEnclosure {
  uint8_t secondaries = 0;
  uint8_t summary = 0;
  std::vector<uint8_t> pages{0, 1, 2, 5};
  std::vector<RawType> types;
  std::vector<std::vector<uint8_t>> controlPages;  // what SEND DIAGNOSTIC brought
  bool lie = false;  // the first type header claims one element more than the pages hold

  // Pages other than 0 start with eight bytes, of which bytes 4 to 7 are the generation code, the
  // same 1 on each of them. Page 0 has a four-byte header instead, followed directly by the codes
  // of the offered pages.
  std::vector<uint8_t> page(uint8_t code) const {
    std::vector<uint8_t> p{code, 0, 0, 0, 0, 0, 0, 1};
    if (code == 0) {
      p = {0, 0, 0, 0};
      p.insert(p.end(), pages.begin(), pages.end());
    } else if (code == 1) {
      p[1] = secondaries;
      for (uint8_t s = 0; s <= secondaries; ++s) {
        // A descriptor takes 40 bytes: four here, the last of which counts the 36 that follow.
        // Only descriptor 0 gives the number of types, and the type headers come after the last
        // descriptor, so with one secondary the first header sits at 8 + 2 * 40 = 88.
        p.insert(p.end(), {0x11, s, static_cast<uint8_t>(s == 0 ? types.size() : 0), 36});
        p.insert(p.end(), 36, 'x');
      }
      // The loop must go by reference, because the first type is recognised by its address when
      // lie adds one to its element count.
      for (const RawType& t : types)
        p.insert(p.end(), {t.type, static_cast<uint8_t>(t.elements.size() + (lie && &t == &types[0] ? 1 : 0)),
                           t.subEnc, 0});
    } else {
      if (code == 2) p[1] = summary;
      for (const RawType& t : types) {
        // Each type opens with an overall element, left at zero here, before its individual ones.
        // A reader that forgets it is four bytes off for the first type and four more for every
        // type after that.
        p.insert(p.end(), 4, 0);
        for (size_t i = 0; i < t.elements.size(); ++i) {
          // Elements without a threshold of their own get four zero bytes, which keeps page 5 as
          // long as page 2. The conditional yields a temporary array, and binding it to the const
          // reference keeps it alive until the insert below is done.
          const auto& e = code == 2 ? t.elements[i]
                                    : (i < t.thresholds.size() ? t.thresholds[i] : std::array<uint8_t, 4>{});
          p.insert(p.end(), e.begin(), e.end());
        }
      }
    }
    // The length in bytes 2 and 3 is big-endian and leaves out the first four bytes of the page:
    // page 0 with four codes is 8 bytes long and says 4.
    const size_t n = p.size() - 4;
    p[2] = static_cast<uint8_t>(n >> 8);
    p[3] = static_cast<uint8_t>(n);
    return p;
  }
};

// A test first calls build, which adds the adapter, fills its storage and starts it, and then
// perhaps serve, which needs that adapter. After the library call the command log shows what
// reached the adapter. The log keeps growing until clearCommandLog, so a test that counts commands
// of one call clears it just before.
class Enclosures : public qxtest::StorageTest {
 protected:
  // @enclosures enclosures of @perEnclosure disks each, on port multipliers or expanders.
  void build(size_t enclosures, uint16_t perEnclosure, bool portMultipliers = true,
             qxsim::AdapterDescription d = {}) {
    d.maxHD = 64;
    d.maxHDExt = 64;
    add(d);
    storage().batch([&] {
      // Disk IDs run on across the enclosures while slots start again at 0. With two enclosures of
      // 12 disks, disk 13 is slot 1 of enclosure 0x31. The slot is also the disk's elementIndex,
      // by which its element is found in the status page.
      uint16_t next = 0;
      for (size_t e = 0; e < enclosures; ++e) {
        const auto parent = static_cast<uint16_t>(0x50 + e);
        const auto id = static_cast<uint16_t>(kEnc + e);
        if (portMultipliers) {
          qxsim::PortMultiplier pm;
          pm.id = parent;
          // Enclosure e takes phy e of the adapter, so forty enclosures reach up to phy 39; the
          // test that builds that many also sets portCount to 40.
          pm.link.parentPhys = {static_cast<uint8_t>(e)};
          pm.link.enclosureId = id;
          pm.ports = 15;
          storage().addPortMultiplier(pm);
        } else {
          qxsim::Expander x;
          x.id = parent;
          x.link.parentPhys = {static_cast<uint8_t>(e)};
          x.link.enclosureId = id;
          x.phyCount = 24;
          storage().addExpander(x);
        }
        for (uint16_t s = 0; s < perEnclosure; ++s) {
          qxsim::Disk k = disk(next++, 100000);
          k.connectionType = QX_CONN_EXPANDER;
          k.link.parentId = parent;
          k.link.parentPhys = {static_cast<uint8_t>(s)};
          k.link.enclosureId = id;
          k.elementIndex = static_cast<uint8_t>(s);
          storage().addDisk(k);
        }
      }
    });
    start();
  }
  // Serves @raw's pages in place of the model's.
  void serve(RawEnclosure& raw) {
    // The handler keeps a reference, so raw must outlive the last command sent, and a change to it
    // shows in the next read. A page that isn't offered is answered with 240, and one larger than
    // the buffer is refused whole with 164 instead of being cut short.
    a().registerCommand(0x1C, 0x01, [&raw](qxsim::Adapter&, qxsim::Command& c) -> uint8_t {
      if (std::find(raw.pages.begin(), raw.pages.end(), c.cdb[2]) == raw.pages.end()) return 240;
      const auto p = raw.page(c.cdb[2]);
      if (p.size() > c.length) return 164;
      std::memcpy(c.data, p.data(), p.size());
      return 0;
    });
    // The control page is only recorded. Neither raw nor the emulated LEDs change, so a test using
    // serve checks the bytes sent, not their effect.
    a().registerCommand(0x1D, 0x10, [&raw](qxsim::Adapter&, qxsim::Command& c) -> uint8_t {
      raw.controlPages.emplace_back(c.data, c.data + c.length);
      return 0;
    });
  }
  // Reads of page @code in the log.
  size_t reads(uint8_t code) {
    size_t n = 0;
    // Refused reads count too, since the log also holds commands that were answered with an error
    // status.
    for (const auto& c : a().commandLog()) n += c.cdb[0] == 0x1C && c.cdb[2] == code;
    return n;
  }
  // Covers both ways of switching an LED, the control page to an enclosure (0x10) and the command
  // for a direct-attached disk (0x00), so a result of 0 rules out both.
  size_t sends() { return a().commandCount(0x1D, 0x10) + a().commandCount(0x1D, 0x00); }
  std::vector<EncElementType_Info> elements(QX_U8& status, QX_U16 id = kEnc) {
    std::vector<EncElementType_Info> out(QX_ENC_MAX_ELEMENTS + 1);
    // The start value exposes a call that leaves the count alone: the result would then have 238
    // records, so a test that expects an empty list also proves that the count was set to 0, even
    // where the call fails.
    QX_U8 count = 0xEE;
    status = QX_ENC_GetElementInfo(0, id, out.data(), &count);
    out.resize(count);
    return out;
  }
  std::vector<EncElement_Config> thresholds(QX_U8& status, QX_U16 id = kEnc) {
    std::vector<EncElement_Config> out(QX_ENC_MAX_ELEMENTS + 1);
    QX_U8 count = 0xEE;
    status = QX_ENC_GetElementConfig(0, id, out.data(), &count);
    out.resize(count);
    return out;
  }
  QX_U8 led(QX_U16 disk) {
    auto l = qxtest::listOnce<HD_Info>(QX_PD_GetHDInfo_Ext, 0, 1, QX_REQUEST_BY_ID, disk);
    EXPECT_EQ(l.status, 0);
    // 0xEE stands for a disk that wasn't listed and can't be mistaken for an LED that is off (0)
    // or on (1).
    return l.records.empty() ? 0xEE : l.records[0].LocateLEDStatus;
  }
};

TEST_F(Enclosures, ListsTheEnclosuresWithTerminatedTexts) {
  build(2, 2);
  auto l = qxtest::listOnce<Enclosure_Info>(QX_ENC_GetEnclosureInfo, 0, 4);
  ASSERT_EQ(l.status, 0);
  ASSERT_EQ(l.records.size(), 2u);
  for (const Enclosure_Info& e : l.records) {
    EXPECT_EQ(e.AdapterID, 0);
    EXPECT_EQ(e.LogicalID[8], 0);
    EXPECT_EQ(e.VendorID[8], 0);
    EXPECT_EQ(e.ProductID[16], 0);
    EXPECT_EQ(e.RevisionLevel[4], 0);
  }
  EXPECT_EQ(l.records[1].Link.Self.DevID, kEnc + 1);
  // The text keeps its padding: seven letters and a space fill the eight characters, and the
  // terminator follows at index 8.
  EXPECT_EQ(qxtest::text(l.records[0].VendorID, 9), "VORLINX ");
}

TEST_F(Enclosures, StatusesOfTheCallsWithoutAnEnclosureToAsk) {
  qxsim::AdapterDescription noSupport;
  noSupport.advancedFeatures = 0x100000;
  build(1, 2, true, noSupport);
  QX_U8 count = 0xEE;
  EncElementType_Info e[4];
  EncElement_Config t[4];
  struct Case {
    const char* what;
    std::function<QX_U8()> call;
    QX_U8 status;
  };
  // An unknown adapter gives 13 from the enclosure list but 19 from the element, threshold and
  // locate calls. The last case shows the order of the checks: adapter 0 lacks enclosure support,
  // which alone would give 19, yet the null count is reported first with 7.
  const std::vector<Case> cases = {
      {"list, no such adapter",
       [] { return qxtest::listOnce<Enclosure_Info>(QX_ENC_GetEnclosureInfo, 1, 4).status; }, 13},
      {"list, no enclosure support",
       [] { return qxtest::listOnce<Enclosure_Info>(QX_ENC_GetEnclosureInfo, 0, 4).status; }, 19},
      {"elements, no such adapter", [&] { return QX_ENC_GetElementInfo(1, kEnc, e, &count); }, 19},
      {"elements, no enclosure support", [&] { return QX_ENC_GetElementInfo(0, kEnc, e, &count); }, 19},
      {"thresholds, no such adapter", [&] { return QX_ENC_GetElementConfig(1, kEnc, t, &count); }, 19},
      {"locate, no such adapter", [] { return QX_LocateArrayDevice(1, 0, 0, 1); }, 19},
      {"elements, no count", [&] { return QX_ENC_GetElementInfo(0, kEnc, e, nullptr); }, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.status);
  }
  EXPECT_EQ(a().commandCount(0x1C, 0x01), 0u);
}

TEST_F(Enclosures, ElementStatesAreDecodedField_by_field) {
  build(1, 2);
  RawEnclosure raw;
  raw.secondaries = 1;  // the headers follow two enclosure descriptors
  // The low four bits of an element's first byte are its status code. Of the three type 1 elements
  // only the one with code 5 is reported, so the list yields one record for each of the types 2,
  // 3, 1, 4, 0x12 and 0x17.
  raw.types = {
      {0x02, 0, {{0x01, 0x00, 0x08, 0x80}}, {}},
      {0x03, 0, {{0x01, 0x02, 0x10, 0x03}}, {}},
      {0x01, 1, {{0x05, 0x07, 0x02, 0x00}, {0x00, 0x08, 0x02, 0x00}, {0x08, 0, 0, 0}}, {}},
      {0x07, 0, {{0x01, 0, 0, 0}}, {}},  // not reported
      {0x04, 0, {{0x01, 0x00, 50, 0x05}}, {{0x50, 0x46, 0x19, 0x14}}},
      {0x12, 0, {{0x01, 0x09, 0x04, 0xB0}}, {{1, 2, 3, 4}}},
      {0x17, 0, {{0x01, 0xA0, 0x02, 0x00}}, {}},
  };
  serve(raw);
  QX_U8 status = 0xEE;
  const auto e = elements(status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(e.size(), 6u) << "code 0 and 8 dropped, type 7 skipped";
  EXPECT_EQ(e[0].type, 0x02);
  EXPECT_EQ(e[0].u.power.DCOverVoltage, 1);
  EXPECT_EQ(e[0].u.power.hotSwap, 1);
  EXPECT_EQ(e[0].u.power.DCUnderVoltage, 0);
  QX_U16 speed;
  // The fan's speed is the number 0x0210 = 528 in units of 10 rpm, reported as 5280. Copying the
  // bytes avoids any demand on the alignment of the record.
  std::memcpy(&speed, &e[1].u, 2);
  EXPECT_EQ(speed, 5280);
  EXPECT_EQ(e[1].u.fan.curSpeedcode, 3);
  EXPECT_EQ(e[2].type, 0x01);
  EXPECT_EQ(e[2].status, 5) << "not installed is reported";
  // magicID is the subEnc byte of the type header. elementID is 0 although this is the third
  // record of the output, so it isn't a running number over the list.
  EXPECT_EQ(e[2].magicID, 1);
  EXPECT_EQ(e[2].elementID, 0);
  EXPECT_EQ(e[2].u.device.SlotAddress, 7);
  EXPECT_EQ(e[2].u.device.Ident, 1);
  EXPECT_EQ(e[3].type, 0x04);
  // The temperature is passed on in SES units, degrees C plus 20, so 50 means 30 degrees. The
  // flags come from the last byte: 0x05 sets the over-temperature warning (0x04) and the
  // under-temperature warning (0x01).
  EXPECT_EQ(e[3].u.temperatureSensor.temperature, 50);
  EXPECT_EQ(e[3].u.temperatureSensor.OTWarning, 1);
  EXPECT_EQ(e[3].u.temperatureSensor.UTWarning, 1);
  EXPECT_EQ(e[3].u.temperatureSensor.OTFailure, 0);
  QX_U16 volts;
  std::memcpy(&volts, &e[4].u, 2);
  // 0x04B0 is 1200, in units of 10 mV, hence 12 volts. The flags are in the byte before it, where
  // 0x09 is the over-voltage warning (0x08) with critical under-voltage (0x01).
  EXPECT_EQ(volts, 1200);
  EXPECT_EQ(e[4].u.voltageSensor.warnOver, 1);
  EXPECT_EQ(e[4].u.voltageSensor.critUnder, 1);
  // Byte 1 of the slot, 0xA0, combines OK (0x80) with hot spare (0x20); IDENT is bit 0x02 of byte
  // 2.
  EXPECT_EQ(e[5].u.arrayDevice.Ok, 1);
  EXPECT_EQ(e[5].u.arrayDevice.HotSpare, 1);
  EXPECT_EQ(e[5].u.arrayDevice.Ident, 1);

  const auto t = thresholds(status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(t.size(), 2u);
  // Threshold bytes 2 and 3 are the low warning and the low critical threshold.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&t[0]);
  // The page has the order high critical, high warning, low warning, low critical, but the record
  // stores the low critical value ahead of the low warning. The bytes 0x50, 0x46, 0x19, 0x14 must
  // therefore arrive with the last two exchanged, and a plain copy of four bytes would fail here.
  EXPECT_EQ((std::vector<uint8_t>(b + 7, b + 11)), (std::vector<uint8_t>{0x50, 0x46, 0x14, 0x19}));
  EXPECT_EQ(t[1].type, 0x12);
  EXPECT_EQ(t[1].lowWarningThreshold, 3);
  EXPECT_EQ(t[1].lowCriticalThreshold, 4);
}

TEST_F(Enclosures, NoSensorsNoThresholds) {
  build(1, 2);
  RawEnclosure raw;
  raw.types = {{0x17, 0, {{0x01, 0x80, 0, 0}}, {}}};
  serve(raw);
  QX_U8 status = 0xEE;
  EXPECT_TRUE(thresholds(status).empty());
  EXPECT_EQ(status, 0);
}

TEST_F(Enclosures, OutputStopsAt255Records) {
  build(1, 2);
  RawEnclosure raw;
  // All 300 elements have a status that is reported, so the limit falls inside the second type:
  // 200 power supplies and the first 55 fans make 255, the largest number the one-byte count can
  // hold.
  raw.types = {{0x02, 0, std::vector<std::array<uint8_t, 4>>(200, {0x01, 0, 0, 0}), {}},
               {0x03, 0, std::vector<std::array<uint8_t, 4>>(100, {0x01, 0, 0, 0}), {}}};
  serve(raw);
  QX_U8 status = 0xEE;
  std::vector<EncElementType_Info> out(300);
  std::memset(out.data(), 0xAB, out.size() * sizeof out[0]);
  QX_U8 count = 0;
  status = QX_ENC_GetElementInfo(0, QX_ENC_ALL, out.data(), &count);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count, 255);
  EXPECT_EQ(out[255].enclosureID, 0xABAB) << "nothing written past the 255th record";
}

// Every enclosure of an adapter with more than one request's worth (32) of them: the walk follows
// nextStartingIndex, 32 records (4 880 bytes) per request, and reads each enclosure once.
TEST_F(Enclosures, AllEnclosuresWalkThePagedList) {
  qxsim::AdapterDescription d;
  d.portCount = 40;
  build(40, 1, true, d);
  QX_U8 status = 0xEE;
  const std::vector<EncElement_Config> got = thresholds(status, QX_ENC_ALL);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(got.size(), 160u);  // two temperature and two voltage sensors each
  // Four records in a row belong to one enclosure, in the order of the IDs: records 0 to 3 to
  // 0x30, records 156 to 159 to 0x57. The total of 160 stays below the limit of 255 records, so no
  // enclosure is cut off.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].enclosureID, kEnc + i / 4) << "record " << i;
  std::vector<std::pair<uint16_t, uint16_t>> requests;  // (start, room)
  for (const auto& c : a().commandLog()) {
    if (c.cdb[0] != QX_CDB_PD || c.cdb[1] != 0x06) continue;
    EXPECT_EQ(c.length, 4880u);
    RequestHeader h;
    ASSERT_GE(c.dataSent.size(), sizeof h);
    std::memcpy(&h, c.dataSent.data(), sizeof h);
    const uint16_t start = h.startingIndexOrId, room = h.numRequested;
    requests.emplace_back(start, room);
  }
  // The second request has room for 32 again although only eight enclosures are left, and no third
  // one follows to find out that the list has ended.
  EXPECT_EQ(requests, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 32}, {32, 32}}));
  EXPECT_EQ(reads(0x05), 40u);
}

struct PageCase {
  std::string name;
  std::function<void(qxsim::Adapter&)> arrange;  // after the agent's first probe
  QX_U8 status;
  std::vector<uint16_t> page1Sizes;  // CDB sizes of the configuration page reads
};

class PageReads : public Enclosures, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageReads, ReadTheConfigurationPage) {
  build(1, 2);
  QX_U8 status = 0xEE;
  // This first call uses up the probe of page 0. Without it, an override meant for one command
  // would hit the probe instead of the configuration page, and the cases would test something
  // else.
  elements(status);  // the agent exists and has probed page 0
  ASSERT_EQ(status, 0);
  a().clearCommandLog();
  GetParam().arrange(a());
  elements(status);
  EXPECT_EQ(status, GetParam().status);
  std::vector<uint16_t> sizes;
  for (const auto& c : a().commandLog())
    if (c.cdb[0] == 0x1C && c.cdb[2] == 1) {
      // The size is big-endian in CDB bytes 3 and 4: 0x04 and 0x00 give 1024.
      sizes.push_back(static_cast<uint16_t>(c.cdb[3] << 8 | c.cdb[4]));
      EXPECT_EQ(c.length, sizes.back()) << "the CDB carries the size of the buffer it sends";
    }
  EXPECT_EQ(sizes, GetParam().page1Sizes);
}

// The buffer starts at 1024 bytes and grows by 2048 each time the answer is 164. After 3072, 5120
// and 7168 the call gives up with status 5. The other failures aren't retried: 240 and the two
// malformed pages that fail end after a single read of page 1.
INSTANTIATE_TEST_SUITE_P(
    Enclosures, PageReads,
    ::testing::Values(
        PageCase{"Plain", [](qxsim::Adapter&) {}, 0, {1024}},
        PageCase{"TooSmallOnceThenGrown",
                 [](qxsim::Adapter& a) { a.overrideStatus(0x1C, 0x01, 164, qxsim::Times::Once); },
                 0,
                 {1024, 3072}},
        PageCase{"TooSmallAlwaysGivesUpAfterThreeRegrowths",
                 [](qxsim::Adapter& a) { a.overrideStatus(0x1C, 0x01, 164, qxsim::Times::Always); },
                 5,
                 {1024, 3072, 5120, 7168}},
        PageCase{"PageNotOfferedBecomes6",
                 [](qxsim::Adapter& a) { a.overrideStatus(0x1C, 0x01, 240, qxsim::Times::Once); },
                 6,
                 {1024}},
        PageCase{"TypeCountPastTheHeadersFails",
                 [](qxsim::Adapter& a) {
                   a.withFirmware([](qxsim::FirmwareState& f) {
                     f.enclosures[kEnc].malformed = qxsim::Malformed::TypeCountPastHeaders;
                   });
                 },
                 1,
                 {1024}},
        PageCase{"ElementsPastTheStatusPageFail",
                 [](qxsim::Adapter& a) {
                   a.withFirmware([](qxsim::FirmwareState& f) {
                     f.enclosures[kEnc].malformed = qxsim::Malformed::ElementsPastPage;
                   });
                 },
                 1,
                 {1024}},
        PageCase{"PageLengthPastTheDataStillInsideTheBufferIsRead",
                 [](qxsim::Adapter& a) {
                   a.withFirmware([](qxsim::FirmwareState& f) {
                     f.enclosures[kEnc].malformed = qxsim::Malformed::PageLengthPastData;
                   });
                 },
                 0,
                 {1024}}),
    [](const ::testing::TestParamInfo<PageCase>& i) { return i.param.name; });

TEST_F(Enclosures, FailedProbeAssumesPages1_2And5) {
  build(1, 2);
  // Set before the first enclosure call, so the single override meets the probe. The failed probe
  // isn't repeated, and the threshold page is still read because page 5 is among the assumed ones.
  a().overrideStatus(0x1C, 0x01, 0x22, qxsim::Times::Once);  // the probe of page 0
  QX_U8 status = 0xEE;
  EXPECT_EQ(thresholds(status).size(), 4u) << "two temperature and two voltage sensors";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reads(0), 1u);
  EXPECT_EQ(reads(5), 1u);
}

TEST_F(Enclosures, ThresholdsOfAnEnclosureWithoutTheirPageAreNotRead) {
  build(1, 2);
  // The probe's answer lacks page 5, which ends the call with 19 before that page is asked for. An
  // enclosure that offers the page but has no sensors gives the same empty list with status 0.
  a().withFirmware([](qxsim::FirmwareState& f) { f.enclosures[kEnc].pages = {0, 1, 2}; });
  QX_U8 status = 0xEE;
  EXPECT_TRUE(thresholds(status).empty());
  EXPECT_EQ(status, 19);
  EXPECT_EQ(reads(0), 1u);
  EXPECT_EQ(reads(5), 0u);
}

TEST_F(Enclosures, ListingDisksReadsEachPageOncePerEnclosure) {
  build(2, 12, false);
  storage().updateDisk(13, [](qxsim::Disk& d) { d.locateLed = 1; });
  // The second round separates what lasts from what doesn't. The answer to the probe is kept from
  // one listing to the next, while pages 1 and 2 are read again for each listing, though once for
  // all 12 disks of an enclosure.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    a().clearCommandLog();
    auto l = qxtest::listOnce<HD_Info>(QX_PD_GetHDInfo_Ext, 0, 32);
    ASSERT_EQ(l.status, 0);
    ASSERT_EQ(l.records.size(), 24u);
    EXPECT_EQ(reads(0), round == 0 ? 2u : 0u) << "page 0 is probed once per enclosure";
    EXPECT_EQ(reads(1), 2u);
    EXPECT_EQ(reads(2), 2u);
    for (const HD_Info& d : l.records)
      EXPECT_EQ(d.LocateLEDStatus, d.Link.Self.DevID == 13 ? 1 : 0) << d.Link.Self.DevID;
  }
}

// The per-slot disk lookups of the disk setting and role lists, and those of the OS check, need no LED:
// they read no enclosure page, while a caller's own lookup by ID still gets the LED from its slot.
TEST_F(Enclosures, TheLibrarysOwnDiskLookupsReadNoPage) {
  build(1, 4, false);
  storage().updateDisk(2, [](qxsim::Disk& d) { d.locateLed = 1; });
  EXPECT_EQ(led(2), 1);  // the agent and its probe of page 0 exist from here on
  a().clearCommandLog();
  ASSERT_EQ(qxtest::listOnce<HD_CONFIG>(QX_PD_GetConfig, 0, 8).records.size(), 4u);
  ASSERT_EQ(qxtest::listOnce<HD_RAID_STATUS>(QX_PD_GetHDRaidStatus, 0, 8).records.size(), 4u);
  const QX_U16 ids[] = {0, 1, 2, 3};
  QX_DiskHasOS(0, QX_OS_CHECK_HD, 4, ids);
  // Four slots in each of the two lists and four disks in the OS check make 12 lookups. This
  // proves that the lookups took place, without which the absence of page reads would mean
  // nothing.
  EXPECT_GE(a().commandCount(QX_CDB_PD, 0x09), 12u) << "a lookup per slot and per disk checked";
  EXPECT_EQ(a().commandCount(0x1C, 0x01), 0u);
  EXPECT_EQ(led(2), 1);
  EXPECT_EQ(led(1), 0);
  // The log was cleared after the first led call, so the two reads belong to the two led calls
  // just above, one each.
  EXPECT_EQ(reads(1), 2u);
  EXPECT_EQ(reads(2), 2u);
}

TEST_F(Enclosures, LedComesFromTheSlotUnlessThePageFails) {
  build(1, 3, false);
  RawEnclosure raw;  // every slot's IDENT off, while the adapter reports disks 1 and 2 on
  raw.types = {{0x17, 0, {{0x01, 0x80, 0, 0}, {0x01, 0x80, 0, 0}, {0x01, 0x80, 0, 0}}, {}}};
  serve(raw);
  storage().updateDisk(1, [](qxsim::Disk& d) {
    d.locateLed = 1;
    d.elementIndex = 200;  // past the slots of its type
  });
  storage().updateDisk(2, [](qxsim::Disk& d) { d.locateLed = 1; });
  EXPECT_EQ(led(1), 1) << "no such slot: the adapter's value";
  EXPECT_EQ(led(2), 0) << "the slot's IDENT";
  // With two elements left and lie set, the header claims 2 + 1 = 3 slots, and the walk over the
  // status page runs past its end. Disk 2, whose LED was 0 by its slot a moment ago, now falls
  // back to the adapter's 1.
  raw.types[0].elements.resize(2);  // the header still claims three slots; the status page holds two
  raw.lie = true;
  EXPECT_EQ(led(2), 1) << "a page that fails: the adapter's value";
}

TEST_F(Enclosures, LocateSelectsOnlyTheDisksSlot) {
  build(1, 4);
  RawEnclosure raw;
  raw.summary = 0x0F;
  raw.types = {
      {0x17,
       0,
       {{0x01, 0x80, 0x02, 0x20}, {0x01, 0x80, 0x02, 0x20}, {0x01, 0x80, 0x00, 0x20}, {0x05, 0, 0, 0}},
       {}},
      {0x04, 0, {{0x01, 0, 50, 0}}, {}}};
  serve(raw);
  struct Case {
    const char* what;
    QX_U16 disk;
    QX_U8 led;
    std::array<uint8_t, 4> element;  // what the selected element carries
  };
  // The element sent is the one read, with SELECT (0x80) added to its first byte and only IDENT
  // (0x02 in byte 2) changed. For disk 2 that turns 01 80 00 20 into 81 80 02 20, so the fault
  // request in the last byte survives.
  const std::vector<Case> cases = {
      {"on, the fault request kept", 2, 1, {0x81, 0x80, 0x02, 0x20}},
      {"off", 1, 0, {0x81, 0x80, 0x00, 0x20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raw.controlPages.clear();
    ASSERT_EQ(QX_LocateArrayDevice(0, 0, c.disk, c.led), 0);
    ASSERT_EQ(raw.controlPages.size(), 1u);
    const auto& p = raw.controlPages[0];
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[1], 0) << "summary bits are not sent as requests";
    for (size_t i = 0; i < 4; ++i) {
      // Eight header bytes and the overall element of the first type come before slot 0, which
      // puts slot 2 at 12 + 8 = 20.
      const size_t at = 12 + 4 * i;
      if (i == c.disk) {
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + at, p.begin() + at + 4),
                  std::vector<uint8_t>(c.element.begin(), c.element.end()));
      } else {
        EXPECT_EQ(p[at] & 0x80, 0) << "slot " << i << " selected";
      }
    }
    // Behind the four slots lies the sensor type's overall element at 28, and its only sensor
    // follows at 32.
    EXPECT_EQ(p[12 + 4 * 4 + 4] & 0x80, 0) << "sensor selected";
  }
}

TEST_F(Enclosures, LocateSendsNothingWhenItCannot) {
  build(1, 3, true);
  struct Case {
    const char* what;
    std::function<void(qxsim::Storage&)> arrange;
    QX_U16 disk;
    QX_U8 status;
  };
  // The cases share one storage and their changes add up, so each works on a disk of its own. A
  // disk in no enclosure counts as success with nothing sent, while an index of 100 among 8 slots
  // fails with 1.
  const std::vector<Case> cases = {
      {"disk in no enclosure",
       [](qxsim::Storage& s) { s.updateDisk(0, [](qxsim::Disk& d) { d.link.enclosureId = 0xFF; }); }, 0, 0},
      {"slot past its type",
       [&](qxsim::Storage& s) {
         a().withFirmware([](qxsim::FirmwareState& f) { f.enclosures[kEnc].slots = 8; });
         s.updateDisk(1, [](qxsim::Disk& d) { d.elementIndex = 100; });
       },
       1, 1},
      {"direct-attached disk above 255",
       [](qxsim::Storage& s) {
         qxsim::Disk d;
         d.id = 300;
         d.sectors = 1000;
         d.connectionType = QX_CONN_DIRECT | QX_CONN_NO_ENCLOSURE;
         s.addDisk(d);
       },
       300, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(storage());
    // Cleared after arrange, so that only commands of the locate call itself are counted.
    a().clearCommandLog();
    EXPECT_EQ(QX_LocateArrayDevice(0, 0, c.disk, 1), c.status);
    EXPECT_EQ(sends(), 0u);
  }
}

TEST_F(Enclosures, LocateChangesTheLedTheDiskListReports) {
  build(1, 4);
  // Here the emulator's own pages are in use, so the control page changes the model and the new
  // IDENT comes back through the status page that led reads.
  ASSERT_EQ(QX_LocateArrayDevice(0, 0, 2, 1), 0);
  EXPECT_EQ(led(2), 1);
  EXPECT_EQ(led(1), 0);
  ASSERT_EQ(QX_LocateArrayDevice(0, 0, 2, 0), 0);
  EXPECT_EQ(led(2), 0);
}

struct ParentCase {
  const char* what;
  bool portMultiplier;
  bool onAdapter;
  QX_U8 parentType, status;
};

class LocateByParent : public Enclosures, public ::testing::WithParamInterface<ParentCase> {};

// The emulator's expanders and port multipliers carry parent types the locate accepts; a disk
// naming an enclosure but hanging on the adapter itself does not.
TEST_P(LocateByParent, SwitchesTheSlotOrRefuses) {
  const ParentCase& c = GetParam();
  build(1, 2, c.portMultiplier);
  if (c.onAdapter)
    storage().updateDisk(1, [](qxsim::Disk& d) {
      // The disk keeps its enclosure ID and loses only its parent, so a refusal can't come from a
      // missing enclosure. Phy 7 keeps it apart from the expander on phy 0.
      d.link.parentId = qxsim::kNoParent;
      d.link.parentPhys = {7};
    });
  auto l = qxtest::listOnce<HD_Info>(QX_PD_GetHDInfo_Ext, 0, 1, QX_REQUEST_BY_ID, 1);
  ASSERT_EQ(l.records.size(), 1u);
  // Confirms that the arrangement gave the parent type the case is about before the locate is
  // judged by it.
  EXPECT_EQ(l.records[0].Link.Parent.DevType, c.parentType);
  a().clearCommandLog();
  EXPECT_EQ(QX_LocateArrayDevice(0, 0, 1, 1), c.status);
  EXPECT_EQ(sends(), c.status == 0 ? 1u : 0u);
  EXPECT_EQ(led(1), c.status == 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocateByParent,
                         ::testing::Values(ParentCase{"expander", false, false, qxsim::kDevExpander, 0},
                                           ParentCase{"port multiplier", true, false,
                                                      qxsim::kDevPortMultiplier, 0},
                                           ParentCase{"adapter port", false, true, qxsim::kDevAdapter, 19}),
                         qxtest::NamedByWhat{});

TEST_F(Enclosures, DiskListBesideElementList) {
  build(2, 6);
  // Both threads count failures here and the test looks at the sum after joining them, so the
  // counter has to be atomic.
  std::atomic<int> failures{0};
  std::thread disks([&] {
    for (int i = 0; i < 50; ++i)
      if (qxtest::listOnce<HD_Info>(QX_PD_GetHDInfo_Ext, 0, 16).status != 0) ++failures;
  });
  std::thread elementsThread([&] {
    for (int i = 0; i < 50; ++i) {
      EncElementType_Info out[64];
      QX_U8 count = 0;
      if (QX_ENC_GetElementInfo(0, QX_ENC_ALL, out, &count) != 0 || count == 0) ++failures;
    }
  });
  disks.join();
  elementsThread.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace enc_api_test
