// Host-kept disk settings: each disk's write cache and drive speed,
// remembered by serial number in section [PD-id] of the settings file and in
// the per-adapter table "diskPatrolCache%d" in shared memory. The first
// holder of the table puts the remembered settings on the disks; a disk
// plugged in again (under any ID) gets them back from the patrol worker
// "diskPatrolThread%d"; a write cache change is saved in the file by the
// patrol (or, at the latest, by the module's destructor).
#pragma once

#include <qxapi/pd.h>
#include <qxapi/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "function/setting/settingManagement.h"

namespace qx {

// One entry of the table (format, 32 bytes).
struct QX_PACKED Disk_Setting {
  QX_U8 Level;         // 0 free, 2 in use
  QX_U8 WriteCacheOn;  // remembered
  QX_U8 DriveSpeed;    // remembered
  QX_U8 SerialNo[25];  // the disk's 20 serial bytes, NUL from byte 20 on
  QX_U8 adapterID;     // adapter number
  QX_U8 Status;        // kDiskSetting*
  QX_U16 DiskID;       // 128 in a cleared entry
};
static_assert(sizeof(Disk_Setting) == 32);
static_assert(offsetof(Disk_Setting, SerialNo) == 3);
static_assert(offsetof(Disk_Setting, adapterID) == 28);
static_assert(offsetof(Disk_Setting, Status) == 29);
static_assert(offsetof(Disk_Setting, DiskID) == 30);

constexpr QX_U8 kDiskSettingFree = 0;
constexpr QX_U8 kDiskSettingInUse = 2;
constexpr QX_U8 kDiskSettingIdle = 0;     // nothing to do
constexpr QX_U8 kDiskSettingRestore = 1;  // put the remembered settings on the disk
constexpr QX_U8 kDiskSettingRemoved = 2;  // the disk is gone; its entry waits for it
constexpr QX_U8 kDiskSettingSave = 3;     // write the settings to the file
constexpr QX_U16 kDiskSettingNoDisk = 128;
constexpr size_t kDiskSettingTableBytes = 4096;

// The state word of an entry's Status (idle, restore, removed, save; "unknown" otherwise).
const char* inter_DiskSettingStatusName(QX_U8 status);

// The section id of a disk: its 20 serial bytes with surrounding
// non-printable bytes and blanks trimmed, every byte outside A-Z a-z 0-9 . _ -
// written as %XX; empty when nothing is left.
std::string inter_DiskSettingId(const QX_U8* serial, size_t length = 20);
// The id older installations used: the serial's first word as it stands.
std::string inter_DiskSettingFirstWord(const QX_U8* serial, size_t length = 20);

class PDSettingFunctionModule : public SettingFunctionModule {
 public:
  // Holds the adapter's table (building it as its first holder) and starts the patrol worker.
  explicit PDSettingFunctionModule(AdapterData* adapter);
  // Stops the patrol, saves the entries still waiting to be saved, releases the table.
  ~PDSettingFunctionModule() override;

  // A disk was plugged in: a known serial gets its remembered settings back, a new one is recorded.
  virtual void newDiskSetting(QX_U16 diskID);
  // A disk was unplugged or set down; its entry stays for its return.
  virtual void removeDiskSetting(QX_U16 diskID);
  // The adapter took a new write cache setting for the disk: the patrol saves it.
  virtual void changeDiskSetting(QX_U16 diskID, QX_U8 writeCacheOn, QX_U8 driveSpeed);
  // Marks the entry in use of @serial (20 bytes) on @adapterID with @status and @diskID.
  bool changeDiskStatusBySerialNo(const QX_U8* serial, QX_U8 adapterID, QX_U16 diskID, QX_U8 status);

  // A copy of the table, read under its lock (empty without a table).
  std::vector<Disk_Setting> entries();

  QX_U16 m_size = 0;

 private:
  friend void DiskStatusPatrol(void* module);
  Disk_Setting* table();
  void initDiskList();
  bool addDiskSetting(const QX_U8* serial, QX_U8 writeCacheOn, QX_U8 driveSpeed, QX_U8 adapterID,
                      QX_U16 diskID);
  void restoreEntry(size_t index, const Disk_Setting& seen);
  // Writes the entries @seen (by index) to the file in one change and settles them.
  void saveEntries(const std::vector<std::pair<size_t, Disk_Setting>>& seen);
  // Status @from becomes @to only if entry @index still holds what @seen holds.
  void settleEntry(size_t index, const Disk_Setting& seen, QX_U8 to);
};

// One patrol pass over the table of @module (a PDSettingFunctionModule);
// the worker's routine, and the test hook for one pass.
void DiskStatusPatrol(void* module);

// The hooks the disk family and the event triggers call (adapter number or adapter, disk ID).
void inter_PDSettingChanged(QX_U8 AdapterID, QX_U16 hdId, QX_U8 WriteCacheOn, QX_U8 DriveSpeed);
void inter_DiskPlugged(AdapterData* adapter, QX_U16 diskID);
void inter_DiskRemoved(AdapterData* adapter, QX_U16 diskID);

}  // namespace qx
