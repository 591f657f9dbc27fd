// The per-process registry of the setting modules: for every adapter that
// does not keep its own settings, a disk-settings module (and, when the
// adapter has host-kept rates, an adapter-settings module), created at
// initialisation and rescan, found by adapter, destroyed at finalisation.
#pragma once

#include <qxapi/types.h>

#include <memory>

#include "function/shareMemory/shareMemory.h"
#include "function/thread/thread.h"

namespace qx {

class AdapterData;
class AdapterSettingManagement;
class PDSettingFunctionModule;

// The common head of every setting module.
class SettingFunctionModule {
 public:
  virtual ~SettingFunctionModule();
  SettingFunctionModule(const SettingFunctionModule&) = delete;
  SettingFunctionModule& operator=(const SettingFunctionModule&) = delete;

  AdapterData* m_adapter = nullptr;
  char m_strMemoryName[64] = {};
  char m_strThreadName[64] = {};
  std::unique_ptr<QX_Share_Memory> m_shareMemory;  // absent for adapter settings
  std::unique_ptr<QX_API_Thread> m_Thread;         // absent for adapter settings
  std::atomic<bool> m_running{false};

 protected:
  SettingFunctionModule() = default;
};

// True when the library keeps @adapter's settings (AdvancedFeatures bit 0x10 clear).
bool SettingManagement_isSaveNecessary(AdapterData* adapter);
// Gives @adapter its setting modules; the adapter-settings module restores
// the adapter's stored configuration as it is made, the disk-settings module
// builds the shared disk table when it is its first holder.
void SettingManagement_addInstance(AdapterData* adapter);
// The modules of @adapter (matched by m_devIndex), or null.
PDSettingFunctionModule* PDSettingManagement_getInstance(AdapterData* adapter);
// Destroys every disk-settings module, then every adapter-settings module.
void SettingManagement_destructor();

}  // namespace qx
