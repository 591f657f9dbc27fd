// F1 and F0: disk groups, VDs in their slots and package VDs, answered from
// and applied to the adapter's storage model (qxsim/dg.h).
#include <qxapi/adapter.h>
#include <qxapi/dg.h>
#include <qxapi/driver.h>

#include <cstring>

#include "qxsim/dg.h"
#include "qxsim/families.h"
#include "qxsim/raid_engine.h"
#include "qxsim/storage_commands.h"

namespace qxsim {

namespace {
// Copies the request out of the command's buffer instead of casting the pointer, so alignment does
// not matter. A longer buffer is accepted and its tail ignored; on a short one r stays unset, so
// callers must return at once.
template <typename Record>
bool recordOf(const Command& c, Record& r) {
  if (c.length < sizeof r) return false;
  std::memcpy(&r, c.data, sizeof r);
  return true;
}
// Does no length check of its own: call it only after recordOf has accepted the same record type
// for this command.
template <typename Record>
void answer(Command& c, const Record& r) {
  std::memcpy(c.data, &r, sizeof r);
}

uint8_t dgList(Adapter& a, Command& c) {
  // IDs and records come from this one view, which the lambda holds by reference, so it has to
  // outlive the answerRecords call.
  const Storage::View v = a.storage().view();
  return answerRecords<DG_Info>(a, c, v.dgIds(), [&](uint16_t id) { return dgInfo(v, id); });
}

uint8_t dgConfigList(Adapter& a, Command& c) {
  const Storage::View v = a.storage().view();
  return answerRecords<DG_CONFIG>(a, c, v.dgIds(), [&](uint16_t id) { return dgConfig(v, id); });
}

uint8_t dgSetConfig(Adapter& a, Command& c) {
  DG_CONFIG r;
  if (!recordOf(c, r)) return kStatusInvalidRequest;
  // The group is the one the CDB names; the record supplies only the settings passed along with
  // it.
  return setDgConfig(a.storage(), cdbId(c), r);
}

uint8_t createOrModify(Adapter& a, Command& c) {
  CreateOrModify_DG_Param p;
  if (!recordOf(c, p)) return kStatusInvalidRequest;
  if (c.cdb[2] > 1) return kStatusInvalidField;
  const uint8_t status = createOrModifyDg(a.storage(), p, c.cdb[2] == 1);
  // The record goes back to the host whatever the status, so a refused request also rewrites the
  // buffer.
  answer(c, p);
  return status;
}

uint8_t vdInSlot(Adapter& a, Command& c) {
  CreateOrModify_VD_Param p;
  if (!recordOf(c, p)) return kStatusInvalidRequest;
  const uint8_t status = createDgVd(a.storage(), p, a.info().MaxLogicalDrive);
  answer(c, p);
  return status;
}

uint8_t remove(Adapter& a, Command& c) { return deleteDg(a.storage(), cdbId(c)); }

// Package VDs are a feature of their own: firmware without it knows neither command.
bool hasPackages(const Adapter& a) { return (a.info().AdvancedFeatures2 & QX_ADV2_PACKAGE_VD) != 0; }

uint8_t packageCreate(Adapter& a, Command& c) {
  // Tested before the length, so an adapter lacking the feature gives the same status for a short
  // buffer as for a full one.
  if (!hasPackages(a)) return kStatusUnknownCommand;
  Create_PackageVD_Param p;
  if (!recordOf(c, p)) return kStatusInvalidRequest;
  const uint8_t status = createPackage(a.storage(), p, a.info().MaxLogicalDrive);
  answer(c, p);
  return status;
}

// F0 15 carries the two CDBs that delete a package: [F1 21 id][F1 04 id deleteMBR], nothing else.
constexpr size_t kDeletePackageLength = 32;

bool zeroFrom(const uint8_t* cdb, size_t from) {
  for (size_t i = from; i < 16; ++i)
    if (cdb[i]) return false;
  return true;
}

uint8_t packageDelete(Adapter& a, Command& c) {
  if (!hasPackages(a)) return kStatusUnknownCommand;
  if (c.length < kDeletePackageLength) return kStatusInvalidRequest;
  uint8_t raw[kDeletePackageLength];
  std::memcpy(raw, c.data, sizeof raw);
  const uint8_t* dg = raw;
  const uint8_t* vd = raw + 16;
  // Both CDBs must name the same ID, low byte first, and every unused byte must be 0. ID bytes 05
  // 01 in each give 0x0105, or 261; a differing byte in either refuses the whole request before
  // storage is touched.
  const bool exact = dg[0] == QX_CDB_LOGICAL && dg[1] == 0x21 && zeroFrom(dg, 4) && vd[0] == QX_CDB_LOGICAL &&
                     vd[1] == 0x04 && vd[2] == dg[2] && vd[3] == dg[3] && vd[4] <= 1 && zeroFrom(vd, 5);
  if (!exact) return kStatusInvalidField;
  const uint16_t id = static_cast<uint16_t>(dg[2] | dg[3] << 8);
  {
    // The inner scope ends the view before the batch below starts changing storage.
    const Storage::View v = a.storage().view();
    const Dg* g = v.dg(id);
    const Vd* only = v.vd(id);
    if (!g || !g->package || !only || only->dgId != id) return kStatusNoSuchEntry;
    // A package's DG and VD share one ID, so a VD with another ID in this group means it is not a
    // plain package, and nothing is deleted.
    for (uint16_t other : v.vdIds())
      if (other != id && v.vd(other)->dgId == id) return kStatusNoSuchEntry;
  }
  // The VD first, then its DG, through their own handlers; a refusal of either undoes both.
  struct Undo {
    uint8_t status;
  };
  try {
    // The lambda returns nothing, so throwing Undo is what stops the loop and carries the refusing
    // handler's status out of the batch.
    a.storage().batch([&] {
      for (const uint8_t* inner : {vd, dg}) {
        // A fresh command for each pass keeps the first one's state out of the second; only the
        // CDB and direction are filled in.
        Command sub;
        std::memcpy(sub.cdb.data(), inner, 16);
        sub.direction = QX_DATA_OUT;
        const uint8_t status = a.runEmbedded(sub);
        if (status != kStatusSuccess) throw Undo{status};
      }
    });
  } catch (const Undo& u) {
    return u.status;
  } catch (const std::invalid_argument&) {
    return kStatusInvalidField;
  }
  return kStatusSuccess;
}

uint8_t migrate(Adapter& a, Command& c) {
  CreateOrModify_DG_Param p;
  if (!recordOf(c, p)) return kStatusInvalidRequest;
  // Unlike createOrModify, the record is not copied back, so the host learns only the status.
  return startDgMigration(a.storage(), cdbId(c), p);
}

uint8_t control(Adapter& a, Command& c) { return controlDgActivity(a.storage(), cdbId(c), c.cdb[4]); }

uint8_t rebuild(Adapter& a, Command& c) {
  Rebuild_Param p;
  if (!recordOf(c, p)) return kStatusInvalidRequest;
  // No ID is taken from the CDB here; the record alone says what to rebuild.
  return startDgRebuild(a.storage(), p);
}
}  // namespace

void registerDgFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_LOGICAL, 0x1F, createOrModify);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x20, vdInSlot);
  // The inner F1 21 that packageDelete runs matches this entry, so its DG half depends on this
  // registration.
  adapter.registerCommand(QX_CDB_LOGICAL, 0x21, remove);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x22, dgList);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x23, rebuild);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x26, migrate);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x27, control);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x2A, dgConfigList);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x2B, dgSetConfig);
  adapter.registerCommand(QX_CDB_ADAPTER, 0x14, packageCreate);
  adapter.registerCommand(QX_CDB_ADAPTER, 0x15, packageDelete);
}

}  // namespace qxsim
