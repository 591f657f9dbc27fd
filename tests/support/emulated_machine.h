// The fixture every library test uses: an emulated platform with its own
// root, an emulated machine behind its device nodes, and the platform
// installed for the fixture's life.
//
// The machine's nodes are presented on the platform as discovery expects
// them (/proc/devices, sysfs vendor and model, /dev/sgN, pre-existing
// /dev/qxN) and kept up to date: adding a device after construction adds its
// nodes, removing one unlinks them (also a /dev/qxN the library created).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <qxsim/adapter.h>
#include <qxsim/machine.h>

#include "os/emulated_platform.h"
#include "support/emulated_host.h"

namespace qxtest {

class EmulatedMachine {
 public:
  EmulatedMachine();
  ~EmulatedMachine();
  EmulatedMachine(const EmulatedMachine&) = delete;
  EmulatedMachine& operator=(const EmulatedMachine&) = delete;

  qx::os::EmulatedPlatform& platform() { return *platform_; }
  qxsim::Machine& machine() { return *machine_; }
  // The host's own view of its disks; by default the system is on a host disk outside every adapter.
  EmulatedHost& host() { return *host_; }

  qxsim::Adapter& addAdapter(qxsim::NodeKind kind, const qxsim::AdapterDescription& description = {});
  qxsim::Node& addScsiDevice(const std::string& vendor, const std::string& model,
                             std::optional<unsigned> sgIndex = std::nullopt);
  void remove(qxsim::Adapter& adapter);
  void remove(qxsim::Node& node);
  qxsim::Adapter& adapter(size_t index) { return machine_->adapter(index); }

  // Shows the machine's current nodes on the platform (done on every change).
  void present();

 private:
  class Backend;

  std::unique_ptr<qxsim::Machine> machine_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<qx::os::EmulatedPlatform> platform_;
  std::unique_ptr<qx::os::ScopedPlatform> installed_;
  std::unique_ptr<EmulatedHost> host_;

  std::mutex presenting_;
  std::set<std::string> directories_;
  std::map<std::string, dev_t> devices_;
};

}  // namespace qxtest
