// qxcli monitor and qxcli metrics in-process: the system log's two wire forms, the lock that admits one
// monitor and refuses files another user could plant, and the metrics file written whole.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <qxsim/storage.h>

#include "cli_fixture.h"
#include "system_log.h"

namespace cli_monitor_test {
namespace {

using qxcli::LogFields;
using qxcli::SystemLog;
using qxtest::Outcome;

// A folder of the test's own, removed with everything in it.
class Folder {
 public:
  // mkdtemp swaps the X's for a unique suffix inside the string's own buffer, so after success
  // pattern itself is the path of the new folder, which has mode 0700. On failure path_ stays
  // empty, and the tests that use a Folder assert on that before going on.
  Folder() {
    std::string pattern = ::testing::TempDir() + "qxcli-monitor.XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~Folder() {
    // An empty path means no folder was made, so there is nothing to remove.
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Lists the entries with ls -A, which leaves out . and .. but shows other names that begin with
  // a dot, so a hidden temporary file left behind appears too. A popen that fails gives an empty
  // list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const std::string listing = "ls -A '" + path_ + "'";
    FILE* p = popen(listing.c_str(), "r");
    char line[512];
    while (p && fgets(line, sizeof line, p)) out.emplace_back(line, strcspn(line, "\n"));
    if (p) pclose(p);
    return out;
  }

 private:
  std::string path_;
};

// Returns the content of the file at path. A file that cannot be opened reads as an empty string,
// just as an empty file does.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MonitorLog, JournalDatagramKeepsEachFieldAndFramesMultiLineValues) {
  // The facility is passed already shifted above the three level bits: 3 << 3 is 24. The journal
  // form carries facility and level as separate fields, so it has to come out again as
  // SYSLOG_FACILITY=3.
  const SystemLog log(SystemLog::Format::Journal, "", 3 << 3, "qxcli");
  EXPECT_EQ(log.socket(), "/run/systemd/journal/socket");
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(log.datagram(4, "adapter 0: Physical disk 1 is unplugged",
                         {{"QXAPI_ADAPTER", "0"}, {"QXAPI_CODE", "0"}}),
            "MESSAGE=adapter 0: Physical disk 1 is unplugged\nPRIORITY=4\nSYSLOG_FACILITY=3\n"
            "SYSLOG_IDENTIFIER=qxcli\nSYSLOG_PID=" +
                pid + "\nQXAPI_ADAPTER=0\nQXAPI_CODE=0\n");
  // A newline in a value: the name, a newline, the length as 64-bit little-endian, the bytes.
  const std::string framed = log.datagram(6, "two\nlines", {});
  // The explicit length of 24 keeps the string from ending at the first zero byte of the length
  // field. That field holds 9: three letters, the newline and five letters of the value.
  EXPECT_EQ(framed.substr(0, 24), std::string("MESSAGE\n\x09\0\0\0\0\0\0\0two\nlines\n", 24));
}

TEST(MonitorLog, SyslogDatagramIsOneRfc3164LineWithTheFieldsAfterTheText) {
  const SystemLog log(SystemLog::Format::Syslog, "", 3 << 3, "qxcli");
  EXPECT_EQ(log.socket(), "/dev/log");
  // The number in front is 24 + 4 = 28. The newline inside the text has to become a space, or the
  // record would be more than one line.
  const std::string line =
      log.datagram(4, "disk 1\nunplugged", {{"QXAPI_ADAPTER", "0"}, {"QXAPI_CODE", "7"}});
  // <facility * 8 + level>, the local time as syslog(3) writes it, ident[pid]: text.
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex("<28>[A-Z][a-z]{2} [ 0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} qxcli\\[" +
                 std::to_string(getpid()) + "\\]: disk 1 unplugged \\[QXAPI_ADAPTER=0 QXAPI_CODE=7\\]")))
      << line;
}

TEST(MonitorLog, SendsToTheSocketAndNamesTheOneThatIsMissing) {
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string path = folder / "log.sock";
  // The test plays the log daemon: a datagram socket bound to a path in the folder. It must be
  // bound before send runs, because a datagram to a path nobody has bound fails.
  const int server = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array and the copy below takes the ending zero too, so the path must
  // be strictly shorter than the array.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);

  SystemLog log(SystemLog::Format::Journal, path, 3 << 3, "qxcli");
  ASSERT_TRUE(log.send(3, "Virtual Disk 0 is degraded", {{"QXAPI_SEVERITY", "3"}})) << log.lastError();
  char got[1024] = {};
  // One recv takes one whole datagram, so no loop is needed. The buffer is zeroed and one byte is
  // held back, and a failed recv turns into an empty string in the comparison.
  const ssize_t n = recv(server, got, sizeof got - 1, 0);
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0),
            log.datagram(3, "Virtual Disk 0 is degraded", {{"QXAPI_SEVERITY", "3"}}));
  close(server);

  // Nothing is bound at this path, so send returns false and lastError names the path followed by
  // the system's own error text.
  SystemLog gone(SystemLog::Format::Syslog, folder / "missing.sock", 3 << 3, "qxcli");
  EXPECT_FALSE(gone.send(3, "lost"));
  EXPECT_EQ(gone.lastError(), folder / "missing.sock" + ": No such file or directory");
}

