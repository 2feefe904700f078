#pragma once
// whisper.cpp model files for tests: upstream's empty test model (vocabulary
// and mel filters, no weights) and a small model made from it with seeded
// random weights, whose decoder positions are steered so that the library
// answers "Hello world" to any audio.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "transcription/model_check.hpp"

namespace zemti::testing {

// A file that comes with the whisper.cpp source ("for-tests-ggml-tiny.en.bin",
// "jfk.wav"), or nothing when this build has none.
std::optional<std::filesystem::path> whisper_test_file(const std::string& name);

// The small model's hyper-parameters: the test model's vocabulary and mel
// filters with a narrow, shallow network.
WhisperHparams small_model_hparams();

// Writes the small model to `path`. Throws when the test model is missing.
void write_small_model(const std::filesystem::path& path, std::uint32_t seed = 7);

// A model file of at least `bytes` whose weights are all zero, read piece by
// piece without being held whole (the downloads' benchmarks serve it): the
// test model's vocabulary and mel filters with as many layers as it takes.
class ZeroModel {
 public:
  explicit ZeroModel(std::uint64_t bytes);
  std::uint64_t size() const { return size_; }
  // Copies the bytes at [offset, offset + length) to `out`; answers how many.
  std::size_t read(std::uint64_t offset, char* out, std::size_t length) const;

 private:
  struct Piece {
    std::uint64_t at;
    std::string bytes;    // a header
    std::uint64_t zeros;  // then this many zero bytes
  };
  std::vector<Piece> pieces_;
  std::uint64_t size_ = 0;
};

// The 16 kHz mono 16-bit WAV's samples as floats.
std::vector<float> read_wav_16k(const std::filesystem::path& path);

}  // namespace zemti::testing
