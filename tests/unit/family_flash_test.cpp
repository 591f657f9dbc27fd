// The flash family through the library, against the emulated flash: the
// self engine's driver pages, the buffer engine's READ/WRITE BUFFER
// commands, whole images in and out, the faults that must end a transfer,
// flash bytes, NVSRAM, and the image files' trailers.
#include <scsi/sg.h>
#include <cerrno>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <qxapi/driver.h>
#include <qxapi/flash.h>
#include <qxapi/status.h>

#include "function/flash/flashFunction.h"
#include "interface/flashInternal.h"
#include "link/fileHandle/share/deviceHandleManagement.h"
#include "os/platform.h"
#include "support/flash_image.h"
#include "support/library_fixture.h"
#include "support/test_names.h"

namespace family_flash_test {
namespace {

using qxsim::AdapterDescription;
using qxsim::NodeKind;
using Cdb = std::array<uint8_t, 16>;
using Bytes = std::vector<uint8_t>;

// The image type most tests use; the slot with this index in the emulated flash receives the
// image.
constexpr QX_U8 kType = 3;
constexpr uint32_t kPage = QX_FLASH_PAGE;

// Reproducible bytes from a linear congruential generator. Bits 16 to 23 are taken because the
// lowest bits of such a generator repeat after very few steps, which could hide a piece written to
// the wrong place. Another seed gives another sequence.
Bytes pattern(size_t size, uint8_t seed = 1) {
  Bytes b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// Builds a caller's page. Size and PageNum are copied in at their offsets, which works whatever
// their alignment. The data copy stops at kPage, so a test can claim a larger size than the page
// holds, and null bytes leave the data zero.
std::unique_ptr<Flash_Data> page(QX_U16 num, const uint8_t* bytes, QX_U32 size, QX_U8 last) {
  auto p = std::make_unique<Flash_Data>();
  std::memset(p.get(), 0, sizeof *p);
  std::memcpy(reinterpret_cast<QX_U8*>(p.get()) + offsetof(Flash_Data, Size), &size, 4);
  std::memcpy(reinterpret_cast<QX_U8*>(p.get()) + offsetof(Flash_Data, PageNum), &num, 2);
  p->isLastPage = last;
  if (size && bytes) std::memcpy(p->Data, bytes, std::min<QX_U32>(size, kPage));
  return p;
}
QX_U32 sizeOf(const Flash_Data& p) {
  QX_U32 v;
  std::memcpy(&v, reinterpret_cast<const QX_U8*>(&p) + offsetof(Flash_Data, Size), 4);
  return v;
}

// Writes @image as pages 0, 1, ... with isLastPage on the last; the first failing status.
QX_U8 writeImage(QX_U8 adapterId, QX_U8 type, const Bytes& image) {
  // Rounds up, so a remainder gets its own page: 100000 bytes make 4 pages, the last with 100000 -
  // 98304 = 1696 bytes. An empty image makes no page and returns 0 without a call.
  const size_t pages = (image.size() + kPage - 1) / kPage;
  for (size_t n = 0; n < pages; ++n) {
    const QX_U32 size = static_cast<QX_U32>(std::min<size_t>(kPage, image.size() - n * kPage));
    auto p = page(static_cast<QX_U16>(n), image.data() + n * kPage, size, n + 1 == pages ? 1 : 0);
    if (QX_U8 s = QX_Flash_Bin(adapterId, QX_FLASH_WRITE, type, p.get()); s != 0) return s;
  }
  return 0;
}

// Reads pages until one comes back marked last.
QX_U8 readImage(QX_U8 adapterId, QX_U8 type, Bytes& out) {
  out.clear();
  for (QX_U16 n = 0;; ++n) {
    auto p = page(n, nullptr, 0, 0);
    if (QX_U8 s = QX_Flash_Bin(adapterId, QX_FLASH_READ, type, p.get()); s != 0) return s;
    // Appends what the library says it returned, so the image's length comes from the pages
    // themselves.
    out.insert(out.end(), p->Data, p->Data + sizeOf(*p));
    if (p->isLastPage == 1) return 0;
    // n has 16 bits and would wrap to page 0 after this one, so a transfer that never marks a last
    // page ends here with 0xFF instead of running for ever.
    if (n == 0xFFFF) return 0xFF;
  }
}

// The driver record of a logged F6 00 command, its fields copied out.
struct DriverPage {
  uint8_t PageNumber;
  uint16_t Size;
  uint8_t isLastPage;
  // Points into the logged command's own bytes, so the log entry must outlive this record. The
  // tests keep the log in a local variable for that.
  const uint8_t* Data;
};
DriverPage driverPage(const qxsim::LoggedCommand& c) {
  DriverPage d{};
  std::memcpy(&d.Size, c.dataSent.data() + offsetof(Flash_DriverData, Size), 2);
  d.PageNumber = c.dataSent.at(offsetof(Flash_DriverData, PageNumber));
  d.isLastPage = c.dataSent.at(offsetof(Flash_DriverData, isLastPage));
  d.Data = c.dataSent.data() + offsetof(Flash_DriverData, Data);
  return d;
}

std::vector<qxsim::LoggedCommand> commandsOf(const qxsim::Adapter& a, uint8_t group) {
  std::vector<qxsim::LoggedCommand> out;
  for (auto& c : a.commandLog())
    if (c.cdb[0] == group) out.push_back(c);
  return out;
}

// Starts an adapter for one of the two flash engines and reaches into the emulator's flash state.
// The tests drive the library through the calls above and then compare the command log and the
// slot with what they expect.
class FlashFamily : public qxtest::LibraryTest {
 protected:
  // The default description lacks QX_ADV_FLASH_ENGINE, which is what selects the self engine with
  // its driver pages.
  qxsim::Adapter& startSelf() { return startOne(); }
  // One adapter on its SCSI generic node that moves images with READ/WRITE BUFFER.
  qxsim::Adapter& startBuffered(uint32_t capacity, NodeKind kind = NodeKind::VirtualDevice) {
    AdapterDescription d;
    // The feature bit selects the buffer engine. It has to be set before QX_API_Initialize(), and
    // the log is cleared afterwards so that tests count only their own commands.
    d.advancedFeatures |= QX_ADV_FLASH_ENGINE;
    d.flashBufferCapacity = capacity;
    qxsim::Adapter& a = m.addAdapter(kind, d);
    EXPECT_EQ(QX_API_Initialize(), 0);
    a.clearCommandLog();
    return a;
  }
  // Returns a copy taken at this moment; fetch it again after another transfer.
  static qxsim::FlashSlot slot(qxsim::Adapter& a, QX_U8 type) {
    return a.withFirmware([&](qxsim::FirmwareState& f) { return f.flash.slots[type]; });
  }
  template <typename F>
  static void flash(qxsim::Adapter& a, F&& f) {
    a.withFirmware([&](qxsim::FirmwareState& s) { f(s.flash); });
  }
};

// ---- Self engine: driver pages ----

struct Piece {
  uint8_t pageNumber;
  uint16_t size;
  uint8_t last;
};
struct SelfPageCase {
  const char* what;
  QX_U16 pageNum;
  QX_U32 size;
  QX_U8 callerLast;
  // The driver pages expected on the wire, in order, as page number, size and last mark.
  std::vector<Piece> pieces;
  // The library may set the mark itself: it does so for a page of 20000 bytes that the caller did
  // not mark.
  QX_U8 lastBack;  // the page's isLastPage afterwards
};
void PrintTo(const SelfPageCase& c, std::ostream* os) { *os << c.what; }
class SelfPages : public FlashFamily, public ::testing::WithParamInterface<SelfPageCase> {};

// A 32 KiB page is cut into driver pages of 16 KiB, so page n becomes driver pages 2n and 2n + 1;
// page 5 gives 10 and 11. A page of 20000 bytes gives 16384 and 3616, and because it is short its
// second piece is marked last even without the caller's mark.
TEST_P(SelfPages, CutIntoDriverPages) {
  const SelfPageCase& c = GetParam();
  qxsim::Adapter& a = startSelf();
  const Bytes data = pattern(c.size);
  auto p = page(c.pageNum, data.data(), c.size, c.callerLast);
  ASSERT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, p.get()), 0);
  const auto log = commandsOf(a, QX_CDB_FLASH);
  ASSERT_EQ(log.size(), c.pieces.size());
  uint32_t at = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].cdb, (Cdb{0xF6, 0x00, 0x0F, kType}));
    EXPECT_EQ(log[i].length, sizeof(Flash_DriverData));
    // The direction is in, although the piece itself goes out with the same command, as dataSent
    // shows.
    EXPECT_EQ(log[i].direction, QX_DATA_IN);
    const DriverPage d = driverPage(log[i]);
    EXPECT_EQ(d.PageNumber, c.pieces[i].pageNumber);
    EXPECT_EQ(d.Size, c.pieces[i].size);
    EXPECT_EQ(d.isLastPage, c.pieces[i].last);
    EXPECT_EQ(0, std::memcmp(d.Data, data.data() + at, c.pieces[i].size));
    // Moves on by the expected sizes, so each piece must continue where the one before it ended.
    at += c.pieces[i].size;
  }
  EXPECT_EQ(p->isLastPage, c.lastBack);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfPages,
    ::testing::Values(
        SelfPageCase{"full page 0 not last", 0, 32768, 0, {{0, 16384, 0}, {1, 16384, 0}}, 0},
        SelfPageCase{"full page 5 not last", 5, 32768, 0, {{10, 16384, 0}, {11, 16384, 0}}, 0},
        SelfPageCase{"full page marked last", 2, 32768, 1, {{4, 16384, 0}, {5, 16384, 1}}, 1},
        SelfPageCase{"page of 20000 bytes", 1, 20000, 0, {{2, 16384, 0}, {3, 3616, 1}}, 1},
        SelfPageCase{"page of exactly 16 KiB marked last", 0, 16384, 1, {{0, 16384, 1}}, 1},
        SelfPageCase{
            "page 127 uses driver pages 254 and 255", 127, 32768, 1, {{254, 16384, 0}, {255, 16384, 1}}, 1},
        SelfPageCase{"page of 8 bytes", 0, 8, 1, {{0, 8, 1}}, 1}),
    qxtest::NamedByWhat());

