// qxcli version: the library's version text and the tool's.
#include <qxapi/api.h>

#include "command.h"

#ifndef QXCLI_VERSION
#error "the build defines QXCLI_VERSION"
#endif

namespace qxcli {
namespace version_commands {
namespace {

Document version(const Args&) {
  const char* library = reinterpret_cast<const char*>(QX_API_Version());
  return Document().record(
      "version", {"",
                  {text("library", "Library", library ? library : ""), text("tool", "qxcli", QXCLI_VERSION),
                   text("schema", "JSON schema", kSchema)}});
}

}  // namespace
}  // namespace version_commands

std::vector<CommandEntry> versionCommands() {
  using namespace version_commands;
  return {{{"version"}, "Show the versions of the library and of qxcli", {}, version}};
}

}  // namespace qxcli
