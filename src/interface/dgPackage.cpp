// Package VDs (a DG and its one VD made or deleted by one command, group
// 0xF0), DG migration, DG background activities and the DG rebuild (0xF1).
#include <qxapi/adapter.h>
#include <qxapi/dg.h>
#include <qxapi/driver.h>
#include <qxapi/osDisk.h>
#include <qxapi/pd.h>
#include <qxapi/scsi.h>
#include <qxapi/status.h>
#include <qxapi/vd.h>

#include <cstring>

#include "function/osCheck/osCheck.h"
#include "interface/dgInternal.h"
#include "interface/familyFrame.h"
#include "interface/pdInternal.h"
#include "interface/vdInternal.h"

using namespace qx;
using qx::family::Cdb;

namespace {
// Creates and deletes a group together with its VD, migrates groups, controls their background
// activity and starts rebuilds. Each operation checks the request, runs the OS check where disks
// or VDs would be changed, and then sends one command. Creation and migration work on a
// CallerRecord copy and convert its units after the checks, migration by way of inter_MapDGCreate.
// Package deletion wraps two complete commands, one for the group and one for the VD, in the
// payload of a third.
constexpr QX_U8 kCreatePackage = 0x14;
constexpr QX_U8 kDeletePackage = 0x15;
constexpr QX_U8 kDeleteDg = 0x21;
constexpr QX_U8 kDeleteVd = 0x04;
constexpr QX_U8 kRebuild = 0x23;
constexpr QX_U8 kMigrate = 0x26;
constexpr QX_U8 kBgaControl = 0x27;

// The extra zero byte ends the string even when all 16 bytes of the field are in use.
bool nameAccepted(const QX_U8 (&field)[16]) {
  char name[17] = {};
  std::memcpy(name, field, sizeof field);
  return onlycharandnum(name);
}

// One disk's record by ID: the extended query, the basic one on any failure.
QX_U8 readDisk(QX_U8 adapterId, QX_U16 hd, HD_Info& out, bool& extended) {
  HD_Info_Request req;
  for (auto query : {QX_PD_GetHDInfo_Ext, QX_PD_GetHDInfo}) {
    // Wiped for each try, so nothing a failed extended query wrote is left in the basic one.
    std::memset(&req, 0, sizeof req);
    req.header.requestType = QX_REQUEST_BY_ID;
    req.header.startingIndexOrId = hd;
    req.header.numRequested = 1;
    const QX_U8 status = query(adapterId, reinterpret_cast<PInfo_Request>(&req));
    // Tells the caller which query filled the record, because inter_CHKDGMigrate tests a different
    // field for each.
    extended = query == QX_PD_GetHDInfo_Ext;
    if (status == QX_STATUS_SUCCESS || !extended) {
      std::memcpy(&out, &req.info, sizeof out);
      return status;
    }
  }
  return QX_STATUS_FAILURE;
}

// Parity limits of a migration to RAID 6 or 60, always with the disk count (66).
QX_U8 migrationParity(const CreateOrModify_DG_Param& p, const Adapter_Info& info) {
  // Unlike inter_Check_RAID6_Param it has no exemption for zero disks. RAID 60 with 2 sub-VDs, 12
  // disks and 6 parity disks gives 3 parity in 6 disks and passes if the adapter allows 3; with 10
  // disks it gives 3 in 5, and 5 / 2 = 2 is too few.
  unsigned parity = p.NumParityDisk, disks = p.PDCount;
  if (p.RaidMode == QX_RAID_60) {
    if (p.SubVDCount == 0 || parity % p.SubVDCount != 0) return QX_STATUS_PARITY_COUNT;
    parity /= p.SubVDCount;
    disks /= p.SubVDCount;
  }
  if (parity > info.MaxParityDisks || parity < 2 || parity > disks / 2) return QX_STATUS_PARITY_COUNT;
  return QX_STATUS_SUCCESS;
}
}  // namespace

