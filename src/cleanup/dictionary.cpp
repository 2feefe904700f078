/*
 * Keeps the user dictionary: entries are read from and written to its JSON list file through the
 * cleanup_files helpers, compiled into one word-bounded regex each, and swapped into the shared
 * rule cell. Applying reads the cell under its reader lock and runs the rules in list order, each
 * on the previous rule's output, so one entry's replacement can be rewritten by a later entry.
 * Saving compiles before writing and runs under a process-wide mutex.
 */
#include "cleanup/dictionary.hpp"
#include "common/net_limits.hpp"

#include <mutex>

#include <fmt/format.h>

#include "cleanup/list_file.hpp"
#include "cleanup/output_limit.hpp"
#include "common/app_handle.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace zemti {
namespace {

constexpr const char* kTarget = "zemti_lib::cleanup::dictionary";

// Extra keys in an object entry are ignored, and a missing case_sensitive keeps the default false;
// the first bad field ends the parse with its error.
Result<DictionaryEntry> entry_from_json(const json& v) {
  DictionaryEntry e;
  if (v.is_object()) {
    auto from = cleanup_files::string_field(v, "from");
    if (!from) return err(from.error());
    auto to = cleanup_files::string_field(v, "to");
    if (!to) return err(to.error());
    e.from = std::move(*from);
    e.to = std::move(*to);
    if (auto it = v.find("case_sensitive"); it != v.end()) {
      if (!it->is_boolean()) return err("invalid type for `case_sensitive`, expected a boolean");
      e.case_sensitive = it->get<bool>();
    }
    return e;
  }
  if (v.is_array()) {
    // ["btw", "by the way"] gives an entry with case_sensitive false; ["btw"] or a four-element
    // array is rejected.
    if (v.size() < 2 || v.size() > 3) return err("invalid length, expected 2 or 3 elements");
    if (!v[0].is_string() || !v[1].is_string()) return err("invalid type, expected a string");
    e.from = v[0].get<std::string>();
    e.to = v[1].get<std::string>();
    if (v.size() == 3) {
      if (!v[2].is_boolean()) return err("invalid type, expected a boolean");
      e.case_sensitive = v[2].get<bool>();
    }
    return e;
  }
  return err("invalid type, expected an entry");
}

// Saves of the list run one after another, so the rules in force and the file
// always come from the same save.
std::mutex& save_mutex() {
  // A function-local static is initialised once, on first use, even with concurrent callers.
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<std::filesystem::path> dictionary_path(const std::optional<std::filesystem::path>& data_dir) {
  return cleanup_files::list_path(data_dir, kDictionaryFile);
}

Result<std::vector<DictionaryEntry>> dictionary_from_json(const json& value) {
  if (!value.is_array()) return err("expected an array");
  std::vector<DictionaryEntry> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    auto e = entry_from_json(v);
    if (!e) return err(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

ordered_json dictionary_to_json(const std::vector<DictionaryEntry>& entries) {
  ordered_json arr = ordered_json::array();
  for (const auto& e : entries) {
    ordered_json o;
    o["from"] = e.from;
    o["to"] = e.to;
    o["case_sensitive"] = e.case_sensitive;
    arr.push_back(std::move(o));
  }
  return arr;
}

std::vector<DictionaryEntry> load_dictionary(const std::optional<std::filesystem::path>& data_dir) {
  auto value = cleanup_files::read_list(data_dir, kDictionaryFile);
  // Missing, unreadable and malformed files all yield the empty list, with no logging here.
  if (!value) return {};
  auto entries = dictionary_from_json(*value);
  if (!entries) return {};
  return std::move(*entries);
}

namespace detail {

// For "c++" the start is a word character, so none may precede it; the end '+' is not, so a word
// character must follow, which is what \b demands at that spot.
std::string literal_word_pattern(std::string_view literal) {
  const auto wc = regex::kWordClass;
  std::string p;
  p += regex::starts_with_word_char(literal) ? fmt::format("(?<!{})", wc) : fmt::format("(?<={})", wc);
  p += regex::escape(literal);
  p += regex::ends_with_word_char(literal) ? fmt::format("(?!{})", wc) : fmt::format("(?={})", wc);
  return p;
}

std::string apply_dictionary_utf8(std::string_view text, const DictionaryRules& rules, std::size_t limit) {
  return rules.read([&](const std::vector<DictionaryRule>& list) {
    std::string cur(text);
    for (std::size_t i = 0; i < list.size(); ++i) {
      // When this rule would push the text past limit, it is skipped and the later rules still run
      // on the unchanged text.
      auto next = replace_within(list[i].pattern, cur, list[i].to, limit);
      if (!next) {
        ZLOG_WARN(kTarget, "Dictionary entry {} of {} not applied: the text would grow past {} bytes", i + 1,
                  list.size(), limit);
        continue;
      }
      cur = std::move(*next);
    }
    return cur;
  });
}

}  // namespace detail

void compile_dictionary(DictionaryRules& rules, std::vector<DictionaryEntry> entries) {
  std::vector<DictionaryRule> compiled;
  compiled.reserve(entries.size());
  for (auto& e : entries) {
    if (text::trim(e.from).empty()) continue;
    std::string from = regex::ensure_utf8(e.from);
    auto re = regex::Regex::compile(detail::literal_word_pattern(from), !e.case_sensitive);
    if (!re) {
      // A bad pattern drops only its own entry; the others are still compiled.
      ZLOG_WARN(kTarget, "Bad dictionary pattern '{}': {}", quote_input(e.from), re.error());
      continue;
    }
    compiled.push_back({regex::ensure_utf8(e.to), std::move(*re)});
  }
  // The whole list is replaced at once, so a reader sees either the old list or the new one, never
  // a mix.
  rules.swap_in(std::move(compiled));
}

std::string apply_dictionary(std::string_view text, const DictionaryRules& rules) {
  std::string checked = regex::ensure_utf8(text);
  return detail::apply_dictionary_utf8(checked, rules, cleanup_output_limit(checked.size()));
}

ordered_json get_dictionary(const AppHandle& app) { return dictionary_to_json(load_dictionary(app.data_dir())); }

Status set_dictionary(DictionaryRules& rules, const std::optional<std::filesystem::path>& data_dir,
                      std::vector<DictionaryEntry> entries) {
  std::lock_guard lock(save_mutex());
  // entries is copied into compile_dictionary, not moved, because it is serialised for the file
  // next. The rules take effect before the write, so a failed write still leaves them in force and
  // only the returned error reports it.
  compile_dictionary(rules, entries);
  return cleanup_files::write_list(data_dir, kDictionaryFile, dictionary_to_json(entries));
}

}  // namespace zemti
