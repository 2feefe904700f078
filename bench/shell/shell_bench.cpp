// Benchmarks of the real executable on a display (run them under the test
// services: `source scripts/lib/services.sh; zemti_start_x; zemti_start_pulse`):
//   shell_bench startup   exec to the main page loaded and setup complete, median
//                         of 5 runs, against a bare web-engine program's one page
//   shell_bench memory    resident memory of the process and its web-engine
//                         helpers 10 s after start, against the bare program's two pages
//   shell_bench idle-cpu  CPU of the whole process tree over 10 s of idling, on a fresh
//                         start and on the main view before and after a silent dictation
//   shell_bench bridge    ping round trips from a page (median, 99th percentile) and
//                         the CPU cost of both pages polling get_audio_level at 30 Hz
//                         while recording
//   shell_bench big-args  the main page sends get_model_status with argument texts
//                         of 1 MiB (the most a command takes), 8 MiB and 32 MiB,
//                         each followed by a ping: time to the answer of each,
//                         3 rounds, medians
//   shell_bench pill-burst  the indicator page sends 5,001 pill boxes and a ping:
//                         time to the ping's answer with every box different and
//                         with every box equal, 7 rounds each in turn, medians
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Proc {
 public:
  Proc(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& log)
      : log_(log), started_(Clock::now()) {
    fs::remove(log);  // an earlier run's output must not count
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);  // also here, so that a kill right away reaches the whole group
  }
  ~Proc() {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Seconds from the start until every needle is in the output; negative on time-out.
  double wait_for(const std::vector<std::string>& needles, std::chrono::seconds timeout = 60s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      const std::string text = read_all(log_);
      if (std::all_of(needles.begin(), needles.end(),
                      [&](const std::string& n) { return text.find(n) != std::string::npos; })) {
        return std::chrono::duration<double>(Clock::now() - started_).count();
      }
      std::this_thread::sleep_for(2ms);
    }
    return -1;
  }
  std::string output() const { return read_all(log_); }
  // The processes of this run (its process group).
  std::vector<int> group() const {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (getpgid(std::stoi(name)) == pid_) out.push_back(std::stoi(name));
    }
    return out;
  }
  double rss_mib() const {
    double kib = 0;
    for (int p : group()) {
      std::istringstream in(read_all("/proc/" + std::to_string(p) + "/status"));
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) kib += std::stod(line.substr(6));
      }
    }
    return kib / 1024;
  }
  // CPU seconds used so far, by the whole group or by the main process only.
  double cpu_seconds(bool whole_group = true) const {
    double ticks = 0;
    for (int p : whole_group ? group() : std::vector<int>{pid_}) {
      const std::string stat = read_all("/proc/" + std::to_string(p) + "/stat");
      std::istringstream in(stat.substr(stat.rfind(')') + 2));
      std::vector<std::string> f;
      for (std::string x; in >> x;) f.push_back(x);
      if (f.size() > 12) ticks += std::stod(f[11]) + std::stod(f[12]);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  Clock::time_point started_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Env {
  fs::path dir = fs::temp_directory_path() / ("zemti-bench-" + std::to_string(getpid()));
  std::map<std::string, std::string> vars;
  Env() {
    fs::create_directories(dir / "data");
    vars = {{"ZEMTI_DATA_DIR", (dir / "data").string()},
            {"ZEMTI_LOG", "info,zemti_lib::webview=debug"},
            {"ZEMTI_LOG_STYLE", "never"},
            {"ZEMTI_PROBE_HOSTS", "127.0.0.1:1"},
            {"QT_QPA_PLATFORM", "xcb"},
            {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"}};
    if (getuid() == 0) vars["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
  }
  ~Env() { fs::remove_all(dir); }
  void fresh_data() {
    fs::remove_all(dir / "data");
    fs::create_directories(dir / "data");
  }
};

const std::vector<std::string> kAppReady = {"Page of main loaded", "Zemti setup complete"};

void startup(Env& env) {
  std::vector<double> app, bare;
  for (int i = 0; i < 5; ++i) {
    env.fresh_data();
    {
      Proc p({ZEMTI_EXE}, env.vars, env.dir / "app.log");
      app.push_back(p.wait_for(kAppReady));
      if (app.back() < 0) std::printf("zemti did not come up:\n%s\n", p.output().c_str());
    }
    {
      Proc p({BARE_EXE, "1"}, env.vars, env.dir / "bare.log");
      bare.push_back(p.wait_for({"LOADED"}));
      if (bare.back() < 0) std::printf("the bare program did not come up:\n%s\n", p.output().c_str());
    }
    std::printf("run %d: zemti %.0f ms, bare %.0f ms\n", i + 1, app.back() * 1000, bare.back() * 1000);
  }
  // Back-to-back pairs: the median of the pairs' ratios is steadier on a busy machine.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < app.size(); ++i) ratios.push_back(app[i] / bare[i]);
  std::printf("startup: zemti median %.0f ms, bare web engine median %.0f ms, median ratio %.2f (goal <= 1.3)\n",
              median(app) * 1000, median(bare) * 1000, median(ratios));
}

void memory(Env& env) {
  double app, bare;
  {
    Proc p({ZEMTI_EXE}, env.vars, env.dir / "app.log");
    p.wait_for(kAppReady);
    std::this_thread::sleep_for(10s);
    app = p.rss_mib();
  }
  {
    Proc p({BARE_EXE, "2"}, env.vars, env.dir / "bare.log");
    p.wait_for({"LOADED"});
    std::this_thread::sleep_for(10s);
    bare = p.rss_mib();
  }
  std::printf("memory: zemti %.0f MiB, bare web engine with two pages %.0f MiB, ratio %.2f (goal <= 1.2)\n", app, bare,
              app / bare);
}

double idle_cpu_of(Proc& p) {
  const double before = p.cpu_seconds();
  std::this_thread::sleep_for(10s);
  return (p.cpu_seconds() - before) / 10 * 100;
}

// CPU of the whole process tree over 10 s of idling: on a fresh start (the
// onboarding), and on the main view after one silent dictation.
void idle_cpu(Env& env) {
  env.fresh_data();
  {
    Proc p({ZEMTI_EXE}, env.vars, env.dir / "app.log");
    p.wait_for(kAppReady);
    std::this_thread::sleep_for(2s);
    std::printf("idle cpu, fresh start: %.2f%% of one core over 10 s (process and web-engine helpers)\n",
                idle_cpu_of(p));
  }
  env.fresh_data();
  std::ofstream(env.dir / "data" / "settings.json")
      << R"({"settings":{"hotkey":"F6","first_run":false,"mode":"cloud"}})";
  Proc p({ZEMTI_EXE}, env.vars, env.dir / "app.log");
  p.wait_for(kAppReady);
  p.wait_for({"Registered hotkeys"});
  std::this_thread::sleep_for(2s);
  const double before = idle_cpu_of(p);
  std::system("xdotool mousemove 1270 10 key F6");
  if (p.wait_for({"Recording started"}, 10s) < 0) std::printf("idle cpu: the dictation did not start\n");
  std::this_thread::sleep_for(1500ms);
  std::system("xdotool key F6");
  // The silent recording ends at once; its toast leaves after 4 s.
  std::this_thread::sleep_for(6s);
  std::printf("idle cpu, main view: %.2f%% before a dictation, %.2f%% after it (goal < 0.2%%)\n", before,
              idle_cpu_of(p));
}

constexpr const char* kBenchPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/qwebchannel.js"></script><script src="/bench.js"></script></head>
<body></body></html>)";
constexpr const char* kBenchScript = R"(
const main = location.pathname === "/index.html";
new QWebChannel(qt.webChannelTransport, async (ch) => {
  const z = ch.objects.zemti;
  let next = 1;
  const waiting = new Map();
  z.reply.connect((id, ok, payload) => { const f = waiting.get(id); waiting.delete(id); if (f) f(payload); });
  const invoke = (c, a) => new Promise((res) => { const id = next++; waiting.set(id, res); z.invoke(id, c, a || "{}"); });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const poll = async (ms) => { const end = performance.now() + ms; while (performance.now() < end) { await invoke("get_audio_level"); await sleep(1000 / 30); } };
  // The indicator polls for 10 s once the main page announces the polling phase.
  if (!main) { z.event.connect((name) => { if (name === "settings-updated") poll(10000); }); return; }
  await sleep(1000);
  for (let i = 0; i < 200; ++i) await invoke("ping");
  const times = [];
  for (let i = 0; i < 2000; ++i) { const t = performance.now(); await invoke("ping"); times.push(performance.now() - t); }
  times.sort((a, b) => a - b);
  console.log("RTT median " + times[1000].toFixed(3) + " p99 " + times[1980].toFixed(3));
  await invoke("toggle_dictation");
  console.log("REC NOPOLL START");
  await sleep(10000);
  const settings = await invoke("get_settings");
  await invoke("update_settings", '{"settings":' + settings + '}');
  console.log("REC POLL START");
  await poll(10000);
  console.log("REC POLL END");
  await invoke("cancel_dictation");
});
)";

// The program's variables for a run whose two pages are the bench page, with
// `script` as their script.
std::map<std::string, std::string> bench_pages(const Env& env, const char* script) {
  const fs::path pages = env.dir / "pages";
  fs::create_directories(pages);
  std::ofstream(pages / "index.html") << kBenchPage;
  std::ofstream(pages / "mic-indicator.html") << kBenchPage;
  std::ofstream(pages / "bench.js") << script;
  auto vars = env.vars;
  vars["ZEMTI_PAGES_DIR"] = pages.string();
  return vars;
}

void bridge(Env& env) {
  Proc p({ZEMTI_EXE}, bench_pages(env, kBenchScript), env.dir / "app.log");
  if (p.wait_for({"RTT median"}, 120s) < 0) {
    std::printf("bridge: no result\n%s\n", p.output().c_str());
    return;
  }
  const std::string out = p.output();
  const auto at = out.find("RTT median");
  std::printf("bridge: ping round trip %s ms (goal: median <= 1 ms)\n",
              out.substr(at + 4, out.find(" (zemti", at) - at - 4).c_str());
  p.wait_for({"REC NOPOLL START"});
  const double a = p.cpu_seconds(false);
  p.wait_for({"REC POLL START"}, 30s);
  const double b = p.cpu_seconds(false);
  p.wait_for({"REC POLL END"}, 30s);
  const double c = p.cpu_seconds(false);
  std::printf("bridge: recording without polling %.2f%%, with get_audio_level at 30 Hz %.2f%% of one core "
              "(main process; goal: polling costs < 1%%)\n",
              (b - a) / 10 * 100, (c - b) / 10 * 100);
}

constexpr const char* kBurstScript = R"(
if (location.pathname !== "/index.html") new QWebChannel(qt.webChannelTransport, async (ch) => {
  const z = ch.objects.zemti;
  let next = 1;
  const waiting = new Map();
  z.reply.connect((id) => { const f = waiting.get(id); waiting.delete(id); if (f) f(); });
  const ping = () => new Promise((res) => { const id = next++; waiting.set(id, res); z.invoke(id, "ping", "{}"); });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const burst = async (different) => {
    const t0 = performance.now();
    for (let i = 0; i < 5000; i++) {
      if (different) z.pillBox(10 + i % 50, 5 + i % 40, 120 + i % 97, 30 + i % 61); else z.pillBox(40, 26, 180, 56);
    }
    z.pillBox(40, 26, 180, 56);
    await ping();
    return performance.now() - t0;
  };
  await sleep(2000);
  const equal = [], different = [];
  for (let r = 0; r < 7; r++) {
    equal.push(await burst(false));
    await sleep(300);
    different.push(await burst(true));
    await sleep(300);
  }
  const text = (v) => v.map((x) => x.toFixed(0)).join(" ");
  console.log("BURSTS equal " + text(equal) + " different " + text(different) + " END");
});
)";

constexpr const char* kBigArgsScript = R"(
if (location.pathname === "/index.html") new QWebChannel(qt.webChannelTransport, async (ch) => {
  const z = ch.objects.zemti;
  let next = 1;
  const waiting = new Map();
  z.reply.connect((id) => { const f = waiting.get(id); waiting.delete(id); if (f) f(); });
  const send = (c, a) => new Promise((res) => { const id = next++; waiting.set(id, res); z.invoke(id, c, a); });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  await sleep(1000);
  for (let i = 0; i < 50; i++) await send("ping", "{}");
  const lines = [];
  for (const mib of [1, 8, 32]) {
    const text = '{"modelName":"' + "a".repeat(mib * 1048576 - 16) + '"}';
    const answered = [], pinged = [];
    for (let r = 0; r < 3; r++) {
      const t0 = performance.now();
      const a = send("get_model_status", text).then(() => performance.now() - t0);
      const p = send("ping", "{}").then(() => performance.now() - t0);
      answered.push(await a);
      pinged.push(await p);
      await sleep(300);
    }
    const med = (v) => v.sort((x, y) => x - y)[1].toFixed(0);
    lines.push(mib + " MiB: answered after " + med(answered) + " ms, the ping after it " + med(pinged) + " ms");
  }
  console.log("BIGARGS " + lines.join("; ") + " END");
});
)";

void big_args(Env& env) {
  Proc p({ZEMTI_EXE}, bench_pages(env, kBigArgsScript), env.dir / "app.log");
  if (p.wait_for({" END"}, 300s) < 0) {
    std::printf("big-args: no result\n%s\n", p.output().c_str());
    return;
  }
  const std::string out = p.output();
  const auto at = out.find("BIGARGS ");
  std::printf("big-args: %s (medians of 3)\n", out.substr(at + 8, out.find(" END", at) - at - 8).c_str());
}

std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  for (double x; in >> x;) out.push_back(x);
  return out;
}

