#pragma once
// The text cleanup's entry point: local steps in a fixed order (fillers,
// dictionary, snippets, punctuation), the optional streamed polish, typing and
// the trailing space.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cleanup/dictionary.hpp"
#include "cleanup/llm.hpp"
#include "cleanup/snippets.hpp"
#include "common/http.hpp"
#include "settings/settings.hpp"

namespace zemti {

struct CleanupOptions {
  bool remove_fillers = false;
  bool apply_dictionary = false;
  bool expand_snippets = false;
  bool fix_punctuation = false;
  bool llm_polish = false;
  WritingContext writing_context = WritingContext::Default;
};

struct CleanupResult {
  std::string text;      // the final text, with the trailing space when added
  std::string original;  // the text given to clean_text
  std::size_t fillers_removed = 0;
  bool llm_polished = false;
  std::uint64_t cleanup_ms = 0;
};

// The user's compiled lists, each a separately shared cell: the set_dictionary
// and set_snippets operations reach the lists alone, the cleanup both.
struct CleanupState {
  std::shared_ptr<DictionaryRules> dictionary_rules;
  std::shared_ptr<SnippetRules> snippet_rules;
};

// A CleanupState with both rule lists empty.
std::shared_ptr<CleanupState> make_cleanup_state();

// Cleans, optionally polishes, and types the text through `type_callback`
// (which must handle its own errors). Blocks for the polish; run it on a
// worker thread. Never fails.
CleanupResult clean_text(std::string_view text, const CleanupOptions& options, const CleanupState& cleanup_state,
                         const std::optional<std::string>& api_key, const HttpClient& http_client,
                         const TypingCallback& type_callback);

}  // namespace zemti
