/*
 * Ties a named block to its lock and to the place its memory comes from. The constructor gets a
 * node from the manager and records whether it is process-local; getMemory() and the destructor
 * then follow that record, touching the shared table only while the manager's generation is
 * unchanged.
 */
#include "function/shareMemory/shareMemory.h"

#include <cstdio>

namespace qx {

namespace {
constexpr size_t kLockNameMax = 63;
}

QX_Share_Memory::QX_Share_Memory(const char* fileName, QX_U16 shareMemorySize)
    : name_(fileName ? fileName : ""), size_(shareMemorySize) {
  std::string lockName = name_ + "lock";
  // Names alike in their first 63 characters share one lock; a 60-character name keeps only "loc"
  // of the suffix.
  if (lockName.size() > kLockNameMax) lockName.resize(kLockNameMax);
  // The process mutex keeps this holder's threads apart even after a timed-out wait.
  m_MemoryLock = QX_LOCK_Class(true);
  if (m_MemoryLock) m_MemoryLock->initLock(lockName.c_str());

  ShareMemoryManagement& manager = g_share_memory_management();
  // Read before initMemory(), so a finalisation in between leaves this holder stale.
  generation_ = manager.generation();
  bool isNew = false;
  m_id = manager.initMemory(fileName ? name_.c_str() : nullptr, size_, &isNew);
  local_ = LocalMemoryPageClass().owns(m_id) || m_id == &manager.m_null_node;
  m_IsNew = isNew;
}

QX_Share_Memory::~QX_Share_Memory() {
  m_MemoryLock.reset();
  if (local_) {
    LocalMemoryPageClass().release(m_id);
  } else if (current()) {
    g_share_memory_management().releaseMemory(m_id);
  }
}

bool QX_Share_Memory::current() const {
  const ShareMemoryManagement& manager = g_share_memory_management();
  // After init, finally and init again the manager is initialised, but the generation went from 1
  // to 3 and m_id may point into a detached page.
  return manager.initialised() && manager.generation() == generation_;
}

void* QX_Share_Memory::getMemory() {
  if (local_ && m_id != &g_share_memory_management().m_null_node) {
    if (void* memory = LocalMemoryPageClass().getMemory(m_id)) return memory;
  } else if (!local_ && current()) {
    if (void* memory = g_share_memory_management().getMemory(m_id, size_)) return memory;
  }
  // Found by name and size without counting a holder; a buffer first made here starts zeroed, not
  // with the shared contents.
  return LocalMemoryPageClass().memoryFor(name_, size_);
}

bool QX_Share_Memory::lock() { return m_MemoryLock ? m_MemoryLock->lock() : false; }

void QX_Share_Memory::unlock(bool taken) {
  if (m_MemoryLock) m_MemoryLock->unlock(taken);
}

std::unique_ptr<QX_Share_Memory> MemoryFunctionClass(const char* fileName, QX_U16 shareMemorySize) {
  return std::unique_ptr<QX_Share_Memory>(new (std::nothrow) QX_Share_Memory(fileName, shareMemorySize));
}

bool MemoryIsNew(const char* fileName, QX_U16 shareMemorySize) {
  // Only a snapshot; m_IsNew is settled while the holder is counted.
  return g_share_memory_management().isNewMemory(fileName, shareMemorySize);
}

}  // namespace qx
