/*
 * Builds and sends SCSI generic requests. init_scsi_obj must come first because it clears the
 * whole header; the setters then add command, sense and data. SendInquiryCommand shows the full
 * sequence, ending with the ioctl and a check of the three status fields.
 */
#include "util/atapi_util.h"

#include <cstring>

#include <qxapi/scsi.h>

#include "os/platform.h"

namespace qx {

void init_scsi_obj(sg_io_hdr_t* io_hdr) {
  std::memset(io_hdr, 0, sizeof *io_hdr);
  io_hdr->interface_id = 'S';
  io_hdr->dxfer_direction = SG_DXFER_NONE;
  io_hdr->timeout = kDefaultSgTimeoutMs;
}

void set_scsi_cdb(sg_io_hdr_t* io_hdr, QX_U8* cdb, QX_U8 cdb_len) {
  // Only the pointer is stored, so the array must live until the ioctl returns.
  io_hdr->cmdp = cdb;
  io_hdr->cmd_len = cdb_len;
}

void set_scsi_data_sense(sg_io_hdr_t* io_hdr, QX_U8* sense, QX_U8 max_sense_len) {
  std::memset(sense, 0, max_sense_len);
  io_hdr->sbp = sense;
  io_hdr->mx_sb_len = max_sense_len;
}

void set_scsi_data_in(sg_io_hdr_t* io_hdr, void* dxferp, QX_U32 dxfer_len) {
  // An empty transfer keeps the direction SG_DXFER_NONE set by init_scsi_obj.
  if (dxfer_len == 0) return;
  io_hdr->dxferp = dxferp;
  io_hdr->dxfer_len = dxfer_len;
  io_hdr->dxfer_direction = SG_DXFER_FROM_DEV;
}

void set_scsi_data_out(sg_io_hdr_t* io_hdr, void* dxferp, QX_U32 dxfer_len) {
  if (dxfer_len == 0) return;
  io_hdr->dxferp = dxferp;
  io_hdr->dxfer_len = dxfer_len;
  io_hdr->dxfer_direction = SG_DXFER_TO_DEV;
}

bool sg_completed_cleanly(const sg_io_hdr_t& io_hdr) {
  return io_hdr.status == 0 && io_hdr.host_status == 0 && io_hdr.driver_status == 0;
}

}  // namespace qx

using namespace qx;

// The caller provides 255 bytes for inquiry and at least 4 for sense.
extern "C" QX_API QX_U8 SendInquiryCommand(int* fd, QX_U8 inquiry[255], QX_U8* sense) {
  if (!fd || !inquiry || !sense) return 1;
  QX_U8 cdb[6] = {0x12, 0x00, 0x00, 0x00, kInquiryLength, 0x00};
  sg_io_hdr_t io_hdr;
  init_scsi_obj(&io_hdr);
  set_scsi_cdb(&io_hdr, cdb, sizeof cdb);
  set_scsi_data_sense(&io_hdr, sense, 4);
  set_scsi_data_in(&io_hdr, inquiry, kInquiryLength);
  io_hdr.timeout = kInquiryTimeoutMs;
  // The ioctl can succeed although the command failed, so both results are tested.
  if (os::platform().ioctl(*fd, kSG_IO, &io_hdr) < 0) return 1;
  return sg_completed_cleanly(io_hdr) ? 0 : 1;
}
