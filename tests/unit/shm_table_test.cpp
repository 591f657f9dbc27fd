// The table of named blocks in one process: the key format, page and table
// layout, placement of blocks, the "new" flag, the size check on a key match
// and the process-local fallback.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "function/shareMemory/shareMemory.h"
#include "function/shareMemory/shareMemoryManagement.h"
#include "helpers/multiprocess.h"

namespace shm_table_test {
namespace {

using qx::g_share_memory_management;
using qx::MemoryFunctionClass;
using qx::QX_Share_Memory;
using qx::Share_Memory_Node;
using Key = std::array<QX_U8, 16>;

// The key starts zeroed, so bytes the builder leaves alone compare as zero.
Key keyOf(const char* name, QX_U16 size) {
  Key k{};
  qx::ShareMemoryManagement_build_hash(k.data(), name, size);
  return k;
}

struct KeyCase {
  const char* name;
  QX_U16 size;
  Key key;
};

TEST(ShmKey, BytesOfTheKey) {
  // Each leading byte is the sum of three character values: a-z are 0-25, A-Z 26-51, 0-9 52-61.
  // For eventCache0, e+v+e = 4+21+4 = 29, n+t+C = 13+19+28 = 60 and a+c+h = 9; the leftover e0 is
  // dropped. Byte 15 holds the low four bits of the last character minus '0' in its high half and
  // the size modulo 16 in its low half: 0 and 4.
  const KeyCase cases[] = {
      {"eventCache0", 4100, {29, 60, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}},
      // Two characters or fewer fill no byte; byte 15 is ('b' - '0') & 15 = 2, and 7.
      {"ab", 7, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x27}},
      // Characters outside a-z, A-Z, 0-9 count 62; the last group of one is dropped.
      {"a-b9", 18, {63, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x92}},
      // Twenty-one characters make seven bytes: z 25, Z 51, 9 61, a 0.
      {"zzzZZZ999aaabbbcccddd", 1, {75, 153, 183, 0, 3, 6, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0x41}},
  };
  for (const auto& c : cases) EXPECT_EQ(keyOf(c.name, c.size), c.key) << c.name;
}

TEST(ShmKey, NamesThatDenoteTheSameBlock) {
  // The last character still counts through byte 15, so both names of a pair end in 0.
  const std::pair<const char*, const char*> same[] = {
      {"eventCache0", "evetnCache0"},                                  // order inside a group of three
      {"abcdefghijklmnopqrstuvwxyz0", "abcdefghijklmnopqrstuVWXYZ0"},  // after the 21st character
  };
  for (const auto& [a, b] : same) EXPECT_EQ(keyOf(a, 100), keyOf(b, 100)) << a << " / " << b;
  EXPECT_EQ(keyOf("eventCache0", 4100), keyOf("eventCache0", 4116)) << "sizes equal modulo 16";
  EXPECT_NE(keyOf("eventCache0", 4100), keyOf("eventCache0", 4101));
  // The leftover e0 or e1 fills no byte, so only byte 15 tells these names apart: 0x04 against
  // 0x14.
  EXPECT_NE(keyOf("eventCache0", 4100), keyOf("eventCache1", 4100));
}

TEST(ShmKey, PageNames) {
  EXPECT_EQ(qx::ShareMemoryManagement_build_name(0), "QxShareMemory0");
  EXPECT_EQ(qx::ShareMemoryManagement_build_name(31), "QxShareMemory31");
}

// Each test calls init itself, after any setup of its own; TearDown finalises for all of them.
class ShmTable : public ::testing::Test {
 protected:
  void TearDown() override {
    // Holders go first, so that their release still finds the table attached; the sandbox is
    // checked last, once holders and pages are gone.
    blocks.clear();
    g_share_memory_management().finally();
    EXPECT_TRUE(sandbox.finishClean());
  }
  // The vector owns the holder until TearDown. The returned pointer stays valid when the vector
  // grows, because only the unique_ptr moves, not the object.
  QX_Share_Memory* hold(const char* name, QX_U16 size) {
    blocks.push_back(MemoryFunctionClass(name, size));
    return blocks.back().get();
  }
  QX_U8* page0() { return g_share_memory_management().page(0)->m_memory; }

