// A scenario: the machine qxsim run emulates, read from a JSON file.
//
//   {
//     "name": "two adapters",
//     "adapters": [
//       {"node": "character", "major": 250, "nodePath": "/dev/qx1",
//        "info": {"model": "QX-7380-8i", "serial": "QX7380A0000001", "firmwareVersion": "5.0.2.7"}},
//       {"node": "atapi", "sg": 1, "inquiry": {"vendor": "Vorlinx ", "product": "K7xx Config"}}
//     ],
//     "scsiDevices": [{"vendor": "ATA", "model": "ST1000", "sg": 2}]
//   }
//
// Every key is checked: a misspelt field is an error naming its place, so a
// scenario never silently describes a different machine. The keys later
// emulator families fill ("disks", "virtualDisks", "enclosures", "events")
// are reserved and must be empty until they exist.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qxsim/description.h>
#include <qxsim/machine.h>

namespace qxsim::tools {

class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AdapterSpec {
  NodeKind kind = NodeKind::Character;
  AdapterDescription description;
};

struct ScsiDeviceSpec {
  std::string vendor;
  std::string model;
  std::optional<unsigned> sgIndex;
};

struct Scenario {
  std::string name;
  std::vector<AdapterSpec> adapters;
  std::vector<ScsiDeviceSpec> scsiDevices;
};

// Throws ScenarioError ("adapters[1].info.portCount: ...") on any fault.
Scenario parseScenario(const std::string& json);
Scenario loadScenario(const std::string& path);
// A RAID adapter on the driver's character device and an ATAPI-style controller.
Scenario defaultScenario();
// The default scenario as JSON text, a starting point for one's own.
std::string defaultScenarioJson();

// Character adapters get /dev/qx1.. nodes in the testbed: the library's own
// mknod would not reach it. Throws ScenarioError when the four names run out.
void assignCharacterNodes(Scenario& scenario);
void populate(Machine& machine, const Scenario& scenario);

}  // namespace qxsim::tools
