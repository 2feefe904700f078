// The updater's manifest, as the update server sends it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "common/log.hpp"
#include "update/semver.hpp"
#include "update/updater.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every log line is checked instead of written: quoted input stays short.
  zemti::log::set_filter("trace");
  zemti::log::set_capture(
      [](const zemti::log::Record& r) {
        if (r.message.size() > 2048) __builtin_trap();
      },
      true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = zemti::read_update_manifest(text, "0.1.13", "linux-x86_64");
  if (!read) {
    if (read.error().empty() || read.error().size() > 2048) __builtin_trap();
    return 0;
  }
  if (!*read) return 0;
  const zemti::UpdateInfo& info = **read;
  // An offered update is a greater valid version with an acceptable URL.
  auto offered = zemti::SemVer::parse(info.version);
  auto running = zemti::SemVer::parse("0.1.13");
  if (!offered || !running || !(*running < *offered)) __builtin_trap();
  if (!zemti::check_update_url(info.url, false)) __builtin_trap();
  // What the pages receive is JSON that reads back to the same fields.
  auto page = zemti::json::parse(zemti::update_info_json(*read));
  if (page.at("version").get<std::string>() != info.version) __builtin_trap();
  return 0;
}
