// The cross-process table of named memory blocks and the pages behind it.
//
// Every process that uses the library finds the same named block (event
// cache, worker status, device maps, rescan counters) in System V shared
// memory. Up to 32 pages of 32 KiB are each one segment, found through a key
// file "/tmp/QxShareMemory<n>" and cut into 256 segments of 128 bytes;
// segment 0 of a page is its used-segment bitmap. Page 0 holds the table of
// 128 named blocks at offset 128 (segments 1-21). The layouts below are a
// format shared by every process and are bit-exact.
//
// Cross-process safety: find, allocate and release run under the table
// lock, the named lock "QxShareMemory0" (its dead holders are replaced at
// once) behind a process mutex. A block's node is filled before its key is
// written. Key files and segments are used only when the caller or root
// made and owns them and nobody else may write them; every node is checked
// against its page before it is used, and a damaged table makes the process
// start over privately, as on a fresh page. Whether a page is new is decided from the kernel's attach count:
// a page found with nobody else attached is stale (its last holders died)
// and starts over empty. When shared memory cannot be had, a block lives in
// process-local memory of its own (the local page keeps one buffer per
// block); the shared table is never changed for one process's failure.
#pragma once

#include <qxapi/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "function/lock/lock.h"

namespace qx {

inline constexpr QX_U16 kShareMemoryPageSize = 32768;
inline constexpr QX_U16 kShareMemorySegment = 128;
inline constexpr int kShareMemorySegments = 256;
inline constexpr int kShareMemoryTableSlots = 128;
inline constexpr QX_U8 kShareMemoryPages = 32;  // shared pages 0-31
inline constexpr QX_U8 kLocalPageIndex = 32;    // node index of process-local blocks
inline constexpr QX_U8 kControlOffset = 1;      // the table's first segment on page 0
inline constexpr QX_U16 kLargestBlock = kShareMemoryPageSize - kShareMemorySegment;

// Where a block lies (format, 4 bytes).
struct Share_Memory_Node {
  QX_U8 index;           // page 0-31, or 32 for process-local memory
  QX_U8 offset;          // first segment
  QX_U8 size;            // segments
  QX_U8 assigned_count;  // holders in all processes; saturates at 255
};

// One table slot (format, 20 bytes): a key of all zeros is an empty slot.
struct Share_Memory_Usage {
  QX_U8 file_hash[16];
  Share_Memory_Node node;
};

// The table (format, 2688 bytes at offset 128 of page 0).
struct Share_Memory_Table {
  QX_U8 quick_found[128];  // never written, always zero
  Share_Memory_Usage nodes[kShareMemoryTableSlots];
};

static_assert(sizeof(Share_Memory_Node) == 4);
static_assert(sizeof(Share_Memory_Usage) == 20);
static_assert(sizeof(Share_Memory_Table) == 2688);
static_assert(offsetof(Share_Memory_Table, nodes) == 128);
inline constexpr QX_U8 kControlSegments =
    (sizeof(Share_Memory_Table) + kShareMemorySegment - 1) / kShareMemorySegment;

// One System V page as this process sees it.
class Share_Memory_Page {
 public:
  virtual ~Share_Memory_Page();  // detaches; the last process attached removes the segment
  Share_Memory_Page(const Share_Memory_Page&) = delete;
  Share_Memory_Page& operator=(const Share_Memory_Page&) = delete;

  // Page base + segment length x node.offset; nullptr when the page has no memory.
  virtual void* getMemory(const Share_Memory_Node* node) const;
  // Places @size bytes in the first run of free segments and fills
  // node.offset and node.size. False when the page has no memory, the
  // request exceeds m_free, or no run fits (a run may not start at 255).
  virtual bool markUsed(QX_U16 size, Share_Memory_Node* node);

  bool hasMemory() const { return m_memory != nullptr; }

  bool m_isNew = false;          // this process created the segment, or found it stale
  QX_U8* m_memory = nullptr;     // where the segment is attached
  int m_memoryMappingFile = -1;  // the segment's identifier
  QX_U8* m_used_mask = nullptr;  // the bitmap: bit b of byte i is segment 8 i + b
  QX_U16 m_segment_length = 0;
  QX_U16 m_ShareMemorySize = 0;
  QX_U16 m_free = 0;            // bytes this process believes free (a quick refusal only)
  char m_mapFileName[64] = {};  // "/tmp/" + page name

