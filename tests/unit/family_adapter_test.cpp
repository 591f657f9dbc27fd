// The adapter family through the library, against the emulated firmware.
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <qxapi/adapter.h>
#include <qxapi/bbu.h>
#include <qxapi/driver.h>
#include <qxapi/status.h>

#include "function/setting/adapterSetting.h"
#include "support/library_fixture.h"

namespace family_adapter_test {
namespace {

using qxsim::AdapterDescription;
using qxsim::NodeKind;
using Cdb = std::array<uint8_t, 16>;

// Drives the library's adapter calls against emulated adapters and checks both the returned status
// and the command that reached the firmware. start() adds the adapters, initialises the library
// and then empties the logs, and only() expects exactly one logged command, so tests with several
// operations clear the log between them. cdb() pads the expected bytes with zeros to 16, so a
// comparison also covers the bytes a command leaves unused. The feature-bit test does without
// start() and builds a machine for each case.
Cdb cdb(std::initializer_list<uint8_t> bytes) {
  Cdb c{};
  std::copy(bytes.begin(), bytes.end(), c.begin());
  return c;
}

class AdapterFamily : public qxtest::LibraryTest {
 protected:
  // @n adapters on character devices, the library initialised, logs cleared.
  void start(size_t n = 1, AdapterDescription d = {}) {
    for (size_t i = 0; i < n; ++i) {
      // The serial is the one field that differs between the adapters, so a record read back tells
      // which adapter it came from.
      d.serial = "QXSERIAL" + std::to_string(i);
      m.addAdapter(NodeKind::Character, d);
    }
    ASSERT_EQ(QX_API_Initialize(), 0);
    // Clearing has to follow QX_API_Initialize, or commands sent while initialising would count in
    // only() and in the checks for an empty log.
    for (size_t i = 0; i < n; ++i) m.adapter(i).clearCommandLog();
  }
  qxsim::LoggedCommand only(size_t adapter = 0) {
    auto log = m.adapter(adapter).commandLog();
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // test therefore runs on after a failure, and the next line must not call back() on an empty
    // log.
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? qxsim::LoggedCommand{} : log.back();
  }
  static Adapter_Config_V2 someConfig() {
    Adapter_Config_V2 c{};
    c.AlarmOn = 1;
    // RebuildRate 80 below differs from the 50 that an unconfigured adapter reports, so a write
    // that was not stored shows on reading. The serial is a host value that the firmware is
    // expected to replace with its own.
    c.BGARate = 40;
    c.RebuildRate = 80;
    c.CopyBack = 1;
    c.port_phy_ctrl[3] = 0x11;
    std::memcpy(c.SerialNo, "HOST-SERIAL", 11);
    return c;
  }
};

TEST_F(AdapterFamily, InfoBeforeInitialisationIsNotPerformed) {
  qx::setCurrentAdapterManagement(nullptr);  // as loaded: never initialised
  QX_U8 count = 9;
  Adapter_Info info;
  EXPECT_EQ(QX_Adapter_GetInfo(0, &count, &info), QX_STATUS_NOT_PERFORMED);
  EXPECT_EQ(QX_Adapter_GetCount(), 0);
}

TEST_F(AdapterFamily, InfoOfEveryAdapterOrOneSendsNothing) {
  start(2);
  std::vector<Adapter_Info> infos(2);
  QX_U8 count = 0;
  // QX_NO_ADAPTER_ID asks for every adapter, so the array needs room for both records; they arrive
  // in adapter order.
  ASSERT_EQ(QX_Adapter_GetInfo(QX_NO_ADAPTER_ID, &count, infos.data()), 0);
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(infos[0].SerialNo), "QXSERIAL0");
  EXPECT_STREQ(reinterpret_cast<const char*>(infos[1].SerialNo), "QXSERIAL1");
  // The record of a single adapter lands in slot 0 whatever its number, so slot 0 changes from
  // QXSERIAL0 to QXSERIAL1.
  ASSERT_EQ(QX_Adapter_GetInfo(1, &count, infos.data()), 0);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(infos[0].SerialNo), "QXSERIAL1");
  // Adapters 0 and 1 exist, so 2 is the first number out of range. The count must drop from 1 to 0
  // even though the call fails.
  EXPECT_EQ(QX_Adapter_GetInfo(2, &count, infos.data()), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(count, 0);
  // The log has been empty since start(), so adapter 0 was not asked during any of the calls
  // above.
  EXPECT_TRUE(m.adapter(0).commandLog().empty());
}

TEST_F(AdapterFamily, ConfigurationWrittenIsReadBackWithTheFirmwaresSerialAndModel) {
  start();
  Adapter_Config_V2 written = someConfig();
  ASSERT_EQ(QX_Adapter_SetConfig(0, &written), 0);
  qxsim::LoggedCommand set = only();
  // Byte 2 is the adapter number, as the test over three adapters shows, and here it is 0.
  EXPECT_EQ(set.cdb, cdb({0xF0, 0x03, 0x00}));
  EXPECT_EQ(set.length, 64u);
  EXPECT_EQ(set.direction, QX_DATA_OUT);
  m.adapter(0).clearCommandLog();

  Adapter_Config_V2 read;
  // With 0xEE everywhere, a field the read leaves alone cannot match by luck, and the string
  // comparisons need a terminator that the read itself wrote.
  std::memset(&read, 0xEE, sizeof read);
  QX_U8 count = 0;
  ASSERT_EQ(QX_Adapter_GetConfig(0, &count, &read), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(only().cdb, cdb({0xF0, 0x02, 0x00}));
  EXPECT_EQ(only().direction, QX_DATA_IN);
  // The comparison stops where SerialNo begins: the written record holds HOST-SERIAL there, while
  // the firmware answers with its own serial.
  EXPECT_EQ(std::memcmp(&read, &written, offsetof(Adapter_Config_V2, SerialNo)), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(read.SerialNo), "QXSERIAL0");
  EXPECT_STREQ(reinterpret_cast<const char*>(read.ModelNumber), "QX-7380-8i");
}

TEST_F(AdapterFamily, FirmwareRefusesAConfigurationOutOfRange) {
  start();
  Adapter_Config_V2 c = someConfig();
  c.AutoRebuildOn = 2;
  EXPECT_EQ(QX_Adapter_SetConfig(0, &c), qxsim::kStatusInvalidField);
  // Starts again from valid values, so that RebuildRate alone can be the reason for the second
  // refusal.
  c = someConfig();
  c.RebuildRate = 101;
  EXPECT_EQ(QX_Adapter_SetConfig(0, &c), qxsim::kStatusInvalidField);
  Adapter_Config_V2 read;
  QX_U8 count;
  ASSERT_EQ(QX_Adapter_GetConfig(0, &count, &read), 0);
  // The refused writes carried 80 and 101; reading 50 shows that neither was stored.
  EXPECT_EQ(read.RebuildRate, 50) << "unchanged";
}

// Every adapter is read; the first failure is the answer, not the last adapter's status.
TEST_F(AdapterFamily, ConfigurationOfEveryAdapterReportsTheFirstFailure) {
  start(3);
  // The middle adapter fails, so that one adapter before it and one after it can show that the
  // loop neither stops nor loses the status.
  m.adapter(1).overrideStatus(0xF0, 0x02, 0x31);
  std::vector<Adapter_Config_V2> configs(3);
  std::memset(configs.data(), 0xEE, configs.size() * sizeof configs[0]);
  QX_U8 count = 0;
  EXPECT_EQ(QX_Adapter_GetConfig(QX_NO_ADAPTER_ID, &count, configs.data()), 0x31);
  // The failed adapter is counted too: the count tells how many adapters were asked, not how many
  // answered well.
  EXPECT_EQ(count, 3);
  // Each adapter gets one command, with its own number in byte 2.
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(only(i).cdb, cdb({0xF0, 0x02, i}));
  EXPECT_STREQ(reinterpret_cast<const char*>(configs[0].SerialNo), "QXSERIAL0");
  EXPECT_STREQ(reinterpret_cast<const char*>(configs[2].SerialNo), "QXSERIAL2") << "read after the failure";
}

TEST_F(AdapterFamily, ConfigurationOfEveryAdapterWithoutAdapters) {
  ASSERT_EQ(QX_API_Initialize(), 0);
  // A value other than 0 shows that the call itself resets the count.
  QX_U8 count = 7;
  Adapter_Config_V2 c;
  // Asking for all of no adapters is "not performed", while asking for adapter 0 by number is "no
  // adapter"; callers can tell the two apart.
  EXPECT_EQ(QX_Adapter_GetConfig(QX_NO_ADAPTER_ID, &count, &c), QX_STATUS_NOT_PERFORMED);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(QX_Adapter_GetConfig(0, &count, &c), QX_STATUS_NO_ADAPTER);
}

// Stands in for the settings module and keeps a copy of each configuration that the library asks
// it to save.
class RecordingSettings : public qx::AdapterSettingManagement {
 public:
  explicit RecordingSettings(std::vector<Adapter_Config_V2>& saved) : saved_(saved) {}
  QX_U8 saveAdapterConfig(const Adapter_Config_V2& config) override {
    saved_.push_back(config);
    return 1;  // a failing save does not change the operation's result
  }

 private:
  // A reference, because the instance is handed over as a unique_ptr and the test can look at the
  // vector alone. The vector must outlive the registration.
  std::vector<Adapter_Config_V2>& saved_;
};

TEST_F(AdapterFamily, SettingsModuleSavesOnlyWhatTheAdapterTook) {
  start();
  std::vector<Adapter_Config_V2> saved;
  qx::AdapterSettingManagement_addInstance(adapter(0), std::make_unique<RecordingSettings>(saved));
  Adapter_Config_V2 c = someConfig();
  // The override answers one command: the first SetConfig gets 0x31, and the second gets 0 without
  // anything being reset. The failing call comes first, so the empty vector proves that a refused
  // configuration is not saved.
  m.adapter(0).overrideStatus(0xF0, 0x03, 0x31);
  EXPECT_EQ(QX_Adapter_SetConfig(0, &c), 0x31);
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(QX_Adapter_SetConfig(0, &c), 0);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(std::memcmp(&saved[0], &c, sizeof c), 0);
  // Drops the instance before the vector it refers to goes out of scope.
  qx::AdapterSettingManagement_removeAll();
}

TEST_F(AdapterFamily, MuteSilencesTheAlarm) {
  start();
  // Sets the alarm directly in the firmware state, so that muting has something to change and the
  // final check cannot pass by default.
  m.adapter(0).withFirmware([](qxsim::FirmwareState& f) { f.alarmSounding = true; });
  ASSERT_EQ(QX_AdapterMute(0), 0);
  EXPECT_EQ(only().cdb, cdb({0xF0, 0x0B}));
  EXPECT_EQ(only().length, 0u);
  EXPECT_FALSE(m.adapter(0).withFirmware([](qxsim::FirmwareState& f) { return f.alarmSounding; }));
}

TEST_F(AdapterFamily, RegisterAddressTravelsLowByteFirstAndTheFileKeepsWhatWasWritten) {
  start();
  Adapter_Register_Value v{};
  v.size = 4;
  v.value = 0xCAFEF00D;
  ASSERT_EQ(QX_Adapter_Write_Register(0, 2, 0x12345678, &v), 0);
  // Byte 2 is the type, 2, and bytes 3 to 6 are the address: 0x12345678 travels as 78 56 34 12.
  EXPECT_EQ(only().cdb, cdb({0xF0, 0x0F, 0x02, 0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(only().direction, QX_DATA_OUT);
  m.adapter(0).clearCommandLog();

  Adapter_Register_Value r{};
  ASSERT_EQ(QX_Adapter_Read_Register(0, 2, 0x12345678, &r), 0);
  EXPECT_EQ(only().cdb, cdb({0xF0, 0x0E, 0x02, 0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(only().length, 16u);
  EXPECT_EQ(r.value, 0xCAFEF00Du);
  // Same address, other type. The 0 also shows that r is overwritten, as it still held 0xCAFEF00D
  // from the read before.
  ASSERT_EQ(QX_Adapter_Read_Register(0, 3, 0x12345678, &r), 0);
  EXPECT_EQ(r.value, 0u) << "another type is another register";
}

TEST_F(AdapterFamily, OemRecordsTravelCbSizeBytes) {
  start();
  Adapter_OEM_Data out{};
  // 24 bytes end before data2, so the text copied there must not reach the adapter; the size of
  // dataSent below confirms it.
  out.cbSize = 24;
  std::memcpy(out.vendor_id, "ACME", 4);
  std::memcpy(out.data, "ABCDEFGH", 8);
  std::memcpy(out.cdb, "12345678", 8);
  std::memcpy(out.data2, "not sent", 8);
  ASSERT_EQ(QX_Adapter_Set_OEM_Data(0, &out), 0);
  EXPECT_EQ(only().cdb, cdb({0xF0, 0x11}));
  EXPECT_EQ(only().length, 24u);
  EXPECT_EQ(only().dataSent.size(), 24u);
  m.adapter(0).clearCommandLog();

  Adapter_OEM_Data in;
  std::memset(&in, 0xEE, sizeof in);
  // Set after the memset, which would otherwise leave 0xEEEE as the size. The pattern stays in
  // data2 to show where the answer stops.
  in.cbSize = 24;
  ASSERT_EQ(QX_Adapter_Get_OEM_Data(0, &in), 0);
  EXPECT_EQ(only().cdb, cdb({0xF0, 0x10}));
  EXPECT_EQ(only().direction, QX_DATA_BOTH);
  EXPECT_EQ(std::memcmp(in.vendor_id, "ACME", 4), 0);
  EXPECT_EQ(std::memcmp(in.cdb, "12345678", 8), 0);
  EXPECT_EQ(in.data2[0], 0xEE) << "bytes beyond cbSize are the caller's";
  m.adapter(0).clearCommandLog();

  Adapter_OEM_Info info;
  std::memset(&info, 0xEE, sizeof info);
  info.cbSize = sizeof info;
  ASSERT_EQ(QX_Adapter_Get_OEM_Info(0, &info), 0);
  EXPECT_EQ(only().cdb, cdb({0xF0, 0x13}));
  // The length sent is cbSize, set to the whole 72-byte record above.
  EXPECT_EQ(only().length, 72u);
  EXPECT_EQ(info.support_bit, 1u);
}

TEST_F(AdapterFamily, OemSizeOutsideTheRecordIsRefusedUnsent) {
  start();
  // Zero, one more than the 72-byte info record, and the largest 16-bit value. All three calls
  // apply the same bounds before anything is sent.
  for (QX_U16 size : {QX_U16{0}, QX_U16{73}, QX_U16{0xFFFF}}) {
    SCOPED_TRACE(size);
    Adapter_OEM_Data d{};
    d.cbSize = size;
    Adapter_OEM_Info i{};
    i.cbSize = size;
    EXPECT_EQ(QX_Adapter_Set_OEM_Data(0, &d), QX_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QX_Adapter_Get_OEM_Data(0, &d), QX_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QX_Adapter_Get_OEM_Info(0, &i), QX_STATUS_INVALID_PARAMETER);
  }
  EXPECT_TRUE(m.adapter(0).commandLog().empty());
}

TEST_F(AdapterFamily, Sensor) {
  Adapter_Sensor_Data s{};
  // This part has to run before start(), which initialises the library.
  qx::setCurrentAdapterManagement(nullptr);  // as loaded: never initialised
  EXPECT_EQ(QX_Adapter_Get_SensorData(0, &s), QX_STATUS_NO_MEMORY) << "before initialisation";
  AdapterDescription d;
  d.temperature = 47;
  start(1, d);
  // A null record gives the same status as a library that is not initialised.
  EXPECT_EQ(QX_Adapter_Get_SensorData(0, nullptr), QX_STATUS_NO_MEMORY);
  ASSERT_EQ(QX_Adapter_Get_SensorData(0, &s), 0);
  EXPECT_EQ(s.temperature1, 47);
  // Exactly one command in the log also proves that the call with the null record sent nothing.
  EXPECT_EQ(only().cdb, cdb({0xF0, 0x12}));
  EXPECT_EQ(only().length, 128u);
  // The description changes under a running library. The sentinel in place of a temperature must
  // come back as "not supported" and not as a reading of that value.
  d.temperature = QX_SENSOR_NONE;
  m.adapter(0).setDescription(d);
  EXPECT_EQ(QX_Adapter_Get_SensorData(0, &s), QX_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(QX_Adapter_Get_SensorData(5, &s), QX_STATUS_NO_ADAPTER) << "the null adapter";
}

// Bracketed operations a rescan refuses return their preset and send nothing.
TEST_F(AdapterFamily, BracketedCallsDuringARescanReturnTheirPreset) {
  // An adapter that keeps its own settings: the rescan restores nothing from the host.
  AdapterDescription own;
  own.advancedFeatures |= QX_ADV_OWN_SETTINGS;
  start(1, own);
  // One bracketed call and the status it must return when the gate refuses it. Get_OEM_Info has a
  // preset of its own, so the status cannot be one constant for all.
  struct Case {
    const char* what;
    std::function<QX_U8()> call;
    QX_U8 preset;
  };
  Adapter_Config_V2 config = someConfig();
  Adapter_Register_Value reg{};
  Adapter_OEM_Data oem{};
  // A size within the record, here and for oemInfo, so that the refusal comes from the gate and
  // not from the size check, which answers QX_STATUS_INVALID_PARAMETER.
  oem.cbSize = 8;
  Adapter_OEM_Info oemInfo{};
  oemInfo.cbSize = 8;
  QX_U8 count = 9;
  const std::vector<Case> cases = {
      {"SetConfig", [&] { return QX_Adapter_SetConfig(0, &config); }, QX_STATUS_NOT_PERFORMED},
      {"GetConfig", [&] { return QX_Adapter_GetConfig(0, &count, &config); }, QX_STATUS_NOT_PERFORMED},
      {"Write_Register", [&] { return QX_Adapter_Write_Register(0, 1, 2, &reg); }, QX_STATUS_NOT_PERFORMED},
      {"Set_OEM_Data", [&] { return QX_Adapter_Set_OEM_Data(0, &oem); }, QX_STATUS_NOT_PERFORMED},
      {"Get_OEM_Data", [&] { return QX_Adapter_Get_OEM_Data(0, &oem); }, QX_STATUS_NOT_PERFORMED},
      {"Get_OEM_Info", [&] { return QX_Adapter_Get_OEM_Info(0, &oemInfo); }, QX_STATUS_NOT_SUPPORTED},
  };
  std::vector<QX_U8> results;
  // The hook runs in the middle of the rescan, the one moment when the gate is known to be held.
  qx::lifecycleHooks().DeviceListMNT_destructor = [&] {
    // Another thread calls while the rescan holds the gate.
    std::thread([&] {
      // The join makes the rescan wait for this thread, so the results need no lock. A call that
      // waited for the gate instead of being refused would hang here, since the rescan cannot go
      // on until the thread ends.
      for (const Case& c : cases) results.push_back(c.call());
    }).join();
  };
  ASSERT_EQ(QX_API_RescanAdapter(), 0);
  // Fails if the hook did not run exactly once, and guards the indexing in the next loop.
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], cases[i].preset) << cases[i].what;
  // The count started at 9: a refused GetConfig still resets it.
  EXPECT_EQ(count, 0) << "GetConfig";
  for (const auto& c : m.adapter(0).commandLog()) {
    if (c.cdb[0] == QX_CDB_COMMON) continue;  // the rescanned adapter is told the host time
    // The cases use other values in byte 1, so any of them that reached the wire would show here.
    EXPECT_EQ(c.cdb[1], 0x01) << "only the rescan's information read";
  }
}

}  // namespace
}  // namespace family_adapter_test

namespace family_adapter_test {
namespace {

// Every operation behind a feature bit (or the alarm flag): with it clear, 19 and nothing on the wire.
TEST_F(AdapterFamily, FeatureBitClearIsNotSupportedAndNothingSent) {
  Adapter_Register_Value reg{};
  Adapter_OEM_Data oem{};
  // Valid sizes here and below, so that a size check cannot answer in place of the feature check.
  oem.cbSize = sizeof oem;
  Adapter_OEM_Info oemInfo{};
  oemInfo.cbSize = sizeof oemInfo;
  BBU_Info bbu;
  // clear edits the description before the adapter is added, so the library meets the missing
  // feature when it initialises; call is the operation that must then be refused.
  struct Case {
    const char* what;
    std::function<void(AdapterDescription&)> clear;
    std::function<QX_U8()> call;
  };
  // The inner lambda captures the bit by value, because it is called long after clearBit has
  // returned.
  auto clearBit = [](QX_U32 bit) { return [bit](AdapterDescription& d) { d.advancedFeatures &= ~bit; }; };
  const std::vector<Case> cases = {
      {"Mute", [](AdapterDescription& d) { d.alarmSupport = 0; }, [] { return QX_AdapterMute(0); }},
      {"Read_Register", clearBit(QX_ADV_REGISTER), [&] { return QX_Adapter_Read_Register(0, 1, 2, &reg); }},
      {"Write_Register", clearBit(QX_ADV_REGISTER), [&] { return QX_Adapter_Write_Register(0, 1, 2, &reg); }},
      {"Set_OEM_Data", clearBit(QX_ADV_OEM_DATA), [&] { return QX_Adapter_Set_OEM_Data(0, &oem); }},
      {"Get_OEM_Data", clearBit(QX_ADV_OEM_DATA), [&] { return QX_Adapter_Get_OEM_Data(0, &oem); }},
      {"Get_OEM_Info", clearBit(QX_ADV_OEM_DATA), [&] { return QX_Adapter_Get_OEM_Info(0, &oemInfo); }},
      {"BBU_GetInfo", clearBit(QX_ADV_BBU), [&] { return QX_BBU_GetInfo(0, &bbu); }},
      {"BBU_SetThreshold", clearBit(QX_ADV_BBU), [] { return QX_BBU_SetThreshold(0, 1, 1, 2); }},
      {"BBU_ChangePower", clearBit(QX_ADV_BBU), [] { return QX_BBU_ChangePower(0, 1); }},
      {"BBU_SetStatus", clearBit(QX_ADV_BBU), [] { return QX_BBU_SetStatus(0, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case keeps one case's cleared bit from reaching the next; it lives
    // until the end of the pass.
    qxtest::EmulatedMachine machine;
    AdapterDescription d;
    c.clear(d);
    qxsim::Adapter& a = machine.addAdapter(NodeKind::Character, d);
    ASSERT_EQ(QX_API_Initialize(), 0);
    a.clearCommandLog();
    // Filled again for each case. The check on bbu.status matters for BBU_GetInfo, the one call
    // here that is given the record.
    std::memset(&bbu, 0xEE, sizeof bbu);
    EXPECT_EQ(c.call(), QX_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(a.commandLog().empty());
    EXPECT_EQ(bbu.status, 0xEEEEEEEEu) << "the record is untouched";
    // Runs while the machine still exists, and lets the next pass initialise the library with a
    // different adapter.
    QX_API_Finalize();
  }
}

}  // namespace
}  // namespace family_adapter_test