// A read's first piece is a cleared buffer asking for driver page 2 x PageNum; every later piece of the
// call is the buffer exactly as the adapter returned it, and the page holds what the replies delivered.
struct SelfReadCase {
  const char* what;
  uint32_t zeroRepliesFirst;
};
void PrintTo(const SelfReadCase& c, std::ostream* os) { *os << c.what; }
class SelfRead : public FlashFamily, public ::testing::WithParamInterface<SelfReadCase> {};

TEST_P(SelfRead, SendsEachBufferAsReturned) {
  qxsim::Adapter& a = startSelf();
  const Bytes image = pattern(40000, 7);
  ASSERT_EQ(writeImage(0, kType, image), 0);
  struct Want {
    QX_U16 pageNum;
    QX_U32 size;
    QX_U8 last;
  };
  for (const Want& w : {Want{0, 32768, 0}, Want{1, 7232, 1}}) {
    SCOPED_TRACE(w.pageNum);
    a.clearCommandLog();
    flash(a, [&](qxsim::FlashState& f) { f.self.zeroReplies = GetParam().zeroRepliesFirst; });
    auto p = page(w.pageNum, nullptr, 0, 0);
    ASSERT_EQ(QX_Flash_Bin(0, QX_FLASH_READ, kType, p.get()), 0);
    EXPECT_EQ(sizeOf(*p), w.size);
    EXPECT_EQ(p->isLastPage, w.last);
    EXPECT_EQ(0, std::memcmp(p->Data, image.data() + w.pageNum * kPage, w.size));

    const auto log = commandsOf(a, QX_CDB_FLASH);
    const size_t pieces = (w.size + QX_FLASH_DRIVER_PAGE - 1) / QX_FLASH_DRIVER_PAGE;
    ASSERT_EQ(log.size(), pieces + GetParam().zeroRepliesFirst);
    Bytes cleared(sizeof(Flash_DriverData), 0);
    cleared[offsetof(Flash_DriverData, PageNumber)] = static_cast<uint8_t>(w.pageNum * 2);
    uint32_t delivered = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(log[i].cdb, (Cdb{0xF6, 0x00, 0xF0, kType}));
      EXPECT_EQ(log[i].length, sizeof(Flash_DriverData));
      EXPECT_EQ(log[i].direction, QX_DATA_OUT);
      EXPECT_TRUE(log[i].dataSent == (i == 0 ? cleared : log[i - 1].dataReturned)) << "the bytes sent";
      ASSERT_EQ(log[i].dataReturned.size(), sizeof(Flash_DriverData));
      QX_U16 size;
      std::memcpy(&size, log[i].dataReturned.data() + offsetof(Flash_DriverData, Size), 2);
      EXPECT_EQ(0, std::memcmp(log[i].dataReturned.data() + offsetof(Flash_DriverData, Data),
                               image.data() + w.pageNum * kPage + delivered, size))
          << "each reply serves the next bytes";
      delivered += size;
    }
    EXPECT_EQ(delivered, w.size);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SelfRead,
                         ::testing::Values(SelfReadCase{"every reply delivers", 0},
                                           SelfReadCase{"the first reply delivers nothing", 1}),
                         qxtest::NamedByWhat());

// The firmware's read goes on from where it stands: what the buffer sent back says of the page is not
// its position.
TEST_F(FlashFamily, SelfReadKeepsTheFirmwaresOwnPosition) {
  startSelf();
  const Bytes image = pattern(3 * QX_FLASH_DRIVER_PAGE, 9);
  ASSERT_EQ(writeImage(0, kType, image), 0);
  auto d = std::make_unique<Flash_DriverData>();
  auto read = [&] {
    return send(0, {QX_CDB_FLASH, 0x00, QX_FLASH_READ, kType}, d.get(), sizeof *d, QX_DATA_OUT);
  };
  auto served = [&](size_t piece) {
    return std::memcmp(d->Data, image.data() + piece * QX_FLASH_DRIVER_PAGE, QX_FLASH_DRIVER_PAGE) == 0;
  };
  std::memset(d.get(), 0, sizeof *d);
  d->PageNumber = 1;
  ASSERT_EQ(read(), 0);
  EXPECT_TRUE(served(1)) << "a cleared buffer asks for its page";
  d->PageNumber = 0;
  std::memset(d->Data, 0, sizeof d->Data);
  ASSERT_EQ(read(), 0);
  EXPECT_TRUE(served(2)) << "the reply sent back goes on, whatever its page number";
  EXPECT_EQ(d->isLastPage, 1);

  std::memset(d.get(), 0, sizeof *d);
  d->PageNumber = 3;
  const QX_U16 piece = QX_FLASH_DRIVER_PAGE;
  std::memcpy(reinterpret_cast<QX_U8*>(d.get()) + offsetof(Flash_DriverData, Size), &piece, sizeof piece);
  EXPECT_NE(send(0, {QX_CDB_FLASH, 0x00, QX_FLASH_READ, 6}, d.get(), sizeof *d, QX_DATA_OUT), 0)
      << "a reply sent back where no read stands";
}

struct ZeroCase {
  const char* what;
  // How many times the emulated flash answers that it took no bytes.
  uint32_t zeros;
  QX_U8 status;
};
void PrintTo(const ZeroCase& c, std::ostream* os) { *os << c.what; }
class SelfZeroReplies : public FlashFamily, public ::testing::WithParamInterface<ZeroCase> {};

// The page takes two pieces, and the zero replies are counted over both together, not for each
// piece. Nine are retried and the image still commits; the tenth ends the call with a failure and
// nothing is committed.
TEST_P(SelfZeroReplies, CountOverTheWholeCall) {
  qxsim::Adapter& a = startSelf();
  flash(a, [&](qxsim::FlashState& f) { f.self.zeroReplies = GetParam().zeros; });
  const Bytes data = pattern(kPage);
  auto p = page(0, data.data(), kPage, 1);
  EXPECT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, p.get()), GetParam().status);
  EXPECT_EQ(slot(a, kType).commits, GetParam().status == 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SelfZeroReplies,
                         ::testing::Values(ZeroCase{"nine zero replies then accepted", 9, 0},
                                           ZeroCase{"a tenth zero reply", 10, QX_STATUS_FAILURE}),
                         qxtest::NamedByWhat());

