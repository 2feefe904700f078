/*
 * Checks a whisper.cpp model file's structure without loading it, and returns the first fault as
 * an error Status or an empty Status on success. check_model_file takes the file's size from fstat
 * and passes it to Reader, whose reads and skips fail rather than go past that size. It reads in
 * file order: the magic number, the hyper-parameters (checked by check_hparams, which also derives
 * the weight type), the mel filter table, the length-prefixed vocabulary and the tensor records.
 * whisper_tensor_layout builds the expected tensors from the same hyper-parameters. Each tensor
 * header must match one of them exactly, and only once, and its data is skipped by the expected
 * size.
 */
#include "transcription/model_check.hpp"

#include <ggml.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace zemti {
namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
// The library's fixed audio front end: 30 s windows of 1500 encoder frames,
// 448 decoder positions, and a 400-sample FFT (201 frequency bins).
constexpr std::int32_t kAudioCtx = 1500;
constexpr std::int32_t kTextCtx = 448;
constexpr std::int32_t kFftBins = 201;
// English-only, multilingual and multilingual v3 vocabularies.
constexpr std::int32_t kMinVocab = 51864;
constexpr std::int32_t kMaxVocab = 51866;
constexpr std::int32_t kMaxState = 4096;
constexpr std::int32_t kMaxHeads = 64;
constexpr std::int32_t kMaxLayers = 64;
constexpr std::uint32_t kMaxTokenBytes = 1024;
constexpr std::int32_t kMaxNameBytes = 256;
// ftype holds a quantization version times this factor plus a file type, so the range check allows
// 0 to 2999. For example, 2008 is version 2 with file type 8, which weight_type_of maps to Q5_0.
constexpr std::int32_t kQuantVersionFactor = 1000;
constexpr std::int32_t kMaxQuantVersion = 2;

// Weight types of the file types whisper.cpp's converters and quantizer write.
bool weight_type_of(std::int32_t ftype, ggml_type& out) {
  // Unlisted codes, such as 4 to 6, return false and leave out untouched, so the caller rejects
  // the file.
  switch (ftype) {
    case 0: out = GGML_TYPE_F32; return true;
    case 1: out = GGML_TYPE_F16; return true;
    case 2: out = GGML_TYPE_Q4_0; return true;
    case 3: out = GGML_TYPE_Q4_1; return true;
    case 7: out = GGML_TYPE_Q8_0; return true;
    case 8: out = GGML_TYPE_Q5_0; return true;
    case 9: out = GGML_TYPE_Q5_1; return true;
    case 10: out = GGML_TYPE_Q2_K; return true;
    case 11: out = GGML_TYPE_Q3_K; return true;
    case 12: out = GGML_TYPE_Q4_K; return true;
    case 13: out = GGML_TYPE_Q5_K; return true;
    case 14: out = GGML_TYPE_Q6_K; return true;
    default: return false;
  }
}

// Deleter for the unique_ptr in check_model_file. unique_ptr never calls it with a null pointer,
// so a failed fopen needs no guard here.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Bounds every read by the size fstat reported, so a length field that points past the end fails
// before any read is tried. pos_ counts bytes consumed from offset 0 and moves only when a read or
// skip succeeds.
class Reader {
 public:
  Reader(std::FILE* f, std::uint64_t size) : f_(f), size_(size) {}
  std::uint64_t pos() const { return pos_; }
  std::uint64_t remaining() const { return size_ - pos_; }
  // Fails without touching the stream when fewer than n bytes remain, and also when fread comes up
  // short. In either case pos_ stays where it was.
  bool read(void* out, std::size_t n) {
    if (remaining() < n) return false;
    if (std::fread(out, 1, n, f_) != n) return false;
    pos_ += n;
    return true;
  }
  // Copies sizeof(T) raw bytes, so integers and WhisperHparams are taken in the host's byte order
  // and layout. An array such as int32_t[3] is read whole in one call.
  template <class T>
  bool read(T& out) {
    return read(&out, sizeof out);
  }
  bool skip(std::uint64_t n) {
    if (remaining() < n) return false;
    // Short skips (vocabulary entries) read through the stream's buffer; a
    // seek would drop the buffer every time.
    if (n <= sizeof scratch_) return read(scratch_, static_cast<std::size_t>(n));
    // Longer skips, such as tensor data, seek to the absolute offset pos_ + n. This matches the
    // stream only because every earlier byte went through this Reader.
    if (::fseeko(f_, static_cast<off_t>(pos_ + n), SEEK_SET) != 0) return false;
    pos_ += n;
    return true;
  }