class CliMonitor : public qxtest::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with an empty
    // folder path.
    ASSERT_FALSE(folder.path().empty());
    qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, {});
    for (uint16_t i = 0; i < 2; ++i) {
      qxsim::Disk disk;
      disk.id = i;
      disk.sectors = 1u << 24;
      disk.serial = "S" + std::to_string(i);
      a.storage().addDisk(disk);
    }
  }
  Outcome monitor(const std::string& lock) { return run({"monitor", "--log", "none", "--lock-file", lock}); }
  Folder folder;
};

// The lock admits one monitor: a second names the first's pid, read from the file the first holds.
TEST_F(CliMonitor, SecondMonitorRefusesNamingTheFirst) {
  const std::string lock = folder / "monitor.lock";
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, not to the process. A second open of the same file
  // therefore conflicts even though qxcli runs inside this test, and the test can stand in for the
  // first monitor.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  ASSERT_EQ(write(fd, "4242\n", 5), 5);
  const Outcome o = monitor(lock);
  // Closing the descriptor drops the lock, so it has to stay open until the second monitor has
  // returned.
  close(fd);
  EXPECT_EQ(o.code, 13);
  EXPECT_EQ(o.err, "qxcli: a monitor runs already (pid 4242) (lock file " + lock + ")\n");
}

// A lock file or folder that another user could have planted or could change is never used.
TEST_F(CliMonitor, RefusesLockFilesOthersCouldPlant) {
  // make is a function rather than a ready path, so the file or folder of a case is created just
  // before that case runs.
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the lock file's path
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [&] {
         // The target does not exist. An open that followed the link with O_CREAT would make it,
         // while one with O_NOFOLLOW fails with ELOOP, whose text is the reason expected here.
         EXPECT_EQ(symlink((folder / "target").c_str(), (folder / "link.lock").c_str()), 0);
         return folder / "link.lock";
       },
       "Too many levels of symbolic links"},
      {"writable by others",
       [&] {
         const std::string path = folder / "open.lock";
         std::ofstream(path) << "";
         // The umask takes bits away from the mode of a new file, so the write bits for others
         // need an explicit chmod.
         chmod(path.c_str(), 0666);
         return path;
       },
       "is not a plain file that only this user can write"},
      {"folder writable by others",
       [&] {
         const std::string dir = folder / "shared";
         mkdir(dir.c_str(), 0777);
         // mkdir's mode is cut by the umask as well, hence the second call. The lock file itself
         // is not created: the folder alone must be enough for the refusal.
         chmod(dir.c_str(), 0777);
         return dir + "/monitor.lock";
       },
       "is not a directory that only its owner can write"},
      {"a folder, not a file",
       [&] {
         // Mode 0755 gives other users no write access, so the refusal comes from this being a
         // folder and not from its permissions.
         mkdir((folder / "dir.lock").c_str(), 0755);
         return folder / "dir.lock";
       },
       "lock file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lock = c.make();
    const Outcome o = monitor(lock);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find(lock), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
  }
  EXPECT_EQ(readAll(folder / "target"), "") << "the link's target was written";
}

TEST_F(CliMonitor, UsageErrorsComeBeforeTheLock) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"monitor", "--interval", "5"},
                                                {"monitor", "--log", "mail"},
                                                {"monitor", "--program-timeout", "5"},
                                                {"monitor", "--textfile", "x", "--interval", "0"},
                                                {"monitor", "--facility", "nowhere", "--log", "syslog"}}) {
    std::vector<std::string> w = words;
    // A usable lock path is added to every faulty command line. Had the words been accepted, the
    // lock file would appear in the folder, so the empty listing at the end shows that parsing
    // refused them first.
    w.push_back("--lock-file");
    w.push_back(folder / "never.lock");
    const Outcome o = run(w);
    EXPECT_EQ(o.code, 1) << o.err;
  }
  EXPECT_TRUE(folder.names().empty()) << "a lock file was made";
}

// The file is the exposition qxcli metrics prints, written through a temporary file that is gone after.
TEST_F(CliMonitor, MetricsTextfileIsWrittenWhole) {
  const Outcome printed = run({"metrics"});
  ASSERT_EQ(printed.code, 0) << printed.err;
  // The newline in front pins the match to the start of a line, so the text cannot be found inside
  // a comment line or a longer metric name.
  EXPECT_NE(printed.out.find("\nqxapi_disk_info{adapter=\"0\",disk=\"1\","), std::string::npos)
      << printed.out;
  const std::string file = folder / "qxapi.prom";
  const Outcome written = run({"metrics", "--textfile", file});
  ASSERT_EQ(written.code, 0) << written.err;
  // The file, the printed text and the JSON text come from three separate runs. They can be equal
  // only while the metrics hold nothing that changes from run to run, such as a time stamp.
  EXPECT_EQ(readAll(file), printed.out);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The whole listing is compared, hidden names included, so a temporary file left beside the
  // result would show up as a second entry.
  EXPECT_EQ(folder.names(), std::vector<std::string>{"qxapi.prom"});
  EXPECT_EQ(run({"--json", "metrics"}).parsed()["result"]["metrics"]["text"], printed.out);

  // The folder missing does not exist, so no file can be created there. The message must name the
  // path the user gave.
  const Outcome failed = run({"metrics", "--textfile", folder / "missing/qxapi.prom"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("cannot write"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find(folder / "missing/qxapi.prom"), std::string::npos) << failed.err;
}

}  // namespace
}  // namespace cli_monitor_test
