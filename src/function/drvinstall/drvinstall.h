// The services that start and stop with the library, in the order the
// lifecycle calls them. Each slot is filled by the service that owns it;
// a service that is not built yet leaves its slot doing nothing.
#pragma once

#include <qxapi/types.h>

#include <functional>

namespace qx {

class AdapterData;

struct LifecycleHooks {
  // QX_API_Initialize, before the adapters are found.
  std::function<void()> ShareMemoryManagement_init;
  std::function<void()> FlashFunction_Init;
  std::function<void()> EventManagement_Init;
  // For each adapter in virtual-ID order, after its information is read.
  std::function<void(AdapterData*)> DeviceListMNT_addAdapter;
  std::function<void(AdapterData*)> SettingManagement_addInstance;
  std::function<void(AdapterData*, QX_U8)> encFunctionManagement_addAdapter;
  std::function<void(AdapterData*)> FlashFunctionMNT_addAdapter;
  std::function<void(AdapterData*)> TimeSyncFunctionModuleClass;
  // Once, after all adapters.
  std::function<void()> OSCheckManagement_init;
  // Last step of QX_API_Initialize.
  std::function<QX_U32()> UTCStatus_Init;
  // Teardown of the per-adapter part, in this order.
  std::function<void()> OSCheckManagement_finally;
  std::function<void()> EventManagement_destructor;
  std::function<void()> FlashFunctionMNT_destructor;
  std::function<void()> encFunctionManagement_destructor;
  std::function<void()> SettingManagement_destructor;
  std::function<void()> DeviceListMNT_destructor;
  // QX_API_Finalize, after the adapter management is gone.
  std::function<void()> ShareMemoryManagement_finally;
};

// The hooks of the services built into this library.
LifecycleHooks defaultLifecycleHooks();

// The hooks in use. Internal: tests replace them to watch the order.
LifecycleHooks& lifecycleHooks();

// Per-adapter start and stop, as the lifecycle runs them.
void inter_StartAdapter(AdapterData* adapter, QX_U8 virtualId);
void inter_StopAdapters();

}  // namespace qx
