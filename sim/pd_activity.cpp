// The disks' own background activities: F1 18 starts a media patrol, F1 1C
// a data scrub, F1 1D pauses, resumes, aborts or restarts the one a disk
// runs, as F1 0C does for a VD. They advance on the storage model's clock.
#include <qxapi/driver.h>

#include "qxsim/adapter.h"
#include "qxsim/families.h"
#include "qxsim/raid_engine.h"
#include "qxsim/status.h"
#include "qxsim/storage.h"

namespace qxsim {

namespace {
constexpr uint8_t kPatrol = 5;
constexpr uint8_t kScrub = 7;
// Thousandths of a percent per second: either takes 100 s of the model's clock.
constexpr uint32_t kPatrolRate = 1000;
constexpr uint32_t kScrubRate = 1000;

uint16_t diskId(const Command& c) { return static_cast<uint16_t>(c.cdb[2] | c.cdb[3] << 8); }

uint32_t rateOf(uint8_t kind) { return kind == kScrub ? kScrubRate : kPatrolRate; }

// A disk that may start an activity of @kind: present, online, a disk (no enclosure device), not failed,
// not busy with another; a scrub checks the data of a VD, so only members take one.
uint8_t mayStart(const Storage::View& v, uint16_t hd, uint8_t kind) {
  const Disk* d = v.disk(hd);
  if (!d || !d->present) return kStatusNoSuchEntry;
  if (d->deviceType != 0 || !d->online) return kStatusWrongState;
  const DiskRole role = v.roleOf(hd);
  if (role == DiskRole::Failed) return kStatusWrongState;
  if (kind == kScrub && role != DiskRole::Member) return kStatusWrongState;
  if (d->activity.running()) return kStatusActivityRunning;
  for (uint16_t vd : v.vdIds())
    if (v.rebuildTarget(vd) == hd) return kStatusActivityRunning;
  return kStatusSuccess;
}

uint8_t start(Adapter& a, Command& c, uint8_t kind) {
  const uint16_t hd = diskId(c);
  if (uint8_t refused = mayStart(a.storage().view(), hd, kind)) return refused;
  a.storage().startDiskActivity(hd, kind, rateOf(kind), kBgaRunning);
  return kStatusSuccess;
}

// F1 1D byte 4: 2 pause, 3 resume, 4 abort, 7 restart at 0 % (the running activity, or the last one that
// ended); a disk a VD rebuilds onto passes the action to that VD's rebuild.
uint8_t patrolControl(Adapter& a, Command& c) {
  Storage& storage = a.storage();
  const uint16_t hd = diskId(c);
  const uint8_t action = c.cdb[4];
  const Storage::View v = storage.view();
  const Disk* d = v.disk(hd);
  if (!d || !d->present) return kStatusNoSuchEntry;
  if (action != 2 && action != 3 && action != 4 && action != 7) return kStatusInvalidField;
  for (uint16_t vd : v.vdIds())
    if (v.rebuildTarget(vd) == hd) return controlActivity(storage, vd, action);
  const Activity now = d->activity;
  Activity next = now;
  switch (action) {
    case 2:
      if (!now.running() || activityPaused(now.state)) return kStatusWrongState;
      next.state = kBgaPaused;
      break;
    case 3:
      if (!now.running() || !activityPaused(now.state)) return kStatusWrongState;
      next.state = kBgaResumed;
      break;
    case 4:
      if (!now.running()) return kStatusWrongState;
      next = Activity{0, kBgaAborted, now.code, now.progress, 0};
      break;
    case 7: {
      const uint8_t kind = now.running() ? now.code : now.ext;
      if (kind != kPatrol && kind != kScrub) return kStatusWrongState;
      if (!now.running())
        if (uint8_t refused = mayStart(v, hd, kind)) return refused;
      next = Activity{kind, kBgaRunning, 0, 0, rateOf(kind)};
      break;
    }
  }
  storage.updateDisk(hd, [&](Disk& disk) { disk.activity = next; });
  return kStatusSuccess;
}
}  // namespace

void registerPdActivityFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_LOGICAL, 0x18, [](Adapter& a, Command& c) { return start(a, c, kPatrol); });
  adapter.registerCommand(QX_CDB_LOGICAL, 0x1C, [](Adapter& a, Command& c) { return start(a, c, kScrub); });
  adapter.registerCommand(QX_CDB_LOGICAL, 0x1D, patrolControl);
}

}  // namespace qxsim
