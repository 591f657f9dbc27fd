// The table of named blocks across processes: one creator per page, blocks
// found with their contents, removal by the last holder, no overlapping
// blocks when processes start at once, crashed holders, and the checks on
// key files and existing segments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "function/shareMemory/shareMemory.h"
#include "function/shareMemory/shareMemoryManagement.h"
#include "helpers/multiprocess.h"

namespace shm_process_test {
namespace {

using qx::g_share_memory_management;
using qx::MemoryFunctionClass;
using qxtest::Channel;
using qxtest::Child;

// Each test gets its own sandbox, and the test process itself acts as one more user of the table
// beside its children.
class ShmProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    // Some tests end with their page still mapped, PageLeftByCrashedProcessesStartsOver for one,
    // and others have finalised already, so this call must work in both states. It comes before
    // finishClean so that the sandbox is examined after this process has let go.
    g_share_memory_management().finally();
    EXPECT_TRUE(sandbox.finishClean());
  }
  // Rebuilds a page's key from its key file and the last character of the path, '0' for page 0.
  // Returns -1 when the key file does not exist.
  key_t pageKey(int page) {
    std::string path = "/tmp/" + qx::ShareMemoryManagement_build_name(page);
    struct stat st;
    if (::lstat(sandbox.platform().realPath(path).c_str(), &st) != 0) return -1;
    return sandbox.platform().ftok(st, path.back());
  }
  bool segmentExists(int page) {
    key_t key = pageKey(page);
    // Size 0 without IPC_CREAT only looks a segment up and never makes one. A missing key file
    // also counts as no segment.
    return key != -1 && ::shmget(key, 0, 0) >= 0;
  }

  qxtest::IpcSandbox sandbox;
};

// What a child reports about one block.
struct Placement {
  // Offset and size count segments of 128 bytes, so a block covers offset to offset + size - 1.
  QX_U8 index, offset, size, isNew;
};

// Each child takes one common block and three private ones. Rounded up to segments that is 8 for
// the common block and 6 for each of the 18 private ones, 116 in all, which fits in the 234 that
// page 0 has for blocks.
TEST_F(ShmProcess, ProcessesStartingAtOnceShareOnePageAndNeverOverlap) {
  constexpr int kChildren = 6;
  Channel go, done;
  std::vector<std::unique_ptr<Channel>> reports;
  std::vector<std::unique_ptr<Child>> children;
  for (int c = 0; c < kChildren; ++c) {
    reports.push_back(std::make_unique<Channel>());
    Channel& report = *reports.back();
    children.push_back(std::make_unique<Child>([&, c] {
      // Every child waits here until all have been created, so that their initialisations really
      // compete.
      if (go.get() < 0) return 2;
      qx::ShareMemoryManagement_init();
      std::vector<std::unique_ptr<qx::QX_Share_Memory>> held;
      held.push_back(MemoryFunctionClass("common0", 1000));
      for (int b = 0; b < 3; ++b)
        held.push_back(
            MemoryFunctionClass(("own" + std::to_string(c) + "_" + std::to_string(b)).c_str(), 700));
      // A report is 17 bytes: the page flag, then index, offset, size and isNew for each of four
      // blocks, the common one first. The parent reads them in exactly this order.
      report.put(g_share_memory_management().page(0)->m_isNew ? 1 : 0);
      for (auto& h : held) {
        if (h->isLocal()) return 3;
        for (QX_U8 byte : {h->m_id->index, h->m_id->offset, h->m_id->size, QX_U8(h->m_IsNew ? 1 : 0)})
          report.put(byte);
      }
      // Blocks are held until the parent has read every report. A child leaving earlier would free
      // its segments for reuse, and two reports could then show the same place without any overlap
      // in time.
      if (done.get() < 0) return 4;
      held.clear();
      qx::ShareMemoryManagement_finally();
      return 0;
    }));
  }
  for (int c = 0; c < kChildren; ++c) go.put();

  int pageCreators = 0, commonCreators = 0;
  std::vector<std::pair<int, int>> used;  // [first, last] segment of every private block, page 0
  std::vector<Placement> common;
  for (int c = 0; c < kChildren; ++c) {
    int created = reports[c]->get();
    ASSERT_GE(created, 0) << "child " << c << " did not report";
    pageCreators += created;
    for (int b = 0; b < 4; ++b) {
      Placement p{};
      for (QX_U8* f : {&p.index, &p.offset, &p.size, &p.isNew}) {
        int v = reports[c]->get();
        // A child that gave up closes its report early; its exit code in the message tells which
        // check failed.
        ASSERT_GE(v, 0) << "child " << c << " stopped (exit " << children[c]->wait() << ")";
        *f = static_cast<QX_U8>(v);
      }
      ASSERT_EQ(p.index, 0);
      if (b == 0) {
        common.push_back(p);
        commonCreators += p.isNew;
      } else {
        EXPECT_EQ(p.isNew, 1);
        used.emplace_back(p.offset, p.offset + p.size - 1);
      }
    }
  }
  EXPECT_EQ(pageCreators, 1) << "exactly one process creates page 0";
  EXPECT_EQ(commonCreators, 1) << "exactly one process is the first holder of a common block";
  for (const Placement& p : common) {
    EXPECT_EQ(p.offset, common[0].offset);
    used.emplace_back(p.offset, p.offset + p.size - 1);
  }
  // At this point the list holds 18 private ranges followed by the common block six times. Erasing
  // from position 19 keeps its first copy, since the repeats would count as overlaps.
  used.erase(used.begin() + kChildren * 3 + 1, used.end());  // the common block once
  std::sort(used.begin(), used.end());
  // With the ranges sorted by first segment, comparing neighbours is enough: if each starts after
  // the end of the one before, no two overlap.
  for (size_t i = 1; i < used.size(); ++i)
    EXPECT_GT(used[i].first, used[i - 1].second) << "blocks overlap at segment " << used[i].first;
  // Segments 0 to 21 hold the bitmap and the table, so no block may start below 22.
  EXPECT_GE(used.front().first, 22);

  for (int c = 0; c < kChildren; ++c) done.put();
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);
  EXPECT_FALSE(segmentExists(0)) << "the last process to finalise removes the page";
}

