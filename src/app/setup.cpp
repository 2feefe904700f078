/*
 * Runs the shell's one-time start sequence and the tray and event handlers around it. EventBus
 * delivers each emitted event first to the core's listeners of that name and then to the pages'
 * sink. Setup registers two such listeners: "tray-set-mode" saves the mode and re-marks the tray,
 * and "settings-updated" re-registers the hotkeys and re-marks the tray. Cleanup lists and the
 * default model load on runtime tasks, while hotkey and tray failures are logged and do not stop
 * setup.
 */
#include "app/setup.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "app/core.hpp"
#include "cleanup/dictionary.hpp"
#include "cleanup/snippets.hpp"
#include "common/json.hpp"
#include "common/json_limits.hpp"
#include "common/log.hpp"
#include "common/net_limits.hpp"
#include "settings/store.hpp"
#include "transcription/model.hpp"

namespace zemti {
namespace {
constexpr const char* kTarget = "zemti_lib";
}

Status EventBus::emit(std::string_view event, std::string payload_json) {
  // Listeners are copied out under the lock and called after it is released, so a listener may
  // emit or call listen without blocking on mu_; a listener added during an emit is not called for
  // that emit.
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(mu_);
    if (auto it = listeners_.find(event); it != listeners_.end()) targets = it->second;
  }
  // Each listener gets the same payload by reference before the payload is moved to the pages'
  // sink, whose status is what emit returns.
  for (const auto& l : targets) (*l)(payload_json);
  return pages_->emit(event, std::move(payload_json));
}

void EventBus::listen(std::string name, Listener listener) {
  std::lock_guard lock(mu_);
  listeners_[std::move(name)].push_back(std::make_shared<Listener>(std::move(listener)));
}

const std::vector<TrayItem>& tray_menu_items() {
  // Built once on the first call; the initial check on the local item is overridden by
  // show_tray_mode once setup knows the stored mode.
  static const std::vector<TrayItem> items = {
      {"show_settings", "Show Settings", false, false},
      {"", "", false, false},
      {"mode_local", "Local Mode (private)", true, true},
      {"mode_cloud", "Cloud Mode (fast)", true, false},
      {"", "", false, false},
      {"quit", "Quit Zemti", false, false},
  };
  return items;
}

std::string_view theme_class(std::string_view theme) { return theme == "light" ? "light" : ""; }

void setup(Core& core, EventBus& bus, SetupShell& shell) {
  ZLOG_INFO(kTarget, "Zemti setup starting…");
  const Settings settings = core.settings.current();
  // A failed write is logged by the store.
  (void)core.settings.save(settings);
  (void)shell.run_main_script(fmt::format("document.documentElement.className = '{}';", theme_class(settings.theme)));

  Core* c = &core;
  // The tasks capture a raw Core pointer; the core's destructor shuts the runtime down and waits
  // for its tasks, so the core outlives them.
  core.runtime().spawn([c] { load_cleanup_lists_task(*c); });
  core.runtime().spawn([c] { preload_default_model_task(*c); });

  if (auto registered = core.register_hotkeys(); !registered) {
    ZLOG_ERROR(kTarget, "Hotkey registration failed: {}", registered.error());
  }
  if (auto tray = shell.build_tray(); !tray) {
    ZLOG_WARN(kTarget, "Tray setup failed (non-fatal): {}", tray.error());
  } else {
    shell.show_tray_mode(settings.mode);
  }
  shell.show_main_window_now();
  shell.update_mic_indicator_window();
  // The tray's marks follow the stored mode after each listener has done its part.
  SetupShell* sh = &shell;
  bus.listen("settings-updated", [c, sh](const std::string&) {
    on_settings_updated(*c);
    sh->show_tray_mode(c->settings.current().mode);
  });
  bus.listen("tray-set-mode", [c, sh](const std::string& payload) {
    on_tray_set_mode(*c, payload);
    sh->show_tray_mode(c->settings.current().mode);
  });
  ZLOG_INFO(kTarget, "Zemti setup complete");
}

void load_cleanup_lists_task(Core& core) {
  auto entries = load_dictionary(core.app().data_dir());
  if (!entries.empty()) ZLOG_INFO(kTarget, "Loaded {} dictionary entries", entries.size());
  compile_dictionary(*core.cleanup->dictionary_rules, std::move(entries));
  auto list = load_snippets(core.app().data_dir());
  if (!list.empty()) ZLOG_INFO(kTarget, "Loaded {} snippets", list.size());
  compile_snippets(*core.cleanup->snippet_rules, std::move(list));
}

void preload_default_model_task(Core& core) {
  const std::string name = core.settings.current().local_model;
  auto path = model_path(core.app(), name);
  if (!path) return;
  std::error_code ec;
  // With the error_code overload, a path that cannot be checked counts as missing and the task
  // returns quietly instead of throwing.
  if (!std::filesystem::exists(*path, ec)) return;
  ZLOG_INFO(kTarget, "Preloading default local model: {} in background...", quote_input(name));
  auto loaded = core.local_engine.load(name);
  if (!loaded.ok()) {
    ZLOG_WARN(kTarget, "Failed to preload local model in background: {}", loaded.error().display());
    return;
  }
  // Only a successful load replaces the model slot; a failed one leaves whatever was loaded
  // before.
  core.local_engine.slot()->replace(std::make_shared<LoadedModel>(std::move(loaded).value()));
  ZLOG_INFO(kTarget, "Preloaded local model successfully");
}

// The mode items save nothing here: they emit "tray-set-mode" with the JSON string "local" or
// "cloud" through the core's events, which reach the listener registered in setup and the pages.
void on_tray_menu(Core& core, SetupShell& shell, std::string_view id) {
  if (id == "show_settings") {
    shell.toggle_main_window();
  } else if (id == "mode_local" || id == "mode_cloud") {
    (void)core.events().emit("tray-set-mode", dump_compact(json(id == "mode_local" ? "local" : "cloud")));
  } else if (id == "quit") {
    ZLOG_INFO(kTarget, "Quitting Zemti from the tray menu");
    // When the exit request cannot be delivered, exit_now ends the process directly.
    if (auto asked = shell.request_exit(0); !asked) {
      ZLOG_ERROR(kTarget, "failed to exit: {}", asked.error());
      shell.exit_now(0);
    }
  }
}

void on_tray_icon_event(SetupShell& shell, TrayClick click) {
  if (click == TrayClick::LeftRelease) shell.toggle_main_window();
}

void on_settings_updated(Core& core) {
  if (auto registered = core.register_hotkeys(); !registered) {
    ZLOG_ERROR(kTarget, "Re-registering hotkey failed: {}", registered.error());
  }
}

void on_tray_set_mode(Core& core, const std::string& payload) {
  auto parsed = parse_json_bounded(payload);
  if (!parsed || !parsed->is_string()) return;
  const json& value = *parsed;
  Settings settings = core.settings.current();
  // Any string other than "local" selects cloud, so both "cloud" and "x" give Cloud; a payload
  // that is not a JSON string returned early above.
  settings.mode = value.get<std::string>() == "local" ? TranscriptionMode::Local : TranscriptionMode::Cloud;
  (void)core.settings.save(settings);
}

}  // namespace zemti
