// Figures for the bounds on outside input:
//  - peak memory of a transcription whose reply is 1 GiB (sent chunked, so
//    that nothing is known up front, and with its length declared);
//  - peak memory of a 2 GiB model download;
//  - time of the local cleanup on adversarial texts of 400 kB, 3.2 MB and
//    25.6 MB (eight times the text should take about eight times as long;
//    below about 1 MB the matcher skips subjects that lack a character its
//    pattern requires, so the smallest size can look cheaper than linear).
// Peak memory is the process's high-water mark above what it held just
// before, reset through /proc/self/clear_refs.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cleanup/cleanup.hpp"
#include "common/net_limits.hpp"
#include "support/loopback_server.hpp"
#include "support/test_support.hpp"
#include "support/whisper_models.hpp"
#include "support/zero_model_server.hpp"
#include "transcription/cloud.hpp"
#include "transcription/model.hpp"

namespace zemti {
namespace {

long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Runs `work` and returns the peak resident memory above the level before it, in MiB.
double peak_mib(const std::function<void()>& work) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = status_kib("VmRSS:");
  work();
  return static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
}

void stream_bytes(httplib::Response& res, std::size_t total, bool declared, char first) {
  auto provide = [total, first](size_t offset, httplib::DataSink& sink) {
    if (offset >= total) {
      sink.done();
      return true;
    }
    static const std::string block(1u << 20, ' ');
    std::string_view piece(block.data(), std::min(block.size(), total - offset));
    if (offset == 0 && first) {
      std::string head(piece);
      head[0] = first;
      return sink.write(head.data(), head.size());
    }
    return sink.write(piece.data(), piece.size());
  };
  if (declared) {
    res.set_content_provider(
        total, "application/octet-stream",
        [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
  } else {
    res.set_chunked_content_provider("application/octet-stream", provide);
  }
}

void reply_memory() {
  testing::LoopbackServer srv;
  srv.server().Post("/chunked",
                    [](const httplib::Request&, httplib::Response& res) { stream_bytes(res, 1u << 30, false, '{'); });
  srv.server().Post("/declared",
                    [](const httplib::Request&, httplib::Response& res) { stream_bytes(res, 1u << 30, true, '{'); });
  srv.start();
  HttpClient client(shared_client_config());
  testing::ScopedEnv key("GROQ_API_KEY", "gsk_bench");
  for (const char* path : {"/chunked", "/declared"}) {
    testing::ScopedEnv url("ZEMTI_MOCK_GROQ_API_URL", srv.url(path));
    std::string error;
    double mib = peak_mib([&] {
      auto out = transcribe_cloud(client, std::vector<float>(16000, 0.1f), "auto");
      error = out.ok() ? "(no error)" : out.error().detail();
    });
    std::printf("1 GiB transcription reply (%s): peak %.1f MiB above idle (limit %s); error: %s\n", path + 1, mib,
                limit_text(kTranscriptionReplyLimit).c_str(), error.c_str());
  }
}

void download_memory() {
  testing::LoopbackServer srv;
  const std::size_t total = std::size_t{2} << 30;
  // A model file (zero weights): a download is installed only when it is one.
  const testing::ZeroModel model(total);
  srv.server().Get("/repo/big.bin", [&model](const httplib::Request&, httplib::Response& res) {
    testing::serve_zero_model(model, res);
  });
  srv.start();
  testing::TestApp app;
  testing::ScopedEnv base("ZEMTI_MODEL_BASE_URL", srv.url("/repo"));
  bool ok = false;
  const auto start = std::chrono::steady_clock::now();
  double mib = peak_mib([&] { ok = download_default_model(*app.app, "big.bin", "big.bin").ok(); });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double model_mib = static_cast<double>(model.size()) / (1 << 20);
  std::printf("%.0f MiB model download: %s, peak %.1f MiB above idle, %.0f MiB/s\n", model_mib,
              ok ? "installed" : "FAILED", mib, model_mib / secs);
  (void)delete_model(*app.app, "big.bin");
}

// Texts built to make the cleanup's steps work hardest.
std::string adversarial(const std::string& kind, std::size_t bytes) {
  std::string unit;
  if (kind == "fillers") unit = "um uh, like, you know, I mean, um ";
  if (kind == "rules") unit = "w0 teh api sig ";
  if (kind == "punctuation") unit = "hello ,world .  and  then ! ok ? ";
  if (kind == "no-spaces") unit = "abcdefghijklmnopqrstuvwxyz";
  std::string s;
  while (s.size() < bytes) s += unit;
  s.resize(bytes);
  return s;
}

std::shared_ptr<CleanupState> adversarial_rules() {
  auto state = make_cleanup_state();
  compile_dictionary(*state->dictionary_rules, {{"teh", "the", false}, {"api", "API", false}});
  compile_snippets(*state->snippet_rules,
                   {{"w0", "w1 w1 w1 w1 w1 w1 w1 w1"}, {"w1", "w2 w2 w2 w2 w2 w2 w2 w2"}, {"sig", "Best regards"}});
  return state;
}

CleanupOptions all_local() {
  CleanupOptions o;
  o.remove_fillers = o.apply_dictionary = o.expand_snippets = o.fix_punctuation = true;
  return o;
}

// One cleanup of one text, for counting instructions under a profiler.
void cleanup_once(const std::string& kind, std::size_t bytes) {
  auto state = adversarial_rules();
  HttpClient client;
  auto r = clean_text(adversarial(kind, bytes), all_local(), *state, std::nullopt, client, nullptr);
  std::printf("%zu bytes out\n", r.text.size());
}

void cleanup_scaling() {
  auto state = adversarial_rules();
  const CleanupOptions o = all_local();
  HttpClient client;
  // The thread's own processor time, best of five: other work on the machine
  // does not count.
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  auto time_of = [&](const std::string& text) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      const double start = cpu_now();
      auto r = clean_text(text, o, *state, std::nullopt, client, nullptr);
      best = std::min(best, cpu_now() - start);
      if (r.text.empty() && !text.empty()) std::printf("  (empty result)\n");
    }
    return best;
  };
  for (const char* kind : {"fillers", "rules", "punctuation", "no-spaces"}) {
    const double small = time_of(adversarial(kind, 400'000));
    const double mid = time_of(adversarial(kind, 3'200'000));
    const double large = time_of(adversarial(kind, 25'600'000));
    std::printf("cleanup of %-11s 400 kB %7.1f ms, 3.2 MB %8.1f ms (%.1fx), 25.6 MB %9.1f ms (%.1fx of 3.2 MB)\n", kind,
                small * 1e3, mid * 1e3, mid / small, large * 1e3, large / mid);
  }
}

}  // namespace
}  // namespace zemti

int main(int argc, char** argv) {
  zemti::testing::LogCapture quiet("off");
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "reply") zemti::reply_memory();
  if (only.empty() || only == "download") zemti::download_memory();
  if (only.empty() || only == "cleanup") zemti::cleanup_scaling();
  if (only == "cleanup-once" && argc > 3) zemti::cleanup_once(argv[2], std::stoul(argv[3]));
  return 0;
}
