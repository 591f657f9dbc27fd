// Exit codes and failures of qxcli.
//
// Commands never print errors: they throw an Error carrying a Failure, and
// the one error printer (output.h) reports it in table or JSON form. The exit
// codes are part of the tool's interface; never renumber them.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <qxapi/types.h>

namespace qxcli {

enum class ExitCode : int {
  Ok = 0,
  Usage = 1,         // bad command line or input file, or a change not confirmed
  Status = 2,        // the library or the adapter refused the operation (any other status)
  NoAdapter = 3,     // status 13: no such adapter
  NotSupported = 4,  // status 19: the adapter does not support the operation
  Internal = 5,      // the tool itself failed (a bug)
  NoSuchObject =
      6,       // the adapter has no disk, VD, DG, enclosure, PHY, port, key entry or segment of that name
  Output = 7,  // standard output could not be written (full disk, closed pipe)
  HoldsSystem = 8,      // refused (or osdisk check): a disk or VD named holds the running system
  CannotTell = 9,       // refused (or osdisk check): the running system's disks cannot be told
  ActivityFailed = 10,  // a watched activity ended failed or aborted
  WatchEnded = 11,      // a watch ended before its activity: the activity is paused, or --timeout passed
  SmartFailing = 12,    // pd smart: the disk is past its SMART threshold (the result is printed)
  MonitorRuns = 13,     // qxcli monitor: another monitor holds the lock file
};

// The exit codes with their meaning, in order: the help and the documentation list them from here.
struct ExitCodeText {
  int code;
  const char* meaning;
};
const std::vector<ExitCodeText>& exitCodeTexts();

// Exit codes of the health commands (qxcli status), in the monitoring
// plugins' convention; a failure of such a command exits Unknown.
enum class Health : int { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };
const char* toString(Health health);
// The worse of two: Critical, then Warning, then Unknown, then Ok.
Health worse(Health a, Health b);

// Where a failure came from, as the JSON "source" names it.
enum class Source { Usage, Library, Adapter, Tool };
const char* toString(Source source);

struct Failure {
  ExitCode code = ExitCode::Internal;
  std::optional<int> status;  // the status that caused it, if any
  Source source = Source::Tool;
  std::string message;
  bool health = false;   // of a health command: exits Unknown, reported as "UNKNOWN: ..." on stdout
  bool helpHint = true;  // a usage failure the help can cure: the table form points to --help
};

class Error : public std::runtime_error {
 public:
  explicit Error(Failure failure) : std::runtime_error(failure.message), failure_(std::move(failure)) {}
  const Failure& failure() const { return failure_; }

 private:
  Failure failure_;
};

// The failure of a non-zero @status while @doing something; its message reads
// "<doing>: status 13: no such adapter" for a status the library defines, and
// "<doing>: refused by the adapter: status 36 (0x24)" for any other (the firmware's).
Failure statusFailure(QX_U8 status, std::string_view doing);
// A failure of @code with @message, from @source.
Failure failure(ExitCode code, Source source, std::string message);

// One-line error paths: throw a usage failure, or throw when @status is not 0.
[[noreturn]] void usageError(std::string message);
// The adapter lacks the named thing: "adapter 0 has no VD 5" (exit code 6).
[[noreturn]] void noSuchObject(std::string message);
// A usage failure of what the command was given to read or answer (a file, a question), not of its
// words: exit code 1, without the pointer to --help.
[[noreturn]] void inputError(std::string message);
// A file that cannot be opened, read or written: names it and the reason (errno's text), exit code 1.
[[noreturn]] void fileError(const std::string& doing, const std::string& path, int error);
inline void check(QX_U8 status, std::string_view doing) {
  if (status != 0) throw Error(statusFailure(status, doing));
}

}  // namespace qxcli