TEST_F(FlashFamily, SelfPartialAcceptsResendTheRest) {
  qxsim::Adapter& a = startSelf();
  // The first piece offers 16384 bytes and the flash takes 10000. The second therefore starts at
  // byte 10000, not 16384, and carries the remaining 10000. Its page number is still the next one,
  // 1.
  flash(a, [](qxsim::FlashState& f) { f.self.acceptAtMost = 10000; });
  const Bytes image = pattern(20000);
  ASSERT_EQ(writeImage(0, kType, image), 0);
  const auto log = commandsOf(a, QX_CDB_FLASH);
  ASSERT_EQ(log.size(), 2u);
  const DriverPage rest = driverPage(log[1]);
  EXPECT_EQ(rest.PageNumber, 1);
  EXPECT_EQ(rest.Size, 10000) << "what the first reply left";
  EXPECT_EQ(rest.isLastPage, 1);
  EXPECT_EQ(0, std::memcmp(rest.Data, image.data() + 10000, 10000));
  EXPECT_EQ(slot(a, kType).image, image);
}

TEST_F(FlashFamily, SelfPageBeyondTheLargestSendsNothing) {
  qxsim::Adapter& a = startSelf();
  // Page 128 would need driver page 256, which does not fit the one-byte page number. The second
  // refusal is for a size one byte above a full page. Both must come before any command.
  auto p = page(128, nullptr, 16, 1);
  EXPECT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, p.get()), QX_STATUS_INVALID_PARAMETER);
  auto big = page(0, nullptr, kPage + 1, 1);
  EXPECT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, big.get()), QX_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(a.commandLog().empty());
}

TEST_F(FlashFamily, SelfActionWithoutData) {
  qxsim::Adapter& a = startSelf();
  auto p = page(0, nullptr, 0, 0);
  // An action moves no data: the length is 0, and the type goes into the fourth CDB byte as it
  // does for a write.
  ASSERT_EQ(QX_Flash_Bin(0, QX_FLASH_ACTION, 6, p.get()), 0);
  const auto log = a.commandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].cdb, (Cdb{0xF6, 0x00, 0x01, 0x06}));
  EXPECT_EQ(log[0].length, 0u);
  EXPECT_EQ(log[0].direction, QX_DATA_OUT);
}

// ---- Checks before any engine ----

struct CheckCase {
  // Each case spoils one argument and leaves the others valid, so the status names the check that
  // caught it.
  const char* what;
  QX_U8 adapterId;
  QX_U8 actions;
  QX_U8 type;
  bool withPage;
  QX_U8 status;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.what; }
class FlashChecks : public FlashFamily, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(FlashChecks, RefuseWithoutSending) {
  const CheckCase& c = GetParam();
  qxsim::Adapter& a = startSelf();
  auto p = page(0, nullptr, 8, 1);
  EXPECT_EQ(QX_Flash_Bin(c.adapterId, c.actions, c.type, c.withPage ? p.get() : nullptr), c.status);
  EXPECT_TRUE(a.commandLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashChecks,
                         ::testing::Values(CheckCase{"no such adapter", 1, QX_FLASH_WRITE, 3, true, 13},
                                           CheckCase{"unknown action", 0, 0x11, 3, true, 156},
                                           CheckCase{"type above 9", 0, QX_FLASH_WRITE, 10, true, 155},
                                           CheckCase{"no page", 0, QX_FLASH_READ, 3, false, 1}),
                         qxtest::NamedByWhat());

// ---- Buffer engine ----

TEST_F(FlashFamily, BufferedPageThreeWithSmallBuffers) {
  // With 8 KiB buffers page 3 starts at byte 98304, which is buffer 12, and it spans four of them.
  // The slot's first buffer is 2, so the IDs are 14 to 17.
  qxsim::Adapter& a = startBuffered(8192);
  flash(a, [](qxsim::FlashState& f) {
    f.slots[kType].startBufferId = 2;
    f.slots[kType].generation = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  });
  const Bytes data = pattern(kPage);
  auto p = page(3, data.data(), kPage, 1);
  ASSERT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, p.get()), 0);
  const auto log = a.commandLog();
  // One command fetches the image's detail, then each of the four buffers takes a descriptor read
  // and a write.
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(log[0].cdb, (Cdb{0xF6, 0x03, 0x0F, kType}));
  EXPECT_EQ(log[0].direction, QX_DATA_IN);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& descriptor = log[1 + 2 * i];
    const auto& write = log[2 + 2 * i];
    EXPECT_EQ(descriptor.cdb, (Cdb{0x3C, 0x03, 0x02, 0, 0, 0, 0, 0, 0x04}));
    EXPECT_EQ(descriptor.direction, QX_DATA_IN);
    const uint8_t id = static_cast<uint8_t>(2 + 12 + i);
    EXPECT_EQ(write.cdb, (Cdb{0x3B, 0x02, id, 0, 0, 0, 0x00, 0x20, 0x00}));
    EXPECT_EQ(write.direction, QX_DATA_OUT);
    ASSERT_EQ(write.dataSent.size(), 8192u);
    // The last 8 bytes of a page marked last are replaced by the slot's generation, so the final
    // buffer matches the image only up to there.
    const size_t tail = i == 3 ? 8 : 0;
    EXPECT_EQ(0, std::memcmp(write.dataSent.data(), data.data() + 8192 * i, 8192 - tail));
  }
  EXPECT_EQ(Bytes(log[8].dataSent.end() - 8, log[8].dataSent.end()),
            (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));
  // The generation must go into a copy and not into the caller's data, or writing the same page
  // twice would send changed bytes.
  EXPECT_EQ(0, std::memcmp(p->Data, data.data(), kPage)) << "the caller's page keeps its bytes";
}

TEST_F(FlashFamily, BufferedCapacityThatDoesNotDivideAPage) {
  // 32768 is not a multiple of 12288. Page 1 starts 8192 bytes into buffer 2, which leaves 4096
  // there, then two full buffers and another 4096 complete the page. Offset and length are sent
  // high byte first in CDB bytes 3 to 5 and 6 to 8.
  qxsim::Adapter& a = startBuffered(12288);
  const Bytes data = pattern(kPage);
  auto p = page(1, data.data(), kPage, 0);
  ASSERT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, p.get()), 0);
  // Page 1 starts at byte 32768: buffer 2 at 8192.
  std::vector<Cdb> writes;
  for (auto& c : commandsOf(a, 0x3B)) writes.push_back(c.cdb);
  EXPECT_EQ(writes, (std::vector<Cdb>{{0x3B, 0x02, 2, 0x00, 0x20, 0x00, 0x00, 0x10, 0x00},
                                      {0x3B, 0x02, 3, 0, 0, 0, 0x00, 0x30, 0x00},
                                      {0x3B, 0x02, 4, 0, 0, 0, 0x00, 0x30, 0x00},
                                      {0x3B, 0x02, 5, 0, 0, 0, 0x00, 0x10, 0x00}}));
}

TEST_F(FlashFamily, BufferedStartOffsetCountsIntoTheAddresses) {
  qxsim::Adapter& a = startBuffered(65536);
  // The image begins 100 bytes before the end of buffer 0. So 0x64 bytes go to offset 0xFF9C, and
  // the other 900, 0x384, start buffer 1 at offset 0.
  flash(a, [](qxsim::FlashState& f) { f.slots[kType].startOffset = 0x010000 - 100; });
  const Bytes image = pattern(1000);
  ASSERT_EQ(writeImage(0, kType, image), 0);
  std::vector<Cdb> writes;
  for (auto& c : commandsOf(a, 0x3B)) writes.push_back(c.cdb);
  EXPECT_EQ(writes, (std::vector<Cdb>{{0x3B, 0x02, 0, 0x00, 0xFF, 0x9C, 0x00, 0x00, 0x64},
                                      {0x3B, 0x02, 1, 0, 0, 0, 0x00, 0x03, 0x84}}));
  Bytes back;
  ASSERT_EQ(readImage(0, kType, back), 0);
  EXPECT_EQ(back, slot(a, kType).image);
  // The last 8 bytes are left out because the library puts the generation there.
  EXPECT_EQ(Bytes(back.begin(), back.end() - 8), Bytes(image.begin(), image.end() - 8));
}

