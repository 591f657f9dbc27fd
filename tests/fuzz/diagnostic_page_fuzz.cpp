// One management command through the diagnostic pages of an ATAPI-style
// controller device, with the device's RECEIVE DIAGNOSTIC RESULTS answer
// taken from the input.
//
// Input: a flag byte (bits 0-1 the data direction; bit 2 SEND DIAGNOSTIC
// is rejected; bits 3-5 how many RECEIVE requests fail before one succeeds; bit 6
// those failures are ioctl errors (EIO) rather than CHECK CONDITION; bit 7
// a data length at the page's limit of 65471, or just past it), a u16
// data length (taken modulo 1100 without bit 7), the 16-byte CDB, the
// caller's data, then the device's answer to RECEIVE.
// Checks: the send page is laid out exactly as the device expects; every
// RECEIVE asks for page 0xE1 with the page's full length, PCV set on the
// first only; the status is the answer's status byte when a RECEIVE got
// through and 1 otherwise; the caller's buffer gets the answer's data only
// for commands that read (direction in or both, and the two reads hosts send
// with direction out: AES F7 00 and the tiering entries F1 34), and only
// when the exchange got through; a length past the limit is refused before
// anything is sent.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <qxapi/driver.h>
#include <qxapi/status.h>

#include "link/fileHandle/fileHandle.h"
#include "support/fuzz_support.h"

namespace {

using qxtest::fuzz::SgDevice;

constexpr size_t kDataStart = 60;
constexpr size_t kOverhead = 64;

uint32_t bigEndian16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

bool readsBack(const QX_U8* cdb, QX_U8 dataFlow) {
  if (dataFlow == QX_DATA_IN || dataFlow == QX_DATA_BOTH) return true;
  return (cdb[0] == QX_CDB_AES && cdb[1] == 0x00) || (cdb[0] == QX_CDB_LOGICAL && cdb[1] == 0x34);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qxtest::fuzz::Reader in(data, size);
  const uint8_t flags = in.u8();
  const uint16_t rawLength = in.u16();
  static const QX_U8 kFlows[] = {QX_DATA_OUT, QX_DATA_IN, QX_DATA_BOTH, QX_DATA_IN};
  const QX_U8 dataFlow = kFlows[flags & 3];
  const bool sendFails = flags & 0x04;
  const unsigned receiveFailures = (flags >> 3) & 7;
  const bool failByErrno = flags & 0x40;
  const uint32_t dataLength = (flags & 0x80) ? QX_DIAG_MAX_DATA + rawLength % 3 : rawLength % 1100u;
  QX_U8 cdb[16];
  for (auto& b : cdb) b = in.u8();
  std::vector<uint8_t> callerData(dataLength);
  for (uint32_t i = 0; i < dataLength; ++i)
    callerData[i] = in.left() ? in.u8() : static_cast<uint8_t>(i * 7 + 1);
  const std::string answer = in.rest();
  const std::vector<uint8_t> original = callerData;

  // What the device sees and answers.
  unsigned sends = 0, receives = 0, receiveIoctls = 0;
  bool delivered = false, lastReceiveFailed = false;
  std::vector<uint8_t> receivedPage;
  SgDevice& device = SgDevice::instance();
  device.reset([&](sg_io_hdr_t& io) -> int {
    const uint8_t* c = io.cmdp;
    QX_FUZZ_CHECK(io.cmd_len == 6);
    const uint32_t listLength = bigEndian16(c + 3);
    QX_FUZZ_CHECK(listLength == dataLength + kOverhead && io.dxfer_len == listLength && c[5] == 0);
    const uint8_t* page = static_cast<const uint8_t*>(io.dxferp);
    if (c[0] == 0x1D) {
      QX_FUZZ_CHECK(receives == 0 && c[1] == 0 && c[2] == 0);
      QX_FUZZ_CHECK(io.dxfer_direction == SG_DXFER_TO_DEV);
      QX_FUZZ_CHECK(page[0] == QX_DIAG_SEND_PAGE && page[1] == 0 && bigEndian16(page + 2) == dataLength + 60);
      QX_FUZZ_CHECK(page[4] == 4 && page[5] == 0 && page[6] == (dataLength > 0 ? 56 : 0) && page[7] == 0);
      QX_FUZZ_CHECK(std::memcmp(page + 8, cdb, 16) == 0);
      for (size_t i = 24; i < 56; ++i) QX_FUZZ_CHECK(page[i] == 0);
      uint32_t lengthField;
      std::memcpy(&lengthField, page + 56, 4);
      QX_FUZZ_CHECK(lengthField == dataLength);
      QX_FUZZ_CHECK(dataLength == 0 || std::memcmp(page + kDataStart, original.data(), dataLength) == 0);
      ++sends;
      if (sendFails) {
        io.status = 0x02;  // CHECK CONDITION
        io.masked_status = 0x01;
      }
      return 0;
    }
    QX_FUZZ_CHECK(c[0] == 0x1C && sends == 1);
    QX_FUZZ_CHECK(io.dxfer_direction == SG_DXFER_FROM_DEV);
    QX_FUZZ_CHECK(c[2] == QX_DIAG_RECEIVE_PAGE);
    // PCV on the first RECEIVE; a retry after a rejected one goes without.
    if (receiveIoctls == 0) QX_FUZZ_CHECK(c[1] == 0x01);
    if (lastReceiveFailed && !failByErrno) QX_FUZZ_CHECK(c[1] == 0x00);
    QX_FUZZ_CHECK(page[0] == QX_DIAG_RECEIVE_PAGE && bigEndian16(page + 2) == dataLength + 60);
    QX_FUZZ_CHECK(page[4] == 0 && page[5] == 20 && page[6] == 0);
    if (receiveIoctls == 0) QX_FUZZ_CHECK(page[24] == 1);
    const bool fails = receiveIoctls++ < receiveFailures;
    lastReceiveFailed = fails;
    if (fails) {
      if (failByErrno) return EIO;
      io.status = 0x02;  // CHECK CONDITION
      io.masked_status = 0x01;
      return 0;
    }
    ++receives;
    delivered = true;
    qxtest::fuzz::fill(io, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    receivedPage.assign(page, page + io.dxfer_len);
    return 0;
  });

  qx::LinuxATAPIDeviceFileHandle handle(device.open());
  const QX_U8 status = handle.process(cdb, dataLength ? callerData.data() : nullptr, dataLength, dataFlow);

  if (dataLength > QX_DIAG_MAX_DATA) {
    QX_FUZZ_CHECK(status == QX_STATUS_REQUEST_TOO_LARGE && device.requests == 0);
    QX_FUZZ_CHECK(callerData == original);
    return 0;
  }
  QX_FUZZ_CHECK(sends == 1);
  // RECEIVE attempts the library makes: one with PCV, then five more.
  const bool expectDelivered =
      !sendFails && (failByErrno ? receiveFailures < 6u * qx::kTransientAttempts : receiveFailures < 6);
  QX_FUZZ_CHECK(delivered == expectDelivered);
  QX_FUZZ_CHECK(receives == (delivered ? 1u : 0u));
  if (!delivered) {
    QX_FUZZ_CHECK(status == QX_STATUS_FAILURE);
    QX_FUZZ_CHECK(callerData == original);
    return 0;
  }
  QX_FUZZ_CHECK(status == receivedPage[24]);
  if (readsBack(cdb, dataFlow) && dataLength > 0)
    QX_FUZZ_CHECK(std::memcmp(callerData.data(), receivedPage.data() + kDataStart, dataLength) == 0);
  else
    QX_FUZZ_CHECK(callerData == original);
  return 0;
}
