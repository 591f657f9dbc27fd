// The registry of open device handles (at most 12), filled by discovery.
#pragma once

#include <qxapi/types.h>

#include <array>
#include <memory>

#include "link/fileHandle/fileHandle.h"

namespace qx {

class Scanner;

inline constexpr QX_U8 kMaxDeviceHandles = 12;

class DeviceHandleManagement {
 public:
  // withScanner: false for the enclosure registry, which discovery never fills.
  explicit DeviceHandleManagement(bool withScanner);
  virtual ~DeviceHandleManagement();
  DeviceHandleManagement(const DeviceHandleManagement&) = delete;
  DeviceHandleManagement& operator=(const DeviceHandleManagement&) = delete;

  // Puts the null handle in every registered slot and destroys the handles.
  virtual void releaseAll();
  // Entry ID, or the null handle.
  virtual DeviceFileHandle* getFileHandle(QX_U8 ID);
  virtual void scan();
  // Appends the handle; a full registry destroys it. True when registered.
  virtual bool registerFileHandle(std::unique_ptr<DeviceFileHandle> handle);
  virtual QX_U8 getCount() { return count; }

 private:
  std::array<std::unique_ptr<DeviceFileHandle>, kMaxDeviceHandles> handles;
  std::unique_ptr<Scanner> scan_;
  QX_U8 count = 0;
};

// The adapters' registry: created on the first call, the same one after
// that, until DeviceHandleManagement_destroy.
DeviceHandleManagement* DeviceHandleManagementClass();
void DeviceHandleManagement_destroy();
// The enclosure command path's registry: no scanner, never filled.
DeviceHandleManagement* EDeviceHandleManagementClass();
void EDeviceHandleManagement_destroy();

}  // namespace qx
