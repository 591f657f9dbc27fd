// Image files and buffers: the trailer search of QX_Flash_GetHeaderInfo, the
// trailer check and the BIOS header of QX_Flash_GetVersion.
//
// Input: a type byte for QX_Flash_GetVersion, a u16 of 4 KiB blocks of zeros
// put in front of the data, a u16 of 4 KiB blocks put after it (each count
// cut to 1024), then the data. The file is front + data + back.
// Checks: the header search finds exactly the trailer the rule names (the
// last 4 KiB segment holding data below 2 MiB, then at most ten before it,
// segment 0 only as the first; magic at 72 bytes before the end of what a
// segment read gave) and reads its fields; the version check answers 185
// unless the buffer is longer than 72 bytes and ends in a trailer of the
// type, and reads only the buffer it is given.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <qxapi/flash.h>
#include <qxapi/status.h>

#include "support/fuzz_support.h"

namespace {

using qxtest::fuzz::platform;

constexpr size_t kSegment = 4096;
constexpr size_t kLimit = 0x200000;
constexpr size_t kTrailer = QX_FLASH_TRAILER_SIZE;
constexpr const char* kFile = "/images/fuzz.bin";

// Where the rule finds the trailer in @file: its offset, or -1 when it finds none, -2 when a read gives
// nothing.
long long expectedTrailer(const std::string& file) {
  const size_t length = std::min(file.size(), kLimit);
  size_t segment = length == 0 ? 0 : (length - 1) / kSegment;
  for (int examined = 1;; ++examined) {
    const size_t at = segment * kSegment;
    const size_t n = at >= file.size() ? 0 : std::min(kSegment, file.size() - at);
    if (n == 0) return -2;
    if (n > kTrailer && file.compare(at + n - kTrailer, 8, QX_FLASH_MAGIC) == 0)
      return static_cast<long long>(at + n - kTrailer);
    if (segment == 0 || --segment == 0 || examined >= 11) return -1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qxtest::fuzz::Reader in(data, size);
  const uint8_t type = in.u8();
  const size_t front = (in.u16() % 1025) * kSegment;
  const size_t back = (in.u16() % 1025) * kSegment;
  const std::string body = in.rest();
  std::string file(front, '\0');
  file += body;
  file.append(back, '\0');

  platform().writeFile(kFile, file);
  QX_U8 gotType = 0xEE;
  Version_Info_CIM version{};
  QX_U16 dev = 0;
  const QX_U8 status = QX_Flash_GetHeaderInfo(kFile, &gotType, &version, &dev);
  const long long at = expectedTrailer(file);
  if (at == -2) {
    QX_FUZZ_CHECK(status == QX_STATUS_FAILURE);
  } else if (at < 0) {
    QX_FUZZ_CHECK(status == QX_STATUS_FLASH_IMAGE);
  } else {
    const auto* t = reinterpret_cast<const uint8_t*>(file.data()) + at;
    QX_FUZZ_CHECK(status == QX_STATUS_SUCCESS);
    QX_FUZZ_CHECK(gotType == t[8]);
    const Version_Info_CIM v = version;
    QX_FUZZ_CHECK(v.MajorVersion == t[9] && v.MinorVersion == t[10] && v.RevisionNumber == t[11]);
    QX_FUZZ_CHECK(v.BuildNumber == t[12] * 100 + t[13]);
    QX_FUZZ_CHECK(dev == (t[18] | t[19] << 8));
  }

  // The buffer exactly as long as the data, so a read past it is a finding under ASan.
  std::vector<uint8_t> buffer(body.begin(), body.end());
  auto* exact = new uint8_t[std::max<size_t>(buffer.size(), 1)];
  if (!buffer.empty()) std::memcpy(exact, buffer.data(), buffer.size());
  const auto length = static_cast<QX_U32>(buffer.size());
  const QX_U8 got = QX_Flash_GetVersion(exact, length, type, &version, &dev);
  if (type == 3 || type == 6) {
    const bool valid = length > kTrailer && std::memcmp(exact + length - kTrailer, QX_FLASH_MAGIC, 8) == 0 &&
                       exact[length - kTrailer + 8] == type;
    QX_FUZZ_CHECK(got == (valid ? QX_STATUS_SUCCESS : QX_STATUS_FLASH_IMAGE));
  } else if (type == 2) {
    QX_FUZZ_CHECK(got == (length < 36 ? QX_STATUS_FLASH_IMAGE : QX_STATUS_SUCCESS));
    if (got == QX_STATUS_SUCCESS) {
      const Version_Info_CIM v = version;
      QX_FUZZ_CHECK(dev == (exact[34] | exact[35] << 8));
      if (exact[6] >= '0') QX_FUZZ_CHECK(v.MajorVersion == static_cast<uint8_t>(exact[6] - '0'));
    }
  } else {
    const Version_Info_CIM v = version;
    QX_FUZZ_CHECK(got == QX_STATUS_FAILURE && dev == 0 && v.MajorVersion == 0 && v.BuildNumber == 0);
  }
  delete[] exact;
  return 0;
}
