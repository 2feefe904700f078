#pragma once
// A structural check of a whisper.cpp model file, made before the library
// reads it: the library trusts the file and aborts or crashes on many corrupt
// ones. The check walks the header, the mel filters, the vocabulary and every
// tensor header (skipping the tensor data) and names the first thing wrong.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace zemti {

// The hyper-parameters in the order the file stores them (little-endian int32).
struct WhisperHparams {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// One weight tensor as the library expects it: ggml type and three dimensions.
struct WhisperTensorSpec {
  std::string name;
  int type;
  std::array<std::int64_t, 3> ne;
  std::uint64_t bytes;
};

// Every tensor the library creates for valid hyper-parameters, in file order.
std::vector<WhisperTensorSpec> whisper_tensor_layout(const WhisperHparams& h);

// Succeeds for a file the library can load; otherwise the error text says
// what is wrong, e.g. "tensor 'decoder.ln.bias' has type q4_0, expected f32".
Status check_model_file(const std::filesystem::path& path);

}  // namespace zemti
