#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/core.hpp"
#include "mock_server.hpp"
#include "settings/store.hpp"
#include "support/test_support.hpp"
#include "support/trickle_server.hpp"
#include "support/whisper_models.hpp"
#include "transcription/known_models.hpp"
#include "transcription/local.hpp"
#include "transcription/model.hpp"

namespace zemti {
namespace {

namespace fs = std::filesystem;

class ModelFiles : public ::testing::Test {
 protected:
  fs::path models() { return *app.app->data_dir() / "models"; }
  std::vector<json> progress_events() {
    std::vector<json> out;
    for (const auto& e : app.events->events()) {
      EXPECT_EQ(e.name, "model-download-progress");
      out.push_back(json::parse(e.payload));
    }
    return out;
  }
  testing::TestApp app;
};

TEST_F(ModelFiles, NamesThatAreNotPlainFileNamesAreRefusedEverywhere) {
  const std::string bad[] = {"", ".", "..", "../x.bin", "a/b.bin", "/etc/passwd", "..\\x.bin", std::string("a\0b", 3)};
  for (const auto& name : bad) {
    EXPECT_FALSE(model_path(*app.app, name).ok()) << name;
    EXPECT_FALSE(model_file_status(*app.app, name).ok()) << name;
    EXPECT_FALSE(delete_model(*app.app, name).ok()) << name;
    EXPECT_FALSE(download_default_model(*app.app, name, default_local_model()).ok()) << name;
  }
  EXPECT_TRUE(app.events->events().empty());
  EXPECT_EQ(*model_path(*app.app, "ggml-base.en.bin"), models() / "ggml-base.en.bin");
  EXPECT_EQ(*model_path(*app.app, "..bin"), models() / "..bin");
}

TEST_F(ModelFiles, StatusSizesAndDefaultName) {
  fs::create_directories(models());
  const std::pair<std::uintmax_t, std::uint64_t> sizes[] = {{999999, 0}, {1000000, 1}, {466000001, 466}};
  for (const auto& [bytes, mb] : sizes) {
    { std::ofstream(models() / "m.bin"); }
    fs::resize_file(models() / "m.bin", bytes);  // sparse
    auto st = model_file_status(*app.app, "m.bin");
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->installed);
    EXPECT_EQ(st->size_mb, mb);
  }
  auto absent = get_model_status(*app.app, std::nullopt, app.core->settings.current().local_model);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->model_name, "ggml-small.en.bin");
  EXPECT_FALSE(absent->installed);
  EXPECT_EQ(absent->size_mb, std::nullopt);
  EXPECT_EQ(model_status_json(*absent),
            R"({"model_name":"ggml-small.en.bin","installed":false,"size_mb":null,"path":")" +
                (models() / "ggml-small.en.bin").string() + "\"}");
  Settings s;
  s.local_model = "m.bin";
  ASSERT_TRUE(app.core->settings.save(s).ok());
  EXPECT_EQ(get_model_status(*app.app, std::nullopt, app.core->settings.current().local_model)->size_mb, 466u);
}

TEST_F(ModelFiles, DeleteIsQuietForAMissingFileAndLeavesTheLoadedModel) {
  testing::LogCapture logs;
  EXPECT_TRUE(delete_model(*app.app, "ggml-small.en.bin").ok());
  EXPECT_TRUE(logs.records().empty());

  testing::write_text_file(models() / "ggml-small.en.bin", "x");
  auto loaded = std::make_shared<LoadedModel>(LoadedModel{"ggml-small.en.bin", nullptr});
  app.state().loaded_model->write(loaded);
  EXPECT_TRUE(delete_model(*app.app, "ggml-small.en.bin").ok());
  EXPECT_FALSE(fs::exists(models() / "ggml-small.en.bin"));
  EXPECT_EQ(app.state().loaded_model->read(), loaded);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Deleted model at " + (models() / "ggml-small.en.bin").string()));
}

TEST(ModelUrl, NameIsOnePathSegment) {
  testing::ScopedEnv base("ZEMTI_MODEL_BASE_URL", "http://127.0.0.1:1/repo");
  EXPECT_EQ(model_url("ggml-tiny.en.bin"), "http://127.0.0.1:1/repo/ggml-tiny.en.bin");
  EXPECT_EQ(model_url("a b+?#%.bin"), "http://127.0.0.1:1/repo/a%20b%2B%3F%23%25.bin");
  testing::ScopedEnv unset("ZEMTI_MODEL_BASE_URL", std::nullopt);
  EXPECT_EQ(model_url("x.bin"), "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/x.bin");
}

