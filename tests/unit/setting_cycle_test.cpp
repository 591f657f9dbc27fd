// Host-kept settings across the events that make an adapter forget them: a
// power cycle between two starts of the library, and a disk unplugged and
// plugged in again under a new ID.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "function/setting/diskSetting.h"
#include "helpers/multiprocess.h"
#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace setting_cycle_test {
namespace {

// The two kinds of adapter reach the same rate after a power cycle by opposite routes: one is sent
// the stored value, the other never lost it.
struct CycleCase {
  const char* what;
  QX_U32 advanced;  // added to the adapter's AdvancedFeatures
  bool restored;    // the library sends the stored configuration at the next start
};

const CycleCase kCycles[] = {
    {"host kept settings come back", 0, true},
    {"an adapter keeping its own is left alone", QX_ADV_OWN_SETTINGS, false},
};

class SettingCycle : public qxtest::StorageTest {
 protected:
  // The serial is what ties a disk to its settings, so it stays the same while the ID may change.
  static qxsim::Disk named(QX_U16 id, const std::string& serial) {
    qxsim::Disk d = disk(id, 1ull << 24);
    d.serial = serial;
    return d;
  }
  qx::PDSettingFunctionModule* module() { return qx::PDSettingManagement_getInstance(adapter(0)); }
  void pausePatrol() {
    ASSERT_NE(module(), nullptr);
    // The wait after the pause lets a pass already under way finish, so that later passes are
    // those the test runs itself.
    module()->m_Thread->pause();
    module()->m_Thread->waitForPeriods(1);
  }
  // The write cache changes sent: (disk ID, CDB byte 4).
  std::vector<std::array<unsigned, 2>> cacheWrites() {
    std::vector<std::array<unsigned, 2>> out;
    for (const auto& c : a().commandLog())
      if (c.cdb[0] == QX_CDB_PD && c.cdb[1] == 0x04)
        out.push_back({unsigned(c.cdb[2] | c.cdb[3] << 8), c.cdb[4]});
    return out;
  }
  std::vector<Adapter_Config_V2> configsSent() {
    std::vector<Adapter_Config_V2> out;
    for (const auto& c : a().commandLog()) {
      if (c.cdb[0] != QX_CDB_ADAPTER || c.cdb[1] != 0x03 || c.dataSent.size() < sizeof(Adapter_Config_V2))
        continue;
      Adapter_Config_V2 r;
      std::memcpy(&r, c.dataSent.data(), sizeof r);
      out.push_back(r);
    }
    return out;
  }
};

class AdapterPowerCycle : public SettingCycle, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(AdapterPowerCycle, RebuildRateSetBeforeTheCycleIsSentAtTheNextStart) {
  qxsim::AdapterDescription d;
  d.features = 0x01;
  d.advancedFeatures |= GetParam().advanced;
  add(d);
  start();
  Adapter_Config_V2 config{};
  QX_U8 count = 0;
  ASSERT_EQ(QX_Adapter_GetConfig(0, &count, &config), 0);
  const QX_U8 factory = config.RebuildRate;
  // If the adapter started out at 40, a lost setting and a restored one would look the same.
  ASSERT_NE(factory, 40);
  config.RebuildRate = 40;
  ASSERT_EQ(QX_Adapter_SetConfig(0, &config), 0);
  // The library is shut down before the cycle, so the next start has only the settings file to
  // take the rate from.
  ASSERT_EQ(QX_API_Finalize(), 0);

  a().powerCycle();
  const QX_U8 afterCycle = a().withFirmware([](qxsim::FirmwareState& f) { return f.config.RebuildRate; });
  // This checks the premise of each case before the library runs again: the first adapter is back
  // at its factory rate, the second still has 40.
  EXPECT_EQ(afterCycle, GetParam().restored ? factory : 40) << "what the adapter itself kept";
  // The change made above was sent with the same command and would otherwise be counted as a
  // restore.
  a().clearCommandLog();
  ASSERT_EQ(QX_API_Initialize(), 0);
  const auto sent = configsSent();
  if (GetParam().restored) {
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].RebuildRate, 40);
  } else {
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(a().commandCount(QX_CDB_ADAPTER, 0x02), 0u);
  }
  ASSERT_EQ(QX_Adapter_GetConfig(0, &count, &config), 0);
  EXPECT_EQ(config.RebuildRate, 40);
}

INSTANTIATE_TEST_SUITE_P(Adapters, AdapterPowerCycle, ::testing::ValuesIn(kCycles), qxtest::NamedByWhat{});

TEST_F(SettingCycle, DiskCacheSwitchedOffComesBackAfterAPowerCycle) {
  add();
  storage().addDisk(named(1, "CYCLED"));
  storage().addDisk(named(2, "UNTOUCHED"));
  start();
  HD_CONFIG off{};
  // The record carries the speed along with the cache switch, so the speed is filled in while
  // WriteCacheOn stays 0 from the initialisation.
  off.DriveSpeed = 3;
  ASSERT_EQ(QX_PD_SetConfig(0, 1, &off), 0);
  ASSERT_EQ(QX_API_Finalize(), 0);

  a().powerCycle();
  ASSERT_TRUE(storage().disk(1)->writeCache) << "the drive's default after the cycle";
  a().clearCommandLog();
  ASSERT_EQ(QX_API_Initialize(), 0);
  // Disk 2 already has the value recorded for it, so one command, with 0 for disk 1, is expected.
  EXPECT_EQ(cacheWrites(), (std::vector<std::array<unsigned, 2>>{{1, 0}}));
  EXPECT_FALSE(storage().disk(1)->writeCache);
  EXPECT_TRUE(storage().disk(2)->writeCache);
}

