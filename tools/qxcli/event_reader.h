// What every reader of the adapters' events shares (qxcli events --follow,
// qxcli monitor): an event with its message text, the events already shown,
// and a wait that a deferred signal ends at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include <qxapi/event.h>

namespace qxcli {

struct EventText {
  Event event;
  Event_Message message;
};

// The event with the library's message text.
EventText textOf(const Event& e);

// The adapter's severity n (1-7) is syslog level n; anything else is taken as the nearest.
inline int levelOfSeverity(QX_U8 severity) { return severity > 7 ? 7 : severity; }

// The syslog facility value (LOG_DAEMON ...) of a name (daemon, local0 ...); a usage error otherwise.
int facilityOf(const std::string& name);

// Waits up to @ms for one of the deferred signals; true when one came.
bool waitForSignal(uint64_t ms);

// The events a reader has shown, per adapter. A rescan makes the library
// read the ring's history again, so an event already shown is known by its
// sequence number, stamp and identifier and not shown twice.
class Seen {
 public:
  // True the first time the event is offered.
  bool first(QX_U8 id, const Event& e);

 private:
  using Key = std::tuple<uint32_t, uint32_t, uint32_t>;
  // After a rescan an adapter number may name another adapter: the serial numbers are read again.
  void refresh();
  static std::string serialOf(QX_U8 id);
  QX_U16 rescans_ = 0;
  std::map<QX_U8, std::string> serials_;
  std::map<std::string, std::deque<Key>> shown_;
};

// Reads adapter @id's events from the ring in batches, at most @most of them that @seen has not had (0: no
// limit), and hands each such one to @use; returns how many it handed. @afterRead (when given) runs after
// each batch is read, before its events are handed on. A status (a rescan under way, an adapter gone) ends
// the read: the next one tries again.
uint64_t readNewEvents(QX_U8 id, Seen& seen, uint64_t most, const std::function<void(const EventText&)>& use,
                       const std::function<void()>& afterRead = {});

}  // namespace qxcli
