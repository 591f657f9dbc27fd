// Whether adapter disks and VDs hold the running system (QX_DiskHasOS), and
// the writes that must ask first.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "function/osCheck/osCheck.h"
#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace {

using qxtest::EmulatedHost;

// Disks 1 (free, "ABC"), 2 (free, padded "  PAD01  "), 3 (member of VD 2), 4 (free, "OTHER").
class OsCheck : public qxtest::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    add();
    storage().addDisk(withSerial(1, "ABC"));
    storage().addDisk(withSerial(2, "  PAD01"));
    storage().addDisk(withSerial(3, "MEMBER3"));
    storage().addDisk(withSerial(4, "OTHER"));
    qxsim::VdSpec v;
    v.id = 2;
    v.disks = {3};
    storage().createVd(v);
    storage().updateVd(2, [](qxsim::Vd& vd) { vd.guid = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}; });
  }
  static qxsim::Disk withSerial(QX_U16 id, const std::string& serial) {
    qxsim::Disk d = disk(id, 1ull << 24);
    d.serial = serial;
    return d;
  }
  // The system on host disk sda with @serial.
  void rootOnHostDisk(const std::string& serial) {
    m.host().clear();
    m.host().disk("sda", 8, 0, serial);
    m.host().partition("sda", "sda1", 8, 1);
    m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
  }
  // The system on partition 1 of the host's view of VD @vd, after host disk sda.
  void rootOnVd(QX_U16 vd) {
    rootOnHostDisk("HOSTDISK");
    const std::string name = m.host().presentVds(a()).at(vd);
    m.host().partition(name, name + "1", 8, 17);
    m.host().mountTable("/dev/" + name + "1 / ext4 rw 0 0\n");
  }
};

enum class Host { Default, HostDisk, OnVd2, NoMountTable };

struct Ask {
  const char* what;
  Host host;
  const char* hostSerial;  // Host::HostDisk: the serial of the host's system disk
  QX_U8 type;
  std::vector<QX_U16> ids;
  QX_U8 want;
  bool initialise = true;
};

void PrintTo(const Ask& c, std::ostream* os) { *os << c.what; }

const Ask kAsks[] = {
    {"type two sends nothing", Host::Default, "", 2, {1, 2, 3}, 0},
    {"before initialisation", Host::Default, "", 1, {4}, 1, false},
    {"before initialisation even for no disks", Host::Default, "", 0, {}, 1, false},
    {"clean disks on the default host", Host::Default, "", 1, {1, 2, 3, 4}, 0},
    {"clean VD on the default host", Host::Default, "", 0, {2}, 0},
    {"free disk whose serial is a prefix", Host::HostDisk, "ABC123XYZ", 1, {4, 1}, 159},
    {"free disk with a padded serial", Host::HostDisk, "PAD01", 1, {2}, 159},
    {"VD holding the system", Host::OnVd2, "", 0, {2}, 158},
    {"member disk of the VD holding the system", Host::OnVd2, "", 1, {3}, 158},
    {"other disks beside the VD holding the system", Host::OnVd2, "", 1, {1, 4}, 0},
    {"count zero for disks", Host::OnVd2, "", 1, {}, 0},
    {"count zero for VDs", Host::OnVd2, "", 0, {}, 0},
    {"cannot tell", Host::NoMountTable, "", 1, {4}, 1},
    {"cannot tell but nothing asked", Host::NoMountTable, "", 1, {}, 0},
    {"cannot tell a VD", Host::NoMountTable, "", 0, {2}, 1},
    {"unknown disk fails the query", Host::Default, "", 1, {9}, qxsim::kStatusNoSuchEntry},
};

class OsCheckTable : public OsCheck, public ::testing::WithParamInterface<Ask> {};

TEST_P(OsCheckTable, DiskHasOSAnswers) {
  const Ask& c = GetParam();
  if (c.host == Host::HostDisk) rootOnHostDisk(c.hostSerial);
  if (c.host == Host::OnVd2) rootOnVd(2);
  if (c.host == Host::NoMountTable) m.host().removeMountTable();
  if (c.initialise) start();
  const QX_U16* ids = c.ids.empty() ? nullptr : c.ids.data();
  EXPECT_EQ(QX_DiskHasOS(0, c.type, static_cast<QX_U8>(c.ids.size()), ids), c.want);
  if (c.type > 1) {
    EXPECT_TRUE(a().commandLog().empty()) << "nothing sent";
  }
}

INSTANTIATE_TEST_SUITE_P(Asks, OsCheckTable, ::testing::ValuesIn(kAsks), qxtest::NamedByWhat{});

}  // namespace
