// SCSI generic request helpers.
#pragma once

#include <scsi/sg.h>

#include <qxapi/types.h>

namespace qx {

inline constexpr unsigned long kSG_IO = 0x2285;
inline constexpr unsigned kDefaultSgTimeoutMs = 60000;
inline constexpr unsigned kInquiryTimeoutMs = 20000;
inline constexpr QX_U8 kInquiryLength = 255;

void init_scsi_obj(sg_io_hdr_t* io_hdr);
void set_scsi_cdb(sg_io_hdr_t* io_hdr, QX_U8* cdb, QX_U8 cdb_len);
void set_scsi_data_sense(sg_io_hdr_t* io_hdr, QX_U8* sense, QX_U8 max_sense_len);
void set_scsi_data_in(sg_io_hdr_t* io_hdr, void* dxferp, QX_U32 dxfer_len);
void set_scsi_data_out(sg_io_hdr_t* io_hdr, void* dxferp, QX_U32 dxfer_len);

// True when the kernel completed the request without a SCSI, host or driver
// error (the ioctl itself having succeeded).
bool sg_completed_cleanly(const sg_io_hdr_t& io_hdr);

}  // namespace qx
