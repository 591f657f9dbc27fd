/*
 * Answers list commands by copying fixed-size records from a ListSource into the command's buffer.
 * An adapter with a transfer limit answers paged commands with a request header followed by
 * records, and the header's next index lets the host continue. Other commands get bare records,
 * chosen by one byte of the CDB. The overload for plain record vectors wraps them and takes the
 * same path.
 */
#include "qxsim/list_command.h"

#include <qxapi/request.h>

#include <algorithm>
#include <cstring>

namespace qxsim {

namespace {
constexpr uint32_t kHeader = sizeof(RequestHeader);

// Only refers to the vector, which must outlive it; answerList() makes it as a temporary that
// lasts for the one call.
class RecordVector : public ListSource {
 public:
  explicit RecordVector(const std::vector<ListRecord>& records) : records_(records) {}
  size_t size() const override { return records_.size(); }
  std::optional<size_t> positionOf(uint16_t id) const override {
    auto r = std::find_if(records_.begin(), records_.end(), [&](const ListRecord& x) { return x.id == id; });
    if (r == records_.end()) return std::nullopt;
    return static_cast<size_t>(r - records_.begin());
  }
  void render(size_t position, uint8_t* slot, size_t recordSize) const override {
    const auto& bytes = records_[position].bytes;
    // The slot was zeroed by putRecord(), so a short record ends in zeros, and a long one is cut
    // to the slot.
    std::memcpy(slot, bytes.data(), std::min(recordSize, bytes.size()));
  }

 private:
  const std::vector<ListRecord>& records_;
};

void putRecord(uint8_t* slot, size_t recordSize, const ListSource& records, size_t position) {
  std::memset(slot, 0, recordSize);
  records.render(position, slot, recordSize);
}

uint8_t answerPaged(uint32_t limit, Command& c, size_t recordSize, const ListSource& records) {
  // These two refusals leave the buffer untouched. Later ones write the header back with no
  // records and no next index.
  if (c.length > limit) return kStatusTransferTooLarge;
  if (c.length < kHeader) return kStatusInvalidRequest;
  RequestHeader h;
  std::memcpy(&h, c.data, sizeof h);
  uint8_t* entries = c.data + kHeader;
  const size_t room = (c.length - kHeader) / recordSize;
  h.numReturned = 0;
  h.nextStartingIndex = QX_NO_MORE_ENTRIES;
  uint8_t status = kStatusSuccess;
  const size_t total = records.size();
  if (h.numRequested == 0) {
    status = kStatusInvalidRequest;
  } else if (h.requestType == QX_REQUEST_LIST) {
    const size_t start = h.startingIndexOrId;
    // A start beyond the end leaves nothing to send instead of wrapping below zero; the answer is
    // then a success with no records.
    const size_t left = start < total ? total - start : 0;
    const size_t n = std::min({static_cast<size_t>(h.numRequested), room, left});
    for (size_t i = 0; i < n; ++i) putRecord(entries + i * recordSize, recordSize, records, start + i);
    h.numReturned = static_cast<QX_U16>(n);
    // With 10 records, a start of 4, 8 requested and room for 3, records 4 to 6 are sent and the
    // next index is 7.
    if (start + n < total) h.nextStartingIndex = static_cast<QX_U16>(start + n);
  } else if (h.requestType == QX_REQUEST_BY_ID) {
    const std::optional<size_t> at = records.positionOf(h.startingIndexOrId);
    // The request's form is judged before the lookup result, so a malformed request for an unknown
    // id is reported as invalid.
    if (h.numRequested != 1 || room < 1) {
      status = kStatusInvalidRequest;
    } else if (!at) {
      status = kStatusNoSuchEntry;
    } else {
      putRecord(entries, recordSize, records, *at);
      h.numReturned = 1;
    }
  } else {
    status = kStatusInvalidRequest;
  }
  std::memcpy(c.data, &h, sizeof h);
  return status;
}

uint8_t answerFixed(Command& c, size_t recordSize, const ListSource& records) {
  const size_t room = c.length / recordSize;
  // Slots past the answer keep what the host put there: it marks them unfilled.
  if (c.cdb[2] == 0xFF) {
    // When the buffer is too small the list is cut without an error, as this form has no header to
    // announce the rest.
    const size_t n = std::min(room, records.size());
    for (size_t i = 0; i < n; ++i) putRecord(c.data + i * recordSize, recordSize, records, i);
    return kStatusSuccess;
  }
  // The id is a single byte and 0xFF already means the whole list, so only ids 0 to 254 can be
  // asked for singly.
  const std::optional<size_t> at = records.positionOf(c.cdb[2]);
  if (!at) return kStatusNoSuchEntry;
  if (room < 1) return kStatusInvalidRequest;
  putRecord(c.data, recordSize, records, *at);
  return kStatusSuccess;
}
}  // namespace

uint8_t answerList(const Adapter& adapter, Command& command, size_t recordSize, const ListSource& records) {
  // Both answer forms divide by the record size, so zero must be refused first.
  if (recordSize == 0) return kStatusInvalidRequest;
  const uint32_t limit = adapter.transferLimit();
  // Firmware without a transfer limit knows no request headers.
  if (limit != 0 && command.paged()) return answerPaged(limit, command, recordSize, records);
  return answerFixed(command, recordSize, records);
}

uint8_t answerList(const Adapter& adapter, Command& command, size_t recordSize,
                   const std::vector<ListRecord>& records) {
  return answerList(adapter, command, recordSize, RecordVector(records));
}

}  // namespace qxsim
