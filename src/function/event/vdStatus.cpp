/*
 * Copies an adapter's status summary out of shared memory under its lock and limits the entry
 * count for readers.
 */
#include "function/event/vdStatus.h"

#include <qxapi/status.h>

#include <cstdio>
#include <cstring>

#include "function/shareMemory/shareMemory.h"
#include "transfer/share/adapterData.h"

namespace qx {

QX_U8 VDStatusFunctionModule_GetStaff(AdapterData* adapter, Adapter_Staff* pStaff) {
  if (!adapter || !pStaff) return QX_STATUS_NO_MEMORY;
  char name[32];
  std::snprintf(name, sizeof name, "vdStatus%d", adapter->m_devIndex);
  // A reader never creates the block it reads.
  if (MemoryIsNew(name, sizeof(VDStaff))) return QX_STATUS_NO_MEMORY;
  std::unique_ptr<QX_Share_Memory> holder = MemoryFunctionClass(name, sizeof(VDStaff));
  // Tested again because the block can vanish after the first check, and opening it would then
  // create a new one.
  if (!holder || holder->m_IsNew) return QX_STATUS_NO_MEMORY;
  ScopedMemoryLock lock(holder.get());
  std::memcpy(pStaff, holder->getMemory(), sizeof *pStaff);
  return QX_STATUS_SUCCESS;
}

// A count of 200 gives 128, so a loop stays within the entries.
QX_U16 VDStaffCount(const Adapter_Staff& staff) {
  QX_U16 count;
  std::memcpy(&count, reinterpret_cast<const QX_U8*>(&staff) + offsetof(Adapter_Staff, count), sizeof count);
  return count < kVDStaffEntries ? count : kVDStaffEntries;
}

}  // namespace qx
