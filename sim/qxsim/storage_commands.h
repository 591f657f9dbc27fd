// Helpers of the disk, block and VD command families (family_pd.cpp,
// family_block.cpp, family_vd.cpp), which answer from one View of the
// adapter's Storage and render only the records an answer carries.
#pragma once

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "qxsim/adapter.h"
#include "qxsim/list_command.h"

namespace qxsim {

// The records of objects in ID order (@ids, sorted), each rendered by @render(id) when asked for.
template <typename Record, typename Render>
class IdList : public ListSource {
 public:
  IdList(const std::vector<uint16_t>& ids, Render render) : ids_(ids), render_(std::move(render)) {}
  size_t size() const override { return ids_.size(); }
  std::optional<size_t> positionOf(uint16_t id) const override {
    auto i = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (i == ids_.end() || *i != id) return std::nullopt;
    return static_cast<size_t>(i - ids_.begin());
  }
  void render(size_t position, uint8_t* slot, size_t recordSize) const override {
    const Record r = render_(ids_[position]);
    std::memcpy(slot, &r, std::min(recordSize, sizeof r));
  }

 private:
  const std::vector<uint16_t>& ids_;
  Render render_;
};

// Answers a list command with the records @render gives the objects @ids.
template <typename Record, typename Render>
uint8_t answerRecords(const Adapter& adapter, Command& c, const std::vector<uint16_t>& ids, Render render) {
  return answerList(adapter, c, sizeof(Record), IdList<Record, Render>(ids, std::move(render)));
}

// The 16-bit ID in CDB bytes 2-3, low byte first.
inline uint16_t cdbId(const Command& c) { return static_cast<uint16_t>(c.cdb[2] | c.cdb[3] << 8); }

}  // namespace qxsim
