// A minisign signature file, as it is and as the manifest carries it (base64),
// checked against a fixed key and package: the seeds are that package's
// signatures, so the verifier runs to the end on them and their neighbours.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/minisign.hpp"

namespace {

constexpr std::string_view kKeySetting =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0ZBQ0VFQTM2OEZCNjRBRgpSV1N2WlB0b28rNnNmOEVrYTlhQ2wxOUsvTEswZC"
    "9VTlRVUEo3MWdJRHZnZ2hCVHRKWGQwbUY5Ugo=";
constexpr std::string_view kPackage = "zemti fuzz package\n";

void check(const zemti::Result<zemti::MinisignSignature>& sig) {
  if (!sig) {
    if (sig.error().empty() || sig.error().size() > 2048) __builtin_trap();
    return;
  }
  static const auto key = zemti::MinisignPublicKey::from_setting(kKeySetting);
  if (!key) __builtin_trap();
  auto verifier = zemti::MinisignVerifier::start(*key, *sig);
  if (!verifier) return;
  verifier->update(kPackage.substr(0, 5));
  verifier->update(kPackage.substr(5));
  (void)verifier->finish();
  if (verifier->finish()) __builtin_trap();  // a second check is refused
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(zemti::MinisignSignature::parse(text));
  check(zemti::MinisignSignature::from_base64(text));
  return 0;
}
