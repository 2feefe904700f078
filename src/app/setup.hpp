#pragma once
// What runs once the shell's event loop has started and both windows exist:
// the settings written back, the theme, the cleanup lists, the model preload,
// the hotkeys, the tray, the windows and the two listeners. Also the tray's
// handlers and the event bus that carries events to the core's own listeners
// and to the pages.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/events.hpp"
#include "common/result.hpp"
#include "settings/settings.hpp"

namespace zemti {

class Core;

// Every event goes to the core's listeners of its name, on the emitting
// thread, and then to the pages' sink.
class EventBus final : public EventSink {
 public:
  using Listener = std::function<void(const std::string& payload)>;
  explicit EventBus(std::shared_ptr<EventSink> pages) : pages_(std::move(pages)) {}
  Status emit(std::string_view event, std::string payload_json) override;
  void listen(std::string name, Listener listener);

 private:
  std::shared_ptr<EventSink> pages_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Listener>>, std::less<>> listeners_;
};

// What setup and the tray handlers need of the shell; called on the main thread.
class SetupShell {
 public:
  virtual ~SetupShell() = default;
  // Runs a script in the main window's page; fails when there is no such window.
  virtual Status run_main_script(const std::string& script) = 0;
  // Builds the tray icon with its menu; the error says which step failed.
  virtual Status build_tray() = 0;
  virtual void show_main_window_now() = 0;
  virtual void toggle_main_window() = 0;
  virtual void update_mic_indicator_window() = 0;
  // Asks the event loop to end the process with `code`.
  virtual Status request_exit(int code) = 0;
  // Ends the process at once (after the exit request could not be delivered).
  virtual void exit_now(int code) = 0;
  // Marks the tray's mode item of `mode` (the two are one choice); any thread.
  virtual void show_tray_mode(TranscriptionMode mode) { (void)mode; }
};

// The tray's menu, in order: id and text; an empty id is a separator.
struct TrayItem {
  std::string_view id;
  std::string_view text;
  bool checkable;
  bool checked;
};
const std::vector<TrayItem>& tray_menu_items();
inline constexpr std::string_view kTrayTooltip = "Zemti — press your hotkey anywhere to dictate";

// "light" when the stored theme is exactly "light", else "".
std::string_view theme_class(std::string_view theme);

void setup(Core& core, EventBus& bus, SetupShell& shell);

void load_cleanup_lists_task(Core& core);
void preload_default_model_task(Core& core);

void on_tray_menu(Core& core, SetupShell& shell, std::string_view id);
// Only the release of a left click toggles the main window.
enum class TrayClick { LeftPress, LeftRelease, Right, Middle, Double };
void on_tray_icon_event(SetupShell& shell, TrayClick click);

void on_settings_updated(Core& core);
void on_tray_set_mode(Core& core, const std::string& payload);

}  // namespace zemti
