// qxcli: the command-line tool on libqxapi.
//
// qxcli_main is the whole tool: it parses @argv, starts the library, runs one
// command and stops the library again. Results and JSON errors go to @out,
// table-mode errors to @err. @out is flushed at the end, and @close (when
// given) then closes the stream behind it for good, returning false with
// errno set when that fails; an output that could not be written is an
// error. The return value is the process's exit status (ExitCode in
// failure.h; documented in docs/qxcli.md and --help).
#pragma once

#include <functional>
#include <ostream>

int qxcli_main(int argc, char** argv, std::ostream& out, std::ostream& err,
               const std::function<bool()>& close = {});
