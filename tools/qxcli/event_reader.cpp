/*
 * Reads adapter events in batches, drops those already handed on, and attaches the message text to
 * the rest. readNewEvents drives this: it asks Seen about each event and passes the new ones
 * through textOf to the caller's function. Seen files its keys under adapter number and serial,
 * and looks the serials up again when the library's rescan count changes. waitForSignal supplies
 * the pause between two rounds of reading.
 */
#include "event_reader.h"

#include <poll.h>
#include <unistd.h>

#include <syslog.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <qxapi/adapter.h>
#include <qxapi/api.h>
#include <qxapi/status.h>

#include "command.h"
#include "signals.h"

namespace qxcli {

EventText textOf(const Event& e) {
  EventText t{e, {}};
  // The status of the formatting call is not looked at, so the zeroed message is what remains if
  // it writes nothing.
  std::memset(&t.message, 0, sizeof t.message);
  QX_EVT_FormatMessage(&e, &t.message);
  return t;
}

int facilityOf(const std::string& name) {
  static const std::map<std::string, int> facilities = {
      {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},     {"daemon", LOG_DAEMON},
      {"ftp", LOG_FTP},       {"kern", LOG_KERN},         {"lpr", LOG_LPR},       {"mail", LOG_MAIL},
      {"news", LOG_NEWS},     {"syslog", LOG_SYSLOG},     {"user", LOG_USER},     {"uucp", LOG_UUCP},
      {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},     {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
      {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
  };
  auto f = facilities.find(name);
  if (f == facilities.end()) usageError(fmt::format("--facility: '{}' is no syslog facility", name));
  return f->second;
}

bool waitForSignal(uint64_t ms) {
  if (DeferredSignals::pending()) return true;
  const int fd = DeferredSignals::wakeDescriptor();
  if (fd < 0) {
    // Without a descriptor nothing can cut the sleep short, so it is capped at one second: a wait
    // of 5000 ms returns after about 1000, and the caller's loop comes round again.
    usleep(static_cast<useconds_t>(std::min<uint64_t>(ms, 1000) * 1000));
    return DeferredSignals::pending() != 0;
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(ms)) > 0) {
    char drain[16];
    // Empties the descriptor so that old bytes do not end the next poll at once. This relies on
    // read returning when nothing is left instead of blocking.
    while (read(fd, drain, sizeof drain) > 0) {
    }
  }
  return DeferredSignals::pending() != 0;
}

bool Seen::first(QX_U8 id, const Event& e) {
  refresh();
  auto s = serials_.find(id);
  if (s == serials_.end()) s = serials_.emplace(id, serialOf(id)).first;
  std::deque<Key>& keys = shown_[fmt::format("{}/{}", id, s->second)];
  // Class and code share one number: class 2 with code 5 gives 0x20005.
  const Key key{e.SequenceNo, e.TimeStamp, static_cast<uint32_t>(e.Class) << 16 | e.Code};
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
  keys.push_back(key);
  // Twice the ring: a history read again is never longer than the ring.
  if (keys.size() > 128) keys.pop_front();
  return true;
}

void Seen::refresh() {
  const QX_U16 rescans = QX_API_GetRescanCount(0);
  if (rescans == rescans_) return;
  rescans_ = rescans;
  // Only the serials are forgotten. The shown keys stay, since they are what identifies the
  // history read again after the rescan.
  serials_.clear();
}

std::string Seen::serialOf(QX_U8 id) {
  Adapter_Info info;
  std::memset(&info, 0, sizeof info);
  QX_U8 count = 0;
  if (QX_Adapter_GetInfo(id, &count, &info) != QX_STATUS_SUCCESS) return "";
  return fixedText(info.SerialNo, sizeof info.SerialNo);
}

uint64_t readNewEvents(QX_U8 id, Seen& seen, uint64_t most, const std::function<void(const EventText&)>& use,
                       const std::function<void()>& afterRead) {
  constexpr QX_U8 kBatch = 16;
  uint64_t handed = 0;
  while (most == 0 || handed < most) {
    // Only new events use up the limit. With most at 20, a first batch of 16 holding 4 repeats
    // hands on 12, so the next read asks for 8.
    const QX_U8 want = most == 0 || most - handed >= kBatch ? kBatch : static_cast<QX_U8>(most - handed);
    Event batch[kBatch];
    QX_U8 n = 0;
    if (QX_EVT_GetEvent(id, want, &n, batch) != QX_STATUS_SUCCESS) break;
    if (afterRead) afterRead();
    for (QX_U8 i = 0; i < n; ++i)
      if (seen.first(id, batch[i])) {
        use(textOf(batch[i]));
        ++handed;
      }
    if (n < want) break;
  }
  return handed;
}

}  // namespace qxcli