TEST_F(FlashFamily, BufferedDetailIsFetchedPerImage) {
  qxsim::Adapter& a = startBuffered(65536);
  const Bytes data = pattern(kPage);
  // Counts the commands that fetch the slot's detail. The library keeps the detail between pages
  // and drops it when the type changes or page 0 comes again, even for the same type.
  auto fetches = [&] { return a.commandCount(QX_CDB_FLASH, 0x03); };
  auto p0 = page(0, data.data(), kPage, 0);
  ASSERT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, p0.get()), 0);
  auto p1 = page(1, data.data(), kPage, 0);
  ASSERT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, p1.get()), 0);
  auto p2 = page(2, data.data(), kPage, 0);
  ASSERT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, p2.get()), 0);
  EXPECT_EQ(fetches(), 1u) << "pages of one image use one detail";
  ASSERT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, 6, p2.get()), 0);
  EXPECT_EQ(fetches(), 2u) << "another type";
  ASSERT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, 6, p0.get()), 0);
  EXPECT_EQ(fetches(), 3u) << "page 0 starts a new image of the same type";
}

// A commit moves the generation on. The second image commits only if its detail is fetched anew,
// because an image that ends with an outdated generation is turned down by the adapter.
TEST_F(FlashFamily, BufferedGenerationAdvancesWithEachImage) {
  qxsim::Adapter& a = startBuffered(8192);
  const Bytes first = pattern(5000, 1);
  const Bytes second = pattern(7000, 2);
  ASSERT_EQ(writeImage(0, kType, first), 0);
  ASSERT_EQ(writeImage(0, kType, second), 0);
  const qxsim::FlashSlot s = slot(a, kType);
  EXPECT_EQ(s.commits, 2u) << "the second image used the advanced generation";
  EXPECT_EQ(s.image.size(), second.size());
}

TEST_F(FlashFamily, BufferedEdgesGiveTheirStatus) {
  qxsim::Adapter& a = startBuffered(65536);
  // The generation takes 8 bytes at the end of an image, so 7 bytes cannot hold it.
  const Bytes tiny = pattern(7);
  auto p = page(0, tiny.data(), 7, 1);
  EXPECT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, p.get()), QX_STATUS_INVALID_PARAMETER) << "shorter than 8";
  EXPECT_TRUE(commandsOf(a, 0x3B).empty());
  // The image of 100 bytes lies within page 0, which makes page 1 the first one past its end.
  ASSERT_EQ(writeImage(0, kType, pattern(100)), 0);
  auto past = page(1, nullptr, 0, 0);
  EXPECT_EQ(QX_Flash_Bin(0, QX_FLASH_READ, kType, past.get()), QX_STATUS_FLASH_IMAGE) << "page past the end";
  auto action = page(0, nullptr, 0, 0);
  EXPECT_EQ(QX_Flash_Bin(0, QX_FLASH_ACTION, kType, action.get()), QX_STATUS_NOT_SUPPORTED);
}

// An empty last page puts the whole generation before its own offset; past buffer 255 that is refused
// like any other page there, never written to the buffer the ID wraps to (found by fuzzing the replies).
TEST_F(FlashFamily, BufferedEmptyLastPagePastTheLastBufferIsRefused) {
  qxsim::Adapter& a = startBuffered(8192);
  flash(a, [](qxsim::FlashState& f) { f.slots[kType].startBufferId = 255; });
  auto p = page(1, nullptr, 0, 1);
  EXPECT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, p.get()), QX_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(commandsOf(a, 0x3B).empty());
}

// A short last page writes the head of the generation first; a capacity that changes before the rest
// ends the page, as between any two chunks, rather than addressing buffers by another capacity.
TEST_F(FlashFamily, BufferedCapacityChangingAfterTheGenerationHeadFails) {
  qxsim::Adapter& a = startBuffered(8192);
  auto [descriptor, direction] = a.registration(0x3C, 0x03);
  int reads = 0;
  a.registerCommand(
      0x3C, 0x03,
      [&, descriptor = descriptor](qxsim::Adapter& self, qxsim::Command& c) {
        const uint8_t status = descriptor(self, c);
        if (++reads == 2) c.data[2] = 0x10;  // 4096 bytes now
        return status;
      },
      direction);
  const Bytes data = pattern(5);
  auto p = page(1, data.data(), 5, 1);
  EXPECT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, p.get()), QX_STATUS_FAILURE);
  EXPECT_EQ(commandsOf(a, 0x3B).size(), 1u) << "the generation's head only";
}

TEST_F(FlashFamily, BufferedEngineOnACharacterNodeFails) {
  qxsim::Adapter& a = startBuffered(65536, NodeKind::Character);
  const Bytes image = pattern(100);
  EXPECT_EQ(writeImage(0, kType, image), qxsim::kStatusUnknownCommand) << "the driver's node has no buffers";
  EXPECT_EQ(slot(a, kType).commits, 0u);
  // Goes below the library to the handle it opened, to show that this kind of node rejects SG_IO
  // itself with ENOTTY.
  const int fd = qx::DeviceHandleManagementClass()->getFileHandle(adapter(0)->m_handleIndex)->m_deviceHandle;
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  // Cleared first, so a value left by an earlier call cannot pass for the answer.
  errno = 0;
  EXPECT_EQ(qx::os::platform().ioctl(fd, SG_IO, &h), -1);
  EXPECT_EQ(errno, ENOTTY);
}

// ---- Whole images ----

struct RoundTripCase {
  // A std::string, unlike the other case tables, because these names are put together at run time.
  std::string what;
  bool buffered;
  uint32_t capacity;
  size_t size;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.what; }
class RoundTrip : public FlashFamily, public ::testing::WithParamInterface<RoundTripCase> {};

// Writes an image, compares the slot with it, reads it back and compares again. The read must
// equal the slot rather than the original, because the buffer engine exchanges the last 8 bytes
// for the generation.
TEST_P(RoundTrip, SlotAndReadBackHoldTheImage) {
  const RoundTripCase& c = GetParam();
  qxsim::Adapter& a = c.buffered ? startBuffered(c.capacity) : startSelf();
  const Bytes image = pattern(c.size, static_cast<uint8_t>(c.size));
  ASSERT_EQ(writeImage(0, kType, image), 0);
  const qxsim::FlashSlot s = slot(a, kType);
  ASSERT_EQ(s.commits, 1u);
  ASSERT_EQ(s.image.size(), image.size());
  const size_t compared = c.buffered ? image.size() - 8 : image.size();
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + static_cast<long>(compared), s.image.begin()));
  Bytes back;
  ASSERT_EQ(readImage(0, kType, back), 0);
  EXPECT_TRUE(back == s.image);

  // The page after the largest image is refused before any data moves.
  a.clearCommandLog();
  const size_t largestPages =
      c.buffered ? (std::min<size_t>(256u * c.capacity, 0xFFFFFF) + kPage - 1) / kPage : 128;
  // True just for the largest image of each setup. With 8 KiB buffers that is 256 x 8192 bytes, or
  // 64 pages, so page 64 is the first to be refused; the self engine stops at 128 pages, or 4 MiB.
  if (image.size() > (largestPages - 1) * kPage) {
    const Bytes data = pattern(kPage);
    auto beyond = page(static_cast<QX_U16>(largestPages), data.data(), kPage, 1);
    EXPECT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, beyond.get()), QX_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(commandsOf(a, 0x3B).empty());
    EXPECT_EQ(commandsOf(a, QX_CDB_FLASH).size(), 0u);
  }
}

