// What the flash commands read of an image file before they send it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <qxapi/adapter.h>
#include <qxapi/types.h>

namespace qxcli {

struct ImageInfo {
  QX_U8 type = 0;
  Version_Info_CIM version{};
  QX_U16 devId = 0;
};

// The trailer at the very end of the whole file (types 3 and 6), or the BIOS header (type 2). A file
// that is no such image, or not of @type, is refused naming @path.
ImageInfo inspectImage(const std::string& path, const std::vector<uint8_t>& image, std::optional<QX_U8> type);

}  // namespace qxcli
