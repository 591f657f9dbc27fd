// The umockdev side of qxsim run: a testbed that shows the machine's nodes
// (/proc/devices, sysfs, /dev/sgN, /dev/qxN) to programs started with the
// preload library, and serves their ioctls from the Machine.
#pragma once

#include <memory>
#include <string>

#include <qxsim/host.h>
#include <qxsim/machine.h>

namespace qxsim::tools {

// The testbed's sentinel, read by tests to tell a missing preload library
// (the program sees the real /sys) from an empty machine.
inline constexpr const char* kSentinelPath = "/sys/qxsim/testbed";

class Testbed {
 public:
  // Creates the testbed in $TMPDIR and sets UMOCKDEV_DIR for children.
  // @host (kept by the caller, may be null) adds the host's block devices:
  // /sys/block, /sys/dev/block and /dev nodes whose ioctls @host answers.
  // Throws std::runtime_error when umockdev refuses.
  explicit Testbed(Machine& machine, const HostView* host = nullptr);
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  std::string root() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qxsim::tools
