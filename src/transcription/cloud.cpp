/*
 * Turns a recording into a WAV upload and the service's JSON reply into a transcription result.
 * transcribe_cloud reads the key, encodes the samples with encode_wav, wraps them in
 * transcription_form and sends the request through the shared client. Its on_head and on_chunk
 * callbacks share the status, body and size flags with the code that judges the reply afterwards.
 * That code checks, in order: a transfer failure before any head, a status outside 2xx with a cut
 * error text, an oversized reply, a failure after the head, and last a body parsed by
 * parse_answer.
 */
#include "transcription/cloud.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/json_limits.hpp"
#include "common/log.hpp"
#include "common/net_limits.hpp"
#include "common/text.hpp"
#include "transcription/cloud_access.hpp"

namespace zemti {
namespace {

// The log target under which a finished transcription is reported.
constexpr const char* kTarget = "zemti_lib::transcription::cloud";

// Little-endian, low byte first, as the RIFF header requires; for example 16000 (0x3E80) is
// written as 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// NaN becomes 0; the clamp keeps the product within the 16-bit range, and the
// conversion truncates toward zero.
std::int16_t to_pcm16(float x) {
  // x == x is false only for NaN.
  x = x == x ? x : 0.0f;
  x = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
  // Example: 0.5 gives 16383.5, truncated to 16383; -1 gives -32767, so -32768 is never produced.
  return static_cast<std::int16_t>(x * 32767.0f);
}

// The reply's fields that matter: the text, and the language only when the service named one.
struct ParsedAnswer {
  std::string text;
  std::optional<std::string> language;
};

// JSON that is not an object, lacks a string `text`, or has a `language` that is neither a string
// nor null is an error naming the field and the type found; any other field is ignored.
Result<ParsedAnswer> parse_answer(std::string_view body) {
  auto parsed = parse_json_bounded(body);
  if (!parsed) return err(parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) return err(fmt::format("expected a JSON object, found {}", j.type_name()));
  auto text = j.find("text");
  if (text == j.end()) return err("missing field `text`");
  if (!text->is_string()) return err(fmt::format("field `text`: expected a string, found {}", text->type_name()));
  ParsedAnswer out{text->get<std::string>(), std::nullopt};
  // A missing or null language leaves it empty, so the caller falls back to the requested
  // language.
  if (auto lang = j.find("language"); lang != j.end() && !lang->is_null()) {
    if (!lang->is_string()) {
      return err(fmt::format("field `language`: expected a string or null, found {}", lang->type_name()));
    }
    out.language = lang->get<std::string>();
  }
  return out;
}

}  // namespace

std::string encode_wav(const std::vector<float>& samples) {
  // Two bytes per sample: 16000 samples (one second) give a data_size of 32000 and a string of
  // 32044 bytes.
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + samples.size() * 2);
  out.append("RIFF");
  // The RIFF size counts everything after its own field: the 36 remaining header bytes plus the
  // data.
  put_u32(out, 36 + data_size);
  out.append("WAVE");
  out.append("fmt ");
  // The PCM fmt chunk: size 16, format 1, one channel, 16000 samples per second, 32000 bytes per
  // second (16000 × 2), block align 2 and 16 bits per sample, which must match what to_pcm16
  // writes.
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, 16000);
  put_u32(out, 32000);
  put_u16(out, 2);
  put_u16(out, 16);
  out.append("data");
  put_u32(out, data_size);
  // The body is sized once and filled through a pointer instead of being appended byte by byte.
  out.resize(44 + samples.size() * 2);
  char* p = out.data() + 44;
  for (float x : samples) {
    // The signed sample is reinterpreted as unsigned so the shifts see its two's-complement bytes;
    // -1 becomes 0xFFFF and is written FF FF.
    auto v = static_cast<std::uint16_t>(to_pcm16(x));
    *p++ = static_cast<char>(v & 0xFF);
    *p++ = static_cast<char>(v >> 8);
  }
  return out;
}

std::vector<MultipartPart> transcription_form(std::string wav) {
  std::vector<MultipartPart> parts;
  // Only the file part carries a file name and a content type; the others are plain text fields
  // sent with every request.
  parts.push_back({"model", "whisper-large-v3", std::nullopt, std::nullopt});
  parts.push_back({"response_format", "json", std::nullopt, std::nullopt});
  parts.push_back({"temperature", "0", std::nullopt, std::nullopt});
  parts.push_back(
      {"prompt", "Transcribe spoken audio accurately into clean English text.", std::nullopt, std::nullopt});
  parts.push_back({"file", std::move(wav), std::string("audio.wav"), std::string("audio/wav")});
  return parts;
}

