// The settings file's lines as the library writes them.
#pragma once

#include <cstdio>
#include <string>

namespace qxtest {

// "key=value", the value right-aligned in ten columns.
inline std::string keyLine(const std::string& key, unsigned value) {
  char line[64];
  std::snprintf(line, sizeof line, "%s=%10u", key.c_str(), value);
  return line;
}

}  // namespace qxtest
