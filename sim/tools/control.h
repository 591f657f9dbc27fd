// The control channel of qxsim run: programs inside the run change the
// machine with qxsim ctl while it serves them.
//
// The run listens on a Unix socket in its private run directory (mode 0600)
// and names it to its command in the environment variable kControlVariable,
// which only qxsim ctl reads. A request is its words, each ended by a NUL
// byte, then the end of the client's writing; the answer is "ok" or "error",
// a newline and a text. Requests, as qxsim ctl sends them:
//   power-cycle N            adapter N (its place in the scenario) restarts
//   unplug N|any SERIAL      the disk with that serial number leaves the machine
//   plug N|any SERIAL        the disk unplugged with it comes back
//   raise N COUNT RATE CLASS CODE
//                            adapter N raises COUNT events of CLASS and CODE,
//                            RATE a second (0: at once); P0 numbers them from
//                            0, P1 is COUNT
//   commands N|any [clear]   the commands each adapter answered, by kind
// "any" looks through every adapter in order. The text of a done unplug or
// plug is "adapter N disk ID" (for plug the disk's new ID). Every change is
// one control call of the adapter, under its state lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qxsim/machine.h>

namespace qxsim::tools {

inline constexpr const char* kControlVariable = "QXSIM_CONTROL";

struct ControlAnswer {
  bool ok = false;
  std::string text;
};

// The series of events ctl raise paces, each on a thread of its own; they stop when it goes.
class EventRaisers {
 public:
  EventRaisers() = default;
  ~EventRaisers();
  EventRaisers(const EventRaisers&) = delete;
  EventRaisers& operator=(const EventRaisers&) = delete;

  // Raises @count events on @adapter, @perSecond a second from now on.
  void start(Adapter& adapter, uint32_t count, uint32_t perSecond, uint16_t cls, uint16_t code);

 private:
  std::mutex m_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One event of a ctl raise series: number @index of @count, on adapter @adapter.
void raiseSeriesEvent(Adapter& adapter, uint16_t cls, uint16_t code, uint32_t index, uint32_t count);

// Applies one request to @machine; a paced raise needs @raisers (a raise at once does not).
ControlAnswer applyControl(Machine& machine, const std::vector<std::string>& request,
                           EventRaisers* raisers = nullptr);

class ControlServer {
 public:
  // Listens on @path (replacing nothing: the path must be free). Throws std::runtime_error.
  ControlServer(Machine& machine, std::string path);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& path() const { return path_; }

 private:
  void serve();
  void answer(int connection);

  Machine& machine_;
  EventRaisers raisers_;  // stopped before the machine is left alone
  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written once to stop the server
  std::thread thread_;
};

// Sends @request to the server at @path; nullopt with @failure set when the channel fails.
std::optional<ControlAnswer> sendControl(const std::string& path, const std::vector<std::string>& request,
                                         std::string& failure);

// qxsim ctl ARGS (without "ctl"): exit status 0 done, 1 refused by the run, 125 usage or no run.
int controlMain(const std::vector<std::string>& args);

}  // namespace qxsim::tools
