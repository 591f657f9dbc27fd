/*
 * Keeps open device handles in a fixed array, hands them out by index, and holds two registries
 * for the whole process, one with a scanner and one without. A scan only appends, so repeating it
 * without releaseAll() registers the same devices again.
 */
#include "link/fileHandle/share/deviceHandleManagement.h"

#include <new>

#include "link/scanner/linux/scanner.h"

namespace qx {

namespace {
struct Registry {
  std::unique_ptr<DeviceHandleManagement> instance;
};
Registry inter_dhm;
Registry inter_edhm;
}  // namespace

DeviceHandleManagement::DeviceHandleManagement(bool withScanner) {
  if (withScanner) scan_ = ScannerClass(this);
}

DeviceHandleManagement::~DeviceHandleManagement() { releaseAll(); }

void DeviceHandleManagement::releaseAll() {
  for (QX_U8 i = 0; i < count; ++i) {
    // The slot is emptied before the handle is destroyed, so a lookup during the destructor
    // already gets the null handle.
    std::unique_ptr<DeviceFileHandle> old = std::move(handles[i]);
    old.reset();
  }
  count = 0;
}

DeviceFileHandle* DeviceHandleManagement::getFileHandle(QX_U8 ID) {
  if (ID < count && handles[ID]) return handles[ID].get();
  return DefaultFileHandleClass();
}

void DeviceHandleManagement::scan() {
  if (scan_) scan_->scan();
}

bool DeviceHandleManagement::registerFileHandle(std::unique_ptr<DeviceFileHandle> handle) {
  // A refused handle is destroyed with the parameter.
  if (!handle || count >= kMaxDeviceHandles) return false;
  handles[count++] = std::move(handle);
  return true;
}

DeviceHandleManagement* DeviceHandleManagementClass() {
  // If the registry itself cannot be allocated, the caller gets null and the next call tries
  // again.
  if (!inter_dhm.instance) inter_dhm.instance.reset(new (std::nothrow) DeviceHandleManagement(true));
  return inter_dhm.instance.get();
}

void DeviceHandleManagement_destroy() { inter_dhm.instance.reset(); }

DeviceHandleManagement* EDeviceHandleManagementClass() {
  if (!inter_edhm.instance) inter_edhm.instance.reset(new (std::nothrow) DeviceHandleManagement(false));
  return inter_edhm.instance.get();
}

void EDeviceHandleManagement_destroy() { inter_edhm.instance.reset(); }

}  // namespace qx
