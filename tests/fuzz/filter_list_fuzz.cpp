// The adapter filter read from section [Filter-] of the settings file.
//
// Input: the whole settings file. Checks: the lists hold at most sixteen
// entries each; an unknown type lets everything pass; with the ignore type
// every listed vendor and every listed device is held back; with the force
// type a listed vendor with a listed device passes, and with both lists
// empty everything passes; and the file afterwards still begins with what
// it held before (reading the filter only ever appends its header).
#include <cstdint>
#include <cstring>
#include <string>

#include "function/configFile/configFile.h"
#include "function/setting/globalSetting.h"
#include "support/fuzz_support.h"

namespace {
using qx::AdapterIgnorePassList;
using qxtest::fuzz::platform;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  qx::os::EmulatedPlatform& p = platform();
  p.makeDirectories("/etc/vorlinx/cli");
  p.writeFile(qx::ConfigFile::kFileName, file);

  std::unique_ptr<qx::GlobalSetting> setting = qx::GlobalSettingClass();
  QX_FUZZ_CHECK(setting != nullptr);
  const AdapterIgnorePassList& list = setting->list;
  QX_FUZZ_CHECK(list.CountVendor <= 16 && list.CountDevice <= 16);

  // A few identifiers that are on no list, when there is one.
  const QX_U16 probes[] = {0x0000, 0x1234, 0xFFFF, static_cast<QX_U16>(size * 2654435761u >> 16)};
  switch (list.Type) {
    case AdapterIgnorePassList::type_none:
      QX_FUZZ_CHECK(list.CountVendor == 0 && list.CountDevice == 0);
      for (QX_U16 v : probes)
        for (QX_U16 d : probes) QX_FUZZ_CHECK(setting->pass(v, d) == 1);
      break;
    case AdapterIgnorePassList::type_ignore:
      for (int i = 0; i < list.CountVendor; ++i)
        for (QX_U16 d : probes) QX_FUZZ_CHECK(setting->pass(list.Vendors[i], d) == 0);
      for (int i = 0; i < list.CountDevice; ++i)
        for (QX_U16 v : probes) QX_FUZZ_CHECK(setting->pass(v, list.Devices[i]) == 0);
      break;
    case AdapterIgnorePassList::type_force:
      if (list.CountVendor == 0 && list.CountDevice == 0) {
        for (QX_U16 v : probes)
          for (QX_U16 d : probes) QX_FUZZ_CHECK(setting->pass(v, d) == 1);
      }
      for (int i = 0; i < list.CountVendor; ++i)
        for (int j = 0; j < list.CountDevice; ++j)
          QX_FUZZ_CHECK(setting->pass(list.Vendors[i], list.Devices[j]) == 1);
      break;
    default:
      QX_FUZZ_CHECK(!"type out of range");
  }

  const std::string after = p.readFile(qx::ConfigFile::kFileName);
  QX_FUZZ_CHECK(after.compare(0, file.size(), file) == 0);
  return 0;
}
