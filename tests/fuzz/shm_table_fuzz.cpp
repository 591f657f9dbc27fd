// The shared-memory table as another process may have left it: page 0's
// bitmap and its table of named blocks, read when the manager starts and
// when each block is looked up, then the blocks written as their first
// holders do.
//
// Input: 32 bytes XORed over the bitmap of a page as a fresh start leaves it
// (segments 0-21 in use), then table entries, 22 bytes each: the slot (u8,
// 0-127), whose key (u8: below 8 the key of one of the library's blocks,
// else the 16 bytes that follow; the first two name its page and size), and
// the node (page, first segment, segments, holders).
// Checks: every block the library's modules hold (event cache, device maps,
// disk settings, VD status, worker status, rescan counters, and the largest
// block a page holds) either lies on a shared page after its bitmap (on
// page 0 after the table), wholly inside the page, or is this process's own
// memory; writing all of each leaves page 0's table as it was.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "function/shareMemory/shareMemory.h"
#include "function/shareMemory/shareMemoryManagement.h"
#include "os/platform.h"
#include "support/fuzz_support.h"

namespace {

using qx::g_share_memory_management;
using qx::kShareMemoryPageSize;
using qx::kShareMemorySegment;

struct Block {
  const char* name;
  QX_U16 size;
};
const Block kBlocks[] = {{"eventCache0", 4100},  {"pdList0", 3614},
                         {"vdList0", 926},       {"diskPatrolCache0", 4096},
                         {"vdStatus0", 520},     {"ThreadeventThread0", 12},
                         {"SCMemHotPlugAda", 4}, {"fuzzLargest", qx::kLargestBlock}};

// This harness's own attachment of page 0, so the page outlives the manager's restarts as it outlives
// one process when another still holds it.
QX_U8* pageZero() {
  static QX_U8* memory = [] {
    qxtest::fuzz::platform().makeDirectories("/tmp");
    qx::ShareMemoryManagement_init();
    const std::string path = "/tmp/" + qx::ShareMemoryManagement_build_name(0);
    const int fd = qx::LinuxCreateTempFile(path);
    QX_FUZZ_CHECK(fd >= 0);
    struct stat st;
    QX_FUZZ_CHECK(qx::os::platform().fstat(fd, &st) == 0);
    qx::os::platform().close(fd);
    const int id = ::shmget(qx::os::platform().ftok(st, path.back()), kShareMemoryPageSize, 0);
    QX_FUZZ_CHECK(id >= 0);
    void* m = ::shmat(id, nullptr, 0);
    QX_FUZZ_CHECK(m != reinterpret_cast<void*>(-1));
    qx::ShareMemoryManagement_finally();
    return static_cast<QX_U8*>(m);
  }();
  return memory;
}

constexpr size_t kTable = kShareMemorySegment;  // the table's offset on page 0
constexpr size_t kTableEnd = kTable + sizeof(qx::Share_Memory_Table);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qxtest::fuzz::platform();
  QX_U8* page0 = pageZero();
  qxtest::fuzz::Reader in(data, size);

  // Page 0 as a fresh start leaves it, then the forgery.
  std::memset(page0, 0, kShareMemoryPageSize);
  for (int bit = 0; bit < qx::kControlOffset + qx::kControlSegments; ++bit)
    page0[bit / 8] = static_cast<QX_U8>(page0[bit / 8] | 1u << (bit % 8));
  for (int i = 0; i < 32; ++i) page0[i] ^= in.u8();
  auto* table = reinterpret_cast<qx::Share_Memory_Table*>(page0 + kTable);
  while (in.left() > 0) {
    qx::Share_Memory_Usage u{};
    const unsigned slot = in.u8() % qx::kShareMemoryTableSlots;
    const unsigned key = in.u8();
    if (key < std::size(kBlocks)) {
      qx::ShareMemoryManagement_build_hash(u.file_hash, kBlocks[key].name, kBlocks[key].size);
    } else {
      for (auto& b : u.file_hash) b = in.u8();
    }
    u.node.index = in.u8();
    u.node.offset = in.u8();
    u.node.size = in.u8();
    u.node.assigned_count = in.u8();
    std::memcpy(&table->nodes[slot], &u, sizeof u);
  }
  const std::vector<QX_U8> tableBefore(page0 + kTable, page0 + kTableEnd);

  g_share_memory_management().init();
  std::vector<std::unique_ptr<qx::QX_Share_Memory>> held;
  for (const Block& b : kBlocks) {
    auto holder = qx::MemoryFunctionClass(b.name, b.size);
    QX_FUZZ_CHECK(holder != nullptr);
    auto* memory = static_cast<QX_U8*>(holder->getMemory());
    QX_FUZZ_CHECK(memory != nullptr);
    if (!holder->isLocal() && !qx::LocalMemoryPageClass().owns(holder->m_id)) {
      qx::Share_Memory_Node n;
      std::memcpy(&n, holder->m_id, sizeof n);
      const qx::Share_Memory_Page* page = g_share_memory_management().page(n.index);
      if (page && page->m_memory && memory >= page->m_memory &&
          memory < page->m_memory + kShareMemoryPageSize) {
        const size_t at = static_cast<size_t>(memory - page->m_memory);
        QX_FUZZ_CHECK(at >= kShareMemorySegment && at + b.size <= kShareMemoryPageSize);
        if (n.index == 0) QX_FUZZ_CHECK(at >= kTableEnd);
      }
    }
    std::memset(memory, 0xA5, b.size);
    held.push_back(std::move(holder));
  }
  // The table took no block's bytes: no run of the pattern the blocks were written with is new there.
  static const QX_U8 kRun[4] = {0xA5, 0xA5, 0xA5, 0xA5};
  for (size_t at = kTable; at + 4 <= kTableEnd; ++at)
    if (std::memcmp(page0 + at, kRun, 4) == 0)
      QX_FUZZ_CHECK(std::memcmp(&tableBefore[at - kTable], kRun, 4) == 0);
  held.clear();
  g_share_memory_management().finally();
  return 0;
}