 private:
  std::FILE* f_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  char scratch_[4096];
};

using Hparams = WhisperHparams;

// Bounds are inclusive, and lo == hi demands an exact value, so n_text_ctx 447 gives
// "hyper-parameter n_text_ctx is 447, outside 448..448".
Status check_range(const char* what, std::int32_t value, std::int32_t lo, std::int32_t hi) {
  if (value < lo || value > hi) {
    return err(fmt::format("hyper-parameter {} is {}, outside {}..{}", what, value, lo, hi));
  }
  return {};
}

// The range table runs first and returns its first failure in table order. It ensures head counts
// of at least 1 and a non-negative ftype, which the division and modulo steps below rely on. On
// success, wtype holds the same weight type whisper_tensor_layout derives.
Status check_hparams(const Hparams& h, ggml_type& wtype) {
  struct Range {
    const char* name;
    std::int32_t value, lo, hi;
  };
  const Range ranges[] = {
      {"n_vocab", h.n_vocab, kMinVocab, kMaxVocab},
      {"n_audio_ctx", h.n_audio_ctx, kAudioCtx, kAudioCtx},
      {"n_audio_state", h.n_audio_state, 1, kMaxState},
      {"n_audio_head", h.n_audio_head, 1, kMaxHeads},
      {"n_audio_layer", h.n_audio_layer, 1, kMaxLayers},
      {"n_text_ctx", h.n_text_ctx, kTextCtx, kTextCtx},
      {"n_text_state", h.n_text_state, 1, kMaxState},
      {"n_text_head", h.n_text_head, 1, kMaxHeads},
      {"n_text_layer", h.n_text_layer, 1, kMaxLayers},
      {"n_mels", h.n_mels, 80, 128},
      {"ftype", h.ftype, 0, kQuantVersionFactor * (kMaxQuantVersion + 1) - 1},
  };
  for (const auto& r : ranges) {
    if (auto ok = check_range(r.name, r.value, r.lo, r.hi); !ok) return ok;
  }
  // The range 80..128 alone would allow values in between; only these two mel counts pass.
  if (h.n_mels != 80 && h.n_mels != 128) return err(fmt::format("hyper-parameter n_mels is {}, not 80 or 128", h.n_mels));
  if (h.n_text_state != h.n_audio_state) {
    return err(fmt::format("hyper-parameters n_text_state ({}) and n_audio_state ({}) differ", h.n_text_state,
                           h.n_audio_state));
  }
  // Each head must get a whole share of the state: 512 with 8 heads gives 64 each, but 512 with 7
  // heads is rejected.
  if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0) {
    return err(fmt::format("hyper-parameter n_audio_state ({}) is not a multiple of the head counts ({}, {})",
                           h.n_audio_state, h.n_audio_head, h.n_text_head));
  }
  // Only the low part of ftype names the file type, so 1003 gives 3, which maps to Q4_1.
  if (!weight_type_of(h.ftype % kQuantVersionFactor, wtype)) {
    return err(fmt::format("hyper-parameter ftype is {}, not a known file type", h.ftype));
  }
  // Weight rows are n_audio_state values long, and quantized types store whole blocks, so the
  // state must be a multiple of the type's block size.
  if (h.n_audio_state % ggml_blck_size(wtype) != 0) {
    return err(fmt::format("hyper-parameter n_audio_state ({}) does not fit the {} blocks of ftype {}", h.n_audio_state,
                           ggml_type_name(wtype), h.ftype));
  }
  return {};
}

// A name from the file as it can be shown: other bytes than printable ASCII as \xHH.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02X}", c);
    }
  }
  return out;
}

std::string dims_text(const std::array<std::int64_t, 4>& ne) {
  return fmt::format("[{}, {}, {}, {}]", ne[0], ne[1], ne[2], ne[3]);
}

}  // namespace