TEST_F(SettingCycle, DiskPluggedBackUnderANewIdGetsItsCacheFromOnePass) {
  add();
  storage().addDisk(named(1, "WANDERER"));
  storage().addDisk(named(2, "HOMEBODY"));
  a().powerOn();
  start();
  pausePatrol();
  HD_CONFIG off{};
  off.DriveSpeed = 3;
  ASSERT_EQ(QX_PD_SetConfig(0, 1, &off), 0);
  // This pass saves the change and leaves the entry idle, so a later command comes from the replug
  // and not from unfinished work.
  qx::DiskStatusPatrol(module());

  ASSERT_TRUE(a().unplugDisk("WANDERER"));
  const std::optional<uint16_t> id = a().plugDisk("WANDERER");
  ASSERT_TRUE(id);
  // The new ID has to differ, or an entry found by its old ID would pass for one recognised by its
  // serial.
  ASSERT_NE(*id, 1);
  ASSERT_TRUE(storage().disk(*id)->writeCache);
  // Fetching the events is what marks the entry for the patrol; a pass over an idle table would
  // leave the disk as it is.
  ASSERT_EQ(QX_EVT_FlushEvent(0), 0);
  a().clearCommandLog();
  qx::DiskStatusPatrol(module());
  EXPECT_EQ(cacheWrites(), (std::vector<std::array<unsigned, 2>>{{*id, 0}}));
  EXPECT_FALSE(storage().disk(*id)->writeCache);

  HD_CONFIG shown{};
  // The buffer is request and reply in one: the header asks for one disk by ID, and its record is
  // read from just behind the header.
  std::vector<QX_U8> request(sizeof(RequestHeader) + sizeof(HD_CONFIG));
  RequestHeader h{};
  h.requestType = QX_REQUEST_BY_ID;
  h.startingIndexOrId = *id;
  h.numRequested = 1;
  std::memcpy(request.data(), &h, sizeof h);
  ASSERT_EQ(QX_PD_GetConfig(0, reinterpret_cast<Info_Request*>(request.data())), 0);
  std::memcpy(&shown, request.data() + sizeof h, sizeof shown);
  EXPECT_EQ(shown.WriteCacheOn, 0);
}

// The fetching process is not the patrolling one; the table they share carries the plug across.
TEST(SettingCycleShared, PlugFetchedElsewhereIsPutBackByThePatrol) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "threads started after a fork from a threaded process";
#endif
  qxtest::EmulatedMachine m;
  m.platform().makeDirectories("/tmp");
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character);
  qxsim::Disk d;
  d.id = 1;
  d.sectors = 1ull << 24;
  d.serial = "ROAMER";
  a.storage().addDisk(d);
  a.powerOn();
  // The devices are shared before the first child is started, so that parent and children act on
  // the same adapter and the same log.
  ASSERT_TRUE(m.platform().shareDevices());

  // The channels fix the order: ready when the change is saved, go once the other process has
  // fetched the plug, passed after the second pass, end to let the patroller shut down.
  qxtest::Channel ready, go, passed, end;
  qxtest::Child patroller([&] {
    // The children report through distinct exit codes, so the value returned by wait() tells which
    // step failed.
    if (QX_API_Initialize() != 0) return 20;
    qx::PDSettingFunctionModule* module =
        qx::PDSettingManagement_getInstance(qx::currentAdapterManagement()->getAdapter(0));
    if (!module || !module->m_Thread) return 21;
    // With its worker running, this process could do the restore before go arrives and the log is
    // cleared.
    module->m_Thread->pause();
    module->m_Thread->waitForPeriods(1);
    HD_CONFIG off{};
    off.DriveSpeed = 3;
    if (QX_PD_SetConfig(0, 1, &off) != 0) return 22;
    qx::DiskStatusPatrol(module);
    ready.put();
    if (go.get() < 0) return 23;
    qx::DiskStatusPatrol(module);
    passed.put();
    if (end.get() < 0) return 24;
    QX_API_Finalize();
    return 0;
  });
  // Unplugging earlier could take the disk away before its cache has been switched off and saved.
  ASSERT_EQ(ready.get(), 1);
  ASSERT_TRUE(a.unplugDisk("ROAMER"));
  const std::optional<uint16_t> id = a.plugDisk("ROAMER");
  ASSERT_TRUE(id);
  qxtest::Child fetcher([] {
    if (QX_API_Initialize() != 0) return 30;
    if (QX_EVT_FlushEvent(0) != 0) return 31;
    QX_API_Finalize();
    return 0;
  });
  EXPECT_EQ(fetcher.wait(), 0);
  bool fetchedByFetcher = false;
  for (const auto& c : a.commandLog())
    if (c.cdb[0] == QX_CDB_EVENT && c.pid == fetcher.pid()) fetchedByFetcher = true;
  EXPECT_TRUE(fetchedByFetcher) << "the plug reached the table through the other process";
  // The fetcher has ended and the patroller waits for go, so what is logged from here on belongs
  // to the second pass.
  a.clearCommandLog();
  go.put();
  EXPECT_EQ(passed.get(), 1);
  std::vector<std::array<unsigned, 2>> writes;
  for (const auto& c : a.commandLog())
    if (c.cdb[0] == QX_CDB_PD && c.cdb[1] == 0x04 && c.pid == patroller.pid())
      writes.push_back({unsigned(c.cdb[2] | c.cdb[3] << 8), c.cdb[4]});
  EXPECT_EQ(writes, (std::vector<std::array<unsigned, 2>>{{*id, 0}}));
  EXPECT_FALSE(a.storage().disk(*id)->writeCache);
  // The patroller is kept alive until the disk and the log have been checked, so its shutdown
  // cannot affect them.
  end.put();
  EXPECT_EQ(patroller.wait(), 0);
}

}  // namespace
}  // namespace setting_cycle_test
