// A named block of cross-process memory with its own lock.
//
// MemoryFunctionClass("eventCache0", 4100) gives this process a holder of
// the block eventCache0: m_IsNew tells whether it is the block's first
// holder (and so sets up the contents), getMemory() is the block's address
// in this process, lock()/unlock() take the block's named lock
// "eventCache0lock" around every read or write. The block is shared with
// every process of the machine when shared memory can be had and is
// process-local (but still its own memory) otherwise.
#pragma once

#include <qxapi/types.h>

#include <memory>
#include <string>

#include "function/lock/lock.h"
#include "function/shareMemory/shareMemoryManagement.h"

namespace qx {

class QX_Share_Memory {
 public:
  QX_Share_Memory(const char* fileName, QX_U16 shareMemorySize);
  // One holder fewer (the block and its contents stay); the lock is destroyed.
  virtual ~QX_Share_Memory();
  QX_Share_Memory(const QX_Share_Memory&) = delete;
  QX_Share_Memory& operator=(const QX_Share_Memory&) = delete;

  // The block's address in this process; never null. A holder that outlives
  // the manager's finalisation gets this process's own copy of the block.
  virtual void* getMemory();
  // Takes the block's lock (bounded wait); true when it was taken.
  virtual bool lock();
  // Gives back what lock() took.
  virtual void unlock(bool taken);

  const std::string& name() const { return name_; }
  QX_U16 size() const { return size_; }
  // The block lives in this process only.
  bool isLocal() const { return local_; }

  bool m_IsNew = false;                   // first holder of the block
  std::unique_ptr<QX_LOCK> m_MemoryLock;  // the block's lock; null when it could not be made
  Share_Memory_Node* m_id = nullptr;      // the block's node

 private:
  bool current() const;

  std::string name_;
  QX_U16 size_;
  bool local_ = false;
  unsigned generation_ = 0;
};

// The holder of block @fileName of @shareMemorySize bytes; null only when
// the record cannot be allocated.
std::unique_ptr<QX_Share_Memory> MemoryFunctionClass(const char* fileName, QX_U16 shareMemorySize);

// True when no block of that name and size exists.
bool MemoryIsNew(const char* fileName, QX_U16 shareMemorySize);

// Holds a block's lock for a scope. A null block holds nothing.
class ScopedMemoryLock {
 public:
  explicit ScopedMemoryLock(QX_Share_Memory* block) : block_(block), taken_(block ? block->lock() : false) {}
  ~ScopedMemoryLock() {
    if (block_) block_->unlock(taken_);
  }
  ScopedMemoryLock(const ScopedMemoryLock&) = delete;
  ScopedMemoryLock& operator=(const ScopedMemoryLock&) = delete;
  bool taken() const { return taken_; }

 private:
  QX_Share_Memory* block_;
  bool taken_;
};

}  // namespace qx
