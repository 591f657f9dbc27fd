#include "function/shareMemory/shareMemoryManagement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/platform.h"

namespace qx {

namespace {

constexpr char kKeyDirectory[] = "/tmp/";
constexpr mode_t kKeyFileMode = 0644;
constexpr int kSegmentMode = 0644;  // never writable by group or others
constexpr QX_U16 kBitmapBytes = 32;

bool bitSet(const QX_U8* mask, int i) { return (mask[i / 8] >> (i % 8)) & 1; }
void setBit(QX_U8* mask, int i) { mask[i / 8] = static_cast<QX_U8>(mask[i / 8] | (1u << (i % 8))); }

// Rounds up to whole segments: 4100 bytes give (4100 + 127) / 128 = 33. The clamp gives a block of
// 0 bytes one segment and keeps the count within a byte.
QX_U8 segmentsFor(QX_U16 size) {
  unsigned n = (size + kShareMemorySegment - 1u) / kShareMemorySegment;
  return static_cast<QX_U8>(std::clamp(n, 1u, 255u));
}

bool keyEmpty(const QX_U8 key[16]) {
  for (int i = 0; i < 16; ++i)
    if (key[i] != 0) return false;
  return true;
}

// Values run from 0 to 62, with every other character sharing 62, so the sum of three is at most
// 186 and fits the byte it is stored in.
QX_U8 charValue(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<QX_U8>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<QX_U8>(c - 'A' + 26);
  if (c >= '0' && c <= '9') return static_cast<QX_U8>(c - '0' + 52);
  return 62;
}

// A node as it must be to be used: on a shared page, after the bitmap (on page 0 after the table too),
// inside the page, and large enough for @size bytes. Anything else in the table is damage.
bool nodeFits(const Share_Memory_Node& n, QX_U16 size) {
  const unsigned first = n.index == 0 ? kControlOffset + kControlSegments : 1;
  return n.index < kShareMemoryPages && n.offset >= first && n.size >= segmentsFor(size) &&
         unsigned{n.offset} + n.size <= kShareMemorySegments;
}

// Page 0 as another process left it: segments 0-21 in use, every published block inside its page.
bool tableIntact(const QX_U8* page0, const Share_Memory_Table& table) {
  for (int bit = 0; bit < kControlOffset + kControlSegments; ++bit)
    if (!bitSet(page0, bit)) return false;
  for (const Share_Memory_Usage& u : table.nodes) {
    Share_Memory_Node n;
    std::memcpy(&n, &u.node, sizeof n);
    if (!keyEmpty(u.file_hash) && !nodeFits(n, 1)) return false;
  }
  return true;
}

long long millisSince(const struct timespec& start) {
  struct timespec now = os::platform().monotonicNow();
  // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives 1000 - 800 =
  // 200 ms.
  return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

}  // namespace

// ---- key files and pages ----

int LinuxCreateTempFile(const std::string& path) {
  os::Platform& p = os::platform();
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
  int fd = p.open(path, flags);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL makes one process the creator; a process that loses the race gets EEXIST and opens
    // the winner's file instead.
    fd = p.open(path, flags | O_CREAT | O_EXCL, kKeyFileMode);
    if (fd < 0 && errno == EEXIST) fd = p.open(path, flags);
  }
  if (fd < 0) return -1;
  struct stat st;
  // The checks run on the open descriptor, so they describe the very file that was opened and not
  // whatever the name points to later.
  if (p.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != p.effectiveUid()) {
    p.close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Returns null only when the page object cannot be allocated. Every later failure returns a page
// without memory, so callers must also test hasMemory() or rely on markUsed and getMemory
// refusing.
std::unique_ptr<Share_Memory_Page> ShareMemoryPageClass(const char* file, QX_U16 size) {
  std::unique_ptr<Share_Memory_Page> page(new (std::nothrow) Share_Memory_Page());
  if (!page) return nullptr;
  page->m_ShareMemorySize = size;
  page->m_free = size;
  page->m_segment_length = static_cast<QX_U16>(std::max(1, size / kShareMemorySegments));
  std::snprintf(page->m_mapFileName, sizeof page->m_mapFileName, "%s%s", kKeyDirectory, file ? file : "");
  const std::string path = page->m_mapFileName;
  if (!file || path.size() <= sizeof kKeyDirectory - 1) return page;

  os::Platform& p = os::platform();
  int fd = LinuxCreateTempFile(path);
  if (fd < 0) return page;
  struct stat st;
  int statRc = p.fstat(fd, &st);
  p.close(fd);
  if (statRc != 0) return page;
  // Names such as those of pages 1 and 11 end in the same character, so the file's stat result has
  // to tell their keys apart.
  key_t key = p.ftok(st, path.back());
  if (key == -1) return page;

  bool created = true;
  // IPC_EXCL separates creating from finding: only EEXIST leads on to the existing segment, which
  // then has to pass the owner and mode checks below.
  int id = ::shmget(key, size, IPC_CREAT | IPC_EXCL | kSegmentMode);
  if (id < 0) {
    if (errno != EEXIST) return page;
    created = false;
    id = ::shmget(key, size, 0);
    if (id < 0) return page;
    // A segment under a predictable key is only trusted when it is ours and nobody else may write it.
    struct shmid_ds ds;
    if (::shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_perm.uid != p.effectiveUid() ||
        (ds.shm_perm.mode & 022) != 0)
      return page;
  }
  // Attaching comes before the attach count is read, so this process is already counted and a
  // count of 1 means nobody else is there.
  void* memory = ::shmat(id, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) {
    if (created) ::shmctl(id, IPC_RMID, nullptr);
    return page;
  }
  bool fresh = created;
  if (!created) {
    // Nobody else attached: its last holders died without removing it, so it starts over.
    struct shmid_ds ds;
    fresh = ::shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch <= 1;
  }
  page->m_memory = static_cast<QX_U8*>(memory);
  page->m_memoryMappingFile = id;
  page->m_used_mask = page->m_memory;
  if (fresh) {
    std::memset(memory, 0, size);
    Share_Memory_Node bitmap{};
    // Reserves segment 0 for the bitmap itself: 32 bytes round up to one segment, which sets bit 0
    // and lowers m_free from 32768 to 32640 on a full-size page. Without it the first block would
    // overwrite the bitmap.
    page->markUsed(kBitmapBytes, &bitmap);
    page->m_isNew = true;
  }
  return page;
}

Share_Memory_Page::~Share_Memory_Page() {
  if (!m_memory) return;
  ::shmdt(m_memory);
  struct shmid_ds ds;
  // The count is read after detaching, so 0 means that no process, this one included, still uses
  // the segment.
  if (::shmctl(m_memoryMappingFile, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0)
    ::shmctl(m_memoryMappingFile, IPC_RMID, nullptr);
  m_memory = nullptr;
  m_used_mask = nullptr;
  m_memoryMappingFile = -1;
}

void* Share_Memory_Page::getMemory(const Share_Memory_Node* node) const {
  if (!node || !m_memory) return nullptr;
  return m_memory + static_cast<size_t>(m_segment_length) * node->offset;
}

bool Share_Memory_Page::markUsed(QX_U16 size, Share_Memory_Node* node) {
  if (!node || !m_used_mask || size > m_free || size > kLargestBlock) return false;
  const QX_U8 n = segmentsFor(size);
  int run = 0, start = -1;
  for (int bit = 0; bit < kShareMemorySegments; ++bit) {
    if (bitSet(m_used_mask, bit)) {
      run = 0;
      continue;
    }
    // With segments 0 to 21 used, a request for 300 bytes needs 3: the run reaches 3 at bit 24, so
    // the block starts at 24 - 3 + 1 = 22.
    if (++run == n) {
      start = bit - n + 1;
      break;
    }
  }
  // 255 doubles as "none", so no block starts there.
  if (start < 0 || start == 255) return false;
  node->offset = static_cast<QX_U8>(start);
  node->size = n;
  for (int bit = start; bit < start + n; ++bit) setBit(m_used_mask, bit);
  // Only this process's own allocations are subtracted, so m_free can be higher than the truth;
  // the shared bitmap decides. The min keeps the unsigned counter from wrapping.
  m_free = static_cast<QX_U16>(m_free - std::min<unsigned>(m_free, n * kShareMemorySegment));
  return true;
}

// ---- the local page ----

LocalMemoryPage::Block& LocalMemoryPage::find(const std::string& file, QX_U16 size) {
  auto& slot = blocks_[{file, size}];
  if (!slot) {
    slot = std::make_unique<Block>();
    slot->memory = std::make_unique<QX_U8[]>(std::max<size_t>(size, 1));  // zeroed
    slot->node.size = segmentsFor(size);
    byNode_[&slot->node] = slot.get();
  }
  return *slot;
}

Share_Memory_Node* LocalMemoryPage::hold(const char* file, QX_U16 size, bool* isNew) {
  std::lock_guard lock(mutex_);
  Block& b = find(file ? file : "", size);
  if (b.node.assigned_count < 255) ++b.node.assigned_count;
  // A block whose holders have all gone reports new again to the next one, although its buffer
  // still has the old contents.
  if (isNew) *isNew = b.node.assigned_count == 1;
  return &b.node;
}

void LocalMemoryPage::release(Share_Memory_Node* node) {
  std::lock_guard lock(mutex_);
  auto it = byNode_.find(node);
  // The lookup comes first, so a pointer that is not one of this page's nodes is never
  // dereferenced.
  if (it != byNode_.end() && node->assigned_count > 0 && node->assigned_count < 255) --node->assigned_count;
}

bool LocalMemoryPage::exists(const char* file, QX_U16 size) {
  std::lock_guard lock(mutex_);
  return blocks_.count({file ? file : "", size}) != 0;
}

void* LocalMemoryPage::memoryFor(const std::string& file, QX_U16 size) {
  std::lock_guard lock(mutex_);
  return find(file, size).memory.get();
}

void* LocalMemoryPage::getMemory(const Share_Memory_Node* node) {
  std::lock_guard lock(mutex_);
  auto it = byNode_.find(node);
  return it == byNode_.end() ? nullptr : it->second->memory.get();
}

bool LocalMemoryPage::owns(const Share_Memory_Node* node) {
  std::lock_guard lock(mutex_);
  return byNode_.count(node) != 0;
}

LocalMemoryPage& LocalMemoryPageClass() {
  static LocalMemoryPage page;
  return page;
}

// ---- the manager ----

// The process mutex, then an flock on page 0's key file. A fresh descriptor
// per acquisition, so a forked child never shares its parent's lock. The
// wait is bounded like every named lock; the kernel frees the lock of a
// holder that dies, so only a live, stuck holder makes it run out.
class ShareMemoryManagement::TableLock {
 public:
  explicit TableLock(ShareMemoryManagement& m) : guard_(m.tableMutex_) {
    os::Platform& p = os::platform();
    fd_ = LinuxCreateTempFile(kKeyDirectory + ShareMemoryManagement_build_name(0));
    // Without a key file, or when the wait below ends without the flock, the constructor still
    // returns normally and the caller goes on with the process mutex alone.
    if (fd_ < 0) return;
    const struct timespec start = p.monotonicNow();
    while (p.flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || millisSince(start) >= p.timing().lockWaitMs) break;
      p.sleepMicros(1000);
    }
  }
  ~TableLock() {
    if (fd_ >= 0) os::platform().close(fd_);  // closing drops the flock
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

ShareMemoryManagement::ShareMemoryManagement() = default;
ShareMemoryManagement::~ShareMemoryManagement() = default;

Share_Memory_Page* ShareMemoryManagement::page(QX_U8 index) const {
  return index < kShareMemoryPages ? m_pages[index].load(std::memory_order_acquire) : nullptr;
}

bool ShareMemoryManagement::isTableNode(const Share_Memory_Node* node) const {
  if (!m_control || !node) return false;
  auto* first = reinterpret_cast<const QX_U8*>(&m_control->nodes[0]);
  auto* last = reinterpret_cast<const QX_U8*>(&m_control->nodes[kShareMemoryTableSlots]);
  auto* at = reinterpret_cast<const QX_U8*>(node);
  return at >= first && at < last;
}

void ShareMemoryManagement::init() {
  if (initialised()) return;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  {
    TableLock lock(*this);
    m_null_node = Share_Memory_Node{kLocalPageIndex, 0, 0, 0};
    m_control = nullptr;
    std::unique_ptr<Share_Memory_Page> control =
        ShareMemoryPageClass(ShareMemoryManagement_build_name(0).c_str(), kShareMemoryPageSize);
    if (control && control->hasMemory()) {
      Share_Memory_Node table{0, kControlOffset, kControlSegments, 0};
      // A new page gets its table allocated (segments 1-21); an existing one has it at its fixed place.
      if (!control->m_isNew || control->markUsed(sizeof(Share_Memory_Table), &table))
        m_control = reinterpret_cast<Share_Memory_Table*>(control->getMemory(&table));
      // A damaged table is not this process's to mend: it starts over privately, as on a fresh page.
      if (m_control && !control->m_isNew && !tableIntact(control->m_memory, *m_control)) {
        m_control = nullptr;
        control.reset();
      }
    }
    m_pages[0].store(control.get(), std::memory_order_release);
    owned_[0] = std::move(control);
  }
  m_is_not_finally.store(true, std::memory_order_release);
}

void ShareMemoryManagement::finally() {
  if (!initialised()) return;
  // The flag drops before the pages go, so later calls turn to local memory or do nothing; the
  // generation step does the same for holders that outlive a new init.
  m_is_not_finally.store(false, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  TableLock lock(*this);
  m_control = nullptr;
  // Counts down so that page 0, which holds the table, is detached last.
  for (int i = kShareMemoryPages - 1; i >= 0; --i) {
    m_pages[i].store(nullptr, std::memory_order_release);
    owned_[i].reset();  // the last process attached removes the segment
  }
}

// Call with the table lock held and m_control set. A page without memory is stored as well, so a
// failed attach is not tried again before finally.
Share_Memory_Page* ShareMemoryManagement::ensurePage(QX_U8 index) {
  if (owned_[index]) return owned_[index].get();
  std::unique_ptr<Share_Memory_Page> created =
      ShareMemoryPageClass(ShareMemoryManagement_build_name(index).c_str(), kShareMemoryPageSize);
  if (!created) return nullptr;
  // The segment is new, so the blocks the table still names on it are gone with their last holders.
  if (created->m_isNew) dropStaleBlocks(index);
  m_pages[index].store(created.get(), std::memory_order_release);
  owned_[index] = std::move(created);
  return owned_[index].get();
}

void ShareMemoryManagement::dropStaleBlocks(QX_U8 index) {
  for (Share_Memory_Usage& u : m_control->nodes) {
    if (keyEmpty(u.file_hash) || u.node.index != index) continue;
    std::memset(u.file_hash, 0, sizeof u.file_hash);  // unpublish first, then clear the node
    std::atomic_signal_fence(std::memory_order_release);
    u.node = Share_Memory_Node{};
  }
}

Share_Memory_Node* ShareMemoryManagement::initMemory(const char* file, QX_U16 size) {
  bool isNew = false;
  return initMemory(file, size, &isNew);
}

Share_Memory_Node* ShareMemoryManagement::initMemory(const char* file, QX_U16 size, bool* isNew) {
  *isNew = false;
  if (!file) return &m_null_node;
  if (!initialised() || !m_control) return LocalMemoryPageClass().hold(file, size, isNew);
  QX_U8 hash[16];
  ShareMemoryManagement_build_hash(hash, file, size);
  // An all-zero key reads as an empty slot and cannot be published; no page holds more than 32640 bytes.
  if (keyEmpty(hash) || size > kLargestBlock) return LocalMemoryPageClass().hold(file, size, isNew);

  TableLock lock(*this);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int match = -1, empty = -1;
    for (int i = 0; i < kShareMemoryTableSlots; ++i) {
      const Share_Memory_Usage& u = m_control->nodes[i];
      if (keyEmpty(u.file_hash)) {
        if (empty < 0) empty = i;
      } else if (std::memcmp(u.file_hash, hash, sizeof hash) == 0) {
        match = i;
        break;
      }
    }
    if (match >= 0) {
      Share_Memory_Usage& u = m_control->nodes[match];
      // The key is lossy: a block under the same key that is too small is not this block; a node outside
      // its page is damage. Either way this process keeps its own.
      Share_Memory_Node found;
      std::memcpy(&found, &u.node, sizeof found);
      if (!nodeFits(found, size)) return LocalMemoryPageClass().hold(file, size, isNew);
      Share_Memory_Page* page = ensurePage(u.node.index);
      if (keyEmpty(u.file_hash)) continue;  // the page was stale and its blocks dropped
      if (!page || !page->hasMemory()) return LocalMemoryPageClass().hold(file, size, isNew);
      if (u.node.assigned_count < 255) ++u.node.assigned_count;
      *isNew = u.node.assigned_count == 1;
      return &u.node;
    }
    if (empty < 0) break;
    for (int p = m_normal_index; p < kShareMemoryPages; ++p) {
      Share_Memory_Page* page = ensurePage(static_cast<QX_U8>(p));
      Share_Memory_Node placed{};
      if (!page || !page->markUsed(size, &placed)) continue;
      Share_Memory_Usage& u = m_control->nodes[empty];
      placed.index = static_cast<QX_U8>(p);
      placed.assigned_count = 1;
      u.node = placed;
      // The key goes in last: even a reader whose lock wait ran out never finds a half-filled node.
      std::atomic_signal_fence(std::memory_order_release);
      std::memcpy(u.file_hash, hash, sizeof hash);
      *isNew = true;
      return &u.node;
    }
    break;
  }
  return LocalMemoryPageClass().hold(file, size, isNew);
}

void* ShareMemoryManagement::getMemory(const Share_Memory_Node* key) {
  if (!key) return nullptr;
  if (key != &m_null_node && !isTableNode(key)) return LocalMemoryPageClass().getMemory(key);
  if (!initialised()) return nullptr;
  // Read once: the table may change under this process, and only what was checked is used.
  Share_Memory_Node node;
  std::memcpy(&node, key, sizeof node);
  if (!nodeFits(node, 1)) return nullptr;
  Share_Memory_Page* p = page(node.index);
  return p ? p->getMemory(&node) : nullptr;
}

void ShareMemoryManagement::releaseMemory(Share_Memory_Node* key) {
  if (!key || !initialised() || key == &m_null_node) return;
  if (!isTableNode(key)) {
    LocalMemoryPageClass().release(key);
    return;
  }
  TableLock lock(*this);
  // A saturated count no longer knows its holders; it stays put rather than reach 0 too early.
  if (key->assigned_count > 0 && key->assigned_count < 255) --key->assigned_count;
}

bool ShareMemoryManagement::isNewMemory(const char* file, QX_U16 size) {
  if (!file) return true;
  if (LocalMemoryPageClass().exists(file, size)) return false;
  if (!initialised() || !m_control) return true;
  QX_U8 hash[16];
  ShareMemoryManagement_build_hash(hash, file, size);
  // An all-zero key would compare equal to an empty slot below and make the block seem to exist.
  if (keyEmpty(hash)) return true;
  TableLock lock(*this);
  for (const Share_Memory_Usage& u : m_control->nodes)
    if (std::memcmp(u.file_hash, hash, sizeof hash) == 0) return false;
  return true;
}

ShareMemoryManagement& g_share_memory_management() {
  static ShareMemoryManagement manager;
  return manager;
}

void ShareMemoryManagement_init() { g_share_memory_management().init(); }
void ShareMemoryManagement_finally() { g_share_memory_management().finally(); }

std::string ShareMemoryManagement_build_name(int index) { return "QxShareMemory" + std::to_string(index); }

void ShareMemoryManagement_build_hash(QX_U8 hash[16], const char* file, QX_U16 memory_size) {
  std::memset(hash, 0, 16);
  const size_t length = file ? std::strlen(file) : 0;
  const size_t counted = std::min<size_t>(length, 21);
  // Each group of three characters becomes one byte and a shorter rest is left out. For
  // "eventCache0", "eve" gives 4 + 21 + 4 = 29, "ntC" gives 13 + 19 + 28 = 60 and "ach" gives 0 +
  // 2 + 7 = 9. At most 21 characters count, so bytes 7 to 14 stay zero.
  for (size_t k = 0; 3 * k + 3 <= counted; ++k)
    hash[k] =
        static_cast<QX_U8>(charValue(file[3 * k]) + charValue(file[3 * k + 1]) + charValue(file[3 * k + 2]));
  // The last character is used separately, so numbered names stay apart even when it falls outside
  // the groups: with 4100 bytes, "eventCache0" ends in 0x04 and "eventCache1" in 0x14.
  const int last = length ? static_cast<unsigned char>(file[length - 1]) : 0;
  hash[15] = static_cast<QX_U8>((((last - '0') & 15) << 4) | (memory_size & 15));
}

}  // namespace qx
