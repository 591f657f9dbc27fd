// F0: the battery backup unit.
//
// Thresholds (F0 06, bounds high byte first in bytes 3-4 and 5-6): type 1
// voltage in mV, type 2 temperature in degrees C (at most 255). Power
// actions (F0 07, byte 2): 1 charge to full, 2 discharge (a learn cycle:
// empty, one more recharge cycle), 3 stop charging. F0 0A records a status
// (the old one becomes prev_status).
#include <qxapi/driver.h>

#include <cstring>

#include "qxsim/adapter.h"
#include "qxsim/families.h"

namespace qxsim {

namespace {
constexpr uint8_t kThresholdVoltage = 1;
constexpr uint8_t kThresholdTemperature = 2;
constexpr uint8_t kPowerCharge = 1;
constexpr uint8_t kPowerDischarge = 2;
constexpr uint8_t kPowerStopCharge = 3;
constexpr uint8_t kFlagChargeStopped = 0x01;

// The battery, or the status that says why there is none to talk to.
uint8_t battery(Adapter& adapter, BBU_Info*& b) {
  AdapterDescription d = adapter.description();
  if (!(d.advancedFeatures & QX_ADV_BBU)) return kStatusUnknownCommand;
  if (!d.batteryPresent) return kStatusNotPresent;
  b = &adapter.firmware().battery;
  return kStatusSuccess;
}

uint16_t bigEndian16(const Command& c, size_t at) {
  return static_cast<uint16_t>(c.cdb[at] << 8 | c.cdb[at + 1]);
}

uint8_t getInfo(Adapter& adapter, Command& c) {
  BBU_Info* b = nullptr;
  if (uint8_t s = battery(adapter, b)) return s;
  if (c.length < sizeof(BBU_Info)) return kStatusInvalidRequest;
  std::memcpy(c.data, b, sizeof *b);
  return kStatusSuccess;
}

uint8_t setThreshold(Adapter& adapter, Command& c) {
  BBU_Info* b = nullptr;
  if (uint8_t s = battery(adapter, b)) return s;
  const uint16_t lower = bigEndian16(c, 3), upper = bigEndian16(c, 5);
  if (lower > upper) return kStatusInvalidField;
  switch (c.cdb[2]) {
    case kThresholdVoltage:
      b->volt_lowerbound = lower;
      b->volt_upperbound = upper;
      return kStatusSuccess;
    case kThresholdTemperature:
      if (upper > 0xFF) return kStatusInvalidField;
      b->temp_lowerbound = static_cast<uint8_t>(lower);
      b->temp_upperbound = static_cast<uint8_t>(upper);
      return kStatusSuccess;
    default:
      return kStatusInvalidField;
  }
}

uint8_t changePower(Adapter& adapter, Command& c) {
  BBU_Info* b = nullptr;
  if (uint8_t s = battery(adapter, b)) return s;
  switch (c.cdb[2]) {
    case kPowerCharge:
      b->curCapacity = b->maxCapacity;
      b->percentage = 100;
      b->time_to_full = 0;
      b->time_to_empty = 72;
      b->flags = static_cast<uint8_t>(b->flags & ~kFlagChargeStopped);
      return kStatusSuccess;
    case kPowerDischarge:
      b->curCapacity = 0;
      b->percentage = 0;
      b->time_to_empty = 0;
      b->time_to_full = 60;
      b->recharge_cycle = static_cast<uint16_t>(b->recharge_cycle + 1);
      return kStatusSuccess;
    case kPowerStopCharge:
      b->flags |= kFlagChargeStopped;
      b->stop_charge_count = static_cast<uint8_t>(b->stop_charge_count + 1);
      return kStatusSuccess;
    default:
      return kStatusInvalidField;
  }
}

uint8_t setStatus(Adapter& adapter, Command& c) {
  BBU_Info* b = nullptr;
  if (uint8_t s = battery(adapter, b)) return s;
  b->prev_status = b->status;
  b->status = c.cdb[2];
  b->last_notify_state = c.cdb[2];
  return kStatusSuccess;
}

// A command that changes the battery; the change it made raises its events.
Handler changing(uint8_t (*handler)(Adapter&, Command&)) {
  return [handler](Adapter& adapter, Command& c) {
    const BBU_Info before = adapter.firmware().battery;
    const uint8_t status = handler(adapter, c);
    if (adapter.poweredOn())
      adapter.stateEvents().batteryChanged(before, adapter.firmware().battery, adapter.events());
    return status;
  };
}
}  // namespace

void registerBbuFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_ADAPTER, 0x05, getInfo);
  adapter.registerCommand(QX_CDB_ADAPTER, 0x06, changing(setThreshold));
  adapter.registerCommand(QX_CDB_ADAPTER, 0x07, changing(changePower));
  adapter.registerCommand(QX_CDB_ADAPTER, 0x0A, changing(setStatus));
}

}  // namespace qxsim
