// qxcli events: the new events of each adapter with their message texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <qxsim/list_command.h>

#include "cli_fixture.h"
#include "event_sink.h"
#include "function/drvinstall/drvinstall.h"
#include "helpers/multiprocess.h"
#include "support/test_names.h"

namespace cli_event_test {
namespace {

using nlohmann::json;
using qxtest::Outcome;

// Runs the events command, once or following, against emulated adapters whose events the tests
// raise, and the spare usage command against emulated storage. CliEvents pins the time zone, and
// CliFollow adds a numbered sequence of events. Since run() returns only when the command ends,
// events that must arrive during a follow are raised from Recorder's onSend callback, which runs
// inside it. Parameterised fixtures put one test body through a table of options. The SIGTERM test
// runs the tool in a child process, which the signal can end without ending the tests.
class CliEvents : public qxtest::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    m.platform().makeDirectories("/tmp");
    // Printed times are local times, so the zone is fixed to get the same text on every host:
    // 1449219901 reads as 09:05:01 on 4 December 2015. tzset() makes the C library take up the
    // changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    CliTest::TearDown();
    // Undone here because the environment belongs to the whole process, and later tests would
    // otherwise run in UTC0.
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(CliEvents, JsonCarriesFieldsTimeMessageAndSense) {
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, {});
  a.events().setClock(1449219901);
  // The arguments run class, code, severity, device; the last list holds the sense bytes.
  a.events().raise(2, 0, 3, 3, {}, {0x70, 0x0B});
  a.events().raise(1, 4, 2, 0);
  const Outcome o = run({"--json", "events"});
  ASSERT_EQ(o.code, 0) << o.out;
  const json j = o.parsed();
  // Ends the test on a wrong size, before the elements are indexed through a const value, where a
  // missing index is undefined.
  ASSERT_EQ(j["result"]["events"].size(), 2u);
  const json& first = j["result"]["events"][0];
  EXPECT_EQ(first["adapter"], 0);
  EXPECT_EQ(first["time"], "Fri Dec  4 09:05:01 2015");
  EXPECT_EQ(first["severity"], 3);
  EXPECT_EQ(first["class"], 2);
  EXPECT_EQ(first["code"], 0);
  EXPECT_EQ(first["sequence"], 1);
  // The sense bytes follow the text directly as hex, each with a blank after it, so there is no
  // space before "70" and one at the end.
  EXPECT_EQ(first["message"], "Physical disk 3 is unplugged70 0B ");
  EXPECT_EQ(first["sense"], json::array({0x70, 0x0B}));
  EXPECT_EQ(j["result"]["events"][1]["message"], "Virtual Disk 0 is degraded");
}

// Without --follow a table is one line an event, as --follow prints them; --verbose gives every field.
TEST_F(CliEvents, TableIsOneLineAnEventAndVerboseTheBlocks) {
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, {});
  a.events().setClock(1449219901);
  a.events().raise(2, 0, 3, 3);
  a.events().raise(1, 4, 2, 0);
  const Outcome o = run({"events"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(
      o.out,
      "Fri Dec  4 09:05:01 2015  adapter 0  error  class 2 code 0  #1  Physical disk 3 is unplugged\n"
      "Fri Dec  4 09:05:01 2015  adapter 0  critical  class 1 code 4  #2  Virtual Disk 0 is degraded\n");
  // The run above already fetched events 1 and 2, so this one is number 3 and the only one the
  // verbose run can show.
  a.events().raise(9, 1, 4, 0);
  const Outcome verbose = run({"events", "--verbose"});
  ASSERT_EQ(verbose.code, 0) << verbose.err;
  EXPECT_NE(verbose.out.find("Event 3 of adapter 0\n"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("  Severity:        warning\n"), std::string::npos) << verbose.out;
  EXPECT_EQ(run({"events", "--follow", "--verbose"}).code, 1) << "--follow prints lines";
}

TEST_F(CliEvents, CountLimitsAndNothingNewReadsEmpty) {
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, {});
  // The codes run 0, 1, 2. With --count 2 the oldest two are shown, so the second shown has code
  // 1, "Battery not present".
  for (int i = 0; i < 3; ++i) a.events().raise(9, static_cast<QX_U16>(i), 4, 0);
  const Outcome o = run({"--json", "events", "--count", "2"});
  ASSERT_EQ(o.code, 0) << o.out;
  ASSERT_EQ(o.parsed()["result"]["events"].size(), 2u);
  EXPECT_EQ(o.parsed()["result"]["events"][1]["message"], "Battery not present");
  // The adapter's events were fetched by the first run; with no holder left the ring went with it.
  const Outcome again = run({"events"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "No new events.\n");
}

// More events than the ring holds come at once: the oldest are lost, and counted as lost.
TEST_F(CliEvents, EventsTheRingOverwroteAreCountedAsLost) {
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, {});
  // The device number serves as a serial number. Of 0 to 69 the ring keeps the last 64, so 0 to 5
  // are lost and 6 is the oldest left.
  for (int i = 0; i < 70; ++i) a.events().raise(9, 1, 4, static_cast<QX_U16>(i));
  const Outcome o = run({"--json", "events"});
  ASSERT_EQ(o.code, 0) << o.out;
  const json result = o.parsed()["result"];
  ASSERT_EQ(result["events"].size(), 64u);
  EXPECT_EQ(result["events"][0]["device"], 6) << "the oldest entry the ring still holds";
  EXPECT_EQ(result["lost"], json::array({{{"adapter", 0}, {"events", 6}}}));
  // The run above read the ring out, so 65 new events overflow it by exactly one.
  for (int i = 0; i < 65; ++i) a.events().raise(9, 1, 4, static_cast<QX_U16>(i));
  const Outcome table = run({"events"});
  ASSERT_EQ(table.code, 0) << table.err;
  // An empty line parts the table of losses from the event lines.
  EXPECT_NE(table.out.find("\n\nAdapter  Events lost\n0        1\n"), std::string::npos) << table.out;
  for (int i = 0; i < 3; ++i) a.events().raise(9, 1, 4, static_cast<QX_U16>(i));
  EXPECT_FALSE(run({"--json", "events"}).parsed()["result"].contains("lost")) << "nothing lost, nothing said";
}

TEST_F(CliEvents, AdapterThatDoesNotExistIsExitCode3) {
  m.addAdapter(qxsim::NodeKind::Character, {});
  EXPECT_EQ(run({"events", "5"}).code, 3);
  // The time limit keeps the test from hanging should the follow start after all.
  EXPECT_EQ(run({"events", "5", "--follow", "--timeout", "1"}).code, 3);
}

// What --syslog sent, in place of syslog(3); @onSend runs after each message is recorded.
class Recorder final : public qxcli::EventSink {
 public:
  // Comparable, so a test can check the whole list of messages, order included, in one
  // expectation.
  struct Sent {
    int level;
    std::string text;
    bool operator==(const Sent& o) const { return level == o.level && text == o.text; }
  };
  // Takes the sink's place for as long as the object lives and puts the former one back at the
  // end. Recorders that overlap must therefore be destroyed in reverse order, as local variables
  // are.
  Recorder() : before_(qxcli::setEventSink(this)) {}
  ~Recorder() override { qxcli::setEventSink(before_); }
  void open(const char* name, int value) override {
    ident = name;
    facility = value;
    ++opened;
  }
  void send(int level, const std::string& text) override {
    sent.push_back({level, text});
    // The message is already stored, so the callback sees 1 for the first one.
    if (onSend) onSend(sent.size());
  }
  void close() override { ++closed; }

  std::string ident;
  // No real facility: 0 would be LOG_KERN, so -1 shows that open() was never called.
  int facility = -1;
  int opened = 0, closed = 0;
  std::vector<Sent> sent;
  std::function<void(size_t)> onSend;

 private:
  // The sink in use before this one; borrowed, not owned.
  qxcli::EventSink* before_;
};

// Expects one JSON document a line. A line that is no JSON, an empty one included, throws and
// fails the test; the newline at the end adds no line.
std::vector<json> jsonLines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

class CliFollow : public CliEvents {
 protected:
  // Raises the event @n (1, 2, 3 ...) of a fixed sequence on @a.
  static void raiseNth(qxsim::Adapter& a, size_t n) {
    switch (n) {
      case 1:
        a.events().raise(2, 0, 3, 3);  // disk 3 unplugged
        break;
      case 2:
        a.events().raise(1, 4, 2, 0);  // VD 0 degraded
        break;
      // Takes every number from 3 on, so a callback that asks for event n + 1 after the last
      // expected message still gets a valid one.
      default:
        a.events().raise(9, 1, 4, 0);  // battery not present
        break;
    }
  }
};

// Events come while qxcli follows: each message it sends makes the adapter raise the next.
TEST_F(CliFollow, CountStopsAfterTheEventsAndSyslogGetsThemWithTheirLevels) {
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, {});
  a.events().setClock(1449219901);
  // The first event has to be there before the run: the callback raises the next one only after a
  // message was sent, so an empty start would never get going.
  raiseNth(a, 1);
  Recorder recorder;
  recorder.onSend = [&a](size_t n) { raiseNth(a, n + 1); };
  const Outcome o =
      run({"--json", "events", "--follow", "--count", "3", "--syslog", "--poll-interval-ms", "5"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const std::vector<json> lines = jsonLines(o.out);
  // Guards the fixed indexes below.
  ASSERT_EQ(lines.size(), 4u) << "three events, then the result\n" << o.out;
  EXPECT_EQ(lines[3]["result"]["follow"], (json{{"events", 3}, {"ended_by", "--count"}}));
  EXPECT_EQ(lines[3]["exit_code"], 0);
  EXPECT_EQ(lines[0]["schema"], "qxcli/2");
  EXPECT_EQ(lines[0]["command"], "events");
  EXPECT_EQ(lines[0]["event"]["message"], "Physical disk 3 is unplugged");
  EXPECT_EQ(lines[0]["event"]["time"], "Fri Dec  4 09:05:01 2015");
  EXPECT_EQ(lines[0]["event"]["sequence"], 1);
  EXPECT_EQ(lines[1]["event"]["message"], "Virtual Disk 0 is degraded");
  EXPECT_EQ(lines[2]["event"]["message"], "Battery not present");
  EXPECT_EQ(recorder.ident, "qxcli");
  EXPECT_EQ(recorder.facility, LOG_DAEMON);
  // Opened once for the whole follow, not once a message.
  EXPECT_EQ(recorder.opened, 1);
  EXPECT_EQ(recorder.closed, 1);
  // The severities go out unchanged as syslog levels, whose numbers agree: 2 is critical, 3 error
  // and 4 warning.
  const std::vector<Recorder::Sent> expected = {
      {3, "adapter 0: Physical disk 3 is unplugged"},
      {2, "adapter 0: Virtual Disk 0 is degraded"},
      {4, "adapter 0: Battery not present"},
  };
  EXPECT_EQ(recorder.sent, expected);
}

struct SyslogCase {
  const char* what;
  std::vector<std::string> options;
  int facility;
  std::vector<int> levels;
};

class CliSyslog : public CliFollow, public ::testing::WithParamInterface<SyslogCase> {};

TEST_P(CliSyslog, FacilityAndPriority) {
  const SyslogCase& c = GetParam();
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, {});
  // All three events wait before the run starts, and --count 3 ends it, so no callback is needed.
  for (size_t n = 1; n <= 3; ++n) raiseNth(a, n);
  Recorder recorder;
  std::vector<std::string> words = {"events",   "--follow",           "--count", "3",
                                    "--syslog", "--poll-interval-ms", "5"};
  // The case's options go after the common ones; an empty list tests the defaults.
  words.insert(words.end(), c.options.begin(), c.options.end());
  const Outcome o = run(words);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(recorder.facility, c.facility);
  std::vector<int> levels;
  for (const auto& s : recorder.sent) levels.push_back(s.level);
  EXPECT_EQ(levels, c.levels);
}

// Without --priority the levels follow the events, 3, 2, 4. With it all three messages get the
// same level: "err" is 3 and "debug" 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliSyslog,
    ::testing::Values(SyslogCase{"defaults", {}, LOG_DAEMON, {3, 2, 4}},
                      SyslogCase{"facility local3", {"--facility", "local3"}, LOG_LOCAL3, {3, 2, 4}},
                      SyslogCase{"priority by name", {"--priority", "err"}, LOG_DAEMON, {3, 3, 3}},
                      SyslogCase{"priority by number", {"--priority", "6"}, LOG_DAEMON, {6, 6, 6}},
                      SyslogCase{"both", {"--facility", "user", "--priority", "debug"}, LOG_USER, {7, 7, 7}}),
    qxtest::NamedByWhat());

struct UsageCase {
  const char* what;
  std::vector<std::string> words;
};

class CliFollowUsage : public CliEvents, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(CliFollowUsage, RefusedBeforeAnyEventIsRead) {
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, {});
  Recorder recorder;
  std::vector<std::string> words = {"events"};
  words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());
  // The --follow cases set neither --count nor --timeout and no event is raised, so a case wrongly
  // accepted would go on following instead of failing.
  const Outcome o = run(words);
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  // Counts commands that reached the adapter: the options are checked before it is asked for
  // events, and before the sink is opened.
  EXPECT_EQ(a.commandCount(0xF4, 0x00), 0u);
  EXPECT_EQ(recorder.opened, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliFollowUsage,
    ::testing::Values(UsageCase{"timeout without follow", {"--timeout", "3"}},
                      UsageCase{"syslog without follow", {"--syslog"}},
                      UsageCase{"priority without syslog", {"--follow", "--priority", "err"}},
                      UsageCase{"facility without syslog", {"--follow", "--facility", "user"}},
                      UsageCase{"unknown facility", {"--follow", "--syslog", "--facility", "kitchen"}},
                      UsageCase{"priority above 7", {"--follow", "--syslog", "--priority", "8"}},
                      UsageCase{"unknown priority", {"--follow", "--syslog", "--priority", "loud"}}),
    qxtest::NamedByWhat());

