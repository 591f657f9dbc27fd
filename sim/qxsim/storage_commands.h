// Helpers of the disk, block and VD command families (family_pd.cpp,
// family_block.cpp, family_vd.cpp), which answer from the adapter's Storage.
#pragma once

#include <cstring>
#include <vector>

#include "qxsim/adapter.h"
#include "qxsim/list_command.h"

namespace qxsim {

// Records of a list, each under the ID @idOf gives it.
template <typename Record, typename IdOf>
std::vector<ListRecord> listOf(const std::vector<Record>& records, IdOf idOf) {
  std::vector<ListRecord> out;
  out.reserve(records.size());
  for (const Record& r : records) {
    ListRecord l;
    l.id = idOf(r);
    l.bytes.resize(sizeof(Record));
    std::memcpy(l.bytes.data(), &r, sizeof(Record));
    out.push_back(std::move(l));
  }
  return out;
}

// Answers a list command from @records.
template <typename Record, typename IdOf>
uint8_t answerRecords(const Adapter& adapter, Command& c, const std::vector<Record>& records, IdOf idOf) {
  return answerList(adapter, c, sizeof(Record), listOf(records, idOf));
}

// The 16-bit ID in CDB bytes 2-3, low byte first.
inline uint16_t cdbId(const Command& c) { return static_cast<uint16_t>(c.cdb[2] | c.cdb[3] << 8); }

}  // namespace qxsim
