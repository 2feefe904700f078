#pragma once
// The pages compiled into the executable, looked up by their path ("/index.html").
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zemti::pages {

struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};
extern const EmbeddedFile kFiles[];  // ends with a null path

// The content served at `path`: from the folder named by ZEMTI_PAGES_DIR when
// it is set (pages under development and the tests' own pages), else from the
// embedded files. None when there is no such file.
std::optional<std::string> lookup(std::string_view path);

// The MIME type for a path's extension.
std::string_view mime_type(std::string_view path);

}  // namespace zemti::pages
