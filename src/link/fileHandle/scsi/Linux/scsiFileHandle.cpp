/*
 * Sends a 16-byte CDB through the SCSI generic ioctl on a descriptor that the handle does not
 * close.
 */
#include <cstring>

#include <qxapi/driver.h>
#include <qxapi/status.h>

#include "link/fileHandle/fileHandle.h"
#include "util/atapi_util.h"

namespace qx {

SCSIFileHandle::SCSIFileHandle(int fd) : DeviceFileHandle(fd) {
  m_OSbaseData = std::make_unique<OS_BASE_LINUX_PROCESS>();
}

std::unique_ptr<DeviceFileHandle> SCSIFileHandleClass(int fd) { return std::make_unique<SCSIFileHandle>(fd); }

QX_U8 SCSIFileHandle::process(const QX_U8* vorlinxCDB, void* data, QX_U32 dataLength, QX_U8 dataFlow) {
  // sg_io_hdr_t holds a non-const command pointer, so the caller's const CDB is copied first.
  QX_U8 cdb[16];
  std::memcpy(cdb, vorlinxCDB, sizeof cdb);
  QX_U8 sense[QX_SENSE_LENGTH];
  sg_io_hdr_t io_hdr;
  init_scsi_obj(&io_hdr);
  set_scsi_cdb(&io_hdr, cdb, sizeof cdb);
  set_scsi_data_sense(&io_hdr, sense, sizeof sense);
  io_hdr.dxfer_direction = dataFlow == QX_DATA_IN ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
  io_hdr.dxfer_len = dataLength;
  io_hdr.dxferp = data;
  QX_U8 status = LinuxFileHandle_passCommand(this, kSG_IO, &io_hdr, 0);
  if (sense[0] != 0) return sense[0];
  // The ioctl can succeed although the header reports a failed command, so status 0 counts only
  // together with a clean header.
  if (status == 0 && !sg_completed_cleanly(io_hdr)) return QX_STATUS_FAILURE;
  return status;
}

}  // namespace qx
