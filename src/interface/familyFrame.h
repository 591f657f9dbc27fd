// The frame of the adapter-addressed family operations: the call gate is
// entered before the adapter is looked up and held until the last command
// returned, so a rescan never destroys an adapter in use. A caller the gate
// refuses sees what a rescan shows: no adapters, the null adapter.
#pragma once

#include <qxapi/types.h>

#include <cstring>

#include "transfer/share/adapterData.h"
#include "transfer/share/adapterManagement.h"

namespace qx::family {

// True when a pointer the operation needs is null: the operation then answers its family's status for it
// (qxapi/status.h) before anything else and sends nothing.
template <typename... P>
constexpr bool missing(const P*... p) {
  return ((p == nullptr) || ...);
}

// True once QX_API_Initialize has run (also after finalisation).
inline bool initialised() { return currentAdapterManagement() != nullptr; }

inline QX_U8 adapterCount(const CallGuard& guard) {
  AdapterManagement* am = currentAdapterManagement();
  return guard && am ? am->getCount() : 0;
}

inline AdapterData* adapterOf(const CallGuard& guard, QX_U8 id) {
  AdapterManagement* am = currentAdapterManagement();
  return guard && am ? am->getAdapter(id) : AdapterDefaultDataClass();
}

// The adapter's information record, copied out of its packed storage.
inline Adapter_Info infoOf(AdapterData* adapter) {
  Adapter_Info info;
  std::memcpy(&info, adapter->m_selfInfo.get(), sizeof info);
  return info;
}

// The adapter an operation addresses, with the call gate held for the whole operation; for the
// families that check the adapter number before anything else.
struct Target {
  CallGuard guard;
  AdapterData* adapter = nullptr;
  bool exists(QX_U8 adapterId) {
    if (adapterId >= adapterCount(guard)) return false;
    adapter = adapterOf(guard, adapterId);
    return true;
  }
};

// A management CDB of @group and @sub, every other byte 0.
struct Cdb {
  QX_U8 bytes[16] = {};
  Cdb(QX_U8 group, QX_U8 sub) {
    bytes[0] = group;
    bytes[1] = sub;
  }
  // @value at bytes @at and @at+1, low byte first.
  void putU16(size_t at, QX_U16 value) {
    bytes[at] = static_cast<QX_U8>(value);
    bytes[at + 1] = static_cast<QX_U8>(value >> 8);
  }
  // @value at bytes @at and @at+1, high byte first.
  void putU16BigEndian(size_t at, QX_U16 value) {
    bytes[at] = static_cast<QX_U8>(value >> 8);
    bytes[at + 1] = static_cast<QX_U8>(value);
  }
  void putU32(size_t at, QX_U32 value) {
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<QX_U8>(value >> (8 * i));
  }
};

}  // namespace qx::family
