// The settings file: exact bytes written, reading rules, in-section writes,
// hand-edited lines, what is at the path when it is not the file itself,
// what a change keeps of the file, and concurrent writers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <qxapi/api.h>

#include "function/configFile/configFile.h"
#include "function/setting/globalSetting.h"
#include "os/emulated_platform.h"

namespace config_file_test {
namespace {

using qx::ConfigFile;
using qx::ConfigFileClass;
using qx::os::EmulatedPlatform;
using qx::os::ScopedPlatform;

// Reads that take a while, so that unlocked read-modify-write cycles
// overlap; a disk that fills up; a user who may not give files away.
class SlowReadPlatform : public EmulatedPlatform {
 public:
  // The pause widens the gap between reading the file and writing it back, where an unlocked
  // writer would lose another's change.
  ssize_t read(int fd, void* buf, size_t len) override {
    if (slow) ::usleep(500);
    return EmulatedPlatform::read(fd, buf, len);
  }
  // Behaves like a disk with writeRoom bytes left: with 5 left, a write of 20 stores 5 and returns
  // 5, and the next one fails with ENOSPC. Callers thus meet a short write first and the error
  // after it.
  ssize_t write(int fd, const void* buf, size_t len) override {
    if (writeRoom < 0) return EmulatedPlatform::write(fd, buf, len);
    if (writeRoom == 0) {
      errno = ENOSPC;
      return -1;
    }
    ssize_t n = EmulatedPlatform::write(fd, buf, std::min(len, static_cast<size_t>(writeRoom)));
    if (n > 0) writeRoom -= n;
    return n;
  }
  int fchown(int fd, uid_t uid, gid_t gid) override {
    if (mayChown) return EmulatedPlatform::fchown(fd, uid, gid);
    errno = EPERM;
    return -1;
  }
  bool slow = false;
  ssize_t writeRoom = -1;  // bytes the disk still takes; -1: no limit
  bool mayChown = true;
};

class ConfigFileTest : public ::testing::Test {
 protected:
  // The platform must be in use before anything touches the settings path. A remembered failed
  // save outlives the ConfigFile objects, so it is cleared here and again in the destructor, or
  // one test would change the fileState() of the next.
  ConfigFileTest() : use_(p_) {
    p_.makeDirectories("/etc");
    ConfigFile::forgetFailedSave();
  }
  ~ConfigFileTest() override { ConfigFile::forgetFailedSave(); }
  std::string file() const { return p_.readFile(ConfigFile::kFileName); }
  void setFile(const std::string& text) { p_.writeFile(ConfigFile::kFileName, text); }
  // Searches on from one character after each hit, so the result is the number of places where the
  // text starts. The concurrency tests use it to show that a header was added once.
  size_t count(const std::string& what) const {
    std::string text = file();
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  }

