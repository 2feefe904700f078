// "dictionary.json" and "snippets.json" as they are read, compiled and
// written back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cleanup/dictionary.hpp"
#include "cleanup/list_file.hpp"
#include "cleanup/snippets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = zemti::cleanup_files::parse_list_text(text);
  // Text that does not parse as a list file ends the run early.
  if (!value) return 0;
  // The same parsed value is tried both as dictionary entries and as snippets; either, both or
  // neither may accept it.
  if (auto entries = zemti::dictionary_from_json(*value)) {
    zemti::DictionaryRules rules;
    zemti::compile_dictionary(rules, *entries);
    // The entries are written to JSON, dumped to text, parsed and read again, and must compare
    // equal to what was first read; the compiled rules above are not checked.
    auto again = zemti::dictionary_from_json(zemti::json::parse(zemti::dictionary_to_json(*entries).dump()));
    if (!again || *again != *entries) __builtin_trap();
  }
  if (auto snippets = zemti::snippets_from_json(*value)) {
    zemti::SnippetRules rules;
    zemti::compile_snippets(rules, *snippets);
    auto again = zemti::snippets_from_json(zemti::json::parse(zemti::snippets_to_json(*snippets).dump()));
    if (!again || *again != *snippets) __builtin_trap();
  }
  return 0;
}
