// The transcription service's reply, whatever a server sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "reply_server.hpp"
#include "settings/state.hpp"
#include "transcription/cloud.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zemti::fuzz::ReplyServer server;
  static std::shared_ptr<zemti::AppHandle> app = [] {
    ::setenv("GROQ_API_KEY", "gsk_fuzz", 1);
    ::setenv("ZEMTI_MOCK_GROQ_API_URL", server.url("/transcribe").c_str(), 1);
    auto handle = std::make_shared<zemti::AppHandle>(zemti::AppOptions{});
    zemti::HttpClientConfig cfg = zemti::shared_client_config();
    cfg.timeout = std::chrono::seconds(5);
    handle->states().manage(std::make_shared<zemti::AppStateContainer>(std::make_shared<zemti::HttpClient>(cfg)));
    return handle;
  }();
  server.serve(zemti::fuzz::ReplyServer::response(data, size));
  auto out = zemti::transcribe_cloud(*app, std::vector<float>(160, 0.1f), "auto");
  server.join();
  if (!out.ok() && out.error().detail().size() > 8 * 1024) __builtin_trap();  // error texts stay short
  return 0;
}
