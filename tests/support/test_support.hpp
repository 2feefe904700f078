#pragma once
// Shared helpers for the test suites: temporary folders, log capture, the core
// built on fakes, and environment overrides.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_windows/window_port.hpp"
#include "common/app_handle.hpp"
#include "common/log.hpp"

namespace zemti {
class Core;
struct AppStateContainer;
}  // namespace zemti

namespace zemti::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Collects log records (and keeps them off standard error) while alive.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  std::vector<log::Record> records() const;
  // The messages, optionally of one target only.
  std::vector<std::string> messages(std::optional<std::string> target = std::nullopt) const;
  bool contains(log::Level level, std::string_view message) const;
  std::size_t count(std::string_view message) const;

 private:
  mutable std::mutex mu_;
  std::vector<log::Record> records_;
};

// Sets (or unsets) an environment variable and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Counts indicator updates.
class CountingWindowPort : public WindowPort {
 public:
  void update_mic_indicator_window() override { ++updates; }
  std::atomic<int> updates{0};
};

// The core on a temporary data folder with a recording event sink, a counting
// window port, a small runtime and no other adapters.
struct TestApp {
  TestApp();
  ~TestApp();
  TempDir dir;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<CountingWindowPort> windows = std::make_shared<CountingWindowPort>();
  std::unique_ptr<Core> core;
  AppHandle* app = nullptr;                // the core's handle
  const AppStateContainer& state() const;  // include "app/core.hpp" to use it
};

// Runs a program (looked up on PATH) with its standard output discarded and
// returns its exit status, or -1 when it could not run or did not exit.
int run_command(std::vector<std::string> args);

// Looks every `step` until `cond` holds, for at most `bound`; true when it did.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

std::string read_text_file(const std::filesystem::path& p);
void write_text_file(const std::filesystem::path& p, std::string_view content);

// For a test process that saves or downloads: SIGTERM, SIGINT and SIGHUP
// remove the marked temporary files and then end it the way the signal
// would, as the shell's wind-down does in the application.
void remove_temp_files_on_signals();

}  // namespace zemti::testing
