// The battery backup unit through the library, against the emulated battery.
#include <cstring>

#include <qxapi/bbu.h>
#include <qxapi/driver.h>
#include <qxapi/status.h>

#include "support/library_fixture.h"

namespace family_bbu_test {
namespace {

using qxsim::AdapterDescription;
using qxsim::NodeKind;
using Cdb = std::array<uint8_t, 16>;

// Runs the battery calls through the library and checks the bytes sent, the battery state that
// results and the statuses that come back. Most tests start one adapter, act on its battery and
// read the record again with info(). That read is itself a logged command, so the tests copy the
// log before it or look at a fixed place in the log.
class BbuFamily : public qxtest::LibraryTest {
 protected:
  static BBU_Info info() {
    BBU_Info b;
    std::memset(&b, 0xEE, sizeof b);
    EXPECT_EQ(QX_BBU_GetInfo(0, &b), 0);
    return b;
  }
};

TEST_F(BbuFamily, ThresholdBoundsTravelHighByteFirst) {
  qxsim::Adapter& a = startOne();
  ASSERT_EQ(QX_BBU_SetThreshold(0, 1, 0x0102, 0x0304), 0);
  auto log = a.commandLog();
  ASSERT_EQ(log.size(), 1u);
  // Byte 2 is the type, 1; then the lower bound 0x0102 travels as 01 02 and the upper bound 0x0304
  // as 03 04. Register addresses in the adapter family go the other way round.
  EXPECT_EQ(log[0].cdb, (Cdb{0xF0, 0x06, 0x01, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(log[0].length, 0u);
  EXPECT_EQ(log[0].direction, QX_DATA_OUT);
  BBU_Info b = info();
  EXPECT_EQ(b.volt_lowerbound, 0x0102);
  EXPECT_EQ(b.volt_upperbound, 0x0304);
}

TEST_F(BbuFamily, InformationFollowsThePowerActionsAndStatus) {
  qxsim::Adapter& a = startOne();
  BBU_Info before = info();
  auto log = a.commandLog();
  EXPECT_EQ(log.at(0).cdb, (Cdb{0xF0, 0x05}));
  EXPECT_EQ(log.at(0).length, 64u);
  EXPECT_EQ(log.at(0).direction, QX_DATA_IN);
  EXPECT_EQ(before.percentage, 90);

  ASSERT_EQ(QX_BBU_ChangePower(0, 2), 0);  // discharge
  EXPECT_EQ(a.commandLog().back().cdb, (Cdb{0xF0, 0x07, 0x02}));
  // The emulated battery empties at once, from 90 to 0 percent, and counts one more recharge
  // cycle.
  BBU_Info empty = info();
  EXPECT_EQ(empty.percentage, 0);
  EXPECT_EQ(empty.curCapacity, 0);
  EXPECT_EQ(empty.recharge_cycle, before.recharge_cycle + 1);
  ASSERT_EQ(QX_BBU_ChangePower(0, 1), 0);  // charge
  BBU_Info full = info();
  EXPECT_EQ(full.percentage, 100);
  EXPECT_EQ(full.curCapacity, full.maxCapacity);

  ASSERT_EQ(QX_BBU_SetStatus(0, 3), 0);
  EXPECT_EQ(a.commandLog().back().cdb, (Cdb{0xF0, 0x0A, 0x03}));
  BBU_Info changed = info();
  EXPECT_EQ(changed.status, 3u);
  // The record keeps the status that was replaced, so it must equal the one read at the start.
  EXPECT_EQ(changed.prev_status, before.status);
}

TEST_F(BbuFamily, FirmwareRefusals) {
  startOne();
  EXPECT_EQ(QX_BBU_ChangePower(0, 9), qxsim::kStatusInvalidField);
  EXPECT_EQ(QX_BBU_SetThreshold(0, 7, 1, 2), qxsim::kStatusInvalidField) << "unknown type";
  EXPECT_EQ(QX_BBU_SetThreshold(0, 1, 5, 4), qxsim::kStatusInvalidField) << "lower above upper";
  // Type 2 is the temperature, whose bounds stop at 255 although the call takes wider numbers.
  EXPECT_EQ(QX_BBU_SetThreshold(0, 2, 0, 300), qxsim::kStatusInvalidField) << "temperature above 255";
  BBU_Info b = info();
  EXPECT_EQ(b.temp_upperbound, 55) << "unchanged";
}

TEST_F(BbuFamily, BatteryNotFittedIsTheAdaptersAnswer) {
  AdapterDescription d;
  d.batteryPresent = false;
  // The battery is absent but the feature bit stays set, so the library sends the command and the
  // refusal is the firmware's.
  qxsim::Adapter& a = startOne(d);
  BBU_Info b{};
  EXPECT_EQ(QX_BBU_GetInfo(0, &b), qxsim::kStatusNotPresent);
  EXPECT_EQ(a.commandCount(0xF0, 0x05), 1u) << "the feature bit says ask";
}

TEST_F(BbuFamily, AdapterNumberIsCheckedFirst) {
  qxsim::Adapter& a = startOne();
  BBU_Info b{};
  EXPECT_EQ(QX_BBU_GetInfo(1, &b), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(QX_BBU_SetThreshold(1, 1, 1, 2), QX_STATUS_NO_ADAPTER);
  // QX_NO_ADAPTER_ID does not mean every adapter here, as it does when information is read; it is
  // refused like any unknown number.
  EXPECT_EQ(QX_BBU_ChangePower(QX_NO_ADAPTER_ID, 1), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(QX_BBU_SetStatus(1, 1), QX_STATUS_NO_ADAPTER);
  EXPECT_TRUE(a.commandLog().empty());
}

TEST_F(BbuFamily, FirmwareStatusPassesThrough) {
  qxsim::Adapter& a = startOne();
  a.overrideStatus(0xF0, 0x07, 0x31);
  // 0x31 comes back unchanged and is not mapped to a status of the library.
  EXPECT_EQ(QX_BBU_ChangePower(0, 1), 0x31);
}

}  // namespace
}  // namespace family_bbu_test
