// The adapter family: count, cached information, configuration, alarm,
// registers, OEM records and the temperature sensor (opcode group 0xF0).
#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/status.h>

#include <cstring>

#include "function/setting/adapterSetting.h"
#include "interface/familyFrame.h"

using namespace qx;
using qx::family::Cdb;

namespace {
constexpr QX_U8 kGetConfig = 0x02;
constexpr QX_U8 kSetConfig = 0x03;
constexpr QX_U8 kMute = 0x0B;
constexpr QX_U8 kReadRegister = 0x0E;
constexpr QX_U8 kWriteRegister = 0x0F;
constexpr QX_U8 kGetOemData = 0x10;
constexpr QX_U8 kSetOemData = 0x11;
constexpr QX_U8 kSensorData = 0x12;
constexpr QX_U8 kGetOemInfo = 0x13;
// The family's answer for a NULL record or count.
constexpr QX_U8 kNoRecord = QX_STATUS_INVALID_PARAMETER;

// With a mask of several bits one match is enough: features 0x2 tested against 0x6 give true.
bool hasFeature(AdapterData* adapter, QX_U32 bit) {
  return (family::infoOf(adapter).AdvancedFeatures & bit) != 0;
}

// Register commands carry the type in byte 2 and the address in bytes 3-6.
Cdb registerCdb(QX_U8 sub, QX_U8 type, QX_U32 address) {
  Cdb cdb(QX_CDB_ADAPTER, sub);
  cdb.bytes[2] = type;
  cdb.putU32(3, address);
  return cdb;
}

// The transfer length of an OEM record is its cbSize, which must lie within the record.
template <typename Record>
bool oemLength(const Record* record, QX_U16& length) {
  // Copies the first two bytes of the record, so cbSize has to stay its first field. Zero is
  // refused and the full size is accepted: for a 64-byte record 64 passes and 65 does not.
  std::memcpy(&length, record, sizeof length);
  return length != 0 && length <= sizeof(Record);
}

template <typename Record>
QX_U8 oemCommand(QX_U8 AdapterID, QX_U8 sub, Record* record, QX_U8 dataFlow, QX_U8 preset) {
  if (family::missing(record)) return kNoRecord;
  CallGuard guard;
  if (!guard) return preset;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  if (!hasFeature(adapter, QX_ADV_OEM_DATA)) return QX_STATUS_NOT_SUPPORTED;
  QX_U16 length = 0;
  if (!oemLength(record, length)) return QX_STATUS_INVALID_PARAMETER;
  Cdb cdb(QX_CDB_ADAPTER, sub);
  return adapter->process(cdb.bytes, record, length, dataFlow);
}
}  // namespace

extern "C" QX_API QX_U8 QX_Adapter_GetCount(void) {
  CallGuard guard;
  return family::adapterCount(guard);
}

extern "C" QX_API QX_U8 QX_Adapter_GetInfo(QX_U8 AdapterID, QX_U8* Count, Adapter_Info* pAdapterInfo) {
  if (family::missing(Count, pAdapterInfo)) return kNoRecord;
  if (!family::initialised()) return QX_STATUS_NOT_PERFORMED;
  CallGuard guard;
  const QX_U8 count = family::adapterCount(guard);
  if (AdapterID == QX_NO_ADAPTER_ID) {
    for (QX_U8 i = 0; i < count; ++i)
      std::memcpy(&pAdapterInfo[i], family::adapterOf(guard, i)->m_selfInfo.get(), sizeof(Adapter_Info));
    *Count = count;
    return QX_STATUS_SUCCESS;
  }
  if (AdapterID >= count) {
    *Count = 0;
    return QX_STATUS_NO_ADAPTER;
  }
  std::memcpy(pAdapterInfo, family::adapterOf(guard, AdapterID)->m_selfInfo.get(), sizeof(Adapter_Info));
  *Count = 1;
  return QX_STATUS_SUCCESS;
}

extern "C" QX_API QX_U8 QX_Adapter_SetConfig(QX_U8 AdapterID, Adapter_Config_V2* pAdapterConfig) {
  if (family::missing(pAdapterConfig)) return kNoRecord;
  CallGuard guard;
  if (!guard) return QX_STATUS_NOT_PERFORMED;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  Cdb cdb(QX_CDB_ADAPTER, kSetConfig);
  cdb.bytes[2] = AdapterID;
  QX_U8 status = adapter->process(cdb.bytes, pAdapterConfig, sizeof(Adapter_Config_V2), QX_DATA_OUT);
  if (status != QX_STATUS_SUCCESS) return status;
  if (AdapterSettingManagement* settings = AdapterSettingManagement_getInstance(adapter)) {
    Adapter_Config_V2 saved;
    std::memcpy(&saved, pAdapterConfig, sizeof saved);
    // The adapter took the configuration; the host copy is a convenience and does not change the result.
    settings->saveAdapterConfig(saved);
  }
  return status;
}

