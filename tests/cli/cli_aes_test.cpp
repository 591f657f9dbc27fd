// qxcli's AES commands in-process: keys and authentication from files or
// standard input, never shown (tables, JSON, errors), and the refusals of a
// member disk's port as exit codes.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <qxapi/qxapi.h>
#include <qxsim/status.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "support/test_names.h"

namespace cli_aes_test {
namespace {

using nlohmann::json;
using qxtest::Outcome;

const std::string kKey = "CLIKEY-7a6b5c4d3e2f1a0b9c8d7e6f";
const std::string kAuth = "CLIAUTH-0011223344556677889900a";
const std::string kNewAuth = "CLIAUTH-NEW-ffeeddccbbaa998877";

// Passes when @text holds none of the test's secrets; a failure names only the offset.
::testing::AssertionResult showsNoSecret(const std::string& text) {
  for (const std::string& s : {kKey, kAuth, kNewAuth}) {
    // Eight characters are enough to catch a secret that was printed cut short. The two
    // authentications share their first eight, so a hit on one may come from the other. A new
    // constant must not begin with text that ordinary output contains.
    const size_t at = text.find(s.substr(0, 8));
    if (at != std::string::npos) return ::testing::AssertionFailure() << "a secret at offset " << at;
  }
  return ::testing::AssertionSuccess();
}

// Standard input of the commands for as long as it lives.
class Stdin {
 public:
  explicit Stdin(const std::string& text) : in_(text), saved_(std::cin.rdbuf(in_.rdbuf())) {}
  // The body runs before in_ is destroyed, so std::cin never points at a dead buffer. The stream
  // state is reset as well, so that an end of input met by one command does not stop the next
  // reader.
  ~Stdin() {
    std::cin.rdbuf(saved_);
    std::cin.clear();
  }

