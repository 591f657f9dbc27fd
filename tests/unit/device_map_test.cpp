// Device maps: which host /dev/sd* disk shows which adapter disk or VD, in
// the shared blocks pdList<N> and vdList<N>, searched on demand and read back
// by every process.
#include <gtest/gtest.h>

#include <qxapi/driver.h>
#include <qxapi/qxapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "function/deviceMap/deviceMap.h"
#include "function/shareMemory/shareMemory.h"
#include "helpers/multiprocess.h"
#include "support/storage_fixture.h"
#include "support/test_names.h"

namespace device_map_test {
namespace {

using qx::DeviceMap;

// A DeviceMap in a form that vectors can compare and gtest can print: the ID, and the magic cut at
// its first NUL or at the end of its field.
struct Map {
  QX_U16 id;
  std::string magic;
  bool operator==(const Map&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Map& m) {
  return os << "{" << m.id << ", " << m.magic << "}";
}

// Each record is copied out with memcpy before it is read, because inBlock passes a pointer just
// behind the count, where nothing promises the alignment of a DeviceMap.
std::vector<Map> mapsOf(const DeviceMap* maps, size_t n) {
  std::vector<Map> out;
  for (size_t i = 0; i < n; ++i) {
    DeviceMap m;
    std::memcpy(&m, maps + i, sizeof m);
    // strnlen stops at the field's size, so a magic that fills all its bytes and has no NUL is
    // still read within its own record.
    out.push_back({m.id, std::string(m.magic, strnlen(m.magic, sizeof m.magic))});
  }
  return out;
}

// The maps a block holds, read as another holder of it would.
std::vector<Map> inBlock(const char* name, QX_U16 size) {
  auto block = qx::MemoryFunctionClass(name, size);
  EXPECT_FALSE(block->isLocal());
  // Held while count and records are read, so both come from the same state of the block. Declared
  // after block, it unlocks before the block is let go. The count is taken as it stands, so this
  // helper fits only blocks that a search has filled.
  qx::ScopedMemoryLock lock(block.get());
  const auto* bytes = static_cast<const QX_U8*>(block->getMemory());
  QX_U16 count;
  std::memcpy(&count, bytes, sizeof count);
  return mapsOf(reinterpret_cast<const DeviceMap*>(bytes + qx::kDeviceMapCountSize), count);
}

// Host disks sda (SER-ONE) and sdb (SER-TWO); adapter disks 3 (SER-TWO) and 4 (SER-NONE); VD 2 on disk 5.
class DeviceMaps : public qxtest::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    m.platform().makeDirectories("/tmp");  // the blocks are shared between processes
  }
  // Call this before start(), and with a description when a test needs another adapter. Exactly
  // one serial is on both sides: SER-TWO, on adapter disk 3 and host disk sdb. SER-ONE has no
  // adapter disk, while SER-NONE and SER-MEMBER have no host disk, so a disk search finds one map.
  void fill(qxsim::AdapterDescription description = {}) {
    add(description);
    storage().addDisk(withSerial(3, "SER-TWO"));
    storage().addDisk(withSerial(4, "SER-NONE"));
    storage().addDisk(withSerial(5, "SER-MEMBER"));
    qxsim::VdSpec v;
    v.id = 2;
    v.disks = {5};
    storage().createVd(v);
    storage().updateVd(2, [](qxsim::Vd& vd) { vd.guid = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}; });
    // Starts from an empty host, so that sda and sdb are its only disks until a test adds more.
    m.host().clear();
    m.host().disk("sda", 8, 0, "SER-ONE");
    m.host().partition("sda", "sda1", 8, 1);
    m.host().disk("sdb", 8, 16, "SER-TWO");
    m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
  }
  static qxsim::Disk withSerial(QX_U16 id, const std::string& serial) {
    qxsim::Disk d = disk(id, 1ull << 24);
    d.serial = serial;
    return d;
  }
  // The vector has 256 records whatever the room, since a QX_U8 room is at most 255. A copy that
  // went past the room would land in the vector and fail the check below instead of overrunning
  // memory. The count goes in as the room and comes back as the number copied.
  std::vector<Map> hdMaps(QX_U8 room = qx::kPDMapCapacity) {
    std::vector<DeviceMap> maps(256);
    QX_U8 count = room;
    EXPECT_EQ(qx::DeviceListMNT_getHDDeviceMaps(adapter(0), maps.data(), &count), 0);
    EXPECT_LE(count, room);
    return mapsOf(maps.data(), count);
  }
  std::vector<Map> vdMaps() {
    std::vector<DeviceMap> maps(qx::kVDMapCapacity);
    QX_U8 count = qx::kVDMapCapacity;
    EXPECT_EQ(qx::DeviceListMNT_getVDDeviceMaps(adapter(0), maps.data(), &count), 0);
    return mapsOf(maps.data(), count);
  }
};

