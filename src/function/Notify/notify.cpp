/*
 * Spreads a rescan from one process to the others through a small shared block and a polling
 * thread in each process. send() sets the request byte; a listener that finds it in pass() runs
 * its own rescan and adds itself to the done count. The pass that finds the count complete, or its
 * own timeout reached, zeroes the done and request bytes, and the other processes take a zero done
 * count as the end. The block's lock guards the shared bytes, passMutex_ the thread's own state.
 */
#include "function/Notify/notify.h"

#include <qxapi/notify.h>
#include <qxapi/status.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "function/shareMemory/shareMemory.h"
#include "interface/interface.h"
#include "os/platform.h"
#include "transfer/share/adapterManagement.h"

namespace qx {

namespace {

enum : size_t { kAttached = 0, kDone = 1, kCleared = 2, kRequested = 3 };
constexpr QX_U16 kBlockSize = 4;
constexpr QX_U8 kSaturated = 255;

// The block's lock and passMutex_ are never held together, and the rescan action runs under
// neither. While m_been_singed is 1 this process is in an open cycle, and passes_ counts its
// passes towards the timeout.
class ReScanNotify final : public QX_NOTIFY {
 public:
  ReScanNotify(const char* name, std::function<QX_U8()> rescan) : rescan_(std::move(rescan)) {
    m_running = 1;
    m_notify_count = MemoryFunctionClass(("SCMem" + std::string(name ? name : "")).c_str(), kBlockSize);
    m_not_temp_disable = 1;
    // The flags are set before init() because init() starts the listener, which reads them from
    // its first pass on.
    disable();  // QX_API_Initialize enables it
    init();
  }
  ~ReScanNotify() override { close(); }

  void init() override {
    m_been_singed = 0;
    if (QX_Share_Memory* block = m_notify_count.get()) {
      ScopedMemoryLock lock(block);
      QX_U8* b = bytes();
      // Only the creator of the block writes starting values; a process that joins adds itself, so
      // the second takes the count from 1 to 2.
      if (block->m_IsNew) {
        b[kRequested] = 0;
        b[kAttached] = 1;
      } else if (b[kAttached] < kSaturated) {
        ++b[kAttached];
      }
      attached_ = true;
    }
    {
      std::lock_guard lock(passMutex_);
      listening_ = m_notify_count != nullptr;  // without its block the listener ends at once
    }
    try {
      listener_ = std::thread([this] { listen(); });
    } catch (const std::system_error&) {
      // With no thread to end passes, waitForPasses must return false instead of blocking.
      std::lock_guard lock(passMutex_);
      m_running = 0;
      listening_ = false;
    }
  }

  void send(QX_U8 value) override {
    QX_Share_Memory* block = m_notify_count.get();
    if (!block) return;
    ScopedMemoryLock lock(block);
    // A zero value leaves m_been_singed and the done count at 0, so this process's own listener
    // takes up the request too.
    QX_U8 expected = 0;
    // While this process's cycle is open a send does nothing.
    if (!m_been_singed.compare_exchange_strong(expected, value != 0 ? 1 : 0)) return;
    QX_U8* b = bytes();
    b[kDone] = value != 0 ? 1 : 0;  // the sender counts itself done
    b[kCleared] = 0;
    b[kRequested] = 1;
    // The sender times its cycle out too, so listeners that died cannot keep it open.
    if (value != 0) passes_ = 1;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    {
      // Changing the flag under the mutex keeps the wake-up from falling between the listener's
      // test of it and its wait.
      std::lock_guard lock(passMutex_);
      m_running = 0;
    }
    passChanged_.notify_all();
    if (listener_.joinable() && listener_.get_id() != std::this_thread::get_id()) listener_.join();
    if (QX_Share_Memory* block = m_notify_count.get(); block && attached_) {
      ScopedMemoryLock lock(block);
      QX_U8* b = bytes();
      // A saturated count no longer knows its processes; it stays rather than reach 0 too early.
      if (b[kAttached] > 0 && b[kAttached] < kSaturated) --b[kAttached];
    }
    m_notify_count.reset();
  }

  void disable() override { m_not_temp_disable = 0; }
  void enable() override { m_not_temp_disable = 1; }

  bool waitForPasses(unsigned count) override {
    std::unique_lock lock(passMutex_);
    // A pass under way does not count: with 5 begun, 4 ended and a count of 1 the target is 6, so
    // the end of the fifth is not enough.
    const unsigned long target = passesBegun_ + count;
    passChanged_.wait(lock, [&] { return passesEnded_ >= target || !listening_; });
    return passesEnded_ >= target;
  }

  void holdPasses(bool hold) override {
    std::unique_lock lock(passMutex_);
    held_ = hold;
    if (hold) {
      passChanged_.wait(lock, [&] { return !inPass_; });
    } else {
      passChanged_.notify_all();
    }
  }

 private:
  QX_U8* bytes() { return static_cast<QX_U8*>(m_notify_count->getMemory()); }

