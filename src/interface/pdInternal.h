// Steps the disk, block and VD families share, and the by-ID disk lookup
// that every other family uses when it needs one disk's record.
#pragma once

#include <qxapi/blk.h>
#include <qxapi/pd.h>
#include <qxapi/request.h>
#include <qxapi/vd.h>

#include <algorithm>
#include <cstring>

#include "transfer/share/adapterData.h"
#include "transfer/share/dataPackage.h"

namespace qx {

// Header and records of a caller's request, read and written by copy (the records are packed).
inline RequestHeader inter_ReadHeader(const void* request) {
  RequestHeader h;
  std::memcpy(&h, request, sizeof h);
  return h;
}
inline void inter_WriteHeader(void* request, const RequestHeader& h) { std::memcpy(request, &h, sizeof h); }

inline QX_U8* inter_Entries(void* request) { return static_cast<QX_U8*>(request) + sizeof(RequestHeader); }

template <typename Record>
Record inter_ReadRecord(void* request, size_t index) {
  Record r;
  std::memcpy(&r, inter_Entries(request) + index * sizeof(Record), sizeof r);
  return r;
}
template <typename Record>
void inter_WriteRecord(void* request, size_t index, const Record& r) {
  std::memcpy(inter_Entries(request) + index * sizeof(Record), &r, sizeof r);
}

// The adapter's count of answered records, never more than the (fitted) room it was given.
inline QX_U16 inter_AnsweredCount(const void* request) {
  RequestHeader h = inter_ReadHeader(request);
  const QX_U16 returned = h.numReturned, room = h.numRequested;
  return returned < room ? returned : room;
}

// The map step of every list: walks the first @count slots, lets @keep
// normalise a slot and say whether it stays, moves kept slots down and
// returns how many were kept. Slots behind the kept ones are left as they were.
template <typename Record, typename Keep>
QX_U16 inter_Compact(void* request, QX_U16 count, Keep keep) {
  QX_U16 kept = 0;
  for (QX_U16 i = 0; i < count; ++i) {
    Record r = inter_ReadRecord<Record>(request, i);
    if (!keep(r)) continue;
    inter_WriteRecord(request, kept++, r);
  }
  return kept;
}

inline void inter_SetNumReturned(void* request, QX_U16 n) {
  std::memcpy(static_cast<QX_U8*>(request) + offsetof(RequestHeader, numReturned), &n, sizeof n);
}
inline void inter_SetNumRequested(void* request, QX_U16 n) {
  std::memcpy(static_cast<QX_U8*>(request) + offsetof(RequestHeader, numRequested), &n, sizeof n);
}

// addData and checkMemorySize, then @fitted(header as fitted) before the
// transfer (a non-zero result stops the request), then process(2).
template <typename Fitted>
QX_U8 inter_SendFittedRequest(AdapterData* adapter, void* request, QX_U32 recordSize, const QX_U8* cdb,
                              Fitted fitted) {
  AdapterDataPackage* package = adapter->m_dataPackage;
  const QX_U32 length =
      static_cast<QX_U32>(sizeof(RequestHeader)) + recordSize * inter_ReadHeader(request).numRequested;
  DataRequest r;
  package->addData(r, request, length, cdb);
  if (QX_U8 status = package->checkMemorySize(r, recordSize); status != 0) return status;
  if (QX_U8 status = fitted(inter_ReadHeader(request)); status != 0) return status;
  return package->process(r, 2);
}

// One disk's record by ID: the extended list first, the basic list when that
// fails. @request is cleared and filled as a by-ID request. The library's own
// lookups never use the locate LED, so its enclosure pages are not read.
QX_U8 inter_GetHDInfoById(QX_U8 adapterId, QX_U16 hdId, HD_Info_Request* request);

// While one lives on a thread, the disk lists' map step leaves LocateLEDStatus
// as the adapter gave it (bits 1 and 2 cleared) and reads no enclosure page:
// for the library's own reads of disks, which never use the LED.
class WithoutLocateLed {
 public:
  WithoutLocateLed();
  ~WithoutLocateLed();
  WithoutLocateLed(const WithoutLocateLed&) = delete;
  WithoutLocateLed& operator=(const WithoutLocateLed&) = delete;
};

// Normalises the first numReturned disk records of @request (see QX_PD_GetHDInfo).
void map_PD_GetHDInfo(QX_U8 AdapterID, void* request);

// Hook of the enclosure family (enc.cpp): the locate LED of a disk from its
// enclosure's status page; a failed read leaves the adapter's value. Runs under
// the adapter's enclosure lock.
void inner_setLocateLEDStatus(QX_U8 AdapterID, QX_U16 logicID, HD_Info& info);
// Hook of the AES family: the AES state of adapter port @port; non-zero when unknown.
QX_U8 inter_GetPortAesState(QX_U8 AdapterID, QX_U8 port, QX_U8& aesEnable);

// Hook of the disk settings: a write cache change the adapter accepted. Null until the settings set it.
using PDSettingChange = void (*)(QX_U8 AdapterID, QX_U16 hdId, QX_U8 WriteCacheOn, QX_U8 DriveSpeed);
PDSettingChange& inter_PDSettingChangeHook();

// Host-side checks of the state changes: a spare to free (1 unless disk @HD_ID is listed as a spare),
// an activity control (153 unless 2, 3, 4 or 7).
QX_U8 check_PD_Spare2FreeHD(QX_U8 adapterId, QX_U16 HD_ID);
QX_U8 check_PD_BGAControl(QX_U8 Actions);

// Normalisations of one record, in place.
void inter_MapBlockInfo(QX_U8 adapterId, BLOCK_INFO& blockInfo);
void inter_MapLDInfo(QX_U8 AdapterID, LD_Info& info);
void inter_MapLDStatus(QX_U8 AdapterID, LD_STATUS& status, const LD_Info& info);
void inter_MapLDConfig(QX_U8 AdapterID, LD_Config& config);

// 64-bit values of the packed QX_U64 halves.
inline QX_U64 inter_ToU64(unsigned long long v) {
  return QX_U64{static_cast<QX_U32>(v), static_cast<QX_U32>(v >> 32)};
}
inline unsigned long long inter_FromU64(const QX_U64& v) {
  return static_cast<unsigned long long>(v.high) << 32 | v.low;
}
// Blocks of @blockSize bytes to KiB, in 64 bits.
inline unsigned long long inter_BlocksToKiB(unsigned long long blocks, QX_U32 blockSize) {
  return (blocks * blockSize) >> 10;
}

}  // namespace qx
