#pragma once
// The cloud engine: the recording as an in-memory 16 kHz mono 16-bit WAV file,
// uploaded as a multipart form to the speech API's transcription endpoint.
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"
#include "transcription/result.hpp"

namespace zemti {

inline constexpr const char* kCloudApiBase = "https://api.groq.com";
inline constexpr const char* kCloudTranscriptionPath = "/openai/v1/audio/transcriptions";

// RIFF/WAVE with a 44-byte header: samples clamped to [-1, 1], scaled by
// 32767 and truncated toward zero; NaN becomes 0.
std::string encode_wav(const std::vector<float>& samples);

// The form fields in the order the service expects, the WAV file last.
std::vector<MultipartPart> transcription_form(std::string wav);

// ZEMTI_MOCK_GROQ_API_URL verbatim when set, else the provider's endpoint.
std::string cloud_transcription_url();

// Runs in the caller's task; blocks on the network through the shared client.
TranscriptionOutcome transcribe_cloud(const HttpClient& client, const std::vector<float>& samples,
                                      const std::string& language);

}  // namespace zemti
