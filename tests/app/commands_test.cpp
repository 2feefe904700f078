// The command table over fakes: every synchronous answer as exact JSON text,
// the argument rejections, the asynchronous answers and the events.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "../audio/fake_audio.hpp"
#include "app/commands.hpp"
#include "app/core.hpp"
#include "common/json.hpp"
#include "injection/inject.hpp"
#include "settings/settings.hpp"
#include "settings/store.hpp"
#include "support/test_support.hpp"
#include "support/trickle_server.hpp"

namespace zemti {
namespace {

struct FakeShell : ShellOps {
  int shows = 0, hides = 0, relaunches = 0;
  void show_main_window() override { ++shows; }
  void hide_main_window() override { ++hides; }
  void relaunch() override { ++relaunches; }
};

struct FakeProbe : AccessibilityProbe {
  bool trusted = true;
  bool is_trusted() override { return trusted; }
};

// A clipboard whose content cannot be read (an owner that does not answer).
struct UnreadableClipboard final : Clipboard {
  int writes = 0;
  Status open() override { return {}; }
  Result<ClipboardContent> read() override { return err("the clipboard's owner did not tell its formats within 1 s"); }
  Status write_text(std::string_view) override { return ++writes, Status{}; }
  Status write(const ClipboardContent&) override { return ++writes, Status{}; }
  Status clear() override { return ++writes, Status{}; }
  std::uint64_t hand_outs() override { return 0; }
  bool wait_handed_out(std::uint64_t, std::chrono::milliseconds) override { return false; }
  bool wait_quiet(std::chrono::milliseconds, std::chrono::steady_clock::time_point) override { return true; }
  bool holds_written_text() override { return false; }
};

struct FakeShortcuts : ShortcutService {
  std::vector<std::string> registered;
  Status unregister_all() override {
    registered.clear();
    return {};
  }
  Status register_shortcut(const Shortcut& s, ShortcutHandler) override {
    registered.push_back(s.key);
    return {};
  }
};

struct Answer {
  bool ok;
  std::string payload;
  bool operator==(const Answer&) const = default;
};
void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "error ") << a.payload; }

class Commands : public ::testing::Test {
 protected:
  Commands() {
    audio->devices = std::vector<AudioDevicePtr>{testing::device("Mic A", 44100, 1), testing::device("Mic B")};
    CoreAdapters a;
    a.data_dir = dir.path() / "data";
    a.events = events;
    a.windows = windows;
    a.runtime = std::make_shared<Runtime>(2, 2);
    a.audio = audio;
    a.injection.accessibility = probe;
    a.injection.clipboard = clipboard;
    a.shortcuts = shortcuts;
    core = std::make_unique<Core>(std::move(a));
    table = std::make_unique<CommandTable>(CommandContext{core.get(), &shell});
  }

  // Invokes and waits for the answer (from whichever thread gives it).
  Answer call(std::string_view name, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    table->invoke(name, args, [promise](bool ok, std::string payload) {
      promise->set_value({ok, std::move(payload)});
    });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "no answer"};
    return answer.get();
  }

  testing::TempDir dir;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<testing::CountingWindowPort> windows = std::make_shared<testing::CountingWindowPort>();
  std::shared_ptr<testing::FakeService> audio = std::make_shared<testing::FakeService>();
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<FakeShortcuts> shortcuts = std::make_shared<FakeShortcuts>();
  std::shared_ptr<UnreadableClipboard> clipboard = std::make_shared<UnreadableClipboard>();
  std::unique_ptr<Core> core;
  FakeShell shell;
  std::unique_ptr<CommandTable> table;
};

