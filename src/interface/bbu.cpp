// The battery backup unit (opcode group 0xF0).
#include <qxapi/adapter.h>
#include <qxapi/bbu.h>
#include <qxapi/driver.h>
#include <qxapi/status.h>

#include "interface/familyFrame.h"

using namespace qx;
using qx::family::Cdb;

namespace {
// Sends the battery unit's commands, which share the adapter opcode group. Each public function
// only builds its command block; bbuCommand then checks the adapter, sends the block and returns
// the status.
constexpr QX_U8 kGetInfo = 0x05;
constexpr QX_U8 kSetThreshold = 0x06;
constexpr QX_U8 kChangePower = 0x07;
constexpr QX_U8 kSetStatus = 0x0A;

// Every battery command: adapter number (13) and battery support (19) first.
QX_U8 bbuCommand(QX_U8 AdapterID, const Cdb& cdb, void* data, QX_U32 length, QX_U8 dataFlow) {
  CallGuard guard;
  // The range check comes before the lookup, under the same guard; with no adapters even number 0
  // is refused.
  if (AdapterID >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  if ((family::infoOf(adapter).AdvancedFeatures & QX_ADV_BBU) == 0) return QX_STATUS_NOT_SUPPORTED;
  return adapter->process(cdb.bytes, data, length, dataFlow);
}

// The setters carry their one-byte argument in byte 2.
Cdb withByte2(QX_U8 sub, QX_U8 value) {
  Cdb cdb(QX_CDB_ADAPTER, sub);
  cdb.bytes[2] = value;
  return cdb;
}
}  // namespace

extern "C" QX_API QX_U8 QX_BBU_GetInfo(QX_U8 AdapterID, BBU_Info* pBbuInfo) {
  if (family::missing(pBbuInfo)) return QX_STATUS_FAILURE;
  return bbuCommand(AdapterID, Cdb(QX_CDB_ADAPTER, kGetInfo), pBbuInfo, sizeof(BBU_Info), QX_DATA_IN);
}

extern "C" QX_API QX_U8 QX_BBU_SetThreshold(QX_U8 AdapterID, QX_U8 type, QX_U16 lowerBound,
                                            QX_U16 upperBound) {
  Cdb cdb = withByte2(kSetThreshold, type);
  // The bounds follow the type byte, high byte first: a lower bound of 0x1234 puts 0x12 in byte 3
  // and 0x34 in byte 4, and the upper bound takes bytes 5 and 6.
  cdb.putU16BigEndian(3, lowerBound);
  cdb.putU16BigEndian(5, upperBound);
  return bbuCommand(AdapterID, cdb, nullptr, 0, QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_BBU_ChangePower(QX_U8 AdapterID, QX_U8 action) {
  return bbuCommand(AdapterID, withByte2(kChangePower, action), nullptr, 0, QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_BBU_SetStatus(QX_U8 AdapterID, QX_U8 status) {
  return bbuCommand(AdapterID, withByte2(kSetStatus, status), nullptr, 0, QX_DATA_OUT);
}
