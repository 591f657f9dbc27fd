// qxcli events: the adapters' new events, each with its message text; with
// --follow as they come, optionally forwarded to syslog.
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <qxapi/api.h>
#include <qxapi/event.h>
#include <qxapi/status.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "command.h"
#include "event_reader.h"
#include "event_sink.h"
#include "signals.h"

namespace qxcli {
namespace event_commands {
namespace {

constexpr QX_U8 kBatch = 16;
constexpr uint64_t kPollMs = 1000;

class SyslogSink final : public EventSink {
 public:
  // openlog may keep the ident pointer instead of copying the text, so the string must outlive the
  // sink's use; follow passes a literal.
  void open(const char* ident, int facility) override { openlog(ident, LOG_PID, facility); }
  // The message goes in as an argument of "%s", so a percent sign in an event's text is printed
  // and not read as a format.
  void send(int level, const std::string& text) override { syslog(level, "%s", text.c_str()); }
  void close() override { closelog(); }
};

// The recorder of the hidden --syslog-file: one line "<facility> <level> <text>" per message, for tests
// of the program in another process.
class FileSink final : public EventSink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  // The facility is kept here because send has no such parameter, and the ident is ignored. Append
  // mode leaves the lines of earlier runs in place.
  void open(const char*, int facility) override {
    facility_ = facility;
    file_.open(path_, std::ios::app);
    if (!file_) usageError(fmt::format("--syslog-file: '{}' cannot be written", path_));
  }
  void send(int level, const std::string& text) override {
    // Syslog facility values hold their number above three level bits, so LOG_DAEMON (24) is
    // written as 3. The flush after each line lets another process read it while the follow still
    // runs.
    file_ << (facility_ >> 3) << ' ' << level << ' ' << text << '\n';
    file_.flush();
  }
  void close() override { file_.close(); }

