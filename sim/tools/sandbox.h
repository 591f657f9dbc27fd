// The private world qxsim run gives its command: its own mount and IPC
// namespaces (with a user namespace when not root), a private /tmp and
// /dev/shm (where POSIX semaphores live), a copy-on-write /etc (so the
// settings file under /etc/vorlinx stays private), and a private tmpfs on a
// short path for the umockdev testbed, outside the private /tmp.
#pragma once

#include <stdexcept>
#include <string>

namespace qxsim::tools {

// The machine offers no private namespace (no root, no user namespaces).
class SandboxUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Sandbox {
 public:
  // Must run before any thread exists. Throws SandboxUnavailable, or
  // std::runtime_error when a mount fails.
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Where the testbed goes (its TMPDIR).
  const std::string& testbedBase() const { return base_; }

 private:
  std::string base_;
};

}  // namespace qxsim::tools