  void listen() {
    std::unique_lock lock(passMutex_);
    while (listening_ && m_running.load()) {
      // Closing also ends a hold, so that a held listener can still be joined.
      passChanged_.wait(lock, [&] { return !held_ || !m_running.load(); });
      if (!m_running.load()) break;
      ++passesBegun_;
      inPass_ = true;
      lock.unlock();
      pass();
      lock.lock();
      inPass_ = false;
      ++passesEnded_;
      passChanged_.notify_all();
      // Close ends the wait at once.
      const std::chrono::milliseconds period(os::platform().timing().rescanListenerPeriodMs);
      passChanged_.wait_for(lock, period, [&] { return !m_running.load(); });
    }
    listening_ = false;
    passChanged_.notify_all();
  }

  void pass() {
    QX_Share_Memory* block = m_notify_count.get();
    const os::Timing& t = os::platform().timing();
    // The timeout is counted in passes: 5000 ms at a period of 1000 ms gives 5. The inner max
    // prevents a division by zero, the outer one keeps at least one pass.
    const unsigned limit = std::max(1u, t.rescanCycleTimeoutMs / std::max(1u, t.rescanListenerPeriodMs));
    bool rescan = false;
    {
      ScopedMemoryLock lock(block);
      if (!m_been_singed.load() && bytes()[kRequested] == 1 && m_not_temp_disable.load()) {
        m_been_singed = 1;  // this process takes part now; its own send waits for the cycle
        rescan = true;
      }
    }
    if (rescan) {
      // The result is dropped: a process whose rescan failed still counts as done, so the others
      // need not wait for the timeout.
      if (rescan_) rescan_();
      ScopedMemoryLock lock(block);
      ++bytes()[kDone];
      m_not_temp_disable = 0;
      passes_ = 1;
    }
    ScopedMemoryLock lock(block);
    QX_U8* b = bytes();
    if (m_been_singed.load()) {
      // With three processes attached, send(1) sets the done count to 1 and two listeners raise it
      // to 3; the first pass to see 3 >= 3 ends the cycle for all.
      if (b[kDone] >= b[kAttached] || passes_ >= limit) {
        b[kDone] = 0;
        b[kRequested] = 0;
        m_not_temp_disable = 1;
        passes_ = 0;
      } else if (passes_ != 0) {
        ++passes_;
      }
    }
    // Another process ended the cycle.
    if (b[kDone] == 0 && m_been_singed.load()) {
      m_been_singed = 0;
      m_not_temp_disable = 1;
      passes_ = 0;
    }
  }

  std::function<QX_U8()> rescan_;
  std::thread listener_;
  // The listener's wait and the test hooks.
  std::mutex passMutex_;
  std::condition_variable passChanged_;
  unsigned long passesBegun_ = 0, passesEnded_ = 0;
  bool inPass_ = false, held_ = false, listening_ = false;
  std::atomic<unsigned> passes_{0};  // listener passes since this process joined the cycle
  bool attached_ = false;
  bool closed_ = false;
};

}  // namespace

// Defined here because deleting the block through unique_ptr needs its complete type, which the
// header only declares.
QX_NOTIFY::QX_NOTIFY() = default;
QX_NOTIFY::~QX_NOTIFY() = default;

QX_NOTIFY* CreateDefaultReScanNotify() {
  static QX_NOTIFY d_scan_notify;
  d_scan_notify.m_self = 0;
  d_scan_notify.m_running = 0;
  d_scan_notify.m_not_temp_disable = 1;
  d_scan_notify.m_been_singed = 0;
  d_scan_notify.m_listener = 0;
  d_scan_notify.m_sender = 0;
  return &d_scan_notify;
}

std::unique_ptr<QX_NOTIFY> CreateReScanNotify(const char* name, std::function<QX_U8()> rescan) {
  return std::unique_ptr<QX_NOTIFY>(new (std::nothrow) ReScanNotify(name, std::move(rescan)));
}

std::unique_ptr<QX_NOTIFY> CreateReScanNotify(const char* name) {
  return CreateReScanNotify(name, [] { return inter_QX_API_RescanAdapter(); });
}

namespace {
// Null without an adapter management or with the default one; the exported switches then answer
// QX_STATUS_NOT_PERFORMED.
QX_NOTIFY* processNotifier() {
  AdapterManagement* am = currentAdapterManagement();
  if (!am || am->isDefault()) return nullptr;
  return am->getScanner();
}
}  // namespace

}  // namespace qx

extern "C" QX_API QX_U8 QX_NOTIFY_enable(void) {
  // Finalisation must not free the notifier under the switch.
  qx::LifecycleStep step(qx::LifecycleStep::Kind::Switch);
  qx::QX_NOTIFY* n = step.runs() ? qx::processNotifier() : nullptr;
  if (!n) return QX_STATUS_NOT_PERFORMED;
  n->enable();
  return QX_STATUS_SUCCESS;
}

extern "C" QX_API QX_U8 QX_NOTIFY_disable(void) {
  qx::LifecycleStep step(qx::LifecycleStep::Kind::Switch);
  qx::QX_NOTIFY* n = step.runs() ? qx::processNotifier() : nullptr;
  if (!n) return QX_STATUS_NOT_PERFORMED;
  n->disable();
  return QX_STATUS_SUCCESS;
}