// The model repository: one file per scripted behaviour.
struct Repository {
  std::atomic<int> hits{0};
  // A real (tensorless) model file: a download is installed only when it is one.
  std::string payload = testing::read_text_file(*testing::whisper_test_file("for-tests-ggml-tiny.en.bin"));
  std::string size = std::to_string(payload.size());
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, entered = false;
  // Called by "swapped.bin" once the first `bytes` have been sent.
  std::function<void(size_t bytes)> midway;

  testing::MockServer server{[this](httplib::Server& s) {
    s.Get(R"(/repo/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      std::string name = req.matches[1];
      if (name == "moved.bin") {
        res.set_redirect("/files/final.bin");
      } else if (name == "ggml-tiny.en.bin") {  // a known model: not what was published
        res.set_content(payload, "application/octet-stream");
      } else if (name == "slow.bin" || name == "held.bin") {
        bool hold = name == "held.bin";
        res.set_content_provider(payload.size(), "application/octet-stream",
                                 [this, hold](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (hold) wait_for_release();
                                   size_t n = std::min<size_t>(30000, payload.size() - offset);
                                   std::this_thread::sleep_for(std::chrono::milliseconds(hold ? 0 : 40));
                                   sink.write(payload.data() + offset, n);
                                   return true;
                                 });
      } else if (name == "fast.bin") {
        res.set_content(payload, "application/octet-stream");
      } else if (name == "swapped.bin") {  // the test's `midway` runs between the two halves
        res.set_content_provider(payload.size(), "application/octet-stream",
                                 [this](size_t offset, size_t, httplib::DataSink& sink) {
                                   const size_t half = payload.size() / 2;
                                   if (offset > 0 && midway) midway(half);
                                   const size_t n = offset == 0 ? half : payload.size() - offset;
                                   sink.write(payload.data() + offset, n);
                                   return true;
                                 });
      } else if (name == "cut.bin") {
        res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
          sink.write(std::string(500, 'c').data(), 500);
          return false;  // closes the connection short of the declared length
        });
      } else if (name == "signed.bin") {  // to a hop that is refused before anything is asked of it
        res.set_redirect("http://example.invalid/file.bin?X-Signature=hunter2");
      } else if (name == "empty.bin") {
        res.set_content("", "application/octet-stream");
      } else if (name == "chunked.bin") {
        res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
          if (offset >= payload.size()) {
            sink.done();
            return true;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          sink.write(payload.data() + offset, std::min<size_t>(60000, payload.size() - offset));
          return true;
        });
      } else {
        res.status = 404;
        res.set_content("nope", "text/plain");
      }
    });
    s.Get("/files/final.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload, "application/octet-stream");
    });
  }};
  testing::ScopedEnv base{"ZEMTI_MODEL_BASE_URL", server.url("/repo")};

  void wait_for_release() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
  }
  void wait_until_entered() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  ~Repository() { release(); }
};

std::string sha1_hex(std::string_view bytes) {
  Sha1 sha;
  sha.update(bytes);
  return sha.hex_digest();
}

class Download : public ModelFiles {
 protected:
  Repository repo;
};

TEST_F(Download, FollowsRedirectsAndRenamesTheCompleteFile) {
  testing::LogCapture logs;
  auto st = download_default_model(*app.app, "moved.bin", default_local_model());
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(st->installed);
  EXPECT_EQ(testing::read_text_file(models() / "moved.bin"), repo.payload);
  EXPECT_FALSE(fs::exists(models() / "moved.bin.partial"));
  auto ev = progress_events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front(), json::parse(R"({"model_name":"moved.bin","downloaded_bytes":0,"total_bytes":)" + repo.size +
                                    R"(,"progress":0.0})"));
  EXPECT_EQ(ev.back(), json::parse(R"({"model_name":"moved.bin","downloaded_bytes":)" + repo.size +
                                   R"(,"total_bytes":)" + repo.size + R"(,"progress":1.0})"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Downloading moved.bin from " + repo.server.url("/repo/moved.bin")));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Model installed at " + (models() / "moved.bin").string()));
}

