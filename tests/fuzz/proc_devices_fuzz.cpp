// /proc/devices as the driver-major reader and the character scan see it.
//
// Input: the whole file. Checks: majors are stored only at positions below
// the count asked for, in the order and with the values that the rule
// (every complete line holding "qx" after its first character gives
// atoi of the text before it) says; and the character scan, run over four
// existing nodes, neither creates nor removes a node.
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/fileHandle/share/deviceHandleManagement.h"
#include "link/scanner/linux/scanner.h"
#include "support/fuzz_support.h"

namespace {

using qxtest::fuzz::platform;

constexpr QX_I16 kUntouched = 0x5A5A;
constexpr size_t kLineBuffer = 1024;

// The majors the file lists, from the rule rather than the reader's code.
std::vector<QX_I16> expectedMajors(const std::string& file) {
  std::vector<QX_I16> out;
  size_t start = 0;
  for (size_t nl = file.find('\n'); nl != std::string::npos; nl = file.find('\n', start)) {
    std::string line = file.substr(start, std::min(nl - start, kLineBuffer - 1));
    start = nl + 1;
    line = line.c_str();  // a line is text: it ends at its first NUL
    size_t qx = line.find("qx");
    if (qx == std::string::npos || qx == 0) continue;
    out.push_back(static_cast<QX_I16>(std::atoi(line.substr(0, qx).c_str())));
  }
  return out;
}

// The driver's four node paths exist with fixed numbers, so the scan only
// matches them against what it read; the device answers as gone.
class GoneDevice final : public qx::os::DeviceBackend {
 public:
  int openDevice(dev_t, const std::string&) override { return 1; }
  void closeDevice(int) override {}
  int ioctlDevice(int, unsigned long, void*) override {
    errno = ENODEV;
    return -1;
  }
};

void setUpNodes() {
  static GoneDevice device;
  static const bool done = [] {
    platform().setBackend(&device);
    const dev_t numbers[4] = {makedev(250, 0), makedev(250, 1), makedev(251, 3), makedev(4, 64)};
    for (int i = 0; i < 4; ++i) platform().addCharNode(qx::CHARDEVNODE[i], numbers[i]);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUpNodes();
  const std::string file(reinterpret_cast<const char*>(data), size);
  platform().writeFile("/proc/devices", file);
  const std::vector<QX_I16> expected = expectedMajors(file);

  for (int num : {0, 1, 8}) {
    QX_I16 majors[12];
    for (auto& m : majors) m = kUntouched;
    qx::getMajor(majors, num);
    for (int i = 0; i < 12; ++i) {
      if (i < num && static_cast<size_t>(i) < expected.size())
        QX_FUZZ_CHECK(majors[i] == expected[static_cast<size_t>(i)]);
      else
        QX_FUZZ_CHECK(majors[i] == kUntouched);
    }
  }

  const size_t mknods = platform().mknodLog().size();
  const size_t unlinks = platform().unlinkLog().size();
  qx::DeviceHandleManagement registry(false);
  qx::LinuxCharacterScanner_scan(&registry);
  QX_FUZZ_CHECK(registry.getCount() == 0);
  QX_FUZZ_CHECK(platform().mknodLog().size() == mknods);
  QX_FUZZ_CHECK(platform().unlinkLog().size() == unlinks);
  QX_FUZZ_CHECK(platform().openDeviceCount() == 0);
  return 0;
}
