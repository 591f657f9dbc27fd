// The adapter filter: which adapters discovery presents to callers, by PCI
// subsystem vendor and device, from section [Filter-] of the settings file.
//
//   Type=1  only adapters on the lists pass (an empty list matches all)
//   Type=2  adapters on either list are held back
//   other   no filtering
//   Vendor="1234, 5678"  Device=...  comma-separated hexadecimal, 16 at most
#pragma once

#include <memory>

#include "qxapi/types.h"

namespace qx {

struct AdapterIgnorePassList {
  enum Type { type_none = 0, type_force = 1, type_ignore = 2 } Type;
  QX_U8 CountVendor, CountDevice;
  QX_U16 Vendors[16], Devices[16];
};

class GlobalSetting {
 public:
  virtual ~GlobalSetting();
  // 1 when the adapter with subsystem @Vendor and @Device passes the filter.
  virtual QX_BOOLEAN pass(QX_U16 Vendor, QX_U16 Device);

  AdapterIgnorePassList list{};
};

// Reads section [Filter-] (appending it when missing); no file or no
// section means no filtering.
std::unique_ptr<GlobalSetting> GlobalSettingClass();

}  // namespace qx
