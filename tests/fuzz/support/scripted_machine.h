// The library running on emulated adapters whose answers come from the fuzz
// input: the harnesses of adapter answers, flash replies, spare messages and
// enclosure pages share it.
//
// The machine (support/machine.json: a paged adapter with storage and an
// enclosure, and a fixed-record adapter with the buffer flash engine) is
// built and the library initialised once per process, on the emulator's own
// answers. From then on each command the library sends while a Script is
// active takes the next answer of the input:
//   status (u8), length n (u16, little-endian), n bytes
// laid over the command's data from its start (the rest keeps what the
// firmware would have seen: the caller's bytes for commands that take data,
// zeros otherwise). A command past the end of the input answers status 0 and
// leaves the data so. Commands from other threads (the library's workers)
// are refused with the emulator's "unknown command" status, so they neither
// take answers nor change the machine.
//
// Record mode (QX_FUZZ_RECORD=DIR, replay builds): the emulator answers
// instead, and each replayed input is written to DIR under its own name with
// the answers the emulator gave appended to the bytes the harness read before
// the script began. So a seed is what the tests' machine answers, reduced
// to the bytes that differ from what the firmware found. With QX_FUZZ_COMMANDS=DIR
// as well, the commands each input sent go to DIR too, as inputs of the
// emulator's harness (sim_requests_fuzz.cpp): requests as the library sends them.
//
// Harnesses using the machine must not call qxtest::fuzz::platform(): the
// machine's platform is the process's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <qxsim/adapter.h>
#include <qxsim/machine.h>

#include "os/emulated_platform.h"
#include "support/fuzz_support.h"

namespace qxtest::fuzz {

// One command the library sent during a script.
struct SentCommand {
  size_t adapter = 0;  // the machine's adapter index
  std::array<uint8_t, 16> cdb{};
  uint32_t length = 0;
  uint8_t direction = 0;          // the direction the command needs
  std::vector<uint8_t> data;      // what the firmware found in its data buffer
  std::vector<uint8_t> returned;  // the buffer as the answer left it
  uint8_t status = 0;
};

class ScriptedMachine {
 public:
  // Answers one command in place of the script: returns its status.
  using Answer = std::function<uint8_t(size_t adapter, qxsim::Command& command)>;

  class Script {
   public:
    ~Script();
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;
    // Commands sent so far, in order.
    const std::vector<SentCommand>& sent() const { return sent_; }
    // Commands (group, sub) of this script are answered by @answer instead of the input.
    void answer(uint8_t group, uint8_t sub, Answer answer);
    // The input's answers ran out.
    bool exhausted() const { return in_.left() == 0; }

   private:
    friend class ScriptedMachine;
    Script(ScriptedMachine& machine, Reader& in);
    uint8_t run(size_t adapter, const qxsim::Handler& real, qxsim::Adapter& a, qxsim::Command& c);

    ScriptedMachine& machine_;
    Reader& in_;
    size_t prefix_;
    std::vector<SentCommand> sent_;
    std::map<uint16_t, Answer> answers_;
    std::vector<uint8_t> recorded_;
  };

  static ScriptedMachine& instance();
  qxsim::Machine& machine();
  // The process's platform (the machine's).
  qx::os::EmulatedPlatform& platform();
  // Virtual adapter IDs of the library: the paged adapter (machine adapter 0) and the fixed-record one.
  uint8_t pagedAdapter() const { return paged_; }
  uint8_t fixedAdapter() const { return fixed_; }

  // Scripts the calling thread's commands from the rest of @in until the
  // result is destroyed. One script at a time.
  Script script(Reader& in) { return Script(*this, in); }

 private:
  ScriptedMachine();
  ~ScriptedMachine();
  friend void destroyScriptedMachine();

  struct Impl;
  Impl* impl_;
  uint8_t paged_ = 255, fixed_ = 255;
};

}  // namespace qxtest::fuzz
