// The firmware's RAID engine: it creates, sizes, deletes, initialises,
// checks, rebuilds and migrates VDs, all through the adapter's Storage, so
// every change is checked like any other and shows in the records the VD
// and disk commands answer (sim/README.md lists the codes and units).
//
// The F1 commands decode their CDB and record and call the functions below;
// tests and scenarios call them directly too. Each returns a firmware status.
#pragma once

#include <qxapi/vd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qxsim/storage.h"

namespace qxsim {

class Adapter;

// VD activity kinds (LD_STATUS.Bga, and BgaExt once it ended), one bit each;
// the event texts' kinds, in their order: check 20, fix 30, fast 40,
// background 50, foreground 60, rebuild 70, migration 80, copy back 90.
enum VdActivityKind : uint8_t {
  kBgaFastInit = 0x01,
  kBgaRebuild = kActivityRebuild,  // 0x02
  kBgaCheck = 0x04,
  kBgaFix = 0x08,
  kBgaBackgroundInit = 0x10,
  kBgaMigration = 0x20,
  kBgaForegroundInit = 0x40,
  kBgaCopyBack = 0x80,  // never started by this firmware
};

// Activity states (LD_Info.BGAStatus), the event texts' states.
enum VdActivityState : uint8_t {
  kBgaStarted = 0,  // unused: a started activity shows as running
  kBgaPaused = 2,
  kBgaResumed = 3,  // running again after a pause
  kBgaAborted = 4,
  kBgaCompleted = 5,
  kBgaRunning = 6,
  kBgaFailed = 7,
  kBgaAutoPaused = 8,   // unused
  kBgaAutoResumed = 9,  // unused
};

// Statuses of the engine's refusals. The first five are the ones the hosts know.
inline constexpr uint8_t kStatusNoRoom = 7;         // no free extent fits, no VD ID left, size too large
inline constexpr uint8_t kStatusMemberCount = 57;   // the member count does not suit the level
inline constexpr uint8_t kStatusDiskUnusable = 65;  // a disk missing, listed twice, a spare, foreign, ...
inline constexpr uint8_t kStatusSectorSizes = 74;   // members with different sector sizes
inline constexpr uint8_t kStatusMigrationRunning = 161;  // a VD of the adapter migrates already
inline constexpr uint8_t kStatusActivityRunning = 0x30;  // the VD runs another activity
inline constexpr uint8_t kStatusWrongVdState = 0x31;     // the VD's state or activity does not allow it

// The level a request for @mode over @members disks gets (0x01 stands for every mirror) and the
// parity the model keeps; or the refusal's status.
uint8_t levelFor(uint8_t mode, size_t members, uint8_t parity, uint8_t* level, uint8_t* kept);

// F1 00 / F1 01 on the record as the wire carries it (stripe and size in blocks).
uint8_t createVd(Storage& storage, const Create_LD_Param& param, uint16_t maxVds, uint16_t* id = nullptr);
uint8_t maxVdSize(const Storage& storage, const Create_LD_Param& param, uint64_t* sectors);
// F1 0B / F1 16 (size in MiB, stripe in KiB, as the hosts send them).
uint8_t startMigration(Storage& storage, uint16_t vdId, const Create_LD_Param& param);
uint8_t migratedVdSize(const Storage& storage, uint16_t vdId, const Create_LD_Param& param,
                       uint64_t* sectors);
uint8_t deleteVd(Storage& storage, uint16_t vdId);
// F1 0A types 0 fast, 1 foreground, 2 background.
uint8_t startInit(Storage& storage, uint16_t vdId, uint8_t type);
// F1 09 types 0 check, 1 check and fix.
uint8_t startCheck(Storage& storage, uint16_t vdId, uint8_t type);
uint8_t startRebuild(Storage& storage, uint16_t vdId, uint16_t hdId);
// F1 0C actions 0 nothing, 2 pause, 3 resume, 4 abort, 7 restart the initialisation.
uint8_t controlActivity(Storage& storage, uint16_t vdId, uint8_t action);
uint8_t pauseAll(Storage& storage);
uint8_t importForeignVd(Storage& storage, uint16_t foreignId, uint16_t maxVds);
uint8_t reportVd(Storage& storage, uint16_t vdId);

// Test and scenario control: disk @hdId fails. Its VDs degrade (or fail past
// their redundancy) and a VD with a spare at hand takes it and rebuilds.
void failDisk(Storage& storage, uint16_t hdId);

// Ends VD @id's activity in @state (completed, aborted, failed) inside a change of the model.
void endVdActivity(Storage::Objects& o, uint16_t id, uint8_t state);

// The gaps between the blocks of disk @hd, in address order (slices of a DG's extents lie inside its
// blocks, so they change nothing), and the largest of them in sectors.
std::vector<std::pair<uint64_t, uint64_t>> freeExtents(const Storage::Objects& o, uint16_t hd);
uint64_t largestFree(const Storage::Objects& o, uint16_t hd);
// The start of the first free extent of @hd that holds @sectors.
std::optional<uint64_t> firstFit(const Storage::Objects& o, uint16_t hd, uint64_t sectors);
// The blocks on disk @hd, and the lowest block ID not in use.
size_t blockCount(const Storage::Objects& o, uint16_t hd);
uint16_t newBlockId(const Storage::Objects& o);

}  // namespace qxsim
