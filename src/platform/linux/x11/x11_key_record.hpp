#pragma once
// The spare key codes the typer has bound, written down in the runtime folder
// before each binding, so that a run that ends without putting them back (a
// crash, SIGKILL) leaves a note for the next start to put them back.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace zemti::x11 {

struct KeyRecord {
  pid_t pid = 0;
  std::map<unsigned, unsigned long> codes;  // key code -> the symbol we bound (the code was empty before)
  // Codes of `codes` whose key repeat was off before they were bound; the
  // others repeated, as an empty code does when the server starts.
  std::set<unsigned> repeat_off;
};

// The record's file for one display ("$XDG_RUNTIME_DIR/zemti-keys-<display>",
// or a private folder under /tmp without a runtime folder), <display> named
// by `display_key`, so that every spelling of one display finds one record.
std::filesystem::path key_record_path(const std::string& display_name);

// Writes the record whole (a temporary file renamed over the old one); an
// empty record removes the file. False when it could not be written.
bool write_key_record(const std::filesystem::path& path, const KeyRecord& record);
// None when there is no record or it cannot be read.
std::optional<KeyRecord> read_key_record(const std::filesystem::path& path);

}  // namespace zemti::x11
