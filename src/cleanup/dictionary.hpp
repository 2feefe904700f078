#pragma once
// The user dictionary: entries stored in "dictionary.json", compiled into
// word-boundary patterns held in a rule list and applied to each dictation.
#include <filesystem>
#include <memory>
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

struct DictionaryEntry {
  std::string from;
  std::string to;
  bool case_sensitive = false;
  bool operator==(const DictionaryEntry&) const = default;
};

struct DictionaryRule {
  std::string to;
  regex::Regex pattern;
};

// The compiled dictionary in force: a cleanup step reads it under the reader
// lock, a save or the start-up load swaps a whole new list in.
using DictionaryRules = RwCell<std::vector<DictionaryRule>>;

inline constexpr const char* kDictionaryFile = "dictionary.json";

// The path of "dictionary.json" in the data folder, or "no data dir".
Result<std::filesystem::path> dictionary_path(const std::optional<std::filesystem::path>& data_dir = app_data_dir());

// Reads a list of entries: an array of objects {from, to, case_sensitive?} or
// of arrays [from, to, case_sensitive?]; any error rejects the whole list.
Result<std::vector<DictionaryEntry>> dictionary_from_json(const json& value);
// The list as JSON objects with their keys in the order from, to, case_sensitive.
ordered_json dictionary_to_json(const std::vector<DictionaryEntry>& entries);

// The entries of "dictionary.json"; the empty list when the file is missing,
// unreadable or malformed.
std::vector<DictionaryEntry> load_dictionary(const std::optional<std::filesystem::path>& data_dir = app_data_dir());

// Compiles the entries (skipping blank ones and logging bad ones) and swaps the
// new list into `rules` under its writer lock.
void compile_dictionary(DictionaryRules& rules, std::vector<DictionaryEntry> entries);

// Applies every rule in order, each replacing all its matches literally; holds
// the reader lock for the whole step.
std::string apply_dictionary(std::string_view text, const DictionaryRules& rules);

// The get_dictionary operation: the file's entries as a JSON array.
ordered_json get_dictionary(const AppHandle& app);
// The set_dictionary operation: puts `entries` in force, then writes the file.
// Errors: "no data dir", "create dir: {}", "serialize: {}", "write: {}".
Status set_dictionary(DictionaryRules& rules, const std::optional<std::filesystem::path>& data_dir,
                      std::vector<DictionaryEntry> entries);

namespace detail {
// A rule whose result would pass `limit` bytes is logged and left out.
std::string apply_dictionary_utf8(std::string_view text, const DictionaryRules& rules, std::size_t limit);
// "\b" + escaped literal + "\b", with each boundary written as the lookaround
// that it amounts to next to the literal's first or last character.
std::string literal_word_pattern(std::string_view literal);
}  // namespace detail

}  // namespace zemti
