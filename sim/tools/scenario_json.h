// A strict JSON reader for scenario files: it refuses what a lenient parser
// would quietly turn into another value (a key written twice, a NUL byte in a
// text, a number out of range) and keeps where each value was written, so a
// fault further on can name its line and column.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qxsim::tools {

struct TextPosition {
  unsigned line = 1;
  unsigned column = 1;  // in characters, from 1
};

class JsonSyntaxError : public std::runtime_error {
 public:
  JsonSyntaxError(TextPosition where, const std::string& what) : std::runtime_error(what), where_(where) {}
  TextPosition where() const { return where_; }

 private:
  TextPosition where_;
};

struct PositionedJson {
  nlohmann::json value;
  // Where each value starts, by its place as the scenario reader names it:
  // "" for the whole text, "adapters", "adapters[0].info.model" (a member's
  // place is where its key is written).
  std::map<std::string, TextPosition> positions;

  // The position of @place, or of the nearest enclosing place that has one.
  TextPosition positionOf(std::string place) const;
};

// Throws JsonSyntaxError with the position of the fault.
PositionedJson readStrictJson(std::string_view text);

}  // namespace qxsim::tools
