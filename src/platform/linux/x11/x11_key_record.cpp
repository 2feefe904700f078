#include "platform/linux/x11/x11_key_record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zemti::x11 {

namespace {

std::filesystem::path runtime_folder() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') return dir;
  // A folder of our own under /tmp, used only when it is ours and private.
  std::filesystem::path own = "/tmp/zemti-runtime-" + std::to_string(::getuid());
  ::mkdir(own.c_str(), 0700);
  struct stat st {};
  if (::lstat(own.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
    return own;
  return {};
}

}  // namespace

std::filesystem::path key_record_path(const std::string& display_name) {
  const std::filesystem::path folder = runtime_folder();
  if (folder.empty()) return {};
  std::string name;
  for (char c : display_name) name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' ? c : '_';
  return folder / ("zemti-keys-" + name);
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
  return record;
}

}  // namespace zemti::x11
