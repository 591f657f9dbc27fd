// The write side of the disk family: write cache, disk state, spares, wipe,
// scrub, patrol and activity control (groups 0xF3 and 0xF1). Each checks what
// the host can know before the one command goes out.
#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/osDisk.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>

#include <cstring>
#include <memory>
#include <new>

#include "function/osCheck/osCheck.h"
#include "interface/familyFrame.h"
#include "interface/pdInternal.h"
#include "transfer/share/dataPackage.h"

using namespace qx;
using qx::family::Cdb;

namespace {
// Changes the state or settings of one physical disk. The exported calls first run the checks that
// fit the operation, such as the OS guard, adapter feature bits or the disk's current role, and
// return the first refusal unchanged. What passes becomes a single command, mostly through one
// helper that puts the disk ID in bytes 2-3 and an optional argument in byte 4. Setting the write
// cache is the longer path: it compares with the current configuration, sends a data block and
// then tells a registered hook.
constexpr QX_U8 kSetConfig = 0x04;
constexpr QX_U8 kWipe = 0x0D;
constexpr QX_U8 kGlobalSpare = 0x0F;
constexpr QX_U8 kSpareToFree = 0x11;
constexpr QX_U8 kSetStatus = 0x12;
constexpr QX_U8 kPatrol = 0x18;
constexpr QX_U8 kScrub = 0x1C;
constexpr QX_U8 kBgaControl = 0x1D;
constexpr QX_U8 kDgSpare = 0x29;
constexpr QX_U8 kUnlockAction = 3;

// A by-ID request for one record of @Record.
template <typename Record>
struct OneRecord {
  // The struct is packed so that the record starts directly behind the header, which is where
  // inter_Entries looks for it.
  RequestHeader header;
  Record record;
} QX_PACKED;

template <typename Record>
std::unique_ptr<OneRecord<Record>> oneRecordRequest(QX_U16 id) {
  // Does not throw: a failed allocation comes back as an empty pointer, which each caller has to
  // test before use.
  std::unique_ptr<OneRecord<Record>> r(new (std::nothrow) OneRecord<Record>);
  if (!r) return r;
  std::memset(r.get(), 0, sizeof *r);
  RequestHeader h{};
  h.requestType = QX_REQUEST_BY_ID;
  h.startingIndexOrId = id;
  h.numRequested = 1;
  inter_WriteHeader(r.get(), h);
  return r;
}

template <typename Record>
Info_Request* asRequest(std::unique_ptr<OneRecord<Record>>& r) {
  // Only a view of the buffer; ownership stays with the unique_ptr, which must outlive the
  // request.
  return reinterpret_cast<Info_Request*>(r.get());
}

// The one answered record when it is disk @id's; false for none or another disk's.
template <typename Record>
bool recordOf(std::unique_ptr<OneRecord<Record>>& r, QX_U16 id, Record& out) {
  if (inter_AnsweredCount(r.get()) < 1) return false;
  // The output is written before the ID is compared, so after a false result it may hold another
  // disk's record. Callers must look at the result first.
  out = inter_ReadRecord<Record>(r.get(), 0);
  return out.HDID == id;
}

// A command of group F1 for disk @hdId without data.
QX_U8 sendDiskCommand(QX_U8 adapterId, QX_U8 sub, QX_U16 hdId, QX_U8 byte4 = 0) {
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  Cdb cdb(QX_CDB_LOGICAL, sub);
  cdb.putU16(2, hdId);
  cdb.bytes[4] = byte4;
  return adapter->process(cdb.bytes, nullptr, 0, QX_DATA_OUT);
}

// The disk kinds a configuration change accepts; the basic list's failure is the answer.
QX_U8 checkConfigurableDisk(QX_U8 AdapterID, QX_U16 hdId, HD_Info_Request& lookup) {
  auto byId = [&] {
    std::memset(&lookup, 0, sizeof lookup);
    RequestHeader h{};
    h.requestType = QX_REQUEST_BY_ID;
    h.startingIndexOrId = hdId;
    h.numRequested = 1;
    inter_WriteHeader(&lookup, h);
    return reinterpret_cast<Info_Request*>(&lookup);
  };
  auto first = [&] { return inter_ReadRecord<HD_Info>(&lookup, 0); };
  WithoutLocateLed noLed;
  if (QX_PD_GetHDInfo_Ext(AdapterID, byId()) == QX_STATUS_SUCCESS) {
    if (inter_AnsweredCount(&lookup) >= 1 && first().DeviceType != 0) return QX_STATUS_INVALID_PARAMETER;
    return QX_STATUS_SUCCESS;
  }
  if (QX_U8 status = QX_PD_GetHDInfo(AdapterID, byId())) return status;
  if (inter_AnsweredCount(&lookup) >= 1 && (first().HDType & QX_HDTYPE_KIND))
    return QX_STATUS_INVALID_PARAMETER;
  return QX_STATUS_SUCCESS;
}

// Spare assignment is refused when AdvancedFeatures bit 24 is set or Features bit 0 is clear.
bool spareAssignmentRefused(QX_U8 adapterId) {
  CallGuard guard;
  const Adapter_Info info = family::infoOf(family::adapterOf(guard, adapterId));
  return (info.AdvancedFeatures & QX_ADV_SPARE) != 0 || (info.Features & QX_FEATURE_SPARE) == 0;
}

// Passes the address of its own parameter as a list of one ID; it is valid only until this call
// returns.
QX_U8 osGuard(QX_U8 adapterId, QX_U16 hdId) { return inter_OSGuard(adapterId, QX_OS_CHECK_HD, 1, &hdId); }
}  // namespace

