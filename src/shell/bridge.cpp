#include "shell/bridge.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "app/commands.hpp"
#include "common/runtime.hpp"
#include "update/updater.hpp"

namespace zemti {
namespace {
constexpr const char* kNoUpdater = "Updater is not available";
// More of a command name than any command has, or than an error text quotes.
constexpr qsizetype kCommandNameChars = 1024;

// Runs `fn` on the main thread.
void post_main(std::function<void()> fn) {
  if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}
}  // namespace

Bridge::Bridge(std::shared_ptr<CommandTable> commands, Updater* updater, Runtime* runtime, QObject* parent)
    : QObject(parent), commands_(std::move(commands)), updater_(updater), runtime_(runtime) {}

void Bridge::invoke(int id, const QString& command, const QString& args) {
  QPointer<Bridge> self(this);
  // Only as much of a text is converted as the table can take: a longer name
  // matches no command and is quoted cut anyway, and an argument text of more
  // UTF-16 units than the bound has at least as many UTF-8 bytes, so its first
  // units past the bound are enough for the table to refuse it.
  const std::string name = QStringView(command).left(kCommandNameChars).toUtf8().toStdString();
  const std::string text = QStringView(args).left(kMaxCommandArgsBytes + 1).toUtf8().toStdString();
  commands_->invoke(name, text, [self, id](bool ok, std::string payload) {
    auto send = [self, id, ok, text = QString::fromStdString(payload)] {
      if (self) Q_EMIT self->reply(id, ok, text);
    };
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread()) {
      send();
    } else {
      post_main(std::move(send));
    }
  });
}

// The updater's network work runs on the blocking pool; its answers and
// progress reach the page on the main thread.
void Bridge::updaterCheck(int id) {
  if (!updater_ || !runtime_) {
    Q_EMIT reply(id, false, kNoUpdater);
    return;
  }
  QPointer<Bridge> self(this);
  (void)runtime_->spawn_blocking([self, id, updater = updater_] {
    auto found = updater->check();
    const bool ok = found.ok();
    std::string payload = ok ? update_info_json(*found) : found.error();
    post_main([self, id, ok, text = QString::fromStdString(payload)] {
      if (self) Q_EMIT self->reply(id, ok, text);
    });
  });
}

void Bridge::updaterDownloadAndInstall(int id) {
  if (!updater_ || !runtime_) {
    Q_EMIT reply(id, false, kNoUpdater);
    return;
  }
  QPointer<Bridge> self(this);
  (void)runtime_->spawn_blocking([self, id, updater = updater_] {
    auto done = updater->download_and_install([self, id](const UpdateEvent& e) {
      post_main([self, id, text = QString::fromStdString(update_event_json(e))] {
        if (self) Q_EMIT self->updaterEvent(id, text);
      });
    });
    const bool ok = done.ok();
    post_main([self, id, ok, text = QString::fromStdString(ok ? std::string("null") : done.error())] {
      if (self) Q_EMIT self->reply(id, ok, text);
    });
  });
}

void Bridge::pillBox(double x, double y, double width, double height) {
  if (pill_box_) pill_box_(x, y, width, height);
}

Status PageEvents::emit(std::string_view event, std::string payload_json) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = queue_.empty();
    queue_.emplace_back(std::string(event), std::move(payload_json));
  }
  if (first) post_main([this] { drain(); });
  return {};
}

void PageEvents::add(Bridge* bridge) { bridges_.emplace_back(bridge); }

void PageEvents::drain() {
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
  }
  for (const auto& [name, payload] : batch) {
    const QString n = QString::fromStdString(name), p = QString::fromStdString(payload);
    for (const auto& b : bridges_) {
      if (b) Q_EMIT b->event(n, p);
    }
  }
}

}  // namespace zemti
