// Cross-process rescan notification. The null notifier answers every
// operation by doing nothing.
#pragma once

#include <qxapi/types.h>

#include <memory>

namespace qx {

class QX_NOTIFY {
 public:
  virtual ~QX_NOTIFY() = default;
  virtual void init() {}
  // Tells the other processes that use the library to rescan.
  virtual void send(QX_U8 /*value*/) {}
  virtual void close() {}
  virtual void disable() {}
  virtual void enable() {}

  QX_U32 m_self = 0;
  QX_U8 m_running = 0;
  QX_U8 m_not_temp_disable = 1;
  QX_U8 m_been_singed = 0;
};

// The null notifier (one static object).
QX_NOTIFY* CreateDefaultReScanNotify();

// The notifier of the given name; the null notifier's form until the
// cross-process notifier is built.
std::unique_ptr<QX_NOTIFY> CreateReScanNotify(const char* name);

}  // namespace qx
