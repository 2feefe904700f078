#pragma once
// The persistent record of the user's choices, its enumerations, defaults, the
// reader from JSON values and the two writers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace zemti {

enum class HotkeyMode { Toggle, Hold };
enum class TranscriptionMode { Local, Cloud };
enum class WritingContext { Default, Email, Chat, Code, Notes };

std::string_view to_json_text(HotkeyMode m);
std::string_view to_json_text(TranscriptionMode m);
std::string_view to_json_text(WritingContext c);
// "Local" / "Cloud", for log lines.
std::string_view display(TranscriptionMode m);
TranscriptionMode other_mode(TranscriptionMode m);

std::string default_hotkey();
std::string default_language();
std::string default_theme();
std::string default_local_model();

struct Settings {
  std::string hotkey = default_hotkey();
  HotkeyMode hotkey_mode = HotkeyMode::Toggle;
  TranscriptionMode mode = TranscriptionMode::Cloud;
  std::optional<std::string> microphone;
  std::string language = default_language();
  bool first_run = true;
  std::string theme = default_theme();
  bool local_to_cloud_fallback = false;
  bool cloud_to_local_fallback = true;
  std::optional<bool> auto_fallback;
  bool cleanup_remove_fillers = true;
  bool cleanup_apply_dictionary = true;
  bool cleanup_expand_snippets = true;
  bool cleanup_fix_punctuation = true;
  bool cleanup_llm_polish = false;
  WritingContext writing_context = WritingContext::Default;
  std::string local_model = default_local_model();

  bool operator==(const Settings&) const = default;
};

Settings default_settings();

// The longest text a page may store in `language`, `theme` or `microphone`.
inline constexpr std::size_t kMaxSettingTextBytes = 256;
// The longest `local_model`: a model file name as the models folder takes it.
inline constexpr std::size_t kMaxLocalModelBytes = 200;
// The longest `hotkey`: longer than any accelerator a registration takes.
inline constexpr std::size_t kMaxHotkeyBytes = 256;
// Refuses a record with a text field past its bound; the error names the key.
// (update_settings checks the hotkey before, with its registration's wording.)
Status check_text_bounds(const Settings& s);
// Sets every text field past its bound (the hotkey's included) back to its
// default and answers their keys: a stored value that long is as unreadable
// as one of the wrong type.
std::vector<std::string_view> reset_oversized_texts(Settings& s);

// Reads a record from a parsed JSON value: an object by keys or an array by
// position. The error text is the reader's message.
Result<Settings> settings_from_json(const json& value);

// Compact JSON text of the 16 written fields in record order.
std::string settings_to_json(const Settings& s);
// The same 16 entries as a JSON object value (keys sorted by the object).
json settings_to_value(const Settings& s);

}  // namespace zemti
