// The scenario's event keys: when the adapter clocks start and a timeline of
// what happens to the machine while qxsim run serves programs.
//
//   "startTime": 1767225600        adapter clocks' start (seconds since 1970;
//                                  absent: the real time when the run starts)
//   "timeline": [                  "at": emulator seconds since the start
//     {"at": 2.0, "unplug": 3},    a disk leaves (a VD member stays, absent, and degrades its VD);
//     {"at": 2.5, "unplug": "S1"}  by ID or by serial number (the lowest ID of several)
//     {"at": 3.0, "fail": 4},      a disk goes down (offline; its VDs degrade)
//     {"at": 5, "plug": "S1"},     a disk unplugged comes back, under a new ID
//     {"at": 6, "power-cycle": true}  the adapter restarts (Adapter::powerCycle)
//     {"at": 4, "event": {"class": 2, "code": 36, "severity": 3, "device": 5,
//                         "params": [40, 3, 17, 0], "sense": [112, 0, 3]}}
//   ]                              every entry may name its "adapter" (default 0); an entry
//                                  that finds nothing to do (a disk that is gone, a plug of a
//                                  disk not unplugged) is left alone
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qxsim/machine.h>
#include <nlohmann/json.hpp>

namespace qxsim::tools {

struct TimelineEntry {
  enum class Action { Unplug, Fail, Event, Plug, PowerCycle };
  double at = 0;
  size_t adapter = 0;
  Action action = Action::Event;
  uint16_t disk = 0;
  std::optional<std::string> serial;  // Unplug by serial number instead of @disk; Plug
  uint16_t cls = 0, code = 0, device = 0;
  uint8_t severity = 4;
  std::array<uint32_t, 4> params{};
  std::vector<uint8_t> sense;
};

struct EventScenario {
  std::optional<uint32_t> startTime;
  std::vector<TimelineEntry> timeline;  // in the order of "at"
};

// The top-level keys this part reads.
inline const char* const kEventScenarioKeys[] = {"startTime", "timeline"};
// Reads them from the scenario's root object; faults throw ScenarioError naming their place.
EventScenario readEventScenario(const nlohmann::json& root, size_t adapterCount);

// Sets every adapter clock (the scenario's start, else @now) and powers the adapters on.
void startEvents(Machine& machine, const EventScenario& events, uint32_t now);
// Applies one timeline entry to the machine.
void apply(Machine& machine, const TimelineEntry& entry);

// Runs a timeline on its own thread, each entry when its time since construction has come;
// from construction on the adapter clocks follow the wall clock.
class TimelineThread {
 public:
  TimelineThread(Machine& machine, const EventScenario& events);
  ~TimelineThread();
  TimelineThread(const TimelineThread&) = delete;
  TimelineThread& operator=(const TimelineThread&) = delete;

 private:
  Machine& machine_;
  std::vector<TimelineEntry> entries_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qxsim::tools