TEST_F(DeviceMaps, DiskChangeMapsTheDiskToTheHostDiskWithItsSerial) {
  fill();
  start();
  EXPECT_TRUE(hdMaps().empty()) << "nothing is searched at initialisation";
  EXPECT_EQ(qx::DeviceListMNT_HDChange(0), 0);
  const std::vector<Map> want = {{3, "/dev/sdb"}};
  EXPECT_EQ(inBlock("pdList0", qx::kPDListSize), want);
  EXPECT_EQ(hdMaps(), want);
}

TEST_F(DeviceMaps, HostDiskWithoutReadableSerialGetsNoMap) {
  fill();
  // sdc has the serial of adapter disk 4, so the two would match; the EIO on its inquiry is what
  // keeps disk 4 out of the maps.
  m.host().disk("sdc", 8, 32, "SER-NONE");
  m.host().inquiry("sdc", {EIO, {}, {}});
  start();
  ASSERT_EQ(qx::DeviceListMNT_HDChange(0), 0);
  EXPECT_EQ(hdMaps(), (std::vector<Map>{{3, "/dev/sdb"}})) << "disk 4's serial is only on the unreadable sdc";
}

TEST_F(DeviceMaps, AdapterWithoutVdsGetsNoVdList) {
  qxsim::AdapterDescription description;
  description.maxLogicalDrive = 0;
  fill(description);
  start();
  std::vector<DeviceMap> maps(qx::kVDMapCapacity);
  // Starts at 7, so that the 0 expected below shows the call wrote the count.
  QX_U8 count = 7;
  EXPECT_EQ(qx::DeviceListMNT_getVDDeviceMaps(adapter(0), maps.data(), &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(qx::DeviceListMNT_VDChange(0), 1) << "no list to search";
}

// No adapter is added or started here. The default adapter data is accepted but has no list, so
// the call returns 0 and leaves 42 in place; a null count or a null adapter is refused with 1.
TEST_F(DeviceMaps, BeforeAnyAdapterTheCountStaysAsItWas) {
  std::vector<DeviceMap> maps(qx::kPDMapCapacity);
  QX_U8 count = 42;
  qx::AdapterData* none = qx::AdapterDefaultDataClass();
  EXPECT_EQ(qx::DeviceListMNT_getHDDeviceMaps(none, maps.data(), &count), 0);
  EXPECT_EQ(count, 42);
  EXPECT_EQ(qx::DeviceListMNT_getHDDeviceMaps(none, maps.data(), nullptr), 1);
  EXPECT_EQ(qx::DeviceListMNT_getHDDeviceMaps(nullptr, maps.data(), &count), 1);
  EXPECT_EQ(qx::DeviceListMNT_HDChange(0), 1);
}

TEST_F(DeviceMaps, VdChangeMapsTheVdTheHostShows) {
  fill();
  // Taken before the library starts. The result is keyed by VD ID, and at() throws if the host
  // does not show VD 2, so the test cannot go on with an empty name.
  const std::string name = m.host().presentVds(a()).at(2);
  start();
  ASSERT_EQ(qx::DeviceListMNT_VDChange(0), 0);
  const std::vector<Map> want = {{2, "/dev/" + name}};
  EXPECT_EQ(inBlock("vdList0", qx::kVDListSize), want);
  EXPECT_EQ(vdMaps(), want);
  EXPECT_TRUE(hdMaps().empty()) << "the disk maps are searched on their own";
}

TEST_F(DeviceMaps, SafeModeVdWhoseMembersCannotBeReadIsMappedToNoDisk) {
  fill();
  qxsim::VdSpec v;
  v.id = 6;
  v.raidMode = 0x0B;
  // Disk 3 has the serial of sdb, which is how VD 6 comes to be mapped there. VD 2 is not
  // presented to the host in this test, so it gets no map.
  v.disks = {3};
  storage().createVd(v);
  start();
  ASSERT_EQ(qx::DeviceListMNT_VDChange(0), 0);
  EXPECT_EQ(vdMaps(), (std::vector<Map>{{6, "/dev/sdb"}})) << "the host sees its member's serial";
  // From here on the command F2 00 answers 0x33. With no member serial to compare, the VD must
  // drop out of the list; falling back to sda would name a disk that has nothing to do with it.
  a().overrideStatus(0xF2, 0x00, 0x33, qxsim::Times::Always);
  ASSERT_EQ(qx::DeviceListMNT_VDChange(0), 0);
  EXPECT_TRUE(vdMaps().empty()) << "not the first host disk";
}

TEST_F(DeviceMaps, FailedListQueryPublishesWhatWasFoundAndIsTheAnswer) {
  fill();
  start();
  // A first search fills the block, so the empty list at the end proves that the failed search
  // replaced it.
  ASSERT_EQ(qx::DeviceListMNT_HDChange(0), 0);
  // The two commands fail with different statuses, so the result shows whose failure is reported:
  // 0x34, from F3 00, and not 0x33.
  a().overrideStatus(0xF3, 0x09, 0x33, qxsim::Times::Always);
  a().overrideStatus(0xF3, 0x00, 0x34, qxsim::Times::Always);
  EXPECT_EQ(qx::DeviceListMNT_HDChange(0), 0x34);
  EXPECT_TRUE(hdMaps().empty()) << "an old map is no answer for the disks now";
}

TEST_F(DeviceMaps, SearchFollowsThePagesOfTheDiskList) {
  qxsim::AdapterDescription small;
  small.maxBufferSize = 2;  // a few disk records a page
  fill(small);
  // Twenty disks join the three of fill. Disk 28 is near the end of the list, so it is found only
  // if the search goes on past the first pages.
  for (QX_U16 id = 10; id < 30; ++id) storage().addDisk(withSerial(id, "PAGED-" + std::to_string(id)));
  m.host().disk("sdc", 8, 32, "PAGED-28");
  start();
  ASSERT_EQ(qx::DeviceListMNT_HDChange(0), 0);
  EXPECT_EQ(hdMaps(), (std::vector<Map>{{3, "/dev/sdb"}, {28, "/dev/sdc"}}));
  size_t pages = 0;
  for (const auto& c : a().commandLog()) pages += c.cdb[0] == QX_CDB_PD && c.cdb[1] == 0x09;
  EXPECT_GE(pages, 3u) << "23 disks, a few a page";
}

// Copies out never trust the block's count and never pass the caller's room.
struct Copy {
  // One case of the copy limits: want is the smallest of sharedCount, the 129 records the block
  // has space for, and room. A count of 0xFFFF with room 255 gives 129; a count of 129 with room
  // 128 gives 128.
  const char* what;
  QX_U16 sharedCount;
  QX_U8 room;
  QX_U8 want;
};

void PrintTo(const Copy& c, std::ostream* os) { *os << c.what; }

const Copy kCopies[] = {
    {"all the block holds", 129, 129, 129},
    {"count beyond the block", 500, 129, 129},
    {"count beyond the block and the room", 0xFFFF, 255, 129},
    {"room of the tiering caller", 129, 128, 128},
    {"fewer than the room", 3, 129, 3},
    {"no room", 5, 0, 0},
};

class DeviceMapCopies : public DeviceMaps, public ::testing::WithParamInterface<Copy> {};

TEST_P(DeviceMapCopies, AtMostTheBlockAndTheRoom) {
  fill();
  start();
  {
    // The inner scope gives up the lock and the block before hdMaps reads the same block through
    // the library.
    auto block = qx::MemoryFunctionClass("pdList0", qx::kPDListSize);
    qx::ScopedMemoryLock lock(block.get());
    auto* bytes = static_cast<QX_U8*>(block->getMemory());
    const QX_U16 count = GetParam().sharedCount;
    std::memcpy(bytes, &count, sizeof count);
    // Every record is filled whatever count was written, with its index as ID, so the ID of the
    // last one copied tells how far the copy went.
    for (QX_U16 i = 0; i < qx::kPDMapCapacity; ++i) {
      DeviceMap map;
      std::memset(&map, 'x', sizeof map);  // a magic without its NUL
      map.id = i;
      std::memcpy(bytes + qx::kDeviceMapCountSize + i * sizeof map, &map, sizeof map);
    }
  }
  const std::vector<Map> got = hdMaps(GetParam().room);
  ASSERT_EQ(got.size(), GetParam().want);
  if (!got.empty()) {
    // With room 128 the last ID is 127. The 24 x's show that a magic without a NUL came through
    // whole and was not read past its field.
    EXPECT_EQ(got.back(), (Map{static_cast<QX_U16>(got.size() - 1), std::string(24, 'x')}));
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, DeviceMapCopies, ::testing::ValuesIn(kCopies), qxtest::NamedByWhat{});

TEST_F(DeviceMaps, RescanKeepsTheBlocksContentsAndFinalisationDropsTheLists) {
  fill();
  start();
  ASSERT_EQ(qx::DeviceListMNT_HDChange(0), 0);
  ASSERT_EQ(QX_API_RescanAdapter(), 0);
  // No new search is made after the rescan, so this map can only come from what the block still
  // held.
  EXPECT_EQ(hdMaps(), (std::vector<Map>{{3, "/dev/sdb"}})) << "the lists come back over the same block";
  QX_API_Finalize();
  std::vector<DeviceMap> maps(qx::kPDMapCapacity);
  QX_U8 count = 9;
  EXPECT_EQ(qx::DeviceListMNT_getHDDeviceMaps(qx::AdapterDefaultDataClass(), maps.data(), &count), 0);
  EXPECT_EQ(count, 9) << "no lists after finalisation";
  EXPECT_EQ(qx::DeviceListMNT_HDChange(0), 1);
}

// Two processes: each searches one kind of map and reads the other's.
TEST_F(DeviceMaps, AnotherProcessReadsTheMapsASearchPublished) {
  fill();
  const std::string vdName = m.host().presentVds(a()).at(2);
  // The channels exist before the fork so that both processes share them, and they fix the order:
  // the parent searches disks, the child reads them and searches VDs, the parent reads those, the
  // child finalises.
  qxtest::Channel parentSearched, childSearched, parentRead;
  // Forked before this process starts any thread of the library.
  qxtest::Child child([&]() -> int {
    // Each step of the child returns its own code, 2 to 7, so the value from wait() tells which
    // step failed.
    if (parentSearched.get() < 0) return 2;
    if (QX_API_Initialize() != 0) return 3;
    std::vector<DeviceMap> maps(qx::kPDMapCapacity);
    QX_U8 count = qx::kPDMapCapacity;
    if (qx::DeviceListMNT_getHDDeviceMaps(adapter(0), maps.data(), &count) != 0) return 4;
    if (mapsOf(maps.data(), count) != std::vector<Map>{{3, "/dev/sdb"}}) return 5;
    if (qx::DeviceListMNT_VDChange(0) != 0) return 6;
    childSearched.put();
    // The child keeps its library initialised until the parent has read the VD maps, so the block
    // has a second holder during that read.
    if (parentRead.get() < 0) return 7;
    QX_API_Finalize();
    return 0;
  });
  start();
  ASSERT_EQ(qx::DeviceListMNT_HDChange(0), 0);
  parentSearched.put();
  ASSERT_EQ(childSearched.get(), 1);
  // The parent never calls DeviceListMNT_VDChange, so this map must come from the child's search.
  EXPECT_EQ(vdMaps(), (std::vector<Map>{{2, "/dev/" + vdName}})) << "searched by the other process";
  parentRead.put();
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace device_map_test
