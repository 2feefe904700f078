// The local engine's cost over whisper.cpp itself, on jfk.wav:
//  - our local engine against a bare whisper_full_with_state with the same
//    parameters, interleaved in one process (goal: median ratio <= 1.02);
//  - model load time (ours: structural check + library load; bare: library load);
//  - the first local dictation's latency with and without a preload;
//  - peak memory of one local dictation, each in a fresh child process.
// Models: upstream's empty test model (tiny's shape, zero weights) and the
// tests' small made model. Usage: local_whisper_bench [rounds] [inference]
#include <whisper.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "app/core.hpp"
#include "support/test_support.hpp"
#include "support/whisper_models.hpp"
#include "transcription/local.hpp"
#include "transcription/model_check.hpp"

namespace zemti {
namespace {

using Clock = std::chrono::steady_clock;

double ms_of(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Model {
  const char* label;
  std::string file;  // name inside the models folder
};

// A core over the linked library with both models installed.
struct Bench {
  testing::TestApp app;
  explicit Bench(const Model&) {
    auto models = *app.app->data_dir() / "models";
    std::filesystem::create_directories(models);
    std::filesystem::copy_file(*testing::whisper_test_file("for-tests-ggml-tiny.en.bin"), models / "ggml-tiny.en.bin");
    testing::write_small_model(models / "ggml-made.bin");
  }
  LocalEngine& engine() { return app.core->local_engine; }
  std::filesystem::path path(const Model& m) const { return *app.app->data_dir() / "models" / m.file; }
};

// The same parameters as the engine's adapter sets.
whisper_full_params bare_params() {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 0;
  p.n_threads = 4;
  p.translate = false;
  p.no_context = true;
  p.single_segment = true;
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.language = "en";
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.temperature = 0.0f;
  p.temperature_inc = 0.0f;
  p.no_speech_thold = 0.0f;
  return p;
}

void compare_inference(const Model& m, const std::vector<float>& speech, int rounds) {
  Bench b(m);
  if (!b.engine().preload(m.file).ok()) std::abort();
  whisper_context* ctx =
      whisper_init_from_file_with_params_no_state(b.path(m).c_str(), whisper_context_default_params());
  const whisper_full_params params = bare_params();
  std::vector<double> ours, bare, ratios;
  auto run_ours = [&] { return ms_of([&] { (void)b.engine().transcribe(speech, "en", m.file); }); };
  auto run_bare = [&] {
    return ms_of([&] {
      whisper_state* st = whisper_init_state(ctx);
      whisper_full_with_state(ctx, st, params, speech.data(), static_cast<int>(speech.size()));
      whisper_free_state(st);
    });
  };
  for (int i = 0; i < rounds + 1; ++i) {
    // Back-to-back pairs, the order alternating, so that drift hits both alike.
    double o = 0, r = 0;
    if (i % 2) {
      r = run_bare();
      o = run_ours();
    } else {
      o = run_ours();
      r = run_bare();
    }
    if (i == 0) continue;  // warm-up round
    ours.push_back(o);
    bare.push_back(r);
    ratios.push_back(o / r);
  }
  whisper_free(ctx);
  std::printf("%-6s inference on jfk.wav, %d pairs interleaved: ours median %.1f ms, bare median %.1f ms, "
              "median of the pair ratios %.3f\n",
              m.label, rounds, median(ours), median(bare), median(ratios));
}

void load_times(const Model& m, int rounds) {
  Bench b(m);
  std::vector<double> ours, bare, check;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(ms_of([&] { (void)b.engine().load(m.file); }));
    bare.push_back(ms_of([&] {
      whisper_free(whisper_init_from_file_with_params_no_state(b.path(m).c_str(), whisper_context_default_params()));
    }));
    check.push_back(ms_of([&] { (void)check_model_file(b.path(m)); }));
  }
  std::printf("%-6s model load: ours median %.1f ms (structural check alone %.2f ms), bare median %.1f ms\n", m.label,
              median(ours), median(check), median(bare));
}

void first_dictation(const Model& m, const std::vector<float>& speech, int rounds) {
  std::vector<double> cold, warm, preload_ms;
  for (int i = 0; i < rounds; ++i) {
    {
      Bench b(m);
      cold.push_back(ms_of([&] { (void)b.engine().transcribe(speech, "en", m.file); }));
    }
    {
      Bench b(m);
      preload_ms.push_back(ms_of([&] { (void)b.engine().preload(m.file); }));
      warm.push_back(ms_of([&] { (void)b.engine().transcribe(speech, "en", m.file); }));
    }
  }
  std::printf("%-6s first local dictation: without preload median %.1f ms, after a preload median %.1f ms "
              "(the preload itself %.1f ms)\n",
              m.label, median(cold), median(warm), median(preload_ms));
}

// One dictation in a fresh child process; answers its peak resident set in MiB.
double peak_mib(const Model& m, const std::vector<float>& speech) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    {
      Bench b(m);
      (void)b.engine().transcribe(speech, "en", m.file);
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    long kib = ru.ru_maxrss;
    (void)!::write(fds[1], &kib, sizeof kib);
    ::_exit(0);
  }
  ::close(fds[1]);
  long kib = 0;
  (void)!::read(fds[0], &kib, sizeof kib);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<double>(kib) / 1024.0;
}

}  // namespace
}  // namespace zemti

int main(int argc, char** argv) {
  using namespace zemti;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  log::set_filter("off");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto wav = testing::whisper_test_file("jfk.wav");
  if (!wav || !testing::whisper_test_file("for-tests-ggml-tiny.en.bin")) {
    std::fprintf(stderr, "the whisper.cpp test files are not installed: run scripts/setup\n");
    return 1;
  }
  const auto speech = testing::read_wav_16k(*wav);
  const Model models[] = {{"tiny", "ggml-tiny.en.bin"}, {"made", "ggml-made.bin"}};

  // Peak memory first, while this process has no threads to fork with.
  std::printf("baseline (process without a dictation): %.1f MiB\n", [] {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
  }());
  for (const auto& m : models) std::printf("%-6s peak memory of one local dictation: %.1f MiB\n", m.label, peak_mib(m, speech));
  const bool only_inference = argc > 2 && std::string(argv[2]) == "inference";
  if (!only_inference) {
    for (const auto& m : models) load_times(m, rounds);
    for (const auto& m : models) first_dictation(m, speech, std::max(3, rounds / 2));
  }
  for (const auto& m : models) compare_inference(m, speech, rounds);
  return 0;
}
