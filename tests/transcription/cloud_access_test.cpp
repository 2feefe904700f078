/*
 * Checks how the Groq key and the probe host list are read from the environment, each case under a
 * ScopedEnv that sets or unsets the variable for its scope.
 */
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "transcription/cloud_access.hpp"

namespace zemti {
namespace {

TEST(CloudApiKey, ReadAtEveryCallAndNeverTrimmed) {
  // Unset, empty, blank-only and the malformed value give no key; a key padded with blanks comes
  // back as is.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"\xC3\x28key", std::nullopt},
      {"  gsk_abc  ", "  gsk_abc  "},
      {"gsk_abc", "gsk_abc"},
  };
  for (const auto& [value, expected] : cases) {
    testing::ScopedEnv env("GROQ_API_KEY", value);
    EXPECT_EQ(cloud_api_key(), expected) << value.value_or("<unset>");
  }
}

TEST(ProbeHosts, DefaultsAndOverride) {
  {
    testing::ScopedEnv env("ZEMTI_PROBE_HOSTS", std::nullopt);
    auto hosts = probe_hosts();
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].port, "80");
    EXPECT_EQ(hosts[1].port, "80");
  }
  // Items split at commas, blanks around them dropped, empty items skipped, and a missing port
  // becomes 80.
  testing::ScopedEnv env("ZEMTI_PROBE_HOSTS", "127.0.0.1:8080, localhost:9 ,,example.test");
  EXPECT_EQ(probe_hosts(), (std::vector<ProbeHost>{{"127.0.0.1", "8080"}, {"localhost", "9"}, {"example.test", "80"}}));
}

}  // namespace
}  // namespace zemti
