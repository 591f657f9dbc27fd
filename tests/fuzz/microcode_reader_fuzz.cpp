// The SSD microcode reader: an image file read in chunks and sent as ATA
// DOWNLOAD MICROCODE commands.
//
// Input: the chunk that fails (u8; 0xFF: none), then the file's content.
// Checks: a file that does not begin with the magic sends nothing and gives
// 166; otherwise the chunks are the file's 32 KiB pieces in order, each
// rounded up to whole blocks with zeros, their CDBs carry blocks, block
// offset and the disk ID low byte first, the progress counts the file's
// bytes sent, and a failing chunk ends the download with its status.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <qxapi/passthrough.h>
#include <qxapi/status.h>

#include "interface/passThroughInternal.h"
#include "support/fuzz_support.h"

namespace {
using qxtest::fuzz::platform;
using qxtest::fuzz::Reader;
constexpr const char* kFile = "/images/microcode.bin";
constexpr QX_U16 kDisk = 0x0A0B;
constexpr QX_U8 kFailure = 0x44;

struct Sent {
  std::vector<QX_U8> cdb, data;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const QX_U8 failAt = in.u8();
  const std::string file = in.rest();
  platform().makeDirectories("/images");
  platform().writeFile(kFile, file);

  std::vector<Sent> sent;
  const auto send = [&](const QX_U8* cdb, QX_U8* chunk, QX_U32 length) -> QX_U8 {
    sent.push_back({std::vector<QX_U8>(cdb, cdb + 16), std::vector<QX_U8>(chunk, chunk + length)});
    return sent.size() - 1 == failAt ? kFailure : QX_STATUS_SUCCESS;
  };
  std::vector<QX_U32> progress;
  struct Ctx {
    std::vector<QX_U32>* progress;
    QX_U32 total;
    bool totalsRight = true;
  } ctx{&progress, static_cast<QX_U32>(file.size())};
  const auto callback = [](QX_U32 bytesSent, QX_U32 totalBytes, void* c) {
    auto* x = static_cast<Ctx*>(c);
    x->progress->push_back(bytesSent);
    x->totalsRight &= totalBytes == x->total;
  };
  const QX_U8 status = qx::inter_DownloadMicrocode(kFile, kDisk, send, callback, &ctx);

  if (file.empty()) {
    QX_FUZZ_CHECK(status == QX_STATUS_SUCCESS && sent.empty());
    return 0;
  }
  if (file.size() < 8 || std::memcmp(file.data(), QX_SSD_MICROCODE_MAGIC, 8) != 0) {
    QX_FUZZ_CHECK(status == QX_STATUS_MICROCODE_INVALID && sent.empty() && progress.empty());
    return 0;
  }
  const size_t chunks = (file.size() + QX_SSD_MICROCODE_CHUNK - 1) / QX_SSD_MICROCODE_CHUNK;
  const size_t expectedSent = failAt < chunks ? size_t{failAt} + 1 : chunks;
  QX_FUZZ_CHECK(sent.size() == expectedSent);
  QX_FUZZ_CHECK(status == (failAt < chunks ? kFailure : QX_STATUS_SUCCESS));
  QX_FUZZ_CHECK(progress.size() == (failAt < chunks ? size_t{failAt} : chunks));
  QX_FUZZ_CHECK(ctx.totalsRight);
  size_t offsetBlocks = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    const size_t at = i * QX_SSD_MICROCODE_CHUNK;
    const size_t n = std::min<size_t>(QX_SSD_MICROCODE_CHUNK, file.size() - at);
    const size_t blocks = (n + 511) / 512;
    const std::vector<QX_U8> cdb = {0xA1,
                                    0x0A,
                                    0x07,
                                    0x03,
                                    static_cast<QX_U8>(blocks),
                                    static_cast<QX_U8>(blocks >> 8),
                                    static_cast<QX_U8>(offsetBlocks),
                                    static_cast<QX_U8>(offsetBlocks >> 8),
                                    0x40,
                                    0x92,
                                    0x0B,
                                    0x0A,
                                    0,
                                    0,
                                    0,
                                    0};
    QX_FUZZ_CHECK(sent[i].cdb == cdb);
    QX_FUZZ_CHECK(sent[i].data.size() == blocks * 512);
    QX_FUZZ_CHECK(std::equal(sent[i].data.begin(), sent[i].data.begin() + n,
                             reinterpret_cast<const QX_U8*>(file.data()) + at));
    QX_FUZZ_CHECK(std::all_of(sent[i].data.begin() + n, sent[i].data.end(), [](QX_U8 b) { return b == 0; }));
    if (i < progress.size()) QX_FUZZ_CHECK(progress[i] == at + n);
    offsetBlocks += blocks;
  }
  return 0;
}
