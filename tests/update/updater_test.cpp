#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/cell.hpp"
#include "common/json.hpp"
#include "common/temp_files.hpp"
#include "support/loopback_server.hpp"
#include "support/minisign_tool.hpp"
#include "support/test_support.hpp"
#include "support/update_probe_stamp.hpp"
#include "update/updater.hpp"

// environ is passed to posix_spawn so the probe inherits this process's environment.
extern char** environ;

namespace zemti {
namespace {

namespace fs = std::filesystem;
using testing::base64_of;
using testing::MinisignKeyPair;
using testing::read_text_file;
using testing::write_text_file;

// Sorted names, so a listing compares exactly against a vector; a leftover temporary file shows up
// as a second entry.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A value the test sets while the server's threads read it: each request
// works on a copy taken once, so a body being sent is never the one the test
// is replacing for its next case.
template <class T>
struct Served : Cell<std::shared_ptr<const T>> {
  // With no value given, T is default-constructed, so an unset package is served as an empty
  // string.
  Served(T value = {}) : Cell<std::shared_ptr<const T>>(std::make_shared<const T>(std::move(value))) {}
  Served& operator=(T value) {
    this->replace(std::make_shared<const T>(std::move(value)));
    return *this;
  }
  // Handlers call this once per request and use that pointer throughout, including inside content
  // providers that run after the handler returns.
  std::shared_ptr<const T> get() const { return this->read(); }
};

// A loopback update server: the manifest at /update.json, the package at
// /pkg, served the way the fields below say.
class UpdateServer : public ::testing::Test {
 protected:
  // Selects how /pkg answers; tests switch it between cases through the atomic serve field.
  enum class Serve { Whole, Truncated, ShortChunked, LongerThanAnnounced, RedirectLoop, NotFound, Redirect, Stall };

  void SetUp() override {
    auto& s = server.server();
    s.Get("/update.json", [this](const httplib::Request&, httplib::Response& res) {
      // Counted so a test can show that a refused setting sent no request at all.
      ++manifest_requests;
      res.status = manifest_status;
      res.set_content(*manifest.get(), "application/json");
    });
    s.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      // Taken once and captured by value in the providers, so replacing the package mid-response
      // does not free the bytes being sent.
      auto package = this->package.get();
      switch (serve.load()) {
        case Serve::Whole: res.set_content(*package, "application/octet-stream"); break;
        case Serve::Truncated:  // announces the whole length, sends half, hangs up
          res.set_content_provider(package->size(), "application/octet-stream",
                                   [package](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     // Returning false after writing half ends the response, so
                                     // the client gets fewer bytes than the announced length.
                                     sink.write(package->data(), package->size() / 2);
                                     return false;
                                   });
          break;
        case Serve::ShortChunked:  // no length; a cleanly ended body that lacks its end
          res.set_chunked_content_provider("application/octet-stream", [package](std::size_t, httplib::DataSink& sink) {
            // Writes all but 10 bytes and then ends the chunked body normally, so the transfer
            // looks complete and only the signature check can catch the loss.
            sink.write(package->data(), package->size() - 10);
            sink.done();
            return true;
          });
          break;
        case Serve::LongerThanAnnounced:
          // Announces 10 bytes fewer than the first call writes.
          res.set_content_provider(package->size() - 10, "application/octet-stream",
                                   [package](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) sink.write(package->data(), package->size());
                                     return true;
                                   });
          break;
        // Redirects /pkg to itself, so a client that follows redirects never reaches a body.
        case Serve::RedirectLoop: res.set_redirect("/pkg", 302); break;
        case Serve::NotFound: res.status = 404; break;
        case Serve::Redirect: res.set_redirect(*redirect_to.get(), 302); break;
        case Serve::Stall:  // sends half, then waits until the test ends
          res.set_content_provider(package->size(), "application/octet-stream",
                                   [this, package](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) sink.write(package->data(), package->size() / 2);
                                     // Waits at most 200 × 25 ms, about five seconds, unless
                                     // stop_stalling is set, so this server thread cannot hang
                                     // long after the test.
                                     for (int i = 0; i < 200 && !stop_stalling; ++i) {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(25));
                                     }
                                     return false;
                                   });
          break;
      }
    });
    // A manifest endpoint that only ever redirects, so the redirect rules can be tested on the
    // check request.
    s.Get("/moved/update.json",
          [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(*redirect_to.get(), 302); });
    s.Get("/pkg-moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(*package.get(), "application/octet-stream");
    });
    server.start();
    // Every test starts with a small shell script as the executable, so an untouched install is
    // recognised by its exact bytes.
    write_text_file(exe(), kOldExecutable);
  }

  fs::path exe() const { return dir / "app" / "zemti"; }
  fs::path app_dir() const { return dir / "app"; }

  // Signs `bytes` as the package and publishes `version` for it.
  void publish(const std::string& version, const std::string& bytes, const MinisignKeyPair& signer,
               bool legacy = false) {
    package = bytes;
    // The tool signs files, so the bytes go to dir/pkg, outside the app directory whose listing
    // the tests check.
    write_text_file(dir / "pkg", bytes);
    // The manifest names a package only for kUpdatePlatform, with its URL on this server and the
    // signature file's text base64-encoded.
    json m = {{"version", version},
              {"notes", "Faster and better"},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"platforms",
               {{kUpdatePlatform,
                 {{"url", server.url("/pkg")}, {"signature", base64_of(signer.sign(dir / "pkg", legacy))}}}}}};
    manifest = m.dump();
  }

  // Config for installed version 0.1.13 that trusts the setting of keys; tests change single
  // fields of a copy.
  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoint = server.url("/update.json");
    c.public_key = keys.setting();
    c.executable = exe();
    c.current_version = "0.1.13";
    return c;
  }
  // A new Updater for each use, so an update found in one case cannot carry into the next.
  Updater updater() const { return Updater(config(), HttpClient(shared_client_config())); }

  static constexpr const char* kOldExecutable = "#!/bin/sh\necho old\n";
  testing::TempDir dir;
  MinisignKeyPair keys;
  testing::LoopbackServer server;
  // Starts as an empty JSON object until a test publishes a manifest.
  Served<std::string> manifest{"{}"};
  std::atomic<int> manifest_status{200};
  Served<std::string> package;
  std::atomic<Serve> serve{Serve::Whole};
  Served<std::string> redirect_to;  // where Serve::Redirect and /moved/update.json send the client
  std::atomic<int> manifest_requests{0};
  std::atomic<bool> stop_stalling{false};
};