namespace qx {

PDSettingChange& inter_PDSettingChangeHook() {
  // Returned by reference, so the settings code installs its function by assignment. It starts as
  // null and has to be tested before each call.
  static PDSettingChange hook = nullptr;
  return hook;
}

QX_U8 check_PD_Spare2FreeHD(QX_U8 adapterId, QX_U16 HD_ID) {
  auto request = oneRecordRequest<HD_RAID_STATUS>(HD_ID);
  if (!request) return QX_STATUS_NO_MEMORY;
  if (QX_U8 status = QX_PD_GetHDRaidStatus(adapterId, asRequest(request))) return status;
  // Only the disk's own answered record tells its role; an empty answer or another disk's says nothing.
  HD_RAID_STATUS s;
  if (!recordOf(request, HD_ID, s)) return QX_STATUS_FAILURE;
  // Either spare bit is enough, so global and disk-group spares can both be freed.
  return (s.Status & (QX_HD_STATUS_GLOBAL_SPARE | QX_HD_STATUS_DG_SPARE)) ? QX_STATUS_SUCCESS
                                                                          : QX_STATUS_FAILURE;
}

QX_U8 check_PD_BGAControl(QX_U8 Actions) {
  return Actions == 2 || Actions == 3 || Actions == 4 || Actions == 7 ? QX_STATUS_SUCCESS
                                                                      : QX_STATUS_ACTION_NOT_ALLOWED;
}

}  // namespace qx

extern "C" QX_API QX_U8 QX_PD_SetConfig(QX_U8 AdapterID, QX_U16 hdId, PHD_Config pHdConfig) {
  if (family::missing(pHdConfig)) return QX_STATUS_INVALID_PARAMETER;
  HD_CONFIG wanted;
  std::memcpy(&wanted, pHdConfig, sizeof wanted);
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, AdapterID);
  auto current = oneRecordRequest<HD_CONFIG>(hdId);
  std::unique_ptr<HD_Info_Request> lookup(new (std::nothrow) HD_Info_Request);
  if (family::infoOf(adapter).AdvancedFeatures & QX_ADV_PD_CONFIG) return QX_STATUS_NOT_SUPPORTED;
  // The fixed-record package frames a header the bare record does not have.
  if (dynamic_cast<PredefineDataPackage*>(adapter->m_dataPackage)) return QX_STATUS_NOT_SUPPORTED;
  if (!current || !lookup) return QX_STATUS_NO_MEMORY;
  if (QX_U8 status = checkConfigurableDisk(AdapterID, hdId, *lookup)) return status;
  if (QX_U8 status = QX_PD_GetConfig(AdapterID, asRequest(current))) return status;
  HD_CONFIG now;
  if (!recordOf(current, hdId, now)) return QX_STATUS_FAILURE;
  const QX_U8 cacheOn = wanted.WriteCacheOn != 0 ? 1 : 0;
  if ((now.WriteCacheOn != 0 ? 1 : 0) == cacheOn) return QX_STATUS_SUCCESS;

  Cdb cdb(QX_CDB_PD, kSetConfig);
  cdb.putU16(2, hdId);
  cdb.bytes[4] = cacheOn;
  AdapterDataPackage* package = adapter->m_dataPackage;
  DataRequest r;
  package->addData(r, &wanted, sizeof wanted, cdb.bytes);
  const QX_U8 status =
      adapter->process(package->getCDB(r), package->getRequest(r), package->getRequestLength(r), QX_DATA_OUT);
  if (status == QX_STATUS_SUCCESS) {
    if (PDSettingChange hook = inter_PDSettingChangeHook())
      hook(AdapterID, hdId, wanted.WriteCacheOn, wanted.DriveSpeed);
  }
  return status;
}

