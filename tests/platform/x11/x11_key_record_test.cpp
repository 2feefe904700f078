// The typer's record of bound key codes is found again by every spelling of
// its display, so a crashed run's codes are given back by the next start
// however that one spells DISPLAY.
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/x11/x11_key_record.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

TEST(X11KeyRecord, EverySpellingOfOneDisplayFindsOneRecord) {
  testing::TempDir dir;
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  const x11::KeyRecord left{4242, {{200, 0x1000444}, {201, 0x6c6}}, {}};
  ASSERT_TRUE(x11::write_key_record(x11::key_record_path(":5"), left));
  for (const char* same : {":5", ":5.0", "unix:5", "unix:5.1", "unix/:5"}) {
    auto found = x11::read_key_record(x11::key_record_path(same));
    ASSERT_TRUE(found) << same;
    EXPECT_EQ(found->pid, left.pid) << same;
    EXPECT_EQ(found->codes, left.codes) << same;
  }
  for (const char* other : {":6", ":50", "localhost:5", "otherhost:5.0"}) {
    EXPECT_FALSE(x11::read_key_record(x11::key_record_path(other))) << other;
  }
  // Given back through another spelling: gone for every spelling.
  ASSERT_TRUE(x11::write_key_record(x11::key_record_path("unix:5.0"), x11::KeyRecord{}));
  EXPECT_FALSE(x11::read_key_record(x11::key_record_path(":5")));
}

// The codes whose repeat was off before they were bound are noted on a line
// after the codes, so that a record of an earlier version (no such line) reads
// as every code repeating, and an earlier version reads every code of a new
// record before it stops at that line.
TEST(X11KeyRecord, RepeatOffBeforeBindingIsKeptAfterTheCodes) {
  testing::TempDir dir;
  const auto path = dir.path() / "zemti-keys-_5";
  const x11::KeyRecord left{4242, {{200, 0x1000444}, {201, 0x6c6}, {202, 0xe9}}, {201}};
  ASSERT_TRUE(x11::write_key_record(path, left));
  const std::string text = testing::read_text_file(path);
  EXPECT_EQ(text, "pid 4242\n200 16778308\n201 1734\n202 233\nrepeat-off 201\n");
  auto found = x11::read_key_record(path);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->codes, left.codes);
  EXPECT_EQ(found->repeat_off, left.repeat_off);
  testing::write_text_file(path, "pid 4242\n200 16778308\n");
  found = x11::read_key_record(path);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->codes.size(), 1u);
  EXPECT_TRUE(found->repeat_off.empty());
}

}  // namespace
}  // namespace zemti
