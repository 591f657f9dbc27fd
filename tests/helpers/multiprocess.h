// Helpers for tests that run several processes: forked children that never
// return into the test framework, pipes to step them, and the check that a
// test left nothing of its IPC prefix behind.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/emulated_platform.h"

namespace qxtest {

// A one-way channel between processes; each message is one byte.
class Channel {
 public:
  Channel() {
    if (::pipe(fd_) != 0) fd_[0] = fd_[1] = -1;
  }
  ~Channel() {
    for (int fd : fd_)
      if (fd >= 0) ::close(fd);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void put(unsigned char byte = 1) const {
    while (::write(fd_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  // The next byte, or -1 when none came within @timeoutMs (a stuck peer must fail the test, not hang it).
  int get(int timeoutMs = 20000) const {
    struct pollfd p {
      fd_[0], POLLIN, 0
    };
    int rc;
    while ((rc = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (rc <= 0) return -1;
    unsigned char byte = 0;
    return ::read(fd_[0], &byte, 1) == 1 ? byte : -1;
  }

 private:
  int fd_[2];
};

// A forked process running @body; its exit status is what @body returns.
// The child leaves with _exit, so it never runs the parent's test code,
// destructors or output buffers.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int rc = 1;
      try {
        rc = body();
      } catch (...) {
        rc = 99;
      }
      ::_exit(rc);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Exit status, or 128 + signal number.
  int wait() {
    if (reaped_) return status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  void kill(int sig = SIGKILL) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// A test platform with a /tmp (where shared-memory key files live) that the
// test destroys itself, so it can check what is left afterwards.
class IpcSandbox {
 public:
  IpcSandbox() : platform_(std::make_unique<qx::os::EmulatedPlatform>()) {
    platform_->makeDirectories("/tmp");
    installed_.emplace(*platform_);
  }
  qx::os::EmulatedPlatform& platform() { return *platform_; }

  // Call after every process has finalised. Segments must be gone through
  // the library itself; then the platform is torn down and nothing of its
  // prefix may remain: no segment, lock file, key file or root.
  ::testing::AssertionResult finishClean() {
    std::vector<key_t> segments = platform_->liveSegmentKeys();
    std::string prefix = platform_->ipcPrefix();
    std::string root = platform_->root();
    installed_.reset();
    platform_.reset();
    if (!segments.empty()) return ::testing::AssertionFailure() << segments.size() << " segment(s) left";
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0 || name.rfind("sem." + prefix, 0) == 0)
        return ::testing::AssertionFailure() << "IPC object left: " << entry.path();
    }
    if (std::filesystem::exists(root)) return ::testing::AssertionFailure() << "root left: " << root;
    return ::testing::AssertionSuccess();
  }

 private:
  std::unique_ptr<qx::os::EmulatedPlatform> platform_;
  std::optional<qx::os::ScopedPlatform> installed_;
};

// Waits (without asserting on time) until @done holds; false after a generous limit.
template <typename F>
bool eventually(F done, int limitMs = 20000) {
  for (int i = 0; i < limitMs; ++i) {
    if (done()) return true;
    ::usleep(1000);
  }
  return done();
}

}  // namespace qxtest