TEST_F(CliFollow, TimeoutEndsAQuietFollow) {
  m.addAdapter(qxsim::NodeKind::Character, {});
  Recorder recorder;
  // No event is raised, so the time limit of one second is what ends the run. That counts as
  // success, and the table form prints no closing summary.
  const Outcome o = run({"events", "--follow", "--timeout", "1", "--syslog", "--poll-interval-ms", "20"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  // The sink is opened and closed even when nothing is sent.
  EXPECT_EQ(recorder.opened, 1);
  EXPECT_EQ(recorder.closed, 1);
  EXPECT_TRUE(recorder.sent.empty());
}

TEST_F(CliFollow, TableLinesOnePerEvent) {
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, {});
  a.events().setClock(1449219901);
  raiseNth(a, 1);
  raiseNth(a, 2);
  // Both events are already waiting, so --count 2 ends the follow.
  const Outcome o = run({"events", "0", "--follow", "--count", "2", "--poll-interval-ms", "5"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(
      o.out,
      "Fri Dec  4 09:05:01 2015  adapter 0  error  class 2 code 0  #1  Physical disk 3 is unplugged\n"
      "Fri Dec  4 09:05:01 2015  adapter 0  critical  class 1 code 4  #2  Virtual Disk 0 is degraded\n");
}

// The program's own recorder for tests in other processes: a file of "<facility> <level> <text>" lines.
TEST_F(CliFollow, HiddenFileRecorderTakesThePlaceOfSyslog) {
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, {});
  raiseNth(a, 1);
  raiseNth(a, 3);
  // Installed only to show that it stays unused: the file recorder must win over the current sink.
  Recorder recorder;
  const std::string path = m.platform().root() + "/syslog.txt";
  const Outcome o = run({"events", "--follow", "--count", "2", "--syslog", "--facility", "local1",
                         "--syslog-file", path, "--poll-interval-ms", "5"});
  ASSERT_EQ(o.code, 0) << o.err;
  std::ifstream in(path);
  std::stringstream lines;
  lines << in.rdbuf();
  // The file holds the plain facility number, 17 for local1, not the shifted value of LOG_LOCAL1,
  // which is 17 << 3.
  EXPECT_EQ(lines.str(),
            "17 3 adapter 0: Physical disk 3 is unplugged\n17 4 adapter 0: Battery not present\n");
  EXPECT_EQ(recorder.opened, 0) << "syslog itself is not used";
  EXPECT_EQ(run({"events", "--syslog-file", path}).code, 1) << "it needs --follow";
}

// A rescan while following, and an adapter plugged in by it: the follow goes on and reads the new one too.
TEST_F(CliFollow, SurvivesRescanAndHotPlug) {
  qxsim::Adapter& first = m.addAdapter(qxsim::NodeKind::Character, {});
  raiseNth(first, 1);
  Recorder recorder;
  qxsim::Adapter* second = nullptr;
  recorder.onSend = [&](size_t n) {
    // The callback runs for every message, but the adapter is to be plugged in once, after the
    // first.
    if (n != 1) return;
    second = &m.addAdapter(qxsim::NodeKind::Character, {});
    // A failed ASSERT leaves the lambda, not the test; it compiles here because the lambda returns
    // nothing.
    ASSERT_EQ(QX_API_RescanAdapter(), 0);
    raiseNth(*second, 3);
    raiseNth(first, 2);
  };
  const Outcome o =
      run({"--json", "events", "--follow", "--count", "3", "--syslog", "--poll-interval-ms", "5"});
  ASSERT_EQ(o.code, 0) << o.err;
  std::vector<std::string> texts;
  for (const auto& s : recorder.sent) texts.push_back(s.text);
  // The order between the two adapters is not fixed, so the later texts are sorted. The first
  // stays in place, since it was sent before the others were raised.
  std::sort(texts.begin() + 1, texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"adapter 0: Physical disk 3 is unplugged",
                                             "adapter 0: Virtual Disk 0 is degraded",
                                             "adapter 1: Battery not present"}));
}

