// The run's control channel (qxsim ctl) and the state --state keeps across
// runs, in-process: a machine, its server on a socket in the build's work
// directory, and state directories there.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <qxsim/adapter.h>
#include <qxsim/machine.h>

#include "control.h"
#include "run_state.h"
#include "support/test_names.h"

namespace run_control_test {
namespace {

namespace fs = std::filesystem;
using qxsim::AdapterDescription;
using qxsim::NodeKind;
using qxsim::tools::applyControl;
using qxsim::tools::ControlAnswer;
using qxsim::tools::ControlServer;
using qxsim::tools::RunState;
using qxsim::tools::sendControl;

// A fresh directory of its own under the build's work directory.
fs::path workDir(const std::string& name) {
  // What an earlier run left under the same name is deleted first, and remove_all accepts a
  // directory that does not exist. Two tests must therefore not share a name.
  const fs::path dir = fs::path(QX_CONTROL_WORK) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails with a readable difference instead of an exception.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two adapters: 0 keeps its own settings, 1's host keeps them; each has disks "A0", "A1" (adapter 0)
// and "B0" (adapter 1).
void build(qxsim::Machine& m, const std::string& serial0 = "QXOWN0000000001") {
  AdapterDescription own;
  own.serial = serial0;
  // Or-ed in so that the other feature bits of a default description stay as they are. This bit is
  // the only difference in features between the two adapters, and the tests of kept configurations
  // rest on it.
  own.advancedFeatures |= QX_ADV_OWN_SETTINGS;
  AdapterDescription host;
  host.serial = "QXHOST000000002";
  qxsim::Adapter& a = m.addAdapter(NodeKind::Character, own);
  qxsim::Adapter& b = m.addAdapter(NodeKind::Character, host);
  auto disk = [](uint16_t id, const std::string& serial) {
    qxsim::Disk d;
    d.id = id;
    // The disk's number doubles as its phy, so two disks of one adapter never claim the same one.
    d.link.parentPhys = {static_cast<uint8_t>(id)};
    d.sectors = 1 << 20;
    d.serial = serial;
    return d;
  };
  a.storage().addDisk(disk(0, "A0"));
  a.storage().addDisk(disk(1, "A1"));
  b.storage().addDisk(disk(0, "B0"));
  // Power comes on only after the disks are attached, so each adapter starts with its disks
  // already present.
  for (size_t i = 0; i < m.adapterCount(); ++i) m.adapter(i).powerOn();
}

// Reads the rate straight from the firmware's state, past the library and the control channel, so
// a test sees what the adapter itself holds. setRebuildRate writes the same field.
uint8_t rebuildRate(qxsim::Adapter& a) {
  return a.withFirmware([](qxsim::FirmwareState& f) { return f.config.RebuildRate; });
}
void setRebuildRate(qxsim::Adapter& a, uint8_t rate) {
  a.withFirmware([rate](qxsim::FirmwareState& f) { f.config.RebuildRate = rate; });
}

// One request and its exact answer. The text is compared whole: on success it names the adapter or
// disk concerned, on refusal it gives the reason.
struct RequestCase {
  std::string what;
  std::vector<std::vector<std::string>> before;  // applied first, each must be done
  std::vector<std::string> request;
  bool ok;
  std::string text;
};

class ControlRequests : public ::testing::TestWithParam<RequestCase> {};

// Each case builds its own machine, so a disk unplugged in one case is still plugged in for the
// next. The requests go directly to applyControl, without a socket.
TEST_P(ControlRequests, AnswerDoneOrTheReason) {
  const RequestCase& c = GetParam();
  qxsim::Machine m;
  build(m);
  // A preparation step that fails ends the case here, since the answer to the request proper would
  // then mean nothing.
  for (const auto& r : c.before) ASSERT_TRUE(applyControl(m, r).ok) << r[0];
  const ControlAnswer a = applyControl(m, c.request);
  EXPECT_EQ(a.ok, c.ok);
  EXPECT_EQ(a.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ControlRequests,
    ::testing::Values(
        RequestCase{"power cycle", {}, {"power-cycle", "1"}, true, "adapter 1"},
        RequestCase{"power cycle of no adapter",
                    {},
                    {"power-cycle", "2"},
                    false,
                    "there is no adapter 2 (the scenario has 2)"},
        RequestCase{"power cycle of any", {}, {"power-cycle", "any"}, false, "power-cycle needs one adapter"},
        RequestCase{
            "power cycle of a word", {}, {"power-cycle", "x1"}, false, "the adapter is a number, not \"x1\""},
        RequestCase{"power cycle without adapter",
                    {},
                    {"power-cycle"},
                    false,
                    "power-cycle takes one adapter number"},
        RequestCase{"unplug on any adapter", {}, {"unplug", "any", "B0"}, true, "adapter 1 disk 0"},
        RequestCase{"unplug on the wrong adapter",
                    {},
                    {"unplug", "0", "B0"},
                    false,
                    "no disk with serial number \"B0\" is plugged in"},
        RequestCase{"unplug twice",
                    {{"unplug", "any", "A1"}},
                    {"unplug", "any", "A1"},
                    false,
                    "no disk with serial number \"A1\" is plugged in"},
        RequestCase{"plug back under a new id",
                    {{"unplug", "any", "A0"}},
                    {"plug", "any", "A0"},
                    true,
                    "adapter 0 disk 2"},
        RequestCase{"plug a disk never unplugged",
                    {},
                    {"plug", "any", "A0"},
                    false,
                    "no disk with serial number \"A0\" is unplugged"},
        RequestCase{"plug without serial",
                    {},
                    {"plug", "any"},
                    false,
                    "plug takes an adapter (or any) and a serial number"},
        RequestCase{
            "raise at once", {}, {"raise", "1", "3", "0", "0", "6"}, true, "adapter 1 raises 3 events"},
        RequestCase{"raise paced outside a run",
                    {},
                    {"raise", "0", "3", "10", "0", "6"},
                    false,
                    "a paced raise needs a run"},
        RequestCase{
            "raise on any", {}, {"raise", "any", "3", "0", "0", "6"}, false, "raise needs one adapter"},
        RequestCase{"raise a class out of range",
                    {},
                    {"raise", "0", "3", "0", "65536", "6"},
                    false,
                    "raise takes a count and a rate up to 1000000 and a class and code below 65536"},
        RequestCase{"raise without a code",
                    {},
                    {"raise", "0", "3", "0", "0"},
                    false,
                    "raise takes an adapter, a count, a rate, a class and a code"},
        RequestCase{"commands of no adapter",
                    {},
                    {"commands", "5"},
                    false,
                    "there is no adapter 5 (the scenario has 2)"},
        RequestCase{"commands with another word",
                    {},
                    {"commands", "0", "reset"},
                    false,
                    "commands takes an adapter (or any) and, to clear the count, \"clear\""},
        RequestCase{"unknown request", {}, {"reboot", "0"}, false, "unknown request reboot"},
        RequestCase{"empty request", {}, {}, false, "an empty request"}),
    qxtest::NamedByWhat{});

TEST(ControlChannel, ServesRequestsOnAPrivateSocketAndRemovesIt) {
  const fs::path dir = workDir("channel");
  qxsim::Machine m;
  build(m);
  // A marker value that the power cycle below must wipe out. The test needs it to differ from the
  // rate an adapter is made with.
  setRebuildRate(m.adapter(1), 77);
  const std::string path = (dir / "control").string();
  std::string failed;
  {
    // The server lives only within this block, because the checks after it need its destructor to
    // have run.
    ControlServer server(m, path);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Two levels of failure are kept apart: an empty result means that no answer came, with the
    // reason in failed, while ok inside an answer tells whether the run carried the request out.
    auto answer = sendControl(path, {"power-cycle", "1"}, failed);
    ASSERT_TRUE(answer) << failed;
    EXPECT_TRUE(answer->ok);
    EXPECT_NE(rebuildRate(m.adapter(1)), 77) << "the host-kept adapter forgot its configuration";
    answer = sendControl(path, {"unplug", "any", "A1"}, failed);
    ASSERT_TRUE(answer) << failed;
    EXPECT_EQ(answer->text, "adapter 0 disk 1");
    EXPECT_FALSE(m.adapter(0).storage().disk(1));
    answer = sendControl(path, {"plug", "0", "A1"}, failed);
    ASSERT_TRUE(answer) << failed;
    // A1 was disk 1 and comes back as 2, the same rule as in the request table, here seen through
    // the socket.
    EXPECT_EQ(answer->text, "adapter 0 disk 2");

    // A request whose last word has no end is refused, and the server goes on serving.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The client is written by hand from here because the malformed bytes have to go out exactly
    // as given.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte copies the terminating zero. The path has to fit into sun_path, which is
    // short, so the work directory must not be nested too deeply.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The escape \000 takes three octal digits, so the literal is "power-cycle", a zero byte and
    // then the character 1: 11 + 1 + 1 = 13 bytes. The literal's own closing zero is left out of
    // the count, which leaves the last word without its end.
    ASSERT_EQ(::write(fd, "power-cycle\0001", 13), 13);
    ::shutdown(fd, SHUT_WR);
    char reply[128] = {};
    const ssize_t n = ::read(fd, reply, sizeof reply - 1);
    ::close(fd);
    // The answer has the outcome on its first line and the text after it. A failed read gives -1,
    // which is turned into an empty string here instead of a huge length.
    EXPECT_EQ(std::string(reply, n > 0 ? static_cast<size_t>(n) : 0),
              "error\na request whose last word does not end");
    answer = sendControl(path, {"power-cycle", "0"}, failed);
    ASSERT_TRUE(answer) << failed;
    EXPECT_TRUE(answer->ok);
  }
  EXPECT_FALSE(fs::exists(path)) << "the socket goes with its server";
  // With the server gone there is no answer at all, so the result is empty and the reason names
  // the path that was tried.
  EXPECT_FALSE(sendControl(path, {"power-cycle", "0"}, failed));
  EXPECT_NE(failed.find("cannot reach the run at " + path), std::string::npos) << failed;
}

// A series raised at once or paced: numbered in P0, counted in P1, each event once and in order; and the
// commands an adapter answered, counted by kind and cleared on request.
TEST(ControlChannel, RaisesNumberedSeriesAndCountsCommands) {
  const fs::path dir = workDir("raise");
  qxsim::Machine m;
  build(m);
  std::vector<DriverEvent_V2> seen;
  auto drainAll = [&](qxsim::Adapter& a) {
    for (auto batch = a.events().drain(); !batch.empty(); batch = a.events().drain())
      seen.insert(seen.end(), batch.begin(), batch.end());
  };
  drainAll(m.adapter(0));  // the power-on report
  seen.clear();
  ASSERT_TRUE(applyControl(m, {"raise", "0", "4", "0", "1", "2"}).ok);
  {
    const std::string path = (dir / "control").string();
    ControlServer server(m, path);
    std::string failed;
    const auto answer = sendControl(path, {"raise", "0", "5", "1000", "1", "3"}, failed);
    ASSERT_TRUE(answer && answer->ok) << failed;
    // The series goes on after the answer, a thousand a second.
    while (m.adapter(0).events().pending() < 9) std::this_thread::yield();
  }
  drainAll(m.adapter(0));
  std::vector<std::array<uint32_t, 4>> series;  // EventID, P0, P1, severity
  for (const DriverEvent_V2& r : seen) {
    DriverEvent e;
    std::memcpy(&e, &r, sizeof e);
    series.push_back({e.EventID, e.Params[0], e.Params[1], e.Severity});
  }
  ASSERT_EQ(series.size(), 9u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(series[i], (std::array<uint32_t, 4>{0x10002u, i, 4, 6}));
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(series[4 + i], (std::array<uint32_t, 4>{0x10003u, i, 5, 6}));

  qxsim::Adapter& a = m.adapter(1);
  a.clearCommandLog();
  Adapter_Info info;
  const QX_U8 read[16] = {QX_CDB_ADAPTER, 0x01};
  for (int i = 0; i < 2; ++i) a.run(read, &info, sizeof info, QX_DATA_IN, NodeKind::Character);
  EXPECT_EQ(applyControl(m, {"commands", "1", "clear"}).text, "adapter 1 total 2\nadapter 1 F0 01 - 2\n");
  EXPECT_EQ(applyControl(m, {"commands", "1"}).text, "adapter 1 total 0\n");
}

// ---- --state ----

TEST(RunStateKeeps, TheSettingsFileAndTheOwnConfigurationsAcrossRuns) {
  const fs::path dir = workDir("state");
  const fs::path etc = dir / "etc";  // stands for the run's private /etc
  const std::string settings = (etc / "vorlinx/cli/qxcli.ini").string();
  const fs::path kept = dir / "kept";
  {
    qxsim::Machine m;
    build(m);
    RunState state(kept.string());
    // Must neither fail nor create a settings file when the state directory holds nothing.
    state.restore(m, settings);  // a first run: nothing kept yet
    EXPECT_FALSE(fs::exists(settings));
    fs::create_directories(fs::path(settings).parent_path());
    std::ofstream(settings) << "[CONTROLL-0]\nRebuildRate=40\n";
    // Mode 0640 is set explicitly so that the later check can tell a restored mode from one that a
    // newly created file happens to get.
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Both adapters get a changed rate, 41 and 42, but only the first may come back in the next
    // run.
    setRebuildRate(m.adapter(0), 41);
    setRebuildRate(m.adapter(1), 42);
    state.save(m, settings);
  }
  // Only the owner may enter the directory of kept state.
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(readFile(kept / "qxcli.ini"), "[CONTROLL-0]\nRebuildRate=40\n");
  // Removes the settings file together with its parent directories, so the next restore has to
  // create the whole path again.
  fs::remove_all(etc);
  {
    qxsim::Machine m;
    build(m);
    // Read before restore, so that it is the rate of a newly built adapter; comparing with it
    // afterwards shows that the 42 of the first run was not brought back.
    const uint8_t factory = rebuildRate(m.adapter(1));
    RunState state(kept.string());
    state.restore(m, settings);
    EXPECT_EQ(readFile(settings), "[CONTROLL-0]\nRebuildRate=40\n");
    struct stat st;
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its mode";
    EXPECT_EQ(rebuildRate(m.adapter(0)), 41) << "kept by the adapter that keeps its own settings";
    EXPECT_EQ(rebuildRate(m.adapter(1)), factory) << "the host's adapter starts as made";
    // The run removes the settings file: the next one starts without it.
    fs::remove(settings);
    // Saving while the settings file is missing has to delete the copy kept earlier, or the next
    // run would bring the removed file back.
    state.save(m, settings);
  }
  EXPECT_FALSE(fs::exists(kept / "qxcli.ini"));
  {
    // Another adapter in the first place (another serial number) does not take the kept configuration.
    qxsim::Machine m;
    // The kept rate of 41 belongs to serial number QXOWN0000000001. Adapter 0 now has another
    // serial number, so being in the same place is not enough to receive it.
    build(m, "QXOTHER00000001");
    const uint8_t factory = rebuildRate(m.adapter(0));
    RunState(kept.string()).restore(m, settings);
    EXPECT_EQ(rebuildRate(m.adapter(0)), factory);
    EXPECT_FALSE(fs::exists(settings));
  }
}

TEST(RunStateKeeps, RefusesAnAdaptersFileItDidNotWrite) {
  const fs::path kept = workDir("state-bad");
  // Each text gets one step further than the one before: no JSON at all, adapters as an object
  // instead of a list, an entry without a configuration, and a configuration of just "00".
  const std::vector<std::string> bad = {
      "not json",
      R"({"adapters": {}})",
      R"({"adapters": [{"adapter": 0, "serial": "X"}]})",
      R"({"adapters": [{"adapter": 0, "serial": "X", "config": "00"}]})",
  };
  for (const std::string& text : bad) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // restore reads it, and truncation removes the previous case.
    std::ofstream(kept / "adapters.json", std::ios::trunc) << text;
    qxsim::Machine m;
    build(m);
    // The settings path names a file that does not exist, which restore accepts on a first run, so
    // the exception has to come from the adapters file.
    EXPECT_THROW(RunState(kept.string()).restore(m, (kept / "none.ini").string()), std::runtime_error)
        << text;
  }
}

}  // namespace
}  // namespace run_control_test
