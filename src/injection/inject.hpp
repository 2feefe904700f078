#pragma once
// Delivering text to the captured application: typing (the dictation path)
// and the clipboard paste (the test_injection command).
#include <cstddef>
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

// The platform's adapters for injection.
struct InjectionPorts {
  std::shared_ptr<AccessibilityProbe> accessibility;
  std::shared_ptr<FocusService> focus;
  std::shared_ptr<KeystrokeSynth> keystrokes;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<PendingClipboardRestore> pending_restore = std::make_shared<PendingClipboardRestore>();
};

// The text of the missing keystroke permission, as this platform names it
// (also the payload of "injection-error").
std::string_view accessibility_missing_text();
// The `error` of every failed paste.
std::string_view paste_failed_text();

// Types `text` into the captured application: restores the focus, then types
// with a new synthesizer. Empty text does nothing. Returns the error text.
Status inject_text(InjectionPorts& ports, FocusCell& focus, std::string_view text);
// inject_text whose error is only logged ("Streaming injection error: {}").
void type_text(InjectionPorts& ports, FocusCell& focus, std::string_view text);

// Puts the trimmed text plus one space on the clipboard, restores the focus,
// sends the paste chord and schedules the restore of the previous clipboard
// content 60 ms later. Blocks for about 95 ms.
InjectionReport paste_via_clipboard(InjectionPorts& ports, FocusCell& focus, std::string_view text);
// The same paste of `to_paste` exactly as it is (no trim, no added space):
// also the way of a typed text that needs more distinct characters than the
// typer can give keys to.
InjectionReport paste_exactly(InjectionPorts& ports, FocusCell& focus, std::string_view to_paste);

// Text injection as the application runs it: the platform's ports and the
// focus captured for the dictation under way, which this object owns.
class Injector {
 public:
  explicit Injector(InjectionPorts ports) : ports_(std::move(ports)) {}

  InjectionPorts& ports() { return ports_; }
  const std::shared_ptr<FocusCell>& focus() const { return focus_; }

  // False as well when the platform has no probe.
  bool accessibility_trusted();
  void capture_focus();
  void restore_focus();
  void clear_focus() { focus_->write(std::nullopt); }
  void type_text(std::string_view text);
  InjectionReport paste_via_clipboard(std::string_view text);

 private:
  InjectionPorts ports_;
  const std::shared_ptr<FocusCell> focus_ = std::make_shared<FocusCell>();
};

}  // namespace zemti
