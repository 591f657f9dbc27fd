// qxcli events: the adapters' new events, each with its message text.
#include <qxapi/event.h>
#include <qxapi/status.h>

#include <cstring>

#include <fmt/format.h>

#include "command.h"

namespace qxcli {
namespace {

constexpr QX_U8 kBatch = 16;

Row eventRow(const Event& e) {
  Event_Message m;
  std::memset(&m, 0, sizeof m);
  QX_EVT_FormatMessage(&e, &m);
  const QX_U8 senseLength = e.SenseDataLength > 30 ? 30 : e.SenseDataLength;
  return {fmt::format("Event {} of adapter {}", e.SequenceNo, e.AdapterID),
          {number("adapter", "Adapter", e.AdapterID), text("time", "Time", m.time),
           number("severity", "Severity", e.Severity), number("class", "Class", e.Class),
           number("code", "Code", e.Code), number("sequence", "Sequence number", e.SequenceNo),
           number("device", "Device", e.DeviceID), text("message", "Message", m.msg),
           bytes("sense", "Sense", e.SenseData, senseLength)}};
}

// Flushes each adapter once and prints what is new to this process.
Document events(const Args& args) {
  const uint64_t limit = args.number("--count", 0);
  std::vector<Row> rows;
  for (QX_U8 id : args.adapters()) {
    QX_EVT_FlushEvent(id);
    // Events read are consumed, so no more are read than are shown.
    while (limit == 0 || rows.size() < limit) {
      const QX_U8 want =
          limit == 0 || limit - rows.size() >= kBatch ? kBatch : static_cast<QX_U8>(limit - rows.size());
      Event batch[kBatch];
      QX_U8 n = 0;
      check(QX_EVT_GetEvent(id, want, &n, batch), fmt::format("reading the events of adapter {}", id));
      for (QX_U8 i = 0; i < n; ++i) rows.push_back(eventRow(batch[i]));
      if (n < want) break;
    }
  }
  return Document().records("events", std::move(rows), "No new events.");
}

}  // namespace

std::vector<CommandEntry> eventCommands() {
  return {{{"events"},
           "Show the adapters' events that are new to this process",
           {{"ID", "Adapter ID, or all (the default without --adapter)", Value::Adapters},
            {"--count", "At most this many events (0: all)", Value::Number, 0xFFFFFFFF}},
           events}};
}

}  // namespace qxcli
