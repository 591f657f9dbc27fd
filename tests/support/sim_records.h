// Hand-built driver records for tests that talk to the emulated machine directly.
#pragma once

#include <scsi/sg.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <qxapi/driver.h>

namespace qxtest {

using Cdb = std::array<QX_U8, 16>;

inline Cdb cdbOf(std::initializer_list<QX_U8> bytes) {
  Cdb c{};
  size_t i = 0;
  for (QX_U8 b : bytes) c[i++] = b;
  return c;
}

// The driver pass-through record of a command, as the library fills it.
inline SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER passThrough(const Cdb& cdb, void* data, QX_U32 length,
                                                        QX_U8 direction, QX_U8 targetId) {
  SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER r;
  std::memset(&r, 0, sizeof r);
  r.sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
  r.sptd.TargetId = targetId;
  r.sptd.CdbLength = 16;
  r.sptd.SenseInfoLength = QX_SENSE_LENGTH;
  r.sptd.DataIn = direction;
  r.sptd.DataTransferLength = length;
  r.sptd.TimeOutValue = 10;
  r.sptd.DataBuffer = data;
  r.sptd.SenseInfoOffset = offsetof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER, Sense_Buffer);
  std::memcpy(r.sptd.Cdb, cdb.data(), cdb.size());
  return r;
}

// The identify record: Length 0 and a 4-byte buffer for the virtual device ID.
inline SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER identifyRecord(QX_U32* id) {
  SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER r;
  std::memset(&r, 0, sizeof r);
  r.sptd.CdbLength = 16;
  r.sptd.SenseInfoLength = QX_SENSE_LENGTH;
  r.sptd.DataTransferLength = sizeof *id;
  r.sptd.DataBuffer = id;
  return r;
}

// One SG_IO request. The header points into this object: do not copy it after filling.
struct SgRequest {
  sg_io_hdr_t hdr;
  std::array<QX_U8, 16> cdb{};
  std::array<QX_U8, 32> sense{};

  SgRequest(std::initializer_list<QX_U8> bytes, int direction, void* data, unsigned length) {
    std::memset(&hdr, 0, sizeof hdr);
    size_t i = 0;
    for (QX_U8 b : bytes) cdb[i++] = b;
    hdr.interface_id = 'S';
    hdr.dxfer_direction = direction;
    hdr.cmd_len = static_cast<unsigned char>(bytes.size());
    hdr.mx_sb_len = sense.size();
    hdr.dxfer_len = length;
    hdr.dxferp = data;
    hdr.cmdp = cdb.data();
    hdr.sbp = sense.data();
    hdr.timeout = 60000;
  }
  SgRequest(const SgRequest&) = delete;
  SgRequest& operator=(const SgRequest&) = delete;
};

// SEND DIAGNOSTIC page 0xE0 carrying @cdb and @data.
inline std::vector<QX_U8> sendPage(const Cdb& cdb, const std::vector<QX_U8>& data) {
  std::vector<QX_U8> page(64 + data.size(), 0);
  const size_t pageLength = data.size() + 60;
  page[0] = QX_DIAG_SEND_PAGE;
  page[2] = static_cast<QX_U8>(pageLength >> 8);
  page[3] = static_cast<QX_U8>(pageLength);
  page[4] = 4;
  std::memcpy(&page[8], cdb.data(), cdb.size());
  if (!data.empty()) {
    page[6] = 56;
    QX_U32 n = static_cast<QX_U32>(data.size());
    std::memcpy(&page[56], &n, sizeof n);
    std::memcpy(&page[60], data.data(), data.size());
  }
  return page;
}

}  // namespace qxtest
