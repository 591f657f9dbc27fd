/*
 * Collects how much spare capacity an adapter uses and which spares are still free, and keeps the
 * result per event sequence number until it is picked up as text. Adding an event runs the spare
 * walk into a byte buffer and then files that buffer in a per-adapter queue. A pick-up moves the
 * snapshot out of the queue and formats it, so each snapshot yields its text once. The queues are
 * shared by all threads of the process and guarded by one mutex, which is held neither during the
 * walk nor during formatting.
 */
#include "function/event/additionalEvent.h"

#include <qxapi/adapter.h>
#include <qxapi/pd.h>
#include <qxapi/request.h>
#include <qxapi/status.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "interface/familyFrame.h"
#include "interface/pdInternal.h"

namespace qx {

namespace {

constexpr QX_U8 kSpareBits = QX_HD_STATUS_GLOBAL_SPARE | QX_HD_STATUS_DG_SPARE;

// The high half is widened before the shift, so no bits are lost: high 1 and low 5 give
// 4294967301.
unsigned long long u64Of(const QX_U64& v) { return static_cast<unsigned long long>(v.high) << 32 | v.low; }
QX_U64 toU64(unsigned long long v) { return QX_U64{static_cast<QX_U32>(v), static_cast<QX_U32>(v >> 32)}; }

// Copying bytes instead of casting the pointer keeps the access valid at any alignment. The caller
// must ensure that offset plus the size of T lies inside the buffer.
template <typename T>
T readAt(const void* base, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const QX_U8*>(base) + offset, sizeof v);
  return v;
}
template <typename T>
void writeAt(void* base, size_t offset, const T& v) {
  std::memcpy(static_cast<QX_U8*>(base) + offset, &v, sizeof v);
}

// The size of disk @hdId in GiB and whether the lookup found it.
bool spareSize(QX_U8 adapterId, QX_U16 hdId, unsigned long long& gib) {
  HD_Info_Request lookup;
  std::memset(&lookup, 0, sizeof lookup);
  RequestHeader h{};
  h.requestType = QX_REQUEST_BY_ID;
  h.startingIndexOrId = hdId;
  h.numRequested = 1;
  std::memcpy(&lookup.header, &h, sizeof h);
  WithoutLocateLed noLed;
  if (QX_PD_GetHDInfo_Ext(adapterId, reinterpret_cast<Info_Request*>(&lookup)) != QX_STATUS_SUCCESS)
    return false;
  // A success that returned no record found nothing to count.
  if (readAt<QX_U16>(&lookup, offsetof(RequestHeader, numReturned)) == 0) return false;
  // The shift drops the remainder: a Size of 1572864 (1.5 * 2^20) counts as 1.
  gib = u64Of(readAt<QX_U64>(&lookup, sizeof(RequestHeader) + offsetof(HD_Info, Size))) >> 20;
  return true;
}

struct AEventLink {
  QX_U32 seq = 0;
  std::vector<QX_U8> list;  // a Current_Spare_List; empty: the read failed
};

// Snapshots of one adapter, oldest at the front.
struct AdditionalEventModule {
  QX_U8 m_adapter = 0;
  std::deque<AEventLink> first;
};

// Guards inter_aem and every queue in it.
std::mutex& storeMutex() {
  static std::mutex m;
  return m;
}
// New adapters go to the front.
std::list<AdditionalEventModule> inter_aem;

// The caller holds storeMutex() and uses the returned pointer only while holding it, since the
// destructor call empties the list.
AdditionalEventModule* moduleOf(QX_U8 adapter) {
  for (AdditionalEventModule& m : inter_aem)
    if (m.m_adapter == adapter) return &m;
  return nullptr;
}

// Takes the snapshot of @seq out of the store; false when there is none.
bool takeSnapshot(QX_U8 adapter, QX_U32 seq, AEventLink& out) {
  std::lock_guard lock(storeMutex());
  AdditionalEventModule* m = moduleOf(adapter);
  if (!m) return false;
  for (auto i = m->first.begin(); i != m->first.end(); ++i) {
    if (i->seq != seq) continue;
    // Moved out before the erase destroys the element; the return follows at once because the
    // erase invalidates the iterator. If a sequence number was stored twice, the older snapshot
    // goes first.
    out = std::move(*i);
    m->first.erase(i);
    return true;
  }
  return false;
}

// The list must hold at least the 16-byte header, so callers turn away empty lists first.
std::string snapshotText(const std::vector<QX_U8>& list) {
  const unsigned long long total =
      u64Of(readAt<QX_U64>(list.data(), offsetof(Current_Spare_List, total_spare_size)));
  char piece[64];
  std::snprintf(piece, sizeof piece,
                "total %lldG spare size is used, free spare list:", static_cast<long long>(total));
  std::string text = piece;
  QX_U16 count = readAt<QX_U16>(list.data(), offsetof(Current_Spare_List, spare_count));
  // Bounds the stored count by what the buffer can really hold: 160 bytes give (160 - 16) / 16 = 9
  // entries.
  const size_t room = (list.size() - kSpareListHeader) / kSpareEntrySize;
  if (count > room) count = static_cast<QX_U16>(room);
  for (QX_U16 i = 0; i < count; ++i) {
    const size_t at = kSpareListHeader + size_t{i} * kSpareEntrySize;
    const QX_U16 id = readAt<QX_U16>(list.data(), at + offsetof(Current_Spare_Info, free_spare_id));
    const unsigned long long size =
        u64Of(readAt<QX_U64>(list.data(), at + offsetof(Current_Spare_Info, free_spare_size)));
    std::snprintf(piece, sizeof piece, "id %d, size %lldG. ", id, static_cast<long long>(size));
    text += piece;
  }
  return text;
}

}  // namespace

