#include "sandbox.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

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

// Copy-on-write: the command may write what it likes, the machine's files stay as they are. The top of the
// overlay takes its mode and owner from the upper directory: they are the machine's, so a program meets
// /tmp and /etc as another user of the machine would (sticky and open to all, or the root's alone).
bool overlay(const std::string& target, const std::string& work) {
  makeDirectory(work);
  makeDirectory(work + "/upper");
  makeDirectory(work + "/work");
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    // Without a mapping for the owner (a user namespace) the owner stays the run's; the mode still holds.
    (void)!::chown((work + "/upper").c_str(), st.st_uid, st.st_gid);
    if (::chmod((work + "/upper").c_str(), st.st_mode & 07777) != 0)
      throw std::runtime_error(failure("cannot give " + work + "/upper the mode of " + target));
  }
  const std::string options = "lowerdir=" + target + ",upperdir=" + work + "/upper,workdir=" + work + "/work";
  return ::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == 0;
}

// Where run directories live: a short path keeps umockdev's socket paths below 108 bytes.
std::string runParent() { return isDirectory("/var/tmp") ? "/var/tmp" : "/run"; }

constexpr std::string_view kPrefix = "qxsim.";
constexpr const char* kOwnerFile = "owner";

// The pid a run directory's owner file names, or 0.
pid_t ownerOf(const std::string& dir) {
  std::ifstream in(dir + "/" + kOwnerFile);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

// True when @dir holds its owner file and nothing else, as a run leaves it.
bool onlyOwner(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool only = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != ".." && name != kOwnerFile) only = false;
  }
  ::closedir(d);
  return only;
}

}  // namespace

void removeStaleRuns(const std::string& parent) {
  DIR* d = ::opendir(parent.c_str());
  if (!d) return;
  const uid_t uid = ::geteuid();
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // mkdtemp's names only: the prefix and six characters.
    if (name.size() != kPrefix.size() + 6 || name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    const std::string dir = parent + "/" + name;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
    const pid_t owner = ownerOf(dir);
    // A live process, or a pid reused by one, keeps its directory.
    if (owner == 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    if (!onlyOwner(dir)) continue;  // not as a run leaves it: not ours to judge
    ::unlink((dir + "/" + kOwnerFile).c_str());
    ::rmdir(dir.c_str());
  }
  ::closedir(d);
}

Sandbox::Sandbox() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const std::string parent = runParent();
  // Runs killed before they could clean up; seen before the namespace hides other users' owners.
  removeStaleRuns(parent);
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

  std::string pattern = parent + "/" + std::string(kPrefix) + "XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error(failure("cannot create a directory in " + parent));
  base_ = pattern;
  try {
    // Under the private tmpfs, so the machine's namespace sees whose run this is.
    const std::string owner = base_ + "/" + kOwnerFile;
    std::ofstream(owner) << ::getpid() << "\n";
    if (ownerOf(base_) != ::getpid()) throw std::runtime_error(failure("cannot write " + owner));
    mountTmpfs(base_, "mode=0700");
    if (isDirectory("/etc/vorlinx")) {
      if (!overlay("/etc/vorlinx", base_ + "/.vorlinx")) mountTmpfs("/etc/vorlinx", "mode=0755");
    } else if (overlay("/etc", base_ + "/.etc")) {
      etcOverlaid_ = true;
    } else {
      throw std::runtime_error(
          failure("cannot lay a copy-on-write /etc (needed for a private /etc/vorlinx)"));
    }
    // Copy-on-write too, so a program (or a build tree) that lives under /tmp stays visible.
    if (!overlay("/tmp", base_ + "/.tmp")) mountTmpfs("/tmp", "mode=1777");
    if (isDirectory("/dev/shm")) mountTmpfs("/dev/shm", "mode=1777");
  } catch (...) {
    remove();
    throw;
  }
}

namespace {

void writeText(const std::string& path, const std::string& text, mode_t mode) {
  ::unlink(path.c_str());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error(failure("cannot write " + path));
  }
  if (::chmod(path.c_str(), mode) != 0)
    throw std::runtime_error(failure("cannot make " + path + " executable"));
}

// Removes @path (a file or a link, the machine's included: the overlay keeps a whiteout).
void removeName(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error(failure("cannot remove " + path));
}

// Puts @text over the existing file @target by a bind mount of a copy kept in @copy.
bool bindText(const std::string& target, const std::string& copy, const std::string& text, mode_t mode) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  writeText(copy, text, mode);
  return ::mount(copy.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

void warn(const std::string& what) { std::fprintf(stderr, "qxsim: %s\n", what.c_str()); }

}  // namespace

void Sandbox::presentHost(const std::optional<std::string>& mountTable,
                          const std::vector<std::pair<std::string, std::string>>& tools) {
  // /etc/mtab is usually a link into /proc: only a copy-on-write /etc can put a file in its place.
  if (!etcOverlaid_ && overlay("/etc", base_ + "/.etc")) etcOverlaid_ = true;
  if (etcOverlaid_) {
    removeName("/etc/mtab");
    if (mountTable) writeText("/etc/mtab", *mountTable, 0644);
  } else if (!bindText("/etc/mtab", base_ + "/.mtab", mountTable.value_or(""), 0644)) {
    // The machine's table names a root the testbed's /sys does not hold: the library cannot tell, as it
    // should.
    warn(failure("cannot lay the host's /etc/mtab") + "; programs see the machine's mount table");
  }

  // The directories the library and the tools' users look in; /sbin is often a link to /usr/sbin.
  std::vector<std::string> dirs;
  for (const char* dir : {"/usr/sbin", "/sbin"}) {
    char real[PATH_MAX];
    if (!::realpath(dir, real) || !isDirectory(real)) continue;
    bool seen = false;
    for (const auto& d : dirs) seen = seen || d == real;
    if (!seen) dirs.push_back(real);
  }
  for (size_t i = 0; i < dirs.size(); ++i) {
    const bool own = overlay(dirs[i], base_ + "/.sbin" + std::to_string(i));
    for (const auto& [name, text] : tools) {
      const std::string path = dirs[i] + "/" + name;
      if (own) {
        if (text.empty())
          removeName(path);
        else
          writeText(path, text, 0755);
        continue;
      }
      // Without a copy-on-write directory only the machine's own tools can be covered; 127: cannot run.
      const std::string stand = text.empty() ? std::string("#!/bin/sh\nexit 127\n") : text;
      if (bindText(path, base_ + "/.tool" + std::to_string(i) + name, stand, 0755)) continue;
      if (!text.empty()) warn(failure("cannot lay " + path) + "; programs do not find it");
    }
  }
}

Sandbox::~Sandbox() { remove(); }

void Sandbox::remove() {
  // The private mounts die with the namespace; the directory and its owner file are all the machine keeps.
  ::umount2(base_.c_str(), MNT_DETACH);
  ::unlink((base_ + "/" + kOwnerFile).c_str());
  ::rmdir(base_.c_str());
}

}  // namespace qxsim::tools
