#include "qxsim/list_command.h"

#include <qxapi/request.h>

#include <algorithm>
#include <cstring>

namespace qxsim {

namespace {
constexpr uint32_t kHeader = sizeof(RequestHeader);

void putRecord(uint8_t* slot, size_t recordSize, const ListRecord& record) {
  std::memset(slot, 0, recordSize);
  std::memcpy(slot, record.bytes.data(), std::min(recordSize, record.bytes.size()));
}

const ListRecord* findId(const std::vector<ListRecord>& records, uint16_t id) {
  auto r = std::find_if(records.begin(), records.end(), [&](const ListRecord& x) { return x.id == id; });
  return r == records.end() ? nullptr : &*r;
}

uint8_t answerPaged(uint32_t limit, Command& c, size_t recordSize, const std::vector<ListRecord>& records) {
  if (c.length > limit) return kStatusTransferTooLarge;
  if (c.length < kHeader) return kStatusInvalidRequest;
  RequestHeader h;
  std::memcpy(&h, c.data, sizeof h);
  uint8_t* entries = c.data + kHeader;
  const size_t room = (c.length - kHeader) / recordSize;
  h.numReturned = 0;
  h.nextStartingIndex = QX_NO_MORE_ENTRIES;
  uint8_t status = kStatusSuccess;
  if (h.numRequested == 0) {
    status = kStatusInvalidRequest;
  } else if (h.requestType == QX_REQUEST_LIST) {
    const size_t start = h.startingIndexOrId;
    const size_t left = start < records.size() ? records.size() - start : 0;
    const size_t n = std::min({static_cast<size_t>(h.numRequested), room, left});
    for (size_t i = 0; i < n; ++i) putRecord(entries + i * recordSize, recordSize, records[start + i]);
    h.numReturned = static_cast<QX_U16>(n);
    if (start + n < records.size()) h.nextStartingIndex = static_cast<QX_U16>(start + n);
  } else if (h.requestType == QX_REQUEST_BY_ID) {
    const ListRecord* r = findId(records, h.startingIndexOrId);
    if (h.numRequested != 1 || room < 1) {
      status = kStatusInvalidRequest;
    } else if (!r) {
      status = kStatusNoSuchEntry;
    } else {
      putRecord(entries, recordSize, *r);
      h.numReturned = 1;
    }
  } else {
    status = kStatusInvalidRequest;
  }
  std::memcpy(c.data, &h, sizeof h);
  return status;
}

uint8_t answerFixed(Command& c, size_t recordSize, const std::vector<ListRecord>& records) {
  const size_t room = c.length / recordSize;
  // Slots past the answer keep what the host put there: it marks them unfilled.
  if (c.cdb[2] == 0xFF) {
    const size_t n = std::min(room, records.size());
    for (size_t i = 0; i < n; ++i) putRecord(c.data + i * recordSize, recordSize, records[i]);
    return kStatusSuccess;
  }
  const ListRecord* r = findId(records, c.cdb[2]);
  if (!r) return kStatusNoSuchEntry;
  if (room < 1) return kStatusInvalidRequest;
  putRecord(c.data, recordSize, *r);
  return kStatusSuccess;
}
}  // namespace

uint8_t answerList(const Adapter& adapter, Command& command, size_t recordSize,
                   const std::vector<ListRecord>& records) {
  if (recordSize == 0) return kStatusInvalidRequest;
  const uint32_t limit = adapter.transferLimit();
  // Firmware without a transfer limit knows no request headers.
  if (limit != 0 && command.paged()) return answerPaged(limit, command, recordSize, records);
  return answerFixed(command, recordSize, records);
}

}  // namespace qxsim
