// Host-kept adapter settings: the per-adapter modules that save what
// QX_Adapter_SetConfig wrote. The registry holds one module per adapter and
// stays empty until the settings service fills it.
#pragma once

#include <qxapi/adapter.h>
#include <qxapi/types.h>

#include <memory>

namespace qx {

class AdapterData;

class AdapterSettingManagement {
 public:
  virtual ~AdapterSettingManagement() = default;
  // Keeps @config as the adapter's host-side settings.
  virtual QX_U8 saveAdapterConfig(const Adapter_Config_V2& config) = 0;
};

// The settings module of @adapter, or null when it has none.
AdapterSettingManagement* AdapterSettingManagement_getInstance(AdapterData* adapter);

// Gives @adapter its module (replacing an earlier one); null removes it.
void AdapterSettingManagement_addInstance(AdapterData* adapter,
                                          std::unique_ptr<AdapterSettingManagement> module);
// Drops every module; the registry is empty and usable again afterwards.
void AdapterSettingManagement_removeAll();

}  // namespace qx
