/*
 * Reads an adapter's information record, fills the gaps in it and carries commands to the
 * adapter's device handle. init() fetches the record through process(), picks a request package to
 * suit it and normalises the record; the getters then answer from it. process() looks the handle
 * up by index for each command and holds the adapter lock while the command runs. A single null
 * adapter, with a zeroed record and a process() that refuses commands, stands in where there is no
 * real one, so callers get an object instead of a null pointer.
 */
#include "transfer/share/adapterData.h"

#include <cstring>
#include <new>

#include <qxapi/driver.h>
#include <qxapi/status.h>

#include "function/lock/lock.h"
#include "link/fileHandle/share/deviceHandleManagement.h"

namespace qx {

namespace {
constexpr QX_U16 kMaxHD8 = 128;

// A version whose major number is far above the driver's is not believed.
void clearImplausible(Version_Info_CIM& v, QX_U32 driverMajor) {
  // With driver major 5, a major of 8 is kept and 9 clears the whole version record, not just its
  // major number.
  if (static_cast<QX_U32>(v.MajorVersion) > driverMajor + 3) std::memset(&v, 0, sizeof v);
}
}  // namespace

// Until init() has run, the package pointer refers to the shared default package and the device ID
// is 0.
AdapterData::AdapterData(QX_U8 handleIndex, DeviceHandleManagement* management)
    : m_management(management),
      m_selfInfo(new Adapter_Info()),
      m_dataPackage(getDefaultDataPackage()),
      m_handleIndex(handleIndex) {
  m_lock = QX_LOCK_Class();
  if (m_lock) m_lock->initLock("adalock");
}

AdapterData::AdapterData(NullTag)
    : m_management(nullptr),
      m_selfInfo(new Adapter_Info()),
      m_dataPackage(getDefaultDataPackage()),
      m_devIndex(255),
      m_handleIndex(255) {}

// Defined here because the header only forward-declares QX_LOCK, and unique_ptr needs the complete
// type to delete it.
AdapterData::~AdapterData() = default;

std::unique_ptr<AdapterData> AdapterDataClass(QX_U8 handleIndex, DeviceHandleManagement* management) {
  return std::unique_ptr<AdapterData>(new (std::nothrow) AdapterData(handleIndex, management));
}

bool AdapterData::init() {
  QX_U8 cdb[16] = {QX_CDB_ADAPTER, 0x01};
  // The record is still zeroed at this point, so process() sees LogicalDriverMode 0. That blocks
  // only logical and block commands, and this adapter command gets through.
  QX_U8 status = process(cdb, m_selfInfo.get(), sizeof(Adapter_Info), QX_DATA_IN);
  // A package is chosen even when the command failed, but the function then returns false and
  // scan() discards the adapter.
  if (status == QX_STATUS_SUCCESS && m_selfInfo->MaxBufferSize != 0)
    m_ownPackage.reset(new (std::nothrow) PageDataPackage(m_devIndex));
  else
    m_ownPackage.reset(new (std::nothrow) PredefineDataPackage(m_devIndex));
  if (!m_ownPackage) return false;
  m_dataPackage = m_ownPackage.get();
  if (status == QX_STATUS_SUCCESS) inner_MapAdapterInfo(*m_selfInfo);
  return status == QX_STATUS_SUCCESS;
}

QX_U8 AdapterData::process(const QX_U8* vorlinxCDB, void* data, QX_U32 dataLength, QX_U8 dataFlow) {
  QX_U8 status = QX_STATUS_NO_DEVICE;
  DeviceFileHandle* handle = m_management ? m_management->getFileHandle(m_handleIndex) : nullptr;
  // This test comes before the lock and the handle check, so such a command is answered as
  // unsupported even when the device is missing.
  if (m_selfInfo->LogicalDriverMode == 0 &&
      (vorlinxCDB[0] == QX_CDB_LOGICAL || vorlinxCDB[0] == QX_CDB_BLOCK))
    return QX_STATUS_NOT_SUPPORTED;
  ScopedLock lock(m_lock.get());
  if (handle) status = handle->process(vorlinxCDB, data, dataLength, dataFlow);
  return status;
}

QX_U16 AdapterData::getMaxVD() { return m_selfInfo ? m_selfInfo->MaxLogicalDrive : 0; }
QX_U16 AdapterData::getMaxBlock() {
  if (!m_selfInfo) return 0;
  // The V2 field wins when it is filled in; zero means the adapter did not report it. getMaxHD
  // treats MaxHD_Ext the same way.
  return m_selfInfo->MaxTotalBlocks_V2 != 0 ? m_selfInfo->MaxTotalBlocks_V2 : m_selfInfo->MaxTotalBlocks;
}
QX_U16 AdapterData::getMaxDG() { return m_selfInfo ? m_selfInfo->MaxDiskGroup : 0; }
QX_U16 AdapterData::getMaxExp() { return m_selfInfo ? m_selfInfo->MaxExpander : 0; }
QX_U16 AdapterData::getMaxPM() { return m_selfInfo ? m_selfInfo->MaxPM : 0; }
QX_U16 AdapterData::getMaxHD() {
  if (!m_selfInfo) return 0;
  return m_selfInfo->MaxHD_Ext != 0 ? m_selfInfo->MaxHD_Ext : m_selfInfo->MaxHD;
}
QX_U16 AdapterData::getMaxPDPerVD() {
  if (!m_selfInfo) return 0;
  return m_selfInfo->MaxPDPerVD != 0 ? m_selfInfo->MaxPDPerVD : getMaxHD();
}

// Call this after init(): before it, m_dataPackage is still the shared default package, and the ID
// would be written there.
void AdapterData::setDeviceID(QX_U8 ID) {
  m_devIndex = ID;
  m_dataPackage->m_AdapterID = ID;
}

void inner_MapAdapterInfo(Adapter_Info& info) {
  if (info.MaxParityDisks == 0) info.MaxParityDisks = 3;
  // Brings the two disk limits into line: an extended value of 200 gives MaxHD 128 and stays 200
  // itself, 64 gives MaxHD 64, and 0 takes over MaxHD.
  if (info.MaxHD_Ext > kMaxHD8)
    info.MaxHD = kMaxHD8;
  else if (info.MaxHD_Ext != 0)
    info.MaxHD = static_cast<QX_U8>(info.MaxHD_Ext);
  else
    info.MaxHD_Ext = info.MaxHD;
  // Still needed when the extended value was 0: a MaxHD of 150 has just been copied to MaxHD_Ext,
  // and only MaxHD is cut to 128.
  if (info.MaxHD > kMaxHD8) info.MaxHD = kMaxHD8;
  QX_U32 driverMajor = info.DriverVersion.VerMajor;
  Version_Info_CIM v;
  std::memcpy(&v, &info.BIOSVersion, sizeof v);
  clearImplausible(v, driverMajor);
  std::memcpy(&info.BIOSVersion, &v, sizeof v);
  std::memcpy(&v, &info.FirmwareVersion, sizeof v);
  clearImplausible(v, driverMajor);
  std::memcpy(&info.FirmwareVersion, &v, sizeof v);
  std::memcpy(&v, &info.BootLoaderVersion, sizeof v);
  clearImplausible(v, driverMajor);
  std::memcpy(&info.BootLoaderVersion, &v, sizeof v);
  if (info.LogicalDriverMode != 0 && info.MaxBufferSize == 1) info.MaxBufferSize = 2;
  if ((info.LogicalDriverMode & (QX_LDM_TANDREL_1 | QX_LDM_TANDREL_2)) && info.MaxSSDPerTandrel == 0)
    info.MaxSSDPerTandrel = 1;
  // Must follow the disk limits above, as it takes the capped MaxHD.
  if (info.MaxPDPerVD == 0) info.MaxPDPerVD = info.MaxHD;
  // The port flag implies the general one. It has to be set before the next line, so that an
  // adapter reporting only the port flag also gets 10 entries.
  if (info.AdvancedFeatures & QX_ADV_AES_PORT) info.AdvancedFeatures |= QX_ADV_AES;
  if (info.MaxAESEntry == 0 && (info.AdvancedFeatures & QX_ADV_AES)) info.MaxAESEntry = 10;
}

AdapterDefaultData::AdapterDefaultData() : AdapterData(NullTag{}) {}

QX_U8 AdapterDefaultData::process(const QX_U8*, void*, QX_U32, QX_U8) { return QX_STATUS_NO_ADAPTER; }

namespace {
AdapterDefaultData& defaultAdapterStorage() {
  static AdapterDefaultData _this_default_ada;
  return _this_default_ada;
}
}  // namespace

// The object is static and shared; callers must not delete it.
AdapterData* AdapterDefaultDataClass() { return &defaultAdapterStorage(); }

void initAdapterDefaultData() {
  AdapterDefaultData& d = defaultAdapterStorage();
  // The record is reachable through a public member, so zeroing it again undoes anything written
  // to it since.
  std::memset(d.m_selfInfo.get(), 0, sizeof(Adapter_Info));
  d.m_dataPackage = getDefaultDataPackage();
  initDefaultDataPackage();
}

}  // namespace qx
