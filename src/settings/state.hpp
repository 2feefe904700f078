#pragma once
// The shared run-time state: AppStateContainer (dictation status, active mode,
// recorder, loaded model, captured focus, HTTP client) and CleanupState (the
// compiled dictionary and snippet rules). Each cell has its own lock, held for
// one short operation; no code holds two cells' locks at once.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "common/http.hpp"
#include "common/json.hpp"
#include "injection/focus_snapshot.hpp"
#include "settings/settings.hpp"

namespace zemti {

class RecorderHandle;    // the live recording (audio)
struct LoadedModel;      // a loaded local speech model (transcription)
struct DictionaryRule;   // compiled dictionary entry (cleanup)
struct SnippetRule;      // compiled snippet (cleanup)

enum class DictationStatus { Idle, Recording, Processing, Done };

std::string_view serialize_dictation_status(DictationStatus s);  // "idle", ...
std::string_view display(DictationStatus s);                     // "Idle", ...
std::string_view serialize_transcription_mode(TranscriptionMode m);
// Adds the `mode` entry of a "state-changed" payload: "local", "cloud" or null.
void serialize_mode_entry(ordered_json& payload, std::optional<TranscriptionMode> mode);

// One value behind its own exclusive lock.
template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}

  T read() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void write(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Takes the value out, leaving a default (none) in its place.
  T take() {
    std::lock_guard lock(mu_);
    T out = std::move(value_);
    value_ = T{};
    return out;
  }
  // Puts a new value in; the previous one is released under the lock.
  void replace(T value) {
    std::lock_guard lock(mu_);
    T old = std::exchange(value_, std::move(value));
    (void)old;
  }
  // Runs `f` on the value under the lock (for the few long holds).
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }
  std::mutex& mutex() const { return mu_; }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A value behind a reader-writer lock: many readers, one writer swapping it whole.
template <class T>
class RwCell {
 public:
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(static_cast<const T&>(value_));
  }
  void swap_in(T value) {
    std::unique_lock lock(mu_);
    std::swap(value_, value);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

struct AppStateContainer {
  explicit AppStateContainer(std::shared_ptr<const HttpClient> client)
      : http_client(std::move(client)) {}

  const std::shared_ptr<Cell<DictationStatus>> status = std::make_shared<Cell<DictationStatus>>(DictationStatus::Idle);
  const std::shared_ptr<Cell<std::optional<TranscriptionMode>>> mode =
      std::make_shared<Cell<std::optional<TranscriptionMode>>>();
  const std::shared_ptr<Cell<std::shared_ptr<RecorderHandle>>> recorder =
      std::make_shared<Cell<std::shared_ptr<RecorderHandle>>>();
  const std::shared_ptr<Cell<std::shared_ptr<LoadedModel>>> loaded_model =
      std::make_shared<Cell<std::shared_ptr<LoadedModel>>>();
  const std::shared_ptr<Cell<std::optional<FocusSnapshot>>> focus =
      std::make_shared<Cell<std::optional<FocusSnapshot>>>();
  const std::shared_ptr<const HttpClient> http_client;
};

using DictionaryRules = RwCell<std::vector<DictionaryRule>>;
using SnippetRules = RwCell<std::vector<SnippetRule>>;

struct CleanupState {
  std::shared_ptr<DictionaryRules> dictionary_rules;
  std::shared_ptr<SnippetRules> snippet_rules;
};

}  // namespace zemti
