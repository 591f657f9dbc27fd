// Events raised by state: the firmware compares each committed state of its
// models with the one before and raises what changed, so no command writes
// its own events.
//
// The storage difference gives: a disk plugged in (class 2 code 1), unplugged
// (0) or set down (online lost: 2); spare roles given (9) and taken (10), an
// unusable disk freed (54); a spare that becomes a VD's rebuild target
// (2/59: P0 the spare, P1 the array: the VD's disk group, else the VD); VDs
// created (class 1 code 2), deleted (3), degraded (4), offline (0) and back
// online (1); background activities started, paused, resumed, at each 10 %
// step, completed, aborted or failed (the VD operation codes 20-99 and media
// patrol 17-26 of class 2). The battery difference gives the class 9 codes.
//
// Activities are read as the RAID engine keeps them (qxsim/raid_engine.h):
// the kind (code, one bit each) and a state numbered as the event endings
// (2 paused, 3 resumed, 4 aborted, 5 completed, 7 failed, 8 auto paused, 9
// auto resumed; 1 and 6 mean running). An ended activity leaves its end
// state behind; one that vanishes without it completed when the clock
// carried it to 100 % in that change, else it was aborted.
#pragma once

#include <qxapi/bbu.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qxsim/events.h"
#include "qxsim/storage.h"

namespace qxsim {

// One change of state as the journal keeps it.
struct StateChange {
  enum class Object : uint8_t { Adapter, Disk, Vd, Battery, Dg };
  Object object = Object::Adapter;
  uint16_t id = 0;
  std::string kind;  // "presence", "online", "role", "status", "activity", "state", "percent", "spare", ...
  int64_t from = 0;
  int64_t to = 0;
  bool operator==(const StateChange&) const = default;
};

class StateEvents {
 public:
  // Raises into @log the events of the step from @before to @after, in which the clock moved @seconds.
  void storageChanged(const Storage::View& before, const Storage::View& after, uint32_t seconds,
                      EventLog& log);
  void batteryChanged(const BBU_Info& before, const BBU_Info& after, EventLog& log);
  // Presence of the battery (description changes).
  void batteryPresence(bool before, bool after, EventLog& log);

  // Every change seen, oldest first (at most kJournalLimit; older ones go).
  std::vector<StateChange> journal() const;
  void clearJournal();
  static constexpr size_t kJournalLimit = 4096;

 private:
  void note(StateChange::Object object, uint16_t id, const char* kind, int64_t from, int64_t to);

  mutable std::mutex mutex_;
  std::vector<StateChange> journal_;
};

// A disk is lost (@unplug: it leaves the machine, else it fails): the engine
// degrades the VDs holding it (failDisk) and a spare takes over. One change,
// so its events come in one step. Throws std::invalid_argument for no such disk.
void loseDisk(Storage& storage, uint16_t hdId, bool unplug);

}  // namespace qxsim
