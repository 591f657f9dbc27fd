// The firmware's disk groups (DGs): creation and modification, VDs in DG
// slots, package VDs, deletion, migration, rebuild and activity control, all
// through the adapter's Storage (a DG and its VDs are checked with the rest
// of the model; sim/README.md lists the codes and units).
//
// The commands decode their CDB and record and call the functions below;
// tests and scenarios call them directly too. Each returns a firmware status
// and writes back what the command answers into the record it was given.
#pragma once

#include <qxapi/dg.h>

#include <cstdint>

#include "qxsim/storage.h"

namespace qxsim {

// A creation whose size was rounded to what the members hold answers 4, not 0.
inline constexpr uint8_t kStatusSizeAdjusted = 4;

// DG states (DG_Info.Status).
enum DgState : uint8_t {
  kDgNormal = 0,
  kDgRebuilding = 1,
  kDgDegraded = 2,
  kDgFailed = 3,
};

// F1 1F: DGID 0xFFFF creates with the lowest free ID, an existing ID modifies; @computeOnly changes nothing.
uint8_t createOrModifyDg(Storage& storage, CreateOrModify_DG_Param& param, bool computeOnly);
// F1 20: a VD in a slot of DG param.DGID.
uint8_t createDgVd(Storage& storage, CreateOrModify_VD_Param& param, uint16_t maxVds);
// F1 21: the DG with its VDs.
uint8_t deleteDg(Storage& storage, uint16_t dgId);
// F1 2B.
uint8_t setDgConfig(Storage& storage, uint16_t dgId, const DG_CONFIG& config);
// F0 14: a DG and its one VD, both with one ID.
uint8_t createPackage(Storage& storage, Create_PackageVD_Param& param, uint16_t maxVds);
// F1 26: the DG moves to the record's level and disks while its activity runs.
uint8_t startDgMigration(Storage& storage, uint16_t dgId, const CreateOrModify_DG_Param& param);
// F1 27 actions 0 nothing, 2 pause, 3 resume, 4 abort, 7 restart its VDs' initialisation.
uint8_t controlDgActivity(Storage& storage, uint16_t dgId, uint8_t action);
// F1 23: RebuildType 1 the DG ID, 2 the DG holding VD ID; the listed disks replace failed members.
uint8_t startDgRebuild(Storage& storage, const Rebuild_Param& param);

// Records (sizes in sectors of the members, as the firmware answers them).
DG_Info dgInfo(const Storage::View& view, uint16_t dgId);
DG_CONFIG dgConfig(const Storage::View& view, uint16_t dgId);

// The storage model's hooks: its check over the DGs (throws Refusal), their
// activities on the clock, and the RAID engine's questions.
void validateDgs(const Storage::Objects& objects);
void advanceDgs(Storage::Objects& objects, uint32_t seconds);
// The VD's blocks are slices of a DG.
bool inDiskGroup(const Storage::Objects& objects, const Vd& vd);
// Disk @hdId holds a DG's extent, or room a DG's migration holds for it.
bool diskGroupHolds(const Storage::Objects& objects, uint16_t hdId);
// Disk @hdId failed (its role already Failed): DG activities needing it fail, a spare takes its place.
void diskGroupMemberFailed(Storage::Objects& objects, uint16_t hdId, const RaidRates& rates);

}  // namespace qxsim
