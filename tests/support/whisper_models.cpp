/*
 * Builds whisper model files out of the whisper.cpp test model: its first four bytes and
 * everything after its hyper-parameters are copied, a new hyper-parameter block goes in between,
 * and tensors laid out by whisper_tensor_layout follow. write_small_model fills those tensors with
 * seeded weights and holds the whole file in memory, while ZeroModel keeps only each tensor's
 * header and a count of zero bytes, and its read serves any byte range of that file from these
 * pieces. read_wav_16k walks RIFF chunks to the sample data.
 */
#include "support/whisper_models.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string_view>

namespace zemti::testing {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Throws instead of returning an empty string when the file cannot be opened.
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
void put(std::string& out, T v) {
  // Appends the raw bytes of v in the machine's byte order; every integer, float and the whole
  // hyper-parameter struct are written this way.
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// IEEE half from float (the weights are small and normal: no rounding subtleties matter).
std::uint16_t to_half(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  // Worked: 1.0f has exponent field 127, rebiased to 15 with mantissa 0, giving 0x3c00; values
  // below the half range become signed zero, values above it signed infinity, and dropped mantissa
  // bits are truncated.
  const std::int32_t exp = static_cast<std::int32_t>((x >> 23) & 0xff) - 127 + 15;
  const std::uint32_t mant = (x >> 13) & 0x3ffu;
  if (exp <= 0) return static_cast<std::uint16_t>(sign);
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exp) << 10) | mant);
}

// Four bytes of magic, then the hyper-parameter struct as raw bytes.
constexpr std::size_t kHparamsEnd = 4 + sizeof(WhisperHparams);
// After the hyper-parameters come two 32-bit counts and 80 × 201 four-byte floats, then the
// vocabulary's 32-bit token count.
constexpr std::size_t kVocabAt = kHparamsEnd + 8 + 80 * 201 * 4;
// Special tokens of the English-only vocabulary.
constexpr std::int32_t kEndOfText = 50256;
constexpr std::int32_t kTimestampBegin = 50363;
constexpr const char* kAnswerTokens[] = {"Hello", " world"};

// The id of a token of the test model's vocabulary.
std::int32_t token_id(const std::string& model, std::string_view word) {
  std::int32_t count;
  std::memcpy(&count, model.data() + kVocabAt, 4);
  std::size_t at = kVocabAt + 4;
  // Each vocabulary entry is a 32-bit length followed by that many bytes; the id is the entry's
  // index, found by a linear walk.
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint32_t len;
    std::memcpy(&len, model.data() + at, 4);
    if (std::string_view(model.data() + at + 4, len) == word) return i;
    at += 4 + len;
  }
  throw std::runtime_error("no token \"" + std::string(word) + "\" in the test model");
}

}  // namespace

std::optional<std::filesystem::path> whisper_test_file(const std::string& name) {
  std::filesystem::path p = std::filesystem::path(ZEMTI_WHISPER_TEST_DATA) / name;
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return std::nullopt;
  return p;
}

WhisperHparams small_model_hparams() {
  WhisperHparams h{};
  h.n_vocab = 51864;
  h.n_audio_ctx = 1500;
  h.n_audio_state = 64;
  h.n_audio_head = 2;
  h.n_audio_layer = 1;
  h.n_text_ctx = 448;
  h.n_text_state = 64;
  h.n_text_head = 2;
  h.n_text_layer = 1;
  h.n_mels = 80;
  h.ftype = 1;
  return h;
}

