#include "shell/shell_app.hpp"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/core.hpp"
#include "common/log.hpp"
#include "common/single_instance.hpp"
#include "common/temp_files.hpp"
#include "shell/bridge.hpp"
#include "shell/pages.hpp"

namespace zemti {
namespace {

constexpr const char* kWebTarget = "zemti_lib::webview";
constexpr const char* kWindowsTarget = "zemti_lib::windows";
// The indicator's window is reshaped at most once in this time: one frame at 60 Hz.
constexpr std::chrono::microseconds kFrame{16'667};

QString page_origin() { return QStringLiteral("%1://%2").arg(kPageScheme.data(), kPageHost.data()); }

bool is_own_page(const QUrl& url) {
  return url.scheme() == QLatin1String(kPageScheme.data()) && url.host() == QLatin1String(kPageHost.data());
}

void post_main(std::function<void()> fn) {
  if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// Serves the pages: from the pages compiled in (or the pages folder), each
// HTML page with a fresh style nonce and the content-security policy, and
// the web channel's client script.
class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (!is_own_page(url) || job->requestMethod() != "GET") {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    std::string path = url.path().toStdString();
    if (path.empty() || path == "/") path = "/index.html";
    std::optional<std::string> body;
    if (path == "/qwebchannel.js") {
      QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
      if (f.open(QIODevice::ReadOnly)) body = f.readAll().toStdString();
    } else {
      body = pages::lookup(path);
    }
    if (!body) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    const std::string_view mime = pages::mime_type(path);
    if (mime == "text/html") body = prepare_page(*body, new_style_nonce());
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(body->data(), static_cast<qsizetype>(body->size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray(mime.data(), static_cast<qsizetype>(mime.size())), buffer);
  }
};

// A page that stays on the app's own scheme: web links go to the system
// browser, other navigations and new windows are refused.
class LockedPage final : public QWebEnginePage {
 public:
  LockedPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    QObject::connect(this, &QWebEnginePage::featurePermissionRequested, this,
                     [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                       const bool grant = feature == QWebEnginePage::MediaAudioCapture && is_own_page(origin);
                       setFeaturePermission(
                           origin, feature,
                           grant ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
                     });
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool) override {
    if (is_own_page(url)) return true;
    if ((url.scheme() == "https" || url.scheme() == "http") && type == NavigationTypeLinkClicked) {
      QDesktopServices::openUrl(url);
    }
    return false;
  }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                const QString& source) override {
    ZLOG_DEBUG(kWebTarget, "console: {} ({}:{})", message.toStdString(), source.toStdString(), line);
  }
};

// One window's view; scripts asked for before its page has loaded run once it has.
class PageView final : public QWebEngineView {
 public:
  PageView(QWebEngineProfile* profile, const WindowDefinition& def) {
    auto* page = new LockedPage(profile, this);
    setPage(page);
    QObject::connect(page, &QWebEnginePage::loadFinished, this, [this, label = def.label](bool ok) {
      loaded_ = true;
      ZLOG_DEBUG(kWebTarget, "Page of {} loaded: {}", label, ok ? "ok" : "failed");
      for (const auto& s : pending_) this->page()->runJavaScript(s);
      pending_.clear();
    });
  }
  // Called after the window was closed (and hidden).
  void on_closed(std::function<void()> closed) { closed_ = std::move(closed); }
  void run_script(const QString& script) {
    if (loaded_) {
      page()->runJavaScript(script);
    } else {
      pending_.push_back(script);
    }
  }

 protected:
  // Closing hides the window and keeps its page as it is. The view's own
  // close discards the page, and the web engine loads a discarded page
  // afresh when the window is shown again: its state and its ties to the
  // core would be lost each time the window goes to the tray. Hiding alone
  // already tells the page it is hidden.
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (closed_ && event->isAccepted()) closed_();
  }

 private:
  std::function<void()> closed_;
  bool loaded_ = false;
  QStringList pending_;
};

QIcon app_icon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 64, 64);
  g.setColorAt(0, QColor(0x63, 0x66, 0xF1));
  g.setColorAt(1, QColor(0x4F, 0x46, 0xE5));
  QPainterPath square;
  square.addRoundedRect(0, 0, 64, 64, 15, 15);
  p.fillPath(square, g);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  const int heights[] = {14, 28, 40, 28, 14};
  for (int i = 0; i < 5; ++i) {
    const double x = 11 + i * 9.0, h = heights[i];
    p.drawRoundedRect(QRectF(x, 32 - h / 2, 5, h), 2.5, 2.5);
  }
  return QIcon(pixmap);
}