TEST_F(Download, ProgressIsThrottledAndCountsUp) {
  struct TimedSink : EventSink {
    std::mutex mu;
    std::vector<std::pair<std::chrono::steady_clock::time_point, json>> seen;
    Status emit(std::string_view, std::string payload) override {
      std::lock_guard lock(mu);
      seen.emplace_back(std::chrono::steady_clock::now(), json::parse(payload));
      return {};
    }
  };
  auto sink = std::make_shared<TimedSink>();
  AppOptions o;
  o.data_dir = app.dir.path() / "timed";
  o.events = sink;
  o.runtime = std::make_shared<Runtime>(1, 1);
  AppHandle timed(std::move(o));
  ASSERT_TRUE(download_default_model(timed, "slow.bin", default_local_model()).ok());

  ASSERT_GE(sink->seen.size(), 3u) << "pieces 40 ms apart give intermediate events";
  for (std::size_t i = 1; i < sink->seen.size(); ++i) {
    const auto& [at, ev] = sink->seen[i];
    EXPECT_GE(ev["downloaded_bytes"].get<std::uint64_t>(),
              sink->seen[i - 1].second["downloaded_bytes"].get<std::uint64_t>());
    if (i >= 2 && i + 1 < sink->seen.size()) {
      EXPECT_GE(at - sink->seen[i - 1].first, std::chrono::milliseconds(50));
    }
    if (i + 1 < sink->seen.size()) {
      float expect =
          static_cast<float>(ev["downloaded_bytes"].get<std::uint64_t>()) / static_cast<float>(repo.payload.size());
      EXPECT_EQ(ev["progress"].get<double>(), shortest_f32(expect));
    }
  }
}

TEST_F(Download, UnknownAndZeroLengths) {
  ASSERT_TRUE(download_default_model(*app.app, "chunked.bin", default_local_model()).ok());
  auto ev = progress_events();
  ASSERT_GE(ev.size(), 2u);
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_TRUE(ev[i]["total_bytes"].is_null());
    EXPECT_TRUE(ev[i]["progress"].is_null());
  }
  EXPECT_EQ(ev.back()["progress"], 1.0);
  EXPECT_EQ(ev.back()["downloaded_bytes"], repo.payload.size());
  EXPECT_EQ(testing::read_text_file(models() / "chunked.bin"), repo.payload);

  // An empty body is no model: it is not installed, and the last event is
  // never sent.
  app.events->clear();
  auto st = download_default_model(*app.app, "empty.bin", default_local_model());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "Download error: the downloaded file is not a model file (not a whisper.cpp model file (bad "
            "magic number))");
  EXPECT_FALSE(model_file_status(*app.app, "empty.bin")->installed);
  EXPECT_FALSE(fs::exists(models() / "empty.bin.partial"));
  ev = progress_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["progress"], 0.0);
  EXPECT_EQ(ev[0]["total_bytes"], 0);
}

TEST_F(Download, FailuresLeaveNoModelFile) {
  auto missing = download_default_model(*app.app, "absent.bin", default_local_model());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Download failed with status 404 Not Found");
  EXPECT_TRUE(app.events->events().empty());
  EXPECT_FALSE(fs::exists(models() / "absent.bin.partial"));

  auto cut = download_default_model(*app.app, "cut.bin", default_local_model());
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().rfind("Download error: ", 0), 0u) << cut.error();
  EXPECT_FALSE(fs::exists(models() / "cut.bin"));
  EXPECT_FALSE(fs::exists(models() / "cut.bin.partial"));
  EXPECT_FALSE(model_file_status(*app.app, "cut.bin")->installed);

  testing::ScopedEnv dead("ZEMTI_MODEL_BASE_URL", "http://127.0.0.1:9");
  auto refused = download_default_model(*app.app, "x.bin", default_local_model());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Download request failed: ", 0), 0u) << refused.error();
}

