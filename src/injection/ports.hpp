#pragma once
// What text injection needs of the desktop: the frontmost application, the
// permission to send keystrokes, a keystroke synthesizer and the clipboard.
// Platform adapters implement these; unit tests use fakes.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "injection/focus_snapshot.hpp"

namespace zemti {

// A running application found by its process id.
class RunningApplication {
 public:
  virtual ~RunningApplication() = default;
  virtual bool is_hidden() = 0;
  virtual void unhide() = 0;
  // Brings the application to the front and waits (about a second at most)
  // until the desktop reports it active and its window gets the keys; false
  // when it was refused, the application went away or the wait ran out.
  virtual bool activate() = 0;
  // Whether keys sent now reach the application's window: the window that
  // holds the keyboard focus (or, with the focus following the pointer, the
  // window under the pointer) is that window or inside it.
  virtual bool receives_keys() = 0;
};

class FocusService {
 public:
  virtual ~FocusService() = default;
  // The application that has the keyboard focus now, or none.
  virtual std::optional<FocusSnapshot> frontmost_application() = 0;
  // The application with this process id, or nullptr when it is gone.
  virtual std::unique_ptr<RunningApplication> running_application(pid_t pid) = 0;
};

// The keys of the global hotkeys. While a hotkey's key is held down, its
// grab sends every key to this program, so nothing is typed until it is up.
class HotkeyKeys {
 public:
  virtual ~HotkeyKeys() = default;
  // Waits, `bound` at most, until no key of the hotkey pressed last (its key
  // or one of its modifiers) is down; true when none is, at once when none
  // was. The shortcut service sees the release and wakes the waiter.
  virtual bool wait_released(std::chrono::milliseconds bound) = 0;
};

class AccessibilityProbe {
 public:
  virtual ~AccessibilityProbe() = default;
  // True when this process may send keystrokes to other applications.
  virtual bool is_trusted() = 0;
};

// The two keys of the paste chord: the platform's paste modifier (Command on
// macOS, Control elsewhere) and the V key.
enum class PasteKey { Modifier, V };
enum class KeyDirection { Press, Release };

// How typing a text ended: typed, or failed with an error text after
// `delivered` bytes of the text were typed. A failure converts from and reads
// like a Status.
class TypingResult {
 public:
  TypingResult() = default;
  TypingResult(Error e, std::size_t delivered = 0) : error_(std::move(e.message)), delivered_(delivered) {}
  TypingResult(const Status& s) {
    if (!s) error_ = s.error();
  }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *error_; }
  // Bytes of the text typed before the failure (whole characters).
  std::size_t delivered() const { return delivered_; }

 private:
  std::optional<std::string> error_;
  std::size_t delivered_ = 0;
};

// One synthesizer: made for one call and dropped afterwards.
class Keystrokes {
 public:
  virtual ~Keystrokes() = default;
  // Types the UTF-8 text as Unicode input, whatever the keyboard layout, in
  // order; returns once the events are posted.
  virtual TypingResult type_text(std::string_view text) = 0;
  virtual Status key_event(PasteKey key, KeyDirection direction) = 0;
  // Asked before each run of keys of a text (a few dozen at most, and the
  // first of each chunk): once it says false, typing stops there with an
  // error, and the rest of the text is not typed. Unset: keys go wherever
  // the focus is.
  virtual void guard_focus(std::function<bool()> keys_reach_target) { (void)keys_reach_target; }
  // The end of a dictation: once the windows that got keys through key
  // bindings made for the typing have read them, the bindings are given back,
  // so the keyboard is the user's own between dictations. Bounded.
  virtual void give_back_keys() {}
};

class KeystrokeSynth {
 public:
  virtual ~KeystrokeSynth() = default;
  virtual Result<std::unique_ptr<Keystrokes>> create() = 0;
};

// Everything the clipboard held: one entry per format (MIME type and bytes).
struct ClipboardContent {
  struct Format {
    std::string mime;
    std::string data;
    bool operator==(const Format&) const = default;
  };
  std::vector<Format> formats;

  // No format, or only empty ones: nothing worth putting back.
  bool empty() const {
    for (const auto& f : formats)
      if (!f.data.empty()) return false;
    return true;
  }
  bool operator==(const ClipboardContent&) const = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Whether the clipboard can be reached now; the error text says why not.
  virtual Status open() = 0;
  // Every format the clipboard holds now.
  virtual Result<ClipboardContent> read() = 0;
  // Makes `text` the clipboard's only content.
  virtual Status write_text(std::string_view text) = 0;
  // Makes `content` (all its formats) the clipboard's only content.
  virtual Status write(const ClipboardContent& content) = 0;
  virtual Status clear() = 0;
  // How many times the text written last by write_text was handed out to an
  // application that asked for it.
  virtual std::uint64_t hand_outs() = 0;
  // Waits up to `bound` until hand_outs() is past `seen` and the answer has
  // left this program; false when the bound passed first.
  virtual bool wait_handed_out(std::uint64_t seen, std::chrono::milliseconds bound) = 0;
  // Waits until no application has asked for the clipboard (its formats or
  // its data) for `quiet`; false when `deadline` came first.
  virtual bool wait_quiet(std::chrono::milliseconds quiet, std::chrono::steady_clock::time_point deadline) = 0;
  // True while the text written last by write_text is the clipboard's
  // content: no other application has taken the clipboard since.
  virtual bool holds_written_text() = 0;
};

}  // namespace zemti
