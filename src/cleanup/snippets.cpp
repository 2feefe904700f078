/*
 * Keeps the user's snippets as JSON through the shared list-file helpers and turns each into a
 * case-insensitive whole-word literal regex, swapped into a reader-writer cell as one list.
 * Expansion holds the reader lock, orders the rules by the byte length of their stored trigger,
 * longest first, and runs each over the output of the one before, so an expansion that contains a
 * later trigger is expanded again. A rule whose result would pass the output limit is skipped and
 * logged. `set_snippets` compiles and writes under one mutex.
 */
#include "cleanup/snippets.hpp"
#include "common/net_limits.hpp"

#include <algorithm>
#include <mutex>

#include "cleanup/dictionary.hpp"
#include "cleanup/list_file.hpp"
#include "cleanup/output_limit.hpp"
#include "common/app_handle.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace zemti {
namespace {

constexpr const char* kTarget = "zemti_lib::cleanup::snippets";

// Accepts {"trigger", "expansion"} objects or two-string arrays; field errors from the object form
// are passed on as they are.
Result<Snippet> snippet_from_json(const json& v) {
  Snippet s;
  if (v.is_object()) {
    auto trigger = cleanup_files::string_field(v, "trigger");
    if (!trigger) return err(trigger.error());
    auto expansion = cleanup_files::string_field(v, "expansion");
    if (!expansion) return err(expansion.error());
    s.trigger = std::move(*trigger);
    s.expansion = std::move(*expansion);
    return s;
  }
  if (v.is_array()) {
    if (v.size() != 2) return err("invalid length, expected 2 elements");
    if (!v[0].is_string() || !v[1].is_string()) return err("invalid type, expected a string");
    s.trigger = v[0].get<std::string>();
    s.expansion = v[1].get<std::string>();
    return s;
  }
  return err("invalid type, expected a snippet");
}

// One process-wide lock, so two saves cannot interleave; the rules swapped in last come from the
// same call as the file written last.
std::mutex& save_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<std::filesystem::path> snippets_path(const std::optional<std::filesystem::path>& data_dir) {
  return cleanup_files::list_path(data_dir, kSnippetsFile);
}

Result<std::vector<Snippet>> snippets_from_json(const json& value) {
  if (!value.is_array()) return err("expected an array");
  std::vector<Snippet> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    auto s = snippet_from_json(v);
    // One bad entry rejects the whole list; duplicate triggers are kept.
    if (!s) return err(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

ordered_json snippets_to_json(const std::vector<Snippet>& snippets) {
  ordered_json arr = ordered_json::array();
  for (const auto& s : snippets) {
    ordered_json o;
    o["trigger"] = s.trigger;
    o["expansion"] = s.expansion;
    arr.push_back(std::move(o));
  }
  return arr;
}

std::vector<Snippet> load_snippets(const std::optional<std::filesystem::path>& data_dir) {
  auto value = cleanup_files::read_list(data_dir, kSnippetsFile);
  // A missing, unreadable or malformed file reads as no snippets.
  if (!value) return {};
  auto snippets = snippets_from_json(*value);
  if (!snippets) return {};
  return std::move(*snippets);
}

std::optional<SnippetRule> compile_snippet(const Snippet& snippet) {
  // The trigger is trimmed and repaired before compiling, while `trigger_len` below uses the
  // stored size, so " brb " (5 bytes) sorts before "brb!" (4).
  std::string trigger = regex::ensure_utf8(text::trim(snippet.trigger));
  if (trigger.empty()) return std::nullopt;
  auto re = regex::Regex::compile(detail::literal_word_pattern(trigger), true);
  if (!re) {
    ZLOG_WARN(kTarget, "Bad snippet pattern '{}': {}", quote_input(trigger), re.error());
    return std::nullopt;
  }
  return SnippetRule{regex::ensure_utf8(snippet.expansion), std::move(*re), snippet.trigger.size()};
}

// A snippet whose rule is dropped leaves no gap, so positions in the compiled list can differ from
// those in the input.
void compile_snippets(SnippetRules& rules, std::vector<Snippet> snippets) {
  std::vector<SnippetRule> compiled;
  compiled.reserve(snippets.size());
  for (const auto& s : snippets) {
    if (auto rule = compile_snippet(s)) compiled.push_back(std::move(*rule));
  }
  rules.swap_in(std::move(compiled));
}

namespace detail {

std::string expand_snippets_utf8(std::string_view text, const SnippetRules& rules, std::size_t limit) {
  return rules.read([&](const std::vector<SnippetRule>& list) {
    // Pointers into `list` are valid only while the reader lock is held, inside this lambda.
    std::vector<const SnippetRule*> order;
    order.reserve(list.size());
    for (const auto& r : list) order.push_back(&r);
    if (order.size() >= 2) {
      // Stable, so triggers of equal length keep their order in the list.
      std::stable_sort(order.begin(), order.end(),
                       [](const SnippetRule* a, const SnippetRule* b) { return a->trigger_len > b->trigger_len; });
    }
    std::string cur(text);
    for (std::size_t i = 0; i < order.size(); ++i) {
      auto next = replace_within(order[i]->pattern, cur, order[i]->expansion, limit);
      if (!next) {
        ZLOG_WARN(kTarget, "Snippet {} of {} not expanded: the text would grow past {} bytes",
                  static_cast<std::size_t>(order[i] - list.data()) + 1, list.size(), limit);
        continue;
      }
      cur = std::move(*next);
    }
    return cur;
  });
}

}  // namespace detail

std::string expand_snippets(std::string_view text, const SnippetRules& rules) {
  std::string checked = regex::ensure_utf8(text);
  // The limit comes from the repaired input: 100 bytes gives max(65536, 400) = 65536.
  return detail::expand_snippets_utf8(checked, rules, cleanup_output_limit(checked.size()));
}

ordered_json get_snippets(const AppHandle& app) { return snippets_to_json(load_snippets(app.data_dir())); }

Status set_snippets(SnippetRules& rules, const std::optional<std::filesystem::path>& data_dir,
                    std::vector<Snippet> snippets) {
  std::lock_guard lock(save_mutex());
  // The rules are swapped in before the file is written, so they are in force even when the write
  // fails and its error is returned.
  compile_snippets(rules, snippets);
  return cleanup_files::write_list(data_dir, kSnippetsFile, snippets_to_json(snippets));
}

}  // namespace zemti
