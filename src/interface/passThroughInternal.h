// The two disk pass-throughs without the exported operations' checks, for
// the families that build on them (SMART) inside their own call frame.
#pragma once

#include <qxapi/types.h>

namespace qx {

class AdapterData;

// FB 00 with an ATA_REGS block (buffer_size + 16 bytes).
QX_U8 inter_PassThroughAta(AdapterData* adapter, QX_U16 id, void* regs);
// FB 01 with a SCSI_PASS block (data_size + 56 bytes).
QX_U8 inter_PassThroughScsi(AdapterData* adapter, QX_U16 id, void* pass);

}  // namespace qx
