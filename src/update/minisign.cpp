/*
 * Parses minisign public keys and signature files, then verifies a streamed file against them with
 * libsodium. from_setting reads a key from a base64-wrapped key file, and parse or from_base64
 * read a signature. start checks the key id and the trusted-comment signature and sets up a hash;
 * update feeds the file's bytes; finish checks the signature once. Prehashed signatures verify a
 * BLAKE2b-512 digest of the file. Plain ones build the Ed25519 challenge hash as the file streams
 * by, then evaluate the verification equation directly, so the whole file is never held in memory.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace zemti {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeySettingLength = 152;
// A decoded key line holds a two-byte algorithm tag, an eight-byte key id and a 32-byte Ed25519
// public key.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
// A decoded signature line holds the same tag and key id, followed by a 64-byte signature.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kMaxTrustedComment = 8192;

// Repeat calls pass, since sodium_init returns a negative value only on failure. Each entry point
// calls this before it uses libsodium.
void init_sodium() {
  // Safe to call from any thread, any number of times.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

// Decodes standard base64 into at most max_bytes. It fails on invalid text, on output that doesn't
// fit, and on any unconsumed trailing character such as whitespace. Callers ask for one byte more
// than they expect and then compare sizes, so overlong input fails either here or in that check.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t max_bytes) {
  std::vector<std::uint8_t> out(std::max<std::size_t>(max_bytes, 1));
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Splits at "\n", dropping a "\r" before it; a final line feed ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // For example, "a\r\nb\n" gives ["a", "b"], while "a\n\nb" gives three lines with an empty one
  // in the middle.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The order of the Ed25519 group, little-endian.
constexpr std::uint8_t kGroupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// True only when s, read little-endian, is below the group order. Bytes are compared from the most
// significant end, and the first difference decides.
bool scalar_is_canonical(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
  }
  return false;  // equal to the order
}

}  // namespace

std::string key_id_text(const MinisignKeyId& id) {
  std::uint64_t n = 0;
  // Byte 0 is the least significant, so an id of {0x01, 0, ..., 0} gives n = 1 and the text "1".
  for (int i = 7; i >= 0; --i) n = (n << 8) | id[static_cast<std::size_t>(i)];
  return fmt::format("{:X}", n);  // as minisign prints it: no leading zeros
}

Result<MinisignPublicKey> MinisignPublicKey::from_key_line(std::string_view line) {
  auto raw = decode_base64(line, kKeyBytes + 1);
  if (!raw || raw->size() != kKeyBytes) return err("its key line is not a base64 minisign key");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return err("it is not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignPublicKey> MinisignPublicKey::from_setting(std::string_view setting) {
  init_sodium();
  auto fail = [](std::string_view why) {
    return err(
        fmt::format("The updater's public key is not valid: {}. It must be a minisign public key file given "
                    "as base64 text of at most {} characters",
                    why, kKeySettingLength));
  };
  if (setting.empty()) return fail("none is set in this build");
  // 152 characters, or 148 when the key id's leading zeros shorten the file's comment.
  if (setting.size() > kKeySettingLength) return fail(fmt::format("it is {} characters long", setting.size()));
  // 152 base64 characters decode to at most 114 bytes, well within this buffer.
  auto text = decode_base64(setting, kKeySettingLength);
  if (!text) return fail("it is not base64");
  std::string_view file(reinterpret_cast<const char*>(text->data()), text->size());
  auto lines = split_lines(file);
  // The key file must be exactly an untrusted comment line and a base64 key line. A final line
  // feed adds no third line.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail("it is not a minisign public key");
  auto key = from_key_line(lines[1]);
  if (!key) return fail(key.error());
  init_sodium();
  // Rejects key bytes that don't encode a valid point of the main subgroup, before any signature
  // is checked against them.
  if (crypto_core_ed25519_is_valid_point(key->key.data()) != 1) return fail("it is not a usable Ed25519 key");
  return key;
}

Result<MinisignSignature> MinisignSignature::parse(std::string_view file_text) {
  init_sodium();
  auto lines = split_lines(file_text);
  // The line order is fixed: untrusted comment, signature, trusted comment, then global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return err("The update signature is not a minisign signature");
  }
  auto raw = decode_base64(lines[1], kSignatureBytes + 1);
  if (!raw || raw->size() != kSignatureBytes) return err("The update signature is not a minisign signature");
  MinisignSignature sig;
  // Tag Ed marks a signature over the file itself, and ED one over its BLAKE2b-512 digest.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return err("The update signature uses an unknown algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  auto comment = lines[2].substr(kTrustedPrefix.size());
  if (comment.size() > kMaxTrustedComment) return err("The update signature's trusted comment is too long");
  sig.trusted_comment = std::string(comment);
  auto global = decode_base64(lines[3], 65);
  if (!global || global->size() != 64) return err("The update signature is not a minisign signature");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<MinisignSignature> MinisignSignature::from_base64(std::string_view text) {
  init_sodium();
  auto file = decode_base64(text, text.size());
  if (!file) return err("The update signature is not base64");
  return parse(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

// Only one of the two hash states is used, chosen by sig.prehashed; finished makes finish usable
// once.
struct MinisignVerifier::State {
  MinisignPublicKey key;
  MinisignSignature sig;
  crypto_generichash_blake2b_state blake;  // prehashed form
  crypto_hash_sha512_state sha;            // plain form: SHA-512(R || A || file)
  bool finished = false;
};

MinisignVerifier::MinisignVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

Result<MinisignVerifier> MinisignVerifier::start(const MinisignPublicKey& key, const MinisignSignature& sig) {
  init_sodium();
  // Compares the eight key-id bytes before any cryptography, so a mismatch gets a message naming
  // both ids in key_id_text form.
  if (key.key_id != sig.key_id) {
    return err(fmt::format("The update is signed with another key (key id {}; this build trusts key id {})",
                           key_id_text(sig.key_id), key_id_text(key.key_id)));
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment. A comment
  // that is changed, or paired with another signature, fails here.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return err("The update signature's trusted comment does not verify");
  }
  auto state = std::make_unique<State>();
  state->key = key;
  state->sig = sig;
  if (sig.prehashed) {
    crypto_generichash_blake2b_init(&state->blake, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
  } else {
    crypto_hash_sha512_init(&state->sha);
    // Seeds SHA-512 with R (the signature's first 32 bytes) and the public key A. update then
    // appends the file, and finish completes the Ed25519 challenge hash.
    crypto_hash_sha512_update(&state->sha, sig.signature.data(), 32);
    crypto_hash_sha512_update(&state->sha, key.key.data(), 32);
  }
  return MinisignVerifier(std::move(state));
}

void MinisignVerifier::update(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (state_->sig.prehashed) {
    crypto_generichash_blake2b_update(&state_->blake, p, bytes.size());
  } else {
    crypto_hash_sha512_update(&state_->sha, p, bytes.size());
  }
}

Status MinisignVerifier::finish() {
  if (state_->finished) return err("The update signature was already checked");
  // Set before verifying, so even a failed check cannot be repeated on the already finalised hash
  // state.
  state_->finished = true;
  const auto& sig = state_->sig.signature;
  const auto& pk = state_->key.key;
  const Error bad = err("The update package's signature does not verify");
  if (state_->sig.prehashed) {
    std::uint8_t hash[crypto_generichash_blake2b_BYTES_MAX];
    crypto_generichash_blake2b_final(&state_->blake, hash, sizeof hash);
    if (crypto_sign_verify_detached(sig.data(), hash, sizeof hash, pk.data()) != 0) return bad;
    return {};
  }
  // Ed25519 over the whole file, checked as libsodium does, with the hash of
  // R || A || file built up as the file streamed by: [S]B - [k]A must encode
  // to R, with R and A points of the prime-order group and S reduced.
  std::uint8_t h[64], k[32], sb[32], ka[32], check[32];
  crypto_hash_sha512_final(&state_->sha, h);
  const std::uint8_t* r = sig.data();
  const std::uint8_t* s = sig.data() + 32;
  if (!scalar_is_canonical(s)) return bad;
  if (crypto_core_ed25519_is_valid_point(r) != 1 || crypto_core_ed25519_is_valid_point(pk.data()) != 1) return bad;
  // Reduces the 64-byte hash modulo the group order to the scalar k.
  crypto_core_ed25519_scalar_reduce(k, h);
  if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) return bad;
  if (crypto_scalarmult_ed25519_noclamp(ka, k, pk.data()) != 0) return bad;
  if (crypto_core_ed25519_sub(check, sb, ka) != 0) return bad;
  // Compares in constant time against R, the first half of the signature.
  if (sodium_memcmp(check, r, 32) != 0) return bad;
  return {};
}

}  // namespace zemti