// Derives each tensor's name, ggml type, dimensions (ne0 first) and byte size from the
// hyper-parameters alone; an unknown file type gives an empty list. Weight matrices use the file's
// weight type, the two convolution kernels use F16 unless the file is F32, and biases, norms and
// positional embeddings use F32.
std::vector<WhisperTensorSpec> whisper_tensor_layout(const WhisperHparams& h) {
  ggml_type wtype = GGML_TYPE_F32;
  if (!weight_type_of(h.ftype % kQuantVersionFactor, wtype)) return {};
  const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const ggml_type f32 = GGML_TYPE_F32;
  std::vector<WhisperTensorSpec> t;
  auto add = [&](std::string name, ggml_type type, std::int64_t ne0, std::int64_t ne1 = 1, std::int64_t ne2 = 1) {
    // The size is one packed row of ne0 elements times the row counts. An F16 512 x 512 matrix is
    // 1024 x 512 = 524288 bytes.
    const std::uint64_t bytes =
        ggml_row_size(type, ne0) * static_cast<std::uint64_t>(ne1) * static_cast<std::uint64_t>(ne2);
    t.push_back({std::move(name), static_cast<int>(type), {ne0, ne1, ne2}, bytes});
  };
  const std::int64_t as = h.n_audio_state, ts = h.n_text_state;
  // The key projection has a weight but no bias entry, so a file that carries a key bias is
  // rejected as an unknown tensor.
  auto attention = [&](const std::string& p, std::int64_t s) {
    add(p + "_ln.weight", f32, s);
    add(p + "_ln.bias", f32, s);
    add(p + ".query.weight", wtype, s, s);
    add(p + ".query.bias", f32, s);
    add(p + ".key.weight", wtype, s, s);
    add(p + ".value.weight", wtype, s, s);
    add(p + ".value.bias", f32, s);
    add(p + ".out.weight", wtype, s, s);
    add(p + ".out.bias", f32, s);
  };
  // p already ends in a dot. The hidden layer is four times the state, so with a state of 512,
  // mlp.0.weight is 512 x 2048.
  auto mlp = [&](const std::string& p, std::int64_t s) {
    add(p + "mlp_ln.weight", f32, s);
    add(p + "mlp_ln.bias", f32, s);
    add(p + "mlp.0.weight", wtype, s, 4 * s);
    add(p + "mlp.0.bias", f32, 4 * s);
    add(p + "mlp.2.weight", wtype, 4 * s, s);
    add(p + "mlp.2.bias", f32, s);
  };
  add("encoder.positional_embedding", f32, as, h.n_audio_ctx);
  // Kernel width 3, over n_mels input channels and as output channels.
  add("encoder.conv1.weight", vtype, 3, h.n_mels, as);
  add("encoder.conv1.bias", f32, 1, as);
  add("encoder.conv2.weight", vtype, 3, as, as);
  add("encoder.conv2.bias", f32, 1, as);
  for (int i = 0; i < h.n_audio_layer; ++i) {
    const std::string p = fmt::format("encoder.blocks.{}.", i);
    attention(p + "attn", as);
    mlp(p, as);
  }
  add("encoder.ln_post.weight", f32, as);
  add("encoder.ln_post.bias", f32, as);
  add("decoder.positional_embedding", f32, ts, h.n_text_ctx);
  add("decoder.token_embedding.weight", wtype, ts, h.n_vocab);
  for (int i = 0; i < h.n_text_layer; ++i) {
    const std::string p = fmt::format("decoder.blocks.{}.", i);
    attention(p + "attn", ts);
    // Each decoder block has a self-attention set and a cross-attention set with the same shapes.
    attention(p + "cross_attn", ts);
    mlp(p, ts);
  }
  add("decoder.ln.weight", f32, ts);
  add("decoder.ln.bias", f32, ts);
  return t;
}

