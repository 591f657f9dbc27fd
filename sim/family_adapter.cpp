// F0: the adapter family (information, configuration, alarm, registers, OEM
// records, sensor). The battery commands of the same group are in family_bbu.cpp.
#include <qxapi/driver.h>

#include <algorithm>
#include <cstring>

#include "qxsim/adapter.h"
#include "qxsim/families.h"

namespace qxsim {

namespace {
constexpr uint8_t kRateMax = 100;

bool isBoolean(uint8_t v) { return v <= 1; }

// F0 01: the information record, up to the length the host gave.
uint8_t getAdapterInfo(Adapter& adapter, Command& c) {
  Adapter_Info info = adapter.info();
  std::memcpy(c.data, &info, std::min<size_t>(c.length, sizeof info));
  return kStatusSuccess;
}

// F0 02: the configuration, with the serial number and model the firmware carries.
uint8_t getConfig(Adapter& adapter, Command& c) {
  if (c.length < sizeof(Adapter_Config_V2)) return kStatusInvalidRequest;
  Adapter_Config_V2 config = adapter.firmware().config;
  Adapter_Info info = adapter.info();
  std::memcpy(config.SerialNo, info.SerialNo, sizeof config.SerialNo);
  std::memcpy(config.ModelNumber, info.ModelNumber, sizeof config.ModelNumber);
  std::memcpy(c.data, &config, sizeof config);
  return kStatusSuccess;
}

// F0 03: takes the settings; serial number and model are the firmware's and stay.
uint8_t setConfig(Adapter& adapter, Command& c) {
  if (c.length < sizeof(Adapter_Config_V2)) return kStatusInvalidRequest;
  Adapter_Config_V2 in;
  std::memcpy(&in, c.data, sizeof in);
  const uint8_t booleans[] = {in.AlarmOn,         in.AutoRebuildOn,         in.PollSMARTStatus,
                              in.CopyBack,        in.InterruptCoalescing,   in.ModuleConsolidate,
                              in.v_atapi_disable, in.rawimg_update_disabled};
  const uint8_t rates[] = {in.BGARate,     in.MediaPatrolRate, in.SyncRate,    in.InitRate,
                           in.RebuildRate, in.MigrationRate,   in.CopybackRate};
  if (!std::all_of(std::begin(booleans), std::end(booleans), isBoolean)) return kStatusInvalidField;
  if (std::any_of(std::begin(rates), std::end(rates), [](uint8_t r) { return r > kRateMax; }))
    return kStatusInvalidField;
  FirmwareState& f = adapter.firmware();
  f.config = in;
  if (!in.AlarmOn) f.alarmSounding = false;
  return kStatusSuccess;
}

// F0 0B: silences the alarm.
uint8_t mute(Adapter& adapter, Command&) {
  if (!adapter.description().alarmSupport) return kStatusNotPresent;
  FirmwareState& f = adapter.firmware();
  f.alarmSounding = false;
  ++f.mutes;
  return kStatusSuccess;
}

bool hasFeature(const Adapter& adapter, uint32_t bit) {
  return (adapter.description().advancedFeatures & bit) != 0;
}

std::pair<uint8_t, uint32_t> registerKey(const Command& c) {
  uint32_t address = 0;
  for (int i = 0; i < 4; ++i) address |= static_cast<uint32_t>(c.cdb[3 + i]) << (8 * i);
  return {c.cdb[2], address};
}

// F0 0E: the record last written at (type, address); zeros where nothing was.
uint8_t readRegister(Adapter& adapter, Command& c) {
  if (!hasFeature(adapter, QX_ADV_REGISTER)) return kStatusUnknownCommand;
  if (c.length < sizeof(Adapter_Register_Value)) return kStatusInvalidRequest;
  const auto& file = adapter.firmware().registers;
  auto r = file.find(registerKey(c));
  Adapter_Register_Value value{};
  if (r != file.end()) value = r->second;
  std::memcpy(c.data, &value, sizeof value);
  return kStatusSuccess;
}

// F0 0F
uint8_t writeRegister(Adapter& adapter, Command& c) {
  if (!hasFeature(adapter, QX_ADV_REGISTER)) return kStatusUnknownCommand;
  if (c.length < sizeof(Adapter_Register_Value)) return kStatusInvalidRequest;
  Adapter_Register_Value value;
  std::memcpy(&value, c.data, sizeof value);
  adapter.firmware().registers[registerKey(c)] = value;
  return kStatusSuccess;
}

// OEM records move cbSize bytes; cbSize must be the transfer length and fit the record.
template <typename Record>
bool oemTransfer(const Command& c) {
  if (c.length < sizeof(uint16_t) || c.length > sizeof(Record)) return false;
  uint16_t cbSize;
  std::memcpy(&cbSize, c.data, sizeof cbSize);
  return cbSize == c.length;
}

// Copies the record's bytes after cbSize into the answer, as far as the host asked.
template <typename Record>
void oemAnswer(const Record& record, Command& c) {
  std::memcpy(c.data + sizeof(uint16_t), reinterpret_cast<const uint8_t*>(&record) + sizeof(uint16_t),
              c.length - sizeof(uint16_t));
}

uint8_t setOemData(Adapter& adapter, Command& c) {
  if (!hasFeature(adapter, QX_ADV_OEM_DATA)) return kStatusUnknownCommand;
  if (!oemTransfer<Adapter_OEM_Data>(c)) return kStatusInvalidRequest;
  auto* stored = reinterpret_cast<uint8_t*>(&adapter.firmware().oemData);
  std::memcpy(stored + sizeof(uint16_t), c.data + sizeof(uint16_t), c.length - sizeof(uint16_t));
  return kStatusSuccess;
}

uint8_t getOemData(Adapter& adapter, Command& c) {
  if (!hasFeature(adapter, QX_ADV_OEM_DATA)) return kStatusUnknownCommand;
  if (!oemTransfer<Adapter_OEM_Data>(c)) return kStatusInvalidRequest;
  oemAnswer(adapter.firmware().oemData, c);
  return kStatusSuccess;
}

uint8_t getOemInfo(Adapter& adapter, Command& c) {
  if (!hasFeature(adapter, QX_ADV_OEM_DATA)) return kStatusUnknownCommand;
  if (!oemTransfer<Adapter_OEM_Info>(c)) return kStatusInvalidRequest;
  oemAnswer(adapter.firmware().oemInfo, c);
  return kStatusSuccess;
}

// F0 12: the temperature sensor; QX_SENSOR_NONE when the board has none.
uint8_t sensorData(Adapter& adapter, Command& c) {
  if (c.length < sizeof(QX_I16)) return kStatusInvalidRequest;
  QX_I16 t = adapter.description().temperature;
  std::memcpy(c.data, &t, sizeof t);
  return kStatusSuccess;
}
}  // namespace

void registerAdapterFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_ADAPTER, 0x01, getAdapterInfo);
  adapter.registerCommand(QX_CDB_ADAPTER, 0x02, getConfig);
  adapter.registerCommand(QX_CDB_ADAPTER, 0x03, setConfig);
  adapter.registerCommand(QX_CDB_ADAPTER, 0x0B, mute);
  adapter.registerCommand(QX_CDB_ADAPTER, 0x0E, readRegister);
  adapter.registerCommand(QX_CDB_ADAPTER, 0x0F, writeRegister);
  adapter.registerCommand(QX_CDB_ADAPTER, 0x10, getOemData);
  adapter.registerCommand(QX_CDB_ADAPTER, 0x11, setOemData);
  adapter.registerCommand(QX_CDB_ADAPTER, 0x12, sensorData);
  adapter.registerCommand(QX_CDB_ADAPTER, 0x13, getOemInfo);
}

}  // namespace qxsim