TrayClick click_of(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger: return TrayClick::LeftRelease;
    case QSystemTrayIcon::DoubleClick: return TrayClick::Double;
    case QSystemTrayIcon::MiddleClick: return TrayClick::Middle;
    default: return TrayClick::Right;
  }
}

class PostingWindowPort final : public WindowPort {
 public:
  explicit PostingWindowPort(ShellApp* shell) : shell_(shell) {}
  void update_mic_indicator_window() override {
    post_main([s = shell_] { zemti::update_mic_indicator_window(*s); });
  }

 private:
  ShellApp* shell_;
};

double ratio() {
  auto* screen = QGuiApplication::primaryScreen();
  return screen ? screen->devicePixelRatio() : 1.0;
}

// Keeps a window where the program puts it. A window manager places a window
// that is mapped anew by rules of its own, now and then ignoring the position
// the window asks for (openbox puts the indicator's new frame at 0,0 at times);
// such a move is undone, a few times at most, so that no window manager that
// insists is fought for ever.
class KeepPlace final : public QObject {
 public:
  KeepPlace(QWidget* w, const std::optional<QPoint>* wanted) : QObject(w), wanted_(wanted) {
    w->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::Move || left_ == 0 || !*wanted_) return false;
    auto* w = static_cast<QWidget*>(o);
    if (w->isVisible() && w->pos() != **wanted_) {
      --left_;
      QTimer::singleShot(0, w, [w, to = **wanted_] { w->move(to); });
    }
    return false;
  }

 private:
  const std::optional<QPoint>* wanted_;
  int left_ = 3;
};

}  // namespace

void register_page_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(kPageScheme.data(), static_cast<qsizetype>(kPageScheme.size())));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

ShellApp::ShellApp(std::shared_ptr<PageEvents> events, std::shared_ptr<EventBus> bus)
    : events_(std::move(events)), bus_(std::move(bus)) {}

ShellApp::~ShellApp() = default;

void ShellApp::set_core(Core* core, std::shared_ptr<CommandTable> commands) {
  core_ = core;
  commands_ = std::move(commands);
}

std::shared_ptr<WindowPort> ShellApp::window_port() { return std::make_shared<PostingWindowPort>(this); }

void ShellApp::create_windows(const ShellConfig& config) {
  profile_ = QWebEngineProfile::defaultProfile();
  profile_->installUrlSchemeHandler(QByteArray(kPageScheme.data(), static_cast<qsizetype>(kPageScheme.size())),
                                    new PageSchemeHandler(qApp));
  for (const auto& def : config.windows) {
    auto* view = new PageView(profile_, def);
    // A transparent window is a frame holding its page, so that its visual can
    // change without touching the page (see follow_compositor).
    QWidget* top = view;
    if (def.transparent) {
      transparent_def_ = def;
      indicator_view_ = view;
      indicator_alpha_ = compositing();
      top = new_frame(indicator_alpha_);
      view->setParent(top);
      view->setGeometry(0, 0, def.width, def.height);
      view->page()->setBackgroundColor(Qt::transparent);
    } else {
      dress(view, def);
    }
    if (def.background && !def.transparent) {
      const QColor bg(def.background->r, def.background->g, def.background->b, def.background->a);
      view->page()->setBackgroundColor(bg);
      QPalette pal = view->palette();
      pal.setColor(QPalette::Window, bg);
      view->setPalette(pal);
      view->setAutoFillBackground(true);
    }
    if (!def.takes_focus) view->setFocusPolicy(Qt::NoFocus);
    if (def.centred) {
      if (auto* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        top->move(area.center() - QPoint(def.width / 2, def.height / 2));
      }
    }
    auto* channel = new QWebChannel(view->page());
    auto* bridge =
        new Bridge(commands_, core_ ? &core_->updater : nullptr, core_ ? &core_->runtime() : nullptr, view->page());
    channel->registerObject(QStringLiteral("zemti"), bridge);
    view->page()->setWebChannel(channel);
    events_->add(bridge);
    if (def.label == kIndicatorWindow) {
      bridge->on_pill_box([this](double x, double y, double w, double h) { take_pill_box(x, y, w, h); });
    }
    if (def.label == kMainWindow) view->on_closed([this] { main_window_closed(); });
    windows_[def.label] = top;
    off_taskbar_[def.label] = def.skip_taskbar;
    view->load(QUrl(page_origin() + "/" + QString::fromStdString(def.page)));
    if (def.visible) {
      top->show();
      if (def.focused) {
        top->raise();
        top->activateWindow();
      }
    }
  }
}

