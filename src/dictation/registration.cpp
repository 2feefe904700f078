/*
 * Derives an override hotkey from the primary one and registers both, routing events to
 * DictationController::on_shortcut with the override flag and the hold mode fixed at registration.
 * Any failure with the primary returns an error. An unparsable override is logged and skipped. A
 * failed override registration is an error while the primary stays registered.
 */
#include "dictation/registration.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/net_limits.hpp"

namespace zemti {
namespace {
constexpr std::string_view kTarget = "zemti_lib::hotkey";

// ASCII case-insensitive compare; the unsigned char casts keep tolower's argument in range for
// bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::optional<std::string> derive_override_hotkey(std::string_view primary) {
  bool shift = false, alt = false;
  std::size_t start = 0;
  // Splits on '+', the last token included. "Ctrl+Shift+K" has Shift, so it becomes
  // "Alt+Ctrl+Shift+K"; "Backquote" becomes "Shift+Backquote".
  while (true) {
    auto plus = primary.find('+', start);
    std::string_view token = primary.substr(start, plus == std::string_view::npos ? primary.npos : plus - start);
    if (iequals(token, "shift")) shift = true;
    if (iequals(token, "alt") || iequals(token, "option")) alt = true;
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (shift && alt) return std::nullopt;
  return fmt::format("{}+{}", shift ? "Alt" : "Shift", primary);
}

Status check_hotkey_length(std::string_view accelerator) {
  if (accelerator.size() <= kMaxAcceleratorBytes) return {};
  return err(fmt::format("Invalid hotkey '{}': the accelerator is longer than {} bytes", quote_input(accelerator),
                         kMaxAcceleratorBytes));
}

Status register_hotkeys(ShortcutService& service, DictationController& controller, const Settings& settings) {
  (void)service.unregister_all();
  // The texts are quoted cut in errors and log lines (the hotkey comes from a
  // page or the settings file).
  const std::string& primary_text = settings.hotkey;
  if (auto ok = check_hotkey_length(primary_text); !ok) return ok;
  const std::string primary = quote_input(primary_text);
  auto override_text = derive_override_hotkey(primary_text);
  bool hold = settings.hotkey_mode == HotkeyMode::Hold;
  // Captured raw by the handlers, so the controller must outlive these registrations.
  DictationController* target = &controller;

  auto parsed = service.parse(primary_text);
  if (!parsed.ok()) return err(fmt::format("Invalid hotkey '{}': {}", primary, quote_input(parsed.error())));
  // `hold` is copied now; a changed hotkey mode takes effect only by calling this again.
  auto reg = service.register_shortcut(*parsed, [target, hold](const Shortcut&, ShortcutState st) {
    target->on_shortcut(false, hold, st);
  });
  if (!reg.ok()) return err(fmt::format("Failed to register hotkey '{}': {}", primary, quote_input(reg.error())));

  if (!override_text) {
    ZLOG_INFO(kTarget, "Registered hotkey — primary: {}", primary);
    return {};
  }
  auto over = service.parse(*override_text);
  if (!over.ok()) {
    ZLOG_WARN(kTarget, "Could not parse override hotkey '{}'", quote_input(*override_text));
    ZLOG_INFO(kTarget, "Registered hotkey — primary: {}", primary);
    return {};
  }
  auto reg2 = service.register_shortcut(*over, [target, hold](const Shortcut&, ShortcutState st) {
    target->on_shortcut(true, hold, st);
  });
  if (!reg2.ok()) {
    return err(fmt::format("Failed to register override hotkey '{}': {}", quote_input(*override_text),
                           quote_input(reg2.error())));
  }
  ZLOG_INFO(kTarget, "Registered hotkeys — primary: {}, override: {}", primary, quote_input(*override_text));
  return {};
}

}  // namespace zemti
