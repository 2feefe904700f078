// The polish's streamed answer, whatever a server sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cleanup/llm.hpp"
#include "common/net_limits.hpp"
#include "common/text.hpp"
#include "reply_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zemti::fuzz::ReplyServer server;
  // Made once for the process: the mock URL sends the polish request to this loopback server, and
  // the five-second timeout bounds how long a stalled reply holds a run.
  static const zemti::HttpClient client = [] {
    ::setenv("ZEMTI_MOCK_GROQ_URL", server.url("/chat").c_str(), 1);
    zemti::HttpClientConfig cfg = zemti::shared_client_config();
    cfg.timeout = std::chrono::seconds(5);
    return zemti::HttpClient(cfg);
  }();
  server.serve(zemti::fuzz::ReplyServer::response(data, size));
  std::string typed;
  // The input text and key never change, so runs differ only in the server's reply; every streamed
  // piece is appended to typed.
  auto out = zemti::polish_with_llm("hello there", "key", zemti::WritingContext::Default, client,
                                    [&](std::string_view piece) { typed += piece; });
  server.join();
  // On success the answer must be valid UTF-8 and the streamed pieces must total at most
  // kPolishAnswerLimit bytes; a failure's reason must stay within 8 KiB.
  if (out) {
    if (!zemti::text::is_valid_utf8(out->text)) __builtin_trap();
    if (typed.size() > zemti::kPolishAnswerLimit) __builtin_trap();
  } else if (out.error().size() > 8 * 1024) {
    __builtin_trap();
  }
  return 0;
}
