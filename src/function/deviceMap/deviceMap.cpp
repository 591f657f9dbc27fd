/*
 * Matches an adapter's physical and virtual drives against the system's "sd" disks and keeps the
 * matches, as device ID plus disk magic, in one named memory block per adapter and kind. Adding an
 * adapter creates its lists without filling them. A change call scans the disks afresh, walks the
 * adapter's drives and overwrites the block, while the get calls only copy out what the block
 * holds. One mutex covers the lists in this process, and each block has its own lock for use
 * between processes.
 */
#include "function/deviceMap/deviceMap.h"

#include <qxapi/adapter.h>
#include <qxapi/pd.h>
#include <qxapi/request.h>
#include <qxapi/status.h>
#include <qxapi/vd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "os/platform.h"
#include "transfer/share/adapterData.h"

namespace qx {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

DeviceMap mapOf(QX_U16 id, const std::string& magic) {
  DeviceMap m;
  std::memset(&m, 0, sizeof m);
  m.id = id;
  // At most one byte less than the array is copied, so the zeroed last byte ends the string and a
  // longer magic is cut.
  std::memcpy(m.magic, magic.data(), std::min(magic.size(), sizeof m.magic - 1));
  return m;
}

// The first OS disk the identity equals; a blank one, which equals them all, names no disk in a map.
const SystemDisk* firstEqual(const DriveIdentification& id, const SystemDiskList& systemList) {
  if (id.blank()) return nullptr;
  for (const SystemDisk& d : systemList.getList())
    if (id.equal(d)) return &d;
  return nullptr;
}

struct Device_MNT {
  std::vector<std::unique_ptr<DeviceList>> lists;
  bool isInit = false;

  // The pointer is good only while g_mapsLock is held, since DeviceListMNT_destructor destroys the
  // lists under that lock.
  DeviceList* find(QX_U8 adapterID) {
    for (auto& l : lists)
      if (l->getAdapterID() == adapterID) return l.get();
    return nullptr;
  }
};

// Searches hold it too, so a list is never destroyed under a search or a copy.
std::mutex g_mapsLock;
Device_MNT inter_PDLinkMNT;
Device_MNT inter_VDLinkMNT;

QX_U8 change(Device_MNT& mnt, QX_U8 adapterID) {
  std::lock_guard lock(g_mapsLock);
  if (!mnt.isInit) return QX_STATUS_FAILURE;
  DeviceList* list = mnt.find(adapterID);
  if (!list) return QX_STATUS_FAILURE;
  // A list of its own per search: concurrent searches share no host view.
  SystemDiskList systemList;
  // Scanned only once the list is known to exist, so an unknown adapter costs no disk queries. The
  // mutex stays held through the scan and the search.
  systemList.scan();
  return list->Search(systemList);
}

QX_U8 getMaps(Device_MNT& mnt, AdapterData* adapter, DeviceMap* pdevMaps, QX_U8* count) {
  if (!adapter || !count) return QX_STATUS_FAILURE;
  std::lock_guard lock(g_mapsLock);
  if (!mnt.isInit) return QX_STATUS_SUCCESS;
  // A null array is accepted with a count of 0, because copyOut then writes no entry.
  if (!pdevMaps && *count > 0) return QX_STATUS_FAILURE;
  DeviceList* list = mnt.find(adapter->getDeviceID());
  if (!list) {
    *count = 0;
    return QX_STATUS_SUCCESS;
  }
  // The count goes in as the caller's room and comes back as the number copied: with room for 4
  // and 6 entries stored, 4 are copied and the count stays 4.
  const int copied = list->copyOut(pdevMaps, *count);
  if (copied < 0) {
    *count = 0;
    return QX_STATUS_FAILURE;
  }
  *count = static_cast<QX_U8>(copied);
  return QX_STATUS_SUCCESS;
}

}  // namespace

void SystemDiskList::scan() {
  release();
  std::vector<std::string> names;
  if (!os::platform().listDirectory("/dev", names)) return;
  // firstEqual takes the first match, so sorting makes the choice independent of directory order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Whole disks only: "sda" and "sdaa" pass, while "sd" is too short and the partition "sda1"
    // ends in a digit.
    if (name.size() <= 2 || name.compare(0, 2, "sd") != 0 || isDigit(name.back())) continue;
    LinuxSystemDiskCreator creator(name);
    if (!creator.QuerySerialNumber()) continue;
    m_points.emplace_back("/dev/" + name, creator.getSerialNumber(), creator.getOriginalNumber());
  }
}

DeviceList::DeviceList(QX_U8 adapterID, const char* prefix, QX_U16 size, QX_U8 capacity)
    : m_AdapterID(adapterID), m_capacity(capacity) {
  char name[32];
  // Prefix and adapter number name the block, "pdList3" for adapter 3, so every process that
  // builds this list asks for the same name.
  std::snprintf(name, sizeof name, "%s%u", prefix, unsigned{adapterID});
  m_strFileName = name;
  m_List = MemoryFunctionClass(name, size);
}

// Replaces the whole block under its lock: a count first, then the entries from
// kDeviceMapCountSize on. Maps beyond m_capacity are dropped, and false means nothing was written.
bool DeviceList::publish(const std::vector<DeviceMap>& maps) {
  if (!m_List) return false;
  const size_t n = std::min<size_t>(maps.size(), m_capacity);
  ScopedMemoryLock lock(m_List.get());
  if (!lock.taken()) return false;
  auto* block = static_cast<QX_U8*>(m_List->getMemory());
  const QX_U16 count = static_cast<QX_U16>(n);
  std::memcpy(block, &count, sizeof count);
  // All the slots are cleared, so going from 5 maps to 2 leaves no old entries in the last three.
  std::memset(block + kDeviceMapCountSize, 0, size_t{m_capacity} * sizeof(DeviceMap));
  if (n) std::memcpy(block + kDeviceMapCountSize, maps.data(), n * sizeof(DeviceMap));
  return true;
}