// A failed download is logged once, at warn level, with its cause, but
// without what a URL may carry of secrets (user names and passwords, the
// query of a signed link).
TEST_F(Download, AFailureIsLoggedWithItsCauseAndNoSecret) {
  struct Case {
    const char* name;
    std::optional<std::string> base;  // else the repository
    std::string logged;               // the start of the warning
  };
  const Case cases[] = {
      {"absent.bin", std::nullopt, "Download of absent.bin failed: Download failed with status 404 Not Found"},
      {"empty.bin", std::nullopt,
       "Download of empty.bin failed: Download error: the downloaded file is not a model file"},
      {"signed.bin", std::nullopt,
       "Download of signed.bin failed: Download request failed: error sending request for url (" +
           repo.server.url("/repo/signed.bin") + R"(): redirect to "http://example.invalid/file.bin?…" refused)"},
      {"x.bin", "http://someone:hunter2@127.0.0.1:9/repo?key=hunter2",
       "Download of x.bin failed: Download request failed: error sending request for url "
       "(http://127.0.0.1:9/repo?…): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::ScopedEnv> base;
    if (c.base) base.emplace("ZEMTI_MODEL_BASE_URL", *c.base);
    testing::LogCapture logs("info");
    ASSERT_FALSE(download_default_model(*app.app, c.name, default_local_model()).ok());
    std::vector<std::string> warned;
    for (const auto& r : logs.records()) {
      if (r.level <= log::Level::Warn) warned.push_back(r.message);
      EXPECT_EQ(r.message.find("hunter2"), std::string::npos) << r.message;
    }
    ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(warned);
    EXPECT_EQ(warned[0].rfind(c.logged, 0), 0u) << warned[0];
  }
}

TEST_F(Download, AKnownModelWithTheWrongDigestIsNotInstalled) {
  auto st = download_default_model(*app.app, "ggml-tiny.en.bin", default_local_model());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Download error: the downloaded file is corrupt (SHA-1 " + sha1_hex(repo.payload) +
                            ", expected c78c86eb1a8faa21b369bcd33207cc90d64ae9df)");
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.en.bin"));
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.en.bin.partial"));
  // A name outside the table is installed unchecked (see FollowsRedirects...).
  EXPECT_FALSE(published_sha1("moved.bin").has_value());
}

TEST(Sha1, KnownAnswersAcrossChunks) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& [input, digest] : cases) {
    Sha1 sha;
    for (std::size_t at = 0; at < input.size(); at += 4099) sha.update(std::string_view(input).substr(at, 4099));
    EXPECT_EQ(sha.hex_digest(), digest);
  }
}

TEST_F(Download, PresentModelIsAnsweredWithoutNetwork) {
  testing::write_text_file(models() / "ggml-small.en.bin", "abc");
  auto st = download_default_model(*app.app, std::nullopt, app.core->settings.current().local_model);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->model_name, "ggml-small.en.bin");
  EXPECT_TRUE(st->installed);
  EXPECT_EQ(repo.hits.load(), 0);
  EXPECT_TRUE(app.events->events().empty());
}

TEST_F(Download, ASecondDownloadOfTheSameModelIsRefusedWhileOneRuns) {
  auto first = std::async(std::launch::async,
                          [&] { return download_default_model(*app.app, "held.bin", default_local_model()); });
  repo.wait_until_entered();
  auto second = download_default_model(*app.app, "held.bin", default_local_model());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "A download of held.bin is already running");
  repo.release();
  auto done = first.get();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(testing::read_text_file(models() / "held.bin"), repo.payload);
  EXPECT_EQ(repo.hits.load(), 1);
}

