// The emulated driver's own requests (identify and one command) and the
// controls tests rely on: errno sequences, removal, overrides, the hold gate.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <qxsim/machine.h>

#include "support/sim_records.h"

namespace sim_driver_test {
namespace {

using qxsim::Machine;
using qxsim::NodeKind;
using qxtest::cdbOf;
using qxtest::passThrough;

// Ties a node kind to the command and identify request codes its driver accepts, so that a test
// body can be written once and run over both nodes.
struct DriverPath {
  NodeKind kind;
  unsigned long command;
  unsigned long identify;
};
constexpr DriverPath kCharacter{NodeKind::Character, QX_IOCTL_CHAR_COMMAND, QX_IOCTL_CHAR_IDENTIFY};
constexpr DriverPath kVirtual{NodeKind::VirtualDevice, QX_IOCTL_VIRTUAL_COMMAND, QX_IOCTL_VIRTUAL_IDENTIFY};

// Every TEST_P below runs once per DriverPath. GoogleTest builds a new fixture for each run, so
// adapters, descriptors and logs never carry over from one test to the next.
class DriverRecord : public ::testing::TestWithParam<DriverPath> {
 protected:
  // Opens by device number and path together. The check is an EXPECT because ASSERT macros need a
  // function returning void; after a failed open the negative handle therefore still reaches the
  // caller.
  int openNode(qxsim::Adapter& a) {
    int h = m.open(a.node().device(), a.node().path());
    EXPECT_GE(h, 0);
    return h;
  }
  Machine m;
};

TEST_P(DriverRecord, IdentifyReportsTheVirtualDeviceId) {
  qxsim::AdapterDescription d;
  d.virtualDeviceId = 5;
  qxsim::Adapter& first = m.addAdapter(GetParam().kind);
  qxsim::Adapter& second = m.addAdapter(GetParam().kind, d);
  // The pairs hold pointers so that the loop works on the machine's own adapters. The first has a
  // default description and must report 0, the second the 5 set above.
  for (auto [adapter, want] : {std::pair{&first, 0u}, std::pair{&second, 5u}}) {
    // Seeded with a value neither adapter reports. With a seed of 0, the first adapter's expected
    // 0 would pass even if identify wrote nothing.
    QX_U32 id = 0xEEEEEEEE;
    auto r = qxtest::identifyRecord(&id);
    int h = openNode(*adapter);
    // A stale errno is planted because this ioctl is expected to reset it to 0 on success, where
    // an ordinary system call may leave the old value standing.
    errno = 99;
    EXPECT_EQ(m.ioctl(h, GetParam().identify, &r), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(id, want);
  }
  EXPECT_TRUE(first.commandLog().empty()) << "identify is the driver's, not a firmware command";
}

TEST_P(DriverRecord, CommandRunsWithItsDirectionAndTarget) {
  qxsim::Adapter& a = m.addAdapter(GetParam().kind);
  int h = openNode(a);
  const Adapter_Info want = a.info();

  Adapter_Info info;
  // The 0xAA fill makes the later memcmp meaningful: it matches only when the whole structure has
  // been overwritten by the reply.
  std::memset(&info, 0xAA, sizeof info);
  auto r = passThrough(cdbOf({0xF0, 0x01}), &info, sizeof info, QX_DATA_IN, 0);
  // Sense byte 0 carries the firmware status, while the ioctl result only tells whether the driver
  // took the request. Starting from 0x55, a 0 here must have been written by the command.
  r.Sense_Buffer[0] = 0x55;
  ASSERT_EQ(m.ioctl(h, GetParam().command, &r), 0);
  EXPECT_EQ(r.Sense_Buffer[0], 0);
  EXPECT_EQ(std::memcmp(&info, &want, sizeof info), 0);

  // A write command's buffer goes out and never comes back.
  QX_U8 out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The handler wipes the data it is given. The caller's out[7] must still be 8 afterwards, and
  // the log must still hold 1 to 8, so the logged bytes are those sent and not what the handler
  // left behind.
  a.registerCommand(0xF0, 0x40, [](qxsim::Adapter&, qxsim::Command& c) {
    std::memset(c.data, 0, c.length);
    return qxsim::kStatusSuccess;
  });
  r = passThrough(cdbOf({0xF0, 0x40, 0x09}), out, sizeof out, QX_DATA_OUT, 0);
  ASSERT_EQ(m.ioctl(h, GetParam().command, &r), 0);
  EXPECT_EQ(out[7], 8);

  // Entries stand in the order the commands ran. The read has no dataSent because nothing travels
  // to the firmware in that direction.
  auto log = a.commandLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].cdb, cdbOf({0xF0, 0x01}));
  EXPECT_EQ(log[0].direction, QX_DATA_IN);
  EXPECT_EQ(log[0].length, sizeof(Adapter_Info));
  EXPECT_EQ(log[0].via, GetParam().kind);
  EXPECT_EQ(log[0].targetId, 0);
  EXPECT_TRUE(log[0].dataSent.empty());
  EXPECT_EQ(log[1].cdb[2], 0x09);
  EXPECT_EQ(log[1].dataSent, std::vector<QX_U8>(out, out + 8));
  EXPECT_EQ(log[1].status, 0);
}

TEST_P(DriverRecord, FirmwareRefusalsComeBackInSenseByteZero) {
  qxsim::AdapterDescription d;
  d.virtualDeviceId = 3;
  qxsim::Adapter& a = m.addAdapter(GetParam().kind, d);
  int h = openNode(a);
  // The adapter's ID is 3, so the first two cases address it correctly and fail on the command
  // bytes, while the third sends a valid command to target 0. The ioctl itself succeeds in all
  // three.
  struct Case {
    const char* what;
    qxtest::Cdb cdb;
    QX_U8 target;
    QX_U8 status;
  } cases[] = {
      {"unknown sub-command", cdbOf({0xF0, 0x7E}), 3, qxsim::kStatusUnknownCommand},
      {"unknown group", cdbOf({0xE9, 0x01}), 3, qxsim::kStatusUnknownCommand},
      {"wrong TargetId", cdbOf({0xF0, 0x01}), 0, qxsim::kStatusWrongTarget},
  };
  for (const Case& c : cases) {
    Adapter_Info info;
    std::memset(&info, 0xAA, sizeof info);
    auto r = passThrough(c.cdb, &info, sizeof info, QX_DATA_IN, c.target);
    ASSERT_EQ(m.ioctl(h, GetParam().command, &r), 0) << c.what;
    EXPECT_EQ(r.Sense_Buffer[0], c.status) << c.what;
    // VenID still showing the 0xAA fill proves that the buffer was left alone, not filled with
    // zeros or partial data.
    EXPECT_EQ(info.VenID, 0xAAAA) << c.what << ": a refused command returns no data";
  }
}

TEST_P(DriverRecord, RecordOfTheOtherArchitectureIsRejected) {
  qxsim::Adapter& a = m.addAdapter(GetParam().kind);
  int h = openNode(a);
  Adapter_Info info;
  auto r = passThrough(cdbOf({0xF0, 0x01}), &info, sizeof info, QX_DATA_IN, 0);
  // Picks the record length belonging to the other pointer size: a 64-bit build sends the 32-bit
  // length and the reverse. The driver must refuse it before the firmware sees it, hence EINVAL
  // and an empty log.
  r.sptd.Length = sizeof(void*) == 8 ? QX_SPTD_LENGTH_32 : QX_SPTD_LENGTH_64;
  EXPECT_EQ(m.ioctl(h, GetParam().command, &r), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(a.commandLog().empty());
}

// The lambda supplies the last part of each test name. GoogleTest requires these suffixes to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, DriverRecord, ::testing::Values(kCharacter, kVirtual), [](const auto& p) {
  return p.param.kind == NodeKind::Character ? "Character" : "Virtual";
});

