// The flash family's internal helpers, reachable by tests.
#pragma once

#include <qxapi/adapter.h>
#include <qxapi/types.h>

#include <string>

namespace qx {

// True when the first 8 bytes are "QX_FLASH" and byte 8 is @type.
QX_BOOLEAN QX_Flash_HeadCheck(const QX_U8* buff, QX_U8 type);
// The trailer at @buff: 0, or 185 when it is not one of @type.
QX_U8 interGetFirmwareVersion(const QX_U8* buff, PVersion_Info_CIM FWVersion, QX_U16* DevID, QX_U8 type);
// The BIOS header at @buff (at least 36 bytes).
QX_U8 interGetBiosVersion(const QX_U8* buff, PVersion_Info_CIM BiosVersion, QX_U16* DevID);
// Tilde and variable expansion of an image file name, without a shell:
// false for a command substitution, an unclosed ${, a value that would split
// the name, or an empty result.
bool inter_Flash_ExpandPath(const std::string& path, std::string& out);

}  // namespace qx
