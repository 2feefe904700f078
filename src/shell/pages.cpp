/*
 * Serves page files by path, from a folder on disk when ZEMTI_PAGES_DIR names one and otherwise
 * from the embedded table, and maps a path's extension to its MIME type.
 */
#include "shell/pages.hpp"

#include <cstdlib>
#include <filesystem>

#include "common/file_io.hpp"

namespace zemti::pages {

std::optional<std::string> lookup(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (const char* dir = std::getenv("ZEMTI_PAGES_DIR"); dir && *dir) {
    // Only plain relative paths below the folder.
    const std::filesystem::path rel = std::filesystem::path(std::string(path.substr(1))).lexically_normal();
    // Normalizing first folds "a/../b" to "b", so a path that still starts with ".." would climb
    // out of the folder; "/" alone leaves an empty path.
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
    std::error_code ec;
    const auto full = std::filesystem::path(dir) / rel;
    if (!std::filesystem::is_regular_file(full, ec)) return std::nullopt;
    auto text = read_file(full);
    if (!text) return std::nullopt;
    return std::move(text).value();
  }
  // The scan stops at the null-path terminator. When the folder is set but lacks the file, the
  // lookup never falls back to this table.
  for (const EmbeddedFile* f = kFiles; f->path; ++f) {
    if (path == f->path) return std::string(reinterpret_cast<const char*>(f->data), f->size);
  }
  return std::nullopt;
}

std::string_view mime_type(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},  {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},    {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".json", "application/json"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".ico", "image/x-icon"}, {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  for (const auto& t : kTypes) {
    if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace zemti::pages
