#pragma once
// The published SHA-1 digests of the model repository's files, and a running
// SHA-1 of a download, so that a corrupted transfer is never installed.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zemti {

// The lower-case hex SHA-1 of a known model file name ("ggml-base.en.bin"),
// or nothing for a name outside the table.
std::optional<std::string_view> published_sha1(std::string_view model_name);

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(std::string_view bytes);
  // The digest as lower-case hex; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace zemti
