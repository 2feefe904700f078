#include "app/commands.hpp"
#include "common/net_limits.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <thread>

#include "app/core.hpp"
#include "audio/devices.hpp"
#include "audio/recorder.hpp"
#include "cleanup/dictionary.hpp"
#include "cleanup/snippets.hpp"
#include "common/json.hpp"
#include "common/json_limits.hpp"
#include "dictation/registration.hpp"
#include "dictation/status.hpp"
#include "injection/inject.hpp"
#include "settings/store.hpp"
#include "transcription/cloud_access.hpp"
#include "transcription/model.hpp"

namespace zemti {
namespace {

// How an argument's value must read.
enum class ArgKind { String, Settings, DictionaryEntries, Snippets };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool required;
};

// The arguments of one request, read and checked before the handler runs.
struct Args {
  std::optional<std::string> string;  // the one string argument, when any
  std::optional<Settings> settings;
  std::optional<std::vector<DictionaryEntry>> entries;
  std::optional<std::vector<Snippet>> snippets;
  std::stop_token stop;  // on a thread of its own: the runtime asks it to stop when it ends
};

using Handler = std::function<void(const CommandContext&, Args&, const Responder&)>;

struct Command {
  std::string_view name;
  CommandThread thread;
  std::vector<ArgSpec> args;
  Handler run;
  // An asynchronous command that may run long (a transfer) runs on a thread
  // of its own, named so, instead of one of the pool the others share.
  const char* own_thread = nullptr;
};

const char* json_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::discarded: return "discarded";
    default: return "number";
  }
}

// Reads one argument into `out`; the error text is the reason.
Status read_arg(const ArgSpec& spec, const json& value, Args& out) {
  switch (spec.kind) {
    case ArgKind::String:
      if (!value.is_string()) return err(fmt::format("invalid type: {}, expected a string", json_type_name(value)));
      out.string = value.get<std::string>();
      return {};
    case ArgKind::Settings: {
      auto s = settings_from_json(value);
      if (!s) return err(s.error());
      out.settings = std::move(s).value();
      return {};
    }
    case ArgKind::DictionaryEntries: {
      auto e = dictionary_from_json(value);
      if (!e) return err(e.error());
      out.entries = std::move(e).value();
      return {};
    }
    case ArgKind::Snippets: {
      auto s = snippets_from_json(value);
      if (!s) return err(s.error());
      out.snippets = std::move(s).value();
      return {};
    }
  }
  return err("unknown argument kind");
}

std::string json_text(const ordered_json& v) { return dump_compact(v); }
std::string json_string(std::string_view s) { return dump_compact(json(std::string(s))); }
constexpr const char* kNull = "null";

void answer(const Responder& respond, const Status& status) {
  if (status) {
    respond(true, kNull);
  } else {
    respond(false, status.error());
  }
}

std::string injection_report_json(const InjectionReport& r) {
  ordered_json o;
  o["chars"] = r.chars;
  o["error"] = r.error ? json(*r.error) : json(nullptr);
  o["method"] = std::string(display(r.method));
  o["success"] = r.success;
  return json_text(o);
}

std::string level_json(float level) {
  if (!std::isfinite(level)) return kNull;
  return dump_compact(json(shortest_f32(level)));
}

