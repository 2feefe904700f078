#include "platform/linux/qt/qt_clipboard.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>

#include "common/log.hpp"

// After Qt: Xlib's macros would clash with Qt's names.
#include "platform/linux/x11/x11_includes.hpp"

namespace zemti::qt {

namespace {

using namespace std::chrono_literals;

// How long a call from another thread waits for the GUI thread.
constexpr auto kGuiWait = 5s;

// Reading the clipboard before a paste stops asking for more formats once
// this much time has passed: an owner that answers slowly (Qt waits up to 5 s
// for each format) would hold up the paste and the GUI thread. The formats
// read by then are what is put back.
constexpr auto kReadBudget = 1s;

// Formats that Qt makes up itself from others (an image decoded from its
// image/* formats); the real formats carry the same content.
bool synthesised(const QString& mime) { return mime == QLatin1String("application/x-qt-image"); }

// Runs `f` on the GUI thread and waits for its result, kGuiWait at most. A
// call that gave up never runs afterwards: it could undo what was done since
// (a late write over a restore).
template <class T, class F>
Result<T> on_gui(F f) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return err("no GUI application is running");
  if (QThread::currentThread() == app->thread()) return f();
  enum State { Waiting, Running, GaveUp };
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    State state = Waiting;
    std::optional<Result<T>> result;
  };
  auto call = std::make_shared<Call>();
  QMetaObject::invokeMethod(
      app,
      [call, f] {
        {
          std::lock_guard lock(call->mu);
          if (call->state == GaveUp) return;
          call->state = Running;
        }
        Result<T> r = f();
        {
          std::lock_guard lock(call->mu);
          call->result = std::move(r);
        }
        call->cv.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(call->mu);
  if (!call->cv.wait_for(lock, kGuiWait, [&] { return call->result.has_value(); })) {
    if (call->state == Waiting) {
      call->state = GaveUp;
      return err("the GUI thread did not answer");
    }
    // Under way: its effect is about to be there; wait for its answer.
    call->cv.wait(lock, [&] { return call->result.has_value(); });
  }
  return std::move(*call->result);
}

// The window that owns the clipboard selection now, asked of the server.
unsigned long clipboard_owner() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* d = x11 ? x11->display() : nullptr;
  if (!d) return 0;
  return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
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

// The requests for one text written to the clipboard: how many times its
// data was handed out, and when anyone last asked for it (its formats or its
// data).
struct HandOuts {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t count = 0;
  std::chrono::steady_clock::time_point last_request = std::chrono::steady_clock::now();
  // Set on the GUI thread once written: the data object and the window that
  // owns the selection for it.
  const QMimeData* data = nullptr;
  unsigned long owner = 0;

  void requested(bool handed_out) {
    {
      std::lock_guard lock(mu);
      if (handed_out) ++count;
      last_request = std::chrono::steady_clock::now();
    }
    cv.notify_all();
  }
};

// The text written to the clipboard. Qt asks it for its formats and its data
// on the GUI thread each time another application asks for the clipboard's
// targets or content, and sends the answer right after.
class HandedOutText final : public QMimeData {
 public:
  explicit HandedOutText(std::shared_ptr<HandOuts> h) : h_(std::move(h)) {}

  QStringList formats() const override {
    h_->requested(false);
    return QMimeData::formats();
  }

 protected:
  QVariant retrieveData(const QString& mime, QMetaType type) const override {
    QVariant data = QMimeData::retrieveData(mime, type);
    h_->requested(true);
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
      const auto start = std::chrono::steady_clock::now();
      const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
      if (!data) return out;
      const QStringList formats = data->formats();
      for (qsizetype i = 0; i < formats.size(); ++i) {
        const QString& mime = formats[i];
        if (synthesised(mime)) continue;
        if (std::chrono::steady_clock::now() - start > kReadBudget) {
          ZLOG_WARN("zemti_lib::injection::clipboard",
                    "The clipboard's owner answered slowly: {} of its {} formats were read and will be put back",
                    out.formats.size(), formats.size());
          break;
        }
        QByteArray bytes = data->data(mime);
        out.formats.push_back(
            {mime.toStdString(), std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()))});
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
      auto ours = owned();
      if (ours) {
        std::lock_guard lock(handed->mu);
        handed->data = data;
        handed->owner = clipboard_owner();
      }
      return ours;
    }));
  }

  Status write(const ClipboardContent& content) override {
    set_handed(std::make_shared<HandOuts>());
    return to_status(on_gui<bool>([content]() -> Result<bool> {
      auto* data = new QMimeData;
      for (const auto& f : content.formats) {
        data->setData(QString::fromStdString(f.mime), QByteArray(f.data.data(), static_cast<qsizetype>(f.data.size())));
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

  bool wait_quiet(std::chrono::milliseconds quiet, std::chrono::steady_clock::time_point deadline) override {
    std::shared_ptr<HandOuts> h = handed();
    std::unique_lock lock(h->mu);
    for (;;) {
      const auto due = h->last_request + quiet;
      if (std::chrono::steady_clock::now() >= due) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      h->cv.wait_until(lock, std::min(due, deadline));
    }
  }

  bool holds_written_text() override {
    std::shared_ptr<HandOuts> h = handed();
    auto held = on_gui<bool>([h]() -> Result<bool> {
      std::lock_guard lock(h->mu);
      // The server's owner is the window Qt took the selection with, and the
      // content Qt offers is still that text (not a copy made in this
      // program since).
      return h->data && QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard) == h->data &&
             clipboard_owner() == h->owner && h->owner != 0;
    });
    return held && held.value();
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
