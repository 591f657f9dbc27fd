// The hardware-clock convention of the clock file, and the time command's record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "function/timeSync/timeSync.h"
#include "function/utcTime/utcTime.h"
#include "os/emulated_platform.h"
#include "support/test_names.h"

namespace event_clock_test {
namespace {

// Checks how the hardware-clock setting is read from the text of /etc/sysconfig/clock, and how a
// time is packed into a command record. Each case writes its text to an emulated platform and
// compares what qx::ScanUTCStatus() returns. The record test needs no platform and compares bytes.
struct ClockCase {
  std::string what;
  std::string text;
  // 0 is a clock kept in UTC, 1 one kept in local time, 2 no usable setting.
  QX_U32 expected;
};

// The two long rows pin the piece length at 1023 characters. After 1020 blanks "UTC" ends one
// piece and "=true" begins the next, so neither matches; after 1023 blanks the second piece holds
// the whole setting.
const ClockCase kClockCases[] = {
    {"utc true", "ZONE=\"Europe\"\nUTC=true\n", 0},
    {"utc false", "UTC=false\n", 1},
    {"hwclock utc", "HWCLOCK=\"-u\"\n", 0},
    {"hwclock localtime", "HWCLOCK=\"--localtime\"\n", 1},
    {"hwclock pass comes first", "UTC=true\nHWCLOCK=\"--localtime\"\n", 1},
    {"hwclock utc before localtime on one line", "HWCLOCK=\"--localtime\" HWCLOCK=\"-u\"\n", 0},
    {"commented utc false only", "#UTC=false\n", 2},
    {"hash then blank still counts", "# UTC=true\n", 0},
    {"commented first uncommented later on the line", "#UTC=false UTC=false\n", 1},
    {"commented hwclock falls back to utc", "#HWCLOCK=\"-u\"\nUTC=false\n", 1},
    {"first line with a setting decides", "UTC=false\nUTC=true\n", 1},
    {"no setting", "ZONE=\"Europe\"\n", 2},
    {"empty file", "", 2},
    {"setting split by the piece length", std::string(1020, ' ') + "UTC=true\n", 2},
    {"setting after a long line in its second piece", std::string(1023, ' ') + "UTC=true\n", 0},
    {"no newline at the end", "UTC=false", 1},
};

class ClockFile : public ::testing::TestWithParam<ClockCase> {
 protected:
  qx::os::EmulatedPlatform platform;
  // Declared after platform, so it is destroyed first and never outlives the object it refers to.
  qx::os::ScopedPlatform installed{platform};
};

TEST_P(ClockFile, GivesTheConvention) {
  platform.writeFile("/etc/sysconfig/clock", GetParam().text);
  EXPECT_EQ(qx::ScanUTCStatus(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, ClockFile, ::testing::ValuesIn(kClockCases), qxtest::NamedByWhat());

TEST(ClockFileMissing, IsUndetermined) {
  qx::os::EmulatedPlatform platform;
  qx::os::ScopedPlatform installed{platform};
  EXPECT_EQ(qx::ScanUTCStatus(), 2u);
  platform.writeFile("/etc/sysconfig/clock", "UTC=true\n");
  // The text just written would give 0, so a 2 here comes from the failed open.
  platform.failOpen("/etc/sysconfig/clock", EACCES);
  EXPECT_EQ(qx::ScanUTCStatus(), 2u);
}

// What else may be at the name: never waited on, never followed, never read without bound.
TEST(ClockFilePlanted, IsUndeterminedAtOnce) {
  const struct {
    const char* what;
    void (*plant)(qx::os::EmulatedPlatform&, const std::string& real);
  } cases[] = {
      {"a FIFO nobody writes",
       [](qx::os::EmulatedPlatform&, const std::string& real) { ::mkfifo(real.c_str(), 0644); }},
      {"a link to an endless device",
       [](qx::os::EmulatedPlatform&, const std::string& real) { ::symlink("/dev/zero", real.c_str()); }},
      {"a link to a clock file",
       [](qx::os::EmulatedPlatform& p, const std::string& real) {
         p.writeFile("/etc/elsewhere", "UTC=true\n");
         ::symlink(p.realPath("/etc/elsewhere").c_str(), real.c_str());
       }},
      {"a directory",
       [](qx::os::EmulatedPlatform&, const std::string& real) { ::mkdir(real.c_str(), 0755); }},
      {"a 50 MB file",
       [](qx::os::EmulatedPlatform& p, const std::string& real) {
         p.writeFile("/etc/sysconfig/clock", "UTC=true\n");
         ASSERT_EQ(::truncate(real.c_str(), 50 << 20), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qx::os::EmulatedPlatform platform;
    qx::os::ScopedPlatform installed{platform};
    platform.makeDirectories("/etc/sysconfig");
    c.plant(platform, platform.realPath("/etc/sysconfig/clock"));
    EXPECT_EQ(qx::ScanUTCStatus(), 2u);
  }
}

TEST(TimeSyncRecord, CarriesTheTimeInThreeLittleEndianParts) {
  QX_U8 record[qx::kTimeSyncRecordSize];
  // 0x5F5E1000 splits into 0x5F5E, stored as 5E 5F, and 0x1000, stored as 00 10; the part above 32
  // bits is zero and comes before them.
  qx::buildTimeSyncRecord(0x5F5E1000u, record);
  const std::vector<QX_U8> expected = {
      0xA4, 0x0F, 0, 0, 0,    0,    0,    0,    0,    0x10, 0, 0, 0, 0, 0, 0,  // command block
      16,   0,    0, 0,                                                        // data length, reserved
      0,    0,    0, 0, 0x00, 0x00, 0x5E, 0x5F, 0x00, 0x10, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<QX_U8>(record, record + sizeof record), expected);
}

}  // namespace
}  // namespace event_clock_test
