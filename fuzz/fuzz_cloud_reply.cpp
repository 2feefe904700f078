// The transcription service's reply, whatever a server sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "reply_server.hpp"
#include "transcription/cloud.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The server and client live for the whole process; the lambda sets the key and the mock URL in
  // the environment once, on the first run, before the client is made.
  static zemti::fuzz::ReplyServer server;
  static const zemti::HttpClient client = [] {
    ::setenv("GROQ_API_KEY", "gsk_fuzz", 1);
    ::setenv("ZEMTI_MOCK_GROQ_API_URL", server.url("/transcribe").c_str(), 1);
    zemti::HttpClientConfig cfg = zemti::shared_client_config();
    cfg.timeout = std::chrono::seconds(5);
    return zemti::HttpClient(cfg);
  }();
  // The reply is built from this run's bytes and sent on the server's thread; join waits for it,
  // so no thread outlives the run.
  server.serve(zemti::fuzz::ReplyServer::response(data, size));
  // The audio is always 160 samples of 0.1, so only the server's reply varies between runs.
  auto out = zemti::transcribe_cloud(client, std::vector<float>(160, 0.1f), "auto");
  server.join();
  if (!out.ok() && out.error().detail().size() > 8 * 1024) __builtin_trap();  // error texts stay short
  return 0;
}
