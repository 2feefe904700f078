#include "platform/linux/audio/pulse_input.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace zemti {
namespace {

using std::chrono::milliseconds;

// How long a device query or a stream operation waits for the server.
constexpr milliseconds kAnswerTimeout = kSoundServerBound;

std::string no_answer_text(milliseconds timeout) {
  return fmt::format("the sound server did not answer within {} ms", timeout.count());
}
// The fragment the server delivers recorded audio in. Left to the server a
// record stream's fragments are about two seconds long, so the end of a
// dictation would still be on its way when the recording stops.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;

// Holds the main loop's lock for a scope. Every call into the library outside
// the loop's own callbacks is made under it; the callbacks run with it held.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

struct SourceEntry {
  std::string source;       // the server's name of the source
  std::string description;  // what the desktop shows; the source's name when empty
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool monitor = false;
};

// Sources first, monitors after them, each in the server's order; `names` are
// the device names, one per entry.
struct Snapshot {
  std::string default_source;
  std::vector<SourceEntry> sources;
  std::vector<std::string> names;
};

// The device names: each source's description, a repeated one followed by
// " (2)", " (3)", ... in order, so that every name is one source's.
std::vector<std::string> distinct_names(const std::vector<SourceEntry>& sources) {
  std::unordered_set<std::string> used;
  std::vector<std::string> names;
  names.reserve(sources.size());
  for (const auto& s : sources) {
    std::string name = s.description;
    for (int n = 2; used.count(name) != 0; ++n) name = fmt::format("{} ({})", s.description, n);
    used.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

class PulseSession {
 public:
  PulseSession() : loop_(pa_threaded_mainloop_new()) {}
  ~PulseSession() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_stop(loop_);
    drop_context();
    pa_threaded_mainloop_free(loop_);
  }
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }

  // What is left of a bound that ends at `deadline` (at least 1 ms).
  static milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, milliseconds(1));
  }
  pa_context* context() const { return context_; }

  // Starts the event loop once; later calls answer how that went.
  Status start() {
    std::call_once(start_once_, [this] {
      if (loop_ == nullptr) {
        start_error_ = "cannot create the sound server's event loop";
      } else {
        pa_threaded_mainloop_set_name(loop_, "zemti-sound");
        if (pa_threaded_mainloop_start(loop_) < 0) start_error_ = "cannot start the sound server's event loop";
      }
    });
    if (!start_error_.empty()) return err(start_error_);
    return {};
  }

  // With the loop's lock held: a ready connection, made anew when there is
  // none or the last one was lost (the server restarted, for example).
  //
  // A server that hangs (stopped, say) keeps its connections and answers
  // nothing. Once it has let a question or a connection wait past its time,
  // every caller is told so at once until it answers again, rather than each
  // waiting out a bound of its own: one wait per hang, whoever asks.
  //
  // `no_server` tells the two failures apart: true when there is no server to
  // ask (nothing at its address, or the connection refused), false when one
  // took the connection and has not answered.
  Status connect(milliseconds timeout, bool* no_server = nullptr) {
    if (no_server != nullptr) *no_server = false;
    auto wait_for = timeout;
    if (context_ != nullptr) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        if (still_unanswered()) return err(no_answer_text(kAnswerTimeout));
        return {};
      }
      const auto waited = std::chrono::steady_clock::now() - connect_began_;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        drop_context();
      } else if (waited >= timeout) {
        // An earlier attempt that the server has left waiting past the bound.
        return err(no_answer_text(timeout));
      } else {
        // An attempt under way: it has the rest of its bound, not a new one.
        wait_for = left_until(connect_began_ + timeout);
      }
    }
    if (context_ == nullptr) {
      pa_proplist* props = pa_proplist_new();
      pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Zemti");
      pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.zemti.desktop");
      context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Zemti", props);
      pa_proplist_free(props);
      if (context_ == nullptr) return err("cannot create a sound server connection");
      pa_context_set_state_callback(context_, &PulseSession::on_context_state, loop_);
      if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        std::string why = no_server_text(pa_context_errno(context_));
        drop_context();
        if (no_server != nullptr) *no_server = true;
        return err(why);
      }
      connect_began_ = std::chrono::steady_clock::now();
    }
    const bool settled = wait(
        [this] {
          const auto state = pa_context_get_state(context_);
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        wait_for);
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
    // Still connecting: kept, so that the next caller learns of the hang at once.
    if (!settled) return err(no_answer_text(timeout));
    std::string why = no_server_text(pa_context_errno(context_));
    drop_context();
    if (no_server != nullptr) *no_server = true;
    return err(why);
  }

  // Why a playing stream has stopped delivering buffers: asks the server a
  // cheap question (within the bound) to tell a hung server from a source
  // that went quiet.
  std::string describe_stall() {
    LoopLock lock(loop_);
    if (!connected()) return "the sound server went away";
    if (still_unanswered()) return "the sound server stopped answering";
    bool answered = false;
    struct Asked {
      pa_threaded_mainloop* loop;
      bool* answered;
    } asked{loop_, &answered};
    auto on_answer = [](pa_context*, const pa_server_info*, void* user) {
      auto* a = static_cast<Asked*>(user);
      *a->answered = true;
      pa_threaded_mainloop_signal(a->loop, 0);
    };
    pa_operation* op = pa_context_get_server_info(context_, on_answer, &asked);
    if (op == nullptr) return "the sound server went away";
    wait([&] { return answered || !connected(); }, kAnswerTimeout);
    // Nothing calls back into `asked` once this returns.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (answered) return "the microphone stopped delivering audio";
    if (!connected()) return "the sound server went away";
    return "the sound server stopped answering";
  }

  // With the loop's lock held, after a question the server left unanswered
  // past its time: asks it a cheap one whose answer tells that it answers
  // again (it answers in order).
  void note_unanswered() {
    if (unanswered_ != nullptr || !connected()) return;
    auto on_answer = [](pa_context*, const pa_server_info*, void* loop) {
      pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    };
    unanswered_ = pa_context_get_server_info(context_, on_answer, loop_);
  }

  // With the loop's lock held: waits until `done` holds, or the connection is
  // lost, or `timeout` has passed; answers `done()`. Every callback of ours
  // wakes the waiters, which then look again. A question still unanswered
  // when the time is up is noted (see note_unanswered).
  bool wait(const std::function<bool()>& done, milliseconds timeout) {
    struct Timer {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } timer{loop_};
    auto on_expiry = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
      auto* t = static_cast<Timer*>(user);
      t->expired = true;
      pa_threaded_mainloop_signal(t->loop, 0);
    };
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC, on_expiry, &timer);
    if (event == nullptr) return done();
    while (!done() && !timer.expired) pa_threaded_mainloop_wait(loop_);
    api->time_free(event);
    const bool answered = done();
    if (!answered && timer.expired) note_unanswered();
    return answered;
  }

  bool connected() const { return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY; }

  // The server's default source and every source, asked afresh.
  // One bound for the whole question, the connection included.
  Result<Snapshot> snapshot() {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    LoopLock lock(loop_);
    if (auto ok = connect(kAnswerTimeout); !ok) return err(ok.error());
    struct Query {
      pa_threaded_mainloop* loop;
      Snapshot snap;
      int pending = 2;
      bool failed = false;
    } q{loop_, {}};
    auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
      auto* q = static_cast<Query*>(user);
      if (info != nullptr && info->default_source_name != nullptr) q->snap.default_source = info->default_source_name;
      --q->pending;
      pa_threaded_mainloop_signal(q->loop, 0);
    };
    auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* user) {
      auto* q = static_cast<Query*>(user);
      if (eol != 0) {
        q->failed = q->failed || eol < 0;
        --q->pending;
        pa_threaded_mainloop_signal(q->loop, 0);
        return;
      }
      if (info == nullptr || info->name == nullptr) return;
      SourceEntry e;
      e.source = info->name;
      e.description = info->description != nullptr && info->description[0] != '\0' ? info->description : info->name;
      e.rate = info->sample_spec.rate;
      e.channels = info->sample_spec.channels;
      e.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
      q->snap.sources.push_back(std::move(e));
    };
    pa_operation* server_op = pa_context_get_server_info(context_, on_server, &q);
    pa_operation* source_op = pa_context_get_source_info_list(context_, on_source, &q);
    const bool answered = server_op != nullptr && source_op != nullptr &&
                          wait([&] { return q.pending == 0 || !connected(); }, left_until(deadline)) && q.pending == 0;
    std::string why;
    if (!answered) {
      if (connected() && server_op != nullptr && source_op != nullptr) {
        why = no_answer_text(kAnswerTimeout);
      } else {
        why = pa_strerror(pa_context_errno(context_));
      }
    } else if (q.failed) {
      why = pa_strerror(pa_context_errno(context_));
    }
    for (pa_operation* op : {server_op, source_op}) {
      if (op == nullptr) continue;
      // Nothing calls back into `q` once this returns.
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    if (!why.empty()) return err(why);

    std::stable_partition(q.snap.sources.begin(), q.snap.sources.end(),
                          [](const SourceEntry& e) { return !e.monitor; });
    q.snap.names = distinct_names(q.snap.sources);
    return std::move(q.snap);
  }

 private:
  static void on_context_state(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  static std::string no_server_text(int error) { return fmt::format("no sound server ({})", pa_strerror(error)); }

  // With the loop's lock held: true while the question of `note_unanswered`
  // waits for its answer.
  bool still_unanswered() {
    if (unanswered_ == nullptr) return false;
    if (pa_operation_get_state(unanswered_) == PA_OPERATION_RUNNING) return true;
    pa_operation_unref(unanswered_);
    unanswered_ = nullptr;
    return false;
  }

  void drop_context() {
    if (unanswered_ != nullptr) {
      pa_operation_cancel(unanswered_);
      pa_operation_unref(unanswered_);
      unanswered_ = nullptr;
    }
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  pa_threaded_mainloop* loop_;
  std::once_flag start_once_;
  std::string start_error_;                              // written once, under start_once_
  pa_context* context_ = nullptr;                        // under the loop's lock
  pa_operation* unanswered_ = nullptr;                   // under the loop's lock
  std::chrono::steady_clock::time_point connect_began_;  // of `context_`; under the loop's lock
};

class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(std::string source, std::string name, InputConfig config)
      : source_(std::move(source)), name_(std::move(name)), config_(config) {}
  Result<std::string> name() const override { return name_; }
  Result<InputConfig> default_input_config() const override { return config_; }
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  std::string name_;
  InputConfig config_;
};