// Each case sets the manifest body and status and runs a new check; the first character of result
// decides which outcome is expected.
TEST_F(UpdateServer, CheckAnswersAnUpdateOnlyForAValidGreaterVersion) {
  // Any well-formed signature text serves here, since these cases only call check.
  const std::string sig = base64_of(keys.sign(dir / "app" / "zemti"));
  auto manifest_of = [&](const std::string& version, json platforms = nullptr) {
    if (platforms.is_null()) platforms = {{kUpdatePlatform, {{"url", server.url("/pkg")}, {"signature", sig}}}};
    return json{{"version", version}, {"platforms", platforms}}.dump();
  };
  // 100 opening brackets followed by 100 closing ones: valid JSON, but nested deeper than the
  // manifest parser accepts.
  std::string deep(100, '[');
  deep += std::string(100, ']');
  struct Case {
    std::string body;
    int status;
    const char* result;  // an update's version, "" for none, else part of the error
  };
  // Versions equal to 0.1.13 in precedence, including one with build metadata, and lower versions,
  // including a pre-release of 0.1.13, give no update.
  const Case cases[] = {
      {manifest_of("0.1.14"), 200, "0.1.14"},
      {manifest_of("0.2.0-rc.1"), 200, "0.2.0-rc.1"},
      {manifest_of("0.1.13"), 200, ""},
      {manifest_of("0.1.13+build.7"), 200, ""},
      {manifest_of("0.1.13-rc.2"), 200, ""},
      {manifest_of("0.1.12"), 200, ""},
      {manifest_of("0.0.99", json::object()), 200, ""},  // not newer: its platforms do not matter
      {"", 204, ""},
      {"<html>not json</html>", 200, "not valid JSON"},
      {"{\"version\": \"0.2.0\"", 200, "not valid JSON"},
      {"[1, 2]", 200, "not a JSON object"},
      {deep, 200, "nested too deeply"},
      {std::string(kMaxManifestBytes + 1, ' '), 200, "larger than"},
      {"{\"notes\": \"x\"}", 200, "has no version"},
      {json{{"version", 14}}.dump(), 200, "has no version"},
      {manifest_of("0.2"), 200, "\"0.2\" is not a valid semantic version"},
      {manifest_of("v0.2.0"), 200, "not a valid semantic version"},
      {manifest_of("0.2.0", json::object()), 200, "no package for linux-"},
      {manifest_of("0.2.0", json{{"windows-x86_64", {{"url", "https://x/y"}, {"signature", sig}}}}), 200,
       "no package for linux-"},
      {json{{"version", "0.2.0"}}.dump(), 200, "has no platforms"},
      {manifest_of("0.2.0", json{{kUpdatePlatform, {{"url", server.url("/pkg")}}}}), 200,
       "needs a url and a signature"},
      {manifest_of("0.2.0", json{{kUpdatePlatform, {{"url", "http://example.com/pkg"}, {"signature", sig}}}}), 200,
       "must be https"},
      {json{{"version", "0.2.0"}, {"notes", 5}, {"platforms", json::object()}}.dump(), 200, "\"notes\" is not a text"},
      {"", 500, "The update server answered 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    manifest = c.body;
    manifest_status = c.status;
    auto u = updater();
    auto r = u.check();
    const std::string want = c.result;
    SCOPED_TRACE(c.body.substr(0, 120));
    // An empty result means no update: the check is ok with no value, which serialises as null.
    if (want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_FALSE(r->has_value());
      EXPECT_EQ(update_info_json(*r), "null");
    } else if (std::isdigit(static_cast<unsigned char>(want[0]))) {
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->version, want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(want), std::string::npos) << r.error();
    }
  }
}

