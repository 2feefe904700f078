#include "platform/linux/qt/qt_clipboard.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"

// After Qt: Xlib's macros would clash with Qt's names.
#include "platform/linux/x11/x11_error_trap.hpp"
#include "platform/linux/x11/x11_event_wait.hpp"
#include "platform/linux/x11/x11_includes.hpp"

namespace zemti::qt {

namespace {

using namespace std::chrono_literals;

// How long a call from another thread waits for the GUI thread.
constexpr auto kGuiWait = 5s;

// Reading another application's clipboard before a paste takes this long at
// most, however slowly its owner answers (or if it never does): the formats
// read by then are what is put back. It is read on the calling thread over a
// connection of its own, never on the GUI thread, which would wait up to 5 s
// for each answer. The time counts from when the GUI thread has told who
// owns the clipboard (a busy GUI thread takes nothing of it), and covers the
// whole read: the connection, the list of formats, their names and every
// piece of their data.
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

// Qt's own connection to the X server; none off X11.
Display* qt_display() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->display() : nullptr;
}

// The window that owns the clipboard selection now, asked of the server.
unsigned long clipboard_owner() {
  Display* d = qt_display();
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

// The clipboard as this program's Qt holds it, read on the GUI thread (no
// other application is asked); or, when another application owns it, the
// display to ask it on.
struct OwnClipboard {
  bool owned = false;
  ClipboardContent content;
  std::string display;
};

Result<OwnClipboard> own_clipboard() {
  return on_gui<OwnClipboard>([]() -> Result<OwnClipboard> {
    OwnClipboard out;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard->ownsClipboard()) {
      Display* d = qt_display();
      if (!d) return err("no X display");
      out.display = DisplayString(d);
      return out;
    }
    out.owned = true;
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data) return out;
    for (const QString& mime : data->formats()) {
      if (synthesised(mime)) continue;
      QByteArray bytes = data->data(mime);
      out.content.formats.push_back(
          {mime.toStdString(), std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()))});
    }
    return out;
  });
}

