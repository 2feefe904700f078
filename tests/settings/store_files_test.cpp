// What stands at "settings.json" besides a readable file (a FIFO, a device, a
// file past the bound or not permitted, a link), and the store as the one
// owner of the record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <tuple>

#include "app/core.hpp"
#include "settings/store.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_text_file;
using testing::TestApp;
using testing::write_text_file;

// While it lives, this thread lacks the given capabilities, also when it
// runs as root. By default those that let root read a file of mode 000: the
// thread is held to the files' permission bits.
class CapabilitiesDropped {
 public:
  explicit CapabilitiesDropped(std::initializer_list<int> caps = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    for (int cap : caps) less[cap / 32].effective &= ~(1u << (cap % 32));
    dropped_ = ::syscall(SYS_capset, &header_, less) == 0;
  }
  ~CapabilitiesDropped() {
    if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  CapabilitiesDropped(const CapabilitiesDropped&) = delete;
  CapabilitiesDropped& operator=(const CapabilitiesDropped&) = delete;
  bool dropped() const { return dropped_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

std::vector<fs::path> kept_copies(const fs::path& dir) {
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("settings.json.unreadable-")) kept.push_back(e.path());
  }
  return kept;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kLocal = R"({"settings":{"mode":"local"}})";

// A file that is there but cannot be read is left exactly as it is: the
// defaults are in use, the notice says so once, and every save is refused
// with the reason until the file is gone. Nothing waits on a FIFO or reads a
// device or a file past the bound.
TEST(StoreFiles, AFileThatCannotBeReadIsLeftAsItIs) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& path);
    const char* reason;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"600 MiB before the settings",
       [](const fs::path& p) {
         write_text_file(p, "");
         fs::resize_file(p, 600u << 20);  // sparse: takes no room on disk
         std::ofstream(p, std::ios::app) << kLocal;
       },
       "larger than 1 MiB"},
      {"one byte past the bound",
       [](const fs::path& p) {
         write_text_file(p, std::string(KvStore::kMaxFileBytes + 1 - kLocal.size(), ' ') + kLocal);
       },
       "larger than 1 MiB"},
      {"not permitted",
       [](const fs::path& p) {
         write_text_file(p, kLocal);
         fs::permissions(p, fs::perms::none);
       },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapabilitiesDropped bits;
    TestApp t;
    const fs::path dir = *t.app->data_dir();
    const fs::path path = dir / "settings.json";
    fs::create_directories(dir);
    c.make(path);
    const auto before = fs::symlink_status(path);
    const auto size = fs::is_regular_file(before) ? fs::file_size(path) : 0;

    LogCapture logs;
    EXPECT_EQ(t.core->settings.current(), default_settings());
    EXPECT_EQ(logs.count(std::string("Could not read the settings file (") + c.reason + "), using defaults"), 1u);
    auto notice = t.core->settings.take_notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->file, path);
    EXPECT_EQ(notice->reason, c.reason);
    EXPECT_FALSE(notice->kept_as.has_value()) << "left as it is";
    EXPECT_FALSE(t.core->settings.take_notice().has_value()) << "told once";

    Settings s = default_settings();
    s.theme = "light";
    for (int i = 0; i < 2; ++i) {
      auto saved = t.core->settings.save(s);
      ASSERT_FALSE(saved.ok());
      EXPECT_TRUE(saved.error().starts_with("settings.json is left as it is")) << saved.error();
      EXPECT_NE(saved.error().find(c.reason), std::string::npos) << saved.error();
    }
    EXPECT_EQ(t.core->settings.current().theme, "light") << "the change holds in memory";
    EXPECT_EQ(fs::symlink_status(path).type(), before.type());
    if (fs::is_regular_file(before)) {
      EXPECT_EQ(fs::file_size(path), size);
    }
    EXPECT_TRUE(kept_copies(dir).empty());

    // Once the file is gone there is nothing left to keep: saves write again.
    fs::remove(path);
    ASSERT_TRUE(t.core->settings.save(s).ok());
    EXPECT_EQ(json::parse(read_text_file(path))["settings"]["theme"], "light");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"settings.json"});
  }
}

// A file of exactly the bound is read.
TEST(StoreFiles, AFileAtTheBoundIsRead) {
  TestApp t;
  write_text_file(*t.app->data_dir() / "settings.json",
                  std::string(KvStore::kMaxFileBytes - kLocal.size(), ' ') + kLocal);
  EXPECT_EQ(t.core->settings.current().mode, TranscriptionMode::Local);
  EXPECT_FALSE(t.core->settings.take_notice().has_value());
}