AudioDevicePtr make_device(const Snapshot& snap, std::size_t i) {
  const SourceEntry& e = snap.sources[i];
  // The server converts to any format; the worker takes 32-bit floats as they are.
  return std::make_shared<PulseDevice>(e.source, snap.names[i], InputConfig{e.rate, e.channels, SampleFormat::F32});
}

class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<PulseSession> session, std::unique_ptr<InputCallbacks> callbacks,
              std::size_t sample_bytes)
      : session_(std::move(session)), callbacks_(std::move(callbacks)), sample_bytes_(sample_bytes) {}

  ~PulseStream() override {
    if (stream_ == nullptr) return;
    // Once the callbacks are cleared under the loop's lock, none runs again.
    const bool on_loop = pa_threaded_mainloop_in_thread(session_->loop()) != 0;
    if (!on_loop) pa_threaded_mainloop_lock(session_->loop());
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    if (!on_loop) pa_threaded_mainloop_unlock(session_->loop());
  }

  // Connects a record stream on `source`, held still until `play`.
  Status open(const std::string& source, const pa_sample_spec& spec) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    LoopLock lock(session_->loop());
    if (auto ok = session_->connect(kAnswerTimeout); !ok) return err(ok.error());
    pa_context* context = session_->context();
    pa_channel_map map;
    if (pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr)
      return err(fmt::format("no channel map for {} channels", spec.channels));
    stream_ = pa_stream_new(context, "Dictation", &spec, &map);
    if (stream_ == nullptr) return err(pa_strerror(pa_context_errno(context)));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return err(pa_strerror(pa_context_errno(context)));
    const bool settled = session_->wait(
        [this] {
          const auto state = pa_stream_get_state(stream_);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        PulseSession::left_until(deadline));
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
      ready_ = true;
      return {};
    }
    if (settled) return err(pa_strerror(pa_context_errno(context)));
    return err(no_answer_text(kAnswerTimeout));
  }

  Status play() override {
    LoopLock lock(session_->loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return err(pa_strerror(pa_context_errno(session_->context())));
    struct Done {
      pa_threaded_mainloop* loop;
      bool finished = false;
      bool success = false;
    } done{session_->loop()};
    auto on_done = [](pa_stream*, int success, void* user) {
      auto* d = static_cast<Done*>(user);
      d->finished = true;
      d->success = success != 0;
      pa_threaded_mainloop_signal(d->loop, 0);
    };
    pa_operation* op = pa_stream_cork(stream_, 0, on_done, &done);
    if (op == nullptr) return err(pa_strerror(pa_context_errno(session_->context())));
    session_->wait([&] { return done.finished || pa_stream_get_state(stream_) != PA_STREAM_READY; }, kAnswerTimeout);
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (done.finished && done.success) return {};
    if (done.finished || pa_stream_get_state(stream_) != PA_STREAM_READY)
      return err(pa_strerror(pa_context_errno(session_->context())));
    return err(no_answer_text(kAnswerTimeout));
  }

  // Asked once buffers stop coming: the server is asked whether it still answers.
  std::function<std::string()> stall_reason() const override {
    return [session = session_] { return session->describe_stall(); };
  }

 private:
  // On the loop's thread: hands each recorded piece to the callbacks as it
  // lies in the server's buffer. No allocation and no lock of ours here.
  static void on_read(pa_stream* stream, std::size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data lost on the server's side) carries no samples.
      if (data != nullptr) self->callbacks_->on_data(data, bytes / self->sample_bytes_);
      pa_stream_drop(stream);
    }
  }

  static void on_state(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const auto state = pa_stream_get_state(stream);
    if (self->ready_ && !PA_STREAM_IS_GOOD(state)) {
      // The source went away or the server was lost: no more audio comes.
      self->ready_ = false;
      pa_context* context = pa_stream_get_context(stream);
      const std::string why = pa_strerror(pa_context_errno(context));
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
        self->callbacks_->on_error(fmt::format("the sound server went away ({})", why));
      } else {
        self->callbacks_->on_error(state == PA_STREAM_FAILED ? fmt::format("the input stream failed ({})", why)
                                                             : "the input stream ended unexpectedly");
      }
    }
    pa_threaded_mainloop_signal(self->session_->loop(), 0);
  }

  std::shared_ptr<PulseSession> session_;
  std::unique_ptr<InputCallbacks> callbacks_;
  std::size_t sample_bytes_;
  pa_stream* stream_ = nullptr;  // under the loop's lock
  bool ready_ = false;           // under the loop's lock
};