// Whatever ends a download (a body cut short, a stall, a trickle under the
// floor, no answer, a stop), its ".partial" is gone; a ".partial" planted as a
// link is removed, never written through; a stale one is replaced by a fresh file.
TEST_F(Download, EveryFailureRemovesThePartialFileAndLinksAreNeverFollowed) {
  using namespace std::chrono_literals;
  const LowSpeedLimit floor{1024, 2s};
  const std::string slow = "Download error: less than 1 KiB/s arrived over 2 s; try again later";
  using Trickle = testing::TrickleServer;
  Trickle stalled({0ms, 1 << 20, true});
  Trickle trickling({100ms, 1 << 20, true});
  Trickle silent({0ms, 0, false});
  Trickle stoppable({100ms, 1 << 20, true});
  const fs::path victim = app.dir.path() / "victim.txt";
  struct Case {
    std::string label;
    std::string base;  // the repository, "" for the usual one
    std::string name;
    std::string error;  // a prefix; "" when the download succeeds
    std::string plant;  // what lies at the ".partial" before: "", "link" or "stale"
    bool stop = false;
  };
  const Case cases[] = {
      {"truncated", "", "cut.bin", "Download error: error sending request", ""},
      {"truncated through a planted link", "", "cut.bin", "Download error: error sending request", "link"},
      {"stalled", stalled.url("/repo"), "stalled.bin", slow, ""},
      {"trickled", trickling.url("/repo"), "trickled.bin", slow, ""},
      {"never answered", silent.url("/repo"), "silent.bin", slow, ""},
      {"stopped", stoppable.url("/repo"), "stopped.bin", "Download stopped: the program is ending", "", true},
      {"not found after a stale partial", "", "absent.bin", "Download failed with status 404 Not Found", "stale"},
      {"installed through a planted link", "", "chunked.bin", "", "link"},
      {"installed over a stale partial", "", "moved.bin", "", "stale"},
  };
  fs::create_directories(models());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::write_text_file(victim, "the victim's own text");
    const fs::path partial = models() / (c.name + ".partial");
    if (c.plant == "link") fs::create_symlink(victim, partial);
    if (c.plant == "stale") testing::write_text_file(partial, std::string(100000, 's'));
    std::optional<testing::ScopedEnv> base;
    if (!c.base.empty()) base.emplace("ZEMTI_MODEL_BASE_URL", c.base);
    std::stop_source stop;
    std::thread stopper;
    if (c.stop) {
      stopper = std::thread([&] {
        if (stoppable.wait_requests(1, 30s)) std::this_thread::sleep_for(300ms);
        stop.request_stop();
      });
    }
    const auto started = std::chrono::steady_clock::now();
    auto st = download_default_model(*app.app, c.name, default_local_model(), stop.get_token(), floor);
    const auto took = std::chrono::steady_clock::now() - started;
    if (stopper.joinable()) stopper.join();
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(testing::read_text_file(models() / c.name), repo.payload);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().starts_with(c.error)) << st.error();
      EXPECT_FALSE(fs::exists(models() / c.name));
      EXPECT_LT(took, 30s);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial))) << "the .partial is gone";
    EXPECT_EQ(testing::read_text_file(victim), "the victim's own text");
  }
}

// A ".partial" that a download holds (here: locked as a download in another
// process locks it) is neither removed nor written; the start-up sweep
// removes every other one, links included, and nothing else.
TEST_F(Download, APartialFileInUseIsLeftAndStaleOnesAreSweptAtStart) {
  fs::create_directories(models());
  const fs::path held = models() / "held2.bin.partial";
  testing::write_text_file(held, "another process is writing this");
  int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  auto st = download_default_model(*app.app, "held2.bin", default_local_model());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "A download of held2.bin is already running");
  EXPECT_EQ(repo.hits.load(), 0);
  EXPECT_EQ(testing::read_text_file(held), "another process is writing this");

  testing::write_text_file(models() / "left.bin.partial", "killed mid-way");
  fs::create_symlink(app.dir.path() / "nowhere", models() / "link.bin.partial");
  testing::write_text_file(models() / "kept.bin", "a model");
  testing::LogCapture logs;
  EXPECT_EQ(remove_stale_partial_downloads(models()), 2);
  EXPECT_TRUE(fs::exists(held));
  EXPECT_FALSE(fs::exists(models() / "left.bin.partial"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(models() / "link.bin.partial")));
  EXPECT_TRUE(fs::exists(models() / "kept.bin"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Removed a partial download left by an earlier run: " +
                                                  (models() / "left.bin.partial").string()));
  ::close(fd);
  closer.fd = -1;
  EXPECT_EQ(remove_stale_partial_downloads(models()), 1);
  EXPECT_FALSE(fs::exists(held));
}