std::vector<RoundTripCase> roundTrips() {
  std::vector<RoundTripCase> cases;
  auto add = [&](bool buffered, uint32_t capacity, size_t size, const std::string& what) {
    cases.push_back(RoundTripCase{what, buffered, capacity, size});
  };
  // The sizes sit at edges: 8 bytes is the least the buffer engine takes, 16384 is one driver
  // page, 32768 one caller's page, 32771 leaves 3 bytes for the second page and 100000 needs four.
  for (size_t size : {8u, 16384u, 32768u, 32771u, 100000u})
    add(false, 0, size, "self " + std::to_string(size));
  add(false, 0, 4u << 20, "self largest");
  for (uint32_t capacity : {8192u, 12288u, 65536u}) {
    for (size_t size : {8u, 16384u, 32768u, 32771u, 100000u})
      add(true, capacity, size, "buffers of " + std::to_string(capacity) + " image " + std::to_string(size));
    // A buffer ID is one CDB byte, which allows 256 buffers. For 64 KiB buffers that product
    // exceeds 0xFFFFFF, and the smaller value is the limit.
    add(true, capacity, std::min<size_t>(256u * capacity, 0xFFFFFF),
        "buffers of " + std::to_string(capacity) + " largest");
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundTrip, ::testing::ValuesIn(roundTrips()), qxtest::NamedByWhat());

// ---- Faults that end a transfer ----

struct FaultCase {
  const char* what;
  bool buffered;
  QX_U8 actions;
  // Changes the flash state before the page is sent, after any image that a read case needs has
  // been written. Empty when the case uses fault instead.
  std::function<void(qxsim::FlashState&)> arrange;
  std::function<void(qxsim::Adapter&)> fault;  // injected while the first command is held
  QX_U8 status;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }
class Faults : public FlashFamily, public ::testing::WithParamInterface<FaultCase> {};

// Runs one page of 20000 bytes into a fault. That size needs two driver pages or three 8 KiB
// buffers, so there is a later command for the fault to hit after the first one went through.
TEST_P(Faults, EndWithTheirStatusAndCommitNothing) {
  const FaultCase& c = GetParam();
  qxsim::Adapter& a = c.buffered ? startBuffered(8192) : startSelf();
  const Bytes image = pattern(20000);
  if (c.actions == QX_FLASH_READ) {
    // A read needs an image in the slot. It is written before the fault is arranged, and
    // commitsBefore is taken after it, so this commit does not count.
    ASSERT_EQ(writeImage(0, kType, image), 0);
  }
  const uint32_t commitsBefore = slot(a, kType).commits;
  if (c.arrange) flash(a, c.arrange);
  auto p = page(0, image.data(), static_cast<QX_U32>(image.size()), 1);
  QX_U8 status = 0;
  if (c.fault) {
    // The first command of the page is held, the fault injected, the rest of the page meets it.
    const uint8_t group = c.buffered ? 0x3C : QX_CDB_FLASH;
    const uint8_t sub = c.buffered ? 0x03 : 0x00;
    a.hold(group, sub);
    // The call blocks while its command is held, so it runs in its own thread and this one injects
    // the fault. status is read after join(), which orders the two threads' accesses.
    std::thread t([&] { status = QX_Flash_Bin(0, c.actions, kType, p.get()); });
    ASSERT_TRUE(a.waitUntilHeld(group, sub));
    c.fault(a);
    a.release(group, sub);
    t.join();
  } else {
    status = QX_Flash_Bin(0, c.actions, kType, p.get());
  }
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(slot(a, kType).commits, commitsBefore);
}

// The same fault can give different results by engine: a vanished device is reported as gone by
// the self engine but as a buffer error by the buffer engine, and a refused descriptor differs
// between write and read. In the last case the call succeeds although 20000 bytes follow an
// announcement of 19999, and the commit count alone shows that the adapter dropped the image.
INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(
        FaultCase{"self write device gone mid page",
                  false,
                  QX_FLASH_WRITE,
                  {},
                  [](qxsim::Adapter& a) { a.failIoctl(ENODEV, -1); },
                  QX_STATUS_DEVICE_GONE},
        FaultCase{"self write transport retries exhausted",
                  false,
                  QX_FLASH_WRITE,
                  {},
                  [](qxsim::Adapter& a) { a.failIoctl(EIO, -1); },
                  QX_STATUS_FAILURE},
        FaultCase{"self write firmware status on a piece",
                  false,
                  QX_FLASH_WRITE,
                  [](qxsim::FlashState& f) {
                    // Relative to the pieces already counted, so the very next piece fails. Its
                    // status 0x25 must come back unchanged.
                    f.self.failAtPiece = f.self.pieces + 1;
                    f.self.failStatus = 0x25;
                  },
                  {},
                  0x25},
        FaultCase{"self write reply above the piece",
                  false,
                  QX_FLASH_WRITE,
                  [](qxsim::FlashState& f) { f.self.replySize = 16385; },
                  {},
                  QX_STATUS_FAILURE},
        FaultCase{"self write tenth zero reply",
                  false,
                  QX_FLASH_WRITE,
                  [](qxsim::FlashState& f) { f.self.zeroReplies = 10; },
                  {},
                  QX_STATUS_FAILURE},
        FaultCase{"self read reply above a driver page",
                  false,
                  QX_FLASH_READ,
                  [](qxsim::FlashState& f) { f.self.replySize = 16385; },
                  {},
                  QX_STATUS_FAILURE},
        FaultCase{"self read device gone mid page",
                  false,
                  QX_FLASH_READ,
                  {},
                  [](qxsim::Adapter& a) { a.failIoctl(ENODEV, -1); },
                  QX_STATUS_DEVICE_GONE},
        FaultCase{"self read tenth zero reply",
                  false,
                  QX_FLASH_READ,
                  [](qxsim::FlashState& f) { f.self.zeroReplies = 10; },
                  {},
                  QX_STATUS_FAILURE},
        FaultCase{"buffered write device gone mid page",
                  true,
                  QX_FLASH_WRITE,
                  {},
                  [](qxsim::Adapter& a) { a.failIoctl(ENODEV, -1); },
                  QX_STATUS_FLASH_BUFFER},
        FaultCase{"buffered write descriptor refused",
                  true,
                  QX_FLASH_WRITE,
                  {},
                  [](qxsim::Adapter& a) { a.overrideStatus(0x3C, 0x03, 0x25, qxsim::Times::Always); },
                  QX_STATUS_FAILURE},
        FaultCase{"buffered read descriptor refused",
                  true,
                  QX_FLASH_READ,
                  {},
                  [](qxsim::Adapter& a) { a.overrideStatus(0x3C, 0x03, 0x25, qxsim::Times::Always); },
                  QX_STATUS_FLASH_IMAGE},
        FaultCase{"buffered write announced size differs",
                  true,
                  QX_FLASH_WRITE,
                  [](qxsim::FlashState& f) { f.announced[kType] = 19999; },
                  {},
                  QX_STATUS_SUCCESS}),
    qxtest::NamedByWhat());

// Bad buffers are refused the way a SCSI target refuses them.
struct BadBufferCase {
  const char* what;
  Cdb cdb;
};
void PrintTo(const BadBufferCase& c, std::ostream* os) { *os << c.what; }
class BadBuffers : public FlashFamily, public ::testing::WithParamInterface<BadBufferCase> {};

// Sends READ and WRITE BUFFER straight to the node with SG_IO. The slot uses buffers from 4 on,
// each 0x2000 bytes. Offset 0x1000 with length 0x1001 ends at 0x2001, one byte too far, as does
// offset 1 with length 0x2000; buffers 3 and 0 lie below the first.
TEST_P(BadBuffers, AreCheckConditionIllegalRequestInvalidField) {
  qxsim::Adapter& a = startBuffered(8192);
  flash(a, [](qxsim::FlashState& f) { f.slots[kType].startBufferId = 4; });
  auto p = page(0, nullptr, 0, 0);
  // The slot is still empty, so the read fails, but it makes the adapter offer the slot's buffers
  // to the commands that follow.
  ASSERT_EQ(QX_Flash_Bin(0, QX_FLASH_READ, kType, p.get()), QX_STATUS_FLASH_IMAGE) << "opens the slot";
  const int fd = qx::DeviceHandleManagementClass()->getFileHandle(adapter(0)->m_handleIndex)->m_deviceHandle;
  Cdb cdb = GetParam().cdb;
  // Larger than the longest transfer in the cases, 0x2000 bytes.
  std::vector<uint8_t> data(0x3000, 0);
  uint8_t sense[32] = {};
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.cmd_len = 10;
  h.cmdp = cdb.data();
  h.dxfer_direction = cdb[0] == 0x3B ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
  // The length is taken from the CDB itself, so the transfer size and the command agree and the
  // refusal is about the buffer.
  h.dxfer_len = static_cast<unsigned>(cdb[6] << 16 | cdb[7] << 8 | cdb[8]);
  h.dxferp = data.data();
  h.sbp = sense;
  h.mx_sb_len = sizeof sense;
  // The ioctl itself succeeds, as the command was delivered. The refusal is in the SCSI status,
  // 0x02 for CHECK CONDITION, and in the sense data: key 5 is ILLEGAL REQUEST and 24/00 is an
  // invalid field in the CDB.
  ASSERT_EQ(qx::os::platform().ioctl(fd, SG_IO, &h), 0);
  EXPECT_EQ(h.status, 0x02);
  EXPECT_EQ(sense[2] & 0x0F, 0x05);
  EXPECT_EQ(sense[12], 0x24);
  EXPECT_EQ(sense[13], 0x00);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadBuffers,
    ::testing::Values(
        BadBufferCase{"write beyond the capacity", {0x3B, 0x02, 4, 0x00, 0x10, 0x00, 0x00, 0x10, 0x01}},
        BadBufferCase{"read beyond the capacity", {0x3C, 0x02, 5, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00}},
        BadBufferCase{"write to an unknown buffer", {0x3B, 0x02, 3, 0, 0, 0, 0x00, 0x00, 0x10}},
        BadBufferCase{"descriptor of an unknown buffer", {0x3C, 0x03, 0, 0, 0, 0, 0x00, 0x00, 0x04}}),
    qxtest::NamedByWhat());

