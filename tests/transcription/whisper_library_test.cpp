// The local engine over the linked whisper.cpp library: real loads and
// inference, and corrupt model files that must fail with a message, never
// take the process down.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "app/core.hpp"
#include "app/setup.hpp"
#include "support/test_support.hpp"
#include "support/whisper_models.hpp"
#include "transcription/local.hpp"
#include "transcription/model_check.hpp"

namespace zemti {
namespace {

using Kind = TranscriptionError::Kind;

class WhisperLibrary : public ::testing::Test {
 protected:
  // This skips the whole fixture, and CorruptModel with it, when either whisper.cpp test file is
  // missing; the speech comes from the JFK sample through read_wav_16k.
  void SetUp() override {
    if (!testing::whisper_test_file("for-tests-ggml-tiny.en.bin") || !testing::whisper_test_file("jfk.wav")) {
      GTEST_SKIP() << "the whisper.cpp test files are not installed (scripts/setup)";
    }
    speech = testing::read_wav_16k(*testing::whisper_test_file("jfk.wav"));
  }
  // Models live in a models folder under the test app's data directory, and each test creates that
  // folder before writing into it.
  std::filesystem::path models() const { return *app.app->data_dir() / "models"; }
  LocalEngine& engine() { return app.core->local_engine; }  // over the linked library

  testing::TestApp app;
  std::vector<float> speech;
};

TEST_F(WhisperLibrary, EmptyTestModelRunsTheInferenceAndAnswersTooShort) {
  std::filesystem::create_directories(models());
  // The test model is copied under a real model name because transcribe is given only a name,
  // which is looked up in the models folder.
  std::filesystem::copy_file(*testing::whisper_test_file("for-tests-ggml-tiny.en.bin"), models() / "ggml-tiny.en.bin");
  testing::LogCapture logs("debug");

  // Loading and inference both run, yet the result is AudioTooShort, and the slot still holds the
  // model by name afterwards.
  auto out = engine().transcribe(speech, "auto", "ggml-tiny.en.bin");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), Kind::AudioTooShort);
  EXPECT_EQ(engine().slot()->read()->name, "ggml-tiny.en.bin");
  // The library's own lines reach our logger at debug level, one record a line.
  bool library_line = false;
  for (const auto& r : logs.records()) {
    // An rfind at position 0 is a prefix test, so only records that start with the library tag are
    // checked.
    if (r.message.rfind("whisper.cpp: ", 0) == 0) {
      library_line = true;
      EXPECT_EQ(r.level, log::Level::Debug);
      EXPECT_EQ(r.message.find('\n'), std::string::npos);
    }
  }
  EXPECT_TRUE(library_line);
}

TEST_F(WhisperLibrary, SmallModelAnswersTextAndReusesTheLoadedModel) {
  std::filesystem::create_directories(models());
  testing::write_small_model(models() / "ggml-small-test.bin");

  auto first = engine().transcribe(speech, "en", "ggml-small-test.bin");
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first.value().text, "Hello world");  // what the made model always says
  EXPECT_EQ(first.value().language, "en");
  // The loaded engine handle is kept so the second call can be shown to reuse the same context
  // instead of loading again.
  auto loaded = engine().slot()->read()->engine;

  // Same model, same audio: the same answer from the same context.
  auto second = engine().transcribe(speech, "en", "ggml-small-test.bin");
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(second.value().text, first.value().text);
  EXPECT_EQ(engine().slot()->read()->engine, loaded);
}

