#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zemti {

// What a write does with a link at the path it is given.
enum class AtLink {
  Replace,  // the link itself is replaced by the new file
  Follow,   // the file the link names is replaced, in its own folder
};

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so readers see the old file or the new one, never a
// truncated mix. Creates missing parent folders. On failure the old file is
// left as it was and the temporary file is removed.
// With `AtLink::Follow`, a `path` that is a symbolic link (a settings file kept
// in a dotfiles folder) is written through: the temporary file goes beside the
// link's final target, in a folder that must exist, and is renamed over the
// target, keeping its permission bits, owner and group (a save that cannot
// give the new file the old one's owner and group is refused, the target left
// as it was). The link stays as it is.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, AtLink at_link = AtLink::Replace);

// Reads a whole file; the error text names the path and the system's reason.
Result<std::string> read_file(const std::filesystem::path& path);

// Whose files a read accepts.
enum class FileOwners {
  Anyone,
  // Only a file owned by this process's user or by root that neither its group
  // nor others may write, where the name and each link it leads to (not the
  // folders on the way) are links owned by the same two: what it says nobody
  // else has put there.
  Ours,
};

// Reads a whole regular file of at most `max_bytes`, following links. It never
// waits on the file and never reads what is not a regular file (a FIFO, a
// device, a folder): those are refused unopened or unread, as are files past
// the bound. Answers none when there is no file at `path` (nothing there, or a
// link to nothing); an error when a file is there that cannot be read whole.
// The error text is the reason alone ("Permission denied", "not a regular
// file", "larger than 1 MiB", "owned by another user", "writable by others",
// "a link owned by another user"); the caller names the file. Each link and
// the file itself are looked at on what was opened, not by name again, so a
// file swapped meanwhile is looked at as what it is.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                     FileOwners owners = FileOwners::Anyone);

// Creates `path` afresh with `bytes` (mode 0600, never over an existing file
// or through a link) and flushes it to disk. A write cut short (a full disk,
// the file-size limit) removes what was written. `taken` is set when the name
// was already there.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, bool* taken = nullptr);

}  // namespace zemti
