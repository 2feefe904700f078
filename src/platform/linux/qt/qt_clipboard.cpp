#include "platform/linux/qt/qt_clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>

namespace zemti::qt {

namespace {

using namespace std::chrono_literals;

// How long a call from another thread waits for the GUI thread.
constexpr auto kGuiWait = 5s;

// Formats that Qt makes up itself from others (an image decoded from its
// image/* formats); the real formats carry the same content.
bool synthesised(const QString& mime) { return mime == QLatin1String("application/x-qt-image"); }

template <class T, class F>
Result<T> on_gui(F f) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return err("no GUI application is running");
  if (QThread::currentThread() == app->thread()) return f();
  auto done = std::make_shared<std::promise<Result<T>>>();
  auto answer = done->get_future();
  QMetaObject::invokeMethod(app, [done, f] { done->set_value(f()); }, Qt::QueuedConnection);
  if (answer.wait_for(kGuiWait) != std::future_status::ready) return err("the GUI thread did not answer");
  return answer.get();
}

// The X server refuses the clipboard to a client whose last known time is
// older than the current owner's claim; then nothing was written.
Result<bool> owned() {
  if (!QGuiApplication::clipboard()->ownsClipboard()) return err("the clipboard stayed with another application");
  return true;
}

Status to_status(const Result<bool>& r) {
  if (!r) return err(r.error());
  return {};
}

// Counts the hand-outs of one text written to the clipboard.
struct HandOuts {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t count = 0;
};

// The text written to the clipboard. Qt asks it for its data on the GUI
// thread each time another application asks for the clipboard's content, and
// sends the answer right after.
class HandedOutText final : public QMimeData {
 public:
  explicit HandedOutText(std::shared_ptr<HandOuts> h) : h_(std::move(h)) {}

 protected:
  QVariant retrieveData(const QString& mime, QMetaType type) const override {
    QVariant data = QMimeData::retrieveData(mime, type);
    {
      std::lock_guard lock(h_->mu);
      ++h_->count;
    }
    h_->cv.notify_all();
    return data;
  }

 private:
  std::shared_ptr<HandOuts> h_;
};

class QtClipboard final : public Clipboard {
 public:
  Status open() override {
    return to_status(on_gui<bool>([]() -> Result<bool> {
      if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) || !QGuiApplication::clipboard())
        return err("no clipboard in this application");
      return true;
    }));
  }

  Result<ClipboardContent> read() override {
    return on_gui<ClipboardContent>([]() -> Result<ClipboardContent> {
      ClipboardContent out;
      const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
      if (!data) return out;
      for (const QString& mime : data->formats()) {
        if (synthesised(mime)) continue;
        QByteArray bytes = data->data(mime);
        out.formats.push_back({mime.toStdString(), std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()))});
      }
      return out;
    });
  }

  Status write_text(std::string_view text) override {
    std::string copy(text);
    auto handed = std::make_shared<HandOuts>();
    set_handed(handed);
    return to_status(on_gui<bool>([copy, handed]() -> Result<bool> {
      auto* data = new HandedOutText(handed);
      data->setText(QString::fromUtf8(copy.data(), static_cast<qsizetype>(copy.size())));
      QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);  // takes ownership
      return owned();
    }));
  }

  Status write(const ClipboardContent& content) override {
    set_handed(std::make_shared<HandOuts>());
    return to_status(on_gui<bool>([content]() -> Result<bool> {
      auto* data = new QMimeData;
      for (const auto& f : content.formats) {
        data->setData(QString::fromStdString(f.mime),
                      QByteArray(f.data.data(), static_cast<qsizetype>(f.data.size())));
      }
      QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);  // takes ownership
      return owned();
    }));
  }

  std::uint64_t hand_outs() override {
    std::shared_ptr<HandOuts> h = handed();
    std::lock_guard lock(h->mu);
    return h->count;
  }

  bool wait_handed_out(std::uint64_t seen, std::chrono::milliseconds bound) override {
    std::shared_ptr<HandOuts> h = handed();
    {
      std::unique_lock lock(h->mu);
      if (!h->cv.wait_for(lock, bound, [&] { return h->count > seen; })) return false;
    }
    // The answer was sent right after the hand-out, on the GUI thread: once
    // that thread has flushed its requests and the server has taken them in
    // (a round trip), the answer is ahead of anything sent from now on.
    auto flushed = on_gui<bool>([]() -> Result<bool> {
      QGuiApplication::sync();
      return true;
    });
    return flushed.ok();
  }

  Status clear() override {
    set_handed(std::make_shared<HandOuts>());
    return to_status(on_gui<bool>([]() -> Result<bool> {
      QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
      return true;
    }));
  }

 private:
  std::shared_ptr<HandOuts> handed() {
    std::lock_guard lock(mu_);
    return handed_;
  }
  void set_handed(std::shared_ptr<HandOuts> h) {
    std::lock_guard lock(mu_);
    handed_ = std::move(h);
  }

  std::mutex mu_;
  // The hand-outs of the text written last.
  std::shared_ptr<HandOuts> handed_ = std::make_shared<HandOuts>();
};

}  // namespace

std::shared_ptr<Clipboard> make_clipboard() { return std::make_shared<QtClipboard>(); }

}  // namespace zemti::qt