// Returns the number of entries copied, 0 when there is no block, or -1 when its lock could not be
// taken.
int DeviceList::copyOut(DeviceMap* out, QX_U8 room) {
  if (!m_List) return 0;
  ScopedMemoryLock lock(m_List.get());
  if (!lock.taken()) return -1;
  const auto* block = static_cast<const QX_U8*>(m_List->getMemory());
  QX_U16 count;
  std::memcpy(&count, block, sizeof count);
  // Another process's block: never more than it holds, nor than the caller has room for.
  const size_t n = std::min({size_t{count}, size_t{m_capacity}, size_t{room}});
  for (size_t i = 0; i < n; ++i) {
    DeviceMap m;
    std::memcpy(&m, block + kDeviceMapCountSize + i * sizeof m, sizeof m);
    // The bytes may come from another process, so the string is ended here whatever was stored.
    m.magic[sizeof m.magic - 1] = '\0';
    m.pad = 0;
    std::memcpy(out + i, &m, sizeof m);
  }
  return static_cast<int>(n);
}

PDList::PDList(QX_U8 index) : DeviceList(index, "pdList", kPDListSize, kPDMapCapacity) {}

QX_U8 PDList::Search(const SystemDiskList& systemList) {
  std::vector<DeviceMap> maps;
  size_t perPage = 0;
  QX_U8 status = inter_ListPageSize(m_AdapterID, sizeof(HD_Info), 128, perPage);
  if (status == QX_STATUS_SUCCESS) {
    const QX_U8 adapter = m_AdapterID;
    auto query = [adapter](PInfo_Request req) {
      // Both queries use the same buffer, so the request header is kept and put back before the
      // second one, in case the first changed it.
      RequestHeader asked;
      std::memcpy(&asked, req, sizeof asked);
      QX_U8 st = QX_PD_GetHDInfo_Ext(adapter, req);
      if (st == QX_STATUS_SUCCESS) return st;
      std::memcpy(req, &asked, sizeof asked);
      return QX_PD_GetHDInfo(adapter, req);
    };
    status = inter_WalkList<HD_Info>(perPage, query, [&](const HD_Info& d) {
      if (const SystemDisk* os = firstEqual(HDIdentification(d), systemList))
        maps.push_back(mapOf(d.Link.Self.DevID, os->getMagic()));
      // False once maps is full, as publish would drop anything further.
      return maps.size() < m_capacity;
    });
  }
  // Published even after a failed walk, so the block then holds just the matches found up to the
  // failure, or none. The first error is the one returned; a failed publish shows only when the
  // walk succeeded.
  if (!publish(maps) && status == QX_STATUS_SUCCESS) status = QX_STATUS_FAILURE;
  return status;
}

VDList::VDList(QX_U8 index) : DeviceList(index, "vdList", kVDListSize, kVDMapCapacity) {}

QX_U8 VDList::Search(const SystemDiskList& systemList) {
  std::vector<DeviceMap> maps;
  size_t perPage = 0;
  QX_U8 status = inter_ListPageSize(m_AdapterID, sizeof(LD_Info), 32, perPage);
  if (status == QX_STATUS_SUCCESS) {
    const QX_U8 adapter = m_AdapterID;
    status = inter_WalkList<LD_Info>(
        perPage, [adapter](PInfo_Request req) { return QX_LD_GetInfo(adapter, req); },
        [&](const LD_Info& v) {
          if (const SystemDisk* os = firstEqual(VDIdentification(adapter, v), systemList))
            maps.push_back(mapOf(v.ID, os->getMagic()));
          return maps.size() < m_capacity;
        });
  }
  if (!publish(maps) && status == QX_STATUS_SUCCESS) status = QX_STATUS_FAILURE;
  return status;
}

void DeviceListMNT_addAdapter(AdapterData* adapter) {
  if (!adapter || !adapter->m_selfInfo) return;
  Adapter_Info info;
  std::memcpy(&info, adapter->m_selfInfo.get(), sizeof info);
  const QX_U8 index = adapter->getDeviceID();
  std::lock_guard lock(g_mapsLock);
  // No search here: a block keeps what an earlier search, maybe another process's, wrote into it.
  if (info.MaxLogicalDrive != 0) inter_VDLinkMNT.lists.push_back(std::make_unique<VDList>(index));
  inter_PDLinkMNT.lists.push_back(std::make_unique<PDList>(index));
  inter_VDLinkMNT.isInit = true;
  inter_PDLinkMNT.isInit = true;
}

void DeviceListMNT_destructor() {
  std::lock_guard lock(g_mapsLock);
  inter_VDLinkMNT.lists.clear();
  inter_PDLinkMNT.lists.clear();
  inter_VDLinkMNT.isInit = false;
  inter_PDLinkMNT.isInit = false;
}

QX_U8 DeviceListMNT_HDChange(QX_U8 adapterID) { return change(inter_PDLinkMNT, adapterID); }
QX_U8 DeviceListMNT_VDChange(QX_U8 adapterID) { return change(inter_VDLinkMNT, adapterID); }

QX_U8 DeviceListMNT_getHDDeviceMaps(AdapterData* adapter, DeviceMap* pdevMaps, QX_U8* count) {
  return getMaps(inter_PDLinkMNT, adapter, pdevMaps, count);
}

QX_U8 DeviceListMNT_getVDDeviceMaps(AdapterData* adapter, DeviceMap* pdevMaps, QX_U8* count) {
  return getMaps(inter_VDLinkMNT, adapter, pdevMaps, count);
}

}  // namespace qx