void pill_burst(Env& env) {
  Proc p({ZEMTI_EXE}, bench_pages(env, kBurstScript), env.dir / "app.log");
  if (p.wait_for({" END"}, 300s) < 0) {
    std::printf("pill-burst: no result\n%s\n", p.output().c_str());
    return;
  }
  const std::string out = p.output();
  const auto at = out.find("BURSTS equal ");
  const auto mid = out.find(" different ", at);
  const auto end = out.find(" END", mid);
  const auto equal = numbers(out.substr(at + 13, mid - at - 13));
  const auto different = numbers(out.substr(mid + 11, end - mid - 11));
  std::printf("pill-burst: 5,001 boxes and a ping, equal boxes %s ms, different boxes %s ms\n",
              out.substr(at + 13, mid - at - 13).c_str(), out.substr(mid + 11, end - mid - 11).c_str());
  std::printf("pill-burst: median equal %.0f ms, median different %.0f ms, ratio %.2f\n", median(equal),
              median(different), median(different) / median(equal));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "shell_bench needs a display\n");
    return 2;
  }
  const std::string what = argc > 1 ? argv[1] : "all";
  Env env;
  if (what == "startup" || what == "all") startup(env);
  if (what == "memory" || what == "all") memory(env);
  if (what == "idle-cpu" || what == "all") idle_cpu(env);
  if (what == "bridge" || what == "all") bridge(env);
  if (what == "big-args" || what == "all") big_args(env);
  if (what == "pill-burst" || what == "all") pill_burst(env);
  return 0;
}
