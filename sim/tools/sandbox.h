// The private world qxsim run gives its command: its own mount and IPC
// namespaces (with a user namespace when not root), a private /tmp and
// /dev/shm (where the named locks live), a copy-on-write /etc (so the
// settings file under /etc/vorlinx stays private), and a private tmpfs on a
// short path for the umockdev testbed, outside the private /tmp.
//
// That run directory (/var/tmp/qxsim.XXXXXX) holds an "owner" file with the
// pid of its qxsim, under the tmpfs, so the machine sees whose it is: a run
// killed before it could remove the directory leaves it behind, and the
// next run of the same user removes those whose owner is gone.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

  // The host's view for the command, inside the namespace only: @mountTable
  // becomes /etc/mtab (none: there is no /etc/mtab), and each (name, text)
  // of @tools becomes an executable /usr/sbin/NAME (and /sbin/NAME where
  // /sbin is a directory of its own); an empty text removes the tool. Both
  // through copy-on-write mounts, so the machine's /etc and LVM stay as
  // they are. Throws std::runtime_error when a mount fails.
  void presentHost(const std::optional<std::string>& mountTable,
                   const std::vector<std::pair<std::string, std::string>>& tools);

 private:
  void remove();
  std::string base_;
  bool etcOverlaid_ = false;
};

// Removes the run directories under @parent of this user's runs that ended
// without removing them: those whose owner pid no longer exists.
void removeStaleRuns(const std::string& parent);

}  // namespace qxsim::tools
