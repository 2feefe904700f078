#pragma once
// JSON helpers over nlohmann-json. `ordered_json` keeps insertion order where a
// payload's key order is part of its contract; `json` sorts keys.
#include <nlohmann/json.hpp>

#include <string>

namespace zemti {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// A 32-bit float as a JSON number written in its shortest form (0.1f -> 0.1).
double shortest_f32(float value);

// Compact text without white space; invalid UTF-8 is replaced, never thrown on.
std::string dump_compact(const json& value);
std::string dump_compact(const ordered_json& value);
// Pretty text with two-space indentation and no final line feed.
std::string dump_pretty(const json& value);
std::string dump_pretty(const ordered_json& value);

}  // namespace zemti
