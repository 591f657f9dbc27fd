// What the VD change commands need of their surroundings, as hooks a test can
// replace: the terminal for questions and redraws, Ctrl-C, the wait between
// polls, and the stream the watch loop writes its updates to.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "command.h"

namespace qxcli {

struct VdHooks {
  std::function<bool()> terminal;               // standard input and output are a terminal
  std::function<bool(const std::string&)> ask;  // asks the question on the terminal; true: go on
  std::function<bool()> interrupted;            // Ctrl-C (or SIGTERM, SIGHUP) came
  std::function<void(double seconds)> sleep;    // the wait between two polls
  std::ostream* out = nullptr;                  // where updates go (the command's standard output)
  bool json = false;                            // updates as one JSON object per line
};

// The process's hooks; the defaults use the real terminal, signals and clock.
VdHooks& vdHooks();
// The defaults, for a test that is done with its own.
VdHooks defaultVdHooks();

// The VD change commands (vd_change_commands.cpp), and vd status --watch.
std::vector<CommandEntry> vdChangeCommands();
Document watchStatus(const Args& args);

}  // namespace qxcli