// SIGTERM while following ends the follow at once; the library is finalised and the exit code is 143.
TEST_F(CliFollow, SigtermEndsTheFollowWithItsCode) {
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, {});
  raiseNth(a, 1);
  qxtest::Channel received, finalised;
  qxtest::Child tool([&] {
    qx::LifecycleHooks& hooks = qx::lifecycleHooks();
    auto shmFinally = hooks.ShareMemoryManagement_finally;
    // The former hook still runs, and runs first, so the mark is put only after the library's own
    // step is done. The lambda keeps its own copy of that hook, because the field it came from is
    // overwritten here.
    hooks.ShareMemoryManagement_finally = [&finalised, shmFinally] {
      if (shmFinally) shmFinally();
      finalised.put();
    };
    Recorder recorder;
    // Tells the parent that the follow is really running; a signal sent earlier could hit the tool
    // while it is still starting.
    recorder.onSend = [&received](size_t) { received.put(); };
    // Neither --count nor --timeout is given, so the signal has to end it.
    return run({"events", "--follow", "--syslog"}).code;
  });
  ASSERT_EQ(received.get(), 1) << "the follow got its first event";
  tool.kill(SIGTERM);
  // 128 plus 15, the number of SIGTERM.
  EXPECT_EQ(tool.wait(), 143);
  // Read after wait(): the child has ended, so the mark was either put before its exit or never
  // will be.
  EXPECT_EQ(finalised.get(0), 1) << "the library was finalised before the exit";
}

