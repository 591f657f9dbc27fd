#include "sandbox.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace qxsim::tools {

namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

void writeProc(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) throw SandboxUnavailable("cannot write " + path);
}

bool isDirectory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void mountTmpfs(const std::string& where, const char* options) {
  if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0)
    throw std::runtime_error(failure("cannot mount a private tmpfs on " + where));
}

void makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error(failure("cannot create " + path));
}

// Copy-on-write: the command may write what it likes, the machine's files stay as they are.
bool overlay(const std::string& target, const std::string& work) {
  makeDirectory(work);
  makeDirectory(work + "/upper");
  makeDirectory(work + "/work");
  const std::string options = "lowerdir=" + target + ",upperdir=" + work + "/upper,workdir=" + work + "/work";
  return ::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == 0;
}

}  // namespace

Sandbox::Sandbox() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0)
      throw SandboxUnavailable(failure("no private mount and IPC namespace"));
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) != 0)
      throw SandboxUnavailable(failure("no user namespace (not root)"));
    writeProc("/proc/self/setgroups", "deny");
    writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // Nothing mounted from here on reaches the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw SandboxUnavailable(failure("cannot make the mounts private"));

  // A short path keeps umockdev's socket paths below 108 bytes.
  const char* parent = isDirectory("/var/tmp") ? "/var/tmp" : "/run";
  std::string pattern = std::string(parent) + "/qxsim.XXXXXX";
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error(failure("cannot create a directory in " + std::string(parent)));
  base_ = pattern;
  try {
    mountTmpfs(base_, "mode=0700");
    if (isDirectory("/etc/vorlinx")) {
      if (!overlay("/etc/vorlinx", base_ + "/.vorlinx")) mountTmpfs("/etc/vorlinx", "mode=0755");
    } else if (!overlay("/etc", base_ + "/.etc")) {
      throw std::runtime_error(
          failure("cannot lay a copy-on-write /etc (needed for a private /etc/vorlinx)"));
    }
    // Copy-on-write too, so a program (or a build tree) that lives under /tmp stays visible.
    if (!overlay("/tmp", base_ + "/.tmp")) mountTmpfs("/tmp", "mode=1777");
    if (isDirectory("/dev/shm")) mountTmpfs("/dev/shm", "mode=1777");
  } catch (...) {
    ::umount2(base_.c_str(), MNT_DETACH);
    ::rmdir(base_.c_str());
    throw;
  }
}

Sandbox::~Sandbox() {
  // The private mounts die with the namespace; the empty directory is all the machine keeps, so remove it.
  ::umount2(base_.c_str(), MNT_DETACH);
  ::rmdir(base_.c_str());
}

}  // namespace qxsim::tools
