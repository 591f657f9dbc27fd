// The attribute name tables of the SMART information.
#pragma once

#include <qxapi/types.h>

#include <cstddef>

namespace qx {

// Bytes of SMART_INFO.AttributeName: 31 characters and the terminator.
constexpr size_t kSmartNameSize = 32;

// The name of attribute @id in the SSD or the HDD table, cut to 31 characters.
const char* inter_SmartAttributeName(QX_U8 id, bool ssd);

}  // namespace qx
