/*
 * Builds the Failure values that commands throw and gives the words that output prints for sources
 * and health. A non-zero status comes in through check in the header, and statusFailure turns it
 * into an exit code, a source and a message. noSuchObject and usageError throw at once and leave
 * the status empty, because no status number caused them. The functions share no state, so their
 * order of use does not matter.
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
  return "tool";
}

namespace {
// A returned number does not say who produced it: a code the library
// defines is read with the library's meaning, any other is the firmware's.
bool libraryDefines(QX_U8 status) {
  // The comparison is with the library's exact fallback text: if that wording changed, every
  // status would count as the library's own.
  return std::strcmp(QX_StatusText(status, QX_STATUS_FROM_LIBRARY), "unknown library status") != 0;
}

// The exit code depends on the number alone, whichever side defined it; statuses without a code of
// their own share Status.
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
  const char* text =
      library ? QX_StatusText(status, QX_STATUS_FROM_LIBRARY) : QX_StatusText(status, QX_STATUS_FROM_ADAPTER);
  f.message = fmt::format("{}: status {}: {}", doing, status, text);
  return f;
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

// Ranks are needed because the enum's numbers are exit codes, not severities: Unknown is 3 and
// Critical 2. For Unknown and Warning the ranks are 1 and 2, so Warning wins. On a tie the first
// argument is returned.
Health worse(Health a, Health b) {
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
  Failure f;
  f.code = ExitCode::NoSuchObject;
  f.source = Source::Adapter;
  f.message = std::move(message);
  throw Error(std::move(f));
}

void usageError(std::string message) {
  Failure f;
  f.code = ExitCode::Usage;
  f.source = Source::Usage;
  f.message = std::move(message);
  throw Error(std::move(f));
}

}  // namespace qxcli
