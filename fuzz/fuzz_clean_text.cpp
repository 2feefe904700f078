// The whole local cleanup with fuzzed dictionary entries, snippets and text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cleanup/cleanup.hpp"
#include "cleanup/output_limit.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto state = zemti::make_cleanup_state();
  std::vector<zemti::DictionaryEntry> entries;
  std::vector<zemti::Snippet> snippets;
  // Up to four dictionary entries are read, each a source of at most 16 bytes, a replacement of at
  // most 64 and then a flag; snippets below are read the same way from two strings.
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    std::string from = in.ConsumeRandomLengthString(16);
    std::string to = in.ConsumeRandomLengthString(64);
    entries.push_back({from, to, in.ConsumeBool()});
  }
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    std::string trigger = in.ConsumeRandomLengthString(16);
    std::string expansion = in.ConsumeRandomLengthString(64);
    snippets.push_back({trigger, expansion});
  }
  // The rules are compiled into the state's own rule objects before clean_text reads them from
  // that state.
  zemti::compile_dictionary(*state->dictionary_rules, entries);
  zemti::compile_snippets(*state->snippet_rules, snippets);
  zemti::CleanupOptions o;
  o.remove_fillers = in.ConsumeBool();
  o.apply_dictionary = in.ConsumeBool();
  o.expand_snippets = in.ConsumeBool();
  o.fix_punctuation = in.ConsumeBool();
  // Whatever bytes remain become the text to clean, so the choices consumed above shape what is
  // left.
  std::string text = in.ConsumeRemainingBytesAsString();

  static const zemti::HttpClient client;
  std::size_t typed = 0;
  // The callback only sums the sizes of the pieces it is handed; the check below requires that sum
  // to equal the returned text's size exactly.
  auto r = zemti::clean_text(text, o, *state, std::nullopt, client, [&](std::string_view s) { typed += s.size(); });
  if (!zemti::text::is_valid_utf8(r.text)) __builtin_trap();
  if (typed != r.text.size()) __builtin_trap();
  // Rules stay within the bound; punctuation may add a little on top of it.
  if (r.text.size() > 2 * zemti::cleanup_output_limit(text.size()) + 16) __builtin_trap();
  return 0;
}
