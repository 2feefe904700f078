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
  const x11::KeyRecord left{4242, {{200, 0x1000444}, {201, 0x6c6}}};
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

}  // namespace
}  // namespace zemti