// A settings file kept elsewhere and linked (a dotfiles folder) is read and
// written through the link: the new file replaces the target in its own
// folder, keeps its permissions, and the link stays. Relative links are read
// from their own folder.
TEST(StoreFiles, ALinkedFileIsWrittenThroughTheLink) {
  testing::TempDir dotfiles;
  TestApp t;
  const fs::path data = *t.app->data_dir();
  fs::create_directories(data);
  const fs::path target = dotfiles / "zemti.json";
  write_text_file(target, kLocal);
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("zemti.json", dotfiles / "current.json");
  fs::create_symlink(dotfiles / "current.json", data / "settings.json");

  Settings s = t.core->settings.current();
  EXPECT_EQ(s.mode, TranscriptionMode::Local);
  s.theme = "light";
  ASSERT_TRUE(t.core->settings.save(s).ok());
  EXPECT_TRUE(fs::is_symlink(data / "settings.json"));
  EXPECT_EQ(fs::read_symlink(data / "settings.json"), dotfiles / "current.json");
  EXPECT_EQ(fs::read_symlink(dotfiles / "current.json"), "zemti.json");
  const json stored = json::parse(read_text_file(target));
  EXPECT_EQ(stored["settings"]["theme"], "light");
  EXPECT_EQ(stored["settings"]["mode"], "local");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(dotfiles.path()), (std::vector<std::string>{"current.json", "zemti.json"}));
  EXPECT_EQ(names_in(data), std::vector<std::string>{"settings.json"});

  // A link to a file not yet made: no settings, and the save makes it.
  TestApp u;
  fs::create_directories(*u.app->data_dir());
  fs::create_symlink(dotfiles / "new.json", *u.app->data_dir() / "settings.json");
  EXPECT_EQ(u.core->settings.current(), default_settings());
  EXPECT_FALSE(u.core->settings.take_notice().has_value());
  ASSERT_TRUE(u.core->settings.save(s).ok());
  EXPECT_EQ(json::parse(read_text_file(dotfiles / "new.json"))["settings"]["theme"], "light");
  EXPECT_TRUE(fs::is_symlink(*u.app->data_dir() / "settings.json"));

  // A link into a folder that is not there: the save fails and makes nothing.
  TestApp v;
  fs::create_directories(*v.app->data_dir());
  fs::create_symlink(dotfiles / "gone" / "x.json", *v.app->data_dir() / "settings.json");
  EXPECT_FALSE(v.core->settings.save(s).ok());
  EXPECT_FALSE(fs::exists(dotfiles / "gone"));
}

// Written through a link, another user's file stays theirs: the new file
// gets the old one's owner and group as well as its mode. Where it cannot
// (no right to give a file away), the save is refused with the reason and
// the file is left as it was.
TEST(StoreFiles, ALinkedFileOfAnotherUserKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
  constexpr uid_t kOwner = 1001;
  constexpr gid_t kGroup = 1002;
  testing::TempDir dotfiles;
  TestApp t;
  const fs::path data = *t.app->data_dir();
  fs::create_directories(data);
  const fs::path target = dotfiles / "zemti.json";
  write_text_file(target, kLocal);
  ASSERT_EQ(::chown(target.c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::create_symlink(target, data / "settings.json");
  auto owner_of = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(target.c_str(), &st), 0);
    return std::tuple(st.st_uid, st.st_gid, st.st_mode & 07777);
  };

  Settings s = t.core->settings.current();
  s.theme = "light";
  ASSERT_TRUE(t.core->settings.save(s).ok());
  EXPECT_EQ(json::parse(read_text_file(target))["settings"]["theme"], "light");
  EXPECT_EQ(owner_of(), std::tuple(kOwner, kGroup, 0600u));

  const std::string before = read_text_file(target);
  {
    CapabilitiesDropped no_chown({CAP_CHOWN});
    ASSERT_TRUE(no_chown.dropped());
    s.theme = "dark";
    auto saved = t.core->settings.save(s);
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().find("Failed to write " + target.string() +
                                 ": cannot give the new file the old one's owner and group (Operation not permitted)"),
              std::string::npos)
        << saved.error();
  }
  EXPECT_EQ(read_text_file(target), before);
  EXPECT_EQ(owner_of(), std::tuple(kOwner, kGroup, 0600u));
  EXPECT_EQ(names_in(dotfiles.path()), std::vector<std::string>{"zemti.json"});
}

// The file is read once: later reads answer the held record and log nothing,
// and a saved record is answered as the file would read it back.
TEST(StoreOwner, ReadsTheFileOnce) {
  TestApp t;
  const fs::path path = *t.app->data_dir() / "settings.json";
  write_text_file(path, json{{"settings", {{"mode", "local"}, {"language", std::string(300, 'x')}}}}.dump());
  LogCapture logs;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.core->settings.current().mode, TranscriptionMode::Local);
  EXPECT_EQ(logs.count("Loaded settings"), 1u);
  EXPECT_EQ(logs.count("The stored setting \"language\" is longer than its bound, using its default"), 1u);
  // Another program's edit is not seen while the program runs.
  write_text_file(path, R"({"settings":{"mode":"cloud"}})");
  EXPECT_EQ(t.core->settings.current().mode, TranscriptionMode::Local);

  Settings sent = default_settings();
  sent.local_model = "ggml-base.en.bin";
  sent.auto_fallback = false;  // never written: it does not move on
  ASSERT_TRUE(t.core->settings.save(sent).ok());
  Settings expected = default_settings();
  expected.local_model = "ggml-small.en.bin";
  EXPECT_EQ(t.core->settings.current(), expected);
  EXPECT_EQ(logs.count("Loaded settings"), 1u);
}

// Readers on other threads (the pipeline's, the commands') see whole records
// while saves replace them.
TEST(StoreOwner, ReadersSeeWholeRecordsWhileSavesRun) {
  TestApp t;
  Settings a = default_settings();
  a.hotkey = "F1";
  a.language = std::string(200, 'a');
  Settings b = default_settings();
  b.hotkey = "F2";
  b.language = std::string(200, 'b');
  ASSERT_TRUE(t.core->settings.save(a).ok());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        const Settings s = t.core->settings.current();
        if (!(s == a) && !(s == b)) ++torn;
      }
    });
  }
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(t.core->settings.save(i % 2 ? a : b).ok());
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(t.core->settings.current(), a);
}

}  // namespace
}  // namespace zemti
