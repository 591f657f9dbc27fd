// The VD status summary: read when another holder keeps it, never created by a reader.
#include <gtest/gtest.h>

#include <qxapi/event.h>
#include <qxapi/status.h>

#include <cstring>

#include "function/event/vdStatus.h"
#include "function/shareMemory/shareMemory.h"
#include "support/library_fixture.h"

namespace event_vd_status_test {
namespace {

// Checks VDStatusFunctionModule_GetStaff against the shared block named "vdStatus" plus the
// adapter's m_devIndex. SetUp creates /tmp on the emulated platform before it starts one adapter.
// One test reads with no block present; the other creates and fills the block first, and must
// build the same name as the reader.
class VdStatus : public qxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    m.platform().makeDirectories("/tmp");
    startOne();
  }
};

TEST_F(VdStatus, AbsentBlockIsNotCreatedAndTheRecordIsUntouched) {
  Adapter_Staff staff;
  std::memset(&staff, 0x5A, sizeof staff);
  const QX_U8 devIndex = adapter(0)->m_devIndex;
  const std::string name = "vdStatus" + std::to_string(devIndex);
  // The second call would succeed if the first had created the block, so both must give 4.
  for (int call = 0; call < 2; ++call) EXPECT_EQ(qx::VDStatusFunctionModule_GetStaff(adapter(0), &staff), 4);
  EXPECT_EQ(staff.alarmSupport, 0x5A);
  EXPECT_TRUE(qx::MemoryIsNew(name.c_str(), sizeof(qx::VDStaff))) << "the reader left no block behind";
}

TEST_F(VdStatus, BlockOfAnotherHolderIsCopied) {
  const std::string name = "vdStatus" + std::to_string(adapter(0)->m_devIndex);
  auto writer = qx::MemoryFunctionClass(name.c_str(), sizeof(qx::VDStaff));
  auto* block = static_cast<QX_U8*>(writer->getMemory());
  // Neighbouring bytes differ (1, 8, 15, ...), so a shifted or short copy fails the memcmp below.
  for (size_t i = 0; i < sizeof(qx::VDStaff); ++i) block[i] = static_cast<QX_U8>(i * 7 + 1);
  const QX_U16 count = 300;  // more than the entries: a reader walks 128
  // Has to follow the fill, which would overwrite the count.
  std::memcpy(block + offsetof(Adapter_Staff, count), &count, sizeof count);
  Adapter_Staff staff;
  std::memset(&staff, 0, sizeof staff);
  ASSERT_EQ(qx::VDStatusFunctionModule_GetStaff(adapter(0), &staff), QX_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&staff, block, sizeof staff), 0);
  EXPECT_EQ(qx::VDStaffCount(staff), 128);
}

}  // namespace
}  // namespace event_vd_status_test
