#pragma once
// The one object each page reaches over the web channel ("zemti"): commands
// go in through invoke(), answers come back as reply(), and every event the
// core emits arrives as event(), in emission order.
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/events.hpp"

namespace zemti {

class CommandTable;
class Updater;
class Runtime;

class Bridge : public QObject {
  Q_OBJECT
 public:
  // Without an updater (or runtime), the updater calls answer that it is not
  // available.
  Bridge(std::shared_ptr<CommandTable> commands, Updater* updater, Runtime* runtime, QObject* parent);

  // `args` is the JSON text of the argument object.
  Q_INVOKABLE void invoke(int id, const QString& command, const QString& args);
  Q_INVOKABLE void updaterCheck(int id);
  Q_INVOKABLE void updaterDownloadAndInstall(int id);
  // The indicator page tells where its pill lies, in CSS pixels of the page,
  // whenever the pill's box changes. Not a command: only the shell reads it,
  // and only from the page of the window it set a receiver for.
  Q_INVOKABLE void pillBox(double x, double y, double width, double height);
  void on_pill_box(std::function<void(double, double, double, double)> receiver) { pill_box_ = std::move(receiver); }

 Q_SIGNALS:
  void reply(int id, bool ok, const QString& payload);
  void event(const QString& name, const QString& payload);
  void updaterEvent(int id, const QString& payload);

 private:
  std::shared_ptr<CommandTable> commands_;
  Updater* updater_;
  Runtime* runtime_;
  std::function<void(double, double, double, double)> pill_box_;
};

// The pages' side of the event bus: events from any thread are queued in
// emission order and handed to every page's bridge on the main thread.
class PageEvents final : public EventSink {
 public:
  Status emit(std::string_view event, std::string payload_json) override;
  void add(Bridge* bridge);  // main thread

 private:
  void drain();
  std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::vector<QPointer<Bridge>> bridges_;  // main thread only
};

}  // namespace zemti
