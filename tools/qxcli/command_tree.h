// The tool's one description of its commands: every family's table and the
// groups' summaries. The parser (app.cpp), the manual's command reference and
// the bash completion (docs_main.cpp) are all made from it, and commands that
// build on other commands' results (metrics) look them up here.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "command.h"

namespace qxcli {

// Every command, in the order of the help.
std::vector<CommandEntry> allCommands();
// The one-line summary of each group ("vd", "vd config"), by its words.
const std::map<std::string, std::string>& groupSummaries();
// The name the help gives an option's value: N, 0-255, on|off, TEXT; empty for flags and the adapter.
std::string typeName(const OptionEntry& o);

}  // namespace qxcli