 private:
  Share_Memory_Page() = default;
  friend std::unique_ptr<Share_Memory_Page> ShareMemoryPageClass(const char* file, QX_U16 size);
};

// Builds page @file of @size bytes and creates or attaches its segment. The
// key file "/tmp/" + file is opened relative to a trusted "/tmp" without
// following links and must be a regular file of the caller or root that
// nobody else may write (a missing one is created 0644; anything else
// planted there is removed where the caller may, and made again; "/tmp"
// itself never is). An existing segment is used only when the caller or
// root made it and owns it and nobody else may write it. A page whose
// segment cannot be had has no memory.
std::unique_ptr<Share_Memory_Page> ShareMemoryPageClass(const char* file, QX_U16 size);

// Opens key file @path for the checks above; -1 (errno set) when refused.
int LinuxCreateTempFile(const std::string& path);

// Process-local blocks: one zeroed buffer per (name, size), kept for the
// life of the process, each with its own node (index 32) counting this
// process's holders.
class LocalMemoryPage {
 public:
  // The block's node with one more holder; @isNew when it was the only holder.
  Share_Memory_Node* hold(const char* file, QX_U16 size, bool* isNew);
  void release(Share_Memory_Node* node);
  bool exists(const char* file, QX_U16 size);
  // The block's memory without counting a holder (created when missing).
  void* memoryFor(const std::string& file, QX_U16 size);
  void* getMemory(const Share_Memory_Node* node);
  bool owns(const Share_Memory_Node* node);

 private:
  struct Block {
    Share_Memory_Node node{kLocalPageIndex, 0, 0, 0};
    std::unique_ptr<QX_U8[]> memory;
  };
  Block& find(const std::string& file, QX_U16 size);  // mutex_ held

  std::mutex mutex_;
  std::map<std::pair<std::string, QX_U16>, std::unique_ptr<Block>> blocks_;
  std::map<const Share_Memory_Node*, Block*> byNode_;
};

LocalMemoryPage& LocalMemoryPageClass();

// The process's manager, g_share_memory_management.
class ShareMemoryManagement {
 public:
  ShareMemoryManagement();
  virtual ~ShareMemoryManagement();
  ShareMemoryManagement(const ShareMemoryManagement&) = delete;
  ShareMemoryManagement& operator=(const ShareMemoryManagement&) = delete;

  // Finds the block of that name and size or allocates it, and counts one
  // more holder. Never null: without a shared slot the block is process-local.
  virtual Share_Memory_Node* initMemory(const char* file, QX_U16 size);
  // The same, and @isNew tells whether the caller is the block's only holder
  // (decided under the table lock).
  Share_Memory_Node* initMemory(const char* file, QX_U16 size, bool* isNew);
  // The block's address in this process; nullptr for a node it cannot resolve
  // or that does not hold @size bytes inside its page.
  virtual void* getMemory(const Share_Memory_Node* key);
  void* getMemory(const Share_Memory_Node* key, QX_U16 size);
  // One holder fewer; nothing after finalisation.
  virtual void releaseMemory(Share_Memory_Node* key);
  // True when no block of that name and size exists.
  virtual bool isNewMemory(const char* file, QX_U16 size);

  // Lifecycle of the process's manager (the free functions below call these).
  void init();
  void finally();

  bool initialised() const { return m_is_not_finally.load(std::memory_order_acquire); }
  // Changes at every init and finally: a holder from an earlier generation
  // must not touch the table any more.
  unsigned generation() const { return generation_.load(std::memory_order_acquire); }
  Share_Memory_Table* control() const { return m_control; }
  Share_Memory_Page* page(QX_U8 index) const;

  QX_U8 m_normal_index = 0;
  Share_Memory_Table* m_control = nullptr;  // inside page 0, or nullptr: every block is local
  Share_Memory_Node m_null_node{kLocalPageIndex, 0, 0, 0};
  std::atomic<bool> m_is_not_finally{false};

 private:
  class TableLock;
  Share_Memory_Page* ensurePage(QX_U8 index);
  void dropStaleBlocks(QX_U8 index);
  bool isTableNode(const Share_Memory_Node* node) const;

  std::array<std::atomic<Share_Memory_Page*>, kShareMemoryPages> m_pages{};
  std::array<std::unique_ptr<Share_Memory_Page>, kShareMemoryPages> owned_;
  std::mutex tableMutex_;
  std::unique_ptr<QX_LOCK> tableLock_;  // the table's named lock, from init to finally
  std::atomic<unsigned> generation_{0};
};

// The process's manager (always the same object).
ShareMemoryManagement& g_share_memory_management();

void ShareMemoryManagement_init();
void ShareMemoryManagement_finally();
// "QxShareMemory" + index.
std::string ShareMemoryManagement_build_name(int index);
// The 16-byte block key of @file and @memory_size (format).
void ShareMemoryManagement_build_hash(QX_U8 hash[16], const char* file, QX_U16 memory_size);

}  // namespace qx
