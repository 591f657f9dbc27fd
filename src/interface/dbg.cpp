// Debug access for engineering tools (opcode group 0xF5).
#include <qxapi/dbg.h>
#include <qxapi/driver.h>
#include <qxapi/osDisk.h>
#include <qxapi/status.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "function/osCheck/osCheck.h"
#include "interface/familyFrame.h"

using namespace qx;
using qx::family::Cdb;

namespace {
constexpr QX_U8 kDiskSectors = 0x00;
constexpr QX_U8 kMap = 0x01;
constexpr QX_U8 kVdSectors = 0x02;
constexpr QX_U8 kRctFirst = 0x03;        // actions 1-3: F5 03-05
constexpr QX_U8 kInjectionFirst = 0x06;  // actions 1-4: F5 06-09
constexpr QX_U8 kInjectionReadTable = 4;

// The pass-through record carries the transfer length in 32 bits.
constexpr uint64_t kLengthFieldMax = UINT32_MAX;

// Largest buffer one command may carry to @adapter: the length field, and the adapter's limit where it
// reports one.
uint64_t transferLimit(AdapterData* adapter) {
  const uint64_t kib = family::infoOf(adapter).MaxBufferSize;
  return kib == 0 ? kLengthFieldMax : std::min(kib * 1024, kLengthFieldMax);
}

using family::Target;

QX_U8 sectors(QX_U8 sub, QX_U8 adapterId, QX_U16 id, QX_U8 Actions, DBG_DATA* pData) {
  if (family::missing(pData)) return QX_STATUS_INVALID_PARAMETER;
  Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  QX_U32 numSectors;
  std::memcpy(&numSectors, reinterpret_cast<const QX_U8*>(pData) + offsetof(DBG_DATA, NumSectors),
              sizeof numSectors);
  // Computed wide: 512 x NumSectors overflows 32 bits.
  const uint64_t length = sizeof(DBG_DATA) + uint64_t{QX_DBG_SECTOR_SIZE} * numSectors;
  if (length > transferLimit(t.adapter)) return QX_STATUS_INVALID_PARAMETER;
  const bool read = Actions != 0;
  // A write must not reach the running system's disks.
  if (!read) {
    const QX_U8 osType = sub == kDiskSectors ? QX_OS_CHECK_HD : QX_OS_CHECK_VD;
    if (const QX_U8 status = inter_OSGuard(adapterId, osType, 1, &id); status != QX_STATUS_SUCCESS)
      return status;
  }
  Cdb cdb(QX_CDB_DEBUG, sub);
  cdb.putU16(2, id);
  cdb.bytes[4] = read ? 1 : 0;
  // A read sends its header too: the adapter needs LBA and NumSectors, which direction 1 would not carry.
  return t.adapter->process(cdb.bytes, pData, static_cast<QX_U32>(length), read ? QX_DATA_BOTH : QX_DATA_OUT);
}
}  // namespace

extern "C" QX_API QX_U8 QX_DBG_PDWR(QX_U8 adapterId, QX_U16 HD_ID, QX_U8 Actions, DBG_DATA* pData) {
  return sectors(kDiskSectors, adapterId, HD_ID, Actions, pData);
}

extern "C" QX_API QX_U8 QX_DBG_LDWR(QX_U8 adapterId, QX_U16 LD_ID, QX_U8 Actions, DBG_DATA* pData) {
  return sectors(kVdSectors, adapterId, LD_ID, Actions, pData);
}

extern "C" QX_API QX_U8 QX_DBG_Map(QX_U8 adapterId, DBG_MAP* pMap) {
  if (family::missing(pMap)) return QX_STATUS_INVALID_PARAMETER;
  Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  Cdb cdb(QX_CDB_DEBUG, kMap);
  // Both ways: the address to map and its direction travel in the record.
  return t.adapter->process(cdb.bytes, pMap, sizeof(DBG_MAP), QX_DATA_BOTH);
}

extern "C" QX_API QX_U8 QX_DBG_RCT(QX_U8 adapterId, QX_U16 HD_ID, QX_U8 Action, Info_Request* pRct) {
  if (family::missing(pRct)) return QX_STATUS_INVALID_PARAMETER;
  const QX_U16 none = 0;
  std::memcpy(reinterpret_cast<QX_U8*>(pRct) + offsetof(RequestHeader, numReturned), &none, sizeof none);
  Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  // Sub-command 0 would be the raw disk write, fed with this header.
  if (Action < 1 || Action > 3) return QX_STATUS_INVALID_PARAMETER;
  Cdb cdb(QX_CDB_DEBUG, static_cast<QX_U8>(kRctFirst + Action - 1));
  cdb.putU16(2, HD_ID);
  return t.adapter->process(cdb.bytes, pRct, sizeof(RequestHeader), QX_DATA_BOTH);
}

extern "C" QX_API QX_U8 QX_DBG_ErrorInjection(QX_U8 adapterId, QX_U16 HD_ID, QX_U8 Action,
                                              DBG_Error_Injection* pEi) {
  if (family::missing(pEi)) return QX_STATUS_INVALID_PARAMETER;
  Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  // Sub-command 0 would be the raw disk write, fed with this record.
  if (Action < 1 || Action > kInjectionReadTable) return QX_STATUS_INVALID_PARAMETER;
  Cdb cdb(QX_CDB_DEBUG, static_cast<QX_U8>(kInjectionFirst + Action - 1));
  cdb.putU16(2, HD_ID);
  const QX_U32 records = Action == kInjectionReadTable ? QX_DBG_INJECTION_TABLE : 1;
  return t.adapter->process(cdb.bytes, pEi, records * sizeof(DBG_Error_Injection), QX_DATA_BOTH);
}
