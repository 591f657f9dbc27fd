/*
 * Remembers each disk's write cache and drive speed in a shared-memory table and in sections of
 * the settings file, so that a disk that is unplugged and returns gets its settings back. The
 * process that creates the table fills it from the adapter and the file; plug, removal and change
 * events then mark entries, and a periodic patrol thread acts on the marks. Entries are read and
 * changed under the shared-memory lock, while the patrol makes its slow adapter and file calls
 * without it and afterwards settles only entries that have not changed. Disks are recognised by
 * serial number, because the ID can differ after a replug.
 */
#include "function/setting/diskSetting.h"

#include <qxapi/adapter.h>
#include <qxapi/request.h>
#include <qxapi/status.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "function/configFile/configFile.h"
#include "function/configFile/configText.h"
#include "function/setting/settingsDocument.h"
#include "interface/pdInternal.h"
#include "os/platform.h"
#include "transfer/share/adapterData.h"
#include "transfer/share/adapterManagement.h"

namespace qx {

namespace {

// The bytes of a serial that are stored and compared; two disks count as the same one when all of
// them match.
constexpr size_t kSerialBytes = 20;
// The patrol period used when the platform's timing gives no length for a worker second.
constexpr QX_U16 kPatrolSeconds = 3;
constexpr QX_U16 kDefaultPage = 128;
constexpr const char* kWriteCacheKey = "WriteCache";
constexpr const char* kDriveSpeedKey = "DriveSpeed";

// The blank (32) is left out on purpose: it ends a first word and is trimmed from both ends of an
// ID.
bool printable(QX_U8 c) { return c > 32 && c < 127; }

// The percent sign is not in the set, so it is escaped itself and two different serials cannot
// yield the same ID. The bracket that closes a section name is not in it either.
bool safe(QX_U8 c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The serial's bytes from its first printable non-blank one up to a NUL.
std::pair<size_t, size_t> serialSpan(const QX_U8* serial, size_t length) {
  // A serial without a printable byte gives an empty span at the end of the field. For two blanks,
  // "AB" and a NUL the span is 2 to 4.
  size_t begin = 0;
  while (begin < length && !printable(serial[begin])) ++begin;
  size_t end = begin;
  while (end < length && serial[end] != 0) ++end;
  return {begin, end};
}

Adapter_Info infoOf(AdapterData* adapter) {
  Adapter_Info info{};
  if (adapter && adapter->m_selfInfo) std::memcpy(&info, adapter->m_selfInfo.get(), sizeof info);
  return info;
}

// Disks per page: as many records as fit the adapter's buffer after the header.
QX_U16 pageSize(AdapterData* adapter) {
  const QX_U32 kib = infoOf(adapter).MaxBufferSize;
  // A reported size of 0 must not reach the subtraction below, which is unsigned and would wrap
  // round.
  if (kib == 0) return kDefaultPage;
  const QX_U32 k = (kib * 1024 - sizeof(RequestHeader)) / sizeof(HD_Info);
  // At least 1, because pageBudget divides by this number and a page of no records would get
  // nowhere.
  return static_cast<QX_U16>(std::clamp<QX_U32>(k, 1, 0xFFFF));
}

// One page of the disk list from @start: the extended list, the basic one when that fails.
bool listPage(QX_U8 adapterId, QX_U16 start, QX_U16 k, std::vector<HD_Info>& disks, QX_U16& next) {
  std::vector<QX_U8> buf(sizeof(RequestHeader) + sizeof(HD_Info) * size_t{k});
  // Run before each attempt, so the basic call starts from a clean request and not from what the
  // failed extended call left in the buffer.
  auto prepare = [&] {
    std::fill(buf.begin(), buf.end(), 0);
    RequestHeader h{};
    h.requestType = QX_REQUEST_LIST;
    h.startingIndexOrId = start;
    h.numRequested = k;
    inter_WriteHeader(buf.data(), h);
  };
  prepare();
  auto* request = reinterpret_cast<Info_Request*>(buf.data());
  if (QX_PD_GetHDInfo_Ext(adapterId, request) != QX_STATUS_SUCCESS) {
    prepare();
    if (QX_PD_GetHDInfo(adapterId, request) != QX_STATUS_SUCCESS) return false;
  }
  const RequestHeader h = inter_ReadHeader(buf.data());
  // The buffer holds k records, so a larger returned count is cut before records are read from it.
  const QX_U16 n = std::min<QX_U16>(h.numReturned, k);
  disks.clear();
  for (QX_U16 i = 0; i < n; ++i) disks.push_back(inter_ReadRecord<HD_Info>(buf.data(), i));
  next = h.nextStartingIndex;
  return true;
}

// Pages enough for every disk @adapter can have: a list that goes on beyond them is not walked for good.
size_t pageBudget(AdapterData* adapter, QX_U16 k) { return size_t{adapter->getMaxHD()} / k + 1; }

// Every disk of adapter @adapterId, page by page.
std::vector<HD_Info> listAll(AdapterData* adapter, QX_U8 adapterId) {
  const QX_U16 k = pageSize(adapter);
  std::vector<HD_Info> all, page;
  QX_U16 start = 0, next = 0;
  // With 240 possible disks and 128 per page the budget is 240 / 128 + 1 = 2 pages. A page that
  // fails ends the walk, and the disks gathered so far are returned.
  for (size_t pages = pageBudget(adapter, k); pages > 0 && listPage(adapterId, start, k, page, next);
       --pages) {
    all.insert(all.end(), page.begin(), page.end());
    // A next index that does not move forward would fetch the same page again, so it ends the list
    // like the end mark does.
    if (next >= QX_NO_MORE_ENTRIES || next <= start) break;
    start = next;
  }
  return all;
}

bool readConfig(QX_U8 adapterId, QX_U16 diskId, HD_CONFIG& config) {
  QX_U8 buf[sizeof(RequestHeader) + sizeof(HD_CONFIG)] = {};
  RequestHeader h{};
  h.requestType = QX_REQUEST_BY_ID;
  h.startingIndexOrId = diskId;
  h.numRequested = 1;
  inter_WriteHeader(buf, h);
  if (QX_PD_GetConfig(adapterId, reinterpret_cast<Info_Request*>(buf)) != QX_STATUS_SUCCESS) return false;
  // A successful call can still return no record; that counts as a failure and leaves config as
  // the caller had it.
  if (inter_ReadHeader(buf).numReturned < 1) return false;
  config = inter_ReadRecord<HD_CONFIG>(buf, 0);
  return true;
}

// Compares all bytes of the entry, so a difference in status, ID or values alike makes it another
// entry.
bool sameEntry(const Disk_Setting& a, const Disk_Setting& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Two values that both mean "on" are equal here even when the numbers differ, such as 1 and 2.
bool sameCache(QX_U8 a, QX_U8 b) { return (a != 0) == (b != 0); }

QX_U16 patrolSeconds() {
  const os::Timing& t = os::platform().timing();
  if (t.workerSecondMs == 0) return kPatrolSeconds;
  // A period of 3000 ms with a worker second of 1000 ms gives 3. One shorter than a worker second
  // divides to 0 and is raised to 1.
  return static_cast<QX_U16>(std::max(1u, t.diskPatrolPeriodMs / t.workerSecondMs));
}

std::string diskSection(const std::string& id) { return configText::sectionName("PD", id.c_str()); }

// Section [PD-id] of each entry with both its values, in one change of the file.
void writeSections(ConfigFile& file, const std::vector<Disk_Setting>& entries) {
  file.update([&](std::string& text) {
    SettingsDocument doc(text);
    for (const Disk_Setting& e : entries) {
      const std::string id = inter_DiskSettingId(e.SerialNo, kSerialBytes);
      // A serial without printable bytes has no section name of its own; such disks would all
      // share one section.
      if (id.empty()) continue;
      doc.gotoSection(diskSection(id));
      doc.setKeyInt(diskSection(id), kWriteCacheKey, e.WriteCacheOn);
      doc.setKeyInt(diskSection(id), kDriveSpeedKey, e.DriveSpeed);
    }
    if (!doc.changed()) return false;
    text = doc.text();
    return true;
  });
}

// A disk the table build found, with its settings as the disk has them and as they are to be.
struct FoundDisk {
  HD_Info info;
  HD_CONFIG current;
  // Not empty for a disk in the list, since initDiskList drops those without a usable serial.
  std::string id;
  // The values the disk is to have. Where they end up different from current, initDiskList sends
  // them to the disk.
  QX_U8 writeCache, speed;
};

// Takes each disk's remembered values from @doc, or remembers its current ones there. An old first-word
// section is taken over only when @everyDisk shows no other disk sharing the word; false, with @doc to
// be dropped, when that question comes up and @everyDisk is not there yet.
bool reconcile(SettingsDocument& doc, std::vector<FoundDisk>& found, const std::vector<HD_Info>* everyDisk) {
  // Reads everyDisk without a test, so it may be called only after the null check further down.
  auto firstWordShared = [&](const QX_U8* serial, const std::string& word) {
    for (const HD_Info& other : *everyDisk) {
      // The full list contains the disk itself; a record with the same serial bytes is no
      // competitor for the word.
      if (std::memcmp(other.SerialNo, serial, kSerialBytes) == 0) continue;
      // Serials "ABC 1" and "ABC 2" both have the first word "ABC". The old section could belong
      // to either, so neither takes it over.
      if (inter_DiskSettingFirstWord(other.SerialNo) == word) return true;
    }
    return false;
  };
  for (FoundDisk& f : found) {
    const std::string section = diskSection(f.id);
    // Set afresh on each run, so a first run that was given up leaves no values behind for the
    // second.
    f.writeCache = f.current.WriteCacheOn;
    f.speed = f.current.DriveSpeed;
    // For a known disk the stored value wins over the one the disk shows. A key missing from the
    // section is filled with the disk's current value.
    if (doc.hasSection(section)) {
      if (std::optional<QX_U32> v = doc.getKeyInt(section, kWriteCacheKey))
        f.writeCache = static_cast<QX_U8>(*v);
      else
        doc.setKeyInt(section, kWriteCacheKey, f.writeCache);
      if (std::optional<QX_U32> v = doc.getKeyInt(section, kDriveSpeedKey))
        f.speed = static_cast<QX_U8>(*v);
      else
        doc.setKeyInt(section, kDriveSpeedKey, f.speed);
      continue;
    }
    // Older installations kept a disk under its serial's first word; take that over once.
    const std::string word = inter_DiskSettingFirstWord(f.info.SerialNo);
    const std::string old = diskSection(word);
    // When word and ID are equal the section has just been looked up and not found. A word with a
    // closing bracket cannot be used as a section name, because first words are not escaped.
    if (word != f.id && word.find(']') == std::string::npos && doc.hasSection(old)) {
      // Other disks in found may already have changed doc; the caller drops the whole document and
      // starts again with the list.
      if (!everyDisk) return false;
      if (!firstWordShared(f.info.SerialNo, word)) {
        if (std::optional<QX_U32> v = doc.getKeyInt(old, kWriteCacheKey))
          f.writeCache = static_cast<QX_U8>(*v);
        if (std::optional<QX_U32> v = doc.getKeyInt(old, kDriveSpeedKey)) f.speed = static_cast<QX_U8>(*v);
      }
    }
    // Creating the section under the full ID is what makes the takeover happen once: next time the
    // disk is found by the test above.
    doc.gotoSection(section);
    doc.setKeyInt(section, kWriteCacheKey, f.writeCache);
    doc.setKeyInt(section, kDriveSpeedKey, f.speed);
  }
  return true;
}

}  // namespace

// Restore is set when a known disk is plugged in, save when its settings change, removed when it
// goes away; the patrol returns the first two to idle.
const char* inter_DiskSettingStatusName(QX_U8 status) {
  switch (status) {
    case kDiskSettingIdle:
      return "idle";
    case kDiskSettingRestore:
      return "restore";
    case kDiskSettingRemoved:
      return "removed";
    case kDiskSettingSave:
      return "save";
    default:
      return "unknown";
  }
}

// Blanks at both ends are dropped and other bytes outside the safe set become % and two hex
// digits: " AB 1/2 " gives "AB%201%2F2".
std::string inter_DiskSettingId(const QX_U8* serial, size_t length) {
  auto [begin, end] = serialSpan(serial, length);
  while (end > begin && !printable(serial[end - 1])) --end;
  std::string id;
  for (size_t i = begin; i < end; ++i) {
    const QX_U8 c = serial[i];
    if (safe(c)) {
      id.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two hex digits and the terminator; a byte needs no more than
      // two digits.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", unsigned{c});
      id += escaped;
    }
  }
  return id;
}

// The text up to the first blank or unprintable byte, left unescaped: " AB 1/2 " gives "AB". It
// serves only to find old sections.
std::string inter_DiskSettingFirstWord(const QX_U8* serial, size_t length) {
  auto [begin, end] = serialSpan(serial, length);
  size_t stop = begin;
  while (stop < end && printable(serial[stop])) ++stop;
  return std::string(reinterpret_cast<const char*>(serial) + begin, stop - begin);
}

PDSettingFunctionModule::PDSettingFunctionModule(AdapterData* adapter) {
  m_adapter = adapter;
  // The handle index keeps the tables and threads of different adapters apart.
  std::snprintf(m_strMemoryName, sizeof m_strMemoryName, "diskPatrolCache%d", int{adapter->m_handleIndex});
  std::snprintf(m_strThreadName, sizeof m_strThreadName, "diskPatrolThread%d", int{adapter->m_handleIndex});
  const QX_U16 maxHD = adapter->getMaxHD();
  const size_t perEntry = sizeof(Disk_Setting);
  // One entry for each disk the adapter can have, or as many whole entries as fit
  // kDiskSettingTableBytes.
  m_size = size_t{maxHD} * perEntry <= kDiskSettingTableBytes
               ? maxHD
               : static_cast<QX_U16>(kDiskSettingTableBytes / perEntry);
  // Without entries or memory there is no patrol either, and table() returns null, which turns the
  // other methods into no-ops.
  if (m_size == 0) return;
  m_shareMemory = MemoryFunctionClass(m_strMemoryName, static_cast<QX_U16>(m_size * perEntry));
  if (!m_shareMemory) return;
  // Only the creator fills the table. A process that finds it existing must not clear it, since it
  // may hold marks that are still waiting.
  if (m_shareMemory->m_IsNew) initDiskList();
  // Set before the thread is made, because the patrol's loop tests it and would otherwise skip its
  // first pass.
  m_running = true;
  m_Thread = APIThreadClass(m_strThreadName, patrolSeconds(), DiskStatusPatrol, this);
}

PDSettingFunctionModule::~PDSettingFunctionModule() {
  // The flag lets a running pass stop at the next entry. The thread is closed before the table is
  // used below, since the patrol works on this object.
  m_running = false;
  if (m_Thread) m_Thread->close();
  m_Thread.reset();
  Disk_Setting* t = table();
  if (!t) return;
  // A short-lived process ends before any patrol pass: what waits to be saved is saved now.
  ScopedMemoryLock held(m_shareMemory.get());
  std::vector<Disk_Setting> waiting;
  std::vector<QX_U16> at;
  for (QX_U16 i = 0; i < m_size; ++i) {
    Disk_Setting e;
    std::memcpy(&e, &t[i], sizeof e);
    if (e.Level != kDiskSettingInUse || e.Status != kDiskSettingSave) continue;
    waiting.push_back(e);
    at.push_back(i);
  }
  if (waiting.empty()) return;
  std::unique_ptr<ConfigFile> file = ConfigFileClass();
  // The entries keep their save mark in shared memory, where another process's patrol can still
  // pick them up.
  if (!file) return;
  writeSections(*file, waiting);
  // Marked without settleEntry's comparison: the lock has been held since the entries were copied,
  // so they cannot have changed.
  for (QX_U16 i : at) t[i].Status = kDiskSettingIdle;
}

Disk_Setting* PDSettingFunctionModule::table() {
  if (!m_shareMemory || m_size == 0) return nullptr;
  return static_cast<Disk_Setting*>(m_shareMemory->getMemory());
}

// A copy taken under the lock, so the caller gets one consistent state and can read it without
// locking.
std::vector<Disk_Setting> PDSettingFunctionModule::entries() {
  std::vector<Disk_Setting> out;
  Disk_Setting* t = table();
  if (!t) return out;
  out.resize(m_size);
  ScopedMemoryLock held(m_shareMemory.get());
  std::memcpy(out.data(), t, sizeof(Disk_Setting) * m_size);
  return out;
}

void PDSettingFunctionModule::initDiskList() {
  Disk_Setting* t = table();
  if (!t) return;
  {
    // Held only while the entries are cleared. The adapter calls that follow are slow, and
    // addDiskSetting takes the lock itself.
    ScopedMemoryLock held(m_shareMemory.get());
    for (QX_U16 i = 0; i < m_size; ++i) {
      Disk_Setting e{};
      e.DiskID = kDiskSettingNoDisk;
      std::memcpy(&t[i], &e, sizeof e);
    }
  }
  const QX_U8 adapterId = m_adapter->getDeviceID();
  const QX_U16 k = pageSize(m_adapter);
  std::vector<FoundDisk> found;
  std::vector<HD_Info> disks;
  QX_U16 start = 0, next = 0;
  for (size_t pages = pageBudget(m_adapter, k); pages > 0 && listPage(adapterId, start, k, disks, next);
       --pages) {
    for (const HD_Info& d : disks) {
      FoundDisk f{d, {}, inter_DiskSettingId(d.SerialNo), 0, 0};
      // A disk whose configuration cannot be read, or whose serial has no printable byte, gets
      // neither a table entry nor a section.
      if (!readConfig(d.AdapterID, d.Link.Self.DevID, f.current) || f.id.empty()) continue;
      // Preset to the disk's own values, so without a settings file the table records the disk as
      // it is and nothing is sent to it.
      f.writeCache = f.current.WriteCacheOn;
      f.speed = f.current.DriveSpeed;
      found.push_back(std::move(f));
    }
    if (next >= QX_NO_MORE_ENTRIES || next <= start) break;
    start = next;
  }

  // The file is read once and written once, with every disk's section.
  if (std::unique_ptr<ConfigFile> file = ConfigFileClass()) {
    std::optional<std::vector<HD_Info>> everyDisk;
    // The first pass settles all disks unless an old section turns up. The second has the full
    // list, with which reconcile always returns true.
    for (int pass = 0; pass < 2; ++pass) {
      bool done = true;
      file->update([&](std::string& text) {
        SettingsDocument doc(text);
        done = reconcile(doc, found, everyDisk ? &*everyDisk : nullptr);
        // A pass that was given up, or that changed nothing, leaves the file's text untouched.
        if (!done || !doc.changed()) return false;
        text = doc.text();
        return true;
      });
      if (done) break;
      // Every disk of every adapter, listed only when an old first-word section might be taken over
      // (and never while the file is held).
      everyDisk.emplace();
      AdapterManagement* am = currentAdapterManagement();
      const QX_U8 count = am ? am->getCount() : 0;
      for (QX_U8 a = 0; a < count; ++a) {
        std::vector<HD_Info> all = listAll(am->getAdapter(a), a);
        everyDisk->insert(everyDisk->end(), all.begin(), all.end());
      }
    }
  }
  for (FoundDisk& f : found) {
    const QX_U16 diskId = f.info.Link.Self.DevID;
    addDiskSetting(f.info.SerialNo, f.writeCache, f.speed, f.info.AdapterID, diskId);
    // Only disks that differ from their remembered values are sent a configuration; the rest are
    // just recorded.
    if (f.writeCache != f.current.WriteCacheOn || f.speed != f.current.DriveSpeed) {
      f.current.WriteCacheOn = f.writeCache;
      f.current.DriveSpeed = f.speed;
      QX_PD_SetConfig(f.info.AdapterID, diskId, &f.current);
    }
  }
}

// Records a disk in the first free entry, or in that of a removed disk when none is free. Returns
// false when neither exists. It does not look for an existing entry, so callers have to rule that
// out first.
bool PDSettingFunctionModule::addDiskSetting(const QX_U8* serial, QX_U8 writeCacheOn, QX_U8 driveSpeed,
                                             QX_U8 adapterID, QX_U16 diskID) {
  Disk_Setting* t = table();
  if (!t) return false;
  ScopedMemoryLock held(m_shareMemory.get());
  std::optional<QX_U16> slot, removed;
  // The search ends at the first free entry; a removed one met on the way is only noted, so
  // remembered disks are kept while there is room.
  for (QX_U16 i = 0; i < m_size && !slot; ++i) {
    if (t[i].Level == kDiskSettingFree)
      slot = i;
    else if (!removed && t[i].Status == kDiskSettingRemoved)
      removed = i;
  }
  // A full table gives up the entry of a disk that went away rather than leave a present one unrecorded.
  const bool reused = !slot && removed;
  if (reused) slot = removed;
  if (!slot) return false;
  Disk_Setting e;
  std::memcpy(&e, &t[*slot], sizeof e);
  e.Level = kDiskSettingInUse;
  e.WriteCacheOn = writeCacheOn;
  e.DriveSpeed = driveSpeed;
  std::memset(e.SerialNo, 0, sizeof e.SerialNo);
  std::memcpy(e.SerialNo, serial, kSerialBytes);
  e.adapterID = adapterID;
  e.DiskID = diskID;
  // The old removed mark has to go, or changeDiskSetting and removeDiskSetting would pass over the
  // new disk.
  if (reused) e.Status = kDiskSettingIdle;
  std::memcpy(&t[*slot], &e, sizeof e);
  return true;
}

// Matches by adapter and serial, not by ID, and takes removed entries too: that is how a returning
// disk finds its remembered values. Its ID is brought up to date, as it may be back under another
// one.
bool PDSettingFunctionModule::changeDiskStatusBySerialNo(const QX_U8* serial, QX_U8 adapterID, QX_U16 diskID,
                                                         QX_U8 status) {
  Disk_Setting* t = table();
  if (!t) return false;
  ScopedMemoryLock held(m_shareMemory.get());
  for (QX_U16 i = 0; i < m_size; ++i) {
    Disk_Setting e;
    std::memcpy(&e, &t[i], sizeof e);
    if (e.Level != kDiskSettingInUse || e.adapterID != adapterID ||
        std::memcmp(e.SerialNo, serial, kSerialBytes) != 0)
      continue;
    e.Status = status;
    e.Level = kDiskSettingInUse;
    e.DiskID = diskID;
    std::memcpy(&t[i], &e, sizeof e);
    return true;
  }
  return false;
}

void PDSettingFunctionModule::newDiskSetting(QX_U16 diskID) {
  if (!table()) return;
  const QX_U8 adapterId = m_adapter->getDeviceID();
  std::unique_ptr<HD_Info_Request> request(new (std::nothrow) HD_Info_Request);
  if (!request || inter_GetHDInfoById(adapterId, diskID, request.get()) != QX_STATUS_SUCCESS) return;
  if (inter_ReadHeader(request.get()).numReturned < 1) return;
  HD_Info info;
  std::memcpy(&info, &request->info, sizeof info);
  if (inter_DiskSettingId(info.SerialNo).empty()) return;
  // A known disk is only marked here; the patrol puts its values back later. An unknown one is
  // recorded below with the settings it has now.
  if (changeDiskStatusBySerialNo(info.SerialNo, adapterId, diskID, kDiskSettingRestore)) return;
  HD_CONFIG current;
  if (readConfig(adapterId, diskID, current))
    addDiskSetting(info.SerialNo, current.WriteCacheOn, current.DriveSpeed, adapterId, diskID);
}

void PDSettingFunctionModule::removeDiskSetting(QX_U16 diskID) {
  Disk_Setting* t = table();
  if (!t) return;
  const QX_U8 adapterId = m_adapter->getDeviceID();
  std::optional<Disk_Setting> unsaved;
  {
    ScopedMemoryLock held(m_shareMemory.get());
    for (QX_U16 i = 0; i < m_size; ++i) {
      // An entry already removed keeps its old ID; the disk now under that ID is another one.
      if (t[i].Level != kDiskSettingInUse || t[i].adapterID != adapterId ||
          t[i].Status == kDiskSettingRemoved)
        continue;
      QX_U16 id;
      std::memcpy(&id, &t[i].DiskID, sizeof id);
      if (id != diskID) continue;
      // Copied before the mark is overwritten, since the removed status hides that a save was
      // still due.
      if (t[i].Status == kDiskSettingSave) unsaved.emplace(t[i]);
      // Serial and values stay in the entry, so newDiskSetting can restore them when the disk
      // comes back.
      t[i].Status = kDiskSettingRemoved;
      break;
    }
  }
  // A change the patrol had not saved yet would otherwise be lost with the removal.
  if (!unsaved) return;
  // Done after the lock's scope has ended, so other users of the table do not wait for the file.
  if (std::unique_ptr<ConfigFile> file = ConfigFileClass()) writeSections(*file, {*unsaved});
}

void PDSettingFunctionModule::changeDiskSetting(QX_U16 diskID, QX_U8 writeCacheOn, QX_U8 driveSpeed) {
  Disk_Setting* t = table();
  if (!t) return;
  const QX_U8 adapterId = m_adapter->getDeviceID();
  ScopedMemoryLock held(m_shareMemory.get());
  for (QX_U16 i = 0; i < m_size; ++i) {
    if (t[i].Level != kDiskSettingInUse || t[i].adapterID != adapterId || t[i].Status == kDiskSettingRemoved)
      continue;
    QX_U16 id;
    std::memcpy(&id, &t[i].DiskID, sizeof id);
    if (id != diskID) continue;
    // Replaces a restore that is still pending: the new values are then saved, and the older ones
    // are no longer put back.
    t[i].Status = kDiskSettingSave;
    t[i].WriteCacheOn = writeCacheOn;
    t[i].DriveSpeed = driveSpeed;
    return;
  }
}

void PDSettingFunctionModule::settleEntry(size_t index, const Disk_Setting& seen, QX_U8 to) {
  Disk_Setting* t = table();
  ScopedMemoryLock held(m_shareMemory.get());
  Disk_Setting now;
  std::memcpy(&now, &t[index], sizeof now);
  // A change made meanwhile (a new status, values or disk) is left for the next pass.
  if (!sameEntry(now, seen)) return;
  // If an entry was saved with cache 1 and changed to 0 meanwhile, the comparison fails, the save
  // mark stays, and the next pass writes the 0.
  t[index].Status = to;
}

void PDSettingFunctionModule::restoreEntry(size_t index, const Disk_Setting& seen) {
  HD_CONFIG current;
  // A disk that does not answer yet keeps its restore mark and is tried again in the next pass.
  if (!readConfig(seen.adapterID, seen.DiskID, current)) return;
  // Taken before current is overwritten, so it tells what the disk showed and not what is about to
  // be sent. With 1 remembered and 0 shown, this pass sends 1 and keeps the mark; a later pass
  // that reads 1 settles the entry.
  const bool cacheShown = sameCache(current.WriteCacheOn, seen.WriteCacheOn);
  if (current.WriteCacheOn != seen.WriteCacheOn || current.DriveSpeed != seen.DriveSpeed) {
    current.WriteCacheOn = seen.WriteCacheOn;
    current.DriveSpeed = seen.DriveSpeed;
    QX_PD_SetConfig(seen.adapterID, seen.DiskID, &current);
  }
  // Once the disk shows the remembered cache there is nothing left to put back; a later change elsewhere
  // stays.
  if (cacheShown) settleEntry(index, seen, kDiskSettingIdle);
}

void PDSettingFunctionModule::saveEntries(const std::vector<std::pair<size_t, Disk_Setting>>& seen) {
  if (seen.empty()) return;
  std::unique_ptr<ConfigFile> file = ConfigFileClass();
  if (!file) return;
  std::vector<Disk_Setting> entries;
  for (const auto& [index, e] : seen) entries.push_back(e);
  // The file is written before the marks are cleared. The other way round, a process ending in
  // between would lose the change.
  writeSections(*file, entries);
  for (const auto& [index, e] : seen) settleEntry(index, e, kDiskSettingIdle);
}

// One patrol pass, run on the module's thread: restores are carried out entry by entry, saves are
// collected and written at the end.
void DiskStatusPatrol(void* param) {
  auto* module = static_cast<PDSettingFunctionModule*>(param);
  Disk_Setting* t = module ? module->table() : nullptr;
  if (!t) return;
  // The changes of one pass go to the file together.
  std::vector<std::pair<size_t, Disk_Setting>> saves;
  // Testing m_running for each entry lets the destructor stop a pass early; saves collected up to
  // then are still written.
  for (QX_U16 i = 0; i < module->m_size && module->m_running; ++i) {
    Disk_Setting e;
    {
      // Held just for the copy. restoreEntry talks to the adapter and takes the lock again in
      // settleEntry, so it must not be held there.
      ScopedMemoryLock held(module->m_shareMemory.get());
      std::memcpy(&e, &t[i], sizeof e);
    }
    if (e.Level == kDiskSettingFree) continue;
    if (e.Status == kDiskSettingRestore)
      module->restoreEntry(i, e);
    else if (e.Status == kDiskSettingSave)
      saves.emplace_back(i, e);
  }
  module->saveEntries(saves);
}

// Passes a changed configuration on to the adapter's module. Without adapter management or a
// module for the adapter, the change is not remembered.
void inter_PDSettingChanged(QX_U8 AdapterID, QX_U16 hdId, QX_U8 WriteCacheOn, QX_U8 DriveSpeed) {
  AdapterManagement* am = currentAdapterManagement();
  if (!am) return;
  if (PDSettingFunctionModule* m = PDSettingManagement_getInstance(am->getAdapter(AdapterID)))
    m->changeDiskSetting(hdId, WriteCacheOn, DriveSpeed);
}

void inter_DiskPlugged(AdapterData* adapter, QX_U16 diskID) {
  if (PDSettingFunctionModule* m = PDSettingManagement_getInstance(adapter)) m->newDiskSetting(diskID);
}

void inter_DiskRemoved(AdapterData* adapter, QX_U16 diskID) {
  if (PDSettingFunctionModule* m = PDSettingManagement_getInstance(adapter)) m->removeDiskSetting(diskID);
}

}  // namespace qx