// Waits until `done` holds, at most 30 s.
bool wait_until(const std::function<bool()>& done) {
  return testing::eventually(done, std::chrono::seconds(30), std::chrono::milliseconds(2));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A download makes the data folder, its models folder and the ".partial"
// this user's alone.
TEST_F(Download, FoldersAndThePartialFileAreTheUsersAlone) {
  ASSERT_FALSE(fs::exists(app.dir / "data"));
  auto running = std::async(std::launch::async,
                            [&] { return download_default_model(*app.app, "held.bin", default_local_model()); });
  repo.wait_until_entered();
  const fs::path partial = models() / "held.bin.partial";
  ASSERT_TRUE(wait_until([&] { return fs::exists(partial); }));
  EXPECT_EQ(mode_of(app.dir / "data"), 0700u);
  EXPECT_EQ(mode_of(models()), 0700u);
  EXPECT_EQ(mode_of(partial), 0600u);
  repo.release();
  ASSERT_TRUE(running.get().ok());
}

// A process of another user (nobody) that opened `path` (while the folder
// still let it) and holds a lock on it.
class ForeignHolder {
 public:
  explicit ForeignHolder(const fs::path& path) {
    int ready[2], quit[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(quit, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(quit[1]);
      const int fd = ::open(path.c_str(), O_RDONLY);
      const char ok = fd >= 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 && ::flock(fd, LOCK_EX) == 0;
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(quit[0], &c, 1);  // until the test lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(quit[0]);
    char ok = 0;
    held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok;
    ::close(ready[0]);
    quit_ = quit[1];
  }
  ~ForeignHolder() {
    ::close(quit_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int quit_ = -1;
  bool held_ = false;
};

// A lock that another user's process holds on a ".partial" (one it owns, or
// one of ours readable by others, as earlier versions made them) is no
// download of ours: the file is replaced by a download and removed at start.
TEST_F(Download, APartialFileThatAnotherUsersProcessHoldsBlocksNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  struct Case {
    const char* label;
    bool theirs;  // owned by the other user
    bool at_start;
  };
  const Case cases[] = {
      {"their file, then a download", true, false},
      {"our readable file, then a download", false, false},
      {"their file, at start", true, true},
      {"our readable file, at start", false, true},
  };
  fs::create_directories(models());
  const fs::path partial = models() / "fast.bin.partial";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::write_text_file(partial, "held by another user");
    ASSERT_EQ(::chmod(partial.c_str(), 0644), 0);
    if (c.theirs) {
      ASSERT_EQ(::chown(partial.c_str(), 65534, 65534), 0);
    }
    ForeignHolder holder(partial);
    ASSERT_TRUE(holder.held());
    testing::LogCapture logs;
    if (c.at_start) {
      EXPECT_EQ(remove_stale_partial_downloads(models()), 1);
    } else {
      auto st = download_default_model(*app.app, "fast.bin", default_local_model());
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(testing::read_text_file(models() / "fast.bin"), repo.payload);
      EXPECT_EQ(mode_of(models() / "fast.bin"), 0600u);
    }
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(logs.contains(
        log::Level::Warn, partial.string() + " is held by a process that is not one of our downloads; removing it"));
    fs::remove(models() / "fast.bin");
  }
}

// Sweeps from elsewhere (another instance's start) running all the time
// never take a running download's ".partial", not even in the moment between
// its creation and its lock.
TEST_F(Download, SweepsElsewhereNeverBreakADownload) {
  fs::create_directories(models());
  std::atomic<bool> done{false};
  std::atomic<int> sweeps{0};
  std::thread sweeper([&] {
    while (!done) {
      remove_stale_partial_downloads(models());
      ++sweeps;
    }
  });
  int failures = 0;
  for (int i = 0; i < 40; ++i) {
    auto st = download_default_model(*app.app, "fast.bin", default_local_model());
    if (!st.ok()) {
      ADD_FAILURE() << "download " << i << ": " << st.error();
      if (++failures > 3) break;
    }
    EXPECT_EQ(testing::read_text_file(models() / "fast.bin"), repo.payload);
    fs::remove(models() / "fast.bin");
  }
  done = true;
  sweeper.join();
  EXPECT_GT(sweeps.load(), 40);
}

// A sweep elsewhere that comes between a new ".partial"'s creation and its
// lock takes the file for a left-over; the file then is not the download's,
// and the next one made is.
TEST_F(ModelFiles, APartialFileCountsOnlyOnceLockedUnderItsName) {
  fs::create_directories(models());
  const fs::path partial = models() / "gap.bin.partial";
  int swept = -1;
  EXPECT_EQ(detail::create_locked_partial(partial, [&] { swept = remove_stale_partial_downloads(models()); }), -ESTALE);
  EXPECT_EQ(swept, 1);
  EXPECT_FALSE(fs::exists(partial));
  const int fd = detail::create_locked_partial(partial);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(detail::create_locked_partial(partial), -EEXIST);
  EXPECT_EQ(remove_stale_partial_downloads(models()), 0) << "locked: a running download";
  EXPECT_TRUE(fs::exists(partial));
  ::close(fd);
}

// A ".partial" that another program removes or replaces during the download
// is never installed, and a file that took its name is left alone.
TEST_F(Download, APartialFileRemovedOrReplacedMidwayIsNotInstalled) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    const fs::path partial = models() / "swapped.bin.partial";
    repo.midway = [&](size_t sent) {
      // Once the first half is written, so that the download made and locked its file.
      (void)wait_until([&] {
        std::error_code ec;
        return fs::file_size(partial, ec) >= sent && !ec;
      });
      fs::remove(partial);
      if (replace) testing::write_text_file(partial, repo.payload);
    };
    auto st = download_default_model(*app.app, "swapped.bin", default_local_model());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Download error: the partial file was removed or replaced by another program");
    EXPECT_FALSE(fs::exists(models() / "swapped.bin"));
    EXPECT_EQ(fs::exists(partial), replace);
    fs::remove(partial);
  }
}

// A server that answers with raw bytes, so that a reply can hold what an HTTP
// library would refuse to send (a bare CR inside a header).
class RawServer {
 public:
  explicit RawServer(std::function<std::string(const std::string& path)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const auto start = request.find(' ') + 1;
      const std::string reply = answer_(request.substr(start, request.find(' ', start) - start));
      for (std::size_t done = 0; done < reply.size();) {
        ssize_t n = ::send(c, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Every hop of a model download is checked before it is requested, the way
// the updater's are, and a Location is read the way libcurl reads it; whatever
// arrives is installed only when it is a model file.
TEST_F(ModelFiles, RedirectsAreCheckedHopByHopAndOnlyModelsAreInstalled) {
  const std::string model = testing::read_text_file(*testing::whisper_test_file("for-tests-ggml-tiny.en.bin"));
  std::atomic<int> final_hits{0};
  int port = 0;
  RawServer server([&](const std::string& path) -> std::string {
    auto moved = [](const std::string& to) {
      return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    auto ok = [](const std::string& body) {
      return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    if (path == "/repo/cr.bin") return moved("/files/model.bin\rX-Injected: 1");
    if (path == "/repo/plain.bin") return moved("http://0.0.0.0:" + std::to_string(port) + "/files/model.bin");
    if (path == "/repo/space.bin") return moved("/files/with space.bin");
    if (path == "/repo/json.bin") return moved("/files/answer.json");
    if (path == "/files/with%20space.bin" || path == "/files/model.bin") {
      ++final_hits;
      return ok(model);
    }
    if (path == "/files/answer.json")
      return ok(R"({"error":"rate limited","detail":")" + std::string(160, 'x') + "\"}");
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  port = server.port();
  testing::ScopedEnv base{"ZEMTI_MODEL_BASE_URL", server.url("/repo")};
  struct Case {
    const char* name;
    const char* error;  // empty: installed
  };
  const Case cases[] = {
      {"cr.bin", "redirect to an invalid URL \"/files/model.bin\\rX-Injected: 1\""},
      {"plain.bin", "refused: model downloads follow only https, and plain http to a loopback address"},
      {"json.bin", "Download error: the downloaded file is not a model file (not a whisper.cpp model file"},
      {"space.bin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    final_hits = 0;
    auto st = download_default_model(*app.app, c.name, default_local_model());
    if (*c.error == 0) {
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(testing::read_text_file(models() / c.name), model);
      EXPECT_EQ(final_hits.load(), 1);
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    EXPECT_EQ(st.error().find('\r'), std::string::npos) << "control characters are shown escaped";
    EXPECT_EQ(final_hits.load(), 0) << "a refused hop is never requested";
    EXPECT_FALSE(fs::exists(models() / c.name));
    EXPECT_FALSE(fs::exists(models() / (std::string(c.name) + ".partial")));
  }
}

// Outside text in the download's log lines is quoted: cut, control characters escaped.
TEST_F(ModelFiles, DownloadLogLinesStayWithinTheirBound) {
  testing::ScopedEnv base{"ZEMTI_MODEL_BASE_URL", "http://127.0.0.1:9/" + std::string(100 * 1024, 'b')};
  testing::LogCapture logs;
  (void)download_default_model(*app.app, "new\nline\x1b[31m.bin", default_local_model());
  ASSERT_FALSE(logs.records().empty());
  for (const auto& r : logs.records()) {
    EXPECT_LT(r.message.size(), 1024u) << r.message.substr(0, 200);
    EXPECT_EQ(r.message.find_first_of("\n\x1b"), std::string::npos) << r.message.substr(0, 200);
  }
  bool announced = false;
  for (const auto& r : logs.records()) {
    announced = announced || r.message.starts_with(R"(Downloading new\nline\x1b[31m.bin from http://127.0.0.1:9/bbb)");
  }
  EXPECT_TRUE(announced);
}

}  // namespace
}  // namespace zemti