// Bad keys and bad endpoints must fail check before the server sees any request, as
// manifest_requests shows at the end.
TEST_F(UpdateServer, BadSettingsRefuseEveryUpdateBeforeAnyRequest) {
  publish("0.2.0", "new", keys);
  const std::string setting = keys.setting();
  // Bad keys are: empty, the tool's setting cut to 151 characters, 152 non-base64 characters, and
  // base64 of 113 arbitrary bytes.
  const std::string bad_keys[] = {"", setting.substr(0, 151), std::string(152, '*'), base64_of(std::string(113, 'k'))};
  for (const auto& key : bad_keys) {
    auto c = config();
    c.public_key = key;
    Updater u(c, HttpClient(shared_client_config()));
    auto r = u.check();
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_NE(r.error().find("public key is not valid"), std::string::npos) << r.error();
  }
  // Bad endpoints are: the wrong file names, plain http off loopback, another scheme, and text
  // that is no URL. server.url itself gives loopback http, which passes when the path ends in
  // /update.json.
  const std::string bad_endpoints[] = {server.url("/other.json"), server.url("/update.json.bak"),
                                       "http://example.com/update.json", "ftp://127.0.0.1/update.json", "not a url"};
  for (const auto& endpoint : bad_endpoints) {
    auto c = config();
    c.endpoint = endpoint;
    Updater u(c, HttpClient(shared_client_config()));
    auto r = u.check();
    ASSERT_FALSE(r.ok()) << endpoint;
    EXPECT_NE(r.error().find("must be an https URL ending in \"/update.json\""), std::string::npos) << r.error();
  }
  EXPECT_EQ(manifest_requests.load(), 0);
}

