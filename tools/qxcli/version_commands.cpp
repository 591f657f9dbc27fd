// qxcli version: the library's version text and the tool's.
#include <qxapi/api.h>

#include "command.h"

#ifndef QXCLI_VERSION
#error "the build defines QXCLI_VERSION"
#endif

namespace qxcli {

Document versionDocument() {
  // The cast only changes the character type the bytes are read as. A null result becomes an empty
  // text below, since a std::string must not be built from a null pointer.
  const char* library = reinterpret_cast<const char*>(QX_API_Version());
  return Document().record(
      "version", {"",
                  {text("library", "Library", library ? library : ""), text("tool", "qxcli", QXCLI_VERSION),
                   text("schema", "JSON schema", kSchema)}});
}

std::vector<CommandEntry> versionCommands() {
  // The handler ignores its arguments, as the command declares no options.
  return {{{"version"}, "Show the versions of the library and of qxcli", {}, [](const Args&) {
             return versionDocument();
           }}};
}

}  // namespace qxcli
