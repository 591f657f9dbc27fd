// The SSD services: the three-phase diagnostic over the SMART log mailbox
// (inner CDBs, attempts, the status table, the machine-wide lock) and the
// microcode download (chunks, block offsets, the magic, the size limit).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <qxapi/qxapi.h>

#include <qxsim/ata_disk.h>

#include "function/lock/lock.h"
#include "helpers/multiprocess.h"
#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace ssd_test {
namespace {

using Bytes = std::vector<QX_U8>;
constexpr QX_U16 kSsd = 0x0102;

Bytes innerCdb(const qxsim::LoggedCommand& c) { return Bytes(c.dataSent.begin(), c.dataSent.begin() + 16); }
Bytes cdb12(std::initializer_list<QX_U8> b) {
  Bytes out(b);
  out.resize(16, 0);
  return out;
}
QX_U32 u32At(const Bytes& b, size_t at) {
  QX_U32 v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// A PassThrough_Config_16 buffer for @sectors sectors.
struct Service {
  Bytes bytes;
  explicit Service(QX_U16 sectors, QX_U8 fill = 0) : bytes(QX_SSD_CONFIG_SIZE(sectors ? sectors : 1), 0) {
    std::fill(bytes.begin() + 16, bytes.end() - 4, fill);
  }
  PassThrough_Config_16* get() { return reinterpret_cast<PassThrough_Config_16*>(bytes.data()); }
  const QX_U8* data() const { return bytes.data() + 16; }
};

class Ssd : public qxtest::StorageTest {
 protected:
  void build() {
    qxsim::AdapterDescription d;
    d.maxHDExt = 600;
    add(d);
    qxsim::Disk ssd = disk(kSsd, 500118192);
    ssd.ssdType = 1;
    storage().addDisk(ssd);
    m.platform().timing().lockWaitMs = 200;
    start();
  }
  void script(qxsim::DiagnosticScript s) { ASSERT_TRUE(qxsim::scriptDiagnostic(a(), kSsd, s)); }
  std::vector<qxsim::LoggedCommand> ssdLog() const {
    std::vector<qxsim::LoggedCommand> out;
    for (const auto& c : const_cast<Ssd*>(this)->a().commandLog())
      if (c.cdb[0] == QX_CDB_SSD || c.cdb[0] == 0xA1) out.push_back(c);
    return out;
  }
};

TEST_F(Ssd, DiagnosticWithADataPhaseToTheDisk) {
  build();
  Service data(2, 0x5C);
  QX_U8 done = 0xEE;
  ASSERT_EQ(QX_SSD_Diagnostic(0, kSsd, 0x31, 11, 0x11223344, 2, data.get(), &done), 0);
  EXPECT_EQ(done, 1);
  const auto log = ssdLog();
  ASSERT_EQ(log.size(), 3u);
  // Command phase: FC 02, the ID low byte first, SMART WRITE LOG A0 with the command sector.
  EXPECT_EQ(log[0].cdb, (std::array<uint8_t, 16>{0xFC, 0x02, 0x02, 0x01}));
  EXPECT_EQ(log[0].length, 532u);
  EXPECT_EQ(innerCdb(log[0]),
            cdb12({0xA1, 0x0B, 0x06, 0xD6, 0x01, 0xA0, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00}));
  EXPECT_EQ(u32At(log[0].dataSent, 16 + offsetof(diag_cmd_t, opcode)), 0x31u);
  EXPECT_EQ(u32At(log[0].dataSent, 16 + offsetof(diag_cmd_t, wid)), 0x11223344u);
  EXPECT_EQ(u32At(log[0].dataSent, 16 + offsetof(diag_cmd_t, sec_cnt)), 2u);
  EXPECT_EQ(u32At(log[0].dataSent, 16 + offsetof(diag_cmd_t, multi_data)), 0u);
  // Data phase: FC 02, SMART WRITE LOG A2, 512 x size + 20 bytes.
  EXPECT_EQ(log[1].cdb, (std::array<uint8_t, 16>{0xFC, 0x02, 0x02, 0x01}));
  EXPECT_EQ(log[1].length, 1044u);
  EXPECT_EQ(innerCdb(log[1]), cdb12({0xA1, 11, 0x06, 0xD6, 0x02, 0xA2, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00}));
  // Status phase: FC 01, SMART READ LOG A1.
  EXPECT_EQ(log[2].cdb, (std::array<uint8_t, 16>{0xFC, 0x01, 0x02, 0x01}));
  EXPECT_EQ(log[2].length, 532u);
  EXPECT_EQ(innerCdb(log[2]),
            cdb12({0xA1, 0x09, 0x0E, 0xD5, 0x01, 0xA1, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00}));
  for (const auto& c : log) EXPECT_EQ(c.direction, QX_DATA_BOTH);

  const auto box = qxsim::mailbox(a(), kSsd);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->data, Bytes(1024, 0x5C)) << "the disk kept the data sectors";
  EXPECT_EQ(box->command.opcode, 0x31u);
  EXPECT_EQ(box->outOfOrder, 0u);

  // A read brings the kept sectors back (log A2 read, FC 01).
  Service back(2);
  ASSERT_EQ(QX_SSD_Diagnostic(0, kSsd, 0x32, 13, 0, 2, back.get(), &done), 0);
  const auto again = ssdLog();
  ASSERT_EQ(again.size(), 6u);
  EXPECT_EQ(again[4].cdb, (std::array<uint8_t, 16>{0xFC, 0x01, 0x02, 0x01}));
  EXPECT_EQ(innerCdb(again[4]),
            cdb12({0xA1, 13, 0x0E, 0xD5, 0x02, 0xA2, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00}));
  EXPECT_EQ(Bytes(back.data(), back.data() + 1024), Bytes(1024, 0x5C));
}

TEST_F(Ssd, ProtocolSevenSendsTwoCommandsPerAttempt) {
  build();
  script({2, 0, 0, 0});  // busy twice, then done
  QX_U8 done = 0;
  ASSERT_EQ(QX_SSD_Diagnostic(0, kSsd, 0x40, 7, 0, 0, nullptr, &done), 0);
  EXPECT_EQ(done, 1);
  const auto log = ssdLog();
  ASSERT_EQ(log.size(), 6u) << "three attempts of command and status phase";
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].cdb[1], i % 2 == 0 ? 0x02 : 0x01) << i;
}

