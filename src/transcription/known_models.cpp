/*
 * Pairs each known model file name with its published SHA-1 and wraps OpenSSL's EVP digest in
 * Sha1, whose result is compared with those digests. A Sha1 is fed through update in any number of
 * pieces and then read once with hex_digest.
 */
#include "transcription/known_models.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace zemti {
namespace {

// Looked up linearly; names match exactly, case included.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kPublished{{
    {"ggml-tiny.bin", "bd577a113a864445d4c299885e0cb97d4ba92b5f"},
    {"ggml-tiny.en.bin", "c78c86eb1a8faa21b369bcd33207cc90d64ae9df"},
    {"ggml-base.bin", "465707469ff3a37a2b9b8d8f89f2f99de7299dac"},
    {"ggml-base.en.bin", "137c40403d78fd54d454da0f9bd998f78703390c"},
    {"ggml-small.bin", "55356645c2b361a969dfd0ef2c5a50d530afd8d5"},
    {"ggml-small.en.bin", "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022"},
    {"ggml-medium.bin", "fd9727b6e1217c2f614f9b698455c4ffd82463b4"},
    {"ggml-medium.en.bin", "8c30f0e44ce9560643ebd10bbe50cd20eafd3723"},
    {"ggml-large-v3.bin", "ad82bf6a9043ceed055076d0fd39f5f186ff8062"},
    {"ggml-large-v3-turbo.bin", "4af2b29d7ec73d781377bfd1758ca957a807e941"},
    {"ggml-large-v3-turbo-q5_0.bin", "e050f7970618a659205450ad97eb95a18d69c9ee"},
}};

}  // namespace

std::optional<std::string_view> published_sha1(std::string_view model_name) {
  for (const auto& [name, digest] : kPublished) {
    if (name == model_name) return digest;
  }
  return std::nullopt;
}

struct Sha1::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha1::Sha1() : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  // The context is freed before throwing because a destructor never runs for a constructor that
  // throws; EVP_MD_CTX_free accepts null.
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx, EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(s_->ctx);
    throw std::runtime_error("SHA-1 is not available");
  }
}

Sha1::~Sha1() { EVP_MD_CTX_free(s_->ctx); }

void Sha1::update(std::string_view bytes) { EVP_DigestUpdate(s_->ctx, bytes.data(), bytes.size()); }

std::string Sha1::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(s_->ctx, md, &len);
  std::string out;
  // Two lower-case hex digits per byte, so SHA-1's 20 bytes give 40 characters, the form the table
  // uses.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

}  // namespace zemti