void write_small_model(const std::filesystem::path& path, std::uint32_t seed) {
  auto source = whisper_test_file("for-tests-ggml-tiny.en.bin");
  if (!source) throw std::runtime_error("the whisper.cpp test model is not installed");
  const std::string base = read_all(*source);
  const WhisperHparams h = small_model_hparams();

  // Only the hyper-parameters change; magic, filters and vocabulary are byte copies of the test
  // model.
  std::string out = base.substr(0, 4);
  put(out, h);
  out += base.substr(kHparamsEnd);  // mel filters and vocabulary; the test model has no tensors

  // The answer, one token per decoder position: a timestamp, the words, the end.
  std::vector<std::int32_t> answer{kTimestampBegin};
  // Ids come from the test model's vocabulary, which the new file carries unchanged, so they hold
  // in it too.
  for (const char* word : kAnswerTokens) answer.push_back(token_id(base, word));
  answer.push_back(kEndOfText);

  // A fixed seed makes the written file the same on every run with that seed.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::int64_t state = h.n_text_state;
  // The token embedding first: the positions are built from it.
  std::vector<float> embedding(static_cast<std::size_t>(state) * static_cast<std::size_t>(h.n_vocab));
  // The embedding is drawn before any tensor so the positional embedding below can reuse exactly
  // these values.
  for (auto& x : embedding) x = normal(rng);
  for (const auto& t : whisper_tensor_layout(h)) {
    const std::uint64_t n = static_cast<std::uint64_t>(t.ne[0] * t.ne[1] * t.ne[2]);
    std::vector<float> v(n, 0.0f);
    // Layer-norm scales are 1 and biases stay 0, so normalisation passes values through; other
    // weights are noise of scale 0.02.
    if (t.name.ends_with("ln.weight") || t.name.ends_with("ln_post.weight")) {
      std::fill(v.begin(), v.end(), 1.0f);
    } else if (t.name == "decoder.token_embedding.weight") {
      v = embedding;
    } else if (t.name == "decoder.positional_embedding") {
      // Position p points far along the embedding of the answer's token p, so the
      // decoder's output there is that token whatever the audio was.
      for (auto& x : v) x = 0.02f * normal(rng);
      // With four answer tokens only positions 0 to 3 are steered: entry (p, d) gets ten times the
      // embedding of answer[p] at d, far above the noise.
      for (std::size_t p = 0; p < answer.size(); ++p) {
        for (std::int64_t d = 0; d < state; ++d) {
          v[p * static_cast<std::size_t>(state) + static_cast<std::size_t>(d)] +=
              10.0f * embedding[static_cast<std::size_t>(answer[p] * state + d)];
        }
      }
    } else if (!t.name.ends_with(".bias")) {
      for (auto& x : v) x = 0.02f * normal(rng);
    }
    // Trailing dimensions of 1 are dropped: a shape {64, 51864, 1} is written with two dimensions.
    const int n_dims = t.ne[2] != 1 ? 3 : t.ne[1] != 1 ? 2 : 1;
    put<std::int32_t>(out, n_dims);
    put<std::int32_t>(out, static_cast<std::int32_t>(t.name.size()));
    put<std::int32_t>(out, t.type);
    for (int d = 0; d < n_dims; ++d)
      put<std::int32_t>(out, static_cast<std::int32_t>(t.ne[static_cast<std::size_t>(d)]));
    out += t.name;
    for (float x : v) {
      // Type 0 tensors get four-byte floats, every other type two-byte halves.
      if (t.type == 0) {
        put(out, x);
      } else {
        put(out, to_half(x));
      }
    }
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  // Checked after the write, so a failed open or a short write both throw.
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::vector<float> read_wav_16k(const std::filesystem::path& path) {
  const std::string b = read_all(path);
  // Walk the chunks to "data".
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::uint32_t len;
    std::memcpy(&len, b.data() + at + 4, 4);
    if (b.compare(at, 4, "data") == 0) {
      std::vector<float> out;
      // Two bytes a sample, in native order, scaled by 1/32768 so -32768 becomes -1.0; a length
      // running past the file is cut at its end and an odd last byte is ignored.
      for (std::size_t i = at + 8; i + 1 < b.size() && i < at + 8 + len; i += 2) {
        std::int16_t s;
        std::memcpy(&s, b.data() + i, 2);
        out.push_back(static_cast<float>(s) / 32768.0f);
      }
      return out;
    }
    // An odd chunk length is followed by one pad byte: a chunk of length 5 moves on by 14 bytes.
    at += 8 + len + (len & 1);
  }
  throw std::runtime_error("no data chunk in " + path.string());
}

ZeroModel::ZeroModel(std::uint64_t bytes) {
  auto source = whisper_test_file("for-tests-ggml-tiny.en.bin");
  if (!source) throw std::runtime_error("the whisper.cpp test model is not installed");
  const std::string base = read_all(*source);
  WhisperHparams h = small_model_hparams();
  h.n_audio_state = h.n_text_state = 1024;  // about 60 MB a layer: 2 GiB within the 64 layers a model may have
  h.n_audio_head = h.n_text_head = 16;
  std::vector<WhisperTensorSpec> layout;
  auto total = [&] {
    std::uint64_t n = base.size();
    // Each tensor counts six 32-bit header fields, its name and its data size.
    for (const auto& t : layout) n += 4 * (3 + 3) + t.name.size() + t.bytes;
    return n;
  };
  // Adds one encoder and one decoder layer at a time until the estimate reaches `bytes`; the loop
  // also stops at 64 layers whatever was asked.
  for (h.n_audio_layer = h.n_text_layer = 1;; ++h.n_audio_layer, ++h.n_text_layer) {
    layout = whisper_tensor_layout(h);
    if (total() >= bytes || h.n_audio_layer >= 64) break;
  }
  std::string head = base.substr(0, 4);
  put(head, h);
  head += base.substr(kHparamsEnd);
  // The first piece holds all of the file before the tensors and has no zeros.
  pieces_.push_back({0, std::move(head), 0});
  std::uint64_t at = pieces_.back().bytes.size();
  for (const auto& t : layout) {
    const int n_dims = t.ne[2] != 1 ? 3 : t.ne[1] != 1 ? 2 : 1;
    std::string header;
    put<std::int32_t>(header, n_dims);
    put<std::int32_t>(header, static_cast<std::int32_t>(t.name.size()));
    put<std::int32_t>(header, t.type);
    for (int d = 0; d < n_dims; ++d)
      put<std::int32_t>(header, static_cast<std::int32_t>(t.ne[static_cast<std::size_t>(d)]));
    header += t.name;
    const std::uint64_t piece = header.size() + t.bytes;
    // Each piece starts at `at` and spans its header then t.bytes zeros, so pieces are sorted by
    // start, which read relies on.
    pieces_.push_back({at, std::move(header), t.bytes});
    at += piece;
  }
  size_ = at;
}

std::size_t ZeroModel::read(std::uint64_t offset, char* out, std::size_t length) const {
  std::size_t done = 0;
  // upper_bound finds the first piece starting after offset; stepping back one gives the piece
  // that contains it.
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                             [](std::uint64_t o, const Piece& p) { return o < p.at; });
  if (it == pieces_.begin()) return 0;
  for (--it; it != pieces_.end() && done < length; ++it) {
    // Worked: a piece at 100 with a 30-byte header and 1000 zeros, read at 120 for 50 bytes,
    // copies header bytes 20 to 29, then zrel is 0 and 40 zero bytes follow.
    const std::uint64_t rel = offset + done - it->at;
    if (rel < it->bytes.size()) {
      const std::size_t n = std::min<std::size_t>(length - done, it->bytes.size() - rel);
      std::memcpy(out + done, it->bytes.data() + rel, n);
      done += n;
    }
    const std::uint64_t zrel = offset + done - it->at - it->bytes.size();
    if (done < length && zrel < it->zeros) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, it->zeros - zrel));
      std::memset(out + done, 0, n);
      done += n;
    }
  }
  // Fewer than length bytes come back only at the end of the file; an offset at or past size()
  // gives 0.
  return done;
}

}  // namespace zemti::testing
