// The adapter table: which adapters callers see, under which virtual IDs.
#include <thread>

#include <qxapi/status.h>

#include "support/library_fixture.h"
#include "support/test_names.h"

namespace adapter_management_test {
namespace {

using qxsim::AdapterDescription;
using qxsim::NodeKind;

// Identifies adapters by serial number, so a test can tell from the serials alone which adapters
// were left out and in what order the others got their virtual IDs.
class AdapterTable : public qxtest::LibraryTest {
 protected:
  static AdapterDescription ids(const std::string& serial, QX_U16 subVendor, QX_U16 subDevice) {
    AdapterDescription d;
    d.serial = serial;
    d.subVendorId = subVendor;
    d.subDeviceId = subDevice;
    return d;
  }
  // strnlen stops at the field's size, so a serial that fills SerialNo without a terminator is
  // still read within bounds.
  static std::string serialOf(qx::AdapterData* a) {
    const auto* s = reinterpret_cast<const char*>(a->m_selfInfo->SerialNo);
    return std::string(s, strnlen(s, sizeof(Adapter_Info::SerialNo)));
  }
  // Has to run before QX_API_Initialize in these tests, since the filter decides which adapters
  // get IDs during that call.
  void writeFilter(const std::string& body) {
    m.platform().writeFile("/etc/vorlinx/cli/qxcli.ini", "[Filter-]\n" + body);
  }
};

// Status 5 to command F0 01 is the adapter's answer however often it is asked. IDs close up over
// the gap: THIRD gets 1, not 2, and ID 2 gives the default object.
TEST_F(AdapterTable, AdapterWhoseInformationCannotBeReadIsSkipped) {
  m.addAdapter(NodeKind::VirtualDevice, ids("FIRST", 1, 1));
  m.addAdapter(NodeKind::VirtualDevice, ids("BROKEN", 1, 1))
      .overrideStatus(0xF0, 0x01, 5, qxsim::Times::Always);
  m.addAdapter(NodeKind::VirtualDevice, ids("THIRD", 1, 1));
  ASSERT_EQ(QX_API_Initialize(), 0);
  ASSERT_EQ(management()->getCount(), 2);
  EXPECT_EQ(serialOf(adapter(0)), "FIRST");
  EXPECT_EQ(serialOf(adapter(1)), "THIRD");
  EXPECT_TRUE(adapter(2)->isDefault());
}

// The expected serials stand in virtual ID order, as the test compares the whole vector.
struct FilterCase {
  const char* what;
  const char* settings;  // body of the [Filter-] section
  std::vector<std::string> visible;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.what; }

// AdapterTable is already a gtest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class Filter : public AdapterTable, public ::testing::WithParamInterface<FilterCase> {};

// B and C share a vendor and differ in device number, which lets the cases tell a vendor match
// from a device match. The settings are read as hexadecimal: "1234" matches 0x1234.
TEST_P(Filter, DecidesWhichAdaptersGetVirtualIds) {
  m.addAdapter(NodeKind::Character, ids("A", 0x1234, 0x0001));
  m.addAdapter(NodeKind::VirtualDevice, ids("B", 0x5678, 0x0002));
  m.addAdapter(NodeKind::Atapi, ids("C", 0x5678, 0x0003));
  writeFilter(GetParam().settings);
  ASSERT_EQ(QX_API_Initialize(), 0);
  std::vector<std::string> seen;
  for (QX_U8 i = 0; i < management()->getCount(); ++i) seen.push_back(serialOf(adapter(i)));
  EXPECT_EQ(seen, GetParam().visible) << GetParam().what;
  EXPECT_TRUE(adapter(255)->isDefault());
}

// With Type=1, vendor 5678 and device 3, B fails on its device number 2 and C alone is left, so
// both lists must match. Type=1 without lists hides nothing, and neither does the unknown type 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, Filter,
    ::testing::Values(FilterCase{"no filter", "", {"A", "B", "C"}},
                      FilterCase{"ignore a vendor", "Type=2\nVendor=1234\n", {"B", "C"}},
                      FilterCase{"ignore a device", "Type=2\nDevice=\"2, 3\"\n", {"A"}},
                      FilterCase{"force a vendor", "Type=1\nVendor=5678\n", {"B", "C"}},
                      FilterCase{"force vendor and device", "Type=1\nVendor=5678\nDevice=3\n", {"C"}},
                      FilterCase{"force with empty lists", "Type=1\n", {"A", "B", "C"}},
                      FilterCase{"unknown type", "Type=7\nVendor=1234\n", {"A", "B", "C"}}),
    qxtest::NamedByWhat());

// A filtered adapter is still opened once; it just isn't counted, and B moves up to ID 0.
TEST_F(AdapterTable, HeldBackAdapterKeepsItsHandleButNoId) {
  qxsim::Adapter& a = m.addAdapter(NodeKind::Character, ids("A", 0x1234, 1));
  m.addAdapter(NodeKind::Character, ids("B", 0x5678, 1));
  writeFilter("Type=2\nVendor=1234\n");
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(management()->getCount(), 1);
  EXPECT_EQ(serialOf(adapter(0)), "B");
  EXPECT_EQ(a.node().openCount(), 1u);
}

// Twelve adapters compete for eight IDs. C0 to C3 take 0 to 3 and V0 to V3 take 4 to 7, so ID 7
// must be V3, and V4 to V7 get none.
TEST_F(AdapterTable, AtMostEightAdapters) {
  // std::string first: GCC 12 at -O3 falsely warns (-Wrestrict) on a literal + std::to_string.
  for (int i = 0; i < 4; ++i) {
    AdapterDescription d = ids(std::string("C") + std::to_string(i), 1, 1);
    d.charMajor = 250 + i;
    m.addAdapter(NodeKind::Character, d);
  }
  for (int i = 0; i < 8; ++i)
    m.addAdapter(NodeKind::VirtualDevice, ids(std::string("V") + std::to_string(i), 1, 1));
  ASSERT_EQ(QX_API_Initialize(), 0);
  ASSERT_EQ(management()->getCount(), 8);
  EXPECT_EQ(serialOf(adapter(7)), "V3");
}

// Reported counts 200, 0 and 0 end as MaxHD 128, MaxHD_Ext 200 and MaxPDPerVD 128, and getMaxHD()
// answers from the 16-bit field. A buffer size of 0 selects the predefined package, while the
// first adapter, with the description's default size, gets the paged one.
TEST_F(AdapterTable, InformationIsNormalisedAndChoosesThePackage) {
  AdapterDescription paged;
  paged.maxHD = 200;
  paged.maxHDExt = 0;
  paged.maxPDPerVD = 0;
  AdapterDescription fixed;
  fixed.maxBufferSize = 0;
  m.addAdapter(NodeKind::Character, paged);
  m.addAdapter(NodeKind::VirtualDevice, fixed);
  ASSERT_EQ(QX_API_Initialize(), 0);
  ASSERT_EQ(management()->getCount(), 2);
  const Adapter_Info& info = *adapter(0)->m_selfInfo;
  EXPECT_EQ(info.MaxHD, 128);
  EXPECT_EQ(info.MaxHD_Ext, 200);
  EXPECT_EQ(adapter(0)->getMaxHD(), 200);
  EXPECT_EQ(info.MaxPDPerVD, 128);
  EXPECT_NE(dynamic_cast<qx::PageDataPackage*>(adapter(0)->m_dataPackage), nullptr);
  EXPECT_NE(dynamic_cast<qx::PredefineDataPackage*>(adapter(1)->m_dataPackage), nullptr);
  EXPECT_EQ(adapter(1)->m_dataPackage->m_AdapterID, 1) << "the package learns its adapter's virtual ID";
}

// The starting values 0 and 255 are the opposite of what is expected, so a hook that did not run
// fails both checks.
TEST_F(AdapterTable, CountIsZeroForOtherThreadsDuringARescan) {
  m.addAdapter(NodeKind::Character);
  ASSERT_EQ(QX_API_Initialize(), 0);
  QX_U8 seenByRescan = 0, seenByOther = 255;
  // Set after the first initialisation, so that the rescan is what fires it.
  qx::lifecycleHooks().OSCheckManagement_init = [&] {
    seenByRescan = management()->getCount();
    // Joining inside the hook makes sure that the other thread asks while the rescan is still
    // going on.
    std::thread([&] { seenByOther = management()->getCount(); }).join();
  };
  ASSERT_EQ(QX_API_RescanAdapter(), 0);
  EXPECT_EQ(seenByRescan, 1) << "the rescan's own hooks see the adapters";
  EXPECT_EQ(seenByOther, 0);
  EXPECT_EQ(management()->getCount(), 1);
}

// When the hook runs, the adapter must already know its ID and hold its normalised record; a
// MaxParityDisks of 0 would mean that normalisation, which turns 0 into 3, has not happened yet.
TEST_F(AdapterTable, HooksGetEachAdapterWithItsVirtualId) {
  for (int i = 0; i < 3; ++i) m.addAdapter(NodeKind::VirtualDevice);
  std::vector<int> ids;
  qx::lifecycleHooks().encFunctionManagement_addAdapter = [&](qx::AdapterData* a, QX_U8 id) {
    EXPECT_EQ(a->getDeviceID(), id);
    EXPECT_NE(a->m_selfInfo->MaxParityDisks, 0) << "information read and normalised";
    ids.push_back(id);
  };
  ASSERT_EQ(QX_API_Initialize(), 0);
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
}

// A command to the former ID 0 must end in a status, not in a stale object, so callers may still
// send after finalising.
TEST_F(AdapterTable, AfterFinaliseAdaptersAnswerNoAdapter) {
  m.addAdapter(NodeKind::Character);
  ASSERT_EQ(QX_API_Initialize(), 0);
  QX_API_Finalize();
  EXPECT_EQ(management()->getCount(), 0);
  Adapter_Info info;
  EXPECT_EQ(send(0, {0xF0, 0x01}, &info, sizeof info, 1), QX_STATUS_NO_ADAPTER);
}

}  // namespace
}  // namespace adapter_management_test