// The child creates and fills the block, this process joins it, and the child leaves first. The
// channels fix that order, so each count checked below has one possible value.
TEST_F(ShmProcess, LaterProcessFindsTheBlockWithItsContentsAndTheLastHolderRemovesIt) {
  Channel written, release, released;
  Child first([&] {
    qx::ShareMemoryManagement_init();
    auto block = MemoryFunctionClass("vdStatus0", 520);
    if (!block->m_IsNew || block->isLocal()) return 2;
    {
      qx::ScopedMemoryLock lock(block.get());
      std::memset(block->getMemory(), 0x6c, 520);
    }
    // Signalled only after the lock's scope has ended, so the parent finds the contents complete
    // and the lock free.
    written.put();
    if (release.get() < 0) return 3;
    block.reset();
    qx::ShareMemoryManagement_finally();
    released.put();
    return 0;
  });
  ASSERT_EQ(written.get(), 1);
  qx::ShareMemoryManagement_init();
  EXPECT_FALSE(g_share_memory_management().page(0)->m_isNew);
  auto block = MemoryFunctionClass("vdStatus0", 520);
  EXPECT_FALSE(block->m_IsNew);
  // One count for the child and one for this process.
  EXPECT_EQ(block->m_id->assigned_count, 2);
  {
    qx::ScopedMemoryLock lock(block.get());
    const QX_U8* m = static_cast<const QX_U8*>(block->getMemory());
    EXPECT_EQ(m[0], 0x6c);
    EXPECT_EQ(m[519], 0x6c);
  }
  release.put();
  // The child signals after dropping both its block and the page, so the count must be down to 1
  // from here on.
  ASSERT_EQ(released.get(), 1);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_TRUE(segmentExists(0)) << "this process still holds the page";
  EXPECT_EQ(block->m_id->assigned_count, 1);
  block.reset();
  qx::ShareMemoryManagement_finally();
  EXPECT_FALSE(segmentExists(0));
}

