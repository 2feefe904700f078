#include "injection/inject.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"

namespace zemti {

namespace {

constexpr const char* kTarget = "zemti_lib::injection::inject";
constexpr const char* kControllerTarget = "zemti_lib::hotkey";

#ifdef __APPLE__
constexpr std::string_view kModifierName = "Command";
constexpr std::string_view kAccessibilityMissing =
    "macOS Accessibility permission is not enabled for Zemti, so it cannot type into other apps";
constexpr std::string_view kPasteFailed =
    "Clipboard paste failed; macOS typing fallback is disabled to avoid unsafe keyboard-layout APIs";
#else
constexpr std::string_view kModifierName = "Control";
constexpr std::string_view kAccessibilityMissing =
    "No X11 display with the XTEST extension is available to Zemti, so it cannot type into other apps";
constexpr std::string_view kPasteFailed =
    "Clipboard paste failed; typing the text instead is turned off on this computer to avoid unsafe keyboard-layout "
    "changes";
#endif

// Another application took the clipboard while the target was still reading
// it: a browser drops such a paste.
constexpr std::string_view kTakenMeanwhile =
    "Paste: another application took the clipboard before the window had finished reading it";
constexpr std::string_view kMayNotHaveArrived =
    "The paste may not have arrived: another application took the clipboard while the window was still reading it";

// The clipboard's content could not be read, so it could not be put back
// after the paste: the paste stops before anything is written.
constexpr std::string_view kClipboardUnreadable =
    "The paste was stopped: what the clipboard holds could not be read to be put back afterwards, so the clipboard "
    "was left as it was";

constexpr std::string_view kLostWindow = "the window it was dictated into could not be brought back";
constexpr std::string_view kHotkeyHeld = "the hotkey's keys were still held down";
constexpr std::string_view kTypingFailed = "typing it into the window failed";

// How long a paste waits for the target to fetch the text.
constexpr auto kHandOutWait = std::chrono::milliseconds(2000);
// After the first fetch, the earlier content goes back once nobody has asked
// for the clipboard for this long: a browser reads it more than once, from
// more than one process, and drops a paste whose clipboard changes owner in
// between. A few ms apart on an idle machine, well under 100 ms with the
// machine loaded.
constexpr auto kQuietAfterFetch = std::chrono::milliseconds(300);
// The whole wait for the readers, from the chord on.
constexpr auto kReadersBound = std::chrono::milliseconds(4000);

Status send_paste_chord(Keystrokes& keys) {
  struct Step {
    PasteKey key;
    KeyDirection direction;
    std::string label;
  };
  const std::string modifier(kModifierName);
  const Step steps[] = {
      {PasteKey::Modifier, KeyDirection::Press, modifier + " press"},
      {PasteKey::V, KeyDirection::Press, "V press"},
      {PasteKey::V, KeyDirection::Release, "V release"},
      {PasteKey::Modifier, KeyDirection::Release, modifier + " release"},
  };
  for (const Step& step : steps) {
    if (auto sent = keys.key_event(step.key, step.direction); !sent) {
      return err(step.label + ": " + sent.error());
    }
  }
  return {};
}

}  // namespace

std::string_view display(InjectionMethod method) {
  return method == InjectionMethod::ClipboardPaste ? "ClipboardPaste" : "Typing";
}

std::string_view accessibility_missing_text() { return kAccessibilityMissing; }
std::string_view paste_failed_text() { return kPasteFailed; }
std::string_view clipboard_unreadable_text() { return kClipboardUnreadable; }

bool wait_hotkey_released(InjectionPorts& ports) {
  if (!ports.hotkey_keys) return true;
  return ports.hotkey_keys->wait_released(ports.hotkey_release_wait);
}

namespace {

constexpr std::string_view kClipboardReadPrefix = "Clipboard read: ";

// Puts `text` on the clipboard, brings the target back (`restore`), sends the
// paste chord, waits until the target has fetched the text and its readers
// have gone quiet, and then puts the clipboard's earlier content back, unless
// another application has taken the clipboard meanwhile. The error is the
// failure cause; after a failure from the focus restore on, the clipboard
// keeps `text`.
Status paste_text(InjectionPorts& ports, const std::function<FocusRestore()>& restore, std::string_view text) {
  using namespace std::chrono_literals;
  if (!ports.clipboard) return err("Clipboard init: this platform has no clipboard");
  Clipboard& clipboard = *ports.clipboard;
  if (auto opened = clipboard.open(); !opened) return err("Clipboard init: " + opened.error());
  // A clipboard whose content is not known is not replaced: the user's copy
  // would be lost.
  auto current = clipboard.read();
  if (!current) return err(std::string(kClipboardReadPrefix) + current.error());
  std::optional<ClipboardContent> saved = std::move(current.value());
  if (auto written = clipboard.write_text(text); !written) return err("Clipboard write: " + written.error());
  std::this_thread::sleep_for(35ms);
  if (!wait_hotkey_released(ports)) return err("Paste keystroke: " + std::string(kHotkeyHeld));
  if (restore() == FocusRestore::Failed) return err("Focus restore: the captured window could not be brought back");
  std::this_thread::sleep_for(60ms);
  auto created = ports.keystrokes->create();
  if (!created) return err("Paste keystroke: Keystroke synthesizer start-up failed: " + created.error());
  Keystrokes& keys = *created.value();
  // Only a fetch after the chord is the target's.
  const std::uint64_t seen = clipboard.hand_outs();
  const auto chord = std::chrono::steady_clock::now();
  if (auto sent = send_paste_chord(keys); !sent) return err("Paste keystroke: " + sent.error());
  ZLOG_DEBUG(kTarget, "Paste keystroke sent");
  if (!clipboard.wait_handed_out(seen, kHandOutWait)) {
    return err("Paste: the window did not fetch the text from the clipboard within 2 s; the clipboard keeps it");
  }
  if (!clipboard.wait_quiet(kQuietAfterFetch, chord + kReadersBound)) {
    ZLOG_DEBUG(kTarget, "The clipboard was still being read {} ms after the paste keystroke",
               std::chrono::duration_cast<std::chrono::milliseconds>(kReadersBound).count());
  }
  if (!clipboard.holds_written_text()) return err(std::string(kTakenMeanwhile));
  restore_clipboard(clipboard, std::move(saved));
  return {};
}

}  // namespace

DictationTyping::DictationTyping(InjectionPorts& ports, std::optional<FocusSnapshot> target)
    : ports_(ports), target_(std::move(target)) {}

void DictationTyping::type(std::string_view piece) {
  if (piece.empty()) return;
  if (holdback_ != Holdback::None) {
    held_ += piece;
    return;
  }
  if (!ports_.accessibility || !ports_.accessibility->is_trusted()) return fail(piece, "Permission denied");
  if (!wait_hotkey_released(ports_)) {
    ZLOG_WARN(kTarget, "Typing held back: {}", kHotkeyHeld);
    holdback_ = Holdback::HotkeyHeld;
    held_ += piece;
    return;
  }
  const FocusRestore restored = ports_.focus ? restore_focus(*ports_.focus, target_) : FocusRestore::NothingCaptured;
  if (restored == FocusRestore::Failed) {
    holdback_ = Holdback::WindowLost;
    held_ += piece;
    return;
  }
  auto created = ports_.keystrokes->create();
  if (!created) return fail(piece, "Keystroke synthesizer start-up failed: " + created.error());
  keys_ = std::move(created.value());
  if (restored == FocusRestore::Restored) {
    // The focus may move away while the piece is typed: the keys stop there.
    keys_->guard_focus([focus = ports_.focus, target = *target_] { return keys_reach(*focus, target); });
  }
  const TypingResult typed = keys_->type_text(piece);
  if (typed.ok()) {
    typed_any_ = true;
    return;
  }
  const std::size_t delivered = std::min(typed.delivered(), piece.size());
  if (delivered > 0) typed_any_ = true;
  fail(piece.substr(delivered), "Typing failed: " + typed.error());
}

void DictationTyping::fail(std::string_view rest, const std::string& why) {
  ZLOG_ERROR(kControllerTarget, "Streaming injection error: {}", why);
  holdback_ = Holdback::Failed;
  held_ += rest;
}

std::optional<std::string> DictationTyping::finish() {
  if (keys_) {
    keys_->give_back_keys();
    keys_.reset();
  }
  if (holdback_ == Holdback::None || held_.empty()) return std::nullopt;
  const std::string_view why = holdback_ == Holdback::WindowLost   ? kLostWindow
                               : holdback_ == Holdback::HotkeyHeld ? kHotkeyHeld
                                                                   : kTypingFailed;
  const std::string what = typed_any_ ? "The rest of the dictated text" : "The dictated text";
  std::string held = std::move(held_);
  held_.clear();
  holdback_ = Holdback::None;
  Status written = ports_.clipboard ? ports_.clipboard->open() : err("this platform has no clipboard");
  if (written) written = ports_.clipboard->write_text(held);
  if (!written) {
    ZLOG_ERROR(kTarget, "Could not put the held-back text on the clipboard: {}", written.error());
    return what + " could not be typed because " + std::string(why) + ", and the clipboard could not take it either.";
  }
  ZLOG_WARN(kTarget, "Put {} chars on the clipboard instead of typing them: {}", held.size(), why);
  return what + " is on the clipboard because " + std::string(why) + ".";
}

void type_text(InjectionPorts& ports, FocusCell& focus, std::string_view text) {
  DictationTyping typing(ports, focus.read());
  typing.type(text);
  if (auto problem = typing.finish()) ZLOG_WARN(kTarget, "{}", *problem);
}

InjectionReport paste_via_clipboard(InjectionPorts& ports, FocusCell& focus, std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return {false, InjectionMethod::ClipboardPaste, 0, "Empty text"};
  std::string to_paste(trimmed);
  to_paste += ' ';
  auto fail = [](std::string_view cause, std::string_view shown = kPasteFailed) {
    ZLOG_WARN(kTarget, "Clipboard paste failed: {}", cause);
    return InjectionReport{false, InjectionMethod::ClipboardPaste, 0, std::string(shown)};
  };
  if (!ports.accessibility || !ports.accessibility->is_trusted()) return fail(kAccessibilityMissing);
  auto restore = [&] { return ports.focus ? restore_focus(*ports.focus, focus) : FocusRestore::NothingCaptured; };
  if (auto pasted = paste_text(ports, restore, to_paste); !pasted) {
    // A clipboard taken meanwhile keeps its new owner's content.
    const std::string_view shown = pasted.error() == kTakenMeanwhile               ? kMayNotHaveArrived
                                   : pasted.error().starts_with(kClipboardReadPrefix) ? kClipboardUnreadable
                                                                                       : kPasteFailed;
    return fail(pasted.error(), shown);
  }
  ZLOG_INFO(kTarget, "Injected {} chars via clipboard paste", to_paste.size());
  return {true, InjectionMethod::ClipboardPaste, to_paste.size(), std::nullopt};
}

// The injection thread: jobs run one at a time, in the order queued.
struct Injector::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;

