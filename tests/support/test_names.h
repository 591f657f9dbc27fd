// Readable names for the cases of parameterised tests.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace qxtest {

// A case's description as a test name: "force vendor and device" -> "ForceVendorAndDevice".
inline std::string testName(std::string_view what) {
  std::string name;
  bool wordStart = true;
  for (char c : what) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\'') continue;  // "vendor's" stays one word
    if (!std::isalnum(u)) {
      wordStart = true;
      continue;
    }
    name += wordStart ? static_cast<char>(std::toupper(u)) : c;
    wordStart = false;
  }
  return name;
}

// Name generator for cases that carry their description in a `what` member.
struct NamedByWhat {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return testName(info.param.what);
  }
};

}  // namespace qxtest