TEST_F(Commands, AnswersAsJsonText) {
  const std::pair<const char*, Answer> cases[] = {
      {"ping", {true, R"("pong")"}},
      {"get_app_info", {true, R"({"name":"Zemti","version":"0.1.13","platform":"linux"})"}},
      {"get_app_state", {true, R"("idle")"}},
      {"get_audio_level", {true, "0.0"}},
      {"get_settings", {true, settings_to_json(default_settings())}},
      {"text_injection_status", {true, R"({"accessibility_trusted":true,"platform":"linux"})"}},
      {"open_text_injection_settings", {true, "null"}},
      {"get_input_devices",
       {true, R"([{"name":"Mic A","is_default":false,"sample_rate":44100,"channels":1},)"
              R"({"name":"Mic B","is_default":false,"sample_rate":48000,"channels":2}])"}},
      {"show_main_window", {true, "null"}},
      {"hide_main_window", {true, "null"}},
      {"get_snippets", {true, "[]"}},
      {"get_dictionary", {true, "[]"}},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(call(name), expected) << name;
  EXPECT_EQ(shell.shows, 1);
  EXPECT_EQ(shell.hides, 1);
}

TEST_F(Commands, PlatformTroubleIsAnswered) {
  probe->trusted = false;
  audio->devices = std::nullopt;
  EXPECT_EQ(call("text_injection_status"), (Answer{true, R"({"accessibility_trusted":false,"platform":"linux"})"}));
  EXPECT_EQ(call("open_text_injection_settings"), (Answer{false, std::string(accessibility_missing_text())}));
  EXPECT_EQ(call("get_input_devices"), (Answer{false, "Failed to enumerate input devices: no sound server"}));
}

TEST_F(Commands, BadRequestsAreRejectedBeforeAnythingRuns) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Ping", "{}", "Command Ping not found"},
      {"nope", "{}", "Command nope not found"},
      {"update_settings", "{}",
       "invalid args `settings` for command `update_settings`: command update_settings missing required key settings"},
      {"delete_model", "{}",
       "invalid args `modelName` for command `delete_model`: command delete_model missing required key modelName"},
      {"delete_model", R"({"modelName":5})",
       "invalid args `modelName` for command `delete_model`: invalid type: number, expected a string"},
      {"get_model_status", R"({"modelName":[]})",
       "invalid args `modelName` for command `get_model_status`: invalid type: array, expected a string"},
      {"test_injection", R"({"text":null})",
       "invalid args `text` for command `test_injection`: command test_injection missing required key text"},
      {"hide_main_window", "[1]", "invalid args for command `hide_main_window`: expected an object, got array"},
  };
  for (const auto& [name, args, text] : cases) EXPECT_EQ(call(name, args), (Answer{false, text})) << name << args;
  // Arguments nested past the bound are refused while they are parsed.
  const std::string deep = R"({"settings":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_EQ(call("update_settings", deep),
            (Answer{false, "invalid args for command `update_settings`: nesting deeper than 64 levels"}));
  // Readers' own messages name the argument and the command too.
  for (const auto& [name, args] :
       {std::pair{"update_settings", R"({"settings":{"mode":7}})"}, std::pair{"set_snippets", R"({"snippets":"x"})"},
        std::pair{"set_dictionary", R"({"entries":{}})"}, std::pair{"ping", "{not json"}}) {
    const Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_NE(a.payload.find(std::string("command `") + name + "`"), std::string::npos) << a.payload;
  }
  EXPECT_EQ(shell.hides, 0);
  EXPECT_TRUE(events->events().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "settings.json"));
}

// A paste stopped because the clipboard's content could not be read (so it
// could not have been put back) answers why, leaves the clipboard alone, and
// tells the user through an injection error, which the pages show.
TEST_F(Commands, APasteThatCouldNotKeepTheClipboardTellsTheUser) {
  const std::string why(clipboard_unreadable_text());
  EXPECT_EQ(call("test_injection", R"({"text":"hi"})"),
            (Answer{true, R"({"chars":0,"error":")" + why + R"(","method":"ClipboardPaste","success":false})"}));
  EXPECT_EQ(clipboard->writes, 0);
  EXPECT_EQ(events->events(), (std::vector<RecordingEventSink::Event>{{"injection-error", "\"" + why + "\""}}));
}

// A settings file that could not be read is told once, with where its copy is.
TEST_F(Commands, TakeSettingsNoticeAnswersOnce) {
  const auto file = dir.path() / "data" / "settings.json";
  testing::write_text_file(file, "{oops");
  const Answer first = call("take_settings_notice");
  ASSERT_TRUE(first.ok) << first.payload;
  const json notice = json::parse(first.payload);
  ASSERT_TRUE(notice["kept_as"].is_string()) << first.payload;
  EXPECT_EQ(testing::read_text_file(notice["kept_as"].get<std::string>()), "{oops");
  EXPECT_EQ(first.payload, dump_compact(ordered_json{
                               {"file", file.string()}, {"reason", "not valid JSON"}, {"kept_as", notice["kept_as"]}}));
  EXPECT_EQ(call("take_settings_notice"), (Answer{true, "null"}));
  EXPECT_EQ(call("get_settings"), (Answer{true, settings_to_json(default_settings())}));
}

