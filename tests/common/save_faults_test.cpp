// Every save against a full disk and a read-only data folder: a clear error,
// the old file intact, no temporary file left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fstream>
#include <set>
#include <string>

#include "cleanup/dictionary.hpp"
#include "cleanup/snippets.hpp"
#include "common/file_io.hpp"
#include "common/temp_files.hpp"
#include "settings/store.hpp"
#include "support/loopback_server.hpp"
#include "support/test_support.hpp"
#include "transcription/model.hpp"

namespace zemti {
namespace {

namespace fs = std::filesystem;

// A small tmpfs of its own, unmounted afterwards.
class SmallDisk {
 public:
  // Mounting needs privileges; if it fails, mounted_ stays false, so the destructor skips the
  // unmount and the test is skipped.
  SmallDisk() { mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0; }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  fs::path path() const { return dir_.path(); }
  // Writes until the disk says it is full.
  void fill() {
    // Writes 4 KiB blocks and flushes each one, so the full disk is met inside the loop, which
    // ends at the first failed write.
    std::ofstream f(path() / "filler", std::ios::binary);
    std::string block(4096, '\0');
    while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) f.flush();
  }
  // Remounts the same tmpfs read-only, so files written before stay readable but nothing can be
  // written.
  bool make_read_only() { return ::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  testing::TempDir dir_;
  bool mounted_ = false;
};

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  // Names are relative to dir and include subfolders, so any file left in data or models changes
  // the set.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

TEST(SaveFaults, EverySaveFailsCleanlyOnAFullDiskAndAReadOnlyFolder) {
  testing::LoopbackServer repo;
  // At 2 MiB the model is twice the size of the tmpfs, so its download cannot succeed there in
  // either round.
  const std::string model(2u << 20, 'm');  // larger than the whole disk
  repo.server().Get("/repo/model.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(model, "application/octet-stream");
  });
  repo.start();
  testing::ScopedEnv base("ZEMTI_MODEL_BASE_URL", repo.url("/repo"));

  for (bool read_only : {false, true}) {
    SmallDisk disk;
    // GTEST_SKIP ends the whole test, so without the mount neither round runs.
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const fs::path data = disk.path() / "data";
    const std::string old_settings = R"({"settings":{"mode":"local"}})";
    const std::string old_list = "[]";
    testing::write_text_file(data / "settings.json", old_settings);
    testing::write_text_file(data / "dictionary.json", old_list);
    testing::write_text_file(data / "snippets.json", old_list);
    fs::create_directories(data / "models");
    if (read_only) {
      ASSERT_TRUE(disk.make_read_only());
    } else {
      disk.fill();
    }
    const auto before = listing(data);
    // These are the system's error texts for a full disk and a read-only file system, and every
    // save error must contain them.
    const std::string reason = read_only ? "Read-only file system" : "No space left on device";

    AppOptions o;
    o.data_dir = data;
    AppHandle app(std::move(o));
    SettingsStore settings(app.stores());
    DictionaryRules dictionary;
    SnippetRules snippets;
    Settings changed = default_settings();
    changed.language = "de";
    std::vector<DictionaryEntry> entries(200, DictionaryEntry{"teh", "the", false});
    std::vector<Snippet> expansions(200, Snippet{"sig", std::string(100, 's')});

    // Each lambda runs at once and yields an empty string on success or the error text, so all
    // four saves are attempted before any result is checked.
    const std::pair<std::string, std::string> saves[] = {
        {"settings",
         [&] {
           auto s = settings.save(changed);
           return s ? std::string() : s.error();
         }()},
        {"dictionary",
         [&] {
           auto s = set_dictionary(dictionary, data, entries);
           return s ? std::string() : s.error();
         }()},
        {"snippets",
         [&] {
           auto s = set_snippets(snippets, data, expansions);
           return s ? std::string() : s.error();
         }()},
        {"model",
         [&] {
           auto s = download_default_model(app, "model.bin", "model.bin");
           return s ? std::string() : s.error();
         }()},
    };
    for (const auto& [what, error] : saves) {
      EXPECT_NE(error.find(reason), std::string::npos) << what << ": " << error;
    }
    EXPECT_EQ(testing::read_text_file(data / "settings.json"), old_settings);
    EXPECT_EQ(testing::read_text_file(data / "dictionary.json"), old_list);
    EXPECT_EQ(testing::read_text_file(data / "snippets.json"), old_list);
    EXPECT_FALSE(fs::exists(data / "models" / "model.bin"));
    // The set must match the listing taken before the saves, so neither a save's temporary file
    // nor a partial download may remain.
    EXPECT_EQ(listing(data), before) << "no temporary file is left behind, the download's neither";
    // What was saved in memory stays in force.
    EXPECT_EQ(settings.current().language, "de");
    EXPECT_EQ(apply_dictionary("teh", dictionary), "the");
  }
}

// A process ended by a termination signal while it saves takes the file it was
// writing with it; the saved file stays whole.
TEST(SaveFaults, TerminationSignalsDuringSavesLeaveNoTemporaryFile) {
  const std::string body(4 << 20, 'x');
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(::testing::Message() << "signal " << sig << ", round " << round);
      testing::TempDir dir;
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Saves without end; nearly all its time is spent inside a save.
        testing::remove_temp_files_on_signals();
        for (;;) {
          // A failed save makes the child exit with code 3, which the parent's WIFSIGNALED check
          // then rejects.
          if (!write_file_atomic(dir / "settings.json", body)) ::_exit(3);
        }
      }
      // The delay grows by 37 ms each round so the signal lands at different points of a save.
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * round));
      ::kill(child, sig);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), sig);
      auto left = listing(dir.path());
      // Either nothing exists, if the signal came before any save finished, or only settings.json;
      // any other name is a temporary file left behind.
      EXPECT_TRUE(left.empty() || left == std::set<std::string>{"settings.json"}) << ::testing::PrintToString(left);
      if (!left.empty()) {
        // A file that exists must be whole, all 4 MiB, never partly written.
        EXPECT_EQ(fs::file_size(dir / "settings.json"), body.size());
      }
    }
  }
}

}  // namespace
}  // namespace zemti
