#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "transcription/mod.hpp"

namespace zemti {
namespace {

TEST(TranscriptionError, DisplayTexts) {
  EXPECT_EQ(TranscriptionError::model_unavailable("x").display(), "Local whisper model is not available: x");
  EXPECT_EQ(TranscriptionError::local_inference("x").display(), "Local inference failed: x");
  EXPECT_EQ(TranscriptionError::cloud_api("GROQ_API_KEY missing").display(), "Cloud API error: GROQ_API_KEY missing");
  EXPECT_EQ(TranscriptionError::audio_too_short().display(), "Audio is too short or contains only silence");
  EXPECT_EQ(TranscriptionError::no_backend().display(), "No transcription backend is currently available");
}

TEST(CloudApiKey, ReadAtEveryCallAndNeverTrimmed) {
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
  testing::ScopedEnv env("ZEMTI_PROBE_HOSTS", "127.0.0.1:8080, localhost:9 ,,example.test");
  EXPECT_EQ(probe_hosts(), (std::vector<ProbeHost>{{"127.0.0.1", "8080"}, {"localhost", "9"}, {"example.test", "80"}}));
}

}  // namespace
}  // namespace zemti
