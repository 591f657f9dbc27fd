/*
 * Builds the Failure values that commands throw, and the fixed texts that go with them. A non-zero
 * library status goes through statusFailure, which picks the exit code, the source and the
 * wording; the tool's own refusals go through failure and the throwing helpers built on it. Both
 * end in an Error that carries the Failure up to whoever prints it. The one state kept is the
 * constant table of exit codes.
 */
#include "failure.h"

#include <cstring>

#include <fmt/format.h>
#include <qxapi/status.h>

namespace qxcli {

const char* toString(Source source) {
  switch (source) {
    case Source::Usage:
      return "usage";
    case Source::Library:
      return "library";
    case Source::Adapter:
      return "adapter";
    case Source::Tool:
      return "tool";
  }
  // Reached just for a value outside the enum; having no default lets the compiler warn when a new
  // Source lacks a case.
  return "tool";
}

namespace {
// A returned number does not say who produced it: a code the library
// defines is read with the library's meaning, any other is the firmware's.
bool libraryDefines(QX_U8 status) {
  // Recognition rests on the library's exact wording for a number it does not know: were that text
  // to change, the firmware's numbers would pass as the library's.
  return std::strcmp(QX_StatusText(status, QX_STATUS_FROM_LIBRARY), "unknown library status") != 0;
}

// Two statuses have an exit code of their own, so scripts can tell them apart; any other non-zero
// status shares exit code 2.
ExitCode exitFor(QX_U8 status) {
  switch (status) {
    case QX_STATUS_NO_ADAPTER:
      return ExitCode::NoAdapter;
    case QX_STATUS_NOT_SUPPORTED:
      return ExitCode::NotSupported;
    default:
      return ExitCode::Status;
  }
}
}  // namespace

Failure statusFailure(QX_U8 status, std::string_view doing) {
  const bool library = libraryDefines(status);
  Failure f;
  f.code = exitFor(status);
  f.status = status;
  f.source = library ? Source::Library : Source::Adapter;
  if (library) {
    f.message =
        fmt::format("{}: status {}: {}", doing, status, QX_StatusText(status, QX_STATUS_FROM_LIBRARY));
    return f;
  }
  // The firmware's own numbers: the library passes them on without a meaning of its own.
  f.message = fmt::format("{}: refused by the adapter: status {} (0x{:02x})", doing, status, status);
  const char* text = QX_StatusText(status, QX_STATUS_FROM_ADAPTER);
  // The bare text "adapter status" adds nothing to the number, so it is left off; a more specific
  // text is appended after a colon.
  if (std::strcmp(text, "adapter status") != 0) f.message += fmt::format(": {}", text);
  return f;
}

Failure failure(ExitCode code, Source source, std::string message) {
  Failure f;
  f.code = code;
  f.source = source;
  f.message = std::move(message);
  return f;
}

const std::vector<ExitCodeText>& exitCodeTexts() {
  // Built on the first call and kept until exit, so the reference stays valid. The numbers are
  // written by hand and must match ExitCode.
  static const std::vector<ExitCodeText> texts = {
      {0, "success"},
      {1,
       "usage error: unknown command or option, bad or missing value, nothing to set, a file that cannot "
       "be read or is not what the command takes, a change not confirmed"},
      {2, "the library or the adapter refused the operation (the status is printed)"},
      {3, "no such adapter (status 13)"},
      {4, "not supported by the adapter (status 19)"},
      {5, "internal error of qxcli"},
      {6,
       "the adapter has no disk, VD, DG, enclosure, PHY, port, key entry or segment of that number "
       "(found before anything is sent)"},
      {7, "standard output could not be written"},
      {8, "refused: a disk or VD named holds the running system (osdisk check: one asked about holds it)"},
      {9, "refused: which disks hold the running system cannot be told (the reason is printed)"},
      {10, "a watched activity ended aborted or failed, or left its object failed"},
      {11, "a watch ended before its activity: the activity is paused, or --timeout passed"},
      {12, "pd smart: the disk is past its SMART threshold (the result is printed)"},
      {13, "qxcli monitor: another monitor runs (it holds the lock file; its pid is printed)"},
  };
  return texts;
}

const char* toString(Health health) {
  switch (health) {
    case Health::Ok:
      return "OK";
    case Health::Warning:
      return "WARNING";
    case Health::Critical:
      return "CRITICAL";
    case Health::Unknown:
      return "UNKNOWN";
  }
  return "UNKNOWN";
}

Health worse(Health a, Health b) {
  // The enum's own numbers cannot be compared: Unknown is 3 there, above Critical at 2. Here
  // Unknown ranks 1 and Critical 3, so worse(Unknown, Warning) gives Warning.
  auto rank = [](Health h) {
    switch (h) {
      case Health::Ok:
        return 0;
      case Health::Unknown:
        return 1;
      case Health::Warning:
        return 2;
      case Health::Critical:
        return 3;
    }
    return 1;
  };
  return rank(a) >= rank(b) ? a : b;
}

void noSuchObject(std::string message) {
  throw Error(failure(ExitCode::NoSuchObject, Source::Adapter, std::move(message)));
}

void usageError(std::string message) {
  throw Error(failure(ExitCode::Usage, Source::Usage, std::move(message)));
}

void inputError(std::string message) {
  Failure f = failure(ExitCode::Usage, Source::Usage, std::move(message));
  // Set before the throw, because Error keeps its own copy of the Failure.
  f.helpHint = false;
  throw Error(std::move(f));
}

void fileError(const std::string& doing, const std::string& path, int error) {
  inputError(fmt::format("cannot {} {}: {}", doing, path, std::strerror(error)));
}

}  // namespace qxcli