extern "C" QX_API QX_U8 QX_PD_WipeHDMDD(QX_U8 adapterId, QX_U16 hdId, QX_U8 Force) {
  // The guard comes before the command because a wipe cannot be taken back. Its nonzero code is
  // returned as it is.
  if (QX_U8 refused = osGuard(adapterId, hdId)) return refused;
  return sendDiskCommand(adapterId, kWipe, hdId, Force != 0 ? 1 : 0);
}

extern "C" QX_API QX_U8 QX_PD_FreeHD2GlobalSpare(QX_U8 adapterId, QX_U16 hdId) {
  // The feature test comes first, so an adapter that refuses spares answers not supported whatever
  // disk is named.
  if (spareAssignmentRefused(adapterId)) return QX_STATUS_NOT_SUPPORTED;
  if (QX_U8 refused = osGuard(adapterId, hdId)) return refused;
  return sendDiskCommand(adapterId, kGlobalSpare, hdId);
}

extern "C" QX_API QX_U8 QX_PD_FreeHD2DGSpare(QX_U8 adapterId, QX_U16 HD_ID, QX_U16 DG_ID) {
  if (spareAssignmentRefused(adapterId)) return QX_STATUS_NOT_SUPPORTED;
  if (QX_U8 refused = osGuard(adapterId, HD_ID)) return refused;
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  // Builds its own CDB because the group ID needs two bytes, 4 and 5, while sendDiskCommand
  // carries only byte 4.
  Cdb cdb(QX_CDB_LOGICAL, kDgSpare);
  cdb.putU16(2, HD_ID);
  cdb.putU16(4, DG_ID);
  return adapter->process(cdb.bytes, nullptr, 0, QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_PD_Spare2FreeHD(QX_U8 adapterId, QX_U16 HD_ID) {
  // An unreadable role, a missing record and a disk that is no spare all stop here, before any
  // command is sent.
  if (QX_U8 status = check_PD_Spare2FreeHD(adapterId, HD_ID)) return status;
  return sendDiskCommand(adapterId, kSpareToFree, HD_ID);
}

extern "C" QX_API QX_U8 QX_PD_SetHDStatus(QX_U8 adapterId, QX_U16 hdId, QX_U8 action) {
  auto request = oneRecordRequest<HD_RAID_STATUS>(hdId);
  if (!request) return QX_STATUS_NO_MEMORY;
  if (QX_U8 status = QX_PD_GetHDRaidStatus(adapterId, asRequest(request))) return status;
  HD_RAID_STATUS s{};
  const bool listed = recordOf(request, hdId, s);
  // Only action 3 depends on the role: it needs this disk's own record with the crypto mismatch
  // bit. Other actions go out even when the disk was not listed, but the status read above must
  // have succeeded for them too.
  if (action == kUnlockAction && !(listed && (s.Status & QX_HD_ROLE_CRYPTO_MISMATCH)))
    return QX_STATUS_STATE_CHANGE;
  return sendDiskCommand(adapterId, kSetStatus, hdId, action);
}

extern "C" QX_API QX_U8 QX_PD_StartMediaPatrol(QX_U8 AdapterID, QX_U16 HD_ID) {
  if (QX_U8 refused = osGuard(AdapterID, HD_ID)) return refused;
  return sendDiskCommand(AdapterID, kPatrol, HD_ID);
}

extern "C" QX_API QX_U8 QX_PD_StartDataScrub(QX_U8 AdapterID, QX_U16 HD_ID) {
  if (QX_U8 refused = osGuard(AdapterID, HD_ID)) return refused;
  return sendDiskCommand(AdapterID, kScrub, HD_ID);
}

extern "C" QX_API QX_U8 QX_PD_BGAControl(QX_U8 AdapterID, QX_U16 HD_ID, QX_U8 Actions) {
  // A refused action returns before the adapter is looked up; an accepted one travels in byte 4.
  if (QX_U8 status = check_PD_BGAControl(Actions)) return status;
  return sendDiskCommand(AdapterID, kBgaControl, HD_ID, Actions);
}
