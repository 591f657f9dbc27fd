// Host-kept adapter settings: the per-adapter modules that restore the
// stored background-task rates and switches (section [CONTROLL-n] of the
// settings file) when the library starts, and save what QX_Adapter_SetConfig
// wrote. The registry holds at most one module per adapter.
#pragma once

#include <qxapi/adapter.h>
#include <qxapi/types.h>

#include <memory>

#include "function/setting/settingManagement.h"

namespace qx {

class AdapterData;

class AdapterSettingManagement {
 public:
  virtual ~AdapterSettingManagement() = default;
  // Keeps @config as the adapter's host-side settings.
  virtual QX_U8 saveAdapterConfig(const Adapter_Config_V2& config) = 0;
};

// The keys of section [CONTROLL-n].
namespace controllKey {
constexpr const char* BGARate = "BGARate";
constexpr const char* SyncRate = "SyncRate";
constexpr const char* InitRate = "InitRate";
constexpr const char* RebuildRate = "RebuildRate";
constexpr const char* MigrationRate = "MigrationRate";
constexpr const char* CopyBackRate = "CopyBackRate";
constexpr const char* AutoRebuild = "AutoRebuild";
constexpr const char* MPRate = "MPRate";
constexpr const char* CopyBackEnable = "CopyBackEnable";
constexpr const char* PollSMART = "PollSMART";
}  // namespace controllKey

// The section id of adapter number @n ("%u").
void inter_ControllSectionId(QX_U8 n, char (&id)[8]);

// True when @adapter's rates and switches are kept on the host:
// AdvancedFeatures bits 0x10 and 0x10000 clear and Features & 0x6F not 0.
bool AdapterSetting_isKeptOnHost(AdapterData* adapter);

// The module of @adapter: restores the stored configuration once (read,
// apply the stored values, send, write back what was sent).
class AdapterSettingFunctionModule final : public AdapterSettingManagement, public SettingFunctionModule {
 public:
  explicit AdapterSettingFunctionModule(AdapterData* adapter);
  QX_U8 saveAdapterConfig(const Adapter_Config_V2& config) override;

 private:
  void initAdapter();
};

// The settings module of @adapter (matched by m_devIndex), or null when it has none.
AdapterSettingManagement* AdapterSettingManagement_getInstance(AdapterData* adapter);

// Gives @adapter its module (replacing an earlier one); null removes it.
void AdapterSettingManagement_addInstance(AdapterData* adapter,
                                          std::unique_ptr<AdapterSettingManagement> module);
// Drops every module; the registry is empty and usable again afterwards.
void AdapterSettingManagement_removeAll();

}  // namespace qx