// The start-up preload with the configured model: a sound one fills the slot,
// a corrupt one is a warning and the application goes on.
TEST_F(WhisperLibrary, StartUpPreloadFillsTheSlotOrWarns) {
  std::filesystem::create_directories(models());
  testing::write_small_model(models() / "ggml-made.bin");
  std::string corrupt = testing::read_text_file(models() / "ggml-made.bin");
  corrupt.resize(corrupt.size() / 2);
  testing::write_text_file(models() / "ggml-half.bin", corrupt);

  // The half-length corrupt file goes first, so its failed preload is seen with an empty slot
  // before the sound model fills it.
  for (const std::string name : {"ggml-half.bin", "ggml-made.bin"}) {
    SCOPED_TRACE(name);
    Settings s = app.core->settings.current();
    s.local_model = name;
    // The preload follows the saved settings, so each name is saved before the preload runs.
    ASSERT_TRUE(app.core->settings.save(s).ok());
    testing::LogCapture logs("info");
    preload_default_model_task(*app.core);
    auto slot = engine().slot()->read();
    if (name == "ggml-made.bin") {
      ASSERT_TRUE(slot);
      EXPECT_EQ(slot->name, name);
      EXPECT_TRUE(logs.contains(log::Level::Info, "Preloaded local model successfully"));
    } else {
      EXPECT_FALSE(slot);
      bool warned = false;
      for (const auto& r : logs.records()) {
        // A record only counts when the preload prefix and a tensor load message appear together
        // at Warn level.
        warned |= r.level == log::Level::Warn &&
                  r.message.rfind("Failed to preload local model in background: ", 0) == 0 &&
                  r.message.find("Model load failed: tensor '") != std::string::npos;
      }
      EXPECT_TRUE(warned);
    }
  }
}

// A valid small model, changed in one place each.
class CorruptModel : public WhisperLibrary {
 protected:
  void SetUp() override {
    WhisperLibrary::SetUp();
    // A skip in the base SetUp must end this one too, because tensors_at dereferences the test
    // file path, which is absent when skipped.
    if (IsSkipped()) return;
    testing::write_small_model(dir / "good.bin");
    good = testing::read_text_file(dir / "good.bin");
    // The first tensor header of the made model is taken to begin at the byte size of the test
    // model file.
    tensors_at = static_cast<std::size_t>(
        std::filesystem::file_size(*testing::whisper_test_file("for-tests-ggml-tiny.en.bin")));
  }
  static void put32(std::string& b, std::size_t at, std::int32_t v) {
    // This overwrites four bytes in native byte order at the offset; replacing with an equal
    // length keeps the buffer size unchanged.
    b.replace(at, sizeof v, reinterpret_cast<const char*>(&v), sizeof v);
  }

  testing::TempDir dir;
  std::string good;
  std::size_t tensors_at = 0;  // offset of the first tensor header
};

// Hyper-parameters are 4-byte fields from here, so n_audio_layer is field 4 at kHparams + 16, and
// ftype is field 10 at kHparams + 40.
constexpr std::size_t kHparams = 4;          // after the magic number
constexpr std::size_t kMel = 48;             // mel filter header
// The vocabulary count follows the mel header at 48, its two 4-byte sizes, and 80 x 201 floats: 48
// + 8 + 64320 = 64376.
constexpr std::size_t kVocab = 48 + 8 + 80 * 201 * 4;  // vocabulary count

