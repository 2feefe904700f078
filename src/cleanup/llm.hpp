#pragma once
// The language-model polish: the locally cleaned text goes to a chat
// completion, whose streamed answer is typed piece by piece as it arrives.
#include <functional>
#include <string>
#include <string_view>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "settings/settings.hpp"

namespace zemti {

// Types one piece of text into the application that had the focus.
using TypingCallback = std::function<void(std::string_view)>;

inline constexpr const char* kPolishModel = "llama-3.3-70b-versatile";
inline constexpr const char* kDefaultChatCompletionsUrl = "https://api.groq.com/openai/v1/chat/completions";
inline constexpr const char* kMockChatUrlVar = "ZEMTI_MOCK_GROQ_URL";

struct PolishOutcome {
  std::string text;
  bool typed = false;  // the text has already been typed piece by piece
};

// The system message for a writing context: the fixed prompt, a blank line,
// the context line, a line break and the closing line.
std::string polish_system_prompt(WritingContext context);
// The compact JSON body of the chat-completion request.
std::string polish_request_body(std::string_view text, WritingContext context);
// ZEMTI_MOCK_GROQ_URL when set (as a whole URL), else the default endpoint.
std::string polish_endpoint();

// Sends the text for polishing and types each streamed piece through
// `type_callback`. Errors ("Request failed: {}", "Groq returned {}: {}") come
// before any piece is typed; once the stream has started the call succeeds
// with whatever arrived. Never retried: a piece is never typed twice.
Result<PolishOutcome> polish_with_llm(std::string_view text, std::string_view api_key, WritingContext context,
                                      const HttpClient& client, const TypingCallback& type_callback);

// Removes the run of ASCII double quotes and apostrophes at each end.
std::string_view strip_quotes(std::string_view s);

}  // namespace zemti
