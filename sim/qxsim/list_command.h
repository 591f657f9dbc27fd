// The firmware side of list commands, shared by every family that lists
// records (disks, VDs, DGs, blocks, ...).
//
// Paged form (CDB byte 15 = 1 on an adapter with a transfer limit): the
// buffer begins with a RequestHeader; requestType 1 lists from position
// startingIndexOrId, requestType 2 answers the one record with that ID; the
// firmware fills numReturned and nextStartingIndex (0xFFFF at the end).
// Fixed-record form (any other request): the buffer is the entry area only;
// CDB byte 2 = 0xFF lists from the start, any other value names one ID.
#pragma once

#include <cstdint>
#include <vector>

#include "qxsim/adapter.h"

namespace qxsim {

struct ListRecord {
  uint16_t id = 0;
  std::vector<uint8_t> bytes;  // recordSize bytes (shorter ones are zero-padded)
};

// Answers @command from @records; returns the firmware status.
uint8_t answerList(const Adapter& adapter, Command& command, size_t recordSize,
                   const std::vector<ListRecord>& records);

}  // namespace qxsim
