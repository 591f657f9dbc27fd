/*
 * Gathers the library's services in one table of callbacks and runs the per-adapter start and the
 * common teardown through it. Start runs for one adapter at a time, while teardown takes no
 * adapter and stops the services for all of them. Both look the table up on each run, so a
 * replaced slot takes effect at the next one.
 */
#include "function/drvinstall/drvinstall.h"

#include "function/deviceMap/deviceMap.h"
#include "function/enclosure/enclosure.h"
#include "function/event/eventModule.h"
#include "function/flash/flashFunction.h"
#include "function/osCheck/osCheck.h"
#include "function/setting/settingManagement.h"
#include "function/shareMemory/shareMemoryManagement.h"
#include "function/timeSync/timeSync.h"
#include "function/utcTime/utcTime.h"

namespace qx {

namespace {
// Calling an empty std::function throws, so the test is what makes an unset slot do nothing. Any
// result of the callback is dropped.
template <typename F>
void call(const F& f, auto&&... args) {
  if (f) f(args...);
}
}  // namespace

LifecycleHooks defaultLifecycleHooks() {
  LifecycleHooks h;
  // Services register here as they are built; empty slots do nothing.
  h.ShareMemoryManagement_init = ShareMemoryManagement_init;
  h.ShareMemoryManagement_finally = ShareMemoryManagement_finally;
  h.EventManagement_Init = EventManagement_Init;
  h.EventManagement_destructor = EventManagement_destructor;
  h.TimeSyncFunctionModuleClass = TimeSyncFunctionModuleClass;
  h.OSCheckManagement_init = OSCheckManagement_init;
  h.OSCheckManagement_finally = OSCheckManagement_finally;
  h.UTCStatus_Init = UTCStatus_Init;
  h.FlashFunction_Init = FlashFunction_Init;
  h.FlashFunctionMNT_addAdapter = FlashFunctionMNT_addAdapter;
  h.FlashFunctionMNT_destructor = FlashFunctionMNT_destructor;
  h.encFunctionManagement_addAdapter = encFunctionManagement_addAdapter;
  h.encFunctionManagement_destructor = encFunctionManagement_destructor;
  // Device maps.
  h.DeviceListMNT_addAdapter = DeviceListMNT_addAdapter;
  h.DeviceListMNT_destructor = DeviceListMNT_destructor;
  // Host-kept settings.
  h.SettingManagement_addInstance = SettingManagement_addInstance;
  h.SettingManagement_destructor = SettingManagement_destructor;
  return h;
}

// The table is built on the first call and handed out by reference, so a change made through it is
// seen by later callers.
LifecycleHooks& lifecycleHooks() {
  static LifecycleHooks hooks = defaultLifecycleHooks();
  return hooks;
}

void inter_StartAdapter(AdapterData* adapter, QX_U8 virtualId) {
  LifecycleHooks& h = lifecycleHooks();
  call(h.DeviceListMNT_addAdapter, adapter);
  call(h.SettingManagement_addInstance, adapter);
  // Of the hooks here only this one gets the virtual ID; the default device map hook files its
  // lists under the adapter's getDeviceID().
  call(h.encFunctionManagement_addAdapter, adapter, virtualId);
  call(h.FlashFunctionMNT_addAdapter, adapter);
  call(h.TimeSyncFunctionModuleClass, adapter);
}

void inter_StopAdapters() {
  LifecycleHooks& h = lifecycleHooks();
  call(h.OSCheckManagement_finally);
  call(h.EventManagement_destructor);
  // From here on, services go in the reverse of the order inter_StartAdapter adds them: flash,
  // enclosures, settings, device maps.
  call(h.FlashFunctionMNT_destructor);
  call(h.encFunctionManagement_destructor);
  call(h.SettingManagement_destructor);
  call(h.DeviceListMNT_destructor);
}

}  // namespace qx