TEST(SimDriver, NodesAnswerOnlyTheirOwnRequests) {
  Machine m;
  struct Case {
    NodeKind kind;
    unsigned long request;
  } cases[] = {
      {NodeKind::Character, QX_IOCTL_VIRTUAL_COMMAND},  {NodeKind::Character, qxsim::kSgIo},
      {NodeKind::VirtualDevice, QX_IOCTL_CHAR_COMMAND}, {NodeKind::VirtualDevice, QX_IOCTL_CHAR_IDENTIFY},
      {NodeKind::Atapi, QX_IOCTL_CHAR_COMMAND},         {NodeKind::Atapi, QX_IOCTL_VIRTUAL_IDENTIFY},
  };
  // Each case gets an adapter of its own on the shared machine. The record stays a valid identify
  // record throughout, since the request code alone should decide the ENOTTY.
  for (const Case& c : cases) {
    qxsim::Adapter& a = m.addAdapter(c.kind);
    int h = m.open(a.node().device(), a.node().path());
    QX_U32 id = 0;
    auto r = qxtest::identifyRecord(&id);
    EXPECT_EQ(m.ioctl(h, c.request, &r), -1);
    EXPECT_EQ(errno, ENOTTY) << qxsim::toString(c.kind) << " request " << c.request;
  }
}

