#pragma once
// minisign keys and signatures, checked with libsodium: Ed25519 over the whole
// file ("Ed") or over its BLAKE2b-512 hash ("ED"), plus the global signature
// that binds the trusted comment. Files are verified as a stream, so a large
// package never has to be held in memory.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zemti {

using MinisignKeyId = std::array<std::uint8_t, 8>;

// "2792956BA91E44CB": the key id the way minisign prints it (a little-endian
// number in hexadecimal, without leading zeros).
std::string key_id_text(const MinisignKeyId& id);

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // The updater's setting: the base64 text (152 characters, a few fewer when
  // the key id starts with zeros) of a whole minisign public key file. The
  // error tells what is wrong with it.
  static Result<MinisignPublicKey> from_setting(std::string_view setting);
  // The key's own line: base64 of "Ed", the key id and the key.
  static Result<MinisignPublicKey> from_key_line(std::string_view line);
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};

  // A signature file's text: untrusted comment, signature, trusted comment,
  // global signature, one a line.
  static Result<MinisignSignature> parse(std::string_view file_text);
  // The same file given as base64 text (as update manifests carry it).
  static Result<MinisignSignature> from_base64(std::string_view text);
};

class MinisignVerifier {
 public:
  // Checks that the signature is by `key` and that its trusted comment is
  // signed, then expects the file's bytes through update().
  static Result<MinisignVerifier> start(const MinisignPublicKey& key, const MinisignSignature& sig);
  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
  ~MinisignVerifier();

  void update(std::string_view bytes);
  // Whether the bytes given so far are the signed file. Call once.
  Status finish();

 private:
  struct State;
  explicit MinisignVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zemti