// Pages through the RAID status of the adapter's disks and looks up the size of each spare. The
// caller sets the list's size field beforehand, as it is the only bound on writing. An error from
// a later page returns at once and leaves what was gathered so far in the list.
QX_U8 inter_SpareWalk(QX_U8 adapterId, Current_Spare_List* pList, QX_U32* needed) {
  CallGuard guard;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  const QX_U16 maxBuffer = family::infoOf(adapter).MaxBufferSize;
  if (maxBuffer == 0) return QX_STATUS_NOT_SUPPORTED;
  if (!pList) return QX_STATUS_INVALID_PARAMETER;
  const QX_U32 size = readAt<QX_U32>(pList, offsetof(Current_Spare_List, size));
  // A list too small for its own header is not written at all.
  if (size < kSpareListHeader) return QX_STATUS_NO_MEMORY;
  const size_t bufferSize = size_t{maxBuffer} * 1024;
  std::unique_ptr<QX_U8[]> buffer(new (std::nothrow) QX_U8[bufferSize]);
  if (!buffer) return QX_STATUS_NO_MEMORY;
  const QX_U16 perPage = static_cast<QX_U16>((bufferSize - sizeof(RequestHeader)) / sizeof(HD_RAID_STATUS));
  QX_U16 spareCount = 0;
  unsigned long long total = 0;
  // Count and total start at zero and are rewritten after each spare, so the list agrees with
  // itself even if the walk ends early.
  writeAt(pList, offsetof(Current_Spare_List, spare_count), spareCount);
  writeAt(pList, offsetof(Current_Spare_List, total_spare_size), toU64(0));
  QX_U32 need = kSpareListHeader;
  bool full = false;
  QX_U16 start = 0;
  for (;;) {
    // The same buffer carries request and answer, so the previous page is wiped before the next
    // request is built.
    std::memset(buffer.get(), 0, bufferSize);
    RequestHeader h{};
    h.requestType = QX_REQUEST_LIST;
    h.startingIndexOrId = start;
    h.numRequested = perPage;
    std::memcpy(buffer.get(), &h, sizeof h);
    const QX_U8 status = QX_PD_GetHDRaidStatus(adapterId, reinterpret_cast<Info_Request*>(buffer.get()));
    if (status != QX_STATUS_SUCCESS) return status;
    std::memcpy(&h, buffer.get(), sizeof h);
    // Keeps the record loop inside the buffer whatever count comes back.
    const QX_U16 returned = h.numReturned < perPage ? h.numReturned : perPage;
    for (QX_U16 i = 0; i < returned; ++i) {
      HD_RAID_STATUS s;
      std::memcpy(&s, buffer.get() + sizeof(RequestHeader) + size_t{i} * sizeof s, sizeof s);
      if (!(s.Status & kSpareBits)) continue;
      // Each spare takes up 16 bytes of the budget, even one that only adds to the total or whose
      // lookup fails. With size 160, nine spares bring need to exactly 160 and the tenth, at 176,
      // sets full. Entries written therefore never outnumber the spares budgeted for.
      if (!full && need + kSpareEntrySize > size) {
        full = true;
        if (!needed) return QX_STATUS_NO_MEMORY;
      }
      if (!full) {
        unsigned long long gib = 0;
        if (spareSize(adapterId, s.HDID, gib)) {
          // A spare that is also a member counts as used and goes into the total; otherwise it is
          // listed as free.
          if (s.Status & QX_HD_STATUS_MEMBER) {
            total += gib;
            writeAt(pList, offsetof(Current_Spare_List, total_spare_size), toU64(total));
          } else {
            Current_Spare_Info entry;
            std::memset(&entry, 0, sizeof entry);
            entry.free_spare_id = s.HDID;
            entry.free_spare_size = toU64(gib);
            std::memcpy(
                reinterpret_cast<QX_U8*>(pList) + kSpareListHeader + size_t{spareCount} * kSpareEntrySize,
                &entry, sizeof entry);
            ++spareCount;
            writeAt(pList, offsetof(Current_Spare_List, spare_count), spareCount);
          }
        }
      }
      need += kSpareEntrySize;
    }
    // A list that does not move on would be walked for ever.
    if (h.nextStartingIndex >= QX_NO_MORE_ENTRIES || h.nextStartingIndex <= start) break;
    start = h.nextStartingIndex;
  }
  // full with a null needed has already returned inside the loop, so the store below has a target.
  if (!full) return QX_STATUS_SUCCESS;
  *needed = need;
  return QX_STATUS_NO_MEMORY;
}