std::string cloud_transcription_url() {
  const char* mock = std::getenv("ZEMTI_MOCK_GROQ_API_URL");
  // An override that is not valid UTF-8 is ignored and the built-in endpoint is used.
  if (mock && text::is_valid_utf8(mock)) return mock;
  return std::string(kCloudApiBase) + kCloudTranscriptionPath;
}

TranscriptionOutcome transcribe_cloud(const HttpClient& client, const std::vector<float>& samples,
                                      const std::string& language) {
  // The key is checked before the samples, so a missing key is reported even for an empty
  // recording.
  auto key = cloud_api_key();
  if (!key) return TranscriptionError::cloud_api("GROQ_API_KEY missing");
  if (samples.empty()) return TranscriptionError::audio_too_short();

  // The elapsed time covers encoding, upload, download and parsing.
  const auto start = std::chrono::steady_clock::now();
  HttpRequest req;
  req.method = "POST";
  req.url = cloud_transcription_url();
  req.multipart = transcription_form(encode_wav(samples));

  // A key that cannot be a header value is refused before anything is sent.
  if (has_control_chars(*key)) {
    return TranscriptionError::cloud_api("Request failed: the API key contains control characters");
  }
  req.headers.emplace_back("Authorization", "Bearer " + *key);

  // State shared with the callbacks, which capture it by reference and run inside client.send.
  bool head_seen = false;
  bool too_large = false;  // the reply passed its limit and was not read further
  long status = 0;
  std::string body;
  // In the callbacks this judges the code from on_head; after send it judges the final status.
  auto ok_status = [&] { return status >= 200 && status <= 299; };
  req.on_head = [&](long code, std::optional<std::uint64_t> length) {
    head_seen = true;
    status = code;
    // A declared length past the limit is refused before any of it is read.
    if (ok_status() && length && *length > kTranscriptionReplyLimit) {
      too_large = true;
      return false;
    }
    return true;
  };
  req.on_chunk = [&](std::string_view chunk) {
    // An error text is kept one byte past what is shown, so that the cut shows.
    const std::size_t keep = ok_status() ? kTranscriptionReplyLimit : kErrorBodyLimit + 1;
    // Example with an error limit of N: the body keeps at most N + 1 bytes, and a chunk that would
    // pass that is appended only up to N + 1 before reading stops; a 2xx reply past its limit
    // keeps nothing of the overflowing chunk.
    if (body.size() + chunk.size() > keep) {
      if (!ok_status()) body.append(chunk.substr(0, keep - body.size()));
      too_large = true;
      return false;
    }
    // Room for the whole limit at once: untouched pages cost no memory, and
    // the body is never copied while it grows.
    if (body.capacity() < keep) body.reserve(keep);
    // Every chunk lands in the body; only the limit check above can stop the read.
    body.append(chunk);
    return true;
  };
  // A failure after the head was seen is not reported as a transfer failure: the status and body
  // collected so far are judged below.
  auto sent = client.send(req);
  if (!sent && !head_seen) return TranscriptionError::cloud_api(fmt::format("Request failed: {}", sent.error()));

  // Without a completed send, the status stays the one the head gave.
  if (sent) status = sent->status;
  if (!ok_status()) {
    // An error body that cannot be read whole counts as empty; a long one is
    // shown cut.
    std::string shown =
        sent || too_large ? cut_for_display(escape_controls(body, true), kErrorBodyLimit) : std::string();
    return TranscriptionError::cloud_api(fmt::format("Groq returned {}: {}", status_line(status), shown));
  }
  // Reached only with a 2xx status; an oversized reply is reported by its limit and never parsed.
  if (too_large) {
    return TranscriptionError::cloud_api(
        fmt::format("JSON parse: the reply is larger than {}", limit_text(kTranscriptionReplyLimit)));
  }
  // A 2xx transfer that broke off for another reason leaves a partial body, so it is not parsed.
  if (!sent) return TranscriptionError::cloud_api(fmt::format("JSON parse: {}", sent.error()));

  auto answer = parse_answer(body);
  if (!answer) return TranscriptionError::cloud_api(fmt::format("JSON parse: {}", answer.error()));
  const auto elapsed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  // The count logged is the byte size of the untrimmed text.
  ZLOG_INFO(kTarget, "Cloud transcription complete: {} chars in {} ms", answer->text.size(), elapsed);
  // The text is trimmed; the service's language wins, and the requested one fills in when the
  // reply named none.
  return TranscriptionResult{std::string(text::trim(answer->text)), answer->language.value_or(language), elapsed};
}

}  // namespace zemti
