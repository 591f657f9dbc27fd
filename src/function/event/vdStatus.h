// The VD status summary "vdStatus%d" that a monitor outside the library may
// keep in shared memory; the library only reads it.
#pragma once

#include <qxapi/event.h>

namespace qx {

class AdapterData;

// The block (format, 520 bytes).
struct QX_PACKED VDStaff {
  Adapter_Staff staff;
  QX_U16 maxNumRequested;
  QX_U8 adapterID;
  QX_U8 reserved;
};
static_assert(sizeof(VDStaff) == 520);
static_assert(offsetof(VDStaff, maxNumRequested) == 516);
static_assert(offsetof(VDStaff, adapterID) == 518);

constexpr QX_U16 kVDStaffEntries = 128;

// Copies the block's first 516 bytes into @pStaff: 0, or 4 when no block of
// the adapter exists (it is looked up, never created) or it cannot be held.
QX_U8 VDStatusFunctionModule_GetStaff(AdapterData* adapter, Adapter_Staff* pStaff);
// The entries of @staff a reader may walk: its count, at most 128.
QX_U16 VDStaffCount(const Adapter_Staff& staff);

}  // namespace qx
