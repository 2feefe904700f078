#pragma once
// The desktop shell: the page scheme, the two web-view windows, the tray, and
// the adapters through which the core reaches them (window operations, setup's
// needs, the commands' shell operations).
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "app/shell_config.hpp"
#include "app_windows/window_port.hpp"
#include "app_windows/windows.hpp"

class QAction;
class QSocketNotifier;
class QSystemTrayIcon;
class QTimer;
class QWebEngineProfile;
class QWebEngineView;

namespace zemti {

class Bridge;
class PageEvents;
class SingleInstance;

class Core;

// Must run before the QApplication is made.
void register_page_scheme();

class ShellApp final : public SetupShell, public ShellOps, public WindowHost {
 public:
  ShellApp(std::shared_ptr<PageEvents> events, std::shared_ptr<EventBus> bus);
  ~ShellApp() override;

  void set_core(Core* core, std::shared_ptr<CommandTable> commands);
  // Creates the windows of the configuration (main thread, after QApplication).
  void create_windows(const ShellConfig& config);
  // Ends the process with `code` once the event loop is done: releases the
  // hotkeys, flushes the log, leaves without running static destructors.
  [[noreturn]] void finish(int code);
  // The same on a termination signal; the process then ends by that signal.
  [[noreturn]] void finish_on_signal(int signal);
  // What the adapters changed on the display for every client (the typer's
  // spare key bindings): `give_back` puts it back before the process ends or
  // starts anew, `take_up` lets them go on after a relaunch that failed.
  void set_display_restore(std::function<void()> give_back, std::function<void()> take_up) {
    give_back_ = std::move(give_back);
    take_up_ = std::move(take_up);
  }

  // SetupShell
  Status run_main_script(const std::string& script) override;
  Status build_tray() override;
  void show_main_window_now() override;
  void toggle_main_window() override;
  void update_mic_indicator_window() override;
  Status request_exit(int code) override;
  void exit_now(int code) override;
  void show_tray_mode(TranscriptionMode mode) override;
  // ShellOps
  void show_main_window() override;
  void hide_main_window() override;
  void relaunch() override;
  // WindowHost (main thread)
  bool exists(std::string_view label) override;
  std::optional<PixelSize> outer_size(std::string_view label) override;
  std::optional<PixelRect> primary_monitor() override;
  void set_position(std::string_view label, PixelPoint position) override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void focus(std::string_view label) override;
  void unminimize(std::string_view label) override;
  std::optional<bool> is_visible(std::string_view label) override;
  std::optional<bool> is_minimized(std::string_view label) override;

  // This process is the instance of its display: later starts reach it
  // through `instance`, and each one shows the main window. A claim another
  // client takes is taken back as soon as the display tells. Let go of on
  // every way out, and before a relaunch starts the new process.
  void serve_instance(std::shared_ptr<SingleInstance> instance);

  // Called with a window's native id after it is shown, for windows kept off the task bar.
  void set_taskbar_hider(std::function<void(unsigned long)> hide) { hide_from_taskbar_ = std::move(hide); }

  // Called with the indicator's native id, the pill's box (window pixels,
  // within the window), its corner radius, and whether only the box is drawn
  // (the window has no alpha), whenever any may have changed: gives the
  // window its input region and, without alpha, its visible shape.
  void set_window_shaper(std::function<void(unsigned long, QRect, int, bool)> shape) {
    shape_window_ = std::move(shape);
  }
  // Whether a compositing manager blends windows with alpha now; without
  // one, a transparent window gets a visual without alpha. Asked when the
  // windows are made and whenever the indicator is shown.
  void set_compositing_probe(std::function<bool()> probe) { compositing_ = std::move(probe); }
  // A compositing manager started or stopped (main thread): the indicator
  // takes the look that fits at once, shown or hidden as it was.
  void compositing_changed();

  // The core's window port: callable from any thread, carried out on the main thread.
  std::shared_ptr<WindowPort> window_port();

 private:
  void wind_down();
  void main_window_closed();
  void watch_instance();
  void stop_watching_instance();
  static void drop_notifier(QSocketNotifier*& notifier);
  QWidget* window(std::string_view label);
  void shape_indicator();
  void take_pill_box(double x, double y, double width, double height);
  void refuse_pill_box(double x, double y, double width, double height, std::string_view why);
  void reshape_now();
  bool compositing() const;
  void dress(QWidget* w, const WindowDefinition& def);
  QWidget* new_frame(bool alpha);
  void follow_compositor();
  std::shared_ptr<PageEvents> events_;
  std::shared_ptr<EventBus> bus_;
  Core* core_ = nullptr;
  std::shared_ptr<CommandTable> commands_;
  std::map<std::string, QPointer<QWidget>, std::less<>> windows_;
  QWebEngineProfile* profile_ = nullptr;
  std::function<void()> give_back_;
  std::function<void()> take_up_;
  QSystemTrayIcon* tray_ = nullptr;
  std::function<void(unsigned long)> hide_from_taskbar_;
  std::map<std::string, bool, std::less<>> off_taskbar_;
  std::function<void(unsigned long, QRect, int, bool)> shape_window_;
  std::function<bool()> compositing_;
  // The pill's box in the indicator page's CSS pixels, within the window, once the page told it.
  std::optional<QRectF> pill_box_;
  // Reshapes wait for the next frame; the last one's time, and the refused
  // boxes not yet warned about since the last warning's time.
  QTimer* reshape_timer_ = nullptr;
  std::chrono::steady_clock::time_point last_reshape_{};
  std::optional<std::chrono::steady_clock::time_point> last_refusal_warning_;
  int refused_unwarned_ = 0;
  // The transparent window (the indicator): its definition, its page, and
  // whether its frame has an alpha visual.
  std::optional<WindowDefinition> transparent_def_;
  // Where the indicator was placed last (logical pixels); its frames are kept there.
  std::optional<QPoint> indicator_pos_;
  QPointer<QWebEngineView> indicator_view_;
  bool indicator_alpha_ = true;
  QAction* mode_local_ = nullptr;
  QAction* mode_cloud_ = nullptr;
  std::shared_ptr<SingleInstance> instance_;
  QSocketNotifier* instance_notifier_ = nullptr;
  QSocketNotifier* claim_notifier_ = nullptr;
};

}  // namespace zemti
