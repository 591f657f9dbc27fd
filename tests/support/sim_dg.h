// A disk group in the emulator's storage model under an ID a test chooses, made by the firmware's own
// creation and then given that ID, so tests can show byte order and legacy IDs on a DG that exists.
#pragma once

#include <qxapi/dg.h>
#include <qxapi/vd.h>

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <qxsim/dg.h>
#include <qxsim/storage.h>

namespace qxtest {

// A RAID 1 DG named "spares" over the free disks @members, with ID @id; throws when the firmware refuses.
inline void addDg(qxsim::Storage& storage, uint16_t id, std::vector<uint16_t> members) {
  CreateOrModify_DG_Param p;
  std::memset(&p, 0, sizeof p);
  p.DGID = 0xFFFF;
  std::memcpy(p.Name, "spares", 6);
  p.RaidMode = QX_RAID_1;
  p.StripeBlockSize = 128;
  p.BlockSize = 512;
  p.PDCount = static_cast<QX_U8>(members.size());
  std::memcpy(p.PDIDs, members.data(), members.size() * 2);
  if (qxsim::createOrModifyDg(storage, p, false) != 0) throw std::runtime_error("DG refused");
  const uint16_t made = p.DGID;
  if (made == id) return;
  storage.edit([&](qxsim::Storage::Objects& o) {
    if (o.dgs.count(id)) throw std::runtime_error("DG ID taken");
    qxsim::Dg g = std::move(o.dgs.at(made));
    o.dgs.erase(made);
    g.id = id;
    for (auto& [bid, b] : o.blocks)
      if (b.dgId == made) b.dgId = id;
    o.dgs.emplace(id, std::move(g));
  });
}

}  // namespace qxtest