TEST_F(CorruptModel, EachFaultIsReportedAndNothingCrashes) {
  // The first tensor is "encoder.positional_embedding": 2 dims, 28-byte name, f32.
  struct Case {
    const char* what;
    std::function<std::string(std::string)> make;
    const char* message;
  };
  // A fixed seed keeps the random-bytes case identical on every run.
  std::mt19937 rng(3);
  auto random_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  // The tensor header cases use this layout: dimension count at +0, name length at +4, type at +8,
  // and dimensions from +12; with two dimensions the name starts at +20. So +20 + 28 + 64 x 1500 x
  // 4 ends just after the first tensor's data. Cutting 10 bytes off the end leaves 246 of the last
  // tensor's 256. Writing -16 as a length is reported unsigned as 4294967280.
  const std::vector<Case> cases = {
      {"junk without the magic number", [](std::string) { return std::string("not a model at all"); },
       "not a whisper.cpp model file (bad magic number)"},
      {"truncated in the magic number", [](std::string b) { return b.substr(0, 2); }, "bad magic number"},
      {"truncated in the hyper-parameters", [](std::string b) { return b.substr(0, 20); },
       "ends inside its hyper-parameters"},
      {"truncated in the mel filters", [](std::string b) { return b.substr(0, kMel + 1000); },
       "ends inside its mel filters"},
      {"truncated in the vocabulary", [](std::string b) { return b.substr(0, kVocab + 5000); },
       "ends inside vocabulary entry"},
      {"truncated in a tensor header", [this](std::string b) { return b.substr(0, tensors_at + 6); },
       "ends inside a tensor header"},
      {"truncated in tensor data", [](std::string b) { return b.substr(0, b.size() - 10); },
       "tensor 'decoder.ln.bias' needs 256 bytes but only 246 remain in the file"},
      {"random bytes after a valid header",
       [&](std::string b) { return b.substr(0, kMel) + random_bytes(200000); }, "mel filters are"},
      {"hyper-parameter out of range",
       [](std::string b) { return put32(b, kHparams + 4 * 4, 100000), b; },
       "hyper-parameter n_audio_layer is 100000, outside 1..64"},
      {"unknown file type", [](std::string b) { return put32(b, kHparams + 10 * 4, 99), b; },
       "hyper-parameter ftype is 99, not a known file type"},
      {"mel filter size", [](std::string b) { return put32(b, kMel + 4, 200), b; },
       "mel filters are 80 x 200, expected 80 x 201"},
      {"vocabulary count", [](std::string b) { return put32(b, kVocab, 1 << 30), b; },
       "vocabulary has 1073741824 entries, outside 1..51864"},
      {"vocabulary entry length", [](std::string b) { return put32(b, kVocab + 4, -16), b; },
       "vocabulary entry 0 is 4294967280 bytes long"},
      {"tensor type", [this](std::string b) { return put32(b, tensors_at + 8, 9999), b; },
       "tensor 'encoder.positional_embedding' has type 9999, expected 0 (f32)"},
      {"tensor dimensions", [this](std::string b) { return put32(b, tensors_at + 12, 65), b; },
       "tensor 'encoder.positional_embedding' has dimensions [65, 1500, 1, 1], expected [64, 1500, 1, 1]"},
      {"tensor dimension count", [this](std::string b) { return put32(b, tensors_at, 7), b; },
       "a tensor header has 7 dimensions"},
      {"tensor name length", [this](std::string b) { return put32(b, tensors_at + 4, -1), b; },
       "a tensor name is -1 bytes long"},
      {"unknown tensor", [this](std::string b) { return b[tensors_at + 20] = 'E', b; },
       "unknown tensor 'Encoder.positional_embedding'"},
      {"missing tensors", [this](std::string b) { return b.substr(0, tensors_at + 20 + 28 + 64 * 1500 * 4); },
       "is missing"},
  };
  std::filesystem::create_directories(models());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_text_file(models() / "ggml-bad.bin", c.make(good));
    // Each single change must be caught by the file checker, and its message must name the fault.
    auto checked = check_model_file(models() / "ggml-bad.bin");
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().find(c.message), std::string::npos) << checked.error();

    // Loading must return rather than crash, giving a LocalInference error whose detail is exactly
    // the checker's text after the Model load failed prefix.
    auto loaded = engine().load("ggml-bad.bin");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), Kind::LocalInference);
    EXPECT_EQ(loaded.error().detail(), "Model load failed: " + checked.error());
  }
  // The untouched model passes and loads.
  testing::write_text_file(models() / "ggml-good.bin", good);
  // The untouched bytes pass both the check and the load, so each failure above comes only from
  // its own change.
  EXPECT_TRUE(check_model_file(models() / "ggml-good.bin").ok());
  EXPECT_TRUE(engine().load("ggml-good.bin").ok());
}

}  // namespace
}  // namespace zemti
