#pragma once
// Reading and writing the user's list files ("dictionary.json",
// "snippets.json"): JSON arrays, written pretty with two-space indentation and
// no final line feed, read leniently but rejected whole on any error.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace zemti::cleanup_files {

// The data folder joined with `name`, or "no data dir".
Result<std::filesystem::path> list_path(const std::optional<std::filesystem::path>& data_dir,
                                        std::string_view name);

// Parses the text of a list file: valid UTF-8, one JSON array with white space
// around it and nothing else, no key given twice in an element object.
Result<json> parse_list_text(std::string_view text);

// Reads and parses the list file; nothing on any error.
std::optional<json> read_list(const std::optional<std::filesystem::path>& data_dir, std::string_view name);

// Writes `value` to the list file: the folder is created with its parents
// ("create dir: {}"), the value serialised pretty ("serialize: {}"), then
// written to a temporary file and renamed over the old one ("write: {}").
Status write_list(const std::optional<std::filesystem::path>& data_dir, std::string_view name,
                  const ordered_json& value);

// Reads a field of an element object: a string, required.
Result<std::string> string_field(const json& object, const char* key);

}  // namespace zemti::cleanup_files
