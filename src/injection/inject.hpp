#pragma once
// Delivering text to the captured application: typing (the dictation path)
// and the clipboard paste (the test_injection command, and texts the
// synthesizer cannot type in one go).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "injection/clipboard.hpp"
#include "injection/focus.hpp"
#include "injection/ports.hpp"

namespace zemti {

enum class InjectionMethod { ClipboardPaste, Typing };

// "ClipboardPaste" or "Typing".
std::string_view display(InjectionMethod method);

// The outcome of one clipboard paste. `chars` counts UTF-8 bytes.
struct InjectionReport {
  bool success = false;
  InjectionMethod method = InjectionMethod::ClipboardPaste;
  std::size_t chars = 0;
  std::optional<std::string> error;
  bool operator==(const InjectionReport&) const = default;
};

// How long keystrokes wait for the hotkey's keys to come up.
inline constexpr std::chrono::milliseconds kHotkeyReleaseWait{3000};

// The platform's adapters for injection. Without `hotkey_keys` nothing waits
// for the hotkey's keys.
struct InjectionPorts {
  std::shared_ptr<AccessibilityProbe> accessibility;
  std::shared_ptr<FocusService> focus;
  std::shared_ptr<KeystrokeSynth> keystrokes;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<HotkeyKeys> hotkey_keys;
  std::chrono::milliseconds hotkey_release_wait = kHotkeyReleaseWait;
};

// The text of the missing keystroke permission, as this platform names it
// (also the payload of "injection-error").
std::string_view accessibility_missing_text();
// The `error` of a failed paste, but for one that another application's copy
// may have cut short, and for the one below.
std::string_view paste_failed_text();
// The `error` of a paste stopped before it wrote anything because the
// clipboard's content could not be read (so could not be put back); the
// clipboard is left as it was. Also the payload of the "injection-error" that
// tells the user.
std::string_view clipboard_unreadable_text();

// Waits until no key of the hotkey pressed last is down, the ports'
// `hotkey_release_wait` at most; false when one still is.
bool wait_hotkey_released(InjectionPorts& ports);

// The typing of one dictation, piece by piece (the streamed polish, or the
// whole text, then the trailing space). Before each piece it waits for the
// hotkey's keys to be up and brings the captured application back. Once the
// application cannot be brought back (gone, or not active in time), the keys
// stay down or a piece fails to type, nothing more of the dictation is typed
// anywhere: everything not typed goes to the clipboard when the dictation
// ends. So the pieces all land in one window, in order, or on the clipboard.
class DictationTyping {
 public:
  // `target`: the application captured at the press; none types wherever
  // the focus is.
  DictationTyping(InjectionPorts& ports, std::optional<FocusSnapshot> target);

  // An empty piece does nothing. Failures are logged.
  void type(std::string_view piece);
  // Gives back the key bindings the typing made, puts the held-back text on
  // the clipboard and returns the "injection-error" text when there was some.
  std::optional<std::string> finish();

 private:
  enum class Holdback { None, WindowLost, HotkeyHeld, Failed };
  // Logs `why` and holds `rest` and every later piece back.
  void fail(std::string_view rest, const std::string& why);

  InjectionPorts& ports_;
  std::optional<FocusSnapshot> target_;
  Holdback holdback_ = Holdback::None;
  bool typed_any_ = false;
  std::string held_;
  std::unique_ptr<Keystrokes> keys_;  // the last piece's, for giving its keys back
};

// One piece typed as a dictation of its own (DictationTyping); the
// "injection-error" text, when the piece went to the clipboard, is logged.
void type_text(InjectionPorts& ports, FocusCell& focus, std::string_view text);

// Puts the trimmed text plus one space on the clipboard, restores the focus,
// sends the paste chord and, once the target has fetched the text and nobody
// has asked for the clipboard for a while, puts the earlier clipboard content
// back (unless another application took the clipboard meanwhile). A text the
// target never fetched is a failure and stays on the clipboard. A clipboard
// whose content cannot be read is left alone: the paste stops first. Blocks for
// about half a second; the clipboard must be served by another thread
// meanwhile.
InjectionReport paste_via_clipboard(InjectionPorts& ports, FocusCell& focus, std::string_view text);

// Text injection as the application runs it: the platform's ports, the focus
// captured for the dictation under way (which this object owns), and one
// thread on which every typing and paste runs, one at a time, in order.
class Injector {
 public:
  explicit Injector(InjectionPorts ports);
  // Finishes the work already queued.
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  InjectionPorts& ports() { return ports_; }
  const std::shared_ptr<FocusCell>& focus() const { return focus_; }

  // False as well when the platform has no probe.
  bool accessibility_trusted();
  void capture_focus();
  void clear_focus() { focus_->write(std::nullopt); }

  // The typing of a dictation into the application captured now. Its calls
  // block until their piece is delivered.
  class Session {
   public:
    void type(std::string_view piece);
    std::optional<std::string> finish();

   private:
    friend class Injector;
    Session(Injector& owner, std::optional<FocusSnapshot> target)
        : owner_(owner), typing_(owner.ports_, std::move(target)) {}
    Injector& owner_;
    DictationTyping typing_;
  };
  std::unique_ptr<Session> begin_dictation();

  // The test_injection command: captures the focus now (into a snapshot of
  // its own), then, a second later and after every typing or paste queued
  // before it, pastes the text and answers through `done` on the injection
  // thread. Returns at once.
  void paste_later(std::string text, std::function<void(InjectionReport)> done);

 private:
  struct Queue;
  // Runs `job` on the injection thread after the jobs before it and waits.
  void run(const std::function<void()>& job);

  InjectionPorts ports_;
  const std::shared_ptr<FocusCell> focus_ = std::make_shared<FocusCell>();
  std::unique_ptr<Queue> queue_;
};

}  // namespace zemti