  Queue() : thread([this] { work(); }) {}
  ~Queue() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    thread.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_all();
  }
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        ZLOG_ERROR(kTarget, "Injection job failed: {}", e.what());
      } catch (...) {
        ZLOG_ERROR(kTarget, "Injection job failed");
      }
    }
  }
};

Injector::Injector(InjectionPorts ports) : ports_(std::move(ports)), queue_(std::make_unique<Queue>()) {}
Injector::~Injector() = default;

void Injector::run(const std::function<void()>& job) {
  // A job's own callback that calls back in runs in place: the thread would
  // otherwise wait for itself.
  if (std::this_thread::get_id() == queue_->thread.get_id()) return job();
  std::promise<void> done;
  auto finished = done.get_future();
  queue_->post([&] {
    try {
      job();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();  // a job that threw throws here, in its caller
}

bool Injector::accessibility_trusted() { return ports_.accessibility && ports_.accessibility->is_trusted(); }

void Injector::capture_focus() {
  if (ports_.focus) zemti::capture_focus(*ports_.focus, *focus_);
}

std::unique_ptr<Injector::Session> Injector::begin_dictation() {
  return std::unique_ptr<Session>(new Session(*this, focus_->read()));
}

void Injector::Session::type(std::string_view piece) {
  if (piece.empty()) return;
  owner_.run([&] { typing_.type(piece); });
}

std::optional<std::string> Injector::Session::finish() {
  std::optional<std::string> problem;
  owner_.run([&] { problem = typing_.finish(); });
  return problem;
}

void Injector::paste_later(std::string text, std::function<void(InjectionReport)> done) {
  auto cell = std::make_shared<FocusCell>();
  if (ports_.focus) zemti::capture_focus(*ports_.focus, *cell);
  const auto start = std::chrono::steady_clock::now();
  queue_->post([this, cell, start, text = std::move(text), done = std::move(done)] {
    std::this_thread::sleep_until(start + std::chrono::seconds(1));
    InjectionReport report;
    try {
      report = zemti::paste_via_clipboard(ports_, *cell, text);
    } catch (const std::exception& e) {
      ZLOG_ERROR(kTarget, "Clipboard paste failed: {}", e.what());
      report = {false, InjectionMethod::ClipboardPaste, 0, std::string(kPasteFailed)};
    }
    try {
      done(std::move(report));
    } catch (const std::exception& e) {
      ZLOG_ERROR(kTarget, "The paste's answer failed: {}", e.what());
    }
  });
}

}  // namespace zemti
