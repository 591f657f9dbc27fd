// Discovery of adapter device nodes: the driver's character devices, the
// SCSI generic nodes of the adapters' virtual devices and of ATAPI-style
// controller devices, in that order.
#pragma once

#include <qxapi/types.h>

#include <memory>
#include <string>
#include <vector>

namespace qx {

class DeviceHandleManagement;

class Scanner {
 public:
  explicit Scanner(DeviceHandleManagement* management) : m_management(management) {}
  virtual ~Scanner() = default;
  virtual void scan();

  DeviceHandleManagement* m_management;
};
std::unique_ptr<Scanner> ScannerClass(DeviceHandleManagement* management);

void LinuxCharacterScanner_scan(DeviceHandleManagement* management);
void LinuxBlockScanner_scan(DeviceHandleManagement* management);
void LinuxATAPIScanner_scan(DeviceHandleManagement* management);

// Character-device majors of the driver from /proc/devices, into
// majornum[0 .. num-1]; positions not found stay as they were.
void getMajor(QX_I16* majornum, int num);

// sysfs names of SCSI generic nodes (at most 8, directory order) whose device
// is an adapter's virtual device / an ATAPI-style controller device.
std::vector<std::string> getVirtualSCSIDevice_V2();
std::vector<std::string> getPeltoDevice_V2();

inline constexpr const char* CHARDEVNODE[4] = {"/dev/qx1", "/dev/qx2", "/dev/qx3", "/dev/qx4"};
inline constexpr int kMaxScannedNodes = 8;

}  // namespace qx