// The window-level attributes of a definition.
void ShellApp::dress(QWidget* w, const WindowDefinition& def) {
  Qt::WindowFlags flags = Qt::Window;
  if (def.skip_taskbar) flags = Qt::Tool;
  if (!def.decorations) flags |= Qt::FramelessWindowHint;
  if (def.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (!def.takes_focus) flags |= Qt::WindowDoesNotAcceptFocus;
  w->setWindowFlags(flags);
  w->setWindowTitle(QString::fromStdString(def.title));
  w->resize(def.width, def.height);
  if (def.min_size) w->setMinimumSize(def.min_size->first, def.min_size->second);
  if (!def.resizable) w->setFixedSize(def.width, def.height);
  if (!def.takes_focus) {
    w->setAttribute(Qt::WA_ShowWithoutActivating);
    w->setFocusPolicy(Qt::NoFocus);
  }
  // Closing a window from its title bar hides it: the program lives on in
  // the tray, which shows the window again with its page as it was (without
  // a tray, closing the main window quits: see main_window_closed).
  w->setAttribute(Qt::WA_DeleteOnClose, false);
}

// A frame for the transparent window's page: with an alpha visual where a
// compositing manager blends it; else without, over black, since a window
// with alpha that nothing blends is drawn opaque as a whole, its shape
// notwithstanding.
QWidget* ShellApp::new_frame(bool alpha) {
  auto* frame = new QWidget();
  dress(frame, *transparent_def_);
  new KeepPlace(frame, &indicator_pos_);
  QPalette pal = frame->palette();
  pal.setColor(QPalette::Window, Qt::black);
  frame->setPalette(pal);
  frame->setAttribute(Qt::WA_TranslucentBackground, alpha);
  frame->setAutoFillBackground(!alpha);
  return frame;
}

// The visual is fixed when a native window is made: when a compositing
// manager started or stopped since, the page moves into a new frame of the
// right kind (hidden until the caller shows it), and the old frame goes.
// Moving the page between windows is the web view's supported path; tearing
// down the native window under it is not.
void ShellApp::follow_compositor() {
  QWidget* old = window(kIndicatorWindow);
  if (!old || !indicator_view_ || !transparent_def_) return;
  const bool alpha = compositing();
  if (alpha == indicator_alpha_) return;
  indicator_alpha_ = alpha;
  if (!old->testAttribute(Qt::WA_WState_Created)) {
    old->setAttribute(Qt::WA_TranslucentBackground, alpha);
    old->setAutoFillBackground(!alpha);
    return;
  }
  QWidget* frame = new_frame(alpha);
  frame->move(indicator_pos_.value_or(old->pos()));
  indicator_view_->setParent(frame);
  indicator_view_->setGeometry(0, 0, transparent_def_->width, transparent_def_->height);
  indicator_view_->show();
  windows_[std::string(kIndicatorWindow)] = frame;
  old->hide();
  old->deleteLater();
}

void ShellApp::compositing_changed() {
  QWidget* w = window(kIndicatorWindow);
  if (!w) return;
  if (w->isVisible()) {
    zemti::update_mic_indicator_window(*this);
  } else {
    follow_compositor();
  }
}

QWidget* ShellApp::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

Status ShellApp::run_main_script(const std::string& script) {
  auto* view = static_cast<PageView*>(window(kMainWindow));
  if (!view) return err("no window main");
  view->run_script(QString::fromStdString(script));
  return {};
}

// Without a tray host yet (a panel that starts after the program), the icon
// is made and shown all the same: it docks itself once a tray host appears.
Status ShellApp::build_tray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    ZLOG_INFO("zemti_lib", "No system tray on this desktop yet: the tray icon appears once one starts");
  }
  tray_ = new QSystemTrayIcon(app_icon(), qApp);
  auto* menu = new QMenu();
  // The two modes are one choice.
  auto* modes = new QActionGroup(menu);
  modes->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
  for (const auto& item : tray_menu_items()) {
    if (item.id.empty()) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(QString::fromUtf8(item.text.data(), static_cast<qsizetype>(item.text.size())));
    action->setCheckable(item.checkable);
    action->setChecked(item.checked);
    if (item.id == "mode_local" || item.id == "mode_cloud") {
      modes->addAction(action);
      (item.id == "mode_local" ? mode_local_ : mode_cloud_) = action;
    }
    QObject::connect(action, &QAction::triggered, qApp,
                     [this, id = std::string(item.id)] { on_tray_menu(*core_, *this, id); });
  }
  // The marks show the stored mode whenever the menu opens, whoever changed it.
  QObject::connect(menu, &QMenu::aboutToShow, qApp, [this] {
    if (core_) show_tray_mode(core_->settings.current().mode);
  });
  tray_->setContextMenu(menu);
  tray_->setToolTip(QString::fromUtf8(kTrayTooltip.data(), static_cast<qsizetype>(kTrayTooltip.size())));
  QObject::connect(tray_, &QSystemTrayIcon::activated, qApp,
                   [this](QSystemTrayIcon::ActivationReason reason) { on_tray_icon_event(*this, click_of(reason)); });
  tray_->show();
  return {};
}

