/*
 * Runs one dictation through the local steps in a fixed order (fillers, dictionary, snippets,
 * punctuation), each switched on by its own option, then through the optional streamed polish, and
 * types the outcome through the callback. The rule lists come from the shared CleanupState and are
 * only read here. Every step receives text already made valid UTF-8. The result ends in white
 * space unless it is empty.
 */
#include "cleanup/cleanup.hpp"

#include <chrono>

#include "cleanup/fillers.hpp"
#include "cleanup/output_limit.hpp"
#include "cleanup/punctuation.hpp"
#include "cleanup/regex.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace zemti {

// Both cells are always created, so a state from here passes the null checks in clean_text.
std::shared_ptr<CleanupState> make_cleanup_state() {
  auto state = std::make_shared<CleanupState>();
  state->dictionary_rules = std::make_shared<DictionaryRules>();
  state->snippet_rules = std::make_shared<SnippetRules>();
  return state;
}

CleanupResult clean_text(std::string_view text, const CleanupOptions& options, const CleanupState& cleanup_state,
                         const std::optional<std::string>& api_key, const HttpClient& http_client,
                         const TypingCallback& type_callback) {
  const auto started = std::chrono::steady_clock::now();
  CleanupResult r;
  r.original = std::string(text);
  // Checked once here; every step below keeps the text valid UTF-8.
  std::string work(text::trim(regex::ensure_utf8(text)));
  // Dictionary entries and snippets may chain; their output stays bounded.
  const std::size_t limit = cleanup_output_limit(work.size());

  if (options.remove_fillers) {
    auto f = detail::remove_fillers_utf8(work);
    work = std::move(f.text);
    r.fillers_removed = f.removed;
  }
  if (options.apply_dictionary && cleanup_state.dictionary_rules) {
    work = detail::apply_dictionary_utf8(work, *cleanup_state.dictionary_rules, limit);
  }
  if (options.expand_snippets && cleanup_state.snippet_rules) {
    work = detail::expand_snippets_utf8(work, *cleanup_state.snippet_rules, limit);
  }
  if (options.fix_punctuation) work = detail::fix_punctuation_utf8(work);

  auto type = [&](std::string_view piece) {
    if (type_callback) type_callback(piece);
  };
  bool typed = false;
  if (options.llm_polish && api_key) {
    auto polished = polish_with_llm(work, *api_key, options.writing_context, http_client, type_callback);
    if (polished) {
      r.llm_polished = true;
      // An untyped outcome, from a blank answer or blank input, leaves the local text in work to
      // be typed below.
      if (polished->typed) {
        work = std::move(polished->text);
        typed = true;
      }
    } else {
      ZLOG_WARN("zemti_lib::cleanup", "LLM polish failed, keeping local cleanup: {}", polished.error());
    }
  }
  if (!typed && !work.empty()) type(work);
  // The space goes both into the result and to the callback, so the two agree: "Hello." becomes
  // "Hello. ".
  if (!work.empty() && !text::ends_with_white_space(work)) {
    work += ' ';
    type(" ");
  }
  r.text = std::move(work);
  // Measured from the start of the call, so the time includes the polish request.
  r.cleanup_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return r;
}

}  // namespace zemti
