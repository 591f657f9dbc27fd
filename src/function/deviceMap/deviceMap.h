// Which OS block device (/dev/sdX) shows which adapter disk or VD, per
// adapter, in the shared blocks "pdList<N>" and "vdList<N>" that every
// process of the machine reads.
//
// A search reads the serials of the whole /dev/sd* disks (a list of its own
// per call), matches them with what the adapter's disks or VDs show, and
// publishes the maps under the block's lock in one step; readers copy them
// out under the same lock, never more than the block holds nor more than the
// caller has room for.
#pragma once

#include <qxapi/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "function/SystemDisk/systemDisk.h"
#include "function/shareMemory/shareMemory.h"

namespace qx {

class AdapterData;

// One map, as the shared block holds it (byte 27 is padding and never written).
typedef struct QX_PACKED DeviceMap {
  QX_U16 id;      /*  0 disk ID (Link.Self.DevID) or VD ID */
  char magic[25]; /*  2 OS device path, NUL-terminated */
  QX_U8 pad;      /* 27 */
} DeviceMap, *PDeviceMap;

QX_STATIC_ASSERT(sizeof(DeviceMap) == 28, "DeviceMap size");
QX_STATIC_ASSERT(offsetof(DeviceMap, magic) == 2, "DeviceMap.magic");

// A block: count (2 bytes) and the maps behind it.
inline constexpr size_t kDeviceMapCountSize = 2;
inline constexpr QX_U8 kPDMapCapacity = 129;
inline constexpr QX_U8 kVDMapCapacity = 33;
inline constexpr QX_U16 kPDListSize = kDeviceMapCountSize + kPDMapCapacity * sizeof(DeviceMap);
inline constexpr QX_U16 kVDListSize = kDeviceMapCountSize + kVDMapCapacity * sizeof(DeviceMap);
static_assert(kPDListSize == 3614 && kVDListSize == 926, "map block sizes");

// The whole SCSI disks of the host with a readable serial, in name order.
class SystemDiskList {
 public:
  void scan();
  void release() { m_points.clear(); }
  const std::vector<SystemDisk>& getList() const { return m_points; }

 private:
  std::vector<SystemDisk> m_points;
};

class DeviceList {
 public:
  DeviceList(QX_U8 adapterID, const char* prefix, QX_U16 size, QX_U8 capacity);
  virtual ~DeviceList() = default;
  // Rebuilds the maps from the adapter's records; 0, or the status of the query that ended the search.
  virtual QX_U8 Search(const SystemDiskList& systemList) = 0;
  // The block's memory, or null without a block.
  void* getList() { return m_List ? m_List->getMemory() : nullptr; }
  QX_U8 getAdapterID() const { return m_AdapterID; }
  QX_U8 capacity() const { return m_capacity; }
  const std::string& blockName() const { return m_strFileName; }

  // Publishes @maps (at most the block's capacity) under the block's lock; false when it cannot be taken.
  bool publish(const std::vector<DeviceMap>& maps);
  // Copies at most @room maps out under the block's lock into @out; the number copied, -1 when the lock
  // cannot be taken.
  int copyOut(DeviceMap* out, QX_U8 room);

 protected:
  QX_U8 m_AdapterID;
  std::string m_strFileName;
  QX_U8 m_capacity;
  std::unique_ptr<QX_Share_Memory> m_List;
};

class PDList final : public DeviceList {
 public:
  explicit PDList(QX_U8 index);
  QX_U8 Search(const SystemDiskList& systemList) override;
};

class VDList final : public DeviceList {
 public:
  explicit VDList(QX_U8 index);
  QX_U8 Search(const SystemDiskList& systemList) override;
};

// The lifecycle's hooks: an adapter's lists appear at initialisation and go at finalisation.
void DeviceListMNT_addAdapter(AdapterData* adapter);
void DeviceListMNT_destructor();

// Refresh one adapter's disk or VD maps (by device index); 0, 1 without a list, or the search's status.
QX_U8 DeviceListMNT_HDChange(QX_U8 adapterID);
QX_U8 DeviceListMNT_VDChange(QX_U8 adapterID);

// Copy the adapter's maps into @pdevMaps. *@count on input is the room there (callers size it by
// kPDMapCapacity / kVDMapCapacity), on output the number copied. 1 when @adapter, @count or the maps'
// room is missing; else 0 (without lists yet, *@count stays as it was).
QX_U8 DeviceListMNT_getHDDeviceMaps(AdapterData* adapter, DeviceMap* pdevMaps, QX_U8* count);
QX_U8 DeviceListMNT_getVDDeviceMaps(AdapterData* adapter, DeviceMap* pdevMaps, QX_U8* count);

}  // namespace qx
