#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zemti {

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so readers see the old file or the new one, never a
// truncated mix. Creates missing parent folders. On failure the old file is
// left as it was and the temporary file is removed.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file; the error text names the path and the system's reason.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace zemti
