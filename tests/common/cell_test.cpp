/*
 * Checks that take returns the stored optional and leaves the cell empty for the next read.
 */
#include "common/cell.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zemti {
namespace {

TEST(SharedState, CellTakeLeavesNone) {
  Cell<std::optional<std::string>> cell;
  cell.write("org.example.Editor");
  auto taken = cell.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, "org.example.Editor");
  EXPECT_FALSE(cell.read().has_value());
}

}  // namespace
}  // namespace zemti
