/*
 * Gives emulated adapters and plain SCSI devices their host side: device numbers, paths, open
 * handles and ioctls. Machine::open turns a device number into a handle, Machine::ioctl turns the
 * handle back into its node, and Node::ioctl applies removal and queued faults before the front
 * end of its kind decodes the record. The machine's lock guards the node, adapter and handle
 * tables, a node's own lock its counters, faults and removed flag; where both are held, the
 * machine's comes first. Removal only marks a node, so node pointers and handles outlive it.
 */
#include "qxsim/machine.h"

#include <sys/sysmacros.h>

#include <qxapi/driver.h>

#include <cerrno>
#include <set>
#include <sstream>

namespace qxsim {

// ---- Node controls ----

void Node::failIoctl(int err, int count) {
  // Node::ioctl drops an entry when its positive count runs down to 0, so a queued 0 would fail
  // every call, as a negative count does.
  if (count == 0) return;
  std::lock_guard lock(mutex_);
  errnoFaults_.push_back(ErrnoFault{err, count});
}

void Node::clearIoctlFaults() {
  std::lock_guard lock(mutex_);
  errnoFaults_.clear();
}

size_t Node::ioctlAttempts() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [request, count] : attempts_) n += count;
  return n;
}

size_t Node::ioctlAttempts(unsigned long request) const {
  std::lock_guard lock(mutex_);
  auto a = attempts_.find(request);
  return a == attempts_.end() ? 0 : a->second;
}

// Replaces the count still pending, where the errno and SG faults queue up behind earlier ones.
void Node::failReceiveDiagnostic(int count) {
  std::lock_guard lock(mutex_);
  receiveFailures_ = count;
}

void Node::injectSgStatus(const SgStatus& status, int count, int opcode) {
  std::lock_guard lock(mutex_);
  sgFaults_.push_back(SgFault{status, count, opcode});
}

bool Node::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

size_t Node::openCount() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

// Counts every attempt, failed ones included. Removal is checked before the faults, so calls on a
// removed node use none of them up.
int Node::ioctl(unsigned long request, void* arg) {
  {
    std::lock_guard lock(mutex_);
    ++attempts_[request];
    if (removed_) {
      errno = ENODEV;
      return -1;
    }
    if (!errnoFaults_.empty()) {
      ErrnoFault& f = errnoFaults_.front();
      int err = f.err;
      // After failIoctl(EIO, 2) and failIoctl(EBUSY, 1), three calls fail with EIO, EIO, EBUSY and
      // the fourth goes through. A negative count stays at the front and hides later entries until
      // clearIoctlFaults(). err is copied first because the pop destroys f.
      if (f.count > 0 && --f.count == 0) errnoFaults_.pop_front();
      errno = err;
      return -1;
    }
  }
  // Runs without the node's lock, so a command blocked at an adapter's gate does not stop
  // remove(), the counters or other calls on this node.
  switch (kind_) {
    case NodeKind::Character:
      if (request == QX_IOCTL_CHAR_COMMAND || request == QX_IOCTL_CHAR_IDENTIFY)
        return passThrough(request, arg);
      break;
    case NodeKind::VirtualDevice:
      if (request == QX_IOCTL_VIRTUAL_COMMAND || request == QX_IOCTL_VIRTUAL_IDENTIFY)
        return passThrough(request, arg);
      if (request == kSgIo) return sgIo(arg);
      break;
    case NodeKind::Atapi:
    case NodeKind::Scsi:
      if (request == kSgIo) return sgIo(arg);
      break;
  }
  errno = ENOTTY;
  return -1;
}

// ---- Machine ----

Machine::Machine() = default;
Machine::~Machine() = default;

Adapter& Machine::addAdapter(NodeKind kind, AdapterDescription description) {
  Adapter* adapter;
  {
    std::lock_guard lock(mutex_);
    auto node = std::make_unique<Node>();
    node->kind_ = kind;
    if (kind == NodeKind::Character) {
      // Default majors count up from 250 over the character adapters added so far, removed ones
      // and those with a major of their own included: the third gets 252.
      unsigned before = 0;
      for (const auto& a : adapters_)
        if (a->kind() == NodeKind::Character) ++before;
      if (!description.charMajor) description.charMajor = 250 + before;
      node->device_ = makedev(*description.charMajor, description.charMinor);
      node->path_ = description.charNodePath;
    } else {
      if (!description.sgIndex) description.sgIndex = nextSgIndex();
      node->sgIndex_ = static_cast<int>(*description.sgIndex);
      node->device_ = makedev(kSgMajor, *description.sgIndex);
      node->path_ = "/dev/sg" + std::to_string(*description.sgIndex);
    }
    // Copied only now, so that node and adapter both hold the major or sg index chosen above; the
    // next line moves the description away.
    node->description_ = description;
    adapters_.push_back(std::make_unique<Adapter>(adapters_.size(), kind, std::move(description)));
    adapter = adapters_.back().get();
    adapter->machine_ = this;
    adapter->node_ = node.get();
    node->adapter_ = adapter;
    nodes_.push_back(std::move(node));
  }
  // Called after the lock's scope ends, because notify() takes mutex_ itself and the listener may
  // want to read nodes().
  notify();
  return *adapter;
}