void ShellApp::show_main_window_now() { zemti::show_main_window_now(*this); }
void ShellApp::toggle_main_window() { zemti::toggle_main_window(*this); }
void ShellApp::update_mic_indicator_window() { zemti::update_mic_indicator_window(*this); }
void ShellApp::show_main_window() { zemti::show_main_window_now(*this); }
void ShellApp::hide_main_window() { zemti::hide_main_window(*this); }

Status ShellApp::request_exit(int code) {
  if (!QCoreApplication::instance()) return err("the event loop is not running");
  QCoreApplication::exit(code);
  return {};
}

// Closing the main window hides it while a tray host shows our icon, which
// brings the window back and holds "Quit Zemti". Without one (a desktop
// without a tray, or one whose tray host has gone), nothing would be left to
// quit with but the indicator: closing the window ends the program, the same
// way quitting from the tray does. Asked at each close, since a tray host
// may come and go while the program runs.
void ShellApp::main_window_closed() {
  if (tray_ && QSystemTrayIcon::isSystemTrayAvailable()) return;
  ZLOG_INFO("zemti_lib", "Quitting Zemti: its main window was closed and there is no system tray to bring it back");
  (void)request_exit(0);
}

void ShellApp::exit_now(int code) { finish(code); }

void ShellApp::show_tray_mode(TranscriptionMode mode) {
  if (QThread::currentThread() != qApp->thread()) {
    post_main([this, mode] { show_tray_mode(mode); });
    return;
  }
  if (mode_local_) mode_local_->setChecked(mode == TranscriptionMode::Local);
  if (mode_cloud_) mode_cloud_->setChecked(mode == TranscriptionMode::Cloud);
}

