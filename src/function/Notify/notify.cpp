#include "function/Notify/notify.h"

namespace qx {

QX_NOTIFY* CreateDefaultReScanNotify() {
  static QX_NOTIFY d_scan_notify;
  d_scan_notify = QX_NOTIFY();
  return &d_scan_notify;
}

std::unique_ptr<QX_NOTIFY> CreateReScanNotify(const char* /*name*/) { return std::make_unique<QX_NOTIFY>(); }

}  // namespace qx