// ---- Registry and lifecycle ----

TEST_F(FlashFamily, RescanKeepsOneEnginePerAdapter) {
  startSelf();
  m.addAdapter(NodeKind::VirtualDevice, [] {
    AdapterDescription d;
    d.advancedFeatures |= QX_ADV_FLASH_ENGINE;
    return d;
  }());
  ASSERT_EQ(QX_API_RescanAdapter(), 0);
  // A rescan that registered the first adapter again would give 3.
  EXPECT_EQ(qx::FlashFunctionMNT_count(), 2);
  ASSERT_EQ(writeImage(1, kType, pattern(100)), 0);
  EXPECT_EQ(slot(m.adapter(1), kType).commits, 1u);
  EXPECT_EQ(m.adapter(1).commandCount(0x3B, 0x02), 1u) << "the second adapter's engine uses its buffers";
}

// Uses the registry directly with ten hand-made adapters. It has room for nine engines, so the
// ninth adapter, at index 8, still gets its own, and the tenth is given the default engine, whose
// writes fail.
TEST_F(FlashFamily, TenthAdapterGetsTheDefaultEngine) {
  qx::FlashFunction_Init();
  std::vector<std::unique_ptr<qx::AdapterData>> adapters;
  for (QX_U8 i = 0; i < 10; ++i) {
    adapters.push_back(qx::AdapterDataClass(0, nullptr));
    adapters.back()->setDeviceID(i);
    qx::FlashFunctionMNT_addAdapter(adapters.back().get());
  }
  EXPECT_EQ(qx::FlashFunctionMNT_count(), 9);
  EXPECT_FALSE(qx::FlashFunctionMNT_getFlash(adapters[8].get())->isDefault());
  qx::FlashClass* tenth = qx::FlashFunctionMNT_getFlash(adapters[9].get());
  ASSERT_TRUE(tenth->isDefault());
  auto p = page(0, nullptr, 8, 1);
  EXPECT_EQ(tenth->FlashFunction(QX_FLASH_WRITE, kType, p.get()), QX_STATUS_FAILURE);
  // Empties the registry before the adapters of this test go out of scope.
  qx::FlashFunctionMNT_destructor();
  EXPECT_EQ(qx::FlashFunctionMNT_count(), 0);
}

TEST_F(FlashFamily, CommittedFirmwareIsReportedAfterAReset) {
  qxsim::Adapter& a = startSelf();
  Bytes image = pattern(1000);
  QX_FLASH_TRAILER t{};
  std::memcpy(t.magic, QX_FLASH_MAGIC, 8);
  t.imageType = kType;
  t.major = 6;
  t.minor = 1;
  t.revision = 2;
  t.buildHundreds = 3;
  t.buildUnits = 45;
  // The trailer occupies the last bytes of the image; the firmware takes its new version from
  // there.
  std::memcpy(image.data() + image.size() - sizeof t, &t, sizeof t);
  ASSERT_EQ(writeImage(0, kType, image), 0);
  auto version = [&] {
    // Asked afresh on each call, because the same lambda is used before and after the reset. The
    // build number is 3 x 100 + 45 = 345.
    const Version_Info_CIM v = a.info().FirmwareVersion;
    return std::array<QX_U16, 4>{v.MajorVersion, v.MinorVersion, v.RevisionNumber, v.BuildNumber};
  };
  EXPECT_NE(version()[0], 6) << "the running firmware stays until the reset";
  a.resetFirmware();
  EXPECT_EQ(version(), (std::array<QX_U16, 4>{6, 1, 2, 345}));
}

// ---- Erase, flash bytes, NVSRAM, the announcement ----

TEST_F(FlashFamily, EraseSetsItsBlockToOnes) {
  qxsim::Adapter& a = startSelf();
  // A block number the library does not accept is refused before anything is sent, just like the
  // wrong adapter number below.
  EXPECT_EQ(QX_Flash_Erase(0, 2), QX_STATUS_FLASH_ACTION);
  EXPECT_EQ(QX_Flash_Erase(1, 1), QX_STATUS_NO_ADAPTER);
  EXPECT_TRUE(a.commandLog().empty());
  ASSERT_EQ(QX_Flash_Erase(0, 0xFE), 0);
  const auto log = a.commandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].cdb, (Cdb{0xF6, 0x01, 0xFE}));
  EXPECT_EQ(log[0].length, 0u);
  EXPECT_EQ(log[0].direction, QX_DATA_OUT);
  std::vector<QX_U8> buf(sizeof(DBG_FLASH) + 4 + 1, 0);
  auto* f = reinterpret_cast<DBG_FLASH*>(buf.data());
  // Two bytes before the erased block, so the 4-byte read straddles its start at 0xFE0000. The
  // first two bytes are still 0x00 and the next two are 0xFF, which shows where the erase begins.
  const QX_U32 offset = 0xFE * 0x10000 - 2;
  const QX_U16 n = 4;
  std::memcpy(buf.data() + offsetof(DBG_FLASH, OffSet), &offset, 4);
  std::memcpy(buf.data() + offsetof(DBG_FLASH, NumBytes), &n, 2);
  ASSERT_EQ(QX_Flash_Byte(0, 1, f), 0);
  EXPECT_EQ(Bytes(buf.begin() + 6, buf.begin() + 10), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
}

TEST_F(FlashFamily, FlashBytesRoundTrip) {
  qxsim::Adapter& a = startSelf();
  std::vector<QX_U8> buf(sizeof(DBG_FLASH) + 3 + 1, 0);
  auto* f = reinterpret_cast<DBG_FLASH*>(buf.data());
  const QX_U32 offset = 0x123456;
  std::memcpy(buf.data(), &offset, 4);
  // The count in the buffer is still 0 here, and a write of no bytes is refused by the library.
  EXPECT_EQ(QX_Flash_Byte(0, 0, f), QX_STATUS_FAILURE) << "nothing to write";
  EXPECT_EQ(QX_Flash_Byte(0, 2, f), QX_STATUS_FLASH_ACTION);
  EXPECT_TRUE(a.commandLog().empty());
  const QX_U16 n = 3;
  std::memcpy(buf.data() + 4, &n, 2);
  buf[6] = 0xDE;
  buf[7] = 0xAD;
  buf[8] = 0xBE;
  ASSERT_EQ(QX_Flash_Byte(0, 0, f), 0);
  // Wipes the data, so the bytes compared below must have come from the flash. Offset and count
  // stay in place for the read.
  std::fill(buf.begin() + 6, buf.end(), 0);
  ASSERT_EQ(QX_Flash_Byte(0, 1, f), 0);
  EXPECT_EQ(Bytes(buf.begin() + 6, buf.begin() + 9), (Bytes{0xDE, 0xAD, 0xBE}));
  const auto log = a.commandLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].cdb, (Cdb{0xF6, 0x02, 0x00}));
  EXPECT_EQ(log[0].length, 10u);
  EXPECT_EQ(log[0].direction, QX_DATA_OUT);
  EXPECT_EQ(log[1].cdb, (Cdb{0xF6, 0x02, 0x01}));
  EXPECT_EQ(log[1].length, 10u);
  EXPECT_EQ(log[1].direction, QX_DATA_BOTH) << "the read's offset and count must reach the adapter";
}

