// The adapter filter read from section [Filter-].
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "function/configFile/configFile.h"
#include "function/setting/globalSetting.h"
#include "os/emulated_platform.h"

namespace global_setting_test {
namespace {

using qx::AdapterIgnorePassList;
using qx::ConfigFile;
using qx::GlobalSettingClass;
using qx::os::EmulatedPlatform;
using qx::os::ScopedPlatform;

// Ids that pass() is asked about and the answer it must give: 1 lets the adapter through, 0
// filters it out.
struct Probe {
  QX_U16 vendor, device;
  QX_BOOLEAN passes;
};

struct FilterCase {
  const char* what;
  // Joined straight after the header line, so several keys need their own \n between them and the
  // last one may end without a line break.
  const char* keys;  // lines after the header [Filter-]
  enum AdapterIgnorePassList::Type type;
  std::vector<QX_U16> vendors, devices;
  std::vector<Probe> probes;
};

// gtest prints this for a failing parameter; without it the output would be a dump of the struct's
// bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.what; }

class GlobalSettingTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(GlobalSettingTest, ReadsTheListsAndDecides) {
  const FilterCase& c = GetParam();
  EmulatedPlatform p;
  ScopedPlatform use(p);
  // The platform is installed and the file written before GlobalSettingClass() runs, because the
  // setting is built from what the file holds at that moment.
  p.writeFile(ConfigFile::kFileName, std::string("[Filter-]\n") + c.keys);
  auto setting = GlobalSettingClass();
  ASSERT_TRUE(setting);
  const AdapterIgnorePassList& l = setting->list;
  EXPECT_EQ(l.Type, c.type);
  // Building a vector from the counted part compares length and content in one step; slots past
  // CountVendor are not looked at.
  EXPECT_EQ(std::vector<QX_U16>(l.Vendors, l.Vendors + l.CountVendor), c.vendors);
  EXPECT_EQ(std::vector<QX_U16>(l.Devices, l.Devices + l.CountDevice), c.devices);
  for (const Probe& probe : c.probes)
    EXPECT_EQ(setting->pass(probe.vendor, probe.device), probe.passes)
        << std::hex << "vendor " << probe.vendor << " device " << probe.device;
}

// List entries are hex without needing a prefix. In the seventeen-number case "10" reads as 16 and
// fills the last slot, so the seventeenth, "11", is dropped: vendor 0x10 passes the force filter
// and 0x11 does not. That row has no Device key, and device 0 still passes, since an empty list
// does not restrict its side. Where the type comes out as type_none, the lists are expected empty
// even though Vendor is given.
const FilterCase kCases[] = {
    {"NoType", "Vendor=1234", AdapterIgnorePassList::type_none, {}, {}, {{0x1234, 1, 1}, {1, 1, 1}}},
    {"ForceWithEmptyListsPassesAll",
     "Type=1",
     AdapterIgnorePassList::type_force,
     {},
     {},
     {{0x1234, 0x5678, 1}, {0, 0, 1}}},
    {"IgnoreVendor",
     "Type=2\nVendor=1234\nDevice=",
     AdapterIgnorePassList::type_ignore,
     {0x1234},
     {},
     {{0x1234, 1, 0}, {0x1234, 0xFFFF, 0}, {0x1235, 1, 1}}},
    {"IgnoreDevice",
     "Type=2\nDevice=abcd",
     AdapterIgnorePassList::type_ignore,
     {},
     {0xabcd},
     {{1, 0xabcd, 0}, {1, 0xabce, 1}}},
    {"SeventeenNumbersKeepSixteen",
     "Type=1\nVendor=1,2,3,4,5,6,7,8,9,a,b,c,d,e,f,10,11",
     AdapterIgnorePassList::type_force,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
     {},
     {{0x10, 0, 1}, {0x11, 0, 0}}},
    {"QuotesAndBlanks",
     "Type=1\nVendor=\" 1234 , 0x5678 \"\nDevice= \"abcd\"",
     AdapterIgnorePassList::type_force,
     {0x1234, 0x5678},
     {0xabcd},
     {{0x5678, 0xabcd, 1}}},
    {"ForceNeedsBothLists",
     "Type=1\nVendor=1234\nDevice=abcd",
     AdapterIgnorePassList::type_force,
     {0x1234},
     {0xabcd},
     {{0x1234, 0xabcd, 1}, {0x1234, 1, 0}, {1, 0xabcd, 0}}},
    {"NonHexAndEmptyTokensSkipped",
     "Type=2\nVendor=zz,1234,,5678,",
     AdapterIgnorePassList::type_ignore,
     {0x1234, 0x5678},
     {},
     {{0x5678, 0, 0}, {0, 0, 1}}},
    {"OtherTypeFiltersNothing",
     "Type=3\nVendor=1234",
     AdapterIgnorePassList::type_none,
     {},
     {},
     {{0x1234, 0, 1}}},
    {"CrLfLineEndings",
     "Type=2\r\nVendor=1234, 5678\r\nDevice=abcd \r\n",
     AdapterIgnorePassList::type_ignore,
     {0x1234, 0x5678},
     {0xabcd},
     {{0x5678, 1, 0}, {1, 0xabcd, 0}, {1, 1, 1}}},
    {"TypeNotANumberFiltersNothing",
     "Type=two\nVendor=1234",
     AdapterIgnorePassList::type_none,
     {},
     {},
     {{0x1234, 0, 1}}},
};

// The what strings become test names here, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Filter, GlobalSettingTest, ::testing::ValuesIn(kCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.what); });

TEST(GlobalSetting, AppendsTheFilterSectionWhenMissing) {
  EmulatedPlatform p;
  ScopedPlatform use(p);
  p.writeFile(ConfigFile::kFileName, "[CONTROLL-0]\nBGARate=       128");
  auto setting = GlobalSettingClass();
  EXPECT_EQ(setting->list.Type, AdapterIgnorePassList::type_none);
  // The old text stays byte for byte, its run of blanks included. It ended without a line break,
  // so one \n closes that line and the second leaves a blank line before the new header.
  EXPECT_EQ(p.readFile(ConfigFile::kFileName), "[CONTROLL-0]\nBGARate=       128\n\n[Filter-]");
  EXPECT_EQ(setting->pass(0x1234, 0x5678), 1);
}

TEST(GlobalSetting, NoSettingsFileFiltersNothing) {
  EmulatedPlatform p;  // no /etc: the file cannot be created
  ScopedPlatform use(p);
  auto setting = GlobalSettingClass();
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->list.Type, AdapterIgnorePassList::type_none);
  EXPECT_EQ(setting->pass(1, 2), 1);
}

}  // namespace
}  // namespace global_setting_test