const std::vector<Command>& table() {
  using T = CommandThread;
  static const std::vector<Command> commands = {
      {"ping", T::Main, {}, [](auto&, auto&, auto& r) { r(true, json_string("pong")); }},
      {"get_app_info", T::Main, {}, [](auto&, auto&, auto& r) { r(true, app_info_json()); }},
      {"relaunch_app", T::Main, {}, [](auto& c, auto&, auto&) { c.shell->relaunch(); }},
      {"get_settings",
       T::Main,
       {},
       [](auto& c, auto&, auto& r) { r(true, settings_to_json(c.core->settings.current())); }},
      // Once: a settings file that could not be read, and where it went.
      {"take_settings_notice",
       T::Main,
       {},
       [](auto& c, auto&, auto& r) {
         auto notice = c.core->settings.take_notice();
         r(true, notice ? settings_notice_json(*notice) : std::string(kNull));
       }},
      {"update_settings",
       T::Main,
       {{"settings", ArgKind::Settings, true}},
       [](auto& c, Args& a, auto& r) {
         // A hotkey no registration could take is not stored.
         if (auto ok = check_hotkey_length(a.settings->hotkey); !ok) return r(false, ok.error());
         // Nor is a text past its bound.
         if (auto ok = check_text_bounds(*a.settings); !ok) return r(false, ok.error());
         // A record that could not be written is still the one in use until
         // the program ends (the store holds it): it is announced like any
         // other, and the answer says that it is not stored, and why.
         auto saved = c.core->settings.save(*a.settings);
         (void)c.core->events().emit("settings-updated", settings_to_json(*a.settings));
         if (!saved) {
           ordered_json o;
           o["saved"] = false;
           o["error"] = saved.error();
           return r(true, json_text(o));
         }
         r(true, kNull);
       }},
      {"cloud_status",
       T::Async,
       {},
       [](auto&, auto&, auto& r) {
         const bool has_key = cloud_api_key().has_value();
         const bool online = check_online();
         ordered_json o;
         o["available"] = has_key && online;
         o["has_api_key"] = has_key;
         o["online"] = online;
         r(true, json_text(o));
       }},
      {"get_app_state",
       T::Main,
       {},
       [](auto& c, auto&, auto& r) { r(true, json_string(to_json_text(c.core->controller.current_status()))); }},
      {"get_audio_level",
       T::Main,
       {},
       [](auto& c, auto&, auto& r) {
         const float level = c.core->state.recorder->with(
             [](const std::shared_ptr<RecorderHandle>& h) { return h ? h->input_level() : 0.0f; });
         r(true, level_json(level));
       }},
      {"toggle_dictation",
       T::Main,
       {},
       [](auto& c, auto&, auto& r) {
         c.core->controller.handle_hotkey_press(false);
         r(true, kNull);
       }},
      {"cancel_dictation",
       T::Main,
       {},
       [](auto& c, auto&, auto& r) {
         c.core->controller.cancel();
         r(true, kNull);
       }},
      // Asked on the pool: the sound server may be slow to answer, or hung.
      // One question at a time; callers meanwhile share its answer and hold
      // no thread of the pool.
      {"get_input_devices",
       T::Async,
       {},
       [](auto& c, auto&, auto& r) {
         c.core->microphones.ask([r](const Result<std::vector<InputDevice>>& devices) {
           if (!devices) return r(false, devices.error());
           ordered_json list = ordered_json::array();
           for (const auto& d : *devices) list.push_back(input_device_to_json(d));
           r(true, json_text(list));
         });
       }},
      {"reregister_hotkey", T::Main, {}, [](auto& c, auto&, auto& r) { answer(r, c.core->register_hotkeys()); }},
      {"preload_local_engine",
       T::Async,
       {},
       [](auto& c, auto&, auto& r) { answer(r, c.core->preload_local_engine()); }},
      {"get_model_status",
       T::Async,
       {{"modelName", ArgKind::String, false}},
       [](auto& c, Args& a, auto& r) {
         auto s = get_model_status(c.core->app(), a.string, c.core->settings.current().local_model);
         if (!s) return r(false, s.error());
         r(true, model_status_json(*s));
       }},
      {"download_default_model",
       T::Async,
       {{"modelName", ArgKind::String, false}},
       [](auto& c, Args& a, auto& r) {
         auto s = download_default_model(c.core->app(), a.string, c.core->settings.current().local_model, a.stop);
         if (!s) return r(false, s.error());
         r(true, model_status_json(*s));
       },
       "zemti-download"},
      {"delete_model",
       T::Async,
       {{"modelName", ArgKind::String, true}},
       [](auto& c, Args& a, auto& r) { answer(r, delete_model(c.core->app(), *a.string)); }},
      {"get_snippets", T::Async, {}, [](auto& c, auto&, auto& r) { r(true, json_text(get_snippets(c.core->app()))); }},
      {"set_snippets",
       T::Async,
       {{"snippets", ArgKind::Snippets, true}},
       [](auto& c, Args& a, auto& r) {
         answer(r, set_snippets(*c.core->cleanup->snippet_rules, c.core->app().data_dir(), std::move(*a.snippets)));
       }},
      {"get_dictionary",
       T::Async,
       {},
       [](auto& c, auto&, auto& r) { r(true, json_text(get_dictionary(c.core->app()))); }},
      {"set_dictionary",
       T::Async,
       {{"entries", ArgKind::DictionaryEntries, true}},
       [](auto& c, Args& a, auto& r) {
         answer(r, set_dictionary(*c.core->cleanup->dictionary_rules, c.core->app().data_dir(), std::move(*a.entries)));
       }},
      {"test_injection",
       T::Main,
       {{"text", ArgKind::String, true}},
       [](auto& c, Args& a, auto& r) {
         // Captured now; pasted a second later on the injection thread, after
         // any typing or paste before it, while this thread serves the clipboard.
         // A paste stopped to keep a clipboard that could not be read is also
         // told to the user where every page shows it, as an injection error.
         EventSink* events = &c.core->events();
         c.core->injection.paste_later(std::move(*a.string), [r, events](const InjectionReport& report) {
           if (report.error == clipboard_unreadable_text()) {
             (void)events->emit("injection-error", json_string(clipboard_unreadable_text()));
           }
           r(true, injection_report_json(report));
         });
       }},
      {"text_injection_status",
       T::Main,
       {},
       [](auto& c, auto&, auto& r) {
         ordered_json o;
         o["accessibility_trusted"] = c.core->injection.accessibility_trusted();
         o["platform"] = "linux";
         r(true, json_text(o));
       }},
      {"open_text_injection_settings",
       T::Main,
       {},
       [](auto& c, auto&, auto& r) {
         // There is no settings page to open on X11: typing works whenever the
         // display offers XTEST, so answer whether that is the case.
         if (c.core->injection.accessibility_trusted()) return r(true, kNull);
         r(false, std::string(accessibility_missing_text()));
       }},
      {"show_main_window",
       T::Main,
       {},
       [](auto& c, auto&, auto& r) {
         c.shell->show_main_window();
         r(true, kNull);
       }},
      {"hide_main_window",
       T::Main,
       {},
       [](auto& c, auto&, auto& r) {
         c.shell->hide_main_window();
         r(true, kNull);
       }},
  };
  return commands;
}