Status check_model_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return err(fmt::format("cannot open the model file: {}", std::error_code(errno, std::system_category()).message()));
  struct stat st {};
  // Only a regular file gives a meaningful st_size, and that size bounds every later read.
  if (::fstat(::fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return err("the model path is not a regular file");
  Reader in(file.get(), static_cast<std::uint64_t>(st.st_size));

  std::uint32_t magic = 0;
  if (!in.read(magic) || magic != kMagic) return err("not a whisper.cpp model file (bad magic number)");

  Hparams h{};
  if (!in.read(h)) return err("the model file ends inside its hyper-parameters");
  ggml_type wtype = GGML_TYPE_F32;
  if (auto ok = check_hparams(h, wtype); !ok) return ok;

  std::int32_t n_mel = 0, n_fft = 0;
  // The filter table is n_mel x n_fft floats. Both counts must match the header's n_mels and 201
  // bins before their product is used.
  if (!in.read(n_mel) || !in.read(n_fft)) return err("the model file ends inside its mel filters");
  if (n_mel != h.n_mels || n_fft != kFftBins) {
    return err(fmt::format("mel filters are {} x {}, expected {} x {}", n_mel, n_fft, h.n_mels, kFftBins));
  }
  // Computed in 64 bits; an 80-mel model skips 80 x 201 x 4 = 64320 bytes.
  if (!in.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * sizeof(float))) {
    return err("the model file ends inside its mel filters");
  }

  std::int32_t n_tokens = 0;
  if (!in.read(n_tokens)) return err("the model file ends before its vocabulary");
  // A vocabulary may be shorter than n_vocab, but not empty or longer.
  if (n_tokens < 1 || n_tokens > h.n_vocab) {
    return err(fmt::format("vocabulary has {} entries, outside 1..{}", n_tokens, h.n_vocab));
  }
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    std::uint32_t len = 0;
    if (!in.read(len)) return err(fmt::format("the model file ends inside vocabulary entry {}", i));
    // Lengths over 1024 are rejected before skipping, so a wild length gets this message rather
    // than a truncation error.
    if (len > kMaxTokenBytes) return err(fmt::format("vocabulary entry {} is {} bytes long", i, len));
    if (!in.skip(len)) return err(fmt::format("the model file ends inside vocabulary entry {}", i));
  }

  std::map<std::string, WhisperTensorSpec> expected;
  for (auto& spec : whisper_tensor_layout(h)) expected.emplace(spec.name, std::move(spec));
  std::set<std::string> seen;
  // Tensor records must run to exactly the end of the file. Leftover bytes too few for a header
  // fail as a truncated header.
  while (in.remaining() > 0) {
    std::int32_t header[3];  // n_dims, name length, type
    if (!in.read(header)) return err("the model file ends inside a tensor header");
    const std::int32_t n_dims = header[0], name_len = header[1], ttype = header[2];
    if (n_dims < 1 || n_dims > 4) return err(fmt::format("a tensor header has {} dimensions", n_dims));
    // Dimensions past n_dims stay 1, so a 1-D bias header [512] compares equal to a spec of {512,
    // 1, 1}.
    std::array<std::int64_t, 4> ne{1, 1, 1, 1};
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t v = 0;
      if (!in.read(v)) return err("the model file ends inside a tensor header");
      ne[static_cast<std::size_t>(d)] = v;
    }
    if (name_len < 1 || name_len > kMaxNameBytes) return err(fmt::format("a tensor name is {} bytes long", name_len));
    std::string name(static_cast<std::size_t>(name_len), '\0');
    if (!in.read(name.data(), name.size())) return err("the model file ends inside a tensor header");

    auto it = expected.find(name);
    if (it == expected.end()) return err(fmt::format("unknown tensor '{}'", printable(name)));
    // Only names found in the layout reach here, so the name printed is one of the known ones.
    if (!seen.insert(name).second) return err(fmt::format("tensor '{}' appears twice", name));
    const WhisperTensorSpec& want = it->second;
    // Specs have three dimensions and the fourth must be 1, so a 4-D header with ne[3] other than
    // 1 mismatches.
    const std::array<std::int64_t, 4> want_ne{want.ne[0], want.ne[1], want.ne[2], 1};
    if (ne != want_ne) {
      return err(fmt::format("tensor '{}' has dimensions {}, expected {}", name, dims_text(ne), dims_text(want_ne)));
    }
    if (ttype != want.type) {
      return err(fmt::format("tensor '{}' has type {}, expected {} ({})", name, ttype, want.type,
                             ggml_type_name(static_cast<ggml_type>(want.type))));
    }
    // Skips by the layout's byte count. Equal type and dimensions make this the size the header
    // describes.
    if (!in.skip(want.bytes)) {
      return err(fmt::format("tensor '{}' needs {} bytes but only {} remain in the file", name, want.bytes,
                             in.remaining()));
    }
  }
  // No tensors at all is the library's empty test model; otherwise all of them.
  if (!seen.empty() && seen.size() != expected.size()) {
    // expected is ordered by name, so the missing tensor reported is the first in alphabetical
    // order.
    for (const auto& [name, _] : expected) {
      if (!seen.count(name)) return err(fmt::format("tensor '{}' is missing", name));
    }
  }
  return {};
}

}  // namespace zemti
