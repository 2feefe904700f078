#include "injection/inject.hpp"

#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "injection/typing_refusal.hpp"

namespace zemti {

namespace {

constexpr const char* kTarget = "zemti_lib::injection::inject";
constexpr const char* kControllerTarget = "zemti_lib::hotkey";

#ifdef __APPLE__
constexpr std::string_view kModifierName = "Command";
constexpr std::string_view kAccessibilityMissing =
    "macOS Accessibility permission is not enabled for Zemti, so it cannot type into other apps";
#else
constexpr std::string_view kModifierName = "Control";
constexpr std::string_view kAccessibilityMissing =
    "No X11 display with the XTEST extension is available to Zemti, so it cannot type into other apps";
#endif

constexpr std::string_view kPasteFailed =
    "Clipboard paste failed; macOS typing fallback is disabled to avoid unsafe keyboard-layout APIs";

Status send_paste_chord(KeystrokeSynth& synth) {
  auto created = synth.create();
  if (!created) return err("Keystroke synthesizer start-up failed: " + created.error());
  std::unique_ptr<Keystrokes> keys = std::move(created.value());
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
    if (auto sent = keys->key_event(step.key, step.direction); !sent) {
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

Status inject_text(InjectionPorts& ports, FocusCell& focus, std::string_view text) {
  if (text.empty()) return {};
  if (!ports.accessibility || !ports.accessibility->is_trusted()) return err("Permission denied");
  restore_focus(*ports.focus, focus);
  auto created = ports.keystrokes->create();
  if (!created) return err("Keystroke synthesizer start-up failed: " + created.error());
  if (auto typed = created.value()->type_text(text); !typed) {
    // More characters outside the keyboard layout than the typer can give
    // keys to: nothing was typed, the text goes by the paste path as it is.
    if (typing_needs_paste(typed)) {
      if (auto pasted = paste_exactly(ports, focus, text); !pasted.success) return err(*pasted.error);
      return {};
    }
    return err("Typing failed: " + typed.error());
  }
  return {};
}

void type_text(InjectionPorts& ports, FocusCell& focus, std::string_view text) {
  if (auto done = inject_text(ports, focus, text); !done) {
    ZLOG_ERROR(kControllerTarget, "Streaming injection error: {}", done.error());
  }
}

InjectionReport paste_via_clipboard(InjectionPorts& ports, FocusCell& focus, std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return {false, InjectionMethod::ClipboardPaste, 0, "Empty text"};
  std::string to_paste(trimmed);
  to_paste += ' ';
  return paste_exactly(ports, focus, to_paste);
}

InjectionReport paste_exactly(InjectionPorts& ports, FocusCell& focus, std::string_view to_paste) {
  using namespace std::chrono_literals;
  auto fail = [](std::string_view cause) {
    ZLOG_WARN(kTarget, "Clipboard paste failed: {}", cause);
    return InjectionReport{false, InjectionMethod::ClipboardPaste, 0, std::string(kPasteFailed)};
  };

  if (!ports.accessibility || !ports.accessibility->is_trusted()) return fail(kAccessibilityMissing);
  if (!ports.clipboard) return fail("Clipboard init: this platform has no clipboard");
  Clipboard& clipboard = *ports.clipboard;
  if (auto opened = clipboard.open(); !opened) return fail("Clipboard init: " + opened.error());

  // The user's content: taken over from a restore still due (the clipboard
  // then holds an earlier paste), else read now.
  std::optional<ClipboardContent> saved;
  const bool took_over = take_over_clipboard_restore(*ports.pending_restore, saved);
  if (!took_over) {
    auto current = clipboard.read();
    if (current) {
      saved = std::move(current.value());
    } else {
      ZLOG_DEBUG("zemti_lib::injection::clipboard", "Could not read clipboard: {}", current.error());
    }
  }
  // On a failure the restore that was taken over is put back on its way.
  auto give_back = [&] {
    if (took_over) schedule_clipboard_restore(ports.clipboard, ports.pending_restore, std::move(saved), 60ms);
  };

  if (auto written = clipboard.write_text(to_paste); !written) {
    give_back();
    return fail("Clipboard write: " + written.error());
  }
  std::this_thread::sleep_for(35ms);
  restore_focus(*ports.focus, focus);
  std::this_thread::sleep_for(60ms);
  if (auto sent = send_paste_chord(*ports.keystrokes); !sent) {
    give_back();
    return fail("Paste keystroke: " + sent.error());
  }
  ZLOG_DEBUG(kTarget, "Paste keystroke sent");
  schedule_clipboard_restore(ports.clipboard, ports.pending_restore, std::move(saved), 60ms);
  ZLOG_INFO(kTarget, "Injected {} chars via clipboard paste", to_paste.size());
  return {true, InjectionMethod::ClipboardPaste, to_paste.size(), std::nullopt};
}

bool Injector::accessibility_trusted() { return ports_.accessibility && ports_.accessibility->is_trusted(); }

void Injector::capture_focus() {
  if (ports_.focus) zemti::capture_focus(*ports_.focus, *focus_);
}

void Injector::restore_focus() {
  if (ports_.focus) zemti::restore_focus(*ports_.focus, *focus_);
}

void Injector::type_text(std::string_view text) { zemti::type_text(ports_, *focus_, text); }

InjectionReport Injector::paste_via_clipboard(std::string_view text) {
  return zemti::paste_via_clipboard(ports_, *focus_, text);
}

}  // namespace zemti
