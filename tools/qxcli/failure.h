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

#include <qxapi/types.h>

namespace qxcli {

enum class ExitCode : int {
  Ok = 0,
  Usage = 1,         // bad command line: unknown command or option, value out of range
  Status = 2,        // the library or the adapter refused the operation (any other status)
  NoAdapter = 3,     // status 13: no such adapter
  NotSupported = 4,  // status 19: the adapter does not support the operation
  Internal = 5,      // the tool itself failed (a bug)
  NoSuchObject = 6,  // the adapter has no disk, VD, PHY or port of that number
  Output = 7,        // standard output could not be written (full disk, closed pipe)
  HoldsSystem = 8,   // osdisk check: a disk or VD asked about holds the running system
  CannotTell = 9,    // osdisk check: the running system's disks cannot be told
};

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
  bool health = false;  // of a health command: exits Unknown, reported as "UNKNOWN: ..." on stdout
};

class Error : public std::runtime_error {
 public:
  explicit Error(Failure failure) : std::runtime_error(failure.message), failure_(std::move(failure)) {}
  const Failure& failure() const { return failure_; }

 private:
  Failure failure_;
};

// The failure of a non-zero @status while @doing something; its message
// reads "<doing>: status 13: no such adapter".
Failure statusFailure(QX_U8 status, std::string_view doing);

// One-line error paths: throw a usage failure, or throw when @status is not 0.
[[noreturn]] void usageError(std::string message);
// The adapter lacks the numbered thing: "adapter 0 has no VD 5" (exit code 6).
[[noreturn]] void noSuchObject(std::string message);
inline void check(QX_U8 status, std::string_view doing) {
  if (status != 0) throw Error(statusFailure(status, doing));
}

}  // namespace qxcli
