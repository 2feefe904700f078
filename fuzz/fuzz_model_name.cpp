// Model names from pages and settings: a name is used only as a plain file
// name inside the models folder, and as one segment of the download URL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/app_handle.hpp"
#include "transcription/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zemti::AppHandle app([] {
    zemti::AppOptions o;
    o.data_dir = "/nonexistent/zemti-fuzz";
    return o;
  }());
  std::string name(reinterpret_cast<const char*>(data), size);
  auto path = zemti::model_path(app, name);
  if (path) {
    if (path->parent_path() != std::filesystem::path("/nonexistent/zemti-fuzz/models")) __builtin_trap();
    if (path->filename() != name) __builtin_trap();
  }
  std::string url = zemti::model_url(name);
  if (url.find('/', zemti::model_base_url().size() + 1) != std::string::npos) __builtin_trap();
  return 0;
}
