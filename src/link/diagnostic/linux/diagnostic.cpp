/*
 * Carries 16-byte adapter commands over the SCSI SEND DIAGNOSTIC and RECEIVE DIAGNOSTIC RESULTS
 * commands, and recognises by INQUIRY the devices that take them. A command passes from process to
 * ATAPIFileHandle_process, which allocates a send and a receive page, and on to ATAPIDiag, which
 * fills them in. QXDiagnostic_sendAndRecev then sends the one and fetches the other, each through
 * LinuxATAPI_ioctl. The send must succeed before the receive is tried. The result is the status
 * byte in the receive page, or a transport error if no answer came.
 */
#include "link/diagnostic/linux/diagnostic.h"

#include <cstring>
#include <vector>

#include <string.h>

#include <qxapi/status.h>

#include "link/fileHandle/fileHandle.h"
#include "util/atapi_util.h"

namespace qx {

namespace {
// PageLength leaves out the first 4 bytes of the page, which is why the two constants differ by 4.
// For 512 data bytes the page takes 576 bytes and PageLength is 572, stored as 0x02 0x3C.
constexpr QX_U32 kPageOverhead = 64;        // page header + parameters + data length
constexpr QX_U32 kPageLengthOverhead = 60;  // what PageLength counts besides the data
constexpr size_t kSenseStatus = offsetof(DianosticPage, Parameters.senseBuffer);
constexpr size_t kDataStart = sizeof(DianosticPage);

// Reads the hosts send with direction 0: their answer comes back all the same.
struct ReadSentOut {
  QX_U8 group, sub;
};
constexpr ReadSentOut kReadsSentOut[] = {{QX_CDB_AES, 0x00}, {QX_CDB_LOGICAL, 0x34}};

bool bringsDataBack(const QX_U8* cdb, QX_U8 dataFlow) {
  if (dataFlow == QX_DATA_IN || dataFlow == QX_DATA_BOTH) return true;
  for (const ReadSentOut& r : kReadsSentOut)
    if (cdb[0] == r.group && cdb[1] == r.sub) return true;
  return false;
}

// The pages may carry keys: wiped before they are freed.
struct WipedPage {
  // Holds a reference, so it must be declared after its vector in order to be destroyed first,
  // while the storage still exists. The vector must not grow once filled, or the old block would
  // be freed unwiped. Unlike a plain memset, explicit_bzero is not optimised away.
  std::vector<QX_U8>& page;
  ~WipedPage() {
    if (!page.empty()) explicit_bzero(page.data(), page.size());
  }
};

void putBigEndian16(QX_U8* p, QX_U32 v) {
  p[0] = static_cast<QX_U8>(v >> 8);
  p[1] = static_cast<QX_U8>(v);
}
QX_U32 pageLength(const QX_U8* page) { return (static_cast<QX_U32>(page[2]) << 8) | page[3]; }
}  // namespace

QX_U8 ATAPIFileHandle_process(DeviceFileHandle* handle, const QX_U8* vorlinxCDB, void* data,
                              QX_U32 dataLength, QX_U8 dataFlow) {
  // The page length field is 16 bits wide.
  if (dataLength > QX_DIAG_MAX_DATA) return QX_STATUS_REQUEST_TOO_LARGE;
  std::vector<QX_U8> receivePage, sendPage;
  WipedPage wipeReceive{receivePage}, wipeSend{sendPage};
  try {
    receivePage.assign(dataLength + kPageOverhead, 0);
    sendPage.assign(dataLength + kPageOverhead, 0);
  } catch (...) {
    return QX_STATUS_FAILURE;
  }
  receivePage[0] = QX_DIAG_RECEIVE_PAGE;
  sendPage[0] = QX_DIAG_SEND_PAGE;
  putBigEndian16(&receivePage[2], dataLength + kPageLengthOverhead);
  putBigEndian16(&sendPage[2], dataLength + kPageLengthOverhead);
  return ATAPIDiag(handle, sendPage.data(), receivePage.data(), vorlinxCDB, data, dataLength, dataFlow);
}

QX_U8 ATAPIDiag(DeviceFileHandle* handle, QX_U8* sendPage, QX_U8* receivePage, const QX_U8* vorlinxCDB,
                void* data, QX_U32 dataLength, QX_U8 dataFlow) {
  sendPage[offsetof(DianosticPage, Parameters.cdbOffset)] = 4;
  sendPage[offsetof(DianosticPage, Parameters.senseOffset)] = 0;
  sendPage[offsetof(DianosticPage, Parameters.dataOffset)] = 0;
  // Sixteen bytes are always read, so the caller's command buffer must be at least that long.
  std::memcpy(sendPage + offsetof(DianosticPage, Parameters.cdb), vorlinxCDB, 16);
  receivePage[offsetof(DianosticPage, Parameters.cdbOffset)] = 0;
  receivePage[offsetof(DianosticPage, Parameters.senseOffset)] = 20;
  receivePage[offsetof(DianosticPage, Parameters.dataOffset)] = 0;
  if (dataLength > 0) {
    sendPage[offsetof(DianosticPage, Parameters.dataOffset)] = 56;
    // The data length is stored in host byte order, unlike the big-endian PageLength.
    std::memcpy(sendPage + offsetof(DianosticPage, Parameters.dataLength), &dataLength, sizeof dataLength);
    std::memcpy(sendPage + kDataStart, data, dataLength);
  }
  receivePage[kSenseStatus] = 1;  // stays 1 if the device does not answer
  QX_U8 transport = 0;
  if (!QXDiagnostic_sendAndRecev(handle, sendPage, pageLength(sendPage) + 4, receivePage,
                                 pageLength(receivePage) + 4, &transport))
    return transport == QX_STATUS_DEVICE_GONE ? QX_STATUS_DEVICE_GONE : QX_STATUS_FAILURE;
  // Only commands that bring data back may overwrite the caller's buffer.
  if (dataLength > 0 && bringsDataBack(vorlinxCDB, dataFlow))
    std::memcpy(data, receivePage + kDataStart, dataLength);
  return receivePage[kSenseStatus];
}

bool QXDiagnostic_sendAndRecev(DeviceFileHandle* handle, QX_U8* sendPage, QX_U32 sendLength,
                               QX_U8* receivePage, QX_U32 receiveLength, QX_U8* transport) {
  // The transfer length has only two bytes here, so the whole page has to stay below 65536 bytes.
  QX_U8 send[6] = {0x1D, 0x00, 0x00, static_cast<QX_U8>(sendLength >> 8), static_cast<QX_U8>(sendLength),
                   0x00};
  if (!LinuxATAPI_ioctl(handle, QX_DATA_OUT, sendLength, sendPage, send, sizeof send, transport))
    return false;
  QX_U8 receive[6] = {
      0x1C, 0x01, receivePage[0], static_cast<QX_U8>(receiveLength >> 8), static_cast<QX_U8>(receiveLength),
      0x00};
  if (LinuxATAPI_ioctl(handle, QX_DATA_IN, receiveLength, receivePage, receive, sizeof receive, transport))
    return true;
  // The first receive asks for the page by its code; the retries clear that bit and take the
  // latest diagnostic result instead. Only the receive is repeated, so the adapter command is not
  // sent twice.
  receive[1] = 0x00;
  for (int attempt = 0; attempt < kReceiveRetries; ++attempt) {
    if (transport && *transport == QX_STATUS_DEVICE_GONE)
      return false;  // no use asking a vanished device again
    if (LinuxATAPI_ioctl(handle, QX_DATA_IN, receiveLength, receivePage, receive, sizeof receive, transport))
      return true;
  }
  return false;
}

bool LinuxATAPI_ioctl(DeviceFileHandle* handle, QX_U8 /*dataFlow*/, QX_U32 dataLength, QX_U8* page,
                      QX_U8* cdb, QX_U8 cdblength, QX_U8* transport) {
  QX_U8 sense[QX_SENSE_LENGTH];
  sg_io_hdr_t io_hdr;
  init_scsi_obj(&io_hdr);
  set_scsi_cdb(&io_hdr, cdb, cdblength);
  set_scsi_data_sense(&io_hdr, sense, sizeof sense);
  // The direction follows from the opcode, not from the unnamed flow argument; any other opcode
  // would go out without a data buffer.
  if (cdb[0] == 0x1D) set_scsi_data_out(&io_hdr, page, dataLength);
  if (cdb[0] == 0x1C) set_scsi_data_in(&io_hdr, page, dataLength);
  QX_U8 status = LinuxFileHandle_passCommand(handle, kSG_IO, &io_hdr, 0);
  if (transport) *transport = status;
  if (status != 0) return false;
  // A command the device rejected must not count as delivered.
  return sg_completed_cleanly(io_hdr);
}

QX_BOOLEAN LinuxATAPIDeviceFileHandle::identify() {
  QX_U8 cdb[6] = {0x12, 0x00, 0x00, 0x00, kInquiryLength, 0x00};
  // Zeroed so that bytes a short answer does not fill compare as zero below.
  QX_U8 inquiry[kInquiryLength] = {};
  QX_U8 sense[QX_SENSE_LENGTH];
  sg_io_hdr_t io_hdr;
  init_scsi_obj(&io_hdr);
  set_scsi_cdb(&io_hdr, cdb, sizeof cdb);
  set_scsi_data_sense(&io_hdr, sense, sizeof sense);
  set_scsi_data_in(&io_hdr, inquiry, sizeof inquiry);
  io_hdr.timeout = kInquiryTimeoutMs;
  if (LinuxFileHandle_passCommand(this, kSG_IO, &io_hdr, 0) != 0) return QX_FALSE;
  if (!sg_completed_cleanly(io_hdr)) return QX_FALSE;
  const QX_U8* vendor = inquiry + 8;
  const QX_U8* product = inquiry + 16;
  // INQUIRY text fields are padded and have no terminator, so only as many bytes as the literal
  // has are compared, which makes this a prefix match.
  auto starts = [](const QX_U8* field, const char* text) {
    return std::memcmp(field, text, std::strlen(text)) == 0;
  };
  if (starts(vendor, "Vorlinx") &&
      (starts(product, "7730-4e2c") || starts(product, "K7xx Config") || starts(product, "K5xx Config")))
    return QX_TRUE;
  // This match ignores the vendor field and relies on the product prefix together with the marker
  // bytes from 36 on.
  if (starts(product, "Cmdport") && (inquiry[37] & 0x80) && std::memcmp(inquiry + 40, "QTNX", 4) == 0 &&
      inquiry[36] == 0)
    return QX_TRUE;
  if (starts(vendor, "Vorlinx") && starts(product, "TB40xx Config")) return QX_TRUE;
  return QX_FALSE;
}

QX_U8 LinuxATAPIDeviceFileHandle::process(const QX_U8* vorlinxCDB, void* data, QX_U32 dataLength,
                                          QX_U8 dataFlow) {
  return ATAPIFileHandle_process(this, vorlinxCDB, data, dataLength, dataFlow);
}

}  // namespace qx