TEST_F(ShmProcess, KilledLockHolderDelaysNobody) {
  Channel go, holding;
  Child holder([&]() -> int {
    // The parent creates the block before it sends this, so the child must find it already there;
    // m_IsNew would mean the two do not share it.
    if (go.get() < 0) return 2;
    qx::ShareMemoryManagement_init();
    auto block = MemoryFunctionClass("eventCache0", 4100);
    if (block->m_IsNew || !block->lock()) return 3;
    std::memset(block->getMemory(), 0x42, 4100);
    holding.put();
    // Keeps the lock until the process is killed, so no destructor or unlock runs.
    for (;;) ::pause();
  });
  qx::ShareMemoryManagement_init();
  auto block = MemoryFunctionClass("eventCache0", 4100);
  ASSERT_FALSE(block->isLocal());
  go.put();
  ASSERT_EQ(holding.get(), 1);
  holder.kill(SIGKILL);
  // Death by a signal is reported as 128 plus its number, 137 for SIGKILL.
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);

  // The dead holder never gives it back: the first taker sees it gone and takes its place; the next one takes
  // the lock at once.
  for (int round = 0; round < 2; ++round) {
    bool taken = block->lock();
    EXPECT_TRUE(taken);
    const QX_U8* m = static_cast<const QX_U8*>(block->getMemory());
    EXPECT_EQ(m[0], 0x42);
    EXPECT_EQ(m[4099], 0x42);
    // unlock is given what lock returned.
    block->unlock(taken);
  }
  const qx::QX_LOCK::Counters c = block->m_MemoryLock->counters();
  // Over both rounds there is one wait and one recovery, both from the first; the second round
  // adds nothing. With expired at 0, the lock was won by noticing the dead holder and not by
  // running out of time.
  EXPECT_EQ(c.waits, 1u);
  EXPECT_EQ(c.expired, 0u);
  EXPECT_EQ(c.recovered, 1u);
  // The table lock is the kernel's: the dead process does not hold it up.
  auto other = MemoryFunctionClass("eventCache1", 4100);
  EXPECT_TRUE(other->m_IsNew);
  other.reset();
  block.reset();
  qx::ShareMemoryManagement_finally();
  EXPECT_FALSE(segmentExists(0)) << "the dead process's attachment does not keep the page";
}

// A System V segment outlives the processes attached to it until it is removed. A killed process
// therefore leaves its page behind with old contents and counts, though the kernel has ended its
// attachment.
TEST_F(ShmProcess, PageLeftByCrashedProcessesStartsOver) {
  Channel ready;
  Child crashed([&]() -> int {
    qx::ShareMemoryManagement_init();
    auto block = MemoryFunctionClass("eventCache0", 4100);
    std::memset(block->getMemory(), 0x77, 4100);
    ready.put();
    for (;;) ::pause();
  });
  ASSERT_EQ(ready.get(), 1);
  crashed.kill(SIGKILL);
  // Reaping the child makes sure its attachment is gone before this process looks at the page.
  crashed.wait();
  ASSERT_TRUE(segmentExists(0)) << "nobody removed the page";

  qx::ShareMemoryManagement_init();
  EXPECT_TRUE(g_share_memory_management().page(0)->m_isNew) << "nobody else attached: the page is stale";
  auto block = MemoryFunctionClass("eventCache0", 4100);
  EXPECT_TRUE(block->m_IsNew) << "the dead holder's count does not make the block look populated";
  // A leftover count would make this 2.
  EXPECT_EQ(block->m_id->assigned_count, 1);
  // The block must read as zero, not as the 0x77 the dead process wrote.
  EXPECT_EQ(static_cast<QX_U8*>(block->getMemory())[0], 0);
}

