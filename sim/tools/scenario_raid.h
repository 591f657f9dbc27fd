// Scenario keys of the RAID engine: an adapter's "raid" object.
//
//   "raid": {
//     "rates": {"fastInit": 10000, "foregroundInit": 2000, "backgroundInit": 1000, "check": 1000,
//               "fix": 500, "rebuild": 500, "migration": 250},
//     "foreignVirtualDisks": [{"id": 0, "level": "raid5", "disks": [4, 5, 6], "memberSectors": 100000,
//                              "stripeBlocks": 128, "parityDisks": 0, "name": "away"}],
//     "failedMembers": [2]
//   }
//
// Rates are thousandths of a percent per second of the emulator's clock.
// A foreign VD's disks must have the role "foreign"; F1 2D imports it by its
// id. Failed members fail after the storage is built, as a failing disk
// would: their VDs degrade and take a spare if one fits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qxsim/storage.h"

namespace qxsim::tools {

struct RaidScenario {
  RaidSettings settings;
  std::vector<uint16_t> failedMembers;
};

// Reads @adapter's "raid" key, if any (@at names the adapter's place).
RaidScenario readRaidScenario(const nlohmann::json& adapter, const std::string& at);
// Applies it to the built storage; a disk that does not fit the keys throws ScenarioError.
void applyRaidScenario(Storage& storage, const RaidScenario& raid, const std::string& at);

}  // namespace qxsim::tools
