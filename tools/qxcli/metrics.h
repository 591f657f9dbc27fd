// The machine's RAID health as Prometheus metrics (the text exposition
// format of node_exporter's textfile collector), made from the JSON results
// of qxcli's own commands, so a metric never disagrees with `qxcli --json`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <qxapi/types.h>

namespace qxcli {

// What only a running monitor knows: when it started and the events it has read since.
struct MonitorCounts {
  double startTime = 0;                                // seconds since the epoch
  std::map<std::pair<QX_U8, QX_U8>, uint64_t> events;  // (adapter, severity 1-7) -> events read
  // Events the monitor lost because the shared ring went round before it read them, per adapter.
  std::map<QX_U8, uint64_t> lost;
};

// The events this process lost on adapter @adapter because the shared ring went round before it read
// them (QX_EVT_GetLostCount); std::nullopt when the library cannot say.
std::optional<uint64_t> eventsLostByReader(QX_U8 adapter);

// The metrics of every adapter present; @monitor adds the monitor's own.
std::string collectMetrics(const MonitorCounts* monitor = nullptr);

// Writes @text to @path through a temporary file in the same directory, renamed over it, so a reader
// never sees half a file. Throws a tool failure naming the path and the reason.
void replaceFile(const std::string& path, const std::string& text);

}  // namespace qxcli
