// The cloud path's own cost (WAV, multipart form, answer parsing) against a
// loopback speech API, next to a plain POST of the same bytes; and the model
// download's throughput and memory from a loopback repository.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <filesystem>

#include "app/core.hpp"
#include "mock_server.hpp"
#include "support/test_support.hpp"
#include "support/whisper_models.hpp"
#include "support/zero_model_server.hpp"
#include "transcription/cloud.hpp"
#include "transcription/model.hpp"

namespace zemti {
namespace {

// Returns 160,000 samples, ten seconds at 16,000 per second: a sine of amplitude 0.5 that steps
// 0.05 radians per sample, so every value stays within -0.5..0.5 and one period is about 126
// samples.
std::vector<float> ten_seconds() {
  std::vector<float> s(160000);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
  return s;
}

testing::MockServer& speech_api() {
  // A function-local static, so the server is built on the first call and shared by both cloud
  // benchmarks; every POST to any path gets the same fixed JSON, so each round parses the same
  // answer.
  static testing::MockServer server([](httplib::Server& s) {
    s.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"text":" The quick brown fox jumps over the lazy dog. ","language":"en"})",
                      "application/json");
    });
  });
  return server;
}

void BM_CloudTranscribe10s(benchmark::State& state) {
  // The scoped variables point the cloud path at the loopback server with a dummy key for the
  // whole run; the TestApp supplies the HTTP client used below.
  testing::TestApp app;
  testing::ScopedEnv key("GROQ_API_KEY", "gsk_bench");
  testing::ScopedEnv url("ZEMTI_MOCK_GROQ_API_URL", speech_api().url("/v1/audio"));
  auto samples = ten_seconds();
  for (auto _ : state) {
    auto out = transcribe_cloud(*app.state().http_client, samples, "auto");
    // A failed call marks the benchmark as errored with the error's text instead of timing a
    // broken path.
    if (!out.ok()) state.SkipWithError(out.error().display().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CloudTranscribe10s)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same exchange without our work: the WAV bytes posted raw, body unparsed.
void BM_RawPostBaseline10s(benchmark::State& state) {
  // The same client setup and server as the cloud benchmark, so the difference between the two is
  // the WAV, form and parsing work.
  HttpClient client(shared_client_config());
  std::string wav = encode_wav(ten_seconds());
  for (auto _ : state) {
    HttpRequest req;
    req.method = "POST";
    req.url = speech_api().url("/v1/audio");
    req.body = wav;
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    auto out = client.send(req);
    if (!out.ok()) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawPostBaseline10s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeWav10s(benchmark::State& state) {
  auto samples = ten_seconds();
  // Encoding alone, without any network, isolating the WAV step of the cloud path.
  for (auto _ : state) benchmark::DoNotOptimize(encode_wav(samples));
}
BENCHMARK(BM_EncodeWav10s)->Unit(benchmark::kMicrosecond);

// ru_maxrss is the peak resident set in KiB and never falls, so a difference of two readings shows
// only growth of the peak.
long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_DownloadThroughput(benchmark::State& state) {
  // A model file (zero weights) of about that size: only a model is installed.
  const testing::ZeroModel model(static_cast<std::uint64_t>(state.range(0)) << 20);
  const std::uint64_t total = model.size();
  testing::MockServer repo([&model](httplib::Server& s) {
    s.Get(R"(/repo/(.*))",
          [&model](const httplib::Request&, httplib::Response& res) { testing::serve_zero_model(model, res); });
  });
  testing::ScopedEnv base("ZEMTI_MODEL_BASE_URL", repo.url("/repo"));
  testing::TestApp app;
  const long rss_before = max_rss_kb();
  for (auto _ : state) {
    auto st = download_default_model(*app.app, "big.bin", default_local_model());
    if (!st.ok()) state.SkipWithError(st.error().c_str());
    // Removing the file is left out of the timing, and each round starts without the downloaded
    // model.
    state.PauseTiming();
    std::filesystem::remove(*app.app->data_dir() / "models" / "big.bin");
    state.ResumeTiming();
  }
  // Bytes per second come from the iteration count times the model size, e.g. 3 rounds of about
  // 512 MiB each.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
  // Peak growth over the whole run, in MiB; memory already in use before the first round does not
  // count.
  state.counters["max_rss_growth_MiB"] = static_cast<double>(max_rss_kb() - rss_before) / 1024.0;
}
// Three fixed rounds, since each one moves about half a GiB.
BENCHMARK(BM_DownloadThroughput)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace zemti
