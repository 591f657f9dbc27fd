// Cross-process rescan notification.
//
// Every process that uses the library holds the 4-byte shared block
// "SCMem" + name and runs one listener thread. A process that rescanned
// raises the request (send(1)); each other process's listener sees it within
// a pass, rescans and counts itself done; the cycle ends when every attached
// process is done, or after timing().rescanCycleTimeoutMs, on the sender's
// side as on the listeners'. The listener's wait between passes ends at once
// when the notifier closes. The null notifier does nothing.
//
// Shared block (format): byte 0 processes attached (saturates at 255, and a
// saturated count stays), byte 1 processes done with the current cycle,
// byte 2 cleared by send, byte 3 1 = cycle requested.
#pragma once

#include <qxapi/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>

namespace qx {

class QX_Share_Memory;

class QX_NOTIFY {
 public:
  QX_NOTIFY();
  virtual ~QX_NOTIFY();
  QX_NOTIFY(const QX_NOTIFY&) = delete;
  QX_NOTIFY& operator=(const QX_NOTIFY&) = delete;

  // Attaches to the block and starts the listener.
  virtual void init() {}
  // Starts a cycle from this process (nothing while this process's cycle is open).
  virtual void send(QX_U8 /*value*/) {}
  // Stops and waits for the listener, detaches from the block. Safe to repeat.
  virtual void close() {}
  // The listener ignores requests until enable().
  virtual void disable() {}
  virtual void enable() {}

  // Test hooks of the listener. waitForPasses waits until @count passes that
  // began after the call have ended (false when the listener does not run);
  // while passes are held none begins, and holdPasses(true) returns once the
  // pass under way, if any, has ended.
  virtual bool waitForPasses(unsigned /*count*/) { return false; }
  virtual void holdPasses(bool /*hold*/) {}

  // Flags written by the listener and by API threads.
  QX_U32 m_self = 0;
  std::atomic<QX_U8> m_running{0};
  std::atomic<QX_U8> m_not_temp_disable{1};
  std::atomic<QX_U8> m_been_singed{0};
  int m_listener = 0;
  int m_sender = 0;
  std::unique_ptr<QX_Share_Memory> m_notify_count;  // the shared block; null in the null notifier
};

// The null notifier (one static object, reset on every call).
QX_NOTIFY* CreateDefaultReScanNotify();

// The notifier @name: attached, listening, and disabled until enable().
// Its listener runs inter_QX_API_RescanAdapter. Null when memory runs out.
std::unique_ptr<QX_NOTIFY> CreateReScanNotify(const char* name);
// The same with another rescan action (tests).
std::unique_ptr<QX_NOTIFY> CreateReScanNotify(const char* name, std::function<QX_U8()> rescan);

}  // namespace qx