extern "C" QX_API QX_U8 QX_Adapter_GetConfig(QX_U8 AdapterID, QX_U8* Count,
                                             Adapter_Config_V2* pAdapterConfig) {
  if (family::missing(Count, pAdapterConfig)) return kNoRecord;
  *Count = 0;
  CallGuard guard;
  if (!guard) return QX_STATUS_NOT_PERFORMED;
  const QX_U8 count = family::adapterCount(guard);
  auto readOne = [&](QX_U8 id, Adapter_Config_V2* record) {
    Cdb cdb(QX_CDB_ADAPTER, kGetConfig);
    cdb.bytes[2] = id;
    return family::adapterOf(guard, id)->process(cdb.bytes, record, sizeof(Adapter_Config_V2), QX_DATA_IN);
  };
  if (AdapterID == QX_NO_ADAPTER_ID) {
    if (count == 0) return QX_STATUS_NOT_PERFORMED;
    // The first failure is the answer; the adapters after it still fill their records.
    QX_U8 result = QX_STATUS_SUCCESS;
    for (QX_U8 i = 0; i < count; ++i) {
      QX_U8 status = readOne(i, &pAdapterConfig[i]);
      if (result == QX_STATUS_SUCCESS) result = status;
    }
    *Count = count;
    return result;
  }
  if (AdapterID >= count) return QX_STATUS_NO_ADAPTER;
  *Count = 1;
  return readOne(AdapterID, pAdapterConfig);
}

extern "C" QX_API QX_U8 QX_AdapterMute(QX_U8 AdapterID) {
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  if (family::infoOf(adapter).AlarmSupport == 0) return QX_STATUS_NOT_SUPPORTED;
  Cdb cdb(QX_CDB_ADAPTER, kMute);
  // The command has no data phase, hence the null buffer and zero length.
  return adapter->process(cdb.bytes, nullptr, 0, QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_Adapter_Read_Register(QX_U8 AdapterID, QX_U8 type, QX_U32 address,
                                                 Adapter_Register_Value* pvalue) {
  if (family::missing(pvalue)) return kNoRecord;
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  if (!hasFeature(adapter, QX_ADV_REGISTER)) return QX_STATUS_NOT_SUPPORTED;
  Cdb cdb = registerCdb(kReadRegister, type, address);
  return adapter->process(cdb.bytes, pvalue, sizeof(Adapter_Register_Value), QX_DATA_IN);
}

extern "C" QX_API QX_U8 QX_Adapter_Write_Register(QX_U8 AdapterID, QX_U8 type, QX_U32 address,
                                                  Adapter_Register_Value* pvalue) {
  if (family::missing(pvalue)) return kNoRecord;
  CallGuard guard;
  if (!guard) return QX_STATUS_NOT_PERFORMED;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  if (!hasFeature(adapter, QX_ADV_REGISTER)) return QX_STATUS_NOT_SUPPORTED;
  Cdb cdb = registerCdb(kWriteRegister, type, address);
  return adapter->process(cdb.bytes, pvalue, sizeof(Adapter_Register_Value), QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_Adapter_Set_OEM_Data(QX_U8 AdapterID, Adapter_OEM_Data* p_data) {
  return oemCommand(AdapterID, kSetOemData, p_data, QX_DATA_OUT, QX_STATUS_NOT_PERFORMED);
}

extern "C" QX_API QX_U8 QX_Adapter_Get_OEM_Data(QX_U8 AdapterID, Adapter_OEM_Data* p_data) {
  return oemCommand(AdapterID, kGetOemData, p_data, QX_DATA_BOTH, QX_STATUS_NOT_PERFORMED);
}

extern "C" QX_API QX_U8 QX_Adapter_Get_OEM_Info(QX_U8 AdapterID, Adapter_OEM_Info* p_data) {
  return oemCommand(AdapterID, kGetOemInfo, p_data, QX_DATA_BOTH, QX_STATUS_NOT_SUPPORTED);
}

extern "C" QX_API QX_U8 QX_Adapter_Get_SensorData(QX_U8 AdapterID, Adapter_Sensor_Data* p_data) {
  // A null record gets the same status as an uninitialised library, so callers cannot tell the two
  // apart.
  if (!family::initialised() || !p_data) return QX_STATUS_NO_MEMORY;
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  Cdb cdb(QX_CDB_ADAPTER, kSensorData);
  QX_U8 status = adapter->process(cdb.bytes, p_data, sizeof(Adapter_Sensor_Data), QX_DATA_IN);
  if (status != QX_STATUS_SUCCESS) return status;
  // The command can succeed on an adapter without a sensor; the marker value in temperature1 then
  // turns success into QX_STATUS_NOT_SUPPORTED.
  return p_data->temperature1 == QX_SENSOR_NONE ? QX_STATUS_NOT_SUPPORTED : QX_STATUS_SUCCESS;
}
