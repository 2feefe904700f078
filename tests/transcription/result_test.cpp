/*
 * Pins the display text of each TranscriptionError factory: a fixed prefix per kind followed by
 * the given detail, and fixed sentences for the two kinds that take no detail.
 */
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "transcription/result.hpp"

namespace zemti {
namespace {

TEST(TranscriptionError, DisplayTexts) {
  EXPECT_EQ(TranscriptionError::model_unavailable("x").display(), "Local whisper model is not available: x");
  EXPECT_EQ(TranscriptionError::local_inference("x").display(), "Local inference failed: x");
  EXPECT_EQ(TranscriptionError::cloud_api("GROQ_API_KEY missing").display(), "Cloud API error: GROQ_API_KEY missing");
  EXPECT_EQ(TranscriptionError::audio_too_short().display(), "Audio is too short or contains only silence");
  EXPECT_EQ(TranscriptionError::no_backend().display(), "No transcription backend is currently available");
}

}  // namespace
}  // namespace zemti