TEST_F(FlashFamily, NvsramRoundTripAndLimits) {
  qxsim::Adapter& a = startSelf();
  DBG_NVSRAM r{};
  r.Offset = 250;
  // One byte above 256 is already refused, before anything is sent.
  r.NumBytes = 257;
  EXPECT_EQ(QX_Flash_NVSRAM(0, 0, &r), QX_STATUS_FAILURE);
  EXPECT_EQ(QX_Flash_NVSRAM(0, 3, &r), QX_STATUS_FLASH_ACTION);
  EXPECT_TRUE(a.commandLog().empty());
  r.NumBytes = 4;
  std::memcpy(r.Data, "\x01\x02\x03\x04", 4);
  ASSERT_EQ(QX_Flash_NVSRAM(0, 0, &r), 0);
  DBG_NVSRAM back{};
  // Reading starts one byte after the written range does. The four bytes went to 250 to 253, so
  // 251 yields 02 03 04 and then the untouched 00.
  back.Offset = 251;
  back.NumBytes = 8;
  ASSERT_EQ(QX_Flash_NVSRAM(0, 1, &back), 0);
  const QX_U16 returned = back.ReturnedCount;
  EXPECT_EQ(returned, 8);
  EXPECT_EQ(Bytes(back.Data, back.Data + 4), (Bytes{0x02, 0x03, 0x04, 0x00}));
  DBG_NVSRAM beyond{};
  // The first offset past the end. The command is still sent, which is why the log holds three
  // entries, and the library turns the empty answer into a failure.
  beyond.Offset = qxsim::kNvsramSize;
  beyond.NumBytes = 1;
  EXPECT_EQ(QX_Flash_NVSRAM(0, 1, &beyond), QX_STATUS_FAILURE) << "a read that returned nothing";
  const auto log = a.commandLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].cdb, (Cdb{0xF6, 0x04, 0x00}));
  // The whole record travels even for four bytes of data.
  EXPECT_EQ(log[0].length, 272u);
  EXPECT_EQ(log[0].direction, QX_DATA_BOTH);
  EXPECT_EQ(log[1].cdb, (Cdb{0xF6, 0x04, 0x01}));
}

TEST_F(FlashFamily, AnnouncedSizeDecidesTheCommit) {
  AdapterDescription d;
  qxsim::Adapter& plain = startOne(d);
  QX_FLASH_PER_DATA pre{};
  pre.image_type = kType;
  pre.image_size = 100;
  EXPECT_EQ(QX_Flash_PreData(0, &pre), QX_STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(plain.commandLog().empty());
  // The library is closed before the description changes and initialised again afterwards, so that
  // it learns of the new feature bit.
  QX_API_Finalize();

  d.advancedFeatures |= QX_ADV_FLASH_PREDATA;
  plain.setDescription(d);
  ASSERT_EQ(QX_API_Initialize(), 0);
  plain.clearCommandLog();
  ASSERT_EQ(QX_Flash_PreData(0, &pre), 0);
  const auto log = plain.commandLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].cdb, (Cdb{0xF6, 0x05}));
  EXPECT_EQ(log[0].length, 8u);
  EXPECT_EQ(log[0].direction, QX_DATA_OUT);
  ASSERT_EQ(writeImage(0, kType, pattern(101)), 0);
  // The write call itself returned 0; the mismatch shows in the slot's counters.
  EXPECT_EQ(slot(plain, kType).commits, 0u) << "101 bytes after announcing 100";
  EXPECT_EQ(slot(plain, kType).failedCommits, 1u);
  ASSERT_EQ(QX_Flash_PreData(0, &pre), 0);
  ASSERT_EQ(writeImage(0, kType, pattern(100)), 0);
  EXPECT_EQ(slot(plain, kType).commits, 1u);
}

// The codes of the flash events (class 10) the adapter raised since the last call.
std::vector<QX_U16> flashEvents(qxsim::Adapter& a) {
  std::vector<QX_U16> codes;
  // Repeats until nothing is pending, since one drain may not return it all. The event ID carries
  // the class in its upper 16 bits and the code in the lower 16, so class 10 with code 17 is
  // 0x000A0011.
  while (a.events().pending() > 0)
    for (const DriverEvent_V2& e : a.events().drain()) {
      const QX_U32 id = e.Event.EventID;
      if (id >> 16 == 10) codes.push_back(static_cast<QX_U16>(id & 0xFFFF));
    }
  return codes;
}

// The adapter reports the end of each image transfer as a flash event (class 10).
TEST_F(FlashFamily, ImageTransfersRaiseFlashEvents) {
  AdapterDescription d;
  d.advancedFeatures |= QX_ADV_FLASH_PREDATA;
  qxsim::Adapter& plain = startOne(d);
  // Throws away what was raised during the start, so the lists below hold one transfer's events
  // each.
  flashEvents(plain);
  ASSERT_EQ(writeImage(0, kType, pattern(100)), 0);
  EXPECT_EQ(flashEvents(plain), (std::vector<QX_U16>{17})) << "image updated";
  QX_FLASH_PER_DATA pre{};
  pre.image_type = kType;
  pre.image_size = 100;
  ASSERT_EQ(QX_Flash_PreData(0, &pre), 0);
  ASSERT_EQ(writeImage(0, kType, pattern(101)), 0);
  EXPECT_EQ(flashEvents(plain), (std::vector<QX_U16>{19})) << "a size other than the announced one";
}

TEST_F(FlashFamily, ImageEndingWithAnotherGenerationRaisesItsEvent) {
  QX_FLASH_PER_DATA pre{};
  pre.image_type = kType;
  // Two pages through the image buffers; the slot's generation moves on between them, so the image
  // ends where its size was announced, but with the generation it started with.
  AdapterDescription b;
  b.advancedFeatures |= QX_ADV_FLASH_ENGINE | QX_ADV_FLASH_PREDATA;
  b.flashBufferCapacity = 65536;
  qxsim::Adapter& buffered = m.addAdapter(NodeKind::VirtualDevice, b);
  ASSERT_EQ(QX_API_Initialize(), 0);
  flashEvents(buffered);
  const Bytes image = pattern(kPage + 100, 3);
  pre.image_size = static_cast<QX_U32>(image.size());
  ASSERT_EQ(QX_Flash_PreData(0, &pre), 0);
  auto first = page(0, image.data(), kPage, 0);
  ASSERT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, first.get()), 0);
  // XOR with 0xFF changes the byte whatever it was. The library read the generation with page 0
  // and does not fetch it again for page 1, so it closes the image with the old one.
  flash(buffered, [](qxsim::FlashState& f) { f.slots[kType].generation[0] ^= 0xFF; });
  auto second = page(1, image.data() + kPage, 100, 1);
  // The write still returns 0, so a caller learns of the rejected image from the event.
  ASSERT_EQ(QX_Flash_Bin(0, QX_FLASH_WRITE, kType, second.get()), 0);
  EXPECT_EQ(flashEvents(buffered), (std::vector<QX_U16>{21})) << "the generation does not match";
  EXPECT_EQ(slot(buffered, kType).commits, 0u);
}

// ---- Versions of images in memory ----

Bytes withTrailer(size_t size, QX_U8 type, uint16_t devId = 0x7380) {
  Bytes b = pattern(size);
  qxtest::putFlashTrailer(b, type, devId);
  return b;
}

// A minimal BIOS header: 8 version bytes at offset 6 and the device ID at 34, low byte first. The
// copy takes a fixed 8 bytes because the binary form contains zeros that would end a C string.
Bytes bios(const char* version6to13, uint16_t devId) {
  Bytes b(64, 0);
  std::memcpy(b.data() + 6, version6to13, 8);
  b[34] = static_cast<uint8_t>(devId);
  b[35] = static_cast<uint8_t>(devId >> 8);
  return b;
}

