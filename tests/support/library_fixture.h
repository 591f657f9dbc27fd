// A test with the library running on an emulated machine.
#pragma once

#include <gtest/gtest.h>

#include <qxapi/api.h>

#include "function/drvinstall/drvinstall.h"
#include "support/emulated_machine.h"
#include "transfer/share/adapterData.h"
#include "transfer/share/adapterManagement.h"

namespace qxtest {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { qx::lifecycleHooks() = qx::defaultLifecycleHooks(); }
  void TearDown() override {
    // Hooks of a test may point into its finished body.
    qx::lifecycleHooks() = qx::defaultLifecycleHooks();
    QX_API_Finalize();
  }

  // One adapter on a character device, the library initialised, the start-up commands out of its log.
  qxsim::Adapter& startOne(const qxsim::AdapterDescription& d = {}) {
    qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, d);
    EXPECT_EQ(QX_API_Initialize(), 0);
    a.clearCommandLog();
    return a;
  }

  static qx::AdapterManagement* management() { return qx::currentAdapterManagement(); }
  static qx::AdapterData* adapter(QX_U8 id) { return management()->getAdapter(id); }

  // Sends one command to the adapter with virtual ID @id through the library.
  static QX_U8 send(QX_U8 id, std::initializer_list<QX_U8> cdbBytes, void* data, QX_U32 length,
                    QX_U8 dataFlow) {
    QX_U8 cdb[16] = {};
    size_t i = 0;
    for (QX_U8 b : cdbBytes) cdb[i++] = b;
    return adapter(id)->process(cdb, data, length, dataFlow);
  }

  EmulatedMachine m;
};

}  // namespace qxtest
