/*
 * Converts Settings to and from JSON and keeps its text fields within byte bounds. A read starts
 * from the record of absent-field values and fills each field it finds, either by key in an object
 * or by position in an array, in kFields order. Any type or variant mismatch is thrown as
 * ReadError and comes back as an error text. Both write forms go through one template, so the
 * compact text and the json value carry the same fields. kTextBounds drives both refusing and
 * resetting over-long texts.
 */
#include "settings/settings.hpp"
#include "common/net_limits.hpp"

#include <fmt/format.h>
#include <array>

namespace zemti {
namespace {

// Thrown inside the reader only; turned into an error text at its edge.
struct ReadError {
  std::string message;
};

// Names the value's type for error texts, with the value itself for scalars; strings are dumped
// compactly and passed through quote_input, while sequences and maps are named without their
// contents.
std::string type_desc(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", quote_input(dump_compact(v)));
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "a value";
  }
}

[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
  throw ReadError{fmt::format("invalid type: {}, expected {}", type_desc(v), expected)};
}

std::string read_text(const json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

bool read_flag(const json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

// A null reads as absent; any other non-string is refused just as read_text refuses it.
std::optional<std::string> read_opt_text(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_text(v);
}

// A null reads as absent; any other non-boolean is refused.
std::optional<bool> read_opt_flag(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_flag(v);
}

// Accepts a variant either as its name string or as a map whose single key is the name and whose
// value is null, so "hold" and {"hold":null} both give HotkeyMode::Hold.
template <class E, std::size_t N>
E read_enum(const json& v, const std::array<std::pair<const char*, E>, N>& variants) {
  auto lookup = [&](const std::string& name) -> E {
    for (const auto& [text, value] : variants) {
      if (name == text) return value;
    }
    std::string list;
    // Joins the names with commas and a final " or ": five names give `default`, `email`, `chat`,
    // `code` or `notes`, and two give `toggle` or `hold`, which the message prefixes with "either
    // ".
    for (std::size_t i = 0; i < N; ++i) {
      list += fmt::format("{}`{}`", i == 0 ? "" : (i + 1 == N ? " or " : ", "), variants[i].first);
    }
    throw ReadError{
        fmt::format("unknown variant `{}`, expected {}{}", quote_input(name), N == 2 ? "either " : "one of ", list)};
  };
  if (v.is_string()) return lookup(v.get<std::string>());
  if (v.is_object()) {
    // Checked first so that begin() names a real entry; an empty map is refused here as well.
    if (v.size() != 1) throw ReadError{"invalid value: map, expected map with a single key"};
    auto it = v.begin();
    E e = lookup(it.key());
    if (!it.value().is_null()) invalid_type(it.value(), "unit variant");
    return e;
  }
  // Numbers, booleans, null and sequences all end here.
  invalid_type(v, "string or map");
}

constexpr std::array<std::pair<const char*, HotkeyMode>, 2> kHotkeyModes{
    {{"toggle", HotkeyMode::Toggle}, {"hold", HotkeyMode::Hold}}};
constexpr std::array<std::pair<const char*, TranscriptionMode>, 2> kModes{
    {{"local", TranscriptionMode::Local}, {"cloud", TranscriptionMode::Cloud}}};
constexpr std::array<std::pair<const char*, WritingContext>, 5> kContexts{{{"default", WritingContext::Default},
                                                                           {"email", WritingContext::Email},
                                                                           {"chat", WritingContext::Chat},
                                                                           {"code", WritingContext::Code},
                                                                           {"notes", WritingContext::Notes}}};

// A field's index here is both its case in read_field and its position in the array form, so
// reordering this list changes how stored arrays are read.
constexpr std::array<const char*, 17> kFields{
    "hotkey",
    "hotkey_mode",
    "mode",
    "microphone",
    "language",
    "first_run",
    "theme",
    "local_to_cloud_fallback",
    "cloud_to_local_fallback",
    "auto_fallback",
    "cleanup_remove_fillers",
    "cleanup_apply_dictionary",
    "cleanup_expand_snippets",
    "cleanup_fix_punctuation",
    "cleanup_llm_polish",
    "writing_context",
    "local_model",
};

// The record a read starts from: the value each absent field takes.
Settings absent_key_record() {
  // cleanup_llm_polish is the only field set here; every other field keeps the value that
  // Settings{} gives it.
  Settings s;
  s.cleanup_llm_polish = true;
  return s;
}

// Only indices below kFields.size() arrive here, because callers loop over kFields or check the
// array length first.
void read_field(Settings& s, std::size_t index, const json& v) {
  switch (index) {
    case 0: s.hotkey = read_text(v); break;
    case 1: s.hotkey_mode = read_enum(v, kHotkeyModes); break;
    case 2: s.mode = read_enum(v, kModes); break;
    case 3: s.microphone = read_opt_text(v); break;
    case 4: s.language = read_text(v); break;
    case 5: s.first_run = read_flag(v); break;
    case 6: s.theme = read_text(v); break;
    case 7: s.local_to_cloud_fallback = read_flag(v); break;
    case 8: s.cloud_to_local_fallback = read_flag(v); break;
    case 9: s.auto_fallback = read_opt_flag(v); break;
    case 10: s.cleanup_remove_fillers = read_flag(v); break;
    case 11: s.cleanup_apply_dictionary = read_flag(v); break;
    case 12: s.cleanup_expand_snippets = read_flag(v); break;
    case 13: s.cleanup_fix_punctuation = read_flag(v); break;
    case 14: s.cleanup_llm_polish = read_flag(v); break;
    case 15: s.writing_context = read_enum(v, kContexts); break;
    case 16: s.local_model = read_text(v); break;
    default: break;
  }
}

template <class J>
void write_fields(const Settings& s, J& out) {
  out["hotkey"] = s.hotkey;
  out["hotkey_mode"] = to_json_text(s.hotkey_mode);
  out["mode"] = to_json_text(s.mode);
  // An absent microphone is written as null, which read_opt_text reads back as absent.
  out["microphone"] = s.microphone ? J(*s.microphone) : J(nullptr);
  out["language"] = s.language;
  out["first_run"] = s.first_run;
  out["theme"] = s.theme;
  out["local_to_cloud_fallback"] = s.local_to_cloud_fallback;
  out["cloud_to_local_fallback"] = s.cloud_to_local_fallback;
  out["cleanup_remove_fillers"] = s.cleanup_remove_fillers;
  out["cleanup_apply_dictionary"] = s.cleanup_apply_dictionary;
  out["cleanup_expand_snippets"] = s.cleanup_expand_snippets;
  out["cleanup_fix_punctuation"] = s.cleanup_fix_punctuation;
  out["cleanup_llm_polish"] = s.cleanup_llm_polish;
  out["writing_context"] = to_json_text(s.writing_context);
  out["local_model"] = s.local_model;
}

}  // namespace

std::string_view to_json_text(HotkeyMode m) { return m == HotkeyMode::Toggle ? "toggle" : "hold"; }
std::string_view to_json_text(TranscriptionMode m) { return m == TranscriptionMode::Local ? "local" : "cloud"; }
// A context that is missing from kContexts is written as "default".
std::string_view to_json_text(WritingContext c) {
  for (const auto& [text, value] : kContexts) {
    if (value == c) return text;
  }
  return "default";
}
std::string_view display(TranscriptionMode m) { return m == TranscriptionMode::Local ? "Local" : "Cloud"; }
TranscriptionMode other_mode(TranscriptionMode m) {
  return m == TranscriptionMode::Local ? TranscriptionMode::Cloud : TranscriptionMode::Local;
}

std::string default_hotkey() { return "Backquote"; }
std::string default_language() { return "auto"; }
std::string default_theme() { return "dark"; }
std::string default_local_model() { return "ggml-small.en.bin"; }

Settings default_settings() { return Settings{}; }

namespace {

// The bounded text fields.
struct TextBound {
  const char* key;
  std::size_t bound;
  std::size_t (*size)(const Settings&);
  void (*reset)(Settings&);
};
// Each entry pairs a field's byte size with its bound and with how that field is reset. An
// over-long microphone is removed rather than set to a default.
const TextBound kTextBounds[] = {
    {"hotkey", kMaxHotkeyBytes, [](const Settings& s) { return s.hotkey.size(); },
     [](Settings& s) { s.hotkey = default_hotkey(); }},
    {"language", kMaxSettingTextBytes, [](const Settings& s) { return s.language.size(); },
     [](Settings& s) { s.language = default_language(); }},
    {"theme", kMaxSettingTextBytes, [](const Settings& s) { return s.theme.size(); },
     [](Settings& s) { s.theme = default_theme(); }},
    {"microphone", kMaxSettingTextBytes, [](const Settings& s) { return s.microphone ? s.microphone->size() : 0; },
     [](Settings& s) { s.microphone.reset(); }},
    {"local_model", kMaxLocalModelBytes, [](const Settings& s) { return s.local_model.size(); },
     [](Settings& s) { s.local_model = default_local_model(); }},
};

}  // namespace

Status check_text_bounds(const Settings& s) {
  for (const TextBound& f : kTextBounds) {
    // Stops at the first field over its bound, in table order, so only that one field is named in
    // the error.
    if (f.size(s) > f.bound) return err(fmt::format("The setting \"{}\" is longer than {} bytes", f.key, f.bound));
  }
  return {};
}

// Returns the keys of the fields it reset, in table order; the vector is empty when every field
// fits.
std::vector<std::string_view> reset_oversized_texts(Settings& s) {
  std::vector<std::string_view> reset;
  for (const TextBound& f : kTextBounds) {
    if (f.size(s) <= f.bound) continue;
    f.reset(s);
    reset.emplace_back(f.key);
  }
  return reset;
}

Result<Settings> settings_from_json(const json& value) {
  try {
    Settings s = absent_key_record();
    if (value.is_object()) {
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        // Keys absent from kFields are ignored, and fields missing from the object keep their
        // absent-field values.
        auto it = value.find(kFields[i]);
        if (it != value.end()) read_field(s, i, *it);
      }
    } else if (value.is_array()) {
      // An array may be shorter than kFields, and then the rest keep their absent-field values,
      // but it may not be longer. Three elements, for example, set hotkey, hotkey_mode and mode.
      if (value.size() > kFields.size()) {
        throw ReadError{fmt::format("invalid length {}, expected fewer elements in array", value.size())};
      }
      for (std::size_t i = 0; i < value.size(); ++i) read_field(s, i, value[i]);
    } else {
      invalid_type(value, "struct Settings");
    }
    return s;
  } catch (const ReadError& e) {
    return err(e.message);
  }
}

std::string settings_to_json(const Settings& s) {
  // ordered_json keeps the keys in write order, so the text lists the fields as write_fields sets
  // them.
  ordered_json out = ordered_json::object();
  write_fields(s, out);
  return dump_compact(out);
}

json settings_to_value(const Settings& s) {
  json out = json::object();
  write_fields(s, out);
  return out;
}

}  // namespace zemti
