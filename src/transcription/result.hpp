#pragma once
// What every speech engine gives the dictation pipeline: a transcript or a
// transcription error.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zemti {

struct TranscriptionResult {
  std::string text;      // trimmed of Unicode white space
  std::string language;  // language code as the engine determined it
  std::uint64_t elapsed_ms = 0;
  bool operator==(const TranscriptionResult&) const = default;
};

class TranscriptionError {
 public:
  enum class Kind { ModelUnavailable, LocalInference, CloudApi, AudioTooShort, NoBackend };

  static TranscriptionError model_unavailable(std::string detail) { return {Kind::ModelUnavailable, std::move(detail)}; }
  static TranscriptionError local_inference(std::string detail) { return {Kind::LocalInference, std::move(detail)}; }
  static TranscriptionError cloud_api(std::string detail) { return {Kind::CloudApi, std::move(detail)}; }
  static TranscriptionError audio_too_short() { return {Kind::AudioTooShort, {}}; }
  static TranscriptionError no_backend() { return {Kind::NoBackend, {}}; }

  Kind kind() const { return kind_; }
  // The payload text of the three variants that carry one (empty otherwise).
  const std::string& detail() const { return detail_; }
  // The message shown to the user.
  std::string display() const;
  bool operator==(const TranscriptionError&) const = default;

 private:
  TranscriptionError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// A value or a transcription error.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(TranscriptionError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const TranscriptionError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, TranscriptionError> v_;
};

using TranscriptionOutcome = Outcome<TranscriptionResult>;

}  // namespace zemti
