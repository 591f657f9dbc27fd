// The firmware side of list commands, shared by every family that lists
// records (disks, VDs, DGs, blocks, ...).
//
// Paged form (CDB byte 15 = 1 on an adapter with a transfer limit): the
// buffer begins with a RequestHeader; requestType 1 lists from position
// startingIndexOrId, requestType 2 answers the one record with that ID; the
// firmware fills numReturned and nextStartingIndex (0xFFFF at the end).
// Fixed-record form (any other request): the buffer is the entry area only;
// CDB byte 2 = 0xFF lists from the start, any other value names one ID.
// Only the records of the answer are rendered.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qxsim/adapter.h"

namespace qxsim {

// A list the firmware answers from: records by position, each under an ID.
class ListSource {
 public:
  virtual ~ListSource() = default;
  virtual size_t size() const = 0;
  virtual std::optional<size_t> positionOf(uint16_t id) const = 0;
  // Writes the record at @position into @slot, recordSize bytes already zeroed.
  virtual void render(size_t position, uint8_t* slot, size_t recordSize) const = 0;
};

struct ListRecord {
  uint16_t id = 0;
  std::vector<uint8_t> bytes;  // recordSize bytes (shorter ones are zero-padded)
};

// Answers @command from @records; returns the firmware status.
uint8_t answerList(const Adapter& adapter, Command& command, size_t recordSize, const ListSource& records);
uint8_t answerList(const Adapter& adapter, Command& command, size_t recordSize,
                   const std::vector<ListRecord>& records);

}  // namespace qxsim