size_t Additional_EventManagement_count(QX_U8 adapterId) {
  std::lock_guard lock(storeMutex());
  AdditionalEventModule* m = moduleOf(adapterId);
  return m ? m->first.size() : 0;
}

}  // namespace qx

using namespace qx;

// Stores a snapshot even when the walk failed; its list is then empty, and picking it up gives no
// text. With 12 spares the first walk at 160 bytes reports 16 + 12 * 16 = 208, and the second
// attempt runs with that size.
extern "C" QX_API void Additional_EventManagement_add(QX_U8 adapter_id, const DriverEvent* driver_eve) {
  if (!driver_eve) return;
  AEventLink link;
  link.seq = readAt<QX_U32>(driver_eve, offsetof(DriverEvent, SequenceNo));
  QX_U32 size = kSnapshotFirstSize;
  // Status 4 also means no memory: only a walk that needed more grows the list, a few times at most.
  for (unsigned attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    try {
      link.list.assign(size, 0);
    } catch (const std::bad_alloc&) {
      link.list.clear();
      break;
    }
    // Must follow the assign, which zeroes the whole buffer, because the walk reads its limit from
    // this field.
    writeAt(link.list.data(), offsetof(Current_Spare_List, size), size);
    QX_U32 needed = 0;
    const QX_U8 status =
        inter_SpareWalk(adapter_id, reinterpret_cast<Current_Spare_List*>(link.list.data()), &needed);
    if (status == QX_STATUS_SUCCESS) break;
    // Drops the partly filled list, so a failed walk is never shown as a complete one.
    link.list.clear();
    // needed stays 0 when the status came from anything but a full list, which ends the retries.
    if (status != QX_STATUS_NO_MEMORY || needed <= size) break;
    size = needed;
  }
  try {
    std::lock_guard lock(storeMutex());
    AdditionalEventModule* m = moduleOf(adapter_id);
    if (!m) {
      inter_aem.emplace_front();
      m = &inter_aem.front();
      m->m_adapter = adapter_id;
    }
    m->first.push_back(std::move(link));
    while (m->first.size() > kSnapshotsPerAdapter) m->first.pop_front();
  } catch (const std::bad_alloc&) {
    // The snapshot is dropped.
  }
}

extern "C" QX_API void Additional_EventManagement_pickupMsg(QX_U8 adapter_id, QX_U32 seq, char* msg) {
  // Without room for the text the snapshot stays for a later pick-up.
  if (!msg) return;
  AEventLink link;
  if (!takeSnapshot(adapter_id, seq, link) || link.list.empty()) return;
  const std::string text = snapshotText(link.list);
  // Copies the whole text with its NUL, so msg must have room for all of it; the text grows with
  // the number of free spares.
  std::memcpy(msg, text.c_str(), text.size() + 1);
}

// Returns the full text length without the NUL, even when the copy was cut: 100 characters with
// cap 64 copy 63 and return 100. The snapshot is used up in any case, also with a null msg or a
// cap of 0.
extern "C" QX_API QX_U32 Additional_EventManagement_pickupMsgN(QX_U8 adapter_id, QX_U32 seq, char* msg,
                                                               QX_U32 cap) {
  AEventLink link;
  if (!takeSnapshot(adapter_id, seq, link) || link.list.empty()) return 0;
  const std::string text = snapshotText(link.list);
  if (msg && cap > 0) {
    const size_t n = text.size() < cap ? text.size() : cap - 1;
    std::memcpy(msg, text.data(), n);
    msg[n] = '\0';
  }
  return static_cast<QX_U32>(text.size());
}

// Drops the snapshots of all adapters; a later add creates the adapter's queue anew.
extern "C" QX_API void Additional_EventManagement_destructor(void) {
  std::lock_guard lock(storeMutex());
  inter_aem.clear();
}