class PulseInputService final : public PulseInput {
 public:
  explicit PulseInputService(std::shared_ptr<PulseSession> session) : session_(std::move(session)) {}

  ServerAnswer reach(std::string& why) override {
    if (auto started = session_->start(); !started) {
      why = started.error();
      return ServerAnswer::NoServer;
    }
    LoopLock lock(session_->loop());
    bool no_server = false;
    auto connected = session_->connect(kAnswerTimeout, &no_server);
    if (connected) return ServerAnswer::Answered;
    why = connected.error();
    return no_server ? ServerAnswer::NoServer : ServerAnswer::NoAnswer;
  }

  Result<AudioDevicePtr> default_input_device() override {
    auto snap = session_->snapshot();
    if (!snap) return err(snap.error());
    for (std::size_t i = 0; i < snap->sources.size(); ++i) {
      if (snap->sources[i].source == snap->default_source) return make_device(*snap, i);
    }
    return AudioDevicePtr{};
  }

  Result<std::vector<AudioDevicePtr>> input_devices() override {
    auto snap = session_->snapshot();
    if (!snap) return err(snap.error());
    std::vector<AudioDevicePtr> out;
    for (std::size_t i = 0; i < snap->sources.size(); ++i) {
      if (!snap->sources[i].monitor) out.push_back(make_device(*snap, i));
    }
    return out;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device, const StreamConfig& config,
                                                          SampleFormat format,
                                                          std::unique_ptr<InputCallbacks> callbacks) override {
    const auto* source = dynamic_cast<const PulseDevice*>(&device);
    if (source == nullptr) return err("not a source of the sound server");
    pa_sample_spec spec;
    std::size_t sample_bytes = 0;
    switch (format) {
      case SampleFormat::F32:
        spec.format = PA_SAMPLE_FLOAT32NE;
        sample_bytes = sizeof(float);
        break;
      case SampleFormat::I16:
        spec.format = PA_SAMPLE_S16NE;
        sample_bytes = sizeof(std::int16_t);
        break;
      default:
        return err(fmt::format("sample format {} is not offered by the sound server", sample_format_name(format)));
    }
    spec.rate = config.sample_rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    if (config.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&spec) == 0)
      return err(fmt::format("{} Hz with {} channels is not a valid stream", config.sample_rate, config.channels));
    auto stream = std::make_unique<PulseStream>(session_, std::move(callbacks), sample_bytes);
    if (auto opened = stream->open(source->source(), spec); !opened) return err(opened.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<PulseSession> session_;
};

}  // namespace

std::shared_ptr<PulseInput> make_pulse_input_service() {
  return std::make_shared<PulseInputService>(std::make_shared<PulseSession>());
}

Result<std::shared_ptr<AudioInputService>> open_pulse_input_service() {
  auto service = make_pulse_input_service();
  std::string why;
  if (service->reach(why) != ServerAnswer::Answered) return err(why);
  return std::shared_ptr<AudioInputService>(std::move(service));
}

}  // namespace zemti