  qxtest::IpcSandbox sandbox;
  std::vector<std::unique_ptr<QX_Share_Memory>> blocks;
};

TEST_F(ShmTable, FirstProcessLaysOutPageZero) {
  qx::ShareMemoryManagement_init();
  auto& m = g_share_memory_management();
  ASSERT_NE(m.page(0), nullptr);
  ASSERT_TRUE(m.page(0)->hasMemory());
  EXPECT_TRUE(m.page(0)->m_isNew);
  // Segment 0 (the bitmap) and segments 1-21 (the table) are in use.
  const QX_U8 bitmap[32] = {0xff, 0xff, 0x3f};
  EXPECT_EQ(std::memcmp(page0(), bitmap, 32), 0);
  EXPECT_EQ(reinterpret_cast<QX_U8*>(m.control()), page0() + 128);
  // The table's 21 segments of 128 bytes are 2688 bytes.
  const std::vector<QX_U8> zeros(2688, 0);
  EXPECT_EQ(std::memcmp(m.control(), zeros.data(), zeros.size()), 0);

  // The segment: 32 KiB, not writable by others; its key file a plain file, not executable or writable by
  // others.
  struct stat st;
  ASSERT_EQ(::lstat(sandbox.platform().realPath("/tmp/QxShareMemory0").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0133, 0u);
  struct shmid_ds ds;
  ASSERT_EQ(::shmctl(m.page(0)->m_memoryMappingFile, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, 32768u);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
}

TEST_F(ShmTable, BlocksArePlacedAfterTheTable) {
  qx::ShareMemoryManagement_init();
  QX_Share_Memory* cache = hold("eventCache0", 4100);
  EXPECT_TRUE(cache->m_IsNew);
  EXPECT_FALSE(cache->isLocal());
  // 4100 bytes round up to 33 segments (4224 bytes), and 22 is the first segment behind the table.
  const Share_Memory_Node expected{0, 22, 33, 1};
  EXPECT_EQ(std::memcmp(cache->m_id, &expected, 4), 0) << "page 0, segment 22, 33 segments, one holder";
  EXPECT_EQ(cache->getMemory(), page0() + 128 * 22);
  // The table slot: the key, then the node.
  const Key key = keyOf("eventCache0", 4100);
  EXPECT_EQ(std::memcmp(g_share_memory_management().control()->nodes[0].file_hash, key.data(), 16), 0);
  // Bits 22-54 are now set as well.
  EXPECT_EQ(page0()[2], 0xff);
  // Byte 6 covers segments 48-55. The block ends at 22 + 33 - 1 = 54, so bit 55 stays clear and
  // the next block starts there.
  EXPECT_EQ(page0()[6], 0x7f);
  EXPECT_EQ(page0()[7], 0x00);

  QX_Share_Memory* next = hold("vdStatus0", 520);
  EXPECT_EQ(next->m_id->offset, 55);
  EXPECT_EQ(next->m_id->size, 5);
}

TEST_F(ShmTable, KeyMatchMustFitTheRequest) {
  qx::ShareMemoryManagement_init();
  QX_Share_Memory* small = hold("blk5", 100);
  // 100 and 116 are both 4 modulo 16, while 101 gives 5.
  QX_Share_Memory* sameModulo = hold("blk5", 116);
  EXPECT_EQ(sameModulo->m_id, small->m_id) << "same key, and 116 bytes fit the block's one segment";
  EXPECT_FALSE(sameModulo->m_IsNew);
  QX_Share_Memory* other = hold("blk5", 101);
  EXPECT_NE(other->m_id, small->m_id) << "another size modulo 16 is another block";

  // 144 bytes have the key of 16 bytes but do not fit the block: refused, and the table is left alone.
  QX_Share_Memory* tiny = hold("tiny0", 16);
  static_cast<QX_U8*>(tiny->getMemory())[0] = 0x5a;
  QX_Share_Memory* large = hold("tiny0", 144);
  EXPECT_TRUE(large->isLocal());
  EXPECT_TRUE(large->m_IsNew);
  // The refused request must not count as a holder, or the block could never get back to zero
  // holders.
  EXPECT_EQ(tiny->m_id->assigned_count, 1);
  EXPECT_NE(large->getMemory(), tiny->getMemory()) << "its own memory, not the small block's";
  std::memset(large->getMemory(), 0xff, 144);
  EXPECT_EQ(static_cast<QX_U8*>(tiny->getMemory())[0], 0x5a);
}

TEST_F(ShmTable, NewAgainAfterEveryHolderReleased) {
  qx::ShareMemoryManagement_init();
  auto first = MemoryFunctionClass("pdList0", 3614);
  auto second = MemoryFunctionClass("pdList0", 3614);
  EXPECT_TRUE(first->m_IsNew);
  EXPECT_FALSE(second->m_IsNew);
  EXPECT_EQ(first->getMemory(), second->getMemory());
  // Asking must not add a holder: the count of 1 after first is released would otherwise be
  // higher.
  EXPECT_FALSE(qx::MemoryIsNew("pdList0", 3614));
  std::memset(first->getMemory(), 0xab, 3614);
  // The node lives in the table, not in the holder, so its count can be read after both holders
  // are gone.
  Share_Memory_Node* node = first->m_id;
  first.reset();
  EXPECT_EQ(node->assigned_count, 1);
  second.reset();
  EXPECT_EQ(node->assigned_count, 0);
  EXPECT_FALSE(qx::MemoryIsNew("pdList0", 3614)) << "a released block still exists";
  auto again = MemoryFunctionClass("pdList0", 3614);
  // New means that nobody held the block when it was taken, not that its memory is zeroed.
  EXPECT_TRUE(again->m_IsNew);
  EXPECT_EQ(static_cast<QX_U8*>(again->getMemory())[3613], 0xab) << "the contents are still there";
  EXPECT_TRUE(qx::MemoryIsNew("pdList9", 3614));
}

TEST_F(ShmTable, SegmentTwoHundredFiftyFive) {
  qx::ShareMemoryManagement_init();
  // Segments 22-254 taken: the one free segment left on page 0 is 255, which no block may start at.
  QX_Share_Memory* big = hold("bigblock1", 233 * 128);
  ASSERT_EQ(big->m_id->offset, 22);
  QX_Share_Memory* one = hold("oneseg1", 10);
  EXPECT_EQ(one->m_id->index, 1) << "goes to page 1";
  // Page 1 has a bitmap in segment 0 but no table, so its first block starts at segment 1.
  EXPECT_EQ(one->m_id->offset, 1);
  ASSERT_NE(g_share_memory_management().page(1), nullptr);
  EXPECT_TRUE(g_share_memory_management().page(1)->m_isNew);
}

TEST_F(ShmTable, LongerRunMayEndAtTheLastSegment) {
  qx::ShareMemoryManagement_init();
  // One segment more than in the test above: 22 + 234 = 256, so the run includes segment 255,
  // which is allowed because it starts earlier.
  QX_Share_Memory* big = hold("bigblock2", 234 * 128);
  EXPECT_EQ(big->m_id->index, 0);
  EXPECT_EQ(big->m_id->offset, 22);
  EXPECT_EQ(big->m_id->size, 234);
  EXPECT_EQ(page0()[31], 0xff);
}

TEST_F(ShmTable, RequestsLargerThanAPageStayLocal) {
  qx::ShareMemoryManagement_init();
  // Beside its bitmap a page has at most 255 segments, 255 * 128 = 32640 bytes, so 32641 is the
  // smallest size that no page can hold.
  QX_Share_Memory* huge = hold("huge0", 32641);
  EXPECT_TRUE(huge->isLocal());
  std::memset(huge->getMemory(), 1, 32641);
}

TEST_F(ShmTable, FullTableGivesEveryFurtherBlockItsOwnMemory) {
  qx::ShareMemoryManagement_init();
  std::set<Key> keys;
  // Appended, not added: GCC 12 at -O3 falsely warns (-Wrestrict) on a literal + std::to_string.
  for (int i = 0; keys.size() < 128; ++i) {
    std::string name = "s";
    name += std::to_string(i);
    // Different names can share a key: s10 and s100 both give s+1+0 = 123 and end in 0. A repeat
    // would join an existing block and fill no slot, so it is skipped.
    if (!keys.insert(keyOf(name.c_str(), 8)).second) continue;
    ASSERT_FALSE(hold(name.c_str(), 8)->isLocal()) << name;
  }
  std::vector<std::string> extra;
  for (int i = 0; extra.size() < 2; ++i) {
    std::string name = "t";
    name += std::to_string(i);
    // Checked against the same set, so neither name can match a slot already taken; both need a
    // new one.
    if (keys.insert(keyOf(name.c_str(), 8)).second) extra.push_back(name);
  }
  QX_Share_Memory* a = hold(extra[0].c_str(), 8);
  QX_Share_Memory* b = hold(extra[1].c_str(), 8);
  EXPECT_TRUE(a->isLocal());
  EXPECT_TRUE(b->isLocal());
  EXPECT_EQ(a->m_id->index, 32);
  EXPECT_NE(a->getMemory(), b->getMemory());
}

TEST_F(ShmTable, ReleaseAfterFinalisationChangesNothing) {
  qx::ShareMemoryManagement_init();
  auto block = MemoryFunctionClass("vdList0", 926);
  ASSERT_FALSE(block->isLocal());
  static_cast<QX_U8*>(block->getMemory())[0] = 9;
  // Finalises while a holder is still alive, the order that TearDown avoids.
  qx::ShareMemoryManagement_finally();
  // The segment is gone; the holder falls back to memory of its own and its release touches nothing.
  static_cast<QX_U8*>(block->getMemory())[0] = 1;
  block.reset();
  qx::ShareMemoryManagement_init();
  auto again = MemoryFunctionClass("vdList0", 926);
  EXPECT_TRUE(again->m_IsNew);
  EXPECT_EQ(static_cast<QX_U8*>(again->getMemory())[0], 0) << "a new segment starts zeroed";
}

TEST(ShmLocal, WithoutSharedMemoryEveryBlockHasItsOwnMemory) {
  qxtest::IpcSandbox sandbox;
  // rmdir removes only an empty directory, so this must come before init could put a key file
  // there.
  ASSERT_EQ(::rmdir(sandbox.platform().realPath("/tmp").c_str()), 0);
  qx::ShareMemoryManagement_init();
  EXPECT_EQ(g_share_memory_management().control(), nullptr);
  EXPECT_FALSE(sandbox.platform().exists("/tmp")) << "the library never creates /tmp";
  {
    auto cache = MemoryFunctionClass("eventCache0", 4100);
    auto status = MemoryFunctionClass("ThreadeventThread0", 12);
    auto map = MemoryFunctionClass("pdList0", 3614);
    // Local blocks are still matched by name and size within the process, so this holder joins the
    // first one.
    auto sameCache = MemoryFunctionClass("eventCache0", 4100);
    EXPECT_TRUE(cache->isLocal());
    EXPECT_TRUE(cache->m_IsNew);
    EXPECT_FALSE(sameCache->m_IsNew);
    EXPECT_EQ(cache->getMemory(), sameCache->getMemory());
    std::memset(cache->getMemory(), 0x11, 4100);
    std::memset(status->getMemory(), 0x22, 12);
    std::memset(map->getMemory(), 0x33, 3614);
    // cache was filled first, so a write to status or map that ran into its first or last byte
    // would show here.
    EXPECT_EQ(static_cast<QX_U8*>(cache->getMemory())[0], 0x11);
    EXPECT_EQ(static_cast<QX_U8*>(cache->getMemory())[4099], 0x11);
    EXPECT_EQ(static_cast<QX_U8*>(status->getMemory())[0], 0x22);
  }
  qx::ShareMemoryManagement_finally();
  EXPECT_TRUE(sandbox.finishClean());
}

}  // namespace
}  // namespace shm_table_test
