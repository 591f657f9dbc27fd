/*
 * Gives fuzz harnesses one emulated platform, an in-process SG node on it and a reader for fuzz
 * bytes. A harness sets the device's answer and opens the node through the platform; each SG_IO
 * then passes header checks, a read of its buffers and a reset of its result fields before the
 * answer runs. The platform, the device and the input name are function-local statics, built on
 * first use and shared by the process.
 */
#include "support/fuzz_support.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qxtest::fuzz {

namespace {
constexpr const char* kSgNode = "/dev/sg0";
constexpr unsigned long kSgIo = 0x2285;
constexpr int kHandle = 1;

}  // namespace

// Reads every byte so that AddressSanitizer checks the whole range.
volatile uint8_t touched;
void touch(const void* p, size_t len) {
  const volatile uint8_t* b = static_cast<const volatile uint8_t*>(p);
  uint8_t sum = 0;
  for (size_t i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  touched = sum;
}

namespace {
std::string& currentInput() {
  static std::string name;
  return name;
}
}  // namespace

const std::string& inputName() { return currentInput(); }
void setInputName(std::string name) { currentInput() = std::move(name); }

qx::os::EmulatedPlatform& platform() {
  // Destroyed at exit, which removes its temporary directory.
  static qx::os::EmulatedPlatform p;
  static const bool installed = (qx::os::setPlatform(&p), true);
  (void)installed;
  return p;
}

void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

SgDevice& SgDevice::instance() {
  qx::os::EmulatedPlatform& p = platform();  // made first, so it outlives the device
  static SgDevice device;
  static const bool registered = (p.setBackend(&device), p.addCharNode(kSgNode, makedev(21, 0)), true);
  (void)registered;
  return device;
}

// The platform was constructed first, so it is still alive here. Clearing the backend keeps it
// from holding a pointer to a destroyed device.
SgDevice::~SgDevice() { platform().setBackend(nullptr); }

int SgDevice::open() {
  int fd = platform().open(kSgNode, O_RDWR);
  QX_FUZZ_CHECK(fd >= 0);
  return fd;
}

int SgDevice::openDevice(dev_t, const std::string&) { return kHandle; }
void SgDevice::closeDevice(int) {}

int SgDevice::ioctlDevice(int handle, unsigned long request, void* arg) {
  QX_FUZZ_CHECK(handle == kHandle);
  if (request != kSgIo) {
    errno = ENOTTY;
    return -1;
  }
  auto* io = static_cast<sg_io_hdr_t*>(arg);
  // Counted before the header checks, so requests refused with EINVAL are included, while other
  // ioctls are not.
  ++requests;
  // What the kernel refuses before it looks at the command.
  if (io->interface_id != 'S' || io->cmdp == nullptr || io->cmd_len < 6 || io->cmd_len > 16) {
    errno = EINVAL;
    return -1;
  }
  touch(io->cmdp, io->cmd_len);
  if (io->mx_sb_len > 0) {
    QX_FUZZ_CHECK(io->sbp != nullptr);
    touch(io->sbp, io->mx_sb_len);
  }
  if (io->dxfer_direction != SG_DXFER_NONE && io->dxfer_len > 0) {
    QX_FUZZ_CHECK(io->dxferp != nullptr);
    touch(io->dxferp, io->dxfer_len);
  }
  // Results are cleared before the answer runs, so an answer sets only what differs from success.
  // With no answer set, the request fails with EIO.
  io->status = 0;
  io->host_status = 0;
  io->driver_status = 0;
  io->masked_status = 0;
  io->sb_len_wr = 0;
  io->resid = 0;
  int err = answer ? answer(*io) : EIO;
  errno = err;
  return err == 0 ? 0 : -1;
}

// With dxfer_len 252, a len of 36 copies 36 bytes and leaves resid 216; a len of 300 copies 252
// and leaves 0.
size_t fill(sg_io_hdr_t& io, const uint8_t* src, size_t len) {
  size_t n = std::min<size_t>(len, io.dxfer_len);
  if (n > 0) std::memcpy(io.dxferp, src, n);
  io.resid = static_cast<int>(io.dxfer_len - n);
  return n;
}

uint8_t Reader::u8() { return pos_ < size_ ? data_[pos_++] : 0; }

uint16_t Reader::u16() {
  uint16_t lo = u8();
  return static_cast<uint16_t>(lo | (u8() << 8));
}

uint32_t Reader::u32() {
  uint32_t lo = u16();
  return lo | (static_cast<uint32_t>(u16()) << 16);
}

std::string Reader::text() {
  // The length first: the order in which arguments are evaluated is the compiler's.
  const size_t length = u16();
  // Clamping keeps pos_ from passing size_, which left() needs for its unsigned subtraction: a
  // length of 10 with 3 bytes left gives a 3-byte text.
  const size_t n = std::min(length, left());
  std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return s;
}

std::pair<const uint8_t*, size_t> Reader::take(size_t n) {
  const size_t got = std::min(n, left());
  // Points into the input itself, so the result is valid only as long as the input buffer.
  const uint8_t* at = data_ + pos_;
  pos_ += got;
  return {at, got};
}

std::string Reader::rest() {
  std::string s(reinterpret_cast<const char*>(data_ + pos_), left());
  pos_ = size_;
  return s;
}

}  // namespace qxtest::fuzz
