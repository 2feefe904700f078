#pragma once
// Snippets: trigger phrases stored in "snippets.json", compiled into
// case-insensitive word-boundary patterns and expanded longest trigger first.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/regex.hpp"
#include "common/cell.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/result.hpp"

namespace zemti {

class AppHandle;

struct Snippet {
  std::string trigger;
  std::string expansion;
  bool operator==(const Snippet&) const = default;
};

struct SnippetRule {
  std::string expansion;
  regex::Regex pattern;
  std::size_t trigger_len = 0;  // bytes of the trigger as stored (the sort key)
};

// The compiled snippets in force, behind a reader-writer lock like the dictionary.
using SnippetRules = RwCell<std::vector<SnippetRule>>;

inline constexpr const char* kSnippetsFile = "snippets.json";

Result<std::filesystem::path> snippets_path(const std::optional<std::filesystem::path>& data_dir = app_data_dir());

// Reads a list of snippets: an array of objects {trigger, expansion} or of
// arrays [trigger, expansion]; any error rejects the whole list.
Result<std::vector<Snippet>> snippets_from_json(const json& value);
ordered_json snippets_to_json(const std::vector<Snippet>& snippets);

std::vector<Snippet> load_snippets(const std::optional<std::filesystem::path>& data_dir = app_data_dir());

// One snippet's rule, or nothing when its trigger is blank or does not compile.
std::optional<SnippetRule> compile_snippet(const Snippet& snippet);
void compile_snippets(SnippetRules& rules, std::vector<Snippet> snippets);

// Applies the rules longest trigger first (stable for equal lengths), each
// replacing all its matches literally; holds the reader lock for the step.
std::string expand_snippets(std::string_view text, const SnippetRules& rules);

ordered_json get_snippets(const AppHandle& app);
// Errors: "no data dir", "create dir: {}", "serialize: {}", "write: {}".
Status set_snippets(SnippetRules& rules, const std::optional<std::filesystem::path>& data_dir,
                    std::vector<Snippet> snippets);

namespace detail {
// A rule whose result would pass `limit` bytes is logged and left out.
std::string expand_snippets_utf8(std::string_view text, const SnippetRules& rules, std::size_t limit);
}  // namespace detail

}  // namespace zemti
