// Identification of ATAPI-style controller devices by their INQUIRY answer,
// through the device handle and the exported SendInquiryCommand.
//
// Input: a transport byte (low three bits: 0-3 the command completes, 4 the
// ioctl fails with EIO every time, 5 with ENODEV, 6 CHECK CONDITION with
// sense data, 7 a host adapter error), then the device's INQUIRY answer
// (the bytes beyond 255 are sense data). Checks: the request is the
// standard 255-byte INQUIRY; identify says yes exactly when the transport
// completed and the answer meets one of the three identification rules;
// SendInquiryCommand reports the same transport outcome and hands over the
// answer, inside its 255-byte and 4-byte buffers.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <qxapi/scsi.h>

#include "link/fileHandle/fileHandle.h"
#include "support/fuzz_support.h"
#include "util/atapi_util.h"

namespace {

using qxtest::fuzz::SgDevice;

constexpr size_t kInquiry = 255;

bool startsWith(const uint8_t* field, const char* text) {
  return std::memcmp(field, text, std::strlen(text)) == 0;
}

// The identification rules, applied to the 255-byte answer buffer.
bool identifies(const uint8_t* a) {
  const uint8_t* vendor = a + 8;
  const uint8_t* product = a + 16;
  if (startsWith(vendor, "Vorlinx") &&
      (startsWith(product, "7730-4e2c") || startsWith(product, "K7xx Config") ||
       startsWith(product, "K5xx Config") || startsWith(product, "TB40xx Config")))
    return true;
  return startsWith(product, "Cmdport") && (a[37] & 0x80) != 0 && std::memcmp(a + 40, "QTNX", 4) == 0 &&
         a[36] == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SgDevice& device = SgDevice::instance();
  const unsigned mode = size > 0 ? data[0] & 7u : 0;
  const uint8_t* answer = size > 0 ? data + 1 : data;
  const size_t answerSize = size > 0 ? size - 1 : 0;
  const size_t inquirySize = std::min(answerSize, kInquiry);
  const uint8_t* sense = answer + inquirySize;
  const size_t senseSize = answerSize - inquirySize;

  device.reset([&](sg_io_hdr_t& io) -> int {
    const uint8_t* cdb = io.cmdp;
    QX_FUZZ_CHECK(io.cmd_len == 6 && cdb[0] == 0x12 && cdb[1] == 0 && cdb[2] == 0 && cdb[3] == 0 &&
                  cdb[4] == kInquiry && cdb[5] == 0);
    QX_FUZZ_CHECK(io.dxfer_direction == SG_DXFER_FROM_DEV && io.dxfer_len == kInquiry);
    if (mode == 4) return EIO;
    if (mode == 5) return ENODEV;
    qxtest::fuzz::fill(io, answer, inquirySize);
    if (mode == 6) {
      io.status = 0x02;
      io.masked_status = 0x01;
      size_t n = std::min<size_t>(senseSize, io.mx_sb_len);
      if (n > 0) std::memcpy(io.sbp, sense, n);
      io.sb_len_wr = static_cast<unsigned char>(n);
    }
    if (mode == 7) io.host_status = 0x01;
    return 0;
  });
  const bool completes = mode <= 3;

  std::vector<uint8_t> full(kInquiry, 0);
  if (inquirySize > 0) std::memcpy(full.data(), answer, inquirySize);
  {
    qx::LinuxATAPIDeviceFileHandle handle(device.open());
    const bool yes = handle.identify() == QX_TRUE;
    QX_FUZZ_CHECK(yes == (completes && identifies(full.data())));
    QX_FUZZ_CHECK(device.requests == (mode == 4 ? unsigned{qx::kTransientAttempts} : 1u));
  }

  int fd = device.open();
  auto inquiry = std::make_unique<QX_U8[]>(kInquiry);
  auto senseOut = std::make_unique<QX_U8[]>(4);
  std::memset(inquiry.get(), 0, kInquiry);
  device.requests = 0;
  const QX_U8 rc = SendInquiryCommand(&fd, inquiry.get(), senseOut.get());
  QX_FUZZ_CHECK(rc == (completes ? 0 : 1));
  QX_FUZZ_CHECK(device.requests == 1);
  if (completes) QX_FUZZ_CHECK(std::memcmp(inquiry.get(), full.data(), kInquiry) == 0);
  qxtest::fuzz::platform().close(fd);
  QX_FUZZ_CHECK(qxtest::fuzz::platform().openDeviceCount() == 0);
  return 0;
}
