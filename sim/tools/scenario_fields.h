// Field readers the scenario key readers share: each refuses what does not fit and names the place
// ("adapters[0].raid.rebuildRate") in the ScenarioError it throws.
#pragma once

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scenario.h"

namespace qxsim::tools::fields {

[[noreturn]] inline void fail(const std::string& at, const std::string& what) {
  throw ScenarioError(at, what);
}

// @object must be an object whose keys are all in @known.
inline void onlyKeys(const nlohmann::json& object, const std::string& at,
                     const std::set<std::string>& known) {
  if (!object.is_object()) fail(at, "must be an object");
  for (const auto& [key, value] : object.items())
    if (!known.count(key)) fail(at + "." + key, "unknown key");
}

// @object must be an object whose keys are all in @known ("unknown field" otherwise).
inline void onlyFields(const nlohmann::json& object, const std::string& at,
                       const std::set<std::string>& known) {
  if (!object.is_object()) fail(at, "must be an object");
  for (const auto& [key, value] : object.items())
    if (!known.count(key)) fail(at + "." + key, "unknown field");
}

inline const nlohmann::json& objectAt(const nlohmann::json& v, const std::string& at) {
  if (!v.is_object()) fail(at, "must be an object");
  return v;
}

template <typename T>
T number(const nlohmann::json& v, const std::string& at) {
  if (!v.is_number_unsigned()) fail(at, "must be a whole number, not negative");
  const uint64_t value = v.get<uint64_t>();
  if (value > std::numeric_limits<T>::max())
    fail(at, std::to_string(value) + " is above " + std::to_string(std::numeric_limits<T>::max()));
  return static_cast<T>(value);
}

inline std::vector<uint16_t> diskList(const nlohmann::json& v, const std::string& at) {
  if (!v.is_array()) fail(at, "must be a list of disk IDs");
  std::vector<uint16_t> out;
  for (size_t i = 0; i < v.size(); ++i)
    out.push_back(number<uint16_t>(v[i], at + "[" + std::to_string(i) + "]"));
  return out;
}

}  // namespace qxsim::tools::fields
