// What every fuzz harness shares: the one emulated platform of the process,
// a SCSI generic device whose answers each harness scripts per input, a
// small reader that splits an input into fields, and the check that turns a
// broken invariant into a finding.
#pragma once

#include <scsi/sg.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "os/emulated_platform.h"

namespace qxtest::fuzz {

// The process's emulated platform, created and installed on first use and
// kept for the whole run (its constructor makes a temporary directory).
qx::os::EmulatedPlatform& platform();

// Reports a broken invariant and aborts, which libFuzzer records as a crash
// and the replay program as a failed test.
[[noreturn]] void fail(const char* file, int line, const char* what);
#define QX_FUZZ_CHECK(cond) ((cond) ? static_cast<void>(0) : ::qxtest::fuzz::fail(__FILE__, __LINE__, #cond))

// A SCSI generic node, "/dev/sg0", answered in-process. The harness sets
// `answer` for each input; the device checks the request header the way the
// kernel would and reads every byte of the transfer and sense buffers, so a
// length larger than the library's buffer is a finding.
class SgDevice final : public qx::os::DeviceBackend {
 public:
  // Answers one SG_IO request: returns 0, or an errno value for the ioctl
  // to fail with.
  using Answer = std::function<int(sg_io_hdr_t& io)>;

  static SgDevice& instance();
  ~SgDevice() override;
  // Opens the node through the platform; the caller closes the descriptor
  // (a device file handle does so when it is destroyed).
  int open();

  Answer answer;
  unsigned requests = 0;  // SG_IO requests since the last reset
  void reset(Answer a) {
    answer = std::move(a);
    requests = 0;
  }

  int openDevice(dev_t dev, const std::string& path) override;
  void closeDevice(int handle) override;
  int ioctlDevice(int handle, unsigned long request, void* arg) override;

 private:
  SgDevice() = default;
};

// The name of the saved input being replayed (empty under libFuzzer); the
// replay program sets it before each input.
const std::string& inputName();
void setInputName(std::string name);

// Reads every byte of [p, p + len), so that AddressSanitizer checks it.
void touch(const void* p, size_t len);

// Copies up to @len bytes of @src into the request's transfer buffer (at
// most dxfer_len) and sets the residual count; returns how many were copied.
size_t fill(sg_io_hdr_t& io, const uint8_t* src, size_t len);

// Splits a fuzz input into fields, front to back; reads past the end give
// zeros and empty texts.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8();
  uint16_t u16();  // little-endian
  uint32_t u32();  // little-endian
  // A text of u16 length (little-endian) followed by that many bytes, cut
  // at the end of the input.
  std::string text();
  // All that is left.
  std::string rest();
  // The next @n bytes (fewer at the end of the input): where they are and how many.
  std::pair<const uint8_t*, size_t> take(size_t n);
  size_t left() const { return size_ - pos_; }
  size_t offset() const { return pos_; }
  const uint8_t* data() const { return data_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace qxtest::fuzz
