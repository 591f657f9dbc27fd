// The tool's one description of its commands: every family's table
// (commandTable(), command.h) and the groups' summaries. The parser
// (app.cpp), the manual's command reference and the bash completion
// (qxcli_docs.cpp) are all made from it, and commands that build on other
// commands' results (metrics) look them up there.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "command.h"

namespace qxcli {

// The one-line summary of each group ("vd", "vd config"), by its words.
const std::map<std::string, std::string>& groupSummaries();
// The name the help gives an option's value: N, 0-255, on|off, TEXT; empty for flags and the adapter.
std::string typeName(const OptionEntry& o);
// An option's help with its marks: required, its default when left out, repeated.
std::string helpOf(const OptionEntry& o);

}  // namespace qxcli
