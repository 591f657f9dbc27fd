// Lifecycle steps shared by the exported operations and the rescan listener.
#pragma once

#include <qxapi/types.h>

namespace qx {

QX_U8 inter_QX_API_Initialize();
QX_U8 inter_QX_API_Finalize();
// The rescan without the signal to other processes.
QX_U8 inter_QX_API_RescanAdapter();

// Result of the host clock convention check at the end of initialisation.
QX_U32 UTCStatus();

}  // namespace qx
