// Throughput of the local cleanup steps, rule compilation, and inputs built to
// make a backtracking matcher go quadratic.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cleanup/cleanup.hpp"
#include "cleanup/fillers.hpp"
#include "cleanup/punctuation.hpp"

namespace zemti {
namespace {

// Twenty words, and transcript picks them by an index taken modulo 20, so the list must keep
// exactly twenty entries.
const char* kWords[] = {"so", "um", "I", "was", "thinking", "that", "we", "could", "maybe", "like",
                        "try", "the", "new", "api", "dont", "you", "know", "its", "a", "test"};

// Builds `words` words; before every word but the first goes ". " when i is a multiple of 17, else
// ", " when it is a multiple of 7, else a space, so 119 gets a full stop. The word is kWords[(i *
// 7 + i / 3) % 20]: i = 0 gives "so", i = 1 gives "could", i = 3 gives (21 + 1) % 20 = 2, "I".
std::string transcript(int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += (i % 17 == 0) ? ". " : (i % 7 == 0 ? ", " : " ");
    s += kWords[(i * 7 + i / 3) % 20];
  }
  return s;
}

// Makes n generated entries plus "api" → "API", which the transcript contains. With n = 0 the list
// is empty, so the 0-entries runs compile an empty dictionary.
std::vector<DictionaryEntry> dictionary(int n) {
  std::vector<DictionaryEntry> out;
  for (int i = 0; i < n; ++i) out.push_back({"term" + std::to_string(i), "Term" + std::to_string(i), i % 2 == 0});
  if (n > 0) out.push_back({"api", "API", false});
  return out;
}

// None of the transcript's words is "snip", so these triggers never occur in the text; the runs
// measure the cost of having the rules, not of expanding them.
std::vector<Snippet> snippets(int n) {
  std::vector<Snippet> out;
  for (int i = 0; i < n; ++i) out.push_back({"snip " + std::to_string(i), "expansion number " + std::to_string(i)});
  return out;
}

// Ranges are words, dictionary entries and snippets. The rules are compiled once before the loop,
// so only clean_text is timed, and bytes processed is iterations times the input size, giving a
// byte throughput.
void BM_CleanText(benchmark::State& st) {
  auto state = make_cleanup_state();
  compile_dictionary(*state->dictionary_rules, dictionary(static_cast<int>(st.range(1))));
  compile_snippets(*state->snippet_rules, snippets(static_cast<int>(st.range(2))));
  CleanupOptions o;
  o.remove_fillers = o.apply_dictionary = o.expand_snippets = o.fix_punctuation = true;
  HttpClient client;
  TypingCallback type = [](std::string_view) {};
  std::string text = transcript(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto r = clean_text(text, o, *state, std::nullopt, client, type);
    benchmark::DoNotOptimize(r.text);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(text.size()));
}
// The product gives 3 × 3 × 1 = 9 runs.
BENCHMARK(BM_CleanText)
    ->ArgsProduct({{20, 200, 2000}, {0, 1000, 10000}, {200}})
    ->ArgNames({"words", "entries", "snippets"})
    ->Unit(benchmark::kMicrosecond);

// Recompiles into the same rules object each iteration: 1000 generated entries plus "api", so 1001
// per compile.
void BM_CompileAndSwapDictionary(benchmark::State& st) {
  DictionaryRules rules;
  auto entries = dictionary(1000);
  for (auto _ : st) compile_dictionary(rules, entries);
}
BENCHMARK(BM_CompileAndSwapDictionary)->Unit(benchmark::kMillisecond);

// Adversarial inputs: each should grow linearly with its length.
std::string spaces(int n) { return "a" + std::string(static_cast<std::size_t>(n), ' ') + "b"; }
// n repeats of ", " between two letters: 2n + 2 bytes.
std::string comma_runs(int n) {
  std::string s = "a";
  for (int i = 0; i < n; ++i) s += ", ";
  return s + "b";
}

// Complexity() fits the times against the N given by SetComplexityN; the sizes double, so linear
// work should roughly double each step.
void BM_AdversarialSpaces(benchmark::State& st) {
  auto state = make_cleanup_state();
  CleanupOptions o;
  o.remove_fillers = o.fix_punctuation = true;
  HttpClient client;
  std::string text = spaces(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(clean_text(text, o, *state, std::nullopt, client, {}).text);
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_AdversarialSpaces)->Arg(10000)->Arg(20000)->Arg(40000)->Complexity()->Unit(benchmark::kMicrosecond);

void BM_AdversarialCommas(benchmark::State& st) {
  auto state = make_cleanup_state();
  CleanupOptions o;
  o.remove_fillers = o.fix_punctuation = true;
  HttpClient client;
  std::string text = comma_runs(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(clean_text(text, o, *state, std::nullopt, client, {}).text);
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_AdversarialCommas)->Arg(5000)->Arg(10000)->Arg(20000)->Complexity()->Unit(benchmark::kMicrosecond);

// The dictionary has one entry and the text is n copies of "teh " (4n bytes), so every word is a
// replacement.
void BM_EveryWordADictionaryHit(benchmark::State& st) {
  auto state = make_cleanup_state();
  compile_dictionary(*state->dictionary_rules, {{"teh", "the", false}});
  CleanupOptions o;
  o.apply_dictionary = true;
  HttpClient client;
  std::string text;
  for (int i = 0; i < st.range(0); ++i) text += "teh ";
  for (auto _ : st) benchmark::DoNotOptimize(clean_text(text, o, *state, std::nullopt, client, {}).text);
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_EveryWordADictionaryHit)->Arg(5000)->Arg(10000)->Arg(20000)->Complexity()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zemti
