/*
 * Compares a before and an after snapshot of the storage or the battery and turns each difference
 * it tracks into event log entries, journal entries or both. No earlier snapshot is kept here, so
 * the caller must pass consecutive ones: the same pair passed twice raises its events twice.
 * Storage is walked in a fixed order, conditions of disks and VDs first, then spares taken, then
 * the progress of activities. The journal is the one piece of shared state and is guarded by a
 * mutex. Losing a disk works the other way round: it changes the storage itself, in one batch.
 */
#include "qxsim/state_events.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include "qxsim/raid_engine.h"

namespace qxsim {

namespace {
constexpr uint16_t kClassVd = 1;
constexpr uint16_t kClassDisk = 2;
constexpr uint16_t kClassBattery = 9;

constexpr uint8_t kSevCritical = 2;
constexpr uint8_t kSevError = 3;
constexpr uint8_t kSevWarning = 4;
constexpr uint8_t kSevNotice = 5;
constexpr uint8_t kSevInfo = 6;

// Activity states, numbered as the event endings.
constexpr uint8_t kStarted = 0;
// The states double as offsets: an event code is the activity's first code plus the state, so
// renumbering one here changes the codes that are logged.
constexpr uint8_t kRunning = 1;
constexpr uint8_t kAborted = 4;
constexpr uint8_t kCompleted = 5;
constexpr uint8_t kPercentDone = 6;
constexpr uint8_t kFailed = 7;

constexpr uint8_t kActivityPatrol = 5;  // a disk's media patrol

bool isSpare(DiskRole r) { return r == DiskRole::GlobalSpare || r == DiskRole::DgSpare; }
// Degraded and rebuilding VDs do not count as down, so a move from failed to degraded already
// counts as coming back.
bool isDown(uint8_t vdStatus) {
  return vdStatus == kVdFailed || vdStatus == kVdOffline || vdStatus == kVdMissing;
}
bool isTandrel(const Vd& v) { return v.raidMode == 0x0A || v.raidMode == 0x0B; }

// A disk can still have a record while its present flag is clear; both that and a missing record
// count as absent.
bool present(const Storage::View& v, uint16_t id) {
  const Disk* d = v.disk(id);
  return d && d->present;
}

// Real bases are all positive, so -1 cannot be mistaken for one.
constexpr int kNoEvents = -1;

// The first VD code (20-90) of the engine's activity kind; kNoEvents for kinds without VD events.
int vdBase(const Activity& a) {
  // The bases lie ten apart to leave room for states 0 to 9. A rebuild that completes gives 70 + 5
  // = 75, one that fails 70 + 7 = 77.
  switch (a.code) {
    case kBgaCheck:
      return 20;
    case kBgaFix:
      return 30;
    case kBgaFastInit:
      return 40;
    case kBgaBackgroundInit:
      return 50;
    case kBgaForegroundInit:
      return 60;
    case kBgaRebuild:
      return 70;
    case kBgaMigration:
      return 80;
    case kBgaCopyBack:
      return 90;
    default:
      return kNoEvents;
  }
}

// Media patrol is the disks' one activity with events: class 2 codes 17 + state.
int diskBase(const Activity& a) { return a.code == kActivityPatrol ? 17 : kNoEvents; }

uint8_t severityOf(uint8_t state) {
  switch (state) {
    case kAborted:
      return kSevWarning;
    case kCompleted:
      return kSevNotice;
    case kFailed:
      return kSevError;
    default:
      return kSevInfo;
  }
}

bool announcedEnd(uint8_t state) { return state == kAborted || state == kCompleted || state == kFailed; }
// Started and running are left out, as is percent done, which needs its percentage as P0 and is
// raised by its own loop. The upper limit of 9 keeps a VD code within its group of ten.
bool announcedState(uint8_t state) { return state >= 2 && state <= 9 && state != kPercentDone; }

// Raises the events of one activity's step; @raise(code, severity, p0) raises one.
template <typename Base, typename Raise>
void activityStep(const Activity& b, const Activity& a, uint32_t seconds, Base base, Raise raise) {
  // The base is asked for only while the activity runs, since one that has ended can still carry
  // its code and state.
  const int was = b.running() ? base(b) : kNoEvents;
  const int now = a.running() ? base(a) : kNoEvents;
  // The same code running in both snapshots is taken as one continuing activity.
  const bool same = b.running() && a.running() && b.code == a.code && was == now;
  auto code = [](int first, unsigned state) {
    return static_cast<uint16_t>(first + static_cast<int>(state));
  };
  // Closes an activity that stopped or was replaced, unless its end state was already there in the
  // earlier snapshot and so is not announced again.
  if (was != kNoEvents && !same && !announcedEnd(b.state)) {
    // The engine leaves the end state behind; without one the clock tells a completion from an abort.
    const bool carried =
        !a.running() && uint64_t{b.progress} + uint64_t{b.ratePerSecond} * seconds >= kFullProgress;
    // An end state left by the engine wins. Otherwise an activity at 90% that gains 1% a second
    // counts as completed after 10 seconds and as aborted after 5. One replaced by another running
    // activity counts as aborted, whatever its progress.
    const uint8_t end = !a.running() && announcedEnd(a.state) ? a.state : carried ? kCompleted : kAborted;
    raise(code(was, end), severityOf(end), 0);
  }
  if (now == kNoEvents) return;
  if (!same) {
    // A new activity gets its start and, if it has one to announce, its current state, but no
    // percent steps. First seen at 35% and then at 52%, it reports 40 and 50 on the second call.
    raise(code(now, kStarted), kSevInfo, 0);
    if (announcedState(a.state) && a.state != kRunning) raise(code(now, a.state), severityOf(a.state), 0);
    return;
  }
  if (a.state != b.state && announcedState(a.state)) raise(code(now, a.state), severityOf(a.state), 0);
  // Reports each multiple of ten passed since the last snapshot: from 27% to 51% the steps are 3
  // to 5, giving 30, 40 and 50. 100 is left to the completion event, and progress that falls back
  // raises nothing.
  for (unsigned step = b.percent() / 10u + 1; step <= a.percent() / 10u && step < 10; ++step)
    raise(code(now, kPercentDone), kSevInfo, step * 10u);
}
}  // namespace

// Takes the lock for each entry, so a reader can see part of the entries of one comparison. At the
// limit the oldest entry is dropped to make room.
void StateEvents::note(StateChange::Object object, uint16_t id, const char* kind, int64_t from, int64_t to) {
  std::lock_guard lock(mutex_);
  if (journal_.size() >= kJournalLimit) journal_.erase(journal_.begin());
  journal_.push_back(StateChange{object, id, kind, from, to});
}

// Returns a copy made under the lock, so the caller can walk it while new entries are added.
std::vector<StateChange> StateEvents::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void StateEvents::clearJournal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

void StateEvents::storageChanged(const Storage::View& before, const Storage::View& after, uint32_t seconds,
                                 EventLog& log) {
  using O = StateChange::Object;
  // The union of both snapshots, so that disks which came and disks which went are both visited,
  // once each and in ascending order.
  std::set<uint16_t> disks(before.diskIds().begin(), before.diskIds().end());
  disks.insert(after.diskIds().begin(), after.diskIds().end());

  // Presence and the disks' own condition first: what the VDs then report follows from it.
  for (uint16_t id : disks) {
    const bool was = present(before, id), is = present(after, id);
    if (was != is) {
      note(O::Disk, id, "presence", was, is);
      log.raise(kClassDisk, is ? 1 : 0, is ? kSevInfo : kSevWarning, id);
    }
    // The fields below are compared only for a disk present on both sides, which also makes the
    // two dereferences valid.
    if (!was || !is) continue;
    const Disk& b = *before.disk(id);
    const Disk& a = *after.disk(id);
    const DiskRole rb = before.roleOf(id), ra = after.roleOf(id);
    // Going offline and turning Failed in the same step are one loss and raise one event, not two.
    const bool downed = (b.online && !a.online) || (rb != DiskRole::Failed && ra == DiskRole::Failed);
    if (b.online != a.online) note(O::Disk, id, "online", b.online, a.online);
    if (rb != ra) note(O::Disk, id, "role", static_cast<int64_t>(rb), static_cast<int64_t>(ra));
    // A disk the firmware took offline for a reason says which; any other is plainly offline.
    if (downed) log.raise(kClassDisk, !a.online && a.offlineCause ? a.offlineCause : 2, kSevError, id);
    if (b.writeCache != a.writeCache) {
      note(O::Disk, id, "writeCache", b.writeCache, a.writeCache);
      log.raise(kClassDisk, 16, kSevInfo, id);
    }
    // A change between the two kinds of spare is journalled without an event. A spare that becomes
    // a member is not reported as removed here; the spare checks further down deal with it.
    if (rb != ra) {
      if (isSpare(ra) && !isSpare(rb))
        log.raise(kClassDisk, 9, kSevInfo, id);
      else if (isSpare(rb) && ra == DiskRole::Free)
        log.raise(kClassDisk, 10, kSevInfo, id);
      else if ((rb == DiskRole::Failed || rb == DiskRole::Foreign) && ra == DiskRole::Free)
        log.raise(kClassDisk, 54, kSevInfo, id);
    }
  }

  std::set<uint16_t> vds(before.vdIds().begin(), before.vdIds().end());
  vds.insert(after.vdIds().begin(), after.vdIds().end());
  for (uint16_t id : vds) {
    const Vd* b = before.vd(id);
    const Vd* a = after.vd(id);
    // A deleted VD exists only in the earlier snapshot, so its RAID mode is read from there.
    const uint32_t p3 = (a && isTandrel(*a)) || (!a && b && isTandrel(*b)) ? 1 : 0;
    // A VD found on one side only has no status to compare. One created already degraded raises
    // just its creation event here.
    if (!b || !a) {
      note(O::Vd, id, "presence", b != nullptr, a != nullptr);
      log.raise(kClassVd, a ? 2 : 3, kSevInfo, id, {0, 0, 0, p3});
      continue;
    }
    // Moves between two down states, such as failed to offline, are journalled but raise nothing.
    if (b->status != a->status) {
      note(O::Vd, id, "status", b->status, a->status);
      if (isDown(a->status) && !isDown(b->status))
        log.raise(kClassVd, 0, kSevCritical, id, {0, 0, 0, p3});
      else if (isDown(b->status) && !isDown(a->status))
        log.raise(kClassVd, 1, kSevNotice, id, {0, 0, 0, p3});
      // Only the step away from normal is reported, so degraded to rebuilding stays silent, and
      // normal to failed raises just the critical event above.
      if (b->status == kVdNormal && (a->status == kVdDegraded || a->status == kVdRebuilding))
        log.raise(kClassVd, 4, kSevError, id, {0, 0, 0, p3});
    }
  }

  // A spare that a VD now rebuilds onto: the firmware took it (P0 the spare, P1 the array).
  for (uint16_t id : after.vdIds()) {
    const std::optional<uint16_t> target = after.rebuildTarget(id);
    // An unchanged target was already there in the earlier snapshot. The disk must also be known
    // to that snapshot, because its role before the rebuild decides whether it was a spare.
    if (!target || before.rebuildTarget(id) == target || !before.disk(*target)) continue;
    if (!isSpare(before.roleOf(*target))) continue;
    const Vd& v = *after.vd(id);
    // A VD inside a disk group is named by its group: VD 3 in group 1 gives array 1, while VD 3
    // without a group gives 3.
    const uint32_t array = v.dgId != kNoDg ? v.dgId : v.id;
    note(O::Disk, *target, "spare", id, array);
    log.raise(kClassDisk, 59, kSevNotice, *target, {*target, array, 0, 0});
  }

  // Disk groups: presence and activity go to the journal; a spare that became a member was taken
  // for the DG (P0 the spare, P1 the DG as the array).
  std::set<uint16_t> dgs(before.dgIds().begin(), before.dgIds().end());
  dgs.insert(after.dgIds().begin(), after.dgIds().end());
  for (uint16_t id : dgs) {
    const Dg* b = before.dg(id);
    const Dg* a = after.dg(id);
    if (!b || !a) {
      note(O::Dg, id, "presence", b != nullptr, a != nullptr);
      // A group that is gone needs only its presence entry. A new one goes on with no earlier
      // members, so former spares among its disks are reported as taken.
      if (!a) continue;
    }
    // Stands in for the missing side, and must outlive the reference that may be bound to it.
    const Activity none;
    const Activity& ab = b ? b->activity : none;
    if (ab.code != a->activity.code) note(O::Dg, id, "activity", ab.code, a->activity.code);
    if (ab.state != a->activity.state) note(O::Dg, id, "state", ab.state, a->activity.state);
    for (uint16_t extent : a->extents) {
      const uint16_t hd = after.block(extent)->hdId;
      // Membership is compared by disk and not by extent, so a new extent on a disk that was
      // already in the group does not look like a spare being taken.
      const bool member = b && std::any_of(b->extents.begin(), b->extents.end(), [&](uint16_t e) {
                            const Block* was = before.block(e);
                            return was && was->hdId == hd;
                          });
      if (member || !before.disk(hd) || !isSpare(before.roleOf(hd))) continue;
      note(O::Disk, hd, "spare", id, id);
      log.raise(kClassDisk, 59, kSevNotice, hd, {hd, id, 0, 0});
    }
  }

  for (uint16_t id : vds) {
    const Vd* b = before.vd(id);
    const Vd* a = after.vd(id);
    const Activity none;
    const Activity& ab = b ? b->activity : none;
    const Activity& aa = a ? a->activity : none;
    const uint32_t p3 = a && isTandrel(*a) ? 1 : 0;
    if (ab.code != aa.code) note(O::Vd, id, "activity", ab.code, aa.code);
    if (ab.state != aa.state) note(O::Vd, id, "state", ab.state, aa.state);
    // Only a change of the tens digit is journalled: 19 to 20 is noted, 20 to 29 is not. Unlike
    // the percent events, a fall is noted too.
    if (ab.percent() / 10 != aa.percent() / 10) note(O::Vd, id, "percent", ab.percent(), aa.percent());
    activityStep(ab, aa, seconds, vdBase, [&](uint16_t code, uint8_t severity, uint32_t p0) {
      log.raise(kClassVd, code, severity, id, {p0, 0, 0, p3});
    });
  }
  for (uint16_t id : disks) {
    const Activity none;
    // A disk that is not present counts as having no activity, even if its record still holds one.
    const Activity& ab = present(before, id) ? before.disk(id)->activity : none;
    const Activity& aa = present(after, id) ? after.disk(id)->activity : none;
    if (ab.code != aa.code) note(O::Disk, id, "activity", ab.code, aa.code);
    if (ab.state != aa.state) note(O::Disk, id, "state", ab.state, aa.state);
    if (ab.percent() / 10 != aa.percent() / 10) note(O::Disk, id, "percent", ab.percent(), aa.percent());
    activityStep(ab, aa, seconds, diskBase, [&](uint16_t code, uint8_t severity, uint32_t p0) {
      // Media patrol has no code for a plain "running" state (18), nor does any activity.
      log.raise(kClassDisk, code, severity, id, {p0, 0, 0, 0});
    });
  }
}

void StateEvents::batteryPresence(bool before, bool after, EventLog& log) {
  if (before == after) return;
  note(StateChange::Object::Battery, 0, "presence", before, after);
  log.raise(kClassBattery, after ? 0 : 1, after ? kSevInfo : kSevWarning, 0);
}

// Here b is the earlier reading and a the later one. The checks are independent, so one call can
// raise several events.
void StateEvents::batteryChanged(const BBU_Info& b, const BBU_Info& a, EventLog& log) {
  using O = StateChange::Object;
  auto raise = [&](uint16_t code, uint8_t severity) { log.raise(kClassBattery, code, severity, 0); };
  constexpr uint8_t kChargeStopped = 0x01;
  if ((a.flags & kChargeStopped) != (b.flags & kChargeStopped)) {
    note(O::Battery, 0, "chargeStopped", b.flags & kChargeStopped, a.flags & kChargeStopped);
    // Only the setting of the flag raises an event; clearing it shows in the journal alone.
    if (a.flags & kChargeStopped) raise(30, kSevWarning);
  }
  if (a.recharge_cycle != b.recharge_cycle) {
    note(O::Battery, 0, "rechargeCycle", b.recharge_cycle, a.recharge_cycle);
    raise(6, kSevInfo);  // a learn cycle: the discharge that starts it
  }
  if (a.curCapacity != b.curCapacity) {
    note(O::Battery, 0, "capacity", b.curCapacity, a.curCapacity);
    if (a.curCapacity < b.curCapacity) raise(16, kSevInfo);
    if (a.curCapacity > b.curCapacity) {
      raise(17, kSevInfo);
      // Reaching full comes on top of the charging event: from 80 to 100 with a maximum of 100
      // raises 17 and then 18.
      if (a.curCapacity >= a.maxCapacity) raise(18, kSevInfo);
    }
  }
  if (a.volt_lowerbound != b.volt_lowerbound || a.volt_upperbound != b.volt_upperbound) {
    note(O::Battery, 0, "voltageBounds", (b.volt_lowerbound << 16) | b.volt_upperbound,
         (a.volt_lowerbound << 16) | a.volt_upperbound);
    raise(33, kSevInfo);
  }
  if (a.temp_lowerbound != b.temp_lowerbound || a.temp_upperbound != b.temp_upperbound) {
    // Both bounds are packed into one journal value, the lower one shifted up by 8 bits: 10 and 45
    // become 10 * 256 + 45 = 2605. The voltage bounds above use 16 bits.
    note(O::Battery, 0, "temperatureBounds", (b.temp_lowerbound << 8) | b.temp_upperbound,
         (a.temp_lowerbound << 8) | a.temp_upperbound);
    raise(34, kSevInfo);
  }
  // Readings against their bounds: -1 below, 0 within, 1 above.
  auto band = [](int value, int lower, int upper) { return value < lower ? -1 : value > upper ? 1 : 0; };
  // Each reading is judged by the bounds of its own snapshot, so new bounds alone can move it to
  // another band. At 3600, raising the lower bound from 3500 to 3700 changes the band from 0 to -1
  // and raises 33, then 25.
  const int vb = band(b.voltage, b.volt_lowerbound, b.volt_upperbound);
  const int va = band(a.voltage, a.volt_lowerbound, a.volt_upperbound);
  if (vb != va) {
    note(O::Battery, 0, "voltageBand", vb, va);
    // Returning within the bounds is information, leaving them a warning. A jump from below to
    // above raises only the event for above.
    raise(va < 0 ? 25 : va > 0 ? 27 : 26, va ? kSevWarning : kSevInfo);
  }
  const int tb = band(b.temperature, b.temp_lowerbound, b.temp_upperbound);
  const int ta = band(a.temperature, a.temp_lowerbound, a.temp_upperbound);
  if (tb != ta) {
    note(O::Battery, 0, "temperatureBand", tb, ta);
    raise(ta < 0 ? 22 : ta > 0 ? 24 : 23, ta ? kSevWarning : kSevInfo);
  }
}

// An unknown disk throws before anything has changed. What the disk is needed for is read from the
// snapshot taken at the start, so the steps in the batch do not affect those decisions.
void loseDisk(Storage& storage, uint16_t hdId, bool unplug) {
  const Storage::View before = storage.view();
  if (!before.disk(hdId)) throw std::invalid_argument("no such disk " + std::to_string(hdId));
  bool member = false, held = false;
  for (const Block* b : before.blocksOf(hdId)) member = member || b->ldId != kNoVd;
  // A migration holds free blocks on the disks that join the VD: it needs them too.
  for (uint16_t id : before.vdIds()) {
    const Vd* v = before.vd(id);
    if (!v->migration) continue;
    for (uint16_t b : v->migration->newBlocks) held = held || before.block(b)->hdId == hdId;
  }
  storage.batch([&] {
    // The engine degrades the VDs that lose it, fails what needed it and lets a spare take over; a
    // migration's held disk fails before it leaves, since leaving drops the blocks held on it.
    if (held && !member) failDisk(storage, hdId);
    if (unplug) storage.unplugDisk(hdId);
    // A member disk is failed whether or not it was unplugged first. A disk that no VD uses and
    // that is unplugged just leaves, without being failed.
    if (member || !unplug) failDisk(storage, hdId);
  });
}

}  // namespace qxsim
