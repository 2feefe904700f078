/*
 * Checks that SemVer::parse accepts and refuses exactly the listed strings and that compare orders
 * a list of versions exactly as they are listed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/semver.hpp"

namespace zemti {
namespace {

TEST(SemVer, AcceptsOnlyWholeValidVersions) {
  // The last entry is the largest 64-bit unsigned value, so each numeric part must hold the full
  // uint64 range; the refused list has that value plus one.
  const char* valid[] = {"0.1.13",
                         "1.0.0-alpha",
                         "1.0.0-alpha.1",
                         "1.0.0-0.3.7",
                         "1.0.0-x.7.z.92",
                         "1.0.0+20130313144700",
                         "1.0.0-beta+exp.sha.5114f85",
                         "1.0.0-x-y-z.--",
                         "1.0.0+001",
                         "18446744073709551615.0.0"};
  for (const char* v : valid) EXPECT_TRUE(SemVer::parse(v).has_value()) << v;

  // Refused are: missing or extra parts, a prefix or surrounding spaces, leading zeros in a number
  // or a numeric pre-release part, empty pre-release or build parts, characters other than ASCII
  // letters, digits and hyphen, and signs in the wrong place.
  const char* invalid[] = {"",
                           "1",
                           "1.2",
                           "1.2.3.4",
                           "v1.2.3",
                           "01.2.3",
                           "1.02.3",
                           "1.2.03",
                           " 1.2.3",
                           "1.2.3 ",
                           "1.2.3-",
                           "1.2.3-01",
                           "1.2.3+",
                           "1.2.3-a..b",
                           "1.2.3+a..b",
                           "1.2.3-a_b",
                           "1.2.3-\xce\xb1",
                           "-1.2.3",
                           "1.2.-3",
                           "1.2.3-.a",
                           "18446744073709551616.0.0",
                           "1..3",
                           "a.b.c"};
  for (const char* v : invalid) EXPECT_FALSE(SemVer::parse(v).has_value()) << v;
}

TEST(SemVer, PrecedenceFollowsNumbersThenPreReleases) {
  // Numeric pre-release identifiers compare as numbers, so beta.2 precedes beta.11. Fewer
  // identifiers come first, so alpha precedes alpha.1, and a release follows its own pre-releases.
  const std::vector<std::string> ascending = {"0.1.9",        "0.1.13-rc.1",   "0.1.13",
                                              "0.1.14-alpha", "0.1.14",        "0.1.100",
                                              "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",   "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",   "1.0.0",         "1.0.1",
                                              "1.1.0",        "2.0.0",         "10.0.0"};
  // Every pair is compared in both directions. For i = 1 and j = 2, 0.1.13-rc.1 must be below
  // 0.1.13, and the reversed pair must be neither below nor equal.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto a = SemVer::parse(ascending[i]), b = SemVer::parse(ascending[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(compare(*a, *b) < 0, i < j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(compare(*a, *b) == 0, i == j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata after + takes no part in precedence, so versions that differ only there compare
  // equal.
  EXPECT_EQ(compare(*SemVer::parse("0.1.13+a"), *SemVer::parse("0.1.13+b")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace zemti
