// The hardware-clock convention of arbitrary clock files.
//
// Checks: the result is 0, 1 or 2; the file read through the platform gives
// what the text gives; a text without "UTC=" and "HWCLOCK=" gives 2.
#include <cstdint>
#include <string>
#include <string_view>

#include "function/utcTime/utcTime.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const QX_U32 fromText = qx::scanClockText(text);
  QX_FUZZ_CHECK(fromText <= 2);
  qxtest::fuzz::platform().writeFile("/etc/sysconfig/clock", text);
  QX_FUZZ_CHECK(qx::ScanUTCStatus() == fromText);
  if (text.find("UTC=") == std::string::npos && text.find("HWCLOCK=") == std::string::npos)
    QX_FUZZ_CHECK(fromText == 2);
  return 0;
}
