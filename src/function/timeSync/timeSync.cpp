/*
 * Reads the host's clock, packs the seconds into a fixed-size pass-through record and sends it to
 * an adapter whose AdvancedFeatures include time sync. Other adapters, and those without
 * m_selfInfo, are left alone.
 */
#include "function/timeSync/timeSync.h"

#include <qxapi/adapter.h>
#include <qxapi/passthrough.h>

#include <cstring>
#include <ctime>

#include "os/platform.h"
#include "transfer/share/adapterData.h"

namespace qx {

namespace {
void putU16(QX_U8* at, QX_U16 v) {
  at[0] = static_cast<QX_U8>(v & 0xFF);
  at[1] = static_cast<QX_U8>(v >> 8);
}
}  // namespace

QX_U32 inter_QX_Get_NOW() {
  const time_t now = os::platform().realtimeNow().tv_sec;
  struct tm local {};
  if (!localtime_r(&now, &local)) return static_cast<QX_U32>(now);
  return static_cast<QX_U32>(mktime(&local));
}

void buildTimeSyncRecord(QX_U32 now, QX_U8 (&record)[kTimeSyncRecordSize]) {
  std::memset(record, 0, sizeof record);
  record[0] = 0xA4;
  record[1] = 0x0F;
  record[9] = 0x10;
  putU16(record + offsetof(Pass_Through_Cmd, data_length), 16);
  QX_U8* data = record + sizeof(Pass_Through_Cmd);
  // Bits 32-47 of a 32-bit time value are 0.
  putU16(data + 4, 0);
  // The high half goes first, but each half is stored low byte first: 0x12345678 becomes 34 12 in
  // data bytes 6 and 7 and 78 56 in bytes 8 and 9.
  putU16(data + 6, static_cast<QX_U16>(now >> 16));
  putU16(data + 8, static_cast<QX_U16>(now & 0xFFFF));
}

void TimeSyncFunctionModuleClass(AdapterData* adapter) {
  if (!adapter || !adapter->m_selfInfo) return;
  if ((adapter->m_selfInfo->AdvancedFeatures & QX_ADV_TIME_SYNC) == 0) return;
  QX_U8 record[kTimeSyncRecordSize];
  buildTimeSyncRecord(inter_QX_Get_NOW(), record);
  QX_PassThrough_Common(adapter->getDeviceID(), reinterpret_cast<PPass_Through_Cmd>(record));
}

}  // namespace qx
