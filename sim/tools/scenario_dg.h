// Scenario keys of the disk groups: an adapter's "diskGroups" list.
//
//   "diskGroups": [
//     {"level": "raid5", "disks": [4, 5, 6, 7], "sectors": 3000000, "stripeBlocks": 128, "parityDisks": 0,
//      "name": "archive", "writeCache": true, "spares": [8],
//      "virtualDisks": [{"sectors": 1000000, "slot": 0, "name": "photos", "cacheMode": 1}, {"name": "rest"}]}
//   ]
//
// Sizes are sectors of the members: "sectors" is the DG's space (left out:
// all its disks hold), a VD's its size (left out: the largest free part).
// DGs take the lowest free IDs in the order listed, their VDs the lowest
// free VD IDs; "spares" become dedicated spares of the DG. The firmware
// builds them as its commands would, after the disks, blocks and VDs and
// before failed members fail; a refusal names the entry and the status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qxsim/storage.h"

namespace qxsim::tools {

struct DgVdLayout {
  uint64_t sectors = 0;
  uint8_t slot = 255;  // the first free
  std::string name;
  uint8_t cacheMode = 0x01;
};

struct DgLayout {
  uint8_t raidMode = 0x05;
  std::vector<uint16_t> disks;
  uint64_t sectors = 0;
  uint16_t stripeBlocks = 128;
  uint8_t parityDisks = 0;
  std::string name;
  bool writeCache = true;
  std::vector<uint16_t> spares;
  std::vector<DgVdLayout> virtualDisks;
};

// Reads @adapter's "diskGroups" key, if any (@at names the adapter's place).
std::vector<DgLayout> readDgScenario(const nlohmann::json& adapter, const std::string& at);
// Builds them on the adapter's storage; a refused one throws ScenarioError.
void applyDgScenario(Storage& storage, const std::vector<DgLayout>& groups, uint16_t maxVds,
                     const std::string& at);

}  // namespace qxsim::tools
