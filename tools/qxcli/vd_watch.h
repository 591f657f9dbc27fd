// What the changing commands need of their surroundings, as hooks a test can
// replace: the terminal for questions, the output terminal for redraws,
// Ctrl-C, the clock and the wait between polls, and the stream the watch loop
// (watch.h) writes its updates to.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <qxapi/types.h>

#include "command.h"
#include "failure.h"

namespace qxcli {

struct VdHooks {
  std::function<bool()> terminal;  // a question can be asked: standard input and error are a terminal
  std::function<bool(const std::string&)> ask;  // asks the question on the terminal; true: go on
  std::function<bool()> redraws;                // standard output is a terminal: updates are redrawn in place
  std::function<bool()> interrupted;            // Ctrl-C (or SIGTERM, SIGHUP) came
  std::function<void(double seconds)> sleep;    // the wait between two polls
  std::function<double()> clock;                // seconds on a steady clock (time left, --timeout)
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
// The watch of VDs @only (every VD when empty) of adapter @id (watch.h).
Document watchVds(const Args& args, QX_U8 id, const std::vector<QX_U16>& only, bool named);

// The input of the change commands (vd, dg and the disk state ones), read alike everywhere.
// "200GiB", "512M", "1.5TiB", "100" (MiB), "max" (0) -> MiB.
unsigned long long parseSize(const std::string& text);
// A RAID level word or code; @tandrel: the Tandrel words are levels too.
QX_U8 parseLevel(const std::string& text, bool tandrel);
// "1,2,3" -> disk IDs, at most @most; @what names them in the error ("member disks").
std::vector<QX_U16> parseDisks(const std::string& text, size_t most, const std::string& what);
// The one rule of the commands that destroy or rewrite data (CommandEntry::destroys): --yes goes on; else
// the question "<what> <effect>. Go on?" on a terminal; without one the command is refused (exit code 1)
// before anything is sent.
void confirm(const Args& args, const std::string& what, const std::string& effect = "destroys data");

// The value of option @option, one of the words of @words.
template <typename Map>
auto choice(const Args& args, const std::string& option, const Map& words) {
  const std::string given = args.text(option);
  auto w = words.find(given);
  if (w == words.end()) {
    std::string all;
    for (const auto& [word, code] : words) all += (all.empty() ? "" : ", ") + word;
    usageError(fmt::format("{}: '{}' is not one of {}", option, given, all));
  }
  return w->second;
}

}  // namespace qxcli