 private:
  // Must stay declared before saved_, whose initialiser already uses this stream's buffer.
  std::istringstream in_;
  std::streambuf* saved_;
};

// Gives the tests an emulated adapter with AES, three disks and a host with one mounted disk of
// its own. The difference between a member disk's port and the free disk's port is what the
// refusal cases below rely on.
class CliAes : public qxtest::CliTest {
 protected:
  // Disks 0 and 1 (ports 0, 1) hold a RAID 1; disk 2 on port 2 is free.
  void SetUp() override {
    CliTest::SetUp();
    qxsim::AdapterDescription d;
    d.advancedFeatures |= QX_ADV_AES;
    d.maxAESPort = 4;
    // Two entries are just enough for the entry 255 test, which fills 0 and then 1.
    d.maxAESEntry = 2;
    a_ = &m.addAdapter(qxsim::NodeKind::Character, d);
    for (QX_U16 id = 0; id < 3; ++id) {
      qxsim::Disk disk;
      disk.id = id;
      disk.sectors = 100000;
      // The phy number equals the disk id, which is why the tests can speak of disk 2 and port 2
      // interchangeably.
      disk.link.parentPhys = {static_cast<uint8_t>(id)};
      a_->storage().addDisk(disk);
    }
    qxsim::VdSpec v;
    v.raidMode = 0x01;
    v.disks = {0, 1};
    a_->storage().createVd(v);
    m.host().clear();
    m.host().disk("sda", 8, 0, "HOSTDISK");
    m.host().partition("sda", "sda1", 8, 1);
    m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
  }
  // Commands must be given the returned path, not the name passed in, because the test platform
  // may keep the file elsewhere.
  std::string file(const std::string& name, const std::string& content) {
    m.platform().writeFile(name, content);
    return m.platform().realPath(name);
  }
  // The key file ends with a newline and the authentication file does not, so both forms are read.
  // The newline must not become part of the key, which the key_length check in the first test
  // would show.
  std::string keyFile() { return file("/secrets/key", kKey + "\n"); }
  std::string authFile() { return file("/secrets/auth", kAuth); }
  // Runs a command and checks that no secret shows in either stream.
  Outcome quiet(const std::vector<std::string>& words) {
    Outcome o = run(words);
    EXPECT_TRUE(showsNoSecret(o.out));
    EXPECT_TRUE(showsNoSecret(o.err));
    return o;
  }
  // Refers to the adapter added to m in SetUp; not owned here.
  qxsim::Adapter* a_ = nullptr;
};

TEST_F(CliAes, StoresAnEntryLinksAndSwitchesAFreeDisksPortAndForcesItOnline) {
  const std::string key = keyFile(), auth = authFile();
  // Both rounds write entry 0, so the second also shows that a filled entry can be set again.
  for (const char* format : {"table", "json"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> w = {"aes",        "entry", "set",         "0",  "--entry", "0",
                                  "--key-file", key,     "--auth-file", auth, "--yes"};
    // The output option belongs to the program and so goes before the command words.
    if (std::string(format) == "json") w.insert(w.begin(), "--json");
    EXPECT_EQ(quiet(w).code, 0);
  }
  EXPECT_EQ(
      quiet({"aes", "entry", "verify", "0", "--entry", "0", "--key-file", key, "--auth-file", auth}).code, 0);
  EXPECT_EQ(quiet({"aes", "link", "0", "--port", "2", "--entry", "0", "--auth-file", auth, "--yes"}).code, 0);
  EXPECT_EQ(quiet({"aes", "port", "on", "0", "--port", "2", "--yes"}).code, 0);
  EXPECT_EQ(quiet({"aes", "force-online", "0", "--disk", "2", "--entry", "0", "--percent", "70",
                   "--auth-file", auth, "--yes"})
                .code,
            0);

  const Outcome config = quiet({"--json", "pd", "config", "0"});
  ASSERT_EQ(config.code, 0) << config.out;
  // Without this flag the loop would pass silently if disk 2 were not listed at all.
  bool seen = false;
  // Kept in a named object because the loop holds a reference into it; looping over a part of the
  // temporary from config.parsed() could leave that reference dangling.
  const json parsed = config.parsed();
  for (const json& row : parsed["result"]["configs"]) {
    if (row["disk"] != 2) continue;
    seen = true;
    EXPECT_EQ(row["crypto"], 3);
    EXPECT_EQ(row["aes_percent"], 70);
  }
  EXPECT_TRUE(seen) << config.out;

  const Outcome shown = quiet({"--json", "aes", "show", "0"});
  ASSERT_EQ(shown.code, 0) << shown.out;
  const json r = shown.parsed()["result"];
  // The length is shown although the key is not: 31 characters, without the newline of the file.
  // Entry 1 was not written and gives 0.
  EXPECT_EQ(r["entries"][0]["key_length"], kKey.size());
  EXPECT_EQ(r["entries"][1]["key_length"], 0);
  EXPECT_EQ(r["ports"][2]["aes"], true);
  // Stops the test here when the list is empty, before its first element is read.
  ASSERT_EQ(r["links"].size(), 1u);
  EXPECT_EQ(r["links"][0]["port"], 2);
  EXPECT_EQ(r["links"][0]["entry"], 0);
  EXPECT_TRUE(showsNoSecret(quiet({"aes", "show", "0"}).out));
}

// Entry 255 lets the adapter take its first free entry: the result names the one it took.
TEST_F(CliAes, EntryTwoFiftyFiveSaysWhichEntryTheAdapterTook) {
  const std::string key = keyFile(), auth = authFile();
  const Outcome first = quiet({"--json", "aes", "entry", "set", "0", "--entry", "255", "--key-file", key,
                               "--auth-file", auth, "--yes"});
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_EQ(first.parsed()["result"]["entry"]["entry"], 0);
  const Outcome second =
      quiet({"aes", "entry", "set", "0", "--entry", "255", "--key-file", key, "--auth-file", auth, "--yes"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.out.find("Entry:      1\n"), std::string::npos) << second.out;
  // The requested 255 must not be echoed beside the entry really taken.
  EXPECT_EQ(second.out.find("255"), std::string::npos) << second.out;
}

// Each secret is one line, and the order matters: the key comes before the authentication, and
// passwd takes the current authentication before the new one. The braces give std::cin back before
// the next command's input is put in place.
TEST_F(CliAes, TakesSecretsFromStandardInputWhenNoFileIsGiven) {
  {
    Stdin in(kKey + "\n" + kAuth + "\n");
    EXPECT_EQ(quiet({"aes", "entry", "set", "0", "--entry", "1", "--yes"}).code, 0);
  }
  {
    Stdin in(kAuth + "\n" + kNewAuth + "\n");
    EXPECT_EQ(quiet({"aes", "entry", "passwd", "0", "--entry", "1"}).code, 0);
  }
  Stdin in(kKey + "\n" + kNewAuth + "\n");
  // Verifies with the new authentication, so it depends on the change passwd made just before.
  EXPECT_EQ(quiet({"aes", "entry", "verify", "0", "--entry", "1"}).code, 0);
}

TEST_F(CliAes, RaidStatusNamesADiskWhoseEncryptionDiffersFromItsPort) {
  // The disk is changed directly in the emulated storage, not by a command, so its port stays off
  // and the two disagree.
  a_->storage().updateDisk(2, [](qxsim::Disk& d) { d.crypto = 1; });  // encrypted, on a port switched off
  const Outcome o = quiet({"--json", "pd", "raid-status", "0"});
  ASSERT_EQ(o.code, 0) << o.out;
  const json parsed = o.parsed();
  for (const json& row : parsed["result"]["roles"]) {
    SCOPED_TRACE(row.dump());
    const std::string name = row["role"]["name"];
    // Compares two truth values, so the text must be in the row of disk 2 and must be absent from
    // the rows of disks 0 and 1.
    EXPECT_EQ(name.find("encryption mismatch") != std::string::npos, row["disk"] == 2);
  }
  // Also guards the loop above, which would check nothing if the roles were empty.
  EXPECT_NE(quiet({"pd", "raid-status", "0"}).out.find("encryption mismatch"), std::string::npos);
}

// Refusals and their exit codes; none of them shows a secret.
struct RefusalCase {
  const char* what;
  std::vector<std::string> words;  // after "--json"; KEY and AUTH stand for the files
  int code;
  int status;  // of the JSON error; -1: none
};

class CliAesRefusal : public CliAes, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CliAesRefusal, ExitsWithTheStatusAndShowsNoSecret) {
  const RefusalCase& c = GetParam();
  const std::string key = keyFile(), auth = authFile();
  // Entry 0 is filled first so that the refusals come from the port, the key or the authentication
  // and not from an empty entry.
  ASSERT_EQ(
      run({"aes", "entry", "set", "0", "--entry", "0", "--key-file", key, "--auth-file", auth, "--yes"}).code,
      0);
  std::vector<std::string> w = {"--json"};
  // Replaces placeholder words by real paths. LONG and NEW are written only when a case names
  // them; LONG joins two 31-character secrets into 62 characters, and NEW holds an authentication
  // that was never stored.
  for (const std::string& word : c.words)
    w.push_back(word == "KEY"    ? key
                : word == "AUTH" ? auth
                : word == "LONG" ? file("/secrets/long", kKey + kAuth)
                : word == "NEW"  ? file("/secrets/new", kNewAuth)
                                 : word);
  const Outcome o = quiet(w);
  EXPECT_EQ(o.code, c.code) << o.out;
  // A case with status -1 is judged by its exit code and the absence of secrets alone.
  if (c.status >= 0) {
    EXPECT_EQ(o.parsed()["error"]["status"], c.status) << o.out;
  }
}

// The exit code does not follow from the kind of port or secret alone: linking port 1 gives 3 and
// switching it gives 2, each with its own status. The overlong key file ends with 1 and names no
// status to compare.
const RefusalCase kRefusals[] = {
    {"linking a member disks port",
     {"aes", "link", "0", "--port", "1", "--entry", "0", "--auth-file", "AUTH", "--yes"},
     3,
     QX_STATUS_NO_ADAPTER},
    {"switching a member disks port",
     {"aes", "port", "on", "0", "--port", "1", "--yes"},
     2,
     QX_STATUS_DISK_MIX},
    {"a wrong key",
     {"aes", "entry", "verify", "0", "--entry", "0", "--key-file", "NEW", "--auth-file", "AUTH"},
     2,
     qxsim::kStatusAesWrongKey},
    {"a wrong authentication",
     {"aes", "link", "0", "--port", "2", "--entry", "0", "--auth-file", "NEW", "--yes"},
     2,
     qxsim::kStatusAesWrongKey},
    {"a key file longer than a key",
     {"aes", "entry", "set", "0", "--entry", "1", "--key-file", "LONG", "--auth-file", "AUTH", "--yes"},
     1,
     -1},
};
INSTANTIATE_TEST_SUITE_P(Cases, CliAesRefusal, ::testing::ValuesIn(kRefusals), qxtest::NamedByWhat{});

}  // namespace
}  // namespace cli_aes_test
