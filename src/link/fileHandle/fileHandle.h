// Device file handles: one open device node through which commands reach
// one adapter, and the transport of a management CDB to the kernel.
#pragma once

#include <qxapi/driver.h>
#include <qxapi/types.h>

#include <memory>

namespace qx {

enum DevType : QX_U8 { Char_DEV = 1, Block_DEV = 2, ATAPI_DEV = 3 };

// Per-handle platform data.
struct OS_BASE_LINUX_PROCESS {
  QX_U8 m_VirtualD = 0;  // the adapter's virtual device ID as the driver reports it
  DevType type = Char_DEV;
};

class DeviceFileHandle {
 public:
  explicit DeviceFileHandle(int fd = 0) : m_deviceHandle(fd) {}
  virtual ~DeviceFileHandle() = default;
  DeviceFileHandle(const DeviceFileHandle&) = delete;
  DeviceFileHandle& operator=(const DeviceFileHandle&) = delete;

  // Asks the node whether it is an adapter of this family.
  virtual QX_BOOLEAN identify() = 0;
  // Sends one management command; 0 or a status code.
  virtual QX_U8 process(const QX_U8* vorlinxCDB, void* data, QX_U32 dataLength, QX_U8 dataFlow) = 0;
  // Not used by the library; every kind answers 255.
  virtual QX_U16 getOrder() { return 255; }

  int m_deviceHandle = 0;  // open descriptor; 0 means none
  char sign = 0;
  std::unique_ptr<OS_BASE_LINUX_PROCESS> m_OSbaseData;
  QX_U16 m_pci_slot = 0;
  QX_BOOLEAN m_has_got_pci = 0;
};

// The null handle: identifies as nothing and answers 13.
class DefaultFileHandle final : public DeviceFileHandle {
 public:
  QX_BOOLEAN identify() override { return QX_FALSE; }
  QX_U8 process(const QX_U8*, void*, QX_U32, QX_U8) override;
};
DeviceFileHandle* DefaultFileHandleClass();

// Closes the descriptor when it is not 0 (the kinds that own theirs).
class LinuxOwnedFileHandle : public DeviceFileHandle {
 public:
  using DeviceFileHandle::DeviceFileHandle;
  ~LinuxOwnedFileHandle() override;
};

// Driver character device: request 1 identifies, request 0 carries a command.
class LinuxCharacterDeviceFileHandle : public LinuxOwnedFileHandle {
 public:
  explicit LinuxCharacterDeviceFileHandle(int fd);
  QX_BOOLEAN identify() override;
  QX_U8 process(const QX_U8* vorlinxCDB, void* data, QX_U32 dataLength, QX_U8 dataFlow) override;

 protected:
  LinuxCharacterDeviceFileHandle(int fd, unsigned long commandRequest, unsigned long identifyRequest,
                                 DevType type);

 private:
  unsigned long commandRequest_;
  unsigned long identifyRequest_;
  DevType type_;
};

// SCSI generic node of an adapter's virtual device: the same record on
// requests 0x1981 and 0x1982.
class LinuxBlockDeviceFileHandle final : public LinuxCharacterDeviceFileHandle {
 public:
  explicit LinuxBlockDeviceFileHandle(int fd);
};

// SCSI generic node of an ATAPI-style controller device: INQUIRY identifies,
// diagnostic pages carry the command.
class LinuxATAPIDeviceFileHandle final : public LinuxOwnedFileHandle {
 public:
  explicit LinuxATAPIDeviceFileHandle(int fd) : LinuxOwnedFileHandle(fd) {}
  QX_BOOLEAN identify() override;
  QX_U8 process(const QX_U8* vorlinxCDB, void* data, QX_U32 dataLength, QX_U8 dataFlow) override;
};

// Plain SCSI generic access with the CDB as it is. The descriptor belongs to
// whoever opened it.
class SCSIFileHandle final : public DeviceFileHandle {
 public:
  explicit SCSIFileHandle(int fd);
  QX_BOOLEAN identify() override { return QX_TRUE; }
  QX_U8 process(const QX_U8* vorlinxCDB, void* data, QX_U32 dataLength, QX_U8 dataFlow) override;
};
std::unique_ptr<DeviceFileHandle> SCSIFileHandleClass(int fd);

// One ioctl with the retry policy: device gone -> 186 at once, other errors
// retried, 1 after the fifth.
QX_U8 LinuxFileHandle_passCommand(DeviceFileHandle* handle, unsigned long controlCode, void* data,
                                  QX_U16 dataLength);

// How many attempts passCommand makes before it gives up on transient errors.
inline constexpr int kTransientAttempts = 5;

}  // namespace qx
