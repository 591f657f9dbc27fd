// qxsim run --state DIR: what survives a power cycle is kept across runs.
//
// DIR holds two files:
//   qxcli.ini      the settings file the library writes under /etc, as the
//                  run last left it (its mode kept); no file: the run had none
//   adapters.json  the configuration of each adapter that keeps its own
//                  settings (AdvancedFeatures bit 0x10), by its place in the
//                  scenario and its serial number:
//                  {"adapters": [{"adapter": 0, "serial": "...", "config": "<hex>"}]}
// At the start of a run the settings file goes into the run's private
// (copy-on-write) /etc and each kept configuration into the adapter of the
// same place and serial number that still keeps its own; at the end both are
// written back to DIR. Adapters whose host keeps their settings forget them
// at every power-on, so nothing of them is kept; nor are disks, blocks and
// VDs, which the scenario describes.
#pragma once

#include <string>

#include <qxsim/machine.h>

namespace qxsim::tools {

class RunState {
 public:
  // Opens DIR (made when missing, mode 0700) while the machine's view of it is still in place: a DIR
  // under /tmp stays the machine's after the run lays its private /tmp. Throws std::runtime_error.
  explicit RunState(const std::string& dir);
  ~RunState();
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // Lays the kept settings file at @settingsPath (with its directories) and the kept configurations
  // into @machine's adapters. Throws std::runtime_error.
  void restore(Machine& machine, const std::string& settingsPath) const;
  // Keeps @settingsPath's file (or its absence) and the configurations of @machine's adapters that
  // keep their own. Throws std::runtime_error.
  void save(Machine& machine, const std::string& settingsPath) const;

  static constexpr const char* kSettingsFile = "qxcli.ini";
  static constexpr const char* kAdaptersFile = "adapters.json";

 private:
  std::string dir_;
  int fd_ = -1;
};

}  // namespace qxsim::tools
