// The updater on a 100 MB package: signature checking speed in both minisign
// forms, next to the minisign tool itself on the same file (goal: at least
// 300 MB/s), and the peak memory of a whole download-and-install from a
// loopback server above the idle process (goal: at most 8 MiB; the package
// is streamed to disk).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/loopback_server.hpp"
#include "support/minisign_tool.hpp"
#include "support/test_support.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"

namespace zemti {
namespace {

namespace fs = std::filesystem;
// Decimal: 100,000,000 bytes, matching the 1e6 divisor of the MB-per-CPU-second counter.
constexpr std::size_t kPackageBytes = 100 * 1000 * 1000;

// Fills the package with bytes from a generator seeded with 42, so the content is the same on
// every run, then signs it in both forms and writes each signature beside it.
struct Package {
  Package() {
    std::ofstream out(file(), std::ios::binary);
    std::mt19937_64 rng(42);
    // A block of 65,536 words is 524,288 bytes: 190 full blocks make 99,614,720 bytes, and the
    // last write is trimmed to the remaining 385,280.
    std::vector<std::uint64_t> block(1 << 16);
    for (std::size_t done = 0; done < kPackageBytes;) {
      for (auto& w : block) w = rng();
      std::size_t n = std::min(block.size() * 8, kPackageBytes - done);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      done += n;
    }
    // Closed before signing so that every byte is on disk when the file is signed.
    out.close();
    prehashed = keys.sign(file(), false);
    write_text_file(dir / "pkg.prehashed.minisig", prehashed);
    plain = keys.sign(file(), true);
    write_text_file(dir / "pkg.plain.minisig", plain);
  }
  fs::path file() const { return dir / "pkg"; }
  static void write_text_file(const fs::path& p, const std::string& s) { testing::write_text_file(p, s); }

  testing::TempDir dir;
  testing::MinisignKeyPair keys;
  std::string prehashed, plain;
};

// Built once, on the first benchmark that needs it, and shared by all of them, so the 100 MB file
// is written only once.
Package& package() {
  static Package p;
  return p;
}

// CPU seconds (user + system) used so far by this process or by its waited-for
// children: on a busy machine the wall-clock speed says little, so each
// benchmark also reports MB per CPU second ("cpu_MB_per_s").
double cpu_seconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void report_cpu(benchmark::State& state, double cpu) {
  // Iterations times 100 MB, divided by the CPU seconds used: e.g. 5 rounds in 2 CPU seconds give
  // 500 / 2 = 250.
  state.counters["cpu_MB_per_s"] = static_cast<double>(state.iterations()) * kPackageBytes / 1e6 / cpu;
}

void ours(benchmark::State& state, bool legacy) {
  auto& p = package();
  auto key = MinisignPublicKey::from_setting(p.keys.setting());
  // legacy selects the plain signature, otherwise the prehashed one.
  auto sig = MinisignSignature::parse(legacy ? p.plain : p.prehashed);
  if (!key || !sig) return state.SkipWithError("bad key or signature");
  std::vector<char> buf(1 << 16);
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  for (auto _ : state) {
    // A fresh verifier for each round, fed the whole file in 64 KiB reads; the loop ends at end of
    // file (0) or a read error (-1).
    auto v = MinisignVerifier::start(*key, *sig);
    int fd = ::open(p.file().c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) v->update(std::string_view(buf.data(), n));
    ::close(fd);
    // A signature that does not verify marks the run as errored rather than reporting a speed.
    if (!v->finish()) state.SkipWithError("did not verify");
  }
  report_cpu(state, cpu_seconds(RUSAGE_SELF) - cpu0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

void tool(benchmark::State& state, bool legacy) {
  auto& p = package();
  auto sig = (p.dir / (legacy ? "pkg.plain.minisig" : "pkg.prehashed.minisig")).string();
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    // Runs the tool on the same file and signature; a nonzero exit marks the run as errored.
    if (testing::run_command({"minisign", "-V", "-q", "-P", p.keys.key_line(), "-m", p.file().string(), "-x", sig}) !=
        0) {
      state.SkipWithError("minisign -V failed");
    }
  }
  report_cpu(state, cpu_seconds(RUSAGE_CHILDREN) - cpu0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

void BM_Verify100MB_Prehashed(benchmark::State& s) { ours(s, false); }
void BM_Verify100MB_Plain(benchmark::State& s) { ours(s, true); }
void BM_MinisignTool100MB_Prehashed(benchmark::State& s) { tool(s, false); }
void BM_MinisignTool100MB_Plain(benchmark::State& s) { tool(s, true); }
// Registered in turn, ours then the tool for each form, so each pair runs back to back.
BENCHMARK(BM_Verify100MB_Prehashed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinisignTool100MB_Prehashed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Verify100MB_Plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinisignTool100MB_Plain)->Unit(benchmark::kMillisecond)->UseRealTime();

// Parses the number after the field's prefix (stol skips the spaces and stops at " kB"); -1 if the
// field is absent.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Peak resident memory of check + download-and-install of the 100 MB package
// (the loopback server reads it from disk in small pieces) above the resident
// memory of the idle process just before.
void BM_DownloadAndInstall100MB_PeakMemory(benchmark::State& state) {
  auto& p = package();
  testing::LoopbackServer server;
  const std::string pkg_path = p.file().string();
  // The manifest offers version 0.2.0, above the configured 0.1.13, with the package URL and the
  // prehashed signature in base64.
  server.server().Get("/update.json", [&](const httplib::Request&, httplib::Response& res) {
    json m = {{"version", "0.2.0"},
              {"platforms",
               {{kUpdatePlatform, {{"url", server.url("/pkg")}, {"signature", testing::base64_of(p.prehashed)}}}}}};
    res.set_content(m.dump(), "application/json");
  });
  server.server().Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
    // Streams the package: each call reads at most 64 KiB at the asked offset, and returning false
    // ends the transfer on a failed read or write.
    res.set_content_provider(kPackageBytes, "application/octet-stream",
                             [pkg_path](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               char buf[65536];
                               int fd = ::open(pkg_path.c_str(), O_RDONLY | O_CLOEXEC);
                               ssize_t n = ::pread(fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
                               ::close(fd);
                               return n > 0 && sink.write(buf, static_cast<std::size_t>(n));
                             });
  });
  server.start();
  testing::TempDir app;
  testing::write_text_file(app / "zemti", "old");
  UpdaterConfig config;
  config.endpoint = server.url("/update.json");
  config.public_key = p.keys.setting();
  config.executable = app / "zemti";
  config.current_version = "0.1.13";

  double above_idle_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The install replaces the executable, so each round starts from the same small stub.
    testing::write_text_file(app / "zemti", "old");
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // resets the peak to the present
    }
    // Taken right after the peak reset, so the peak read below covers only this round's check and
    // install.
    const long idle = status_kib("VmRSS:");
    state.ResumeTiming();
    Updater updater(config, HttpClient(shared_client_config()));
    auto found = updater.check();
    if (!found || !found->has_value()) return state.SkipWithError("no update found");
    if (!updater.download_and_install([](const UpdateEvent&) {})) return state.SkipWithError("install failed");
    // VmHWM is the peak resident set since the reset; the largest rise over the rounds is kept.
    const long peak = status_kib("VmHWM:");
    above_idle_mib = std::max(above_idle_mib, static_cast<double>(peak - idle) / 1024.0);
  }
  state.counters["peak_above_idle_MiB"] = above_idle_mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_DownloadAndInstall100MB_PeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace zemti
