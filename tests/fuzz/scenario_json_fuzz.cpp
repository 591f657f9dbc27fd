// The scenario files of qxsim run: the strict JSON reader, the scenario
// reader over what it gives, and the machine a scenario builds.
//
// Input: the scenario text.
// Checks: a text the strict reader takes is JSON that a lenient reader reads
// to the same value (so the strict reader refuses, never changes), with a
// position for the whole text; the scenario reader fails only with a
// ScenarioError, never another exception; a scenario it takes builds its
// machine without a fault, with its adapters and plain SCSI devices.
#include <string>

#include <nlohmann/json.hpp>

#include "scenario.h"
#include "scenario_json.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const qxsim::tools::PositionedJson read = qxsim::tools::readStrictJson(text);
    const nlohmann::json lenient = nlohmann::json::parse(text, nullptr, false);
    QX_FUZZ_CHECK(!lenient.is_discarded() && lenient == read.value);
    QX_FUZZ_CHECK(read.positions.count("") == 1);
    (void)read.positionOf("adapters[0].disks[1].id");
  } catch (const qxsim::tools::JsonSyntaxError&) {
  }
  qxsim::tools::Scenario scenario;
  try {
    scenario = qxsim::tools::parseScenario(text, "fuzz.json");
  } catch (const qxsim::tools::ScenarioError&) {
    return 0;
  }
  qxsim::Machine machine;
  qxsim::tools::populate(machine, scenario);
  QX_FUZZ_CHECK(machine.adapterCount() == scenario.adapters.size());
  return 0;
}