Node& Machine::addScsiDevice(const std::string& vendor, const std::string& model,
                             std::optional<unsigned> sgIndex) {
  Node* added;
  {
    std::lock_guard lock(mutex_);
    auto node = std::make_unique<Node>();
    node->kind_ = NodeKind::Scsi;
    unsigned index = sgIndex ? *sgIndex : nextSgIndex();
    node->sgIndex_ = static_cast<int>(index);
    node->device_ = makedev(kSgMajor, index);
    node->path_ = "/dev/sg" + std::to_string(index);
    node->description_.inquiryVendor = vendor;
    node->description_.inquiryProduct = model;
    node->description_.sgIndex = index;
    added = node.get();
    nodes_.push_back(std::move(node));
  }
  notify();
  return *added;
}

// The lowest index no present node holds; the caller holds mutex_. With sg0 and sg2 present it
// gives 1, and a removed node's index is free again.
unsigned Machine::nextSgIndex() const {
  std::set<int> used;
  for (const auto& n : nodes_)
    if (n->sgIndex_ >= 0 && !n->removed()) used.insert(n->sgIndex_);
  unsigned i = 0;
  while (used.count(static_cast<int>(i))) ++i;
  return i;
}

size_t Machine::adapterCount() const {
  std::lock_guard lock(mutex_);
  return adapters_.size();
}

// An index past the end throws std::out_of_range.
Adapter& Machine::adapter(size_t index) const {
  std::lock_guard lock(mutex_);
  return *adapters_.at(index);
}

// Includes removed nodes; callers tell them apart with removed().
std::vector<Node*> Machine::devices() const {
  std::lock_guard lock(mutex_);
  std::vector<Node*> out;
  for (const auto& n : nodes_) out.push_back(n.get());
  return out;
}

void Machine::remove(Adapter& adapter) { remove(adapter.node()); }

// Only the first removal notifies. Open handles stay in the table: their ioctls fail with ENODEV,
// and they can still be closed.
void Machine::remove(Node& node) {
  {
    std::lock_guard lock(node.mutex_);
    if (node.removed_) return;
    node.removed_ = true;
  }
  notify();
}

Presentation Machine::nodes() const {
  std::lock_guard lock(mutex_);
  Presentation p;
  std::ostringstream proc;
  // Unrelated drivers around ours, as on any machine.
  proc << "Character devices:\n  1 mem\n  4 /dev/vc/0\n  4 tty\n  5 /dev/tty\n 10 misc\n 21 sg\n";
  for (const auto& n : nodes_) {
    if (n->kind_ != NodeKind::Character || n->removed()) continue;
    proc << ::major(n->device_) << ' ' << n->description_.driverName << '\n';
  }
  proc << "254 rtc\n\nBlock devices:\n  8 sd\n 65 sd\n259 blkext\n";
  p.files.push_back({"/proc/devices", proc.str()});
  p.directories.push_back("/sys/class/scsi_generic");
  for (const auto& n : nodes_) {
    if (n->removed()) continue;
    if (n->kind_ == NodeKind::Character) {
      // A character node without a path still shows its driver in /proc/devices but presents no
      // device file.
      if (!n->path_.empty()) p.devices.push_back({n->path_, n->device_});
      continue;
    }
    const std::string dir = "/sys/class/scsi_generic/sg" + std::to_string(n->sgIndex_);
    const AdapterDescription& d = n->description_;
    p.directories.push_back(dir);
    p.files.push_back({dir + "/device/vendor", d.inquiryVendor + "\n"});
    p.files.push_back({dir + "/device/model", productOf(d, n->kind_) + "\n"});
    p.devices.push_back({n->path_, n->device_});
  }
  return p;
}

void Machine::setChangeListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void Machine::notify() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    // The copy lets the listener run unlocked, and stay alive even if setChangeListener() replaces
    // it meanwhile.
    listener = listener_;
  }
  if (listener) listener();
}

// Returns a handle or a negative errno value, leaving errno itself alone, unlike ioctl().
int Machine::open(dev_t device, const std::string& /*path*/) {
  std::lock_guard lock(mutex_);
  Node* found = nullptr;
  bool vanished = false;
  // A removed node can share its number with a later one that reused its sg index, so the search
  // goes on past it to a present node. Only removed matches give ENOENT, no match at all ENXIO.
  for (const auto& n : nodes_) {
    if (n->device_ != device) continue;
    if (!n->removed()) {
      found = n.get();
      break;
    }
    vanished = true;
  }
  if (!found) return vanished ? -ENOENT : -ENXIO;
  {
    std::lock_guard nodeLock(found->mutex_);
    ++found->opens_;
  }
  int handle = nextHandle_++;
  handles_[handle] = found;
  return handle;
}

int Machine::close(int handle) {
  std::lock_guard lock(mutex_);
  auto h = handles_.find(handle);
  if (h == handles_.end()) return -EBADF;
  {
    std::lock_guard nodeLock(h->second->mutex_);
    --h->second->opens_;
  }
  handles_.erase(h);
  return 0;
}

int Machine::ioctl(int handle, unsigned long request, void* arg) {
  Node* node;
  {
    std::lock_guard lock(mutex_);
    auto h = handles_.find(handle);
    if (h == handles_.end()) {
      errno = EBADF;
      return -1;
    }
    // The node is used after the lock is released, so other handles can be opened, closed and used
    // while this command runs.
    node = h->second;
  }
  errno = 0;
  int rc = node->ioctl(request, arg);
  // Success leaves errno at 0 whatever the calls on the way set; a failure keeps the value the
  // node gave.
  if (rc >= 0) errno = 0;
  return rc;
}

size_t Machine::openHandles() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

}  // namespace qxsim
