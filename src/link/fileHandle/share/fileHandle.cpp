/*
 * Supplies the shared null handle and the single ioctl path, which repeats a failed call at once,
 * up to five attempts, unless the device is gone.
 */
#include "link/fileHandle/fileHandle.h"

#include <cerrno>

#include <qxapi/status.h>

#include "os/platform.h"

namespace qx {

namespace {
bool deviceGone(int err) {
  return err == ENOTTY || err == EBADF || err == ENODEV || err == ENOENT || err == EBADFD;
}
}  // namespace

QX_U8 DefaultFileHandle::process(const QX_U8*, void*, QX_U32, QX_U8) { return QX_STATUS_NO_ADAPTER; }

DeviceFileHandle* DefaultFileHandleClass() {
  // One object serves all callers, so none of them may delete it.
  static DefaultFileHandle DHandle;
  return &DHandle;
}

QX_U8 LinuxFileHandle_passCommand(DeviceFileHandle* handle, unsigned long controlCode, void* data,
                                  QX_U16 /*dataLength*/) {
  os::Platform& p = os::platform();
  int transient = 0;
  for (;;) {
    // Success is judged by errno, not by the result, so a value left from an earlier call must be
    // cleared.
    errno = 0;
    int result = p.ioctl(handle->m_deviceHandle, controlCode, data);
    int err = errno;
    if (err <= 0) return static_cast<QX_U8>(result & 0xFF);
    if (deviceGone(err)) return QX_STATUS_DEVICE_GONE;
    if (++transient >= kTransientAttempts) return QX_STATUS_FAILURE;
  }
}

}  // namespace qx
