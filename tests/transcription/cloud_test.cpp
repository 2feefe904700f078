/*
 * Tests the cloud transcription path: encode_wav's header and sample conversion, then
 * transcribe_cloud against SpeechApi, a local server that records each request with its multipart
 * parts and answers with a status and body the test sets between calls. Its `stall` flag holds a
 * handler until release(), to provoke a client time-out. Last comes the default endpoint when no
 * override is set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "app/core.hpp"
#include "mock_server.hpp"
#include "support/test_support.hpp"
#include "transcription/cloud.hpp"

namespace zemti {
namespace {

using Kind = TranscriptionError::Kind;

// Little-endian: byte at+3 is shifted in first, e.g. bytes 10 27 00 00 give 0x2710 = 10000.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}
// Little-endian signed 16 bits; bytes FF 7F give 32767.
std::int16_t i16_at(const std::string& s, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

TEST(Wav, HeaderForOneSecond) {
  // 16000 samples of 2 bytes are 32000 data bytes after a 44-byte header, 32044 in all; the RIFF
  // size counts all but the first 8 bytes (32036), and the byte rate is 16000 * 2 = 32000.
  std::string wav = encode_wav(std::vector<float>(16000, 0.0f));
  ASSERT_EQ(wav.size(), 32044u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), 32036u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u32_at(wav, 20), 1u | (1u << 16));  // PCM, mono
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  EXPECT_EQ(u32_at(wav, 32), 2u | (16u << 16));  // frame size, bits
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32_at(wav, 40), 32000u);
}

TEST(Wav, SampleConversion) {
  // The expectations fit scaling by 32767, cutting toward zero and clamping to ±32767, with NaN as
  // 0: 0.5 gives 16383.5, so 16383; 1e-4 gives 3.28, so 3; -1.0 gives -32767, never -32768.
  const std::pair<float, std::int16_t> cases[] = {
      {1.5f, 32767},       {-1.0f, -32767},   {0.99999f, 32766},   {std::nanf(""), 0},
      {-1.5f, -32767},     {0.5f, 16383},     {-0.5f, -16383},     {0.0f, 0},
      {-std::nanf(""), 0}, {INFINITY, 32767}, {-0.99999f, -32766}, {-INFINITY, -32767},
      {-0.0f, 0},          {1.0f, 32767},     {1e-4f, 3},          {-1e-4f, -3},
  };
  for (const auto& [in, out] : cases) {
    std::string wav = encode_wav({in});
    // 44 header bytes plus one 2-byte sample at offset 44.
    ASSERT_EQ(wav.size(), 46u);
    EXPECT_EQ(i16_at(wav, 44), out) << in;
  }
}

// The speech API: records each request and answers what the test scripted.
struct SpeechApi {
  struct Part {
    std::string name, filename, content_type, data;
  };
  struct Seen {
    std::string method, target, authorization, content_type, expect;
    std::vector<Part> parts;
  };
  int status = 200;
  std::string body = R"({"text":"hi"})";
  bool stall = false;

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<Seen> seen;

  testing::MockServer server{[this](httplib::Server& s) {
    s.Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      Seen r;
      r.method = req.method;
      r.target = req.target;
      r.authorization = req.get_header_value("Authorization");
      r.content_type = req.get_header_value("Content-Type");
      r.expect = req.get_header_value("Expect");
      // The first callback opens a new Part at each part header; the second appends content to the
      // latest part, so parts keep their order and split content joins up.
      reader(
          [&](const httplib::MultipartFormData& f) {
            r.parts.push_back({f.name, f.filename, f.content_type, {}});
            return true;
          },
          [&](const char* data, size_t n) {
            r.parts.back().data.append(data, n);
            return true;
          });
      {
        // The request is stored before any stall, so requests() sees it while the handler waits;
        // the wait ends on release() or after 30 s.
        std::unique_lock lock(mu);
        seen.push_back(r);
        if (stall) cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
  }};

  // Runs before the members are destroyed, so a stalled handler is let go before the server member
  // goes away.
  ~SpeechApi() { release(); }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::vector<Seen> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
};

class CloudEngine : public ::testing::Test {
 protected:
  TranscriptionOutcome run(std::vector<float> samples = std::vector<float>(1600, 0.25f), std::string lang = "auto") {
    return transcribe_cloud(*app.state().http_client, samples, lang);
  }
  testing::TestApp app;
  SpeechApi api;
  // Blanks on both sides check that the key is sent untrimmed; the URL's path and query must reach
  // the server unchanged.
  testing::ScopedEnv key{"GROQ_API_KEY", " gsk_secret "};
  testing::ScopedEnv url{"ZEMTI_MOCK_GROQ_API_URL", api.server.url("/custom/transcribe?x=1")};
};

TEST_F(CloudEngine, SendsTheFormAndReadsTheAnswer) {
  testing::LogCapture logs;
  api.body = R"({"text":"  Hello there.\n","language":"de","extra":1})";
  std::vector<float> samples(1600, 0.25f);
  auto out = run(samples);
  ASSERT_TRUE(out.ok()) << out.error().display();
  // The text comes back trimmed; the language is taken from the reply.
  EXPECT_EQ(out.value().text, "Hello there.");
  EXPECT_EQ(out.value().language, "de");

  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/custom/transcribe?x=1");
  // The key goes out untrimmed; the server's header parser drops trailing blanks.
  EXPECT_EQ(r.authorization, "Bearer  gsk_secret");
  EXPECT_EQ(r.content_type.rfind("multipart/form-data; boundary=", 0), 0u) << r.content_type;
  EXPECT_EQ(r.expect, "");
  ASSERT_EQ(r.parts.size(), 5u);
  const std::pair<std::string, std::string> fields[] = {
      {"model", "whisper-large-v3"},
      {"response_format", "json"},
      {"temperature", "0"},
      {"prompt", "Transcribe spoken audio accurately into clean English text."},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.parts[i].name, fields[i].first);
    EXPECT_EQ(r.parts[i].data, fields[i].second);
    EXPECT_EQ(r.parts[i].filename, "");
  }
  EXPECT_EQ(r.parts[4].name, "file");
  EXPECT_EQ(r.parts[4].filename, "audio.wav");
  EXPECT_EQ(r.parts[4].content_type, "audio/wav");
  EXPECT_EQ(r.parts[4].data, encode_wav(samples));

  auto msgs = logs.messages("zemti_lib::transcription::cloud");
  ASSERT_EQ(msgs.size(), 1u);
  // 15 is the length of the text before trimming: two blanks, the 12 characters of the sentence
  // and the newline.
  EXPECT_EQ(msgs[0].rfind("Cloud transcription complete: 15 chars in ", 0), 0u);
  for (const auto& rec : logs.records()) EXPECT_EQ(rec.message.find("gsk_secret"), std::string::npos);
}

TEST_F(CloudEngine, Answers) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string text;      // result text, or the exact error detail / its prefix
    std::string language;  // result language
    bool prefix = false;
  };
  // A blank text trims to empty; a missing or null language falls back to the requested "auto"; a
  // missing or non-string text is a parse error, matched by prefix only. Error details give the
  // status with its reason phrase, or the unknown-code marker for 599.
  const Case cases[] = {
      {200, R"({"text":" "})", true, "", "auto"},
      {200, R"({"text":"Hi","language":null})", true, "Hi", "auto"},
      {200, R"({"text":"Hi"})", true, "Hi", "auto"},
      {200, R"({"language":"en"})", false, "JSON parse: ", "", true},
      {200, "not json", false, "JSON parse: ", "", true},
      {200, R"({"text":7})", false, "JSON parse: ", "", true},
      {401, R"({"error":{"message":"Invalid API Key"}})", false,
       R"(Groq returned 401 Unauthorized: {"error":{"message":"Invalid API Key"}})", ""},
      {500, "oops", false, "Groq returned 500 Internal Server Error: oops", ""},
      {599, "", false, "Groq returned 599 <unknown status code>: ", ""},
      // Control characters of a body are shown escaped; its lines stay.
      {502, "bad\x1b[2J\rgate\r\nway\n", false, "Groq returned 502 Bad Gateway: bad\\x1b[2J\\rgate\r\nway\n", ""},
  };
  for (const auto& c : cases) {
    api.status = c.status;
    api.body = c.body;
    auto out = run();
    ASSERT_EQ(out.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(out.value().text, c.text) << c.body;
      EXPECT_EQ(out.value().language, c.language) << c.body;
    } else {
      EXPECT_EQ(out.error().kind(), Kind::CloudApi);
      if (c.prefix) {
        EXPECT_EQ(out.error().detail().rfind(c.text, 0), 0u) << out.error().detail();
      } else {
        EXPECT_EQ(out.error().detail(), c.text);
      }
    }
  }
}

TEST_F(CloudEngine, ChecksComeInOrderAndBadKeysNeverLeave) {
  {
    // A blank key fails although the audio is empty too, so the key check comes before the length
    // check.
    testing::ScopedEnv no_key("GROQ_API_KEY", "  ");
    auto out = run({});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().detail(), "GROQ_API_KEY missing");
  }
  // With a valid key the same empty audio gives AudioTooShort.
  auto empty = run({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), Kind::AudioTooShort);

  testing::LogCapture logs;
  // A key holding CR LF fails in the request step: no request reaches the server, nothing is
  // logged, and the detail does not echo the key.
  testing::ScopedEnv bad("GROQ_API_KEY", "gsk_a\r\nX-Injected: 1");
  auto out = run();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().detail().rfind("Request failed: ", 0), 0u);
  EXPECT_EQ(out.error().detail().find("gsk_a"), std::string::npos);
  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(CloudEngine, TransportFailuresAreRequestFailures) {
  {
    testing::ScopedEnv dead("ZEMTI_MOCK_GROQ_API_URL", "http://127.0.0.1:9/none");
    auto out = run();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().detail().rfind("Request failed: ", 0), 0u) << out.error().detail();
  }
  {
    testing::ScopedEnv empty("ZEMTI_MOCK_GROQ_API_URL", "");
    auto out = run();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().detail().rfind("Request failed: ", 0), 0u) << "an empty URL is used as is";
  }

  // A stall past the shared client's time-out.
  HttpClientConfig cfg = shared_client_config();
  // 500 ms against a handler that stalls up to 30 s; release() afterwards lets that handler
  // finish.
  cfg.timeout = std::chrono::milliseconds(500);
  HttpClient quick(cfg);
  api.stall = true;
  auto out = transcribe_cloud(quick, std::vector<float>(1600, 0.1f), "auto");
  api.release();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().detail().rfind("Request failed: ", 0), 0u) << out.error().detail();
}

TEST(CloudUrl, ProviderEndpointUnlessOverridden) {
  // With the override unset, the provider's endpoint is used.
  testing::ScopedEnv unset("ZEMTI_MOCK_GROQ_API_URL", std::nullopt);
  EXPECT_EQ(cloud_transcription_url(), "https://api.groq.com/openai/v1/audio/transcriptions");
}

}  // namespace
}  // namespace zemti
