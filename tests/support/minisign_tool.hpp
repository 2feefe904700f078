#pragma once
// A minisign key pair made with the minisign tool in a temporary folder, and
// signatures of files made with it, for the updater's tests and benchmarks.
#include <sodium.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace zemti::testing {

inline std::string base64_of(std::string_view bytes) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class MinisignKeyPair {
 public:
  MinisignKeyPair() {
    if (run_command({"minisign", "-G", "-W", "-f", "-p", pub_file().string(), "-s", key_file().string()}) != 0) {
      throw std::runtime_error("minisign -G failed (is the minisign tool installed?)");
    }
  }
  std::filesystem::path pub_file() const { return dir_ / "key.pub"; }
  std::filesystem::path key_file() const { return dir_ / "key.sec"; }
  // The public key file's text, and its base64 form as the updater takes it.
  std::string pub_text() const { return read_text_file(pub_file()); }
  std::string setting() const { return base64_of(pub_text()); }
  // The key's own line ("RW..."), as `minisign -P` takes it.
  std::string key_line() const {
    auto text = pub_text();
    auto start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
  }

  // Signs `file` and answers the signature file's text. `legacy`: Ed25519 over
  // the whole file instead of over its BLAKE2b-512 hash.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "zemti test package") const {
    auto sig = file.string() + ".minisig";
    std::vector<std::string> args{"minisign", "-S", "-s", key_file().string(), "-m", file.string(),
                                  "-x",       sig,  "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    if (run_command(args) != 0) throw std::runtime_error("minisign -S failed");
    return read_text_file(sig);
  }

 private:
  TempDir dir_;
};

}  // namespace zemti::testing