TEST_F(Commands, UpdateSettingsSavesThenAnnounces) {
  Settings s = default_settings();
  s.hotkey = "F7";
  s.mode = TranscriptionMode::Local;
  const std::string sent = settings_to_json(s);
  EXPECT_EQ(call("update_settings", R"({"settings":)" + sent + "}"), (Answer{true, "null"}));
  EXPECT_EQ(call("get_settings"), (Answer{true, sent}));
  EXPECT_EQ(events->events(), (std::vector<RecordingEventSink::Event>{{"settings-updated", sent}}));

  // A record that could not be written is still the one in use, until the
  // program ends: it is announced, the answer says it is not stored and why,
  // and the failure is logged as a warning.
  events->clear();
  std::filesystem::remove(dir / "data" / "settings.json");
  std::filesystem::create_directories(dir / "data" / "settings.json" / "blocker");
  s.hotkey = "F9";
  const std::string unsaved = settings_to_json(s);
  testing::LogCapture logs;
  const Answer failed = call("update_settings", R"({"settings":)" + unsaved + "}");
  ASSERT_TRUE(failed.ok) << failed.payload;
  const json answer = json::parse(failed.payload);
  EXPECT_EQ(answer["saved"], false);
  ASSERT_TRUE(answer["error"].is_string());
  EXPECT_FALSE(answer["error"].get<std::string>().empty());
  EXPECT_EQ(call("get_settings"), (Answer{true, unsaved}));
  EXPECT_EQ(events->events(), (std::vector<RecordingEventSink::Event>{{"settings-updated", unsaved}}));
  const auto records = logs.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const log::Record& r) {
    return r.level == log::Level::Warn && r.message.find(answer["error"].get<std::string>()) != std::string::npos;
  }));
}