// Reads the argument object and every argument of `cmd`; the error text names
// the command and the argument.
Result<Args> read_args(const Command& cmd, std::string_view args_json) {
  json object = json::object();
  if (!args_json.empty()) {
    // Nesting is bounded while parsing, as for every JSON from outside.
    auto parsed = parse_json_bounded(args_json);
    if (!parsed) return err(fmt::format("invalid args for command `{}`: {}", cmd.name, parsed.error()));
    object = std::move(*parsed);
    if (object.is_null()) object = json::object();
    if (!object.is_object()) {
      return err(
          fmt::format("invalid args for command `{}`: expected an object, got {}", cmd.name, json_type_name(object)));
    }
  }
  Args args;
  for (const auto& spec : cmd.args) {
    auto it = object.find(std::string(spec.key));
    if (it == object.end() || it->is_null()) {
      if (!spec.required) continue;
      return err(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", spec.key,
                             cmd.name, cmd.name, spec.key));
    }
    auto read = read_arg(spec, *it, args);
    if (!read) return err(fmt::format("invalid args `{}` for command `{}`: {}", spec.key, cmd.name, read.error()));
  }
  return args;
}

}  // namespace

std::string app_info_json() {
  ordered_json o;
  o["name"] = "Zemti";
  o["version"] = ZEMTI_VERSION;
  o["platform"] = "linux";
  return json_text(o);
}

CommandTable::CommandTable(CommandContext context) : ctx_(std::move(context)) {}

std::vector<std::pair<std::string_view, CommandThread>> CommandTable::commands() {
  std::vector<std::pair<std::string_view, CommandThread>> out;
  for (const auto& c : table()) out.emplace_back(c.name, c.thread);
  return out;
}

void CommandTable::invoke(std::string_view name, std::string_view args_json, Responder respond) {
  const Command* cmd = nullptr;
  for (const auto& c : table()) {
    if (c.name == name) {
      cmd = &c;
      break;
    }
  }
  if (!cmd) {
    respond(false, fmt::format("Command {} not found", quote_input(name)));
    return;
  }
  // Refused by its length alone, before any parse.
  if (args_json.size() > kMaxCommandArgsBytes) {
    respond(false, fmt::format("invalid args for command `{}`: the arguments are larger than {}", cmd->name,
                               limit_text(kMaxCommandArgsBytes)));
    return;
  }
  auto args = read_args(*cmd, args_json);
  if (!args) {
    respond(false, args.error());
    return;
  }
  if (cmd->thread == CommandThread::Main) {
    cmd->run(ctx_, *args, respond);
    return;
  }
  if (cmd->own_thread) {
    ctx_.core->runtime().spawn_long(
        cmd->own_thread, [ctx = ctx_, cmd, a = std::move(args).value(), respond](std::stop_token stop) mutable {
          a.stop = std::move(stop);
          cmd->run(ctx, a, respond);
        });
    return;
  }
  ctx_.core->runtime().spawn([ctx = ctx_, cmd, a = std::move(args).value(), respond = std::move(respond)]() mutable {
    cmd->run(ctx, a, respond);
  });
}

}  // namespace zemti