TEST_F(ShmProcess, BlockOnAPageThisProcessCannotMapStaysSharedForTheOthers) {
  Channel placed, checked, finish;
  Child owner([&] {
    qx::ShareMemoryManagement_init();
    // A page has 256 segments, 22 of them taken by bitmap and table. This block fills the other
    // 234, so the next one has to go to page 1.
    auto filler = MemoryFunctionClass("filler0", 234 * 128);  // page 0 is full
    auto block = MemoryFunctionClass("diskPatrolCache0", 4096);
    if (block->m_id->index != 1) return 2;
    static_cast<QX_U8*>(block->getMemory())[0] = 0x31;
    placed.put();
    if (checked.get() < 0) return 3;
    // Looks again after the other process has tried and failed to map page 1: neither the
    // placement nor the contents may have changed.
    if (block->m_id->index != 1 || static_cast<QX_U8*>(block->getMemory())[0] != 0x31) return 4;
    block.reset();
    filler.reset();
    qx::ShareMemoryManagement_finally();
    finish.put();
    return 0;
  });
  ASSERT_EQ(placed.get(), 1);
  // Set only after the owner has placed its block, so that page 1 exists and just this process
  // fails to open its key file.
  sandbox.platform().failOpen("/tmp/QxShareMemory1", EACCES);
  qx::ShareMemoryManagement_init();
  auto block = MemoryFunctionClass("diskPatrolCache0", 4096);
  EXPECT_TRUE(block->isLocal());
  static_cast<QX_U8*>(block->getMemory())[0] = 0x99;  // the owner must not see it
  const qx::Share_Memory_Table* table = g_share_memory_management().control();
  const QX_U8 expected[16] = {};
  // Must come to exactly one: falling back to local memory may neither drop the owner's entry nor
  // add a second one.
  int onPageOne = 0;
  for (const auto& u : table->nodes)
    if (std::memcmp(u.file_hash, expected, 16) != 0 && u.node.index == 1) ++onPageOne;
  EXPECT_EQ(onPageOne, 1) << "the shared table still places the block on page 1";
  checked.put();
  // The owner has gone by now, so the check on page 1 below also shows that this process's local
  // block kept no hold on it.
  ASSERT_EQ(finish.get(), 1);
  EXPECT_EQ(owner.wait(), 0);
  block.reset();
  qx::ShareMemoryManagement_finally();
  EXPECT_FALSE(segmentExists(1));
}

// What another user may leave at a key file's name. Whatever it is, the library never follows it, never
// hangs on it and never uses it: it puts a key file of its own in its place where it may (and then shares
// as before), and otherwise works on process-local memory.
struct KeyFileCase {
  const char* what;
  // A plain function pointer, so the lambdas cannot capture. They return void, as ASSERT_EQ
  // requires, and a failed assertion leaves only the lambda.
  void (*plant)(qx::os::EmulatedPlatform&);
  bool shared;  // the page is used after all: the planted object was replaced
};