class CliSpare : public qxtest::CliTest {};

// Disk 3 a global spare of 100 GiB, disk 5 a DG spare of 200 GiB, disk 2 a spare in use of 300 GiB.
TEST_F(CliSpare, UsageShowsSpareSizeInUseAndFreeSpares) {
  // Sectors in one GiB: 2^21 sectors of 512 bytes make 2^30 bytes.
  constexpr unsigned long long kGiB = 1ull << 21;
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, {});
  qxsim::Storage& s = a.storage();
  s.batch([&] {
    for (QX_U16 id : {0, 1, 2, 6}) {
      qxsim::Disk d;
      d.id = id;
      d.sectors = 300 * kGiB;
      s.addDisk(d);
    }
    qxsim::Disk d;
    d.id = 3;
    d.sectors = 100 * kGiB;
    s.addDisk(d);
    d.id = 5;
    d.sectors = 200 * kGiB;
    s.addDisk(d);
    qxsim::VdSpec v;
    v.raidMode = 0x01;
    // The disks named here were added above. This first VD takes disks 0 and 1 in group 0, the
    // second takes 2 and 6 in group 1.
    v.disks = {0, 1};
    v.dgId = 0;
    s.createVd(v);
    v.disks = {2, 6};
    v.dgId = 1;
    s.createVd(v);
    s.setDiskRole(3, qxsim::DiskRole::GlobalSpare);
    // The last argument is the disk group the spare serves, group 0, which the first VD created.
    s.setDiskRole(5, qxsim::DiskRole::DgSpare, 0);
  });
  a.registerCommand(0xF1, 0x0E, [](qxsim::Adapter& ad, qxsim::Command& c) -> uint8_t {
    std::vector<qxsim::ListRecord> records;
    for (HD_RAID_STATUS r : ad.storage().raidStatusRecords()) {
      // Disk 2 is a VD member that also carries the spare flag, which makes it a spare in use. The
      // record is a copy, so the emulated storage itself stays as it was.
      if (r.HDID == 2) r.Status |= QX_HD_STATUS_GLOBAL_SPARE;
      qxsim::ListRecord l;
      l.id = r.HDID;
      // Copies the raw bytes of the record; their number must match the record size given to
      // answerList below.
      l.bytes.assign(reinterpret_cast<const QX_U8*>(&r), reinterpret_cast<const QX_U8*>(&r) + sizeof r);
      records.push_back(l);
    }
    return qxsim::answerList(ad, c, sizeof(HD_RAID_STATUS), records);
  });
  const Outcome o = run({"--json", "spare", "usage"});
  ASSERT_EQ(o.code, 0) << o.out;
  const json j = o.parsed();
  EXPECT_EQ(j["command"], "spare usage");
  const json& u = j["result"]["spare_usage"][0];
  EXPECT_EQ(u["adapter"], 0);
  // Disk 2 alone counts as used. The free spares, 100 and 200 GiB, appear in the list and not in
  // this sum.
  EXPECT_EQ(u["used_spare_gib"], 300);
  EXPECT_EQ(u["free_spare_count"], 2);
  EXPECT_EQ(u["free_spares"], json::parse(R"([{"disk": 3, "size_gib": 100}, {"disk": 5, "size_gib": 200}])"));
  EXPECT_EQ(u["message"],
            "total 300G spare size is used, free spare list:id 3, size 100G. id 5, size 200G. ");
  const Outcome table = run({"spare", "usage", "0"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("Spare size in use: 300 GiB"), std::string::npos) << table.out;
  EXPECT_EQ(run({"spare", "usage", "4"}).code, 3);
}

}  // namespace
}  // namespace cli_event_test