// What every way out gives back before the process ends: the grabs, the
// keymap, our temporary files being written, and the buffered output.
void ShellApp::wind_down() {
  if (core_ && core_->shortcuts) (void)core_->shortcuts->unregister_all();
  if (give_back_) give_back_();
  if (instance_) instance_->release();
  remove_marked_temp_files();
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

void ShellApp::finish(int code) {
  wind_down();
  std::_Exit(code);
}

void ShellApp::finish_on_signal(int signal) {
  wind_down();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

// The program is started again from the command line it was started with:
// after an update has replaced the executable, the running process's own
// file name no longer names the file on disk.
void ShellApp::relaunch() {
  if (give_back_) give_back_();
  // The new process is the display's instance from its start.
  stop_watching_instance();
  if (instance_) instance_->release();
  if (core_) {
    if (auto started = core_->relaunch(); !started) {
      ZLOG_ERROR("zemti_lib", "Relaunch failed: {}", started.error());
      if (take_up_) take_up_();
      if (instance_ && instance_->retake()) watch_instance();
      return;
    }
  } else {
    QProcess::startDetached(QCoreApplication::applicationFilePath(), QCoreApplication::arguments().mid(1));
  }
  finish(0);
}

void ShellApp::serve_instance(std::shared_ptr<SingleInstance> instance) {
  instance_ = std::move(instance);
  watch_instance();
}

void ShellApp::watch_instance() {
  if (!instance_ || instance_->listen_fd() < 0) return;
  instance_notifier_ = new QSocketNotifier(instance_->listen_fd(), QSocketNotifier::Read, qApp);
  QObject::connect(instance_notifier_, &QSocketNotifier::activated, qApp,
                   [this] { instance_->serve([this] { show_main_window_now(); }); });
  if (instance_->display_fd() < 0) return;
  claim_notifier_ = new QSocketNotifier(instance_->display_fd(), QSocketNotifier::Read, qApp);
  const auto keep = [this] {
    if (instance_->keep()) return;
    // Nothing more to watch: the claim is another instance's now (this one
    // stopped answering), or the display is gone.
    if (instance_->listen_fd() < 0) drop_notifier(instance_notifier_);
    drop_notifier(claim_notifier_);
  };
  QObject::connect(claim_notifier_, &QSocketNotifier::activated, qApp, keep);
  // News that came in while the claim was made is already read.
  keep();
}

void ShellApp::stop_watching_instance() {
  drop_notifier(instance_notifier_);
  drop_notifier(claim_notifier_);
}

// Deleted later: it may be the one whose signal runs now.
void ShellApp::drop_notifier(QSocketNotifier*& notifier) {
  if (!notifier) return;
  notifier->setEnabled(false);
  notifier->deleteLater();
  notifier = nullptr;
}

bool ShellApp::exists(std::string_view label) { return window(label) != nullptr; }

std::optional<PixelSize> ShellApp::outer_size(std::string_view label) {
  auto* w = window(label);
  if (!w) return std::nullopt;
  const QSize s = w->frameGeometry().size() * ratio();
  return PixelSize{s.width(), s.height()};
}

std::optional<PixelRect> ShellApp::primary_monitor() {
  auto* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  const QRect g = screen->geometry();
  const double r = screen->devicePixelRatio();
  return PixelRect{static_cast<std::int32_t>(std::lround(g.x() * r)), static_cast<std::int32_t>(std::lround(g.y() * r)),
                   static_cast<std::int32_t>(std::lround(g.width() * r)),
                   static_cast<std::int32_t>(std::lround(g.height() * r))};
}

void ShellApp::set_position(std::string_view label, PixelPoint position) {
  if (auto* w = window(label)) {
    const double r = ratio();
    const QPoint at(static_cast<int>(std::lround(position.x / r)), static_cast<int>(std::lround(position.y / r)));
    if (label == kIndicatorWindow) indicator_pos_ = at;
    w->move(at);
  }
}

bool ShellApp::compositing() const { return compositing_ ? compositing_() : true; }

void ShellApp::show(std::string_view label) {
  auto* w = window(label);
  if (!w) return;
  if (label == kIndicatorWindow) {
    // A compositing manager that started or stopped since the last look is
    // followed here as well as when it happens; the shape is set before the
    // window is mapped, so that its margin is never drawn.
    follow_compositor();
    w = window(label);
    (void)w->winId();
    shape_indicator();
  }
  w->show();
  if (hide_from_taskbar_ && off_taskbar_[std::string(label)]) hide_from_taskbar_(w->winId());
  if (label == kIndicatorWindow) shape_indicator();
}

// Whatever the page sends, the box is clamped to the window; a box that is
// not finite, or empty within the window, is refused. A burst of boxes (an
// animation, a page gone astray) reshapes the window at most once a frame,
// with the box last told.
void ShellApp::take_pill_box(double x, double y, double width, double height) {
  if (!indicator_view_) return;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) {
    refuse_pill_box(x, y, width, height, "is not finite");
    return;
  }
  if (!(width > 0 && height > 0)) {
    refuse_pill_box(x, y, width, height, "is empty");
    return;
  }
  const QRectF page(QPointF(0, 0), QSizeF(indicator_view_->size()));
  const QRectF within = QRectF(x, y, width, height).intersected(page);
  if (within.isEmpty()) {
    refuse_pill_box(x, y, width, height, "lies outside the window");
    return;
  }
  pill_box_ = within;
  if (!reshape_timer_) {
    reshape_timer_ = new QTimer(indicator_view_);
    reshape_timer_->setSingleShot(true);
    reshape_timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(reshape_timer_, &QTimer::timeout, indicator_view_, [this] { reshape_now(); });
  }
  if (reshape_timer_->isActive()) return;
  const auto since = std::chrono::steady_clock::now() - last_reshape_;
  const auto wait = std::max(std::chrono::steady_clock::duration::zero(), kFrame - since);
  reshape_timer_->start(std::chrono::ceil<std::chrono::milliseconds>(wait));
}

// The next frame's time counts from the end of this reshape, so that a slow
// X server still leaves the main thread a frame of its own between two.
void ShellApp::reshape_now() {
  shape_indicator();
  last_reshape_ = std::chrono::steady_clock::now();
}

// One warning a second at most, however many boxes the page sends.
void ShellApp::refuse_pill_box(double x, double y, double width, double height, std::string_view why) {
  const auto now = std::chrono::steady_clock::now();
  if (last_refusal_warning_ && now - *last_refusal_warning_ < std::chrono::seconds(1)) {
    ++refused_unwarned_;
    return;
  }
  const std::string more =
      refused_unwarned_ > 0 ? fmt::format(" ({} more refused since the last warning)", refused_unwarned_) : "";
  ZLOG_WARN(kWindowsTarget, "Ignored a pill box from the indicator page: {}x{} at ({}, {}) {}{}", width, height, x, y,
            why, more);
  last_refusal_warning_ = now;
  refused_unwarned_ = 0;
}

// The pill's box in window pixels: as the page last told it, else the
// smallest pill centred in the window, the page's layout before it reports.
void ShellApp::shape_indicator() {
  QWidget* frame = window(kIndicatorWindow);
  QWebEngineView* view = indicator_view_;
  if (!frame || !view || !shape_window_ || !frame->testAttribute(Qt::WA_WState_Created)) return;
  const QRectF css = pill_box_.value_or(QRectF((view->width() - 180) / 2.0, (view->height() - 56) / 2.0, 180, 56));
  const double scale = view->zoomFactor() * view->devicePixelRatioF();
  const QRect device(QPoint(0, 0), view->size() * view->devicePixelRatioF());
  const QRect box =
      QRect(static_cast<int>(std::floor(css.x() * scale)), static_cast<int>(std::floor(css.y() * scale)),
            static_cast<int>(std::ceil(css.width() * scale)), static_cast<int>(std::ceil(css.height() * scale)))
          .intersected(device);
  if (box.isEmpty()) return;
  shape_window_(frame->winId(), box, std::min(box.width(), box.height()) / 2, !indicator_alpha_);
}
void ShellApp::hide(std::string_view label) {
  if (auto* w = window(label)) w->hide();
}
void ShellApp::focus(std::string_view label) {
  if (auto* w = window(label)) {
    w->raise();
    w->activateWindow();
  }
}
// A minimized window keeps that state while hidden, and would be mapped
// minimized again when shown; a shown one is mapped again by the change.
void ShellApp::unminimize(std::string_view label) {
  if (auto* w = window(label); w && w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
}
std::optional<bool> ShellApp::is_visible(std::string_view label) {
  auto* w = window(label);
  if (!w) return std::nullopt;
  return w->isVisible();
}
std::optional<bool> ShellApp::is_minimized(std::string_view label) {
  auto* w = window(label);
  if (!w) return std::nullopt;
  return w->isMinimized();
}

}  // namespace zemti
