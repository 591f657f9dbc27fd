// Where qxcli events --follow --syslog sends each message: syslog(3) in the
// program, a recorder in the tests (which install it before the run).
#pragma once

#include <string>

namespace qxcli {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // @facility is a syslog facility value (LOG_DAEMON ...).
  virtual void open(const char* ident, int facility) = 0;
  // @level is a syslog level, 0 (emergency) to 7 (debug).
  virtual void send(int level, const std::string& text) = 0;
  virtual void close() = 0;
};

// The sink in use; syslog(3) unless a test installed another.
EventSink& eventSink();
// Test seam: installs @sink (null: syslog again); returns the one before.
EventSink* setEventSink(EventSink* sink);

}  // namespace qxcli