// The manifest flag applies the manifest rule, which also demands a path ending in /update.json;
// package URLs need only https, or plain http to loopback.
TEST(UpdateUrls, HttpsEverywhereAndPlainHttpOnlyForLoopback) {
  struct Case {
    const char* url;
    bool manifest;
    bool ok;
  };
  const Case cases[] = {
      {"https://updates.example.com/zemti/update.json", true, true},
      {"https://updates.example.com/update.json?channel=stable", true, true},
      {"http://127.0.0.1:8080/update.json", true, true},
      {"http://127.3.4.5/update.json", true, true},
      {"http://localhost:1/update.json", true, true},
      {"http://[::1]:9/update.json", true, true},
      {"https://updates.example.com/update.json/", true, false},
      {"https://updates.example.com/latest.json", true, false},
      {"http://updates.example.com/update.json", true, false},
      {"http://127.0.0.1.example.com/update.json", true, false},
      {"http://10.0.0.1/update.json", true, false},
      {"file:///tmp/update.json", true, false},
      {"", true, false},
      {"https://cdn.example.com/zemti-0.2.0", false, true},
      {"http://127.0.0.1:5/pkg", false, true},
      {"http://cdn.example.com/zemti-0.2.0", false, false},
      {"ftp://cdn.example.com/zemti-0.2.0", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_update_url(c.url, c.manifest).ok(), c.ok) << c.url;
}

TEST(UpdateUrls, EnvironmentReplacesTheBuiltInEndpoint) {
  // With kUpdateUrlVar set, the endpoint comes from the environment while the version stays the
  // built-in one.
  testing::ScopedEnv env(kUpdateUrlVar, "http://127.0.0.1:1/update.json");
  EXPECT_EQ(build_updater_config("/x/zemti").endpoint, "http://127.0.0.1:1/update.json");
  EXPECT_EQ(build_updater_config("/x/zemti").current_version, "0.1.13");
}

// Each case must fail install and leave both the old executable bytes and a one-entry directory.
TEST_F(UpdateServer, BadPackagesLeaveTheExecutableAndNoTemporaryFile) {
  MinisignKeyPair stranger;
  const std::string bytes(300000, 'n');
  struct Case {
    const char* what;
    Serve serve;
    const MinisignKeyPair* signer;
    bool sign_other_bytes;
    const char* error;
  };
  // Truncated and redirect-loop fail in the transfer, while the short chunked body arrives cleanly
  // and only the signature catches it. The larger-than-announced case accepts any error text,
  // since an empty fragment always matches.
  const Case cases[] = {
      {"signature of other bytes", Serve::Whole, &keys, true, "signature does not verify"},
      {"signed by another key", Serve::Whole, &stranger, false, "signed with another key"},
      {"truncated", Serve::Truncated, &keys, false, "download failed"},
      {"short without a length", Serve::ShortChunked, &keys, false, "signature does not verify"},
      {"larger than announced", Serve::LongerThanAnnounced, &keys, false, ""},
      {"redirect loop", Serve::RedirectLoop, &keys, false, "download failed"},
      {"not found", Serve::NotFound, &keys, false, "404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With sign_other_bytes, the signature covers the bytes plus one character while the server
    // still sends the bytes alone.
    publish("0.2.0", c.sign_other_bytes ? bytes + "!" : bytes, *c.signer);
    package = bytes;
    serve = c.serve;
    auto u = updater();
    auto found = u.check();
    // check must succeed in every case: the manifest is valid and only the package is bad.
    ASSERT_TRUE(found.ok() && found->has_value()) << (found.ok() ? "no update" : found.error());
    auto r = u.download_and_install([](const UpdateEvent&) {});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(read_text_file(exe()), kOldExecutable);
    EXPECT_EQ(listing(app_dir()), std::vector<std::string>{"zemti"});
  }

  // A trusted comment that is not the signer's is refused before downloading.
  publish("0.2.0", bytes, keys);
  // Rebuilds the manifest around a signature whose trusted comment has 5 characters replaced,
  // keeping the URL and the package.
  auto m = json::parse(*manifest.get());
  auto& sig_field = m["platforms"][kUpdatePlatform]["signature"];
  std::string sig = keys.sign(dir / "pkg");
  sig.replace(sig.find("zemti test package"), 5, "other");
  sig_field = base64_of(sig);
  manifest = m.dump();
  auto u = updater();
  ASSERT_TRUE(u.check().ok());
  int events = 0;
  auto r = u.download_and_install([&](const UpdateEvent&) { ++events; });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("trusted comment does not verify"), std::string::npos) << r.error();
  // No event at all shows the refusal happened before the download started.
  EXPECT_EQ(events, 0);
  EXPECT_EQ(listing(app_dir()), std::vector<std::string>{"zemti"});
}

// Every hop of both requests is held to the rule of the URLs themselves:
// https, or plain http to a loopback address; a refused hop is never contacted.
TEST_F(UpdateServer, RedirectsToPlainHttpOffLoopbackAreRefusedBeforeConnecting) {
  const std::string bytes(300000, 'r');
  publish("0.2.0", bytes, keys);
  struct Case {
    std::string to;
    const char* error;
  };
  // The manifest check must report the refusal inside its own failure message; the install must
  // fail before any progress event and must write nothing.
  const Case cases[] = {
      {"http://192.0.2.2/pkg", "redirect to \"http://192.0.2.2/pkg\" refused: the updater follows only https"},
      {"http://example.invalid/pkg", "redirect to \"http://example.invalid/pkg\" refused"},
      {"file:///etc/passwd", "only http and https are followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    redirect_to = c.to;

    // The manifest.
    auto cfg = config();
    // This endpoint answers only with a redirect to the case's target, so check fails on that hop.
    cfg.endpoint = server.url("/moved/update.json");
    Updater moved(cfg, HttpClient(shared_client_config()));
    auto checked = moved.check();
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().find("Could not check for updates"), std::string::npos) << checked.error();
    EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();

    // The package: nothing is written beside the executable.
    serve = Serve::Redirect;
    // The normal manifest is checked first, so that /pkg is the request that redirects to the
    // refused target.
    auto u = updater();
    auto found = u.check();
    ASSERT_TRUE(found.ok() && found->has_value()) << (found.ok() ? "no update" : found.error());
    int events = 0;
    auto r = u.download_and_install([&](const UpdateEvent&) { ++events; });
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("The update download failed"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(events, 0);
    EXPECT_EQ(read_text_file(exe()), kOldExecutable);
    EXPECT_EQ(listing(app_dir()), std::vector<std::string>{"zemti"});
  }

  // A redirect that stays on loopback is followed.
  redirect_to = server.url("/pkg-moved");
  auto u = updater();
  ASSERT_TRUE(u.check().ok());
  // Installing with an empty callback must succeed and leave the new bytes, which shows the
  // loopback redirect was followed to /pkg-moved.
  auto r = u.download_and_install({});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_text_file(exe()), bytes);
}

// A process ended by a termination signal during the download removes the
// package file it was writing beside the executable.
TEST_F(UpdateServer, TerminationDuringTheDownloadLeavesNoTemporaryFile) {
  // The stalled download keeps the child inside download_and_install long enough for the signal to
  // arrive.
  publish("0.2.0", std::string(300000, 'p'), keys);
  serve = Serve::Stall;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // A forked child runs the updater, so the signal ends a whole process as it would end the
    // application.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Installs the signal cleanup in the child only.
      testing::remove_temp_files_on_signals();
      auto u = updater();
      auto found = u.check();
      // Exit codes 3 and 4 mark a failed check or an install that returned; the test expects
      // neither, only death by the signal.
      if (!found.ok() || !found->has_value()) ::_exit(3);
      (void)u.download_and_install({});
      ::_exit(4);
    }
    // Waits until the package file exists, then ends the process.
    bool seen = false;
    // Polls for up to 400 × 10 ms until a second entry appears in the app directory, the package
    // file being written.
    for (int i = 0; i < 400 && !seen; ++i) {
      seen = listing(app_dir()).size() == 2;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << "the download never started";
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The status must show the child ended by that same signal rather than by an exit.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_EQ(listing(app_dir()), std::vector<std::string>{"zemti"});
    EXPECT_EQ(read_text_file(exe()), kOldExecutable);
  }
  // Releases the stalled provider so the server need not wait out its five seconds when it stops.
  stop_stalling = true;
}