// Another application's clipboard, read over a connection of its own until a
// deadline. Each target it offers becomes a format named after it, except
// the text targets, which become one "text/plain" in UTF-8 (as Qt names
// them, and offers them again when it is written back), and the targets that
// are requests rather than content.
class SelectionReader {
 public:
  SelectionReader(const std::string& display, std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    x11::adopt(d_);  // an error of a request here never ends the program
    XSetIOErrorExitHandler(d_, on_lost, &lost_);
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, window_, PropertyChangeMask);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    property_ = XInternAtom(d_, "ZEMTI_CLIPBOARD", False);
    incr_ = XInternAtom(d_, "INCR", False);
  }
  ~SelectionReader() {
    if (!d_) return;
    if (!lost_) XCloseDisplay(d_);
    x11::forget(d_);
  }
  SelectionReader(const SelectionReader&) = delete;
  SelectionReader& operator=(const SelectionReader&) = delete;

  Result<ClipboardContent> read() {
    if (!d_) return err("could not open the display");
    ClipboardContent out;
    if (XGetSelectionOwner(d_, clipboard_) == None) return out;
    const Atom targets_atom = XInternAtom(d_, "TARGETS", False);
    auto listed = fetch(targets_atom);
    if (!listed && lost_) return err("the connection to the display was lost");
    if (!listed && timed_out_)
      return err(fmt::format("the clipboard's owner did not tell its formats within {} s", kReadBudget.count()));
    if (!listed) return err("the clipboard's owner did not tell its formats");
    std::vector<Atom> targets;
    if (listed->type == XA_ATOM || listed->type == targets_atom) {
      const auto* atoms = reinterpret_cast<const long*>(listed->bytes.data());
      for (std::size_t i = 0; i < listed->bytes.size() / sizeof(long); ++i) targets.push_back(atoms[i]);
    }
    std::vector<std::pair<Atom, std::string>> wanted;  // target and format
    Atom text = None;
    for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"}) {
      const Atom a = XInternAtom(d_, name, False);
      if (text == None && std::find(targets.begin(), targets.end(), a) != targets.end()) text = a;
    }
    if (text != None) wanted.emplace_back(text, "text/plain");
    const std::vector<std::string> names = atom_names(targets);
    if (past_deadline())
      return err(fmt::format("the names of the clipboard's formats did not come within {} s", kReadBudget.count()));
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const Atom a = targets[i];
      const std::string& name = names[i];
      if (name.empty() || skipped(name)) continue;  // the text targets among them
      if (name == "text/plain" && text != None) continue;
      if (std::find_if(wanted.begin(), wanted.end(), [&](const auto& w) { return w.second == name; }) != wanted.end())
        continue;
      wanted.emplace_back(a, name);
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      auto got = fetch(wanted[i].first);
      if (!got && timed_out_) {
        ZLOG_WARN("zemti_lib::injection::clipboard",
                  "The clipboard's owner answered slowly: {} of its {} formats were read and will be put back",
                  out.formats.size(), wanted.size());
        break;
      }
      if (!got) continue;
      std::string bytes = std::move(got->bytes);
      if (wanted[i].first == XA_STRING) bytes = latin1_to_utf8(bytes);
      out.formats.push_back({wanted[i].second, std::move(bytes)});
    }
    return out;
  }

 private:
  struct Value {
    Atom type = None;
    std::string bytes;
  };

  // Targets that ask the owner to do something or tell about the selection
  // itself, and the text targets other than the one read.
  static bool skipped(const std::string& name) {
    static const char* const names[] = {
        "TARGETS",         "MULTIPLE",    "TIMESTAMP", "SAVE_TARGETS", "DELETE",        "INSERT_SELECTION",
        "INSERT_PROPERTY", "UTF8_STRING", "STRING",    "TEXT",         "COMPOUND_TEXT", "text/plain;charset=utf-8",
        "PIXMAP",          "BITMAP",      "DRAWABLE",  "COLORMAP",     "WINDOW",        "LENGTH",
        "CLIENT_WINDOW"};
    for (const char* n : names)
      if (name == n) return true;
    return false;
  }

  static std::string latin1_to_utf8(const std::string& in) {
    std::string out;
    for (unsigned char c : in) text::append_utf8(out, c);
    return out;
  }

  // The server went away: noted, so that the read ends instead of the program.
  static void on_lost(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

  // The names of `atoms`, asked in one round trip; empty for an atom that
  // does not exist (an owner may list such).
  std::vector<std::string> atom_names(std::vector<Atom> atoms) {
    std::vector<std::string> out(atoms.size());
    if (atoms.empty()) return out;
    std::vector<char*> names(atoms.size(), nullptr);
    x11::ErrorTrap trap(d_);
    (void)XGetAtomNames(d_, atoms.data(), static_cast<int>(atoms.size()), names.data());
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!names[i]) continue;
      out[i] = names[i];
      XFree(names[i]);
    }
    return out;
  }

  bool past_deadline() {
    if (std::chrono::steady_clock::now() >= deadline_) timed_out_ = true;
    return timed_out_;
  }

  // Takes the whole property off the window (it is deleted); none once the
  // deadline has passed.
  std::optional<Value> take_property() {
    Value v;
    long offset = 0;
    for (;;) {
      if (past_deadline()) return std::nullopt;
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, window_, property_, offset, 1 << 16, False, AnyPropertyType, &type, &format, &n,
                             &after, &data) != Success) {
        return std::nullopt;
      }
      v.type = type;
      // Xlib hands 32-bit items as longs.
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      if (data) {
        v.bytes.append(reinterpret_cast<const char*>(data), n * unit);
        XFree(data);
      }
      offset += static_cast<long>(n * static_cast<unsigned long>(format) / 32);
      if (after == 0 || n == 0) break;
    }
    XDeleteProperty(d_, window_, property_);
    XFlush(d_);
    return v;
  }

  // Waits for an event `match` accepts, until the deadline.
  bool await(const std::function<bool(const XEvent&)>& match) {
    x11::EventWait how;
    how.deadline = deadline_;
    how.done = [this] { return lost_; };
    const x11::WaitEnd end = x11::read_events(d_, how, [&](XEvent& ev) { return match(ev); });
    if (end == x11::WaitEnd::Done && !lost_) return true;
    timed_out_ = true;
    return false;
  }

  // The owner's answer for `target`; none when it refused it or the deadline
  // passed (timed_out_). A large answer comes in pieces (INCR).
  std::optional<Value> fetch(Atom target) {
    if (timed_out_ || lost_) {
      timed_out_ = true;
      return std::nullopt;
    }
    XDeleteProperty(d_, window_, property_);
    XConvertSelection(d_, clipboard_, target, property_, window_, CurrentTime);
    XFlush(d_);
    Atom answered = None;
    const bool got = await([&](const XEvent& ev) {
      if (ev.type != SelectionNotify || ev.xselection.requestor != window_ || ev.xselection.target != target)
        return false;
      answered = ev.xselection.property;
      return true;
    });
    if (!got || answered == None) return std::nullopt;
    auto first = take_property();
    if (!first || first->type != incr_) return first;
    Value whole;
    for (;;) {
      const bool piece = await([&](const XEvent& ev) {
        return ev.type == PropertyNotify && ev.xproperty.window == window_ && ev.xproperty.atom == property_ &&
               ev.xproperty.state == PropertyNewValue;
      });
      if (!piece) return std::nullopt;
      auto part = take_property();
      if (!part) return std::nullopt;
      if (part->bytes.empty()) return whole;
      whole.type = part->type;
      whole.bytes += part->bytes;
    }
  }

  Display* d_ = nullptr;
  Window window_ = None;
  Atom clipboard_ = None, property_ = None, incr_ = None;
  std::chrono::steady_clock::time_point deadline_;
  bool timed_out_ = false;
  bool lost_ = false;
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
    auto own = own_clipboard();
    if (!own) return err(own.error());
    if (own.value().owned) return std::move(own.value().content);
    SelectionReader reader(own.value().display, std::chrono::steady_clock::now() + kReadBudget);
    return reader.read();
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
