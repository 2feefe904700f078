/*
 * Parses accelerator text into a Shortcut. Tokens split on '+' are modifier names, OR'd into a
 * bitmask, and then one key. The key's canonical name comes from a table of spellings or from the
 * letter, digit, numpad-digit and F-key forms. Every rejection returns an error describing the
 * offending token or text.
 */
#include "dictation/shortcuts.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <optional>

namespace zemti {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns 0 for a non-modifier, which parse_accelerator treats as false; every CommandOrControl
// spelling is Control.
int modifier_of(const std::string& name) {
  if (name == "shift") return kModShift;
  if (name == "control" || name == "ctrl" || name == "commandorcontrol" || name == "cmdorctrl" ||
      name == "commandorctrl" || name == "cmdorcontrol") {
    return kModControl;
  }
  // "altgr" counts as plain Alt.
  if (name == "alt" || name == "option" || name == "altgr") return kModAlt;
  if (name == "super" || name == "meta" || name == "command" || name == "cmd" || name == "win") return kModSuper;
  return 0;
}

// Named keys: accepted spellings (lower case) and the canonical name.
constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
    {"backquote", "Backquote"}, {"`", "Backquote"},       {"space", "Space"},
    {" ", "Space"},             {"enter", "Enter"},       {"return", "Enter"},
    {"tab", "Tab"},             {"escape", "Escape"},     {"esc", "Escape"},
    {"backspace", "Backspace"}, {"delete", "Delete"},     {"del", "Delete"},
    {"insert", "Insert"},       {"home", "Home"},         {"end", "End"},
    {"pageup", "PageUp"},       {"pagedown", "PageDown"}, {"arrowup", "ArrowUp"},
    {"up", "ArrowUp"},          {"arrowdown", "ArrowDown"}, {"down", "ArrowDown"},
    {"arrowleft", "ArrowLeft"}, {"left", "ArrowLeft"},    {"arrowright", "ArrowRight"},
    {"right", "ArrowRight"},    {"minus", "Minus"},       {"-", "Minus"},
    {"equal", "Equal"},         {"=", "Equal"},           {"bracketleft", "BracketLeft"},
    {"[", "BracketLeft"},       {"bracketright", "BracketRight"}, {"]", "BracketRight"},
    {"backslash", "Backslash"}, {"\\", "Backslash"},      {"semicolon", "Semicolon"},
    {";", "Semicolon"},         {"quote", "Quote"},       {"'", "Quote"},
    {"comma", "Comma"},         {",", "Comma"},           {"period", "Period"},
    {".", "Period"},            {"slash", "Slash"},       {"/", "Slash"},
    {"capslock", "CapsLock"},   {"numlock", "NumLock"},   {"scrolllock", "ScrollLock"},
    {"printscreen", "PrintScreen"}, {"pause", "Pause"},   {"contextmenu", "ContextMenu"},
    {"mediaplaypause", "MediaPlayPause"}, {"mediastop", "MediaStop"},
    {"mediatracknext", "MediaTrackNext"}, {"mediatrackprevious", "MediaTrackPrevious"},
    {"audiovolumeup", "AudioVolumeUp"}, {"audiovolumedown", "AudioVolumeDown"},
    {"audiovolumemute", "AudioVolumeMute"}, {"numpadadd", "NumpadAdd"},
    {"numpadsubtract", "NumpadSubtract"}, {"numpadmultiply", "NumpadMultiply"},
    {"numpaddivide", "NumpadDivide"},
};

// The table is checked first, so "`" and "-" resolve before the single-character rule, which
// accepts only letters and digits and upper-cases "k" to "K". "keyk" gives "K", "digit7" gives
// "7", "numpad7" gives "Numpad7".
std::optional<std::string> key_of(std::string_view raw) {
  std::string name = lower(raw);
  for (const auto& [spelling, canonical] : kNamed) {
    if (name == spelling) return std::string(canonical);
  }
  if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) {
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
  }
  // KeyA..KeyZ, Digit0..Digit9, Numpad0..Numpad9
  if (name.size() == 4 && name.rfind("key", 0) == 0 && std::isalpha(static_cast<unsigned char>(name[3]))) {
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[3]))));
  }
  if (name.size() == 6 && name.rfind("digit", 0) == 0 && std::isdigit(static_cast<unsigned char>(name[5]))) {
    return std::string(1, name[5]);
  }
  if (name.size() == 7 && name.rfind("numpad", 0) == 0 && std::isdigit(static_cast<unsigned char>(name[6]))) {
    return "Numpad" + std::string(1, name[6]);
  }
  // "f1" to "f24" only: "f0" and "f25" fail the range, "f05" fails the leading-zero test, and "fx"
  // returns at once. A lone "f" was already taken as the key "F".
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
      n = n * 10 + (name[i] - '0');
    }
    if (n >= 1 && n <= 24 && name[1] != '0') return "F" + std::to_string(n);
  }
  return std::nullopt;
}

}  // namespace

Result<Shortcut> parse_accelerator(std::string_view text) {
  if (text.empty()) return err("empty accelerator");
  Shortcut out;
  bool have_key = false;
  std::size_t start = 0;
  // After the last token `start` becomes size+1 and ends the loop. A trailing "+" leaves start
  // equal to size, so "Ctrl+" yields an empty token and an error.
  while (start <= text.size()) {
    auto plus = text.find('+', start);
    std::string_view token = text.substr(start, plus == std::string_view::npos ? text.npos : plus - start);
    start = plus == std::string_view::npos ? text.size() + 1 : plus + 1;
    if (token.empty()) return err(fmt::format("empty token in accelerator \"{}\"", text));
    // A repeated modifier is harmless ("Shift+Shift+K" parses), but one after the key is not
    // ("K+Shift" fails).
    if (int mod = modifier_of(lower(token))) {
      if (have_key) return err(fmt::format("modifier \"{}\" after the key", token));
      out.modifiers |= static_cast<std::uint8_t>(mod);
      continue;
    }
    auto key = key_of(token);
    if (!key) return err(fmt::format("unknown key \"{}\"", token));
    // Checked after key_of, so "A+B" reports more than one key, while "A+Foo" reports the unknown
    // key.
    if (have_key) return err(fmt::format("more than one key in accelerator \"{}\"", text));
    out.key = *key;
    have_key = true;
  }
  // Reached by texts of modifiers only, such as "Ctrl+Shift".
  if (!have_key) return err(fmt::format("no key in accelerator \"{}\"", text));
  return out;
}

}  // namespace zemti
