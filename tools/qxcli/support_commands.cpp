// Commands for support engineers: rescan, debug, OEM data, cross-VD information, AES reads, INQUIRY,
// generic pass-through, flash header information and Tandrel file-system entries.
#include "command.h"

namespace qxcli {

std::vector<CommandEntry> supportCommands() { return {}; }

}  // namespace qxcli
