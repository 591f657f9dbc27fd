// Normalisation of the adapter information record and the limit queries.
#include <gtest/gtest.h>

#include <cstring>

#include <qxapi/status.h>

#include "support/test_names.h"
#include "transfer/share/adapterData.h"

namespace adapter_info_test {
namespace {

using qx::inner_MapAdapterInfo;

// Zeroes the whole record first, so a test sees nothing but the fields it sets itself. Driver
// major version 4 is the base the version rule counts from: with it, 7 is the highest major number
// kept.
Adapter_Info blankInfo() {
  Adapter_Info info;
  std::memset(&info, 0, sizeof info);
  info.DriverVersion.VerMajor = 4;
  return info;
}

// Two input counts and the three results. The pair (200, 0) becomes 128 in the 8-bit field, which
// stops there, and 200 in the 16-bit one; MaxPDPerVD, left 0 by blankInfo(), takes the 8-bit
// result, 128.
struct MaxHdCase {
  const char* what;
  QX_U8 maxHD;
  QX_U16 maxHDExt;
  QX_U8 wantMaxHD;
  QX_U16 wantMaxHDExt;
  QX_U8 wantPDPerVD;  // MaxPDPerVD given as 0
};

// gtest finds this overload by argument-dependent lookup and prints the description where it would
// otherwise dump the struct's bytes.
void PrintTo(const MaxHdCase& c, std::ostream* os) { *os << c.what; }

class MaxHdNormalisation : public ::testing::TestWithParam<MaxHdCase> {};

// inner_MapAdapterInfo changes the record in place, so the same object carries the inputs in and
// the results out.
TEST_P(MaxHdNormalisation, EightAndSixteenBitFormsAgree) {
  const MaxHdCase& c = GetParam();
  Adapter_Info info = blankInfo();
  info.MaxHD = c.maxHD;
  info.MaxHD_Ext = c.maxHDExt;
  inner_MapAdapterInfo(info);
  EXPECT_EQ(info.MaxHD, c.wantMaxHD);
  EXPECT_EQ(info.MaxHD_Ext, c.wantMaxHDExt);
  EXPECT_EQ(info.MaxPDPerVD, c.wantPDPerVD);
}

// The description becomes part of the test name, "8-bit form above 128" giving 8BitFormAbove128.
// gtest wants these names unique, so two descriptions must differ in more than punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, MaxHdNormalisation,
                         ::testing::Values(MaxHdCase{"8-bit form above 128", 200, 0, 128, 200, 128},
                                           MaxHdCase{"16-bit form above 128", 32, 300, 128, 300, 128},
                                           MaxHdCase{"16-bit form wins", 32, 64, 64, 64, 64},
                                           MaxHdCase{"16-bit form copied", 16, 0, 16, 16, 16},
                                           MaxHdCase{"no disks in either form", 0, 0, 0, 0, 0}),
                         qxtest::NamedByWhat());

// A rejected version is cleared as a whole: the build number 77 goes to 0 along with major number
// 8. Boot loader 2, below the driver's 4, survives.
TEST(AdapterInfoNormalisation, ImplausibleVersionsAreCleared) {
  Adapter_Info info = blankInfo();
  info.FirmwareVersion.MajorVersion = 8;  // driver major 4: more than 3 above
  info.FirmwareVersion.BuildNumber = 77;
  info.BIOSVersion.MajorVersion = 7;  // exactly 3 above: kept
  info.BootLoaderVersion.MajorVersion = 2;
  inner_MapAdapterInfo(info);
  EXPECT_EQ(info.FirmwareVersion.MajorVersion, 0);
  EXPECT_EQ(info.FirmwareVersion.BuildNumber, 0);
  EXPECT_EQ(info.BIOSVersion.MajorVersion, 7);
  EXPECT_EQ(info.BootLoaderVersion.MajorVersion, 2);
}

// Lambdas without captures convert to the plain function pointers of the table, so a set or check
// function added here must not capture.
TEST(AdapterInfoNormalisation, FieldRules) {
  struct Case {
    const char* what;
    void (*set)(Adapter_Info&);
    bool (*check)(const Adapter_Info&);
  } cases[] = {
      {"parity disks 0 become 3", [](Adapter_Info&) {},
       [](const Adapter_Info& i) { return i.MaxParityDisks == 3; }},
      {"buffer 1 on a RAID adapter becomes 2",
       [](Adapter_Info& i) {
         i.LogicalDriverMode = 1;
         i.MaxBufferSize = 1;
       },
       [](const Adapter_Info& i) { return i.MaxBufferSize == 2; }},
      {"buffer 1 without RAID stays 1", [](Adapter_Info& i) { i.MaxBufferSize = 1; },
       [](const Adapter_Info& i) { return i.MaxBufferSize == 1; }},
      {"tiering mode gives at least one SSD", [](Adapter_Info& i) { i.LogicalDriverMode = 0x400; },
       [](const Adapter_Info& i) { return i.MaxSSDPerTandrel == 1; }},
      {"AES port bit implies AES with 10 entries",
       [](Adapter_Info& i) { i.AdvancedFeatures = QX_ADV_AES_PORT; },
       [](const Adapter_Info& i) { return (i.AdvancedFeatures & QX_ADV_AES) != 0 && i.MaxAESEntry == 10; }},
      {"AES entries given are kept",
       [](Adapter_Info& i) {
         // The default of 10 entries fills in for a count of 0; the 4 given here must come through
         // unchanged.
         i.AdvancedFeatures = QX_ADV_AES;
         i.MaxAESEntry = 4;
       },
       [](const Adapter_Info& i) { return i.MaxAESEntry == 4; }},
  };
  // A fresh record per case keeps one rule's fields out of the next.
  for (const auto& c : cases) {
    Adapter_Info info = blankInfo();
    c.set(info);
    inner_MapAdapterInfo(info);
    EXPECT_TRUE(c.check(info)) << c.what;
  }
}

// Needs neither an adapter nor a library start: the default object itself answers, with 255 as its
// device ID and limits of 0, so loops bounded by them do nothing.
TEST(NullAdapter, AnswersNoAdapterAndZeroLimits) {
  qx::AdapterData* a = qx::AdapterDefaultDataClass();
  QX_U8 cdb[16] = {0xF0, 0x01};
  Adapter_Info buf;
  EXPECT_EQ(a->process(cdb, &buf, sizeof buf, 1), QX_STATUS_NO_ADAPTER);
  EXPECT_FALSE(a->init());
  EXPECT_EQ(a->getDeviceID(), 255);
  EXPECT_EQ(a->getMaxHD(), 0);
  EXPECT_EQ(a->getMaxVD(), 0);
  EXPECT_EQ(a->getMaxBlock(), 0);
}

// Code 164 is asked for twice and must give two different texts, one per source. For 250 just a
// non-null pointer is required.
TEST(StatusText, SourceDecidesTheMeaning) {
  EXPECT_STREQ(QX_StatusText(186, QX_STATUS_FROM_LIBRARY), "device gone");
  EXPECT_STREQ(QX_StatusText(164, QX_STATUS_FROM_LIBRARY), "out of memory (working request)");
  EXPECT_STREQ(QX_StatusText(164, QX_STATUS_FROM_ADAPTER), "adapter: enclosure page buffer too small");
  EXPECT_NE(QX_StatusText(250, QX_STATUS_FROM_LIBRARY), nullptr);
}

}  // namespace
}  // namespace adapter_info_test
