/*
 * Reads the clock start and the timeline from a scenario and plays them against a Machine.
 * readEventScenario validates the entries and sorts them by time, startEvents sets the clocks and
 * powers the adapters on, and TimelineThread then waits for each entry's time and hands it to
 * apply. The waiting loop relies on the sorted order, and on a start point it shares with the
 * adapter clocks.
 */
#include "scenario_events.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <qxsim/adapter.h>
#include <qxsim/state_events.h>

#include "scenario.h"
#include "scenario_fields.h"

namespace qxsim::tools {

namespace {
using Json = nlohmann::json;

using fields::fail;

using fields::onlyFields;

// The parser stores -3 as a signed integer, so it gets the message about negative numbers; 2.5 or
// a text gets the other one.
uint64_t whole(const Json& v, const std::string& at, uint64_t max) {
  if (!v.is_number_unsigned())
    fail(at, v.is_number_integer() ? "must not be negative" : "must be a whole number");
  const uint64_t n = v.get<uint64_t>();
  if (n > max) fail(at, std::to_string(n) + " is above " + std::to_string(max));
  return n;
}

// A disk's serial number as the model keeps it: 1 to 20 bytes, blanks included.
std::string serialNumber(const Json& v, const std::string& at) {
  if (!v.is_string()) fail(at, "a serial number (text)");
  const std::string s = v.get<std::string>();
  if (s.empty() || s.size() > 20) fail(at, "a serial number of 1 to 20 bytes");
  return s;
}

// Takes exactly one action per entry and returns as soon as that action is read, so the event part
// at the end is reached only by "event" entries.
TimelineEntry readEntry(const Json& e, const std::string& at, size_t adapterCount) {
  onlyFields(e, at, {"at", "adapter", "unplug", "plug", "fail", "power-cycle", "event", "comment"});
  TimelineEntry entry;
  if (!e.contains("at") || !e["at"].is_number()) fail(at + ".at", "the time, in seconds since the start");
  entry.at = e["at"].get<double>();
  // Written as !(at >= 0) so that a NaN fails as well. The upper bound is 31536000 seconds.
  if (!(entry.at >= 0) || !std::isfinite(entry.at) || entry.at > 86400.0 * 365)
    fail(at + ".at", "must be a time from 0 on, within a year");
  if (e.contains("adapter")) entry.adapter = whole(e["adapter"], at + ".adapter", 255);
  // Checked for the default 0 too.
  if (entry.adapter >= adapterCount)
    fail(at + ".adapter", "there is no adapter " + std::to_string(entry.adapter));
  int actions = 0;
  // Counts keys, not values: "power-cycle": false is an action as well and is then refused below.
  for (const char* key : {"unplug", "plug", "fail", "power-cycle", "event"}) actions += int{e.contains(key)};
  if (actions != 1) fail(at, "one of unplug, plug, fail, power-cycle or event");
  if (e.contains("power-cycle")) {
    if (e["power-cycle"] != Json(true)) fail(at + ".power-cycle", "must be true");
    entry.action = TimelineEntry::Action::PowerCycle;
    return entry;
  }
  // The type of "unplug" decides: the text "3" is a serial number, the number 3 a disk ID for the
  // next block. "plug" takes a serial only, so a number there is refused by serialNumber.
  if (e.contains("plug") || (e.contains("unplug") && e["unplug"].is_string())) {
    const char* key = e.contains("plug") ? "plug" : "unplug";
    entry.action = e.contains("plug") ? TimelineEntry::Action::Plug : TimelineEntry::Action::Unplug;
    entry.serial = serialNumber(e[key], at + "." + key);
    return entry;
  }
  if (e.contains("unplug") || e.contains("fail")) {
    const char* key = e.contains("unplug") ? "unplug" : "fail";
    entry.action = e.contains("unplug") ? TimelineEntry::Action::Unplug : TimelineEntry::Action::Fail;
    entry.disk = static_cast<uint16_t>(whole(e[key], at + "." + key, 0xFFFE));
    return entry;
  }
  const std::string eat = at + ".event";
  const Json& ev = e["event"];
  onlyFields(ev, eat, {"class", "code", "severity", "device", "params", "sense"});
  if (!ev.contains("class") || !ev.contains("code")) fail(eat, "class and code are needed");
  entry.action = TimelineEntry::Action::Event;
  entry.cls = static_cast<uint16_t>(whole(ev["class"], eat + ".class", 0xFFFF));
  entry.code = static_cast<uint16_t>(whole(ev["code"], eat + ".code", 0xFFFF));
  // Any severity byte: the emulator sends invalid records as well when asked to.
  if (ev.contains("severity"))
    entry.severity = static_cast<uint8_t>(whole(ev["severity"], eat + ".severity", 255));
  if (ev.contains("device"))
    entry.device = static_cast<uint16_t>(whole(ev["device"], eat + ".device", 0xFFFF));
  // Entries left out stay 0: [40, 3] gives 40, 3, 0, 0. Sense bytes, in contrast, keep the length
  // given.
  if (ev.contains("params")) {
    const Json& p = ev["params"];
    if (!p.is_array() || p.size() > 4) fail(eat + ".params", "a list of at most 4 numbers");
    for (size_t i = 0; i < p.size(); ++i)
      entry.params[i] =
          static_cast<uint32_t>(whole(p[i], eat + ".params[" + std::to_string(i) + "]", UINT32_MAX));
  }
  if (ev.contains("sense")) {
    const Json& s = ev["sense"];
    if (!s.is_array() || s.size() > 30) fail(eat + ".sense", "a list of at most 30 bytes");
    for (size_t i = 0; i < s.size(); ++i)
      entry.sense.push_back(
          static_cast<uint8_t>(whole(s[i], eat + ".sense[" + std::to_string(i) + "]", 255)));
  }
  return entry;
}
}  // namespace

EventScenario readEventScenario(const Json& root, size_t adapterCount) {
  EventScenario out;
  if (root.contains("startTime"))
    out.startTime = static_cast<uint32_t>(whole(root["startTime"], "startTime", UINT32_MAX));
  if (!root.contains("timeline")) return out;
  const Json& t = root["timeline"];
  if (!t.is_array()) fail("timeline", "must be a list");
  for (size_t i = 0; i < t.size(); ++i)
    out.timeline.push_back(readEntry(t[i], "timeline[" + std::to_string(i) + "]", adapterCount));
  // Stable, so entries with the same "at" happen in the order listed. Sorting comes after reading,
  // so the index in a fault message is the one in the file.
  std::stable_sort(out.timeline.begin(), out.timeline.end(),
                   [](const TimelineEntry& a, const TimelineEntry& b) { return a.at < b.at; });
  return out;
}

void startEvents(Machine& machine, const EventScenario& events, uint32_t now) {
  for (size_t i = 0; i < machine.adapterCount(); ++i) {
    Adapter& a = machine.adapter(i);
    // The clock is set before powerOn, so the adapter comes up with its start time in place.
    a.events().setClock(events.startTime.value_or(now));
    a.powerOn();
  }
}

void apply(Machine& machine, const TimelineEntry& entry) {
  if (entry.adapter >= machine.adapterCount()) return;
  Adapter& a = machine.adapter(entry.adapter);
  // What finds nothing to do (a disk that is gone, one not unplugged) is left alone: the timeline
  // describes, it does not insist.
  try {
    switch (entry.action) {
      case TimelineEntry::Action::Unplug:
        // A serial number takes precedence; the disk ID counts only without one.
        if (entry.serial)
          a.unplugDisk(*entry.serial);
        else
          a.unplugDiskById(entry.disk);
        return;
      case TimelineEntry::Action::Plug:
        if (entry.serial) a.plugDisk(*entry.serial);
        return;
      case TimelineEntry::Action::PowerCycle:
        a.powerCycle();
        return;
      case TimelineEntry::Action::Fail:
        loseDisk(a.storage(), entry.disk, false);
        return;
      case TimelineEntry::Action::Event:
        a.events().raise(entry.cls, entry.code, entry.severity, entry.device, entry.params, entry.sense);
        return;
    }
  } catch (const std::invalid_argument&) {
  }
}

// The entries are copied, so the scenario may go away; the machine is held by reference and must
// outlive this object.
TimelineThread::TimelineThread(Machine& machine, const EventScenario& events)
    : machine_(machine), entries_(events.timeline) {
  // One start point serves the clocks and the due times, so "at": 2.0 falls where the clocks have
  // advanced two seconds. The clock functions capture it by value and do not depend on this
  // object. Fractions are cut: 2.9 seconds count as 2.
  const auto start = std::chrono::steady_clock::now();
  // Under a run the adapter clocks follow the wall, whether or not a program is calling.
  for (size_t i = 0; i < machine.adapterCount(); ++i)
    machine.adapter(i).events().follow([start] {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    });
  if (entries_.empty()) return;
  thread_ = std::thread([this, start] {
    std::unique_lock lock(mutex_);
    for (const TimelineEntry& e : entries_) {
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(e.at));
      // True means that stopping was requested, and the remaining entries are dropped. False means
      // that the time has come; an entry already overdue runs at once.
      if (stop_.wait_until(lock, due, [this] { return stopping_; })) return;
      // Runs with the mutex held, so the destructor waits for an entry in progress to finish.
      apply(machine_, e);
    }
  });
}

TimelineThread::~TimelineThread() {
  {
    // The flag changes under the mutex; otherwise the thread could test it, miss the notification
    // and sleep until the next entry is due.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  // Without entries no thread was started, hence the test. Joining here keeps the mutex and the
  // condition variable alive as long as the thread uses them.
  if (thread_.joinable()) thread_.join();
}

}  // namespace qxsim::tools
