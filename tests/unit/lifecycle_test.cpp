// Lifecycle of the library: initialise, finalise, rescan, and the order in
// which the services start and stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qxapi/api.h>
#include <qxapi/status.h>

#include "function/drvinstall/drvinstall.h"
#include "os/emulated_platform.h"
#include "transfer/share/adapterData.h"
#include "transfer/share/adapterManagement.h"

namespace {

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { qx::lifecycleHooks() = qx::defaultLifecycleHooks(); }
  void TearDown() override {
    // Hooks of a test may point into its finished body.
    qx::lifecycleHooks() = qx::defaultLifecycleHooks();
    QX_API_Finalize();
  }

  // Records every hook call as "name" or "name:id".
  std::vector<std::string> trace;
  void recordHooks() {
    auto& h = qx::lifecycleHooks();
    auto simple = [this](const char* name) { return [this, name] { trace.emplace_back(name); }; };
    auto perAdapter = [this](const char* name) {
      return [this, name](qx::AdapterData* a) {
        trace.push_back(std::string(name) + ":" + std::to_string(a->getDeviceID()));
      };
    };
    h.ShareMemoryManagement_init = simple("shm.init");
    h.FlashFunction_Init = simple("flash.init");
    h.EventManagement_Init = simple("event.init");
    h.DeviceListMNT_addAdapter = perAdapter("devicemap");
    h.SettingManagement_addInstance = perAdapter("setting");
    h.encFunctionManagement_addAdapter = [this](qx::AdapterData*, QX_U8 id) {
      trace.push_back("enc:" + std::to_string(id));
    };
    h.FlashFunctionMNT_addAdapter = perAdapter("flash");
    h.TimeSyncFunctionModuleClass = perAdapter("time");
    h.OSCheckManagement_init = simple("oscheck.init");
    h.UTCStatus_Init = [this] {
      trace.emplace_back("utc");
      return QX_U32{0};
    };
    h.OSCheckManagement_finally = simple("oscheck.finally");
    h.EventManagement_destructor = simple("event.destructor");
    h.FlashFunctionMNT_destructor = simple("flash.destructor");
    h.encFunctionManagement_destructor = simple("enc.destructor");
    h.SettingManagement_destructor = simple("setting.destructor");
    h.DeviceListMNT_destructor = simple("devicemap.destructor");
    h.ShareMemoryManagement_finally = simple("shm.finally");
  }

  qx::os::EmulatedPlatform platform;
  qx::os::ScopedPlatform installed{platform};
};

TEST_F(Lifecycle, BeforeInitialisationNothingRuns) {
  qx::setCurrentAdapterManagement(nullptr);  // as loaded, whatever ran before in this process
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), 0);
  EXPECT_EQ(QX_API_RescanAdapter(), 0);
  EXPECT_EQ(QX_API_Finalize(), 0);
  EXPECT_EQ(qx::currentAdapterManagement(), nullptr);
}

TEST_F(Lifecycle, VersionText) {
  EXPECT_STREQ(reinterpret_cast<const char*>(QX_API_Version()), "5.0.13.1069");
}

TEST_F(Lifecycle, ServicesStartAndStopInOrderWithoutAdapters) {
  recordHooks();
  EXPECT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(QX_API_Initialize(), 0) << "a second initialisation is a no-op";
  EXPECT_EQ(QX_API_Finalize(), 0);
  EXPECT_EQ(trace, (std::vector<std::string>{"shm.init", "flash.init", "event.init", "oscheck.init", "utc",
                                             "oscheck.finally", "event.destructor", "flash.destructor",
                                             "enc.destructor", "setting.destructor", "devicemap.destructor",
                                             "shm.finally"}));
}

TEST_F(Lifecycle, RescanRepeatsOnlyThePerAdapterPart) {
  ASSERT_EQ(QX_API_Initialize(), 0);
  recordHooks();
  EXPECT_EQ(QX_API_RescanAdapter(), 0);
  EXPECT_EQ(QX_API_RescanAdapter(), 0);
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), 2);
  std::vector<std::string> once = {"oscheck.finally", "event.destructor",   "flash.destructor",
                                   "enc.destructor",  "setting.destructor", "devicemap.destructor",
                                   "oscheck.init"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(trace, twice);
}

TEST_F(Lifecycle, InitialiseAgainAfterFinaliseStartsOver) {
  ASSERT_EQ(QX_API_Initialize(), 0);
  ASSERT_EQ(QX_API_RescanAdapter(), 0);
  ASSERT_EQ(QX_API_GetRescanCount(QX_FALSE), 1);
  QX_API_Finalize();
  ASSERT_NE(qx::currentAdapterManagement(), nullptr);
  EXPECT_TRUE(qx::currentAdapterManagement()->isDefault());
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), 0);
  EXPECT_EQ(QX_API_RescanAdapter(), 0) << "nothing to rescan after finalisation";
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_FALSE(qx::currentAdapterManagement()->isDefault());
  EXPECT_EQ(QX_API_GetRescanCount(QX_FALSE), 0);
}

}  // namespace
