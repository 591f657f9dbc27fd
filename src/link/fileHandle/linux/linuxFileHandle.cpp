/*
 * Wraps commands and identification in one pass-through record and hands it to the driver by
 * ioctl. The character and block kinds share this code and differ only in the two request numbers
 * and the type passed to the constructor. identify() stores the virtual device ID that process()
 * later puts in TargetId, so it has to succeed first; until then commands go to target 0. Retries
 * and lost devices are handled in LinuxFileHandle_passCommand.
 */
#include <cstddef>
#include <cstring>

#include <qxapi/driver.h>

#include "link/fileHandle/fileHandle.h"
#include "os/platform.h"

namespace qx {

namespace {
constexpr QX_U32 kDriverTimeoutSeconds = 10;

void fillRecord(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER& record) {
  std::memset(&record, 0, sizeof record);
  record.sptd.CdbLength = 16;
  record.sptd.SenseInfoLength = QX_SENSE_LENGTH;
  record.sptd.TimeOutValue = kDriverTimeoutSeconds;
  // The sense bytes lie behind the direct record in the same structure, so the driver gets their
  // place as an offset from its start.
  record.sptd.SenseInfoOffset = offsetof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER, Sense_Buffer);
}
}  // namespace

LinuxOwnedFileHandle::~LinuxOwnedFileHandle() {
  // Descriptor 0 counts as none, so a handle built without a descriptor closes nothing.
  if (m_deviceHandle != 0) os::platform().close(m_deviceHandle);
}

LinuxCharacterDeviceFileHandle::LinuxCharacterDeviceFileHandle(int fd)
    : LinuxCharacterDeviceFileHandle(fd, QX_IOCTL_CHAR_COMMAND, QX_IOCTL_CHAR_IDENTIFY, Char_DEV) {}

LinuxCharacterDeviceFileHandle::LinuxCharacterDeviceFileHandle(int fd, unsigned long commandRequest,
                                                               unsigned long identifyRequest, DevType type)
    : LinuxOwnedFileHandle(fd),
      commandRequest_(commandRequest),
      identifyRequest_(identifyRequest),
      type_(type) {
  m_OSbaseData = std::make_unique<OS_BASE_LINUX_PROCESS>();
}

LinuxBlockDeviceFileHandle::LinuxBlockDeviceFileHandle(int fd)
    : LinuxCharacterDeviceFileHandle(fd, QX_IOCTL_VIRTUAL_COMMAND, QX_IOCTL_VIRTUAL_IDENTIFY, Block_DEV) {}

QX_BOOLEAN LinuxCharacterDeviceFileHandle::identify() {
  SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER record;
  fillRecord(record);
  QX_U32 virtualId = 0;
  record.sptd.DataTransferLength = sizeof virtualId;
  record.sptd.DataBuffer = &virtualId;
  if (LinuxFileHandle_passCommand(this, identifyRequest_, &record, sizeof record) != 0) return QX_FALSE;
  // Only the low byte is kept: a reported 0x0102 becomes 2.
  m_OSbaseData->m_VirtualD = static_cast<QX_U8>(virtualId & 0xFF);
  m_OSbaseData->type = type_;
  return QX_TRUE;
}

QX_U8 LinuxCharacterDeviceFileHandle::process(const QX_U8* vorlinxCDB, void* data, QX_U32 dataLength,
                                              QX_U8 dataFlow) {
  SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER record;
  fillRecord(record);
  record.sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
  record.sptd.TargetId = m_OSbaseData->m_VirtualD;
  record.sptd.DataIn = dataFlow;
  record.sptd.DataTransferLength = dataLength;
  record.sptd.DataBuffer = data;
  std::memcpy(record.sptd.Cdb, vorlinxCDB, sizeof record.sptd.Cdb);
  QX_U8 status = LinuxFileHandle_passCommand(this, commandRequest_, &record, sizeof record);
  // fillRecord zeroed the sense bytes, so a nonzero first byte came from the driver and takes
  // precedence over the ioctl status.
  return record.Sense_Buffer[0] != 0 ? record.Sense_Buffer[0] : status;
}

}  // namespace qx
