/*
 * Locates, reads and writes the JSON list files. Reading goes from path to bytes to
 * parse_list_text, which checks UTF-8 and the JSON limits before parsing, rejects a key repeated
 * within an element object, and requires a top-level array; read_list folds every failure into
 * nothing. Writing creates the folder, serialises strictly and replaces the file atomically, each
 * failure tagged with its stage.
 */
#include "cleanup/list_file.hpp"
#include "common/net_limits.hpp"

#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/json_limits.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace zemti::cleanup_files {

Result<std::filesystem::path> list_path(const std::optional<std::filesystem::path>& data_dir,
                                        std::string_view name) {
  if (!data_dir) return err("no data dir");
  return *data_dir / std::string(name);
}

Result<json> parse_list_text(std::string_view text) {
  if (!text::is_valid_utf8(text)) return err("invalid UTF-8");
  if (auto checked = check_json_text(text); !checked) return err(checked.error());
  // The parser keeps the last of two equal keys; catch them on the way.
  struct Frame {
    bool object;
    std::unordered_set<std::string> keys;
  };
  std::vector<Frame> stack;
  std::string duplicate;
  // The stack mirrors nesting: depth 2 with an array outside and an object inside is an element of
  // the top-level array. For [{"from":"a","from":"b"}] the second "from" fails the insert and is
  // recorded; only the first duplicate is kept, and returning true keeps every value.
  auto cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        stack.push_back({true, {}});
        break;
      case json::parse_event_t::array_start:
        stack.push_back({false, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key:
        // Only the element objects of the top-level array are checked.
        if (stack.size() == 2 && !stack[0].object && stack[1].object) {
          auto key = parsed.get<std::string>();
          if (!stack[1].keys.insert(key).second && duplicate.empty()) duplicate = key;
        }
        break;
      default:
        break;
    }
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    // A syntax error is returned with the parser's own message.
    return err(e.what());
  }
  // A top-level object never records duplicates, since stack[0] is then an object, so it is
  // rejected by the array check instead.
  if (!duplicate.empty()) return err(fmt::format("duplicate field `{}`", quote_input(duplicate)));
  if (!value.is_array()) return err("expected an array");
  return value;
}

std::optional<json> read_list(const std::optional<std::filesystem::path>& data_dir, std::string_view name) {
  auto path = list_path(data_dir, name);
  if (!path) return std::nullopt;
  auto bytes = read_file(*path);
  if (!bytes) return std::nullopt;
  auto value = parse_list_text(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Status write_list(const std::optional<std::filesystem::path>& data_dir, std::string_view name,
                  const ordered_json& value) {
  auto path = list_path(data_dir, name);
  if (!path) return err(path.error());
  if (auto made = create_private_dir(path->parent_path()); !made) {
    return err(fmt::format("create dir: {}", made.error()));
  }
  std::string bytes;
  try {
    // Two-space indentation, non-ASCII written as is, and invalid UTF-8 in a string throws,
    // becoming a "serialize" error instead of being written.
    bytes = value.dump(2, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const json::exception& e) {
    return err(fmt::format("serialize: {}", e.what()));
  }
  auto written = write_file_atomic(*path, bytes);
  if (!written) {
    // Keep the system's reason only: "Failed to write <path>: <reason>".
    std::string text = written.error();
    std::string prefix = fmt::format("Failed to write {}: ", path->string());
    // rfind at position 0 tests for the prefix only: "Failed to write P: disk full" becomes
    // "write: disk full".
    if (text.rfind(prefix, 0) == 0) text = text.substr(prefix.size());
    return err(fmt::format("write: {}", text));
  }
  return {};
}

Result<std::string> string_field(const json& object, const char* key) {
  auto it = object.find(key);
  // A missing field and a wrongly typed one give different messages, each naming the key.
  if (it == object.end()) return err(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return err(fmt::format("invalid type for `{}`, expected a string", key));
  return it->get<std::string>();
}

}  // namespace zemti::cleanup_files