// Before any check there is no update to install, and after a check that finds none, install still
// fails.
TEST_F(UpdateServer, InstallNeedsAFoundUpdate) {
  manifest = json{{"version", "0.1.13"}, {"platforms", json::object()}}.dump();
  auto u = updater();
  auto none = u.download_and_install({});
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("check for updates first"), std::string::npos);
  ASSERT_TRUE(u.check().ok());
  EXPECT_FALSE(u.download_and_install({}).ok());
  EXPECT_EQ(read_text_file(exe()), kOldExecutable);
}

TEST(UpdateJson, PayloadsForThePages) {
  // Started carries contentLength, or null when the length is unknown; Progress carries
  // chunkLength; Finished has no data; update info leaves out url and signature.
  EXPECT_EQ(update_event_json({UpdateEvent::Kind::Started, 1234, 0}),
            R"({"event":"Started","data":{"contentLength":1234}})");
  EXPECT_EQ(update_event_json({UpdateEvent::Kind::Started, std::nullopt, 0}),
            R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(update_event_json({UpdateEvent::Kind::Progress, std::nullopt, 65536}),
            R"({"event":"Progress","data":{"chunkLength":65536}})");
  EXPECT_EQ(update_event_json({UpdateEvent::Kind::Finished, std::nullopt, 0}), R"({"event":"Finished"})");
  EXPECT_EQ(update_info_json(UpdateInfo{"0.2.0", "Notes", std::nullopt, "https://x/y", "sig"}),
            R"({"version":"0.2.0","notes":"Notes","pub_date":null})");
}

// The whole road: a running copy of the probe program is replaced by a newer
// build of itself, and relaunching it starts the new one.
TEST_F(UpdateServer, InstallReplacesTheRunningExecutableAndTheRelaunchStartsTheNewOne) {
  // ZEMTI_UPDATE_PROBE is the built probe, whose stamp reads 0.1.13; with_probe_version edits the
  // stamp to make the new build.
  const std::string old_build = read_text_file(ZEMTI_UPDATE_PROBE);
  ASSERT_EQ(testing::probe_version(old_build), "0.1.13");
  const std::string new_build = testing::with_probe_version(old_build, "0.1.14");
  ASSERT_EQ(testing::probe_version(new_build), "0.1.14");
  write_text_file(exe(), old_build);
  // The executable bits let the probe be spawned, and the install is later checked to keep them.
  fs::permissions(exe(), fs::perms(0755));

  // Start the old build, with a pipe for its "relaunch" line.
  const fs::path log = dir / "probe.log";
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's read end becomes the child's standard input and its write end is closed in the
  // child, so closing that end here later gives the child end of file.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  std::string exe_path = exe().string(), log_path = log.string();
  char* argv[] = {exe_path.data(), log_path.data(), nullptr};
  pid_t old_pid = 0;
  ASSERT_EQ(posix_spawn(&old_pid, exe_path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent keeps only the write end.
  close(in[0]);
  auto log_lines = [&] {
    std::vector<std::string> lines;
    std::istringstream ss(read_text_file(log));
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
  };
  auto wait_for_lines = [&](std::size_t n) {
    // Waits up to 2000 × 10 ms for the log to reach n lines.
    for (int i = 0; i < 2000 && log_lines().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log_lines();
  };
  // The first line shows the old build ran and recorded its own pid.
  ASSERT_EQ(wait_for_lines(1), std::vector<std::string>{"0.1.13 " + std::to_string(old_pid)});

  publish("0.1.14", new_build, keys);
  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(update_info_json(*found),
            R"({"version":"0.1.14","notes":"Faster and better","pub_date":"2026-12-01T10:00:00Z"})");

  std::vector<UpdateEvent> events;
  auto installed = u.download_and_install([&](const UpdateEvent& e) { events.push_back(e); });
  ASSERT_TRUE(installed.ok()) << installed.error();
  // At least Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, UpdateEvent::Kind::Started);
  EXPECT_EQ(events.front().content_length, new_build.size());
  EXPECT_EQ(events.back().kind, UpdateEvent::Kind::Finished);
  std::uint64_t progressed = 0;
  // Every event between the first and the last must be Progress, and their chunk lengths must add
  // up to the package size.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, UpdateEvent::Kind::Progress);
    progressed += events[i].chunk_length;
  }
  EXPECT_EQ(progressed, new_build.size());
  EXPECT_EQ(read_text_file(exe()), new_build);
  EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(listing(app_dir()), std::vector<std::string>{"zemti"});
  // A second install fails because the first one consumed the found update.
  EXPECT_FALSE(u.download_and_install({}).ok());  // the update is used up

  // The old process, still running, relaunches: the new build starts.
  ASSERT_EQ(write(in[1], "relaunch\n", 9), 9);
  close(in[1]);
  int status = 0;
  ASSERT_EQ(waitpid(old_pid, &status, 0), old_pid);
  // Exit status 0 means start_process succeeded in the old process.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto lines = wait_for_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("0.1.14 ")) << lines[1];
  // The second line must come from the new build in a different process, not from the old one.
  EXPECT_NE(lines[1], "0.1.14 " + std::to_string(old_pid));
}

}  // namespace
}  // namespace zemti