// The status sector and the phases' failures, one row each.
struct StatusCase {
  const char* name;
  qxsim::DiagnosticScript script;
  QX_U8 protocol;
  std::pair<QX_U8, QX_U8> failing;  // the command answering a failure first; {0, 0}: none
  QX_U8 status;
  QX_U8 done;
  size_t commands;
};

class SsdStatus : public Ssd, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SsdStatus, StatusOfTheDiagnostic) {
  const StatusCase& c = GetParam();
  build();
  script(c.script);
  if (c.failing.first) a().overrideStatus(c.failing.first, c.failing.second, 0x33);
  Service data(1);
  QX_U8 done = 0xEE;
  EXPECT_EQ(QX_SSD_Diagnostic(0, kSsd, 0x10, c.protocol, 0, 1, data.get(), &done), c.status);
  EXPECT_EQ(done, c.done);
  EXPECT_EQ(ssdLog().size(), c.commands);
}

const StatusCase kStatusCases[] = {
    {"Done", {0, 0, 0, 0}, 7, {}, 0, 1, 2},
    {"ZeroWithADoneStatusIsNoCompletion", {0, 0, 5, 0}, 7, {}, 0, 0, 2},
    {"BusyForThreeAttempts", {3, 0, 0, 0}, 7, {}, QX_STATUS_SSD_BUSY, 0, 6},
    {"BusyOnceThenDone", {1, 0, 0, 0}, 7, {}, 0, 1, 4},
    {"Failed", {0, 2, 0, 0x1234}, 7, {}, QX_STATUS_SSD_FAILED, 0, 2},
    {"UnknownStateIsNoSuccess", {0, 9, 0, 0}, 7, {}, QX_STATUS_SSD_FAILED, 0, 2},
    {"CommandPhaseFails", {0, 0, 0, 0}, 11, {QX_CDB_SSD, 0x02}, QX_STATUS_SSD_COMMAND_PHASE, 0, 1},
    {"DataPhaseFails", {0, 0, 0, 0}, 13, {QX_CDB_SSD, 0x01}, QX_STATUS_SSD_DATA_PHASE, 0, 2},
    {"StatusPhaseFails", {0, 0, 0, 0}, 7, {QX_CDB_SSD, 0x01}, QX_STATUS_SSD_STATUS_PHASE, 0, 2},
};
INSTANTIATE_TEST_SUITE_P(Table, SsdStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The data phase's CDB counts sectors in one byte: a size it cannot carry is refused before anything.
TEST_F(Ssd, DataPhaseSizesOutsideOneByteAreRefused) {
  build();
  Service big(256);
  QX_U8 done = 0xEE;
  EXPECT_EQ(QX_SSD_Diagnostic(0, kSsd, 0x10, 11, 0, 256, big.get(), &done), QX_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(QX_SSD_Diagnostic(0, kSsd, 0x10, 13, 0, 0, big.get(), &done), QX_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(QX_SSD_Diagnostic(0, kSsd, 0x10, 11, 0, 1, nullptr, &done), QX_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(QX_SSD_Diagnostic(1, kSsd, 0x10, 11, 0, 1, big.get(), &done), QX_STATUS_NO_ADAPTER);
  EXPECT_TRUE(ssdLog().empty());
  // 255 sectors fit, and without a data phase the size is only the command's.
  EXPECT_EQ(QX_SSD_Diagnostic(0, kSsd, 0x10, 11, 0, 255, big.get(), &done), 0);
  EXPECT_EQ(ssdLog().at(1).length, 512u * 255 + 20);
  EXPECT_EQ(QX_SSD_Diagnostic(0, kSsd, 0x10, 7, 0, 0, nullptr, &done), 0);
}

// Another holder of the lock that is still alive: the diagnostic gives up and sends nothing.
TEST_F(Ssd, LockHeldByALiveHolderGivesBusyAndSendsNothing) {
  build();
  auto holder = qx::QX_LOCK_Class();
  holder->initLock("QX_SSD_Diagnostic");
  std::atomic<bool> held{false}, release{false};
  std::thread t([&] {
    qx::ScopedLock hold(holder.get());
    held = hold.taken();
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(qxtest::eventually([&] { return held.load(); }));
  QX_U8 done = 0xEE;
  EXPECT_EQ(QX_SSD_Diagnostic(0, kSsd, 0x10, 7, 0, 0, nullptr, &done), QX_STATUS_SSD_BUSY);
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(ssdLog().empty());
  release = true;
  t.join();
  EXPECT_EQ(QX_SSD_Diagnostic(0, kSsd, 0x10, 7, 0, 0, nullptr, &done), 0);
}

// A process that died holding the lock blocks diagnostics only for one bounded wait.
TEST_F(Ssd, LockOfADeadHolderIsRecovered) {
  build();
  qxtest::Channel taken;
  qxtest::Child dead([&] {
    auto lock = qx::QX_LOCK_Class();
    lock->initLock("QX_SSD_Diagnostic");
    const bool ok = lock->lock() && lock->hasHandle();
    taken.put(ok ? 1 : 0);
    return 0;  // leaves without unlocking
  });
  ASSERT_EQ(taken.get(), 1);
  ASSERT_EQ(dead.wait(), 0);
  QX_U8 done = 0;
  EXPECT_EQ(QX_SSD_Diagnostic(0, kSsd, 0x10, 7, 0, 0, nullptr, &done), 0);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(QX_SSD_Diagnostic(0, kSsd, 0x10, 7, 0, 0, nullptr, &done), 0) << "and stays usable";
}

// Two callers at once: the lock keeps their phases apart on the disk's log pages.
TEST_F(Ssd, ConcurrentDiagnosticsNeverInterleave) {
  build();
  m.platform().timing().lockWaitMs = 20000;
  a().setDelay(QX_CDB_SSD, 0x02, std::chrono::microseconds(2000));
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] {
      Service data(1, static_cast<QX_U8>(i));
      QX_U8 done = 0;
      for (int k = 0; k < 5; ++k)
        if (QX_SSD_Diagnostic(0, kSsd, 0x10, 11, 0, 1, data.get(), &done) != 0) ++failures;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures, 0);
  const auto box = qxsim::mailbox(a(), kSsd);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->phases.size(), 60u);
  EXPECT_EQ(box->outOfOrder, 0u);
}

// Microcode images.
class Microcode : public Ssd {
 protected:
  // A file of @size bytes that starts with the magic; byte i after it is i * 7.
  std::string image(size_t size) {
    std::string f(size, 0);
    for (size_t i = 0; i < size; ++i) f[i] = static_cast<char>(i * 7);
    std::memcpy(f.data(), QX_SSD_MICROCODE_MAGIC, std::min<size_t>(8, size));
    return f;
  }
  QX_U8 download(const std::string& content, QX_MICROCODE_PROGRESS cb = nullptr, void* ctx = nullptr) {
    m.platform().writeFile("/images/ssd.bin", content);
    return QX_Download_SSD_Microcode_Progress(0, kSsd, "/images/ssd.bin", cb, ctx);
  }
};

struct Progress {
  std::vector<std::pair<QX_U32, QX_U32>> calls;
  static void record(QX_U32 sent, QX_U32 total, void* ctx) {
    static_cast<Progress*>(ctx)->calls.emplace_back(sent, total);
  }
};

TEST_F(Microcode, SeventyThousandBytesGoAsThreeChunks) {
  build();
  const std::string file = image(70000);
  Progress p;
  ASSERT_EQ(download(file, Progress::record, &p), 0);
  const auto log = ssdLog();
  ASSERT_EQ(log.size(), 3u);
  const QX_U16 blocks[] = {64, 64, 9}, offsets[] = {0, 64, 128};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].cdb,
              (std::array<uint8_t, 16>{0xA1, 0x0A, 0x07, 0x03, static_cast<uint8_t>(blocks[i]), 0x00,
                                       static_cast<uint8_t>(offsets[i]), 0x00, 0x40, 0x92, 0x02, 0x01}));
    EXPECT_EQ(log[i].length, blocks[i] * 512u);
    EXPECT_EQ(log[i].direction, QX_DATA_OUT);
  }
  // The last chunk: 4 464 bytes of the file, then 144 zeros.
  const Bytes& last = log[2].dataSent;
  EXPECT_EQ(Bytes(last.begin(), last.begin() + 4464), Bytes(file.begin() + 65536, file.end()));
  EXPECT_EQ(Bytes(last.begin() + 4464, last.end()), Bytes(144, 0));
  EXPECT_EQ(p.calls,
            (std::vector<std::pair<QX_U32, QX_U32>>{{32768, 70000}, {65536, 70000}, {70000, 70000}}));

  const auto img = qxsim::microcodeImage(a(), kSsd);
  ASSERT_TRUE(img);
  Bytes expected(file.begin(), file.end());
  expected.resize(137 * 512, 0);
  EXPECT_EQ(img->bytes, expected) << "the disk assembled the whole image";
  EXPECT_EQ(img->gaps, 0u);
  EXPECT_EQ(img->overlaps, 0u);
}

TEST_F(Microcode, ExactlyOneChunkEndsWithItsStatus) {
  build();
  ASSERT_EQ(download(image(32768)), 0);
  ASSERT_EQ(ssdLog().size(), 1u);
  EXPECT_EQ(ssdLog()[0].length, 32768u);

  // The old export is the same without a callback; a failing chunk's status is the result.
  a().clearCommandLog();
  a().overrideStatus(0xA1, 0x0A, 0x35);
  char name[] = "/images/ssd.bin";
  EXPECT_EQ(QX_Download_SSD_Microcode(0, kSsd, name), 0x35);
  EXPECT_EQ(ssdLog().size(), 1u);
}

TEST_F(Microcode, FailureHalfwayStopsAndIsNotRolledBack) {
  build();
  Progress p;
  // The second chunk fails: the first stays on the disk.
  auto n = std::make_shared<int>(0);
  a().registerCommand(0xA1, 0x0A,
                      [n](qxsim::Adapter&, qxsim::Command&) -> uint8_t { return (*n)++ == 1 ? 0x36 : 0; });
  EXPECT_EQ(download(image(100000), Progress::record, &p), 0x36);
  EXPECT_EQ(ssdLog().size(), 2u);
  EXPECT_EQ(p.calls.size(), 1u);
}

struct RefusedFile {
  const char* name;
  std::function<std::string(const std::string&)> content;  // from a good image
  QX_U8 status;
};

class MicrocodeRefusal : public Microcode, public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(MicrocodeRefusal, NothingIsSent) {
  build();
  const RefusedFile& c = GetParam();
  EXPECT_EQ(download(c.content(image(40000))), c.status);
  EXPECT_TRUE(ssdLog().empty());
}

const RefusedFile kRefusedFiles[] = {
    {"MagicWrongInItsLastByte",
     [](const std::string& f) {
       std::string g = f;
       g[7] = 'G';
       return g;
     },
     QX_STATUS_MICROCODE_INVALID},
    {"ShorterThanTheMagic", [](const std::string&) { return std::string("KORVIM"); },
     QX_STATUS_MICROCODE_INVALID},
    // 65 537 blocks: the 16-bit block offset would wrap onto the image's start.
    {"LargerThan32MiB",
     [](const std::string& f) {
       std::string g = f;
       g.resize(QX_SSD_MICROCODE_MAX + 1, 'x');
       return g;
     },
     QX_STATUS_MICROCODE_INVALID},
};
INSTANTIATE_TEST_SUITE_P(Files, MicrocodeRefusal, ::testing::ValuesIn(kRefusedFiles),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Microcode, MissingFileEmptyFileAndNoAdapter) {
  build();
  EXPECT_EQ(QX_Download_SSD_Microcode_Progress(0, kSsd, "/images/none.bin", nullptr, nullptr),
            QX_STATUS_MICROCODE_OPEN);
  EXPECT_EQ(QX_Download_SSD_Microcode_Progress(0, kSsd, nullptr, nullptr, nullptr), QX_STATUS_MICROCODE_OPEN);
  EXPECT_EQ(download(""), 0) << "an empty file sends nothing and succeeds";
  EXPECT_EQ(QX_Download_SSD_Microcode_Progress(1, kSsd, "/images/ssd.bin", nullptr, nullptr),
            QX_STATUS_NO_ADAPTER);
  EXPECT_TRUE(ssdLog().empty());
}

// The disk itself refuses an image whose first block lacks the magic (a host that skips the check).
TEST_F(Microcode, DiskAbortsAFirstBlockWithoutTheMagic) {
  build();
  std::vector<QX_U8> chunk(512, 0x11);
  QX_U8 cdb[16] = {0xA1, 0x0A, 0x07, 0x03, 0x01, 0x00, 0x00, 0x00, 0x40, 0x92, 0x02, 0x01};
  EXPECT_EQ(adapter(0)->process(cdb, chunk.data(), 512, QX_DATA_OUT), qxsim::kStatusAtaAbort);
  EXPECT_TRUE(qxsim::microcodeImage(a(), kSsd)->bytes.empty());
  // Chunks out of order are kept by their offset; the gap and the overlap are recorded.
  std::memcpy(chunk.data(), QX_SSD_MICROCODE_MAGIC, 8);
  cdb[6] = 4;
  ASSERT_EQ(adapter(0)->process(cdb, chunk.data(), 512, QX_DATA_OUT), 0);
  ASSERT_EQ(adapter(0)->process(cdb, chunk.data(), 512, QX_DATA_OUT), 0);
  const auto img = qxsim::microcodeImage(a(), kSsd);
  EXPECT_EQ(img->bytes.size(), 5u * 512);
  EXPECT_EQ(img->gaps, 1u);
  EXPECT_EQ(img->overlaps, 1u);
}

}  // namespace
}  // namespace ssd_test
