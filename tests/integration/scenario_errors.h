// The scenario reader's refusal of @json as its message, or "(accepted)".
#pragma once

#include <string>

#include "scenario.h"

namespace qxtest {

inline std::string errorOf(const std::string& json) {
  try {
    qxsim::tools::parseScenario(json);
  } catch (const qxsim::tools::ScenarioError& e) {
    return e.what();
  }
  return "(accepted)";
}

}  // namespace qxtest
