// qxcli: the command-line tool on libqxapi.
//
// qxcli_main is the whole tool: it parses @argv, starts the library, runs one
// command and stops the library again. Results and JSON errors go to @out,
// table-mode errors to @err. The return value is the process's exit status
// (ExitCode in command.h; documented in docs/qxcli.md and --help).
#pragma once

#include <ostream>

int qxcli_main(int argc, char** argv, std::ostream& out, std::ostream& err);