namespace qx {

// Expects a PDCount within QX_DG_MAX_PD and must run before inter_Map_PackageVD_Create, which
// divides by the block sizes set here.
QX_U8 inter_CHK_PackageVD_Create(QX_U8 adapterId, Create_PackageVD_Param& p) {
  if (!nameAccepted(p.array.Name) || !nameAccepted(p.vd.Name)) return QX_STATUS_NAME_REJECTED;
  p.array.BlockSize = 512;
  p.vd.BlockSize = 512;
  QX_U16 ids[QX_DG_MAX_PD];
  std::memcpy(ids, p.array.PDIDs, sizeof ids);
  QX_U32 blockSize = 512;
  if (QX_U8 status = CheckUsabePdAndGetBlockSize(adapterId, p.array.PDCount, ids, &blockSize)) return status;
  // The group takes its members' sector size while the VD half stays at 512, so the two halves may
  // count in different units.
  p.array.BlockSize = blockSize;
  return inter_OSGuard(adapterId, QX_OS_CHECK_HD, p.array.PDCount, ids);
}

QX_U8 inter_Map_PackageVD_Create(QX_U8 /*adapterId*/, Create_PackageVD_Param& p) {
  // The group's level decides for both halves, so they leave with the same RAID 1 value.
  if (p.array.RaidMode == QX_RAID_10 || p.array.RaidMode == QX_RAID_1_ODD) {
    p.array.RaidMode = QX_RAID_1;
    p.vd.RaidMode = QX_RAID_1;
  }
  // The VD half travels in the units its own BlockSize names.
  if (p.vd.BlockSize < 1024) p.vd.BlockSize = 512;
  p.vd.SectorCoefficient = 1;
  QX_U16 vdStripe = 0, dgStripe = 0;
  unsigned long long vdSize = 0, dgSize = 0;
  // All four values are converted before one is stored, so a refusal leaves both halves in the
  // caller's units. With 4096-byte members a 64 KiB stripe becomes 16 blocks for the group but 128
  // for the VD at 512.
  if (!inter_StripeToBlocks(p.vd.StripeBlockSize, p.vd.BlockSize, vdStripe) ||
      !inter_StripeToBlocks(p.array.StripeBlockSize, p.array.BlockSize, dgStripe) ||
      !inter_SizeToBlocks(inter_FromU64(p.vd.Size), p.vd.BlockSize, vdSize) ||
      !inter_SizeToBlocks(inter_FromU64(p.array.Size), p.array.BlockSize, dgSize))
    return QX_STATUS_INVALID_PARAMETER;
  p.vd.StripeBlockSize = vdStripe;
  p.array.StripeBlockSize = dgStripe;
  p.vd.Size = inter_ToU64(vdSize);
  p.array.Size = inter_ToU64(dgSize);
  if (p.vd.RaidMode == QX_RAID_0 && p.vd.InitializationOption == 2) p.vd.InitializationOption = 0;
  return QX_STATUS_SUCCESS;
}

// Stops at the first disk that cannot be read or is of the wrong kind. PDCount must be within
// QX_DG_MAX_PD, since ids holds no more.
QX_U8 inter_CHKDGMigrate(QX_U8 AdapterID, const CreateOrModify_DG_Param& p) {
  QX_U16 ids[QX_DG_MAX_PD];
  std::memcpy(ids, p.PDIDs, sizeof ids);
  for (QX_U8 i = 0; i < p.PDCount; ++i) {
    HD_Info d;
    bool extended = false;
    if (QX_U8 status = readDisk(AdapterID, ids[i], d, extended)) return status;
    // A zero DeviceType passes in an extended record; in a basic one the kind bits of HDType must
    // all be clear.
    if (extended ? d.DeviceType != 0 : (d.HDType & QX_HDTYPE_KIND) != 0) return QX_STATUS_DISK_KIND;
  }
  // Members included: the DG's VDs sit on them.
  return inter_OSGuard(AdapterID, QX_OS_CHECK_HD, p.PDCount, ids);
}

}  // namespace qx

