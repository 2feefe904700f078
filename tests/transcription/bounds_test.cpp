/*
 * Points the cloud transcription client and the model download at a local server whose handlers
 * misbehave, and checks that each reply is cut off at its limit and reported with an exact error.
 * The Bounds fixture builds that server before the environment variables that name its URLs, plus
 * a test app for the download side.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/net_limits.hpp"
#include "mock_server.hpp"
#include "support/test_support.hpp"
#include "transcription/cloud.hpp"
#include "transcription/model.hpp"

namespace zemti {
namespace {

// Replies that a misbehaving server could send.
struct BadServer {
  testing::MockServer server{[](httplib::Server& s) {
    s.Post("/big-declared", [](const httplib::Request&, httplib::Response& res) {
      // Declares 1 GiB and keeps writing 64 KiB blocks whatever length is asked for, so only the
      // client's 8 MiB cap can end the reply.
      res.set_content_provider(1u << 30, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
        std::string block(65536, ' ');
        if (offset == 0) block[0] = '{';
        return sink.write(block.data(), block.size());
      });
    });
    s.Post("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      // The same body with no declared length; the producer gives up once past 64 MiB.
      res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
        if (offset > (64u << 20)) return false;  // the client stopped long before
        std::string block(65536, ' ');
        if (offset == 0) block[0] = '{';
        return sink.write(block.data(), block.size());
      });
    });
    s.Post("/brackets", [](const httplib::Request& req, httplib::Response& res) {
      // 4 MiB of '[' stays under the size cap and fails on depth; 32 MiB fails on size first, as
      // the ?big=1 case expects.
      res.set_content(std::string(req.has_param("big") ? 32u << 20 : 4u << 20, '['), "application/json");
    });
    s.Post("/error", [](const httplib::Request&, httplib::Response& res) {
      // A 500 whose body streams 256 MiB of 'e', far more than the error detail keeps.
      res.status = 500;
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= (256u << 20)) {
          sink.done();
          return true;
        }
        std::string block(65536, 'e');
        return sink.write(block.data(), block.size());
      });
    });
    s.Get("/repo/no-location.bin", [](const httplib::Request&, httplib::Response& res) {
      // Redirect statuses with no Location header, one with a body and one without.
      res.status = 302;
      res.set_content("moved, but nowhere", "text/plain");
    });
    s.Get("/repo/no-location-empty.bin", [](const httplib::Request&, httplib::Response& res) { res.status = 307; });
  }};
};

class Bounds : public ::testing::Test {
 protected:
  TranscriptionOutcome transcribe(const std::string& path) {
    // The URL override lasts only for this one call.
    testing::ScopedEnv url("ZEMTI_MOCK_GROQ_API_URL", bad.server.url(path));
    return transcribe_cloud(client, std::vector<float>(1600, 0.1f), "auto");
  }
  BadServer bad;
  testing::TestApp app;
  HttpClient client{shared_client_config()};
  testing::ScopedEnv key{"GROQ_API_KEY", "gsk_test"};
  // Declared after `bad`, so its server already runs when its URL is read here; members are built
  // in declaration order.
  testing::ScopedEnv base{"ZEMTI_MODEL_BASE_URL", bad.server.url("/repo")};
};

TEST_F(Bounds, CloudRepliesAreReadWithinTheirLimits) {
  // The error body is cut to kErrorBodyLimit bytes and followed by a fixed marker.
  const std::pair<const char*, std::string> cases[] = {
      {"/big-declared", "JSON parse: the reply is larger than 8 MiB"},
      {"/big-chunked", "JSON parse: the reply is larger than 8 MiB"},
      {"/brackets", "JSON parse: nesting deeper than 64 levels"},
      {"/brackets?big=1", "JSON parse: the reply is larger than 8 MiB"},
      {"/error", "Groq returned 500 Internal Server Error: " + std::string(kErrorBodyLimit, 'e') + "\xE2\x80\xA6"},
  };
  for (const auto& [path, detail] : cases) {
    auto out = transcribe(path);
    ASSERT_FALSE(out.ok()) << path;
    EXPECT_EQ(out.error().detail(), detail) << path;
  }
}

TEST_F(Bounds, RedirectWithoutLocationIsTheDownloadsAnswer) {
  const std::pair<const char*, const char*> cases[] = {
      {"no-location.bin", "Download failed with status 302 Found"},
      {"no-location-empty.bin", "Download failed with status 307 Temporary Redirect"},
  };
  for (const auto& [name, error] : cases) {
    // Each failed download must leave no .partial file and, checked after the loop, emit no app
    // events; the error names the status and its reason phrase.
    auto st = download_default_model(*app.app, name, name);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error(), error);
    EXPECT_FALSE(std::filesystem::exists(*app.app->data_dir() / "models" / (std::string(name) + ".partial")));
  }
  EXPECT_TRUE(app.events->events().empty());
}

}  // namespace
}  // namespace zemti