 private:
  std::string path_;
  std::ofstream file_;
  int facility_ = 0;
};

// Null means that eventSink() hands out the syslog sink. Only the pointer is held, so whoever
// installs a sink keeps it alive.
EventSink* g_sink = nullptr;

// The adapter's severities read on syslog's scale (see levelOfSeverity).
std::string severityWord(QX_U8 severity) {
  // The index is the severity itself: 3 gives "error". Zero and values above 7 come out as a
  // number, such as "severity 9".
  static const char* const words[] = {"emergency", "alert",  "critical", "error",
                                      "warning",   "notice", "info",     "debug"};
  return severity >= 1 && severity <= 7 ? words[severity] : fmt::format("severity {}", +severity);
}

// One event as a line: time, adapter, severity, class and code, sequence number, the message.
std::string eventLine(const EventText& t) {
  const Event& e = t.event;
  return fmt::format("{}  adapter {}  {}  class {} code {}  #{}  {}", t.message.time, e.AdapterID,
                     severityWord(e.Severity), e.Class, e.Code, e.SequenceNo, t.message.msg);
}

Row eventRow(const EventText& t, bool asLine = false) {
  const Event& e = t.event;
  // A reported sense length above 30 is cut to 30, so 252 shows the first 30 bytes and 18 shows
  // all 18.
  const QX_U8 senseLength = e.SenseDataLength > 30 ? 30 : e.SenseDataLength;
  return {asLine ? eventLine(t) : fmt::format("Event {} of adapter {}", e.SequenceNo, e.AdapterID),
          {number("adapter", "Adapter", e.AdapterID), text("time", "Time", t.message.time),
           coded("severity", "Severity", e.Severity, severityWord(e.Severity)),
           number("class", "Class", e.Class), number("code", "Code", e.Code),
           number("sequence", "Sequence number", e.SequenceNo), number("device", "Device", e.DeviceID),
           text("message", "Message", t.message.msg), bytes("sense", "Sense", e.SenseData, senseLength)}};
}

// Events of adapter @id the ring overwrote before this process read them.
QX_U32 lostOf(QX_U8 id) {
  QX_U32 lost = 0;
  // A failed query counts as nothing lost, so the callers stay silent instead of ending the
  // command.
  return QX_EVT_GetLostCount(id, &lost) == QX_STATUS_SUCCESS ? lost : 0;
}

Row lostRow(QX_U8 id, QX_U32 lost) {
  return {fmt::format("adapter {}: {} events lost", id, lost),
          {number("adapter", "Adapter", id), number("events", "Events lost", lost)}};
}

// Flushes each adapter once and prints what is new to this process, and what of it was lost.
Document events(const Args& args) {
  // The limit spans all adapters, since it is compared with the rows gathered so far: with --count
  // 20, an adapter that fills all 20 leaves none for the next. Later adapters are still flushed
  // and asked for their losses.
  const uint64_t limit = args.number("--count");
  const bool verbose = args.has("--verbose");
  std::vector<Row> rows, lost;
  for (QX_U8 id : args.adapters()) {
    QX_EVT_FlushEvent(id);
    // Events read are consumed, so no more are read than are shown.
    while (limit == 0 || rows.size() < limit) {
      // With a limit of 20 the first read asks for 16 and, if all arrive, the second for 4. The
      // cast cannot cut anything off, because it is reached only when fewer than 16 are left.
      const QX_U8 want =
          limit == 0 || limit - rows.size() >= kBatch ? kBatch : static_cast<QX_U8>(limit - rows.size());
      Event batch[kBatch];
      QX_U8 n = 0;
      check(QX_EVT_GetEvent(id, want, &n, batch), fmt::format("reading the events of adapter {}", id));
      for (QX_U8 i = 0; i < n; ++i) rows.push_back(eventRow(textOf(batch[i]), !verbose));
      // Fewer events than asked for means that the adapter has no more at the moment. A full batch
      // leads to another read, which may return none.
      if (n < want) break;
    }
    if (const QX_U32 n = lostOf(id)) lost.push_back(lostRow(id, n));
  }
  Document d;
  // One line an event, as --follow prints them; every field under --verbose.
  if (verbose)
    d.records("events", std::move(rows), "No new events.");
  else
    d.lines("events", std::move(rows), "No new events.");
  if (!lost.empty()) d.columns("lost", std::move(lost), "");
  return d;
}

int levelOf(const std::string& name) {
  static const char* const levels[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
  // The position in the table is the syslog level, so "crit" gives 2. The two longer spellings
  // below are aliases, and any other text is parsed as a number with 7 as the bound.
  for (int i = 0; i < 8; ++i)
    if (name == levels[i]) return i;
  if (name == "warn") return LOG_WARNING;
  if (name == "error") return LOG_ERR;
  return static_cast<int>(parseNumber(name, 7, "--priority"));
}

// The event loop of --follow: reads the machine's event ring, which the
// library's event worker fills, until the count, the timeout or a signal.
Document follow(const Args& args) {
  const uint64_t limit = args.number("--count");
  const uint64_t timeoutS = args.number("--timeout", 0);
  const uint64_t pollMs = args.number("--poll-interval-ms", kPollMs);
  // Stays empty without --priority, in which case each message is sent at the level of its own
  // event's severity.
  std::optional<int> forced;
  if (args.has("--priority")) forced = levelOf(args.text("--priority"));
  const bool toSyslog = args.boolean("--syslog");
  const int facility = args.has("--facility") ? facilityOf(args.text("--facility")) : LOG_DAEMON;
  std::ostream& out = *args.stream().out;
  const bool json = args.stream().json;

  // A named adapter must exist at the start; all adapters are counted again every round (hot-plug, rescans).
  const bool named = args.namesOneAdapter();
  const QX_U8 namedId = named ? args.adapter() : 0;
  auto adapters = [&] {
    std::vector<QX_U8> ids;
    if (named) {
      ids.push_back(namedId);
    } else {
      for (QX_U8 id = 0, count = QX_Adapter_GetCount(); id < count; ++id) ids.push_back(id);
    }
    return ids;
  };
  // Done once, ahead of the first read, for the adapters present now; one that appears later is
  // read without this flush.
  for (QX_U8 id : adapters()) QX_EVT_FlushEvent(id);

  std::optional<FileSink> file;
  if (args.has("--syslog-file")) file.emplace(args.text("--syslog-file"));
  // The reference may point into the optional above, so that one has to live as long as the loop
  // uses the sink. A recorder file takes precedence over whatever eventSink() returns.
  EventSink& sink = file ? *file : eventSink();
  if (toSyslog) sink.open("qxcli", facility);
  // The steady clock keeps the deadline unaffected by changes to the system time. With a timeout
  // of 0 the value is computed but not consulted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
  uint64_t shown = 0;
  // Lives for the whole follow, because its memory of shown events must outlast every round to
  // recognise a history that is read again.
  Seen seen;
  auto emit = [&](const EventText& t) {
    if (json) {
      // A one-record document is built and its single element taken out again, so a streamed event
      // has the same fields as a record of the plain command.
      out << streamLine("events", "event",
                        toJson(Document().records("events", {eventRow(t)}, ""))["events"][0]);
    } else {
      out << eventLine(t) << '\n';
    }
    // Without the flush, a reader at the other end of a pipe would get events only when the buffer
    // fills.
    out.flush();
    if (toSyslog)
      sink.send(forced ? *forced : levelOfSeverity(t.event.Severity),
                fmt::format("adapter {}: {}", t.event.AdapterID, t.message.msg));
    ++shown;
  };
  // The library reports a running total per adapter, and this map holds the total last reported.
  // Totals of 5 and then 8 print 5 and then 3; a total that has not risen prints nothing.
  std::map<QX_U8, QX_U32> lostSoFar;
  auto reportLost = [&](QX_U8 id) {
    const QX_U32 lost = lostOf(id);
    QX_U32& before = lostSoFar[id];
    if (lost <= before) return;
    if (json) {
      out << streamLine("events", "lost",
                        toJson(Document().columns("lost", {lostRow(id, lost - before)}, ""))["lost"][0]);
    } else {
      out << lostRow(id, lost - before).title << '\n';
    }
    out.flush();
    before = lost;
  };
  while (!DeferredSignals::pending()) {
    for (QX_U8 id : adapters()) {
      // This check must come before the read: limit - shown would be 0 once the count is reached,
      // and readNewEvents takes 0 as no limit.
      if (limit != 0 && shown >= limit) break;
      // What the ring overwrote comes before the events read after it.
      readNewEvents(id, seen, limit == 0 ? 0 : limit - shown, emit, [&] { reportLost(id); });
    }
    // Leaves as soon as the count is met, without sitting through another poll interval.
    if (limit != 0 && shown >= limit) break;
    uint64_t wait = pollMs;
    if (timeoutS != 0) {
      // The last wait is shortened to the time left: with 250 ms to go and a 1000 ms interval it
      // waits 250 ms. The cast drops fractions, so less than one millisecond left ends the loop.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      wait = std::min<uint64_t>(wait, static_cast<uint64_t>(left.count()));
    }
    if (waitForSignal(wait)) break;
  }
  if (toSyslog) sink.close();
  // A pending signal takes precedence over the normal result, even if the count was reached in the
  // same round. The exit code follows the shell convention: SIGINT, number 2, gives 130.
  if (const int signal = DeferredSignals::pending())
    throw Error(failure(static_cast<ExitCode>(128 + signal), Source::Tool,
                        fmt::format("stopped following after {} events: signal {}", shown, signal)));
  // The last line is the result: how many events were shown and why the follow ended.
  const std::string why = limit != 0 && shown >= limit ? "--count" : "--timeout";
  Document d;
  d.record("follow", Row{"",
                         {number("events", "Events shown", static_cast<int64_t>(shown)),
                          text("ended_by", "Ended by", why)}});
  if (!json) d.streamed = true;
  return d;
}

// Options that would have no effect in the chosen mode are refused up front, before either path
// touches an adapter.
Document eventsCommand(const Args& args) {
  const bool following = args.boolean("--follow");
  if (following && args.has("--verbose")) usageError("--verbose goes without --follow, which prints lines");
  if (!following) {
    for (const char* only :
         {"--timeout", "--syslog", "--facility", "--priority", "--poll-interval-ms", "--syslog-file"})
      if (args.has(only)) usageError(fmt::format("{} needs --follow", only));
    return events(args);
  }
  for (const char* only : {"--facility", "--priority", "--syslog-file"})
    if (args.has(only) && !args.boolean("--syslog")) usageError(fmt::format("{} needs --syslog", only));
  // Checked before any event is read, so a bad name consumes none.
  if (args.has("--facility")) facilityOf(args.text("--facility"));
  // The result is dropped on purpose: the call is made for its error on a bad name, and follow
  // parses the text again.
  if (args.has("--priority")) levelOf(args.text("--priority"));
  return follow(args);
}

}  // namespace
}  // namespace event_commands

EventSink& eventSink() {
  using namespace event_commands;
  // Created on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static SyslogSink syslogSink;
  return g_sink ? *g_sink : syslogSink;
}

// Returns the sink that was installed before, null if there was none, so that a caller can put it
// back afterwards. Passing null brings back the syslog sink. A follow already running keeps the
// sink it fetched at its start.
EventSink* setEventSink(EventSink* sink) {
  using namespace event_commands;
  EventSink* before = g_sink;
  g_sink = sink;
  return before;
}

// The table describes each option by itself. Rules between options, such as --facility needing
// --syslog, are enforced in eventsCommand and have to be kept in step with it.
std::vector<CommandEntry> eventCommands() {
  using namespace event_commands;
  return {
      {{"events"},
       "Show the adapters' events that are new to this process",
       {{"ID", "Adapter ID, or all (the default without --adapter)", Value::Adapters},
        {.name = "--count",
         .help = "At most this many events (0: all; with --follow: stop after them)",
         .max = 0xFFFFFFFF,
         .byDefault = "0"},
        {"--verbose", "Every field of each event, one block an event (without --follow)", Value::Flag},
        {"--follow", "Keep reading, one line per event as it comes (JSON lines with --json)", Value::Flag},
        {.name = "--timeout",
         .help = "With --follow: stop after this many seconds (0: never)",
         .max = 0xFFFFFFFF,
         .byDefault = "0"},
        {"--syslog", "With --follow: send each message to syslog as well", Value::Flag},
        {.name = "--facility",
         .help = "With --syslog: the syslog facility",
         .value = Value::Text,
         .byDefault = "daemon"},
        {.name = "--priority",
         .help = "With --syslog: this level for every message (0-7 or emerg ... debug)",
         .value = Value::Text,
         .byDefault = "the event's severity"},
        {"--poll-interval-ms", "How often the ring is read while following", Value::Number, 60000, false,
         false, true},
        {"--syslog-file", "Record the syslog messages in this file instead", Value::Text, 0, false, false,
         true}},
       eventsCommand}};
}

}  // namespace qxcli
