// Text and file helpers.
#pragma once

#include <qxapi/types.h>

#include <string>

namespace qx {

// First line of the file dir_name + "/" + base_name, at most max_value_len - 1
// characters, without its newline. 0 on success, 1 when the file cannot be
// opened or read (value is then empty).
QX_U8 get_value(const std::string& dir_name, const std::string& base_name, std::string& value,
                size_t max_value_len);

}  // namespace qx