struct VersionCase {
  const char* what;
  Bytes buffer;
  // Lets a case pass a length shorter than its buffer, as in the header cut to 35 bytes.
  QX_U32 size;  // 0: the buffer's
  QX_U8 type;
  QX_U8 status;
  std::array<QX_U16, 4> version;
  QX_U16 devId;
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.what; }
class GetVersion : public ::testing::TestWithParam<VersionCase> {};

// The outputs start with values no case expects, so a result left unwritten is noticed. They are
// compared for status 0 and also for 1, where an unknown type must have cleared them; for 185 they
// are not looked at.
TEST_P(GetVersion, ReadsTrailerOrBiosHeader) {
  const VersionCase& c = GetParam();
  Version_Info_CIM v{9, 9, 9, 9};
  QX_U16 dev = 0xEEEE;
  const QX_U32 size = c.size ? c.size : static_cast<QX_U32>(c.buffer.size());
  ASSERT_EQ(QX_Flash_GetVersion(c.buffer.data(), size, c.type, &v, &dev), c.status);
  if (c.status == 0 || c.status == 1) {
    EXPECT_EQ((std::array<QX_U16, 4>{v.MajorVersion, v.MinorVersion, v.RevisionNumber, v.BuildNumber}),
              c.version);
    EXPECT_EQ(dev, c.devId);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetVersion,
    ::testing::Values(
        VersionCase{"a bare trailer of 72 bytes", withTrailer(72, 3), 0, 3, 185, {}, 0},
        VersionCase{"73 bytes ending in a trailer", withTrailer(73, 3), 0, 3, 0, {5, 1, 3, 217}, 0x7380},
        VersionCase{"trailer of another type", withTrailer(4096, 6), 0, 3, 185, {}, 0},
        VersionCase{"type 6 trailer", withTrailer(4096, 6, 0x1234), 0, 6, 0, {5, 1, 3, 217}, 0x1234},
        VersionCase{"bios in ascii", bios("1.2.3.07", 0x7381), 0, 2, 0, {1, 2, 3, 7}, 0x7381},
        VersionCase{"bios in binary",
                    bios("\x05\x00\x02\x00\x01\x00\x10\x00", 0x7382),
                    0,
                    2,
                    0,
                    {5, 2, 1, 16},
                    0x7382},
        VersionCase{"bios header cut short", bios("1.2.3.07", 1), 35, 2, 185, {}, 0},
        VersionCase{"unknown type clears the outputs", withTrailer(100, 3), 0, 4, 1, {0, 0, 0, 0}, 0}),
    qxtest::NamedByWhat());

TEST(GetVersionArguments, NullBufferGivesFailure) {
  Version_Info_CIM v{};
  QX_U16 dev = 0;
  // Type 2 takes the BIOS path and type 3 the trailer path, and both must catch the null buffer.
  EXPECT_EQ(QX_Flash_GetVersion(nullptr, 100, 2, &v, &dev), QX_STATUS_FAILURE);
  EXPECT_EQ(QX_Flash_GetVersion(nullptr, 100, 3, &v, &dev), QX_STATUS_FAILURE);
}

// ---- Image files ----

struct FileCase {
  const char* what;
  size_t size;
  size_t trailerEnd;  // where the trailer ends; 0 none
  QX_U8 trailerType;
  QX_U8 status;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.what; }
class HeaderInfo : public FlashFamily, public ::testing::WithParamInterface<FileCase> {};

// Places a trailer so that it ends at trailerEnd in a file of otherwise harmless bytes and lets
// the library look for it. The type reported must be the one in the trailer, since the caller
// gives none.
TEST_P(HeaderInfo, FindsTheTrailerInTheLastSegments) {
  const FileCase& c = GetParam();
  Bytes file = pattern(c.size, 9);
  for (auto& b : file)
    if (b == 'Q') b = 'q';  // no stray magic
  if (c.trailerEnd) {
    // The buffer is one byte longer than the trailer and the copy skips that first byte, so just
    // the trailer lands in the file.
    const Bytes t = withTrailer(QX_FLASH_TRAILER_SIZE + 1, c.trailerType);
    std::copy(t.begin() + 1, t.end(), file.begin() + static_cast<long>(c.trailerEnd - QX_FLASH_TRAILER_SIZE));
  }
  m.platform().writeFile("/images/fw.bin", std::string(file.begin(), file.end()));
  QX_U8 type = 0;
  Version_Info_CIM v{};
  QX_U16 dev = 0;
  ASSERT_EQ(QX_Flash_GetHeaderInfo("/images/fw.bin", &type, &v, &dev), c.status);
  if (c.status == 0) {
    EXPECT_EQ(type, c.trailerType);
    EXPECT_EQ(v.BuildNumber, 217);
    EXPECT_EQ(dev, 0x7380);
  }
}

// The search runs over segments of 4096 bytes. In a file of 15, a trailer ending at 5 x 4096 lies
// in segment 4, ten before the last, and is found; one segment earlier it is not. The 3 MiB cases
// show a bound of 2 MiB: a trailer ending there is found, while one at the real end of the file is
// missed.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderInfo,
    ::testing::Values(FileCase{"trailer at the end", 100000, 100000, 3, 0},
                      FileCase{"type byte is not compared", 5000, 5000, 9, 0},
                      FileCase{"4096 bytes after the trailer", 8192 + 4096, 8192, 3, 0},
                      FileCase{"trailer ten segments before the last", 15 * 4096, 5 * 4096, 3, 0},
                      FileCase{"trailer eleven segments before the last", 15 * 4096, 4 * 4096, 3, 185},
                      FileCase{"trailer ending 2 MiB into a 3 MiB file", 3u << 20, 2u << 20, 3, 0},
                      FileCase{"trailer at the end of a 3 MiB file", 3u << 20, 3u << 20, 3, 185},
                      FileCase{"no trailer", 4096, 0, 3, 185}, FileCase{"empty file", 0, 0, 3, 1}),
    qxtest::NamedByWhat());

struct PathCase {
  const char* what;
  const char* path;
  const char* opens;  // the file that must be there; nullptr: 1 and nothing run
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.what; }
class ImagePath : public FlashFamily, public ::testing::WithParamInterface<PathCase> {};

// The image is stored under the expanded name alone, so status 0 proves that the path was expanded
// to exactly that. Command substitution, a backquote, an unclosed brace or a value containing a
// blank give 1.
TEST_P(ImagePath, ExpandsWithoutAShell) {
  const PathCase& c = GetParam();
  m.platform().setVariable("HOME", "/home/tester");
  m.platform().setVariable("IMG", "img.bin");
  m.platform().setVariable("SPLIT", "a b");
  m.platform().setHomeDirectory("", "/home/tester");
  m.platform().setHomeDirectory("bob", "/home/bob");
  const Bytes image = withTrailer(200, 3);
  if (c.opens) m.platform().writeFile(c.opens, std::string(image.begin(), image.end()));
  QX_U8 type = 0;
  // The version and device ID pointers may be null when the caller wants the type alone.
  EXPECT_EQ(QX_Flash_GetHeaderInfo(c.path, &type, nullptr, nullptr), c.opens ? 0 : 1);
  // No program may have been started, which a shell expansion would have done.
  EXPECT_TRUE(m.platform().programLog().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImagePath,
    ::testing::Values(PathCase{"home variable", "$HOME/img.bin", "/home/tester/img.bin"},
                      PathCase{"home in braces", "${HOME}/${IMG}", "/home/tester/img.bin"},
                      PathCase{"tilde", "~/img.bin", "/home/tester/img.bin"},
                      PathCase{"tilde of a user", "~bob/img.bin", "/home/bob/img.bin"},
                      PathCase{"star stays literal", "/data/fw*.bin", "/data/fw*.bin"},
                      PathCase{"blank stays literal", "/data/fw 1.bin", "/data/fw 1.bin"},
                      PathCase{"dollar before a digit stays literal", "/data/fw$1.bin", "/data/fw$1.bin"},
                      PathCase{"command substitution", "/data/$(touch x).bin", nullptr},
                      PathCase{"backquote", "/data/`touch x`.bin", nullptr},
                      PathCase{"value that splits the name", "/data/$SPLIT", nullptr},
                      PathCase{"unclosed brace", "/data/${HOME", nullptr},
                      PathCase{"missing file", "/data/none.bin", nullptr}),
    qxtest::NamedByWhat());

}  // namespace
}  // namespace family_flash_test
