// SSD diagnostics from two processes on one emulated machine (the
// platform's shared mode): the machine-wide lock keeps each diagnostic's
// three phases together on the disk's mailbox, and both succeed.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include <qxsim/ata_disk.h>

#include "helpers/multiprocess.h"
#include "support/emulated_machine.h"

namespace ssd_shared_test {
namespace {

using qxtest::Channel;
using qxtest::Child;

constexpr QX_U16 kSsd = 0x0102;
constexpr int kRuns = 6;

class SsdShared : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sharing process serves from its own threads, so it forks while they run; the children then
    // start the library's threads, which these sanitizers' runtimes do not support.
    GTEST_SKIP() << "threads started after a fork from a threaded process";
#endif
    m.platform().makeDirectories("/tmp");
    m.platform().timing().lockWaitMs = 20000;  // a waiter outlasts the other's whole diagnostic
    qxsim::AdapterDescription d;
    d.maxHDExt = 600;
    a = &m.addAdapter(qxsim::NodeKind::Character, d);
    qxsim::Disk ssd;
    ssd.id = kSsd;
    ssd.sectors = 500118192;
    ssd.ssdType = 1;
    a->storage().addDisk(ssd);
    // Each data phase takes a while, so the other process's phases would fall between them without the lock.
    a->setDelay(QX_CDB_SSD, 0x02, std::chrono::microseconds(2000));
    ASSERT_TRUE(m.platform().shareDevices());
  }
  void TearDown() override { QX_API_Finalize(); }

  qxtest::EmulatedMachine m;
  qxsim::Adapter* a = nullptr;
};

// A process that starts the library, waits for @go and runs kRuns diagnostics with a data phase.
std::unique_ptr<Child> diagnosing(Channel& ready, Channel& go, QX_U8 fill) {
  return std::make_unique<Child>([&ready, &go, fill] {
    if (QX_API_Initialize() != 0) return 20;
    ready.put();
    if (go.get() < 0) return 21;
    std::vector<QX_U8> buffer(QX_SSD_CONFIG_SIZE(1), 0);
    std::fill(buffer.begin() + 16, buffer.end() - 4, fill);  // the sector, after the record's header
    int failed = 0;
    for (int k = 0; k < kRuns; ++k) {
      QX_U8 done = 0xEE;
      if (QX_SSD_Diagnostic(0, kSsd, 0x10, 11, 0, 1, reinterpret_cast<PassThrough_Config_16*>(buffer.data()),
                            &done) != 0)
        ++failed;
    }
    QX_API_Finalize();
    return failed;
  });
}

TEST_F(SsdShared, TwoProcessesNeverInterleavePhases) {
  Channel ready, go;
  auto first = diagnosing(ready, go, 0x11);
  auto second = diagnosing(ready, go, 0x22);
  ASSERT_EQ(ready.get(), 1);
  ASSERT_EQ(ready.get(), 1);
  go.put();
  go.put();
  EXPECT_EQ(first->wait(), 0) << "diagnostics of the first process failed";
  EXPECT_EQ(second->wait(), 0) << "diagnostics of the second process failed";
  const auto box = qxsim::mailbox(*a, kSsd);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->phases.size(), 2u * kRuns * 3) << "command, data and status phase of every run";
  EXPECT_EQ(box->outOfOrder, 0u);
  // Both processes reached the one disk.
  std::set<pid_t> senders;
  for (const auto& c : a->commandLog())
    if (c.cdb[0] == QX_CDB_SSD) senders.insert(c.pid);
  EXPECT_EQ(senders, (std::set<pid_t>{first->pid(), second->pid()}));
}

}  // namespace
}  // namespace ssd_shared_test