extern "C" QX_API QX_U8 QX_Create_PackageVD(QX_U8 adapterId, PCreate_PackageVD_Param pParam) {
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  CallerRecord<Create_PackageVD_Param> rec(pParam);
  if (!rec.given()) return QX_STATUS_INVALID_PARAMETER;
  Create_PackageVD_Param& p = rec.p;
  const Adapter_Info info = family::infoOf(t.adapter);
  // Needs both the package feature and an adapter that runs logical drives; lacking either gives
  // the same status.
  if (!(info.AdvancedFeatures2 & QX_ADV2_PACKAGE_VD) || info.LogicalDriverMode == 0) return QX_STATUS_NO_RAID;
  if (p.array.PDCount > info.MaxHD_Ext || p.array.PDCount > QX_DG_MAX_PD) return QX_STATUS_MEMBER_COUNT;
  // Both halves follow the group's level, and the count must be set before the parity check
  // divides by it.
  p.array.SubVDCount = p.vd.SubVDCount = inter_SubVDsOf(p.array.RaidMode);
  if (p.array.RaidMode == QX_RAID_6 || p.array.RaidMode == QX_RAID_60)
    if (QX_U8 status = inter_Check_RAID6_Param(p.array.RaidMode, p.array.SubVDCount, p.array.NumParityDisk,
                                               p.array.PDCount, adapterId))
      return status;
  if (p.array.RaidMode == QX_RAID_5) p.array.NumParityDisk = p.vd.NumParityDisk = 1;
  if (p.array.RaidMode == QX_RAID_50) p.array.NumParityDisk = p.vd.NumParityDisk = 2;
  p.array.Name[15] = 0;
  p.vd.Name[15] = 0;
  if (QX_U8 status = inter_CHK_PackageVD_Create(adapterId, p)) return status;
  if (QX_U8 status = inter_Map_PackageVD_Create(adapterId, p)) return status;
  Cdb cdb(QX_CDB_ADAPTER, kCreatePackage);
  const QX_U8 status = t.adapter->process(cdb.bytes, &p, sizeof p, QX_DATA_BOTH);
  // A converted size counts as done too. The group's size comes back in blocks of the members'
  // sector size, hence the use of array.BlockSize.
  if (status == QX_STATUS_SUCCESS || status == QX_ADAPTER_STATUS_SIZE_CONVERTED)
    p.array.Size = inter_ToU64(inter_BlocksToKiB(inter_FromU64(p.array.Size), p.array.BlockSize));
  return status;
}

extern "C" QX_API QX_U8 QX_PackageVD_Delete(QX_U8 adapterId, QX_U16 packageVDID, QX_U8 deleteMBR) {
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  // Nothing is erased before the adapter is known to delete packages, nor on the running system's VD.
  if (!(family::infoOf(t.adapter).AdvancedFeatures2 & QX_ADV2_PACKAGE_VD)) return QX_STATUS_NO_RAID;
  if (QX_U8 refused = inter_OSGuard(adapterId, QX_OS_CHECK_VD, 1, &packageVDID)) return refused;
  // Comes before the delete because the VD must still exist to be erased. The returned status is
  // not examined, so the delete is sent either way.
  if (deleteMBR != 0) QX_LD_StartINIT(adapterId, packageVDID, QX_LD_INIT_ERASE_MBR);
  Delete_PackageVD_Param d;
  std::memset(&d, 0, sizeof d);
  // The one package ID serves as group ID and as VD ID in the two inner commands.
  Cdb dg(QX_CDB_LOGICAL, kDeleteDg);
  dg.putU16(2, packageVDID);
  Cdb vd(QX_CDB_LOGICAL, kDeleteVd);
  vd.putU16(2, packageVDID);
  vd.bytes[4] = deleteMBR;
  std::memcpy(d.array_cdb, dg.bytes, sizeof d.array_cdb);
  std::memcpy(d.vd_cdb, vd.bytes, sizeof d.vd_cdb);
  Cdb cdb(QX_CDB_ADAPTER, kDeletePackage);
  return t.adapter->process(cdb.bytes, &d, sizeof d, QX_DATA_BOTH);
}