// Each object is planted before the library starts. Where it can be replaced, the table must be
// available and the block shared; in the two other cases, a directory that is not empty and a /tmp
// of another owner, the block must be local.
TEST_F(ShmProcess, PlantedKeyFilesAreReplacedOrRefused) {
  const KeyFileCase cases[] = {
      {"a symbolic link",
       [](qx::os::EmulatedPlatform& p) {
         p.writeFile("/etc/target", "keep");
         ASSERT_EQ(::symlink(p.realPath("/etc/target").c_str(), p.realPath("/tmp/QxShareMemory0").c_str()),
                   0);
       },
       true},
      {"a FIFO",
       [](qx::os::EmulatedPlatform& p) {
         ASSERT_EQ(::mkfifo(p.realPath("/tmp/QxShareMemory0").c_str(), 0600), 0);
       },
       true},
      {"an empty directory", [](qx::os::EmulatedPlatform& p) { p.makeDirectories("/tmp/QxShareMemory0"); },
       true},
      {"a directory with a file in it",
       [](qx::os::EmulatedPlatform& p) { p.writeFile("/tmp/QxShareMemory0/inside", ""); }, false},
      {"another user's file",
       [](qx::os::EmulatedPlatform& p) {
         p.writeFile("/tmp/QxShareMemory0", "");
         p.pretendOwnerOf(p.realPath("/tmp/QxShareMemory0"), 4242);
       },
       true},
      {"a file others may write",
       [](qx::os::EmulatedPlatform& p) {
         p.writeFile("/tmp/QxShareMemory0", "");
         ASSERT_EQ(::chmod(p.realPath("/tmp/QxShareMemory0").c_str(), 0666), 0);
       },
       true},
      {"a /tmp that belongs to another user",
       [](qx::os::EmulatedPlatform& p) { p.pretendOwnerOf(p.realPath("/tmp"), 4242); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sandbox for each case, so that nothing planted earlier affects the next one.
    qxtest::IpcSandbox box;
    c.plant(box.platform());
    qx::ShareMemoryManagement_init();
    EXPECT_EQ(g_share_memory_management().control() != nullptr, c.shared);
    auto block = MemoryFunctionClass("eventCache0", 4100);
    EXPECT_EQ(block->isLocal(), !c.shared);
    block.reset();
    qx::ShareMemoryManagement_finally();
    // Only the symbolic link case creates this file. Its unchanged contents and mode show that the
    // link was not followed.
    if (box.platform().exists("/etc/target")) {
      EXPECT_EQ(box.platform().readFile("/etc/target"), "keep");
      struct stat st;
      ASSERT_EQ(::stat(box.platform().realPath("/etc/target").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0022, 0u) << "the link's target is not made writable";
    }
    struct stat st;
    // lstat, so that a link still in place is seen as a link and fails the check for a regular
    // file. The key file may already be gone after finalising, hence the condition.
    if (c.shared && ::lstat(box.platform().realPath("/tmp/QxShareMemory0").c_str(), &st) == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0022, 0u);
    }
    EXPECT_TRUE(box.finishClean());
  }
}

// Existing segments under the page key that must not be attached.
struct SegmentCase {
  const char* what;
  int mode;
  // System V keeps creator and owner apart, and a segment counts as the caller's own only if both
  // are. The last two cases differ from the caller in just one of them.
  uid_t cuid, uid;  // 0: the caller
};

TEST_F(ShmProcess, UntrustedSegmentsAreRefused) {
  const SegmentCase cases[] = {
      {"writable by others", 0666, 0, 0},
      {"writable by the group", 0664, 0, 0},
      {"another user's", 0644, 4242, 4242},
      {"made by another user and handed to the caller", 0644, 4242, 0},
      {"made by the caller and handed to another user", 0644, 0, 4242},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The key is derived from this file, so it must exist before pageKey is called.
    sandbox.platform().writeFile("/tmp/QxShareMemory0", "");
    key_t key = pageKey(0);
    // IPC_EXCL makes this fail if a segment from an earlier round is still there, so each case is
    // sure to test its own.
    int id = ::shmget(key, 32768, IPC_CREAT | IPC_EXCL | c.mode);
    ASSERT_GE(id, 0);
    if (c.cuid != 0 || c.uid != 0)
      sandbox.platform().pretendSegmentOwner(id, c.cuid ? c.cuid : ::geteuid(), c.uid ? c.uid : ::geteuid());
    qx::ShareMemoryManagement_init();
    EXPECT_EQ(g_share_memory_management().control(), nullptr);
    EXPECT_FALSE(g_share_memory_management().page(0)->hasMemory());
    auto block = MemoryFunctionClass("eventCache0", 4100);
    EXPECT_TRUE(block->isLocal()) << "the process starts over privately";
    block.reset();
    qx::ShareMemoryManagement_finally();
    struct shmid_ds ds;
    // The segment still exists, so it was not removed, and its attachment count of 0 shows that
    // this process does not keep it mapped.
    EXPECT_EQ(::shmctl(id, IPC_STAT, &ds), 0) << "the foreign segment is left alone";
    EXPECT_EQ(ds.shm_nattch, 0u);
    ::shmctl(id, IPC_RMID, nullptr);
  }
}

// A page 0 of the caller's own whose table another process damaged, with that process still attached.
class ShmDamage : public ShmProcess {
 protected:
  // Lays out page 0 as the library does and publishes eventCache0 (4100 bytes) at @offset with @size
  // segments.
  QX_U8* forge(QX_U8 offset, QX_U8 size) {
    // The mode 0644 and the caller's ownership let the segment pass the checks on existing
    // segments, so that the table's contents are what is tested.
    sandbox.platform().writeFile("/tmp/QxShareMemory0", "");
    id_ = ::shmget(pageKey(0), 32768, IPC_CREAT | IPC_EXCL | 0644);
    if (id_ < 0) return nullptr;
    // The attachment is kept until unforge. Without another process's hold the library would take
    // the page as stale and start it over, wiping the forged entry.
    auto* page = static_cast<QX_U8*>(::shmat(id_, nullptr, 0));
    std::memset(page, 0, 32768);
    // Marks segments 0 to 21 as used, lowest bit first: bytes 0 and 1 become 0xFF and byte 2
    // becomes 0x3F.
    for (int bit = 0; bit < 22; ++bit) page[bit / 8] = static_cast<QX_U8>(page[bit / 8] | (1u << (bit % 8)));
    auto* table = reinterpret_cast<qx::Share_Memory_Table*>(page + 128);
    qx::ShareMemoryManagement_build_hash(table->nodes[0].file_hash, "eventCache0", 4100);
    table->nodes[0].node = qx::Share_Memory_Node{0, offset, size, 1};
    page_ = page;
    return page;
  }
  // Resets both fields, so the second call from TearDown does nothing after a test has cleaned up
  // itself.
  void unforge() {
    if (page_) ::shmdt(page_);
    if (id_ >= 0) ::shmctl(id_, IPC_RMID, nullptr);
    page_ = nullptr;
    id_ = -1;
  }
  void TearDown() override {
    // The forged segment has to be gone before the base class checks that the sandbox is clean.
    unforge();
    ShmProcess::TearDown();
  }
  int id_ = -1;
  QX_U8* page_ = nullptr;
};

TEST_F(ShmDamage, TableEntriesOutsideTheirPageAreNeverUsed) {
  // A page has 256 segments, and 4100 bytes need 33. 250 + 40 ends at 290; 5 + 33 covers part of
  // the table in segments 1 to 21; offset 0 also covers the bitmap; and 2 segments hold just 256
  // bytes.
  const struct {
    const char* what;
    QX_U8 offset, size;
  } cases[] = {
      {"past the end of the page", 250, 40},
      {"over the table", 5, 33},
      {"over the bitmap", 0, 33},
      {"too small for the block", 30, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QX_U8* page = forge(c.offset, c.size);
    ASSERT_NE(page, nullptr);
    qx::ShareMemoryManagement_init();
    auto block = MemoryFunctionClass("eventCache0", 4100);
    EXPECT_TRUE(block->isLocal());
    std::memset(block->getMemory(), 0x5A, 4100);  // writes the whole block: never outside it
    EXPECT_TRUE(block->m_IsNew) << "as a fresh block";
    block.reset();
    qx::ShareMemoryManagement_finally();
    // Starts at byte 2816, just after the table, because a hash in the table could contain 0x5A by
    // chance. The test's own attachment keeps the page readable after the library has let go.
    for (int i = 128 * 22; i < 32768; ++i)
      ASSERT_NE(page[i], 0x5A) << "written into the forged page at " << i;
    // Removes the segment so that the next forge can create one under the same key.
    unforge();
  }
}

// An entry that was right when the process found its block and is changed afterwards: the block goes to the
// process's own memory instead of where the entry now points.
TEST_F(ShmDamage, EntryChangedAfterwardsIsNotFollowed) {
  // A valid entry to begin with: the first segment after the table and 33 segments, 4224 bytes for
  // a block of 4100.
  QX_U8* page = forge(22, 33);
  ASSERT_NE(page, nullptr);
  qx::ShareMemoryManagement_init();
  ASSERT_NE(g_share_memory_management().control(), nullptr);
  auto block = MemoryFunctionClass("eventCache0", 4100);
  ASSERT_FALSE(block->isLocal());
  auto* table = reinterpret_cast<qx::Share_Memory_Table*>(page + 128);
  // Now 250 + 33 ends at 283, past the page's 256 segments. The block was accepted earlier, so
  // getMemory has to check the entry again at the time of the call.
  table->nodes[0].node.offset = 250;
  void* memory = block->getMemory();
  // The library's own mapping, not the test's page: the same segment attached twice has two
  // addresses, and a comparison with page would miss a pointer into the library's one.
  const auto* attached = static_cast<const QX_U8*>(g_share_memory_management().page(0)->m_memory);
  EXPECT_TRUE(memory < attached || memory >= attached + 32768) << "not inside the damaged page";
  // Writing the full length shows that the replacement memory is large enough for the whole block.
  std::memset(memory, 0x5A, 4100);
  block.reset();
  qx::ShareMemoryManagement_finally();
}

}  // namespace
}  // namespace shm_process_test