TEST(SimDriver, ErrnoSequencesAndAttemptCounts) {
  Machine m;
  qxsim::Adapter& a = m.addAdapter(NodeKind::Character);
  int h = m.open(a.node().device(), "/dev/qx1");
  // Folds the two-part result, a return value plus errno, into one number: 0 for success,
  // otherwise the errno. This lets the sequences below be compared directly.
  auto command = [&] {
    Adapter_Info info;
    auto r = passThrough(cdbOf({0xF0, 0x01}), &info, sizeof info, QX_DATA_IN, 0);
    int rc = m.ioctl(h, QX_IOCTL_CHAR_COMMAND, &r);
    return rc == 0 ? 0 : errno;
  };
  // Faults queue up in the order they are registered: one EINTR, then two EIO, then normal
  // service. That makes four attempts, of which one reaches the command log.
  a.failIoctl(EINTR, 1);
  a.failIoctl(EIO, 2);
  EXPECT_EQ(command(), EINTR);
  EXPECT_EQ(command(), EIO);
  EXPECT_EQ(command(), EIO);
  EXPECT_EQ(command(), 0);
  EXPECT_EQ(a.ioctlAttempts(), 4u);
  EXPECT_EQ(a.commandLog().size(), 1u) << "a failed ioctl never reaches the firmware";

  // A count of -1 repeats the fault without running out, so it lasts until clearIoctlFaults.
  a.failIoctl(EBADFD, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(command(), EBADFD);
  a.node().clearIoctlFaults();
  EXPECT_EQ(command(), 0);
  // Failed attempts count too: four from the first sequence, three with EBADFD and one after
  // clearing make 8. The count is kept per request code, so identify stays at 0.
  EXPECT_EQ(a.node().ioctlAttempts(QX_IOCTL_CHAR_COMMAND), 8u);
  EXPECT_EQ(a.node().ioctlAttempts(QX_IOCTL_CHAR_IDENTIFY), 0u);
}

TEST(SimDriver, RemovedDeviceFailsOpenAndOpenDescriptors) {
  Machine m;
  qxsim::Adapter& a = m.addAdapter(NodeKind::VirtualDevice);
  qxsim::Adapter& b = m.addAdapter(NodeKind::VirtualDevice);
  int h = m.open(a.node().device(), a.node().path());
  ASSERT_GE(h, 0);
  // The descriptor h is deliberately open across the removal. It then fails with ENODEV, can still
  // be closed, and gives EBADF once closed.
  a.remove();
  EXPECT_TRUE(a.removed());
  // Machine::open returns the negated error itself, whereas Machine::ioctl returns -1 and sets
  // errno. A removed device gives -ENOENT; a device number that never belonged to an adapter, as
  // at the end of this test, gives -ENXIO.
  EXPECT_EQ(m.open(a.node().device(), a.node().path()), -ENOENT);
  QX_U32 id = 0;
  auto r = qxtest::identifyRecord(&id);
  EXPECT_EQ(m.ioctl(h, QX_IOCTL_VIRTUAL_IDENTIFY, &r), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(m.close(h), 0);
  EXPECT_EQ(m.ioctl(h, QX_IOCTL_VIRTUAL_IDENTIFY, &r), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_GE(m.open(b.node().device(), b.node().path()), 0) << "the other device stays";
  EXPECT_EQ(m.open(makedev(21, 77), "/dev/sg77"), -ENXIO);
}

TEST(SimDriver, StatusOverridesOnceOrAlways) {
  Machine m;
  qxsim::Adapter& a = m.addAdapter(NodeKind::Character);
  Adapter_Info info;
  // Calls the adapter directly, without a descriptor or driver record, so the firmware status
  // comes back as the return value.
  auto run = [&] {
    return a.run(cdbOf({0xF0, 0x01}).data(), &info, sizeof info, QX_DATA_IN, NodeKind::Character);
  };
  // Without a Times argument the override is used up by one command: 7, then 0 again. With
  // Times::Always it stays until clearOverride.
  a.overrideStatus(0xF0, 0x01, 7);
  EXPECT_EQ(run(), 7);
  EXPECT_EQ(run(), 0);
  a.overrideStatus(0xF0, 0x01, 9, qxsim::Times::Always);
  EXPECT_EQ(run(), 9);
  EXPECT_EQ(run(), 9);
  a.clearOverride(0xF0, 0x01);
  EXPECT_EQ(run(), 0);
  // Overridden commands are counted like the others: two runs, two more under Always and one after
  // clearing give 5.
  EXPECT_EQ(a.commandCount(0xF0, 0x01), 5u);
}

TEST(SimDriver, HoldGateKeepsACommandInFlight) {
  Machine m;
  qxsim::Adapter& a = m.addAdapter(NodeKind::Character);
  // The gate must be set before the thread starts, or the command could run through before there
  // is anything to stop it.
  a.hold(0xF0, 0x01);
  Adapter_Info info;
  std::memset(&info, 0, sizeof info);
  std::thread caller([&] {
    a.run(cdbOf({0xF0, 0x01}).data(), &info, sizeof info, QX_DATA_IN, NodeKind::Character);
  });
  // Waits until the other thread has really reached the gate. Without this the held count and the
  // log order checked below would depend on thread scheduling.
  ASSERT_TRUE(a.waitUntilHeld(0xF0, 0x01));
  EXPECT_EQ(a.heldCount(0xF0, 0x01), 1u);
  // Other commands pass while one is held.
  QX_U8 buf[4];
  EXPECT_EQ(a.run(cdbOf({0xF0, 0x7F}).data(), buf, sizeof buf, QX_DATA_IN, NodeKind::Character),
            qxsim::kStatusUnknownCommand);
  auto log = a.commandLog();
  ASSERT_EQ(log.size(), 2u);
  // A command is logged when it starts and its status is filled in when it ends; -1 marks the time
  // between. The held command started first, so it is entry 0.
  EXPECT_EQ(log[0].status, -1) << "still in flight";
  // Release has to come before join, because the thread cannot finish while its command is held.
  // Only after the join may info be read, as the thread writes to it.
  a.release(0xF0, 0x01);
  caller.join();
  EXPECT_EQ(a.commandLog()[0].status, 0);
  EXPECT_EQ(info.MaxBufferSize, a.info().MaxBufferSize);
  EXPECT_EQ(a.heldCount(0xF0, 0x01), 0u);
}

// A bounded log keeps the newest entries; a command in flight whose entry was
// pushed out or cleared must not write its status into another entry.
TEST(SimDriver, BoundedCommandLog) {
  Machine m;
  qxsim::Adapter& a = m.addAdapter(NodeKind::Character);
  Adapter_Info info;
  QX_U8 buf[4];
  // Sends a sub-command the firmware does not know. It returns at once and leaves a log entry that
  // its sub-command byte and nonzero status make easy to recognise.
  auto unknown = [&](QX_U8 sub) {
    return a.run(cdbOf({0xF0, sub}).data(), buf, sizeof buf, QX_DATA_IN, NodeKind::Character);
  };
  a.setCommandLogLimit(2);
  // The held command loses its entry in two ways. In the first pass, held, 0x7E and 0x7F are three
  // entries against a limit of 2, so the oldest drops out; in the second the log is cleared by
  // hand.
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "log cleared" : "entry pushed out");
    // Empties the log left by the previous pass, so that the entries checked below come from this
    // one.
    a.clearCommandLog();
    a.hold(0xF0, 0x01);
    std::thread caller([&] {
      a.run(cdbOf({0xF0, 0x01}).data(), &info, sizeof info, QX_DATA_IN, NodeKind::Character);
    });
    ASSERT_TRUE(a.waitUntilHeld(0xF0, 0x01));
    if (clear) a.clearCommandLog();
    EXPECT_EQ(unknown(0x7E), qxsim::kStatusUnknownCommand);
    EXPECT_EQ(unknown(0x7F), qxsim::kStatusUnknownCommand);
    a.release(0xF0, 0x01);
    caller.join();
    auto log = a.commandLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].cdb[1], 0x7E);
    EXPECT_EQ(log[1].cdb[1], 0x7F);
    // The held command ends with another status than these two, so a late write into the wrong
    // entry would show up here.
    for (const auto& c : log) EXPECT_EQ(c.status, qxsim::kStatusUnknownCommand);
  }
  // A limit of 0 empties the log at once and keeps later commands out of it. commandCount follows
  // the log, so it gives 0 although the 0x7D command did run and return a status.
  a.setCommandLogLimit(0);
  EXPECT_TRUE(a.commandLog().empty()) << "trimmed to the new limit";
  EXPECT_EQ(unknown(0x7D), qxsim::kStatusUnknownCommand);
  EXPECT_EQ(a.commandCount(0xF0, 0x7D), 0u) << "nothing logged";
}

}  // namespace
}  // namespace sim_driver_test