// Each free-text setting has a bound: a value at the bound is stored, one byte
// more is refused with an error naming the key, and nothing is stored or sent.
TEST_F(Commands, TextSettingsPastTheirBoundAreRefused) {
  struct Case {
    const char* key;
    std::size_t bound;
    void (*set)(Settings&, std::string);
  };
  const Case cases[] = {
      {"language", 256, [](Settings& s, std::string v) { s.language = std::move(v); }},
      {"theme", 256, [](Settings& s, std::string v) { s.theme = std::move(v); }},
      {"microphone", 256, [](Settings& s, std::string v) { s.microphone = std::move(v); }},
      {"local_model", 200, [](Settings& s, std::string v) { s.local_model = std::move(v); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Settings fits = default_settings();
    c.set(fits, std::string(c.bound, 'x'));
    EXPECT_EQ(call("update_settings", R"({"settings":)" + settings_to_json(fits) + "}"), (Answer{true, "null"}));
    events->clear();
    Settings over = default_settings();
    c.set(over, std::string(c.bound + 1, 'x'));
    EXPECT_EQ(call("update_settings", R"({"settings":)" + settings_to_json(over) + "}"),
              (Answer{false, "The setting \"" + std::string(c.key) + "\" is longer than " + std::to_string(c.bound) +
                                 " bytes"}));
    EXPECT_EQ(call("get_settings"), (Answer{true, settings_to_json(fits)})) << "the refused record is not stored";
    EXPECT_TRUE(events->events().empty());
  }
}

TEST_F(Commands, CancelResetsAndAnnouncesIdle) {
  core->state.status->write(DictationStatus::Processing);
  core->state.mode->write(TranscriptionMode::Cloud);
  core->state.focus->write(FocusSnapshot{42, std::nullopt});
  EXPECT_EQ(call("cancel_dictation"), (Answer{true, "null"}));
  EXPECT_EQ(core->state.status->read(), DictationStatus::Idle);
  EXPECT_EQ(core->state.mode->read(), std::nullopt);
  EXPECT_EQ(core->state.focus->read(), std::nullopt);
  EXPECT_EQ(events->events(),
            (std::vector<RecordingEventSink::Event>{{"state-changed", R"({"state":"idle","mode":null})"}}));
  EXPECT_EQ(windows->updates, 1);
}

TEST_F(Commands, AsynchronousCommandsAnswerFromTheirTasks) {
  EXPECT_EQ(call("set_snippets", R"({"snippets":[{"trigger":"brb","expansion":"be right back"}]})"),
            (Answer{true, "null"}));
  EXPECT_EQ(call("get_snippets"), (Answer{true, R"([{"trigger":"brb","expansion":"be right back"}])"}));
  EXPECT_EQ(call("set_dictionary", R"({"entries":[{"from":"zemty","to":"Zemti"}]})"), (Answer{true, "null"}));
  EXPECT_EQ(call("get_dictionary"), (Answer{true, R"([{"from":"zemty","to":"Zemti","case_sensitive":false}])"}));
  const Answer status = call("get_model_status");
  ASSERT_TRUE(status.ok) << status.payload;
  EXPECT_NE(status.payload.find(R"("installed":false)"), std::string::npos) << status.payload;
  EXPECT_EQ(call("delete_model", R"({"modelName":"../x"})").ok, false);
}

// Downloads run on threads of their own: with more of them trickling than
// the pool has threads, the other asynchronous commands still answer at once;
// the same model is not downloaded twice; ending the core stops them all and
// removes their partial files.
TEST_F(Commands, TricklingDownloadsHoldUpNoOtherCommand) {
  using namespace std::chrono_literals;
  testing::TrickleServer repo({900ms, 1 << 20, true});
  testing::ScopedEnv base("ZEMTI_MODEL_BASE_URL", repo.url("/repo"));
  constexpr int kDownloads = 10;  // the pool has 2 threads
  std::vector<std::future<Answer>> downloads;
  for (int i = 0; i < kDownloads; ++i) {
    auto promise = std::make_shared<std::promise<Answer>>();
    downloads.push_back(promise->get_future());
    table->invoke("download_default_model", R"({"modelName":"trickle-)" + std::to_string(i) + R"(.bin"})",
                  [promise](bool ok, std::string payload) {
                    promise->set_value({ok, std::move(payload)});
                  });
  }
  ASSERT_TRUE(repo.wait_requests(kDownloads, 30s)) << repo.requests() << " downloads reached the server";
  // Each has had its head and writes its partial file.
  const auto models = dir.path() / "data" / "models";
  const auto partials = [&] {
    int n = 0;
    for (int i = 0; i < kDownloads; ++i)
      n += std::filesystem::exists(models / ("trickle-" + std::to_string(i) + ".bin.partial"));
    return n;
  };
  for (int i = 0; i < 600 && partials() < kDownloads; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(partials(), kDownloads);

  // Each answers well within the bound (its work is a file read), where
  // before it waited for the downloads to end.
  auto answered_soon = [&](std::string_view name, std::string_view args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    table->invoke(name, args, [promise](bool ok, std::string payload) {
      promise->set_value({ok, std::move(payload)});
    });
    if (answer.wait_for(5s) != std::future_status::ready) return Answer{false, "no answer within 5 s"};
    return answer.get();
  };
  EXPECT_EQ(answered_soon("get_snippets", "{}"), (Answer{true, "[]"}));
  EXPECT_EQ(answered_soon("get_dictionary", "{}"), (Answer{true, "[]"}));
  EXPECT_TRUE(answered_soon("get_model_status", "{}").ok);
  EXPECT_EQ(answered_soon("download_default_model", R"({"modelName":"trickle-3.bin"})"),
            (Answer{false, "A download of trickle-3.bin is already running"}));
  EXPECT_TRUE(std::filesystem::exists(models / "trickle-3.bin.partial")) << "the first download's file is left alone";

  // The way out stops every download within its bound.
  const auto ending = std::chrono::steady_clock::now();
  table.reset();
  core.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, 10s);
  for (auto& d : downloads) {
    ASSERT_EQ(d.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(d.get(), (Answer{false, "Download stopped: the program is ending"}));
  }
  for (const auto& e : std::filesystem::directory_iterator(models)) ADD_FAILURE() << "left: " << e.path();
}

// An argument text longer than the bound is refused by its length before any
// of it is read, whatever it holds; one at the bound is read as usual.
TEST_F(Commands, ArgumentTextsPastTheirBoundAreRefusedUnread) {
  const std::string refused = "invalid args for command `get_model_status`: the arguments are larger than 1 MiB";
  // {"modelName":"aaa…"} of exactly `size` bytes.
  auto model_arg = [](std::size_t size) { return R"({"modelName":")" + std::string(size - 16, 'a') + R"("})"; };
  const std::string at_bound = model_arg(kMaxCommandArgsBytes);
  ASSERT_EQ(at_bound.size(), kMaxCommandArgsBytes);
  EXPECT_EQ(call("get_model_status", at_bound).payload.rfind("Invalid model name \"aaa", 0), 0u);
  const std::pair<const char*, std::string> past[] = {
      {"one byte past", model_arg(kMaxCommandArgsBytes + 1)},
      {"32 MiB", model_arg(32 << 20)},
      {"not JSON", std::string(kMaxCommandArgsBytes + 1, '{')},
  };
  for (const auto& [label, args] : past) EXPECT_EQ(call("get_model_status", args), (Answer{false, refused})) << label;
  // The name is looked up first.
  EXPECT_EQ(call("nope", model_arg(kMaxCommandArgsBytes + 1)), (Answer{false, "Command nope not found"}));
  EXPECT_TRUE(events->events().empty());
}

// Outside input of any size is quoted cut, with "…", in answers and log lines;
// a hotkey text longer than any real accelerator is refused as invalid.
TEST_F(Commands, HugeNamesAndHotkeysGiveShortAnswersAndLogLines) {
  // 10 MB for the command name; half the argument texts' bound for argument
  // values (a longer text is refused by its length, unread).
  const std::string huge_name(10 << 20, 'k');
  const std::string huge(kMaxCommandArgsBytes / 2, 'k');
  std::string huge_hotkey;
  while (huge_hotkey.size() < huge.size()) huge_hotkey += "Shift+";
  huge_hotkey += "K";  // a valid accelerator, only far too long
  testing::LogCapture logs;
  auto short_error = [](const Answer& a, std::string_view starts) {
    EXPECT_FALSE(a.ok);
    EXPECT_LT(a.payload.size(), 1024u);
    EXPECT_EQ(a.payload.rfind(starts, 0), 0u) << a.payload.substr(0, 1024);
    EXPECT_NE(a.payload.find("\u2026"), std::string::npos) << a.payload.substr(0, 1024);
  };
  auto with_settings = [](const Settings& s) { return R"({"settings":)" + settings_to_json(s) + "}"; };
  const std::string model_arg = json{{"modelName", huge}}.dump();

  short_error(call(huge_name), "Command kkkk");
  short_error(call("get_model_status", model_arg), "Invalid model name \"kkkk");
  short_error(call("download_default_model", model_arg), "Invalid model name \"kkkk");
  short_error(call("delete_model", model_arg), "Invalid model name \"kkkk");
  json bad_mode = json::parse(settings_to_json(default_settings()));
  bad_mode["mode"] = huge;
  short_error(call("update_settings", json{{"settings", bad_mode}}.dump()),
              "invalid args `settings` for command `update_settings`: unknown variant `kkkk");

  // The hotkey is neither stored nor registered.
  Settings s = default_settings();
  s.hotkey = huge_hotkey;
  short_error(call("update_settings", with_settings(s)), "Invalid hotkey 'Shift+Shift+");
  EXPECT_EQ(call("get_settings"), (Answer{true, settings_to_json(default_settings())}));
  EXPECT_TRUE(events->events().empty());
  // Put into the settings file by other means, each is read as its default.
  s.local_model = huge;
  ASSERT_TRUE(core->settings.save(s).ok());
  EXPECT_EQ(call("reregister_hotkey"), (Answer{true, "null"}));
  EXPECT_EQ(shortcuts->registered, (std::vector<std::string>{"Backquote", "Backquote"}))
      << "Backquote and its override";
  const Answer status = call("get_model_status");
  EXPECT_NE(status.payload.find(R"({"model_name":"ggml-small.en.bin",)"), std::string::npos) << status.payload;
  EXPECT_EQ(call("get_settings"), (Answer{true, settings_to_json(default_settings())}));

  // A real hotkey of the longest kind still registers.
  s = default_settings();
  s.hotkey = "CommandOrControl+Alt+Shift+Super+Backquote";
  EXPECT_EQ(call("update_settings", with_settings(s)), (Answer{true, "null"}));
  EXPECT_EQ(call("reregister_hotkey"), (Answer{true, "null"}));
  EXPECT_EQ(shortcuts->registered, std::vector<std::string>{"Backquote"});

  const auto records = logs.records();
  EXPECT_FALSE(records.empty());
  for (const auto& r : records) EXPECT_LT(r.message.size(), 1024u) << r.message.substr(0, 1024);
}

TEST(CommandList, TwentySixWithTheirThreads) {
  const auto list = CommandTable::commands();
  ASSERT_EQ(list.size(), 26u);
  std::vector<std::string_view> async;
  for (const auto& [name, thread] : list) {
    if (thread == CommandThread::Async) async.push_back(name);
  }
  EXPECT_EQ(async, (std::vector<std::string_view>{"cloud_status", "get_input_devices", "preload_local_engine",
                                                  "get_model_status", "download_default_model", "delete_model",
                                                  "get_snippets", "set_snippets", "get_dictionary", "set_dictionary"}));
}

}  // namespace
}  // namespace zemti
