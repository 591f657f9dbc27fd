// Tells an adapter the host's time, so the stamps of its events follow the host.
#pragma once

#include <qxapi/types.h>

namespace qx {

class AdapterData;

constexpr size_t kTimeSyncRecordSize = 36;

// The host's current Unix time in seconds.
QX_U32 inter_QX_Get_NOW();
// The pass-through record (A4 0F) that sets the adapter clock to @now.
void buildTimeSyncRecord(QX_U32 now, QX_U8 (&record)[kTimeSyncRecordSize]);
// Sends the host time to @adapter when it supports it; the result is not used.
void TimeSyncFunctionModuleClass(AdapterData* adapter);

}  // namespace qx
