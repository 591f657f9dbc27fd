// The two disk pass-throughs without the exported operations' checks, for
// the families that build on them (SMART) inside their own call frame; the
// microcode download behind its adapter check.
#pragma once

#include <qxapi/passthrough.h>
#include <qxapi/types.h>

#include <functional>

namespace qx {

class AdapterData;

// FB 00 with an ATA_REGS block (buffer_size + 16 bytes).
QX_U8 inter_PassThroughAta(AdapterData* adapter, QX_U16 id, void* regs);
// FB 01 with a SCSI_PASS block (data_size + 56 bytes).
QX_U8 inter_PassThroughScsi(AdapterData* adapter, QX_U16 id, void* pass);

// Sends one microcode chunk: the 16-byte CDB, blocks x 512 bytes.
using MicrocodeSend = std::function<QX_U8(const QX_U8* cdb, QX_U8* chunk, QX_U32 length)>;
// Reads image @filename through the platform and hands its chunks to @send (see
// QX_Download_SSD_Microcode_Progress).
QX_U8 inter_DownloadMicrocode(const char* filename, QX_U16 deviceId, const MicrocodeSend& send,
                              QX_MICROCODE_PROGRESS callback, void* ctx);

}  // namespace qx