  SlowReadPlatform p_;
  ScopedPlatform use_;
};

TEST_F(ConfigFileTest, FreshFileGetsDirectoriesAndHeadersSeparatedByOneBlankLine) {
  EXPECT_EQ(ConfigFile::fileState(), QX_SETTINGS_FILE_MISSING);
  // Whatever the umask, nobody else may write what is made, and everybody may read it.
  const mode_t mask = ::umask(0);
  auto cf = ConfigFileClass();
  ::umask(mask);
  for (const char* dir : {"/etc/vorlinx", "/etc/vorlinx/cli"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p_.realPath(dir).c_str(), &st), 0) << dir;
    // The file was made under a umask of 0, so these bits are what the code asked for, with
    // nothing masked off by the environment.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  struct stat st {};
  ASSERT_EQ(::stat(p_.realPath(ConfigFile::kFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ConfigFile::fileState(), QX_SETTINGS_FILE_USED);
  EXPECT_EQ(file(), "");
  cf->gotoSection("CONTROLL", "0");
  // An empty file gets no line feed before its first header; the blank line comes with the second
  // one.
  EXPECT_EQ(file(), "[CONTROLL-0]");
  cf->gotoSection("CONTROLL", "1");
  EXPECT_EQ(file(), "[CONTROLL-0]\n\n[CONTROLL-1]");
  cf->gotoSection("CONTROLL", "0");  // found: nothing appended
  EXPECT_EQ(file(), "[CONTROLL-0]\n\n[CONTROLL-1]");
}

TEST_F(ConfigFileTest, BuildsTheDocumentedBytesFromScratch) {
  {
    auto filter = ConfigFileClass();
    // An empty id still leaves the dash, which gives "[Filter-]".
    filter->gotoSection("Filter", "");
  }
  auto cf = ConfigFileClass();
  cf->gotoSection("CONTROLL", "0");
  // A value is padded on the left to ten places, the width of 4294967295: 128 becomes seven blanks
  // and three digits.
  cf->setKeyInt("BGARate", 128);
  std::string grown = file();
  cf->setKeyInt("SyncRate", 128);
  EXPECT_EQ(file(), "[Filter-]\n\n[CONTROLL-0]\nBGARate=       128\nSyncRate=       128");
  // A new key at the end costs its own line and the line feed before it, here 1 + 9 + 10 = 20
  // bytes.
  EXPECT_EQ(file().size(), grown.size() + std::string("\nSyncRate=       128").size());

  // An existing key keeps its length; the widest value has no blank before it.
  size_t size = file().size();
  cf->setKeyInt("BGARate", 4294967295u);
  EXPECT_EQ(file().size(), size);
  EXPECT_EQ(file(), "[Filter-]\n\n[CONTROLL-0]\nBGARate=4294967295\nSyncRate=       128");
  QX_U32 v = 0;
  EXPECT_TRUE(cf->getKeyInt("BGARate", &v));
  EXPECT_EQ(v, 4294967295u);
}

TEST_F(ConfigFileTest, ReadsIntegersByTheFileRules) {
  setFile(
      "[A-1]\n"
      "BGARate =5\n"
      "Rate=  42\n"
      "Big=4294967295\n"
      "Over=4294967296\n"
      "Word=12abc\n"
      "Neg=-1\n"
      "Empty=\n"
      "Spaced= 1 2 \n"
      "Cr=2\r\n"
      "CrAndBlanks=3 \r \t\n"
      "InnerCr=1\r2\n"
      "OnlyCr=\r\n"
      "[Q=3-]\n"
      "\n"
      "[B-2]\n"
      "OnlyInB=7\n"
      "Rate=9");
  struct Case {
    const char* section;  // id of key "A" or "B"
    const char* name;
    bool found;
    QX_U32 value;
  };
  // The expected values follow the order of lines in the file. "Rate" from A-1 gives 42, though
  // B-2 has a 9, while "OnlyInB" from A-1 is reached by reading past the header of B-2.
  const Case cases[] = {
      {"1", "BGARate", false, 0},  // a blank before "=" is part of the name
      {"1", "BGARate ", true, 5},
      {"1", "Rate", true, 42},    // the current section's first
      {"1", "OnlyInB", true, 7},  // reads run on into later sections
      {"2", "Rate", true, 9},
      {"2", "Big", false, 0},  // but never back
      {"1", "Big", true, 4294967295u},
      {"1", "Over", false, 0},  // out of range
      {"1", "Word", false, 0},  // not a number
      {"1", "Neg", false, 0},
      {"1", "Empty", false, 0},
      {"1", "Spaced", true, 12},  // blanks are dropped
      {"1", "Cr", true, 2},       // a line edited with CR LF endings
      {"1", "CrAndBlanks", true, 3},
      {"1", "InnerCr", false, 0},  // a CR only at the end
      {"1", "OnlyCr", false, 0},
      {"1", "[Q", false, 0},  // a header is never a key
      {"1", "Missing", false, 0},
  };
  for (const Case& c : cases) {
    // A new object for each case, so no position left by an earlier lookup can influence the
    // result.
    auto cf = ConfigFileClass();
    cf->gotoSection(c.section[0] == '1' ? "A" : "B", c.section);
    // A value found nowhere in the file, to show that a failed read leaves the caller's variable
    // untouched.
    QX_U32 v = 0xDEADBEEF;
    EXPECT_EQ(cf->getKeyInt(c.name, &v), c.found) << c.name << " from " << c.section;
    EXPECT_EQ(v, c.found ? c.value : 0xDEADBEEF) << c.name << " from " << c.section;
  }
}

TEST_F(ConfigFileTest, ReadsStringsWithoutQuotesAndBlanks) {
  // Vendor has blanks inside its quotes and between the numbers; CrLf also has a blank and a CR
  // after the closing quote. All of them must be gone from the result.
  setFile("[Filter-]\nType=1\nVendor=\" 1234, 5678 \"\nDevice=0123456789abcdefXYZ\nCrLf=\"12, 34\" \r\n");
  auto cf = ConfigFileClass();
  cf->gotoSection("Filter", "");
  char value[256];
  ASSERT_TRUE(cf->getKeyStr("Vendor", value, sizeof value));
  EXPECT_STREQ(value, "1234,5678");
  ASSERT_TRUE(cf->getKeyStr("CrLf", value, sizeof value));
  EXPECT_STREQ(value, "12,34");
  // Only length - 1 characters of a line are read.
  char small[16];
  // With 16 bytes, 15 characters of the line are read: "Device=" takes 7 of them, which leaves 8
  // for the value.
  ASSERT_TRUE(cf->getKeyStr("Device", small, sizeof small));
  EXPECT_STREQ(small, "01234567");
  // Filled beforehand to show that a missing key empties the buffer, unlike getKeyInt(), which
  // leaves its output alone.
  std::strcpy(value, "old");
  EXPECT_FALSE(cf->getKeyStr("Missing", value, sizeof value));
  EXPECT_STREQ(value, "");
}

TEST_F(ConfigFileTest, RewritesHandEditedLinesWithoutDamagingTheNext) {
  struct Case {
    const char* before;
    const char* after;
  };
  // The value field becomes ten characters wide whatever it was: 3 characters grow, 19 shrink, and
  // the last case has no line after it. Overwriting the first without moving the rest would run
  // into "SyncRate".
  const Case cases[] = {
      {"[CONTROLL-0]\nBGARate=128\nSyncRate=       128",
       "[CONTROLL-0]\nBGARate=        64\nSyncRate=       128"},
      {"[CONTROLL-0]\nBGARate=   0000000000128   \nSyncRate=       128",
       "[CONTROLL-0]\nBGARate=        64\nSyncRate=       128"},
      {"[CONTROLL-0]\nBGARate=1", "[CONTROLL-0]\nBGARate=        64"},
  };
  for (const Case& c : cases) {
    setFile(c.before);
    auto cf = ConfigFileClass();
    cf->gotoSection("CONTROLL", "0");
    cf->setKeyInt("BGARate", 64);
    EXPECT_EQ(file(), c.after) << c.before;
  }
}

TEST_F(ConfigFileTest, SetsAMissingKeyInTheCurrentSectionNotALaterOne) {
  // SyncRate exists in the later section only. A read from CONTROLL-0 would find that 50, so a
  // write that used the same search would change the wrong controller.
  setFile("[CONTROLL-0]\nBGARate=       128\n\n[CONTROLL-1]\nSyncRate=        50");
  auto cf = ConfigFileClass();
  cf->gotoSection("CONTROLL", "0");
  cf->setKeyInt("SyncRate", 7);
  // The new line goes after the last line with text in the section, ahead of the blank line that
  // separates it from the next header.
  EXPECT_EQ(file(),
            "[CONTROLL-0]\nBGARate=       128\nSyncRate=         7\n\n[CONTROLL-1]\nSyncRate=        50");
  QX_U32 v = 0;
  EXPECT_TRUE(cf->getKeyInt("SyncRate", &v));
  EXPECT_EQ(v, 7u);
  cf->gotoSection("CONTROLL", "1");
  EXPECT_TRUE(cf->getKeyInt("SyncRate", &v));
  EXPECT_EQ(v, 50u);
  // A section with only its header takes the key right after it.
  setFile("[PD-1]\n\n[PD-2]\nWriteCache=         1");
  // The file was replaced under an open object; going to the section again looks it up in the new
  // text.
  cf->gotoSection("PD", "1");
  cf->setKeyInt("WriteCache", 0);
  EXPECT_EQ(file(), "[PD-1]\nWriteCache=         0\n\n[PD-2]\nWriteCache=         1");
}

TEST_F(ConfigFileTest, TheRestOfALongLineIsNeitherAHeaderNorAKey) {
  // Past the first 255 characters a line goes on: "[X]" and "Sync=" there are text, not records.
  const std::string longLine = std::string(255, 'a') + "[X]";
  const std::string keyLike = std::string(255, 'b') + "SyncRate=3";
  setFile("[CONTROLL-0]\n" + longLine + "\n" + keyLike);
  auto cf = ConfigFileClass();
  cf->gotoSection("CONTROLL", "0");
  QX_U32 v = 0;
  // If the text after character 255 were taken as a line of its own, this would find SyncRate with
  // the value 3.
  EXPECT_FALSE(cf->getKeyInt("SyncRate", &v));
  cf->setKeyInt("BGARate", 128);
  // The new key follows the whole long line. Inserted at character 255, it would have split that
  // line in two.
  EXPECT_EQ(file(), "[CONTROLL-0]\n" + longLine + "\n" + keyLike + "\nBGARate=       128");
  EXPECT_TRUE(cf->getKeyInt("BGARate", &v));
  EXPECT_EQ(v, 128u);
  // A long line whose rest is only blanks still ends where its line feed (or the file) is.
  const std::string blankEnd = std::string(255, 'c') + "    ";
  setFile("[CONTROLL-0]\n" + blankEnd);
  // The last line is 255 + 4 characters long. Its trailing blanks are kept, and the key is added
  // after them instead of over them.
  cf->setKeyInt("BGARate", 128);
  EXPECT_EQ(file(), "[CONTROLL-0]\n" + blankEnd + "\nBGARate=       128");
}

TEST_F(ConfigFileTest, AFileWithoutLineFeedsIsReadWholeAndGrowsAtItsEnd) {
  // One line of a mebibyte: the header at its start counts, "[PD-1]" and "SyncRate=" deep inside do not.
  const std::string before = "[CONTROLL-0]" + std::string(1 << 20, 'x') + "[PD-1]SyncRate=3";
  setFile(before);
  auto cf = ConfigFileClass();
  cf->gotoSection("CONTROLL", "0");
  // Text after the closing bracket does not spoil a header at the start of a line, so the section
  // is found and nothing is appended.
  EXPECT_EQ(file(), before);
  QX_U32 v = 0;
  EXPECT_FALSE(cf->getKeyInt("SyncRate", &v));
  cf->setKeyInt("BGARate", 128);
  EXPECT_EQ(file(), before + "\nBGARate=       128");
  EXPECT_TRUE(cf->getKeyInt("BGARate", &v));
  EXPECT_EQ(v, 128u);
  cf->gotoSection("PD", "1");
  // The "[PD-1]" inside the long line is not a header, so the section counts as missing and is
  // added at the end.
  EXPECT_EQ(file(), before + "\nBGARate=       128\n\n[PD-1]");
}

// Every entry below the test root: its type, mode and bytes or link target.
std::map<std::string, std::string> snapshot(const EmulatedPlatform& p) {
  std::map<std::string, std::string> out;
  // The iterator does not descend into linked directories, so a link shows up as one entry and its
  // target is listed under its own path.
  for (const auto& e : std::filesystem::recursive_directory_iterator(p.root())) {
    struct stat st {};
    const std::string real = e.path().string();
    // Looks at the link itself and not at its target; a dangling link would otherwise fail here
    // and be left out.
    if (::lstat(real.c_str(), &st) != 0) continue;
    std::string what =
        std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    const std::string host = real.substr(p.root().size());
    if (S_ISLNK(st.st_mode)) what += " -> " + std::filesystem::read_symlink(e.path()).string();
    // Contents are read from regular files alone, since opening a FIFO for reading could block
    // until a writer comes.
    if (S_ISREG(st.st_mode)) what += " " + p.readFile(host);
    out[host] = what;
  }
  return out;
}

// Holds every key that the test below tries to read, so a lookup that failed to refuse the file
// would find them.
const char* const kPlanted = "[Filter-]\nType=2\nVendor=1234\n\n[CONTROLL-0]\nBGARate=         5";

// One way to occupy the settings path. plant runs before the first ConfigFile is made, and state
// is looked at after the attempted reads and writes.
struct PathCase {
  const char* name;
  std::function<void(EmulatedPlatform&)> plant;  // what is put at the settings path
  QX_U8 state;                                   // what fileState() says of it
};

// googletest prints the case by its name with this, instead of the raw bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class NotTheFileItselfTest : public ConfigFileTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(NotTheFileItselfTest, IsNeitherReadNorWrittenAndNothingIsCreatedThroughIt) {
  GetParam().plant(p_);
  // Taken after planting, so whatever differs later was done by the code under test.
  const auto before = snapshot(p_);
  {
    auto cf = ConfigFileClass();
    cf->gotoSection("Filter", "");
    // Differs from the planted Type of 2, so a read that got through would show.
    QX_U32 v = 77;
    EXPECT_FALSE(cf->getKeyInt("Type", &v));
    EXPECT_EQ(v, 77u);
    char text[64];
    EXPECT_FALSE(cf->getKeyStr("Vendor", text, sizeof text));
    // The writes cover a key the planted text has and, with SyncRate, one it lacks, so both
    // overwriting and adding are tried.
    cf->setKeyInt("Type", 1);
    cf->gotoSection("CONTROLL", "0");
    EXPECT_FALSE(cf->getKeyInt("BGARate", &v));
    cf->setKeyInt("BGARate", 128);
    cf->setKeyInt("SyncRate", 128);
  }
  // The planted Type must not reach the global settings either: they keep the value that ignores
  // no adapters.
  EXPECT_EQ(qx::GlobalSettingClass()->list.Type, qx::AdapterIgnorePassList::type_none);
  EXPECT_EQ(snapshot(p_), before);
  // The refused writes above do not turn this into QX_SETTINGS_FILE_NOT_WRITTEN; the reason for
  // the refusal stays visible.
  EXPECT_EQ(ConfigFile::fileState(), GetParam().state);
}

void secret(EmulatedPlatform& p, const std::string& path) {
  p.writeFile(path, kPlanted);
  ASSERT_EQ(::chmod(p.realPath(path).c_str(), 0600), 0);
}

// The planted settings of another user: its [Filter-] would hide adapters from root.
void othersSettings(EmulatedPlatform& p, mode_t mode, uid_t owner) {
  p.writeFile(ConfigFile::kFileName, kPlanted);
  ASSERT_EQ(::chmod(p.realPath(ConfigFile::kFileName).c_str(), mode), 0);
  // Ownership is faked through the platform, so the case does not need the right to give files
  // away. Owner 0 leaves it as it is.
  if (owner != 0) p.pretendOwnerOf(p.realPath(ConfigFile::kFileName), owner);
}

const PathCase kPathCases[] = {
    {"LinkToAnotherFile",
     [](EmulatedPlatform& p) {
       // The target holds valid settings, so a lookup that followed the link would find keys and a
       // write would alter a private file.
       secret(p, "/etc/secret");
       p.makeSymlink(ConfigFile::kFileName, "/etc/secret");
     },
     QX_SETTINGS_FILE_NOT_REGULAR},
    {"RelativeLinkBesideIt",
     [](EmulatedPlatform& p) {
       secret(p, "/etc/vorlinx/cli/other.ini");
       p.makeSymlink(ConfigFile::kFileName, "other.ini");
     },
     QX_SETTINGS_FILE_NOT_REGULAR},
    {"DanglingLink",
     [](EmulatedPlatform& p) { p.makeSymlink(ConfigFile::kFileName, "/etc/made-through-the-link"); },
     QX_SETTINGS_FILE_NOT_REGULAR},
    {"LinkToADirectory",
     [](EmulatedPlatform& p) {
       p.makeDirectories("/etc/elsewhere");
       p.makeSymlink(ConfigFile::kFileName, "/etc/elsewhere");
     },
     QX_SETTINGS_FILE_NOT_REGULAR},
    {"Directory", [](EmulatedPlatform& p) { p.makeDirectories(ConfigFile::kFileName); },
     QX_SETTINGS_FILE_NOT_REGULAR},
    {"Fifo",
     [](EmulatedPlatform& p) {
       p.makeDirectories("/etc/vorlinx/cli");
       // A plain open for reading would wait here for a writer, so this case also shows that the
       // lookup does not hang.
       ASSERT_EQ(::mkfifo(p.realPath(ConfigFile::kFileName).c_str(), 0600), 0);
     },
     QX_SETTINGS_FILE_NOT_REGULAR},
    {"AnotherUsersFile", [](EmulatedPlatform& p) { othersSettings(p, 0644, 65534); },
     QX_SETTINGS_FILE_OTHER_OWNER},
    {"FileOthersMayWrite", [](EmulatedPlatform& p) { othersSettings(p, 0666, 0); },
     QX_SETTINGS_FILE_OTHERS_MAY_WRITE},
    {"FileTheGroupMayWrite", [](EmulatedPlatform& p) { othersSettings(p, 0620, 0); },
     QX_SETTINGS_FILE_OTHERS_MAY_WRITE},
    {"DirectoryOfAnotherUser",
     [](EmulatedPlatform& p) {
       // The file itself would pass with this mode and owner, which leaves its directory as the
       // one reason to refuse.
       othersSettings(p, 0644, 0);
       p.pretendOwnerOf(p.realPath("/etc/vorlinx/cli"), 65534);
     },
     QX_SETTINGS_FILE_BAD_DIRECTORY},
    {"DirectoryOthersMayWrite",
     [](EmulatedPlatform& p) {
       // Here the settings file does not exist yet. The open directory is one level above its
       // parent, so the whole path has to be checked before anything is created.
       p.makeDirectories("/etc/vorlinx");
       ASSERT_EQ(::chmod(p.realPath("/etc/vorlinx").c_str(), 0777), 0);
     },
     QX_SETTINGS_FILE_BAD_DIRECTORY},
    {"DirectoryOnThePathIsALink",
     [](EmulatedPlatform& p) {
       // The link's target is empty; a "cli" directory made through the link would appear there in
       // the second snapshot.
       p.makeDirectories("/etc/elsewhere");
       p.makeSymlink("/etc/vorlinx", "/etc/elsewhere");
     },
     QX_SETTINGS_FILE_BAD_DIRECTORY},
};

INSTANTIATE_TEST_SUITE_P(SettingsPath, NotTheFileItselfTest, ::testing::ValuesIn(kPathCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// One change to an accepted file, with the exact text expected after it and whether the file may
// be replaced by a new one to get there.
struct ChangeCase {
  const char* name;
  const char* before;
  mode_t mode;
  std::function<void(ConfigFile&)> change;
  const char* after;
  bool inPlace;     // the same inode: only appended or overwritten
  bool hardLinked;  // the file has a second name, which must keep the old bytes
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// Adds a key where the text has none: at the end of the file it can be appended, in an earlier
// section the rest has to move.
void setSyncRate(ConfigFile& cf) {
  cf.gotoSection("CONTROLL", "0");
  cf.setKeyInt("SyncRate", 7);
}
// Replaces an existing value. If the old field is ten characters wide, the new one fits over it.
void setBgaRate(ConfigFile& cf) {
  cf.gotoSection("CONTROLL", "0");
  cf.setKeyInt("BGARate", 64);
}

class ChangeTest : public ConfigFileTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeTest, KeepsModeAndOwnerAndChangesInPlaceWhereItCan) {
  const ChangeCase& c = GetParam();
  const std::string real = p_.realPath(ConfigFile::kFileName);
  const std::string second = p_.realPath("/etc/second-name");
  setFile(c.before);
  // Set explicitly, because the mode of a newly written file depends on the umask.
  ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
  // Another group's file where the test may give it away (as root); otherwise the test's own.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::chown(real.c_str(), static_cast<uid_t>(-1), 4322) == 0) gid = 4322;
  if (c.hardLinked) {
    ASSERT_EQ(::link(real.c_str(), second.c_str()), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  const ino_t inode = st.st_ino;

  // The temporary object is gone at the end of this statement, so the checks below see what it
  // left on disk.
  c.change(*ConfigFileClass());

  EXPECT_EQ(file(), c.after);
  EXPECT_EQ(ConfigFile::fileState(), QX_SETTINGS_FILE_USED);
  ASSERT_EQ(::lstat(real.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, c.mode);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  // Readers that hold the file open keep seeing the current text only if the inode stays the same.
  if (c.inPlace) {
    EXPECT_EQ(st.st_ino, inode);
  }
  if (c.hardLinked) {
    // The second name keeps the old inode in use, so the new file cannot have been given the same
    // number.
    EXPECT_NE(st.st_ino, inode);
    // An append in place would have shown up under this name too.
    EXPECT_EQ(p_.readFile("/etc/second-name"), c.before);
  }
  std::vector<std::string> names;
  ASSERT_TRUE(p_.listDirectory("/etc/vorlinx/cli", names));
  // Compares the whole directory, so a leftover under whatever name is noticed.
  EXPECT_EQ(names, std::vector<std::string>{"qxcli.ini"});  // no temporary file left
}

// Additions at the very end and values of equal width are done in place. A line that changes
// length, such as "BGARate=128" growing from 11 to 18 characters, an insertion before a later
// section, or a second hard link calls for a new file.
const ChangeCase kChangeCases[] = {
    {"NewKeyAtTheEnd", "[CONTROLL-0]\nBGARate=       128", 0600, setSyncRate,
     "[CONTROLL-0]\nBGARate=       128\nSyncRate=         7", true, false},
    {"NewKeyAfterAFinalLineFeed", "[CONTROLL-0]\nBGARate=       128\n", 0640, setSyncRate,
     "[CONTROLL-0]\nBGARate=       128\nSyncRate=         7\n", true, false},
    {"NewSection", "[Filter-]", 0600, [](ConfigFile& cf) { cf.gotoSection("CONTROLL", "1"); },
     "[Filter-]\n\n[CONTROLL-1]", true, false},
    {"SameLengthValue", "[CONTROLL-0]\nBGARate=       128\nSyncRate=       128", 0604, setBgaRate,
     "[CONTROLL-0]\nBGARate=        64\nSyncRate=       128", true, false},
    {"CrLfLineKeepsItsCr", "[CONTROLL-0]\r\nBGARate=       128\r\nSyncRate=       128\r\n", 0600, setBgaRate,
     "[CONTROLL-0]\r\nBGARate=        64\r\nSyncRate=       128\r\n", true, false},
    {"ShorterHandEditedLine", "[CONTROLL-0]\nBGARate=128\nSyncRate=       128", 0600, setBgaRate,
     "[CONTROLL-0]\nBGARate=        64\nSyncRate=       128", false, false},
    {"NewKeyInAnEarlierSection", "[CONTROLL-0]\nBGARate=       128\n\n[CONTROLL-1]", 0640, setSyncRate,
     "[CONTROLL-0]\nBGARate=       128\nSyncRate=         7\n\n[CONTROLL-1]", false, false},
    {"HardLinkedFileIsReplaced", "[CONTROLL-0]\nBGARate=       128", 0600, setSyncRate,
     "[CONTROLL-0]\nBGARate=       128\nSyncRate=         7", false, true},
};

INSTANTIATE_TEST_SUITE_P(SettingsFile, ChangeTest, ::testing::ValuesIn(kChangeCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A fault switched on after the ConfigFile exists, and a change that must then fail.
struct FaultCase {
  const char* name;
  std::function<void(SlowReadPlatform&)> fault;
  std::function<void(ConfigFile&)> change;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FailedChangeTest : public ConfigFileTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FailedChangeTest, LeavesTheFileAsItWasAndNoTemporaryFile) {
  // The text allows both ways of writing: the short BGARate in CONTROLL-0 forces a rewrite, while
  // a key for CONTROLL-1, the last section, can be appended.
  const std::string before = "[CONTROLL-0]\nBGARate=128\n\n[CONTROLL-1]\nBGARate=       128";
  setFile(before);
  auto cf = ConfigFileClass();
  GetParam().fault(p_);
  GetParam().change(*cf);
  p_.writeRoom = -1;
  EXPECT_EQ(file(), before);
  // The setters' calls here give no result to look at, so fileState() is where a caller learns
  // that the change was lost.
  EXPECT_EQ(ConfigFile::fileState(), QX_SETTINGS_FILE_NOT_WRITTEN) << "a change that was not kept says so";
  std::vector<std::string> names;
  ASSERT_TRUE(p_.listDirectory("/etc/vorlinx/cli", names));
  EXPECT_EQ(names, std::vector<std::string>{"qxcli.ini"});
}

// With room for 5 bytes, an append of 20 gets partly onto the disk and has to be taken back. The
// rewrites must leave the old file in place, also when the new one cannot be given the old owner.
const FaultCase kFaultCases[] = {
    {"AppendCutShortByAFullDisk", [](SlowReadPlatform& p) { p.writeRoom = 5; },
     [](ConfigFile& cf) {
       cf.gotoSection("CONTROLL", "1");
       cf.setKeyInt("SyncRate", 7);
     }},
    {"NewSectionOnAFullDisk", [](SlowReadPlatform& p) { p.writeRoom = 0; },
     [](ConfigFile& cf) { cf.gotoSection("PD", "1"); }},
    {"RewriteOnAFullDisk", [](SlowReadPlatform& p) { p.writeRoom = 5; }, setBgaRate},
    {"RewriteThatCannotKeepTheOwner", [](SlowReadPlatform& p) { p.mayChown = false; }, setBgaRate},
};

INSTANTIATE_TEST_SUITE_P(SettingsFile, FailedChangeTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(ConfigFileTest, UnreadableFileReadsAsNotFoundAndIsNotWritten) {
  setFile("[CONTROLL-0]\nBGARate=       128");
  p_.failOpen(ConfigFile::kFileName, EACCES);
  auto cf = ConfigFileClass();
  // This section is not in the file. Taking the failed open for an empty or missing file would
  // lead to a new header being written.
  cf->gotoSection("CONTROLL", "1");
  QX_U32 v = 3;
  EXPECT_FALSE(cf->getKeyInt("BGARate", &v));
  EXPECT_EQ(v, 3u);
  cf->setKeyInt("BGARate", 1);
  p_.failOpen(ConfigFile::kFileName, 0, 0);
  EXPECT_EQ(file(), "[CONTROLL-0]\nBGARate=       128");
}

constexpr int kWriters = 4;
constexpr int kKeysEach = 10;

// The threads and the child processes both run this. They all go to the same section, so they
// compete to add its header first and then for each key.
void writeKeys(int writer) {
  auto cf = ConfigFileClass();
  cf->gotoSection("PD", "3");
  // Names and values are unique for each writer: writer 2 stores 207 under "Key2_7". A mixed-up
  // value can therefore be told from a lost one.
  for (int k = 0; k < kKeysEach; ++k)
    cf->setKeyInt(("Key" + std::to_string(writer) + "_" + std::to_string(k)).c_str(),
                  static_cast<QX_U32>(writer * 100 + k));
}

// Looks up all 4 * 10 keys through a new object, so the answers come from the file and not from
// what a writer remembers.
void expectAllKeys(const std::string& text) {
  auto cf = ConfigFileClass();
  cf->gotoSection("PD", "3");
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeysEach; ++k) {
      QX_U32 v = 0;
      std::string name = "Key" + std::to_string(w) + "_" + std::to_string(k);
      EXPECT_TRUE(cf->getKeyInt(name.c_str(), &v)) << name << " lost in\n" << text;
      EXPECT_EQ(v, static_cast<QX_U32>(w * 100 + k)) << name;
    }
  }
}

TEST_F(ConfigFileTest, ThreadsAddTheSameSectionOnceAndLoseNoKey) {
  // With slowed reads the writers queue for the lock. The long limit keeps one from giving up its
  // turn, which would look like a lost key.
  p_.timing().lockWaitMs = 60000;
  p_.slow = true;
  setFile("[Filter-]");
  // Lets the threads go at the same moment; otherwise the first could finish before the last has
  // started.
  std::barrier start(kWriters);
  std::vector<std::thread> pool;
  for (int w = 0; w < kWriters; ++w) {
    pool.emplace_back([&, w] {
      start.arrive_and_wait();
      writeKeys(w);
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(count("[PD-3]"), 1u) << file();
  // rfind from position 0 is a test for a prefix: one blank line before the new header, and the
  // first key right below it.
  EXPECT_EQ(file().rfind("[Filter-]\n\n[PD-3]\n", 0), 0u) << file();
  expectAllKeys(file());
}

TEST_F(ConfigFileTest, ProcessesAddTheSameSectionOnceAndLoseNoKey) {
  p_.timing().lockWaitMs = 60000;
  p_.slow = true;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // Each child gets its own copy of the platform with slow set, so the processes share nothing
    // but the files. None exists at the start, so creating the directories and the file is
    // contested as well.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      writeKeys(w);
      ::_exit(0);  // the parent owns the test root
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has not exited normally, so a crash is told apart from an
    // ordinary end.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(count("[PD-3]"), 1u) << file();
  expectAllKeys(file());
}

}  // namespace
}  // namespace config_file_test