extern "C" QX_API QX_U8 QX_DG_StartMigration(QX_U8 adapterId, PCreateOrModify_DG_Param pMigrateDG) {
  CallerRecord<CreateOrModify_DG_Param> rec(pMigrateDG);
  if (!rec.given()) return QX_STATUS_INVALID_PARAMETER;
  CreateOrModify_DG_Param& p = rec.p;
  DG_Info dg;
  // Comes before the adapter check below, but an unknown adapter still ends here, with the status
  // QX_DG_GetInfo returns for it.
  if (QX_U8 status = inter_ReadDG(adapterId, p.DGID, dg)) return status;
  // A migration has to change the level or the number of disks; a request that keeps both is
  // refused before any disk is queried.
  if (dg.RaidMode == p.RaidMode && dg.PDCount == p.PDCount) return QX_STATUS_ACTION_NOT_ALLOWED;
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  const Adapter_Info info = family::infoOf(t.adapter);
  if (p.PDCount > info.MaxHD_Ext || p.PDCount > QX_DG_MAX_PD) return QX_STATUS_MEMBER_COUNT;
  if (QX_U8 status = inter_CHKRaidMembers(p.RaidMode, p.PDCount, p.NumParityDisk)) return status;
  p.SubVDCount = inter_SubVDsOf(p.RaidMode);
  if (p.RaidMode == QX_RAID_6 || p.RaidMode == QX_RAID_60)
    if (QX_U8 status = migrationParity(p, info)) return status;
  if (p.RaidMode == QX_RAID_5) p.NumParityDisk = 1;
  if (p.RaidMode == QX_RAID_50) p.NumParityDisk = 2;
  // Queries the listed disks and runs the OS check while the record still holds the caller's
  // units.
  if (QX_U8 status = inter_CHKDGMigrate(adapterId, p)) return status;
  // The units are the DG's members' sector size, which the caller's record need not carry.
  p.BlockSize = dg.BlockSize;
  // Divides by the block size just set, so 64 KiB on a group with 4096-byte sectors goes out as 16
  // blocks.
  if (QX_U8 status = inter_MapDGCreate(adapterId, p)) return status;
  Cdb cdb(QX_CDB_LOGICAL, kMigrate);
  cdb.putU16(2, p.DGID);
  return t.adapter->process(cdb.bytes, &p, sizeof p, QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_DG_BGAControl(QX_U8 adapterId, QX_U16 DG_ID, QX_U8 Actions) {
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  // Zero is accepted beside the four named actions; any other value is refused before a command is
  // built.
  if (Actions != 0 && Actions != QX_DG_BGA_PAUSE && Actions != QX_DG_BGA_RESUME &&
      Actions != QX_DG_BGA_ABORT && Actions != QX_DG_BGA_RESTART)
    return QX_STATUS_ACTION_NOT_ALLOWED;
  // A restart rewrites the DG's VDs.
  if (Actions == QX_DG_BGA_RESTART)
    if (QX_U8 refused = inter_CHKDGVDMember(adapterId, DG_ID)) return refused;
  Cdb cdb(QX_CDB_LOGICAL, kBgaControl);
  cdb.putU16(2, DG_ID);
  cdb.bytes[4] = Actions;
  return t.adapter->process(cdb.bytes, nullptr, 0, QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_LD_DG_StartRebuild(QX_U8 adapterId, PRebuild_Param pRebuildParam) {
  family::Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  if (family::missing(pRebuildParam)) return QX_STATUS_INVALID_PARAMETER;
  Rebuild_Param p;
  std::memcpy(&p, pRebuildParam, sizeof p);
  if (p.PDCount == 0 || p.PDCount > QX_DG_MAX_PD) return QX_STATUS_INVALID_PARAMETER;
  if (p.RebuildType != QX_DG_REBUILD_DG && p.RebuildType != QX_DG_REBUILD_VD)
    return QX_STATUS_INVALID_PARAMETER;
  QX_U16 ids[QX_DG_MAX_PD];
  std::memcpy(ids, p.PDIDs, sizeof ids);
  if (QX_U8 refused = inter_OSGuard(adapterId, QX_OS_CHECK_HD, p.PDCount, ids)) return refused;
  Cdb cdb(QX_CDB_LOGICAL, kRebuild);
  return t.adapter->process(cdb.bytes, &p, sizeof p, QX_DATA_OUT);
}
