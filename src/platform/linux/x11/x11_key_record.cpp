#include "platform/linux/x11/x11_key_record.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/display_name.hpp"
#include "common/paths.hpp"

namespace zemti::x11 {

std::filesystem::path key_record_path(const std::string& display_name) {
  const std::filesystem::path folder = user_runtime_dir();
  if (folder.empty()) return {};
  return folder / ("zemti-keys-" + display_key(display_name));
}

bool write_key_record(const std::filesystem::path& path, const KeyRecord& record) {
  if (path.empty()) return false;
  std::error_code ec;
  if (record.codes.empty()) {
    std::filesystem::remove(path, ec);
    return !ec;
  }
  const std::filesystem::path tmp = path.string() + "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "pid " << record.pid << "\n";
    for (const auto& [code, sym] : record.codes) out << code << " " << sym << "\n";
    // After the codes: a reader that knows no such line stops at it with
    // every code read.
    if (!record.repeat_off.empty()) {
      out << "repeat-off";
      for (unsigned code : record.repeat_off) out << " " << code;
      out << "\n";
    }
    out.flush();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
  return !ec;
}

std::optional<KeyRecord> read_key_record(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  KeyRecord record;
  std::string word;
  if (!(in >> word) || word != "pid" || !(in >> record.pid)) return std::nullopt;
  unsigned code = 0;
  unsigned long sym = 0;
  while (in >> code >> sym) {
    if (code < 8 || code > 255) return std::nullopt;
    record.codes[code] = sym;
  }
  in.clear();
  if (in >> word && word == "repeat-off") {
    while (in >> code) {
      if (code < 8 || code > 255) return std::nullopt;
      record.repeat_off.insert(code);
    }
  }
  return record;
}

}  // namespace zemti::x11
