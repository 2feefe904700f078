#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_whisper.hpp"
#include "dictation/preload.hpp"
#include "app/core.hpp"
#include "support/test_support.hpp"
#include "transcription/cloud.hpp"
#include "transcription/dispatch.hpp"
#include "transcription/local.hpp"
#include "transcription/model.hpp"

namespace zemti {
namespace {

using testing::FakeWhisper;
using Kind = TranscriptionError::Kind;

class LocalEngine : public ::testing::Test {
 protected:
  void install(const std::string& name) {
    testing::write_text_file(*app.app->data_dir() / "models" / name, "model bytes");
  }
  // The settings' local model, as the caller hands it to the engine.
  void configure(const std::string& model) { local_model = model; }
  TranscriptionOutcome run(std::vector<float> samples = std::vector<float>(20000, 0.1f),
                           std::string language = "auto") {
    return engine.transcribe(std::move(samples), language, local_model);
  }
  TranscriptionOutcome dispatch(std::vector<float> samples, bool use_cloud) {
    return engines.transcribe(std::move(samples), EngineSettings{"auto", local_model}, use_cloud);
  }
  std::shared_ptr<LoadedModel> slot() { return engine.slot()->read(); }

  testing::TestApp app;
  std::shared_ptr<FakeWhisper> fake = std::make_shared<FakeWhisper>();
  std::string local_model = default_local_model();
  zemti::LocalEngine engine{*app.app, fake};
  SpeechEngines engines{app.app->runtime(), engine, app.state().http_client};
};

TEST_F(LocalEngine, TranscribesWithTheFixedParametersAndTrimsTheText) {
  testing::LogCapture logs;
  install("ggml-small.en.bin");
  fake->segments = {std::string(" Hello"), std::string(" world. ")};
  auto out = run();
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out.value().text, "Hello world.");
  EXPECT_EQ(out.value().language, "en");

  const auto& c = fake->context_options;
  EXPECT_TRUE(c.use_gpu);
  EXPECT_FALSE(c.flash_attn.has_value());  // the library's default
  EXPECT_EQ(c.gpu_device, 0);
  EXPECT_FALSE(c.dtw_token_timestamps);
  EXPECT_TRUE(c.dtw_aheads_none);
  EXPECT_EQ(c.dtw_n_top, -1);
  EXPECT_EQ(c.dtw_mem_size, 134217728u);
  const auto& p = fake->inference_options;
  EXPECT_EQ(p.greedy_best_of, 0);
  EXPECT_EQ(p.n_threads, 4);
  EXPECT_FALSE(p.translate);
  EXPECT_TRUE(p.no_context);
  EXPECT_TRUE(p.single_segment);
  EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_TRUE(p.suppress_non_speech_tokens);
  EXPECT_EQ(p.temperature, 0.0f);
  EXPECT_EQ(p.temperature_inc, 0.0f);
  EXPECT_EQ(p.no_speech_thold, 0.0f);

  EXPECT_EQ(fake->load_paths.at(0), (*app.app->data_dir() / "models" / "ggml-small.en.bin").string());
  EXPECT_EQ(fake->state_frees, fake->states);
  ASSERT_TRUE(slot());
  EXPECT_EQ(slot()->name, "ggml-small.en.bin");

  auto msgs = logs.messages("zemti_lib::transcription::local");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "Loading Whisper model from " + fake->load_paths.at(0) + "\u2026");
  EXPECT_EQ(msgs[1].rfind("Whisper model loaded in ", 0), 0u);
  EXPECT_EQ(msgs[2].rfind("Local transcription complete: 14 chars in ", 0), 0u);
}

TEST_F(LocalEngine, LanguageGivenToTheEngine) {
  install("ggml-small.en.bin");
  const std::pair<std::string, std::string> cases[] = {{"auto", "en"}, {"", "en"}, {"Auto", "Auto"}, {"de", "de"}};
  for (const auto& [setting, engine] : cases) {
    auto out = run(std::vector<float>(20000, 0.1f), setting);
    ASSERT_TRUE(out.ok()) << setting;
    EXPECT_EQ(fake->inference_options.language, engine) << setting;
    EXPECT_EQ(out.value().language, engine) << setting;
  }
  auto nul = run(std::vector<float>(20000, 0.1f), std::string("e\0n", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), Kind::LocalInference);
}

TEST_F(LocalEngine, ShortAudioIsPaddedWithSilenceToOneSecond) {
  install("ggml-small.en.bin");
  ASSERT_TRUE(run(std::vector<float>(100, 0.5f)).ok());
  ASSERT_EQ(fake->samples_seen.size(), 16000u);
  EXPECT_EQ(fake->samples_seen[99], 0.5f);
  EXPECT_EQ(fake->samples_seen[100], 0.0f);
  EXPECT_EQ(fake->samples_seen.back(), 0.0f);
  ASSERT_TRUE(run(std::vector<float>(20000, 0.5f)).ok());
  EXPECT_EQ(fake->samples_seen.size(), 20000u);
}

TEST_F(LocalEngine, MissingModelFileIsReportedWithoutLoading) {
  auto out = run();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), Kind::ModelUnavailable);
  EXPECT_EQ(out.error().detail(), "Whisper model not downloaded. Open settings to download ggml-small.en.bin");
  EXPECT_TRUE(fake->load_paths.empty());

  auto direct = engine.load("ggml-small.en.bin");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().display(),
            "Local whisper model is not available: Model file not found at " +
                (*app.app->data_dir() / "models" / "ggml-small.en.bin").string() + " — run download first");
}

TEST_F(LocalEngine, FailuresOfTheLibrary) {
  install("ggml-small.en.bin");
  fake->fail_load = true;
  auto load = run();
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error().display(), "Local inference failed: Model load failed: Failed to create a new whisper context.");
  EXPECT_FALSE(slot());

  fake->fail_load = false;
  fake->fail_state = true;
  auto state = run();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().detail(), "Create state: Failed to create a new whisper context.");
  EXPECT_TRUE(slot()) << "the loaded model stays after a failed inference";
  fake->fail_state = false;

  const std::pair<int, std::string> codes[] = {
      {-1, "Inference: Failed to calculate the spectrogram for some reason."},
      {7, "Inference: Failed to run the encoder."},
      {8, "Inference: Failed to run the decoder."},
      {5, "Inference: Generic whisper error. Varies depending on the function. Error code: 5"},
  };
  for (const auto& [code, text] : codes) {
    fake->return_code = code;
    auto out = run();
    ASSERT_FALSE(out.ok()) << code;
    EXPECT_EQ(out.error().kind(), Kind::LocalInference);
    EXPECT_EQ(out.error().detail(), text);
  }
  EXPECT_EQ(fake->state_frees, fake->states);
  EXPECT_EQ(fake->loads, 1);
}

TEST_F(LocalEngine, UnusableSegmentTexts) {
  install("ggml-small.en.bin");
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Segment text: Whisper returned a null pointer."},
      {std::string("ab\xC3\x28"), "Segment text: Invalid UTF-8 detected in a string from Whisper. Index: 2, Length: 1."},
      {std::string("a\xED\xA0\x80"), "Segment text: Invalid UTF-8 detected in a string from Whisper. Index: 1, Length: 1."},
      {std::string("\xF0\x9F\x98x"), "Segment text: Invalid UTF-8 detected in a string from Whisper. Index: 0, Length: 3."},
      {std::string("ok \xE2\x82"), "Segment text: Invalid UTF-8 detected in a string from Whisper. Index: 3."},
  };
  for (const auto& [segment, text] : cases) {
    fake->segments = {std::string("fine "), segment};
    auto out = run();
    ASSERT_FALSE(out.ok()) << text;
    EXPECT_EQ(out.error().kind(), Kind::LocalInference);
    EXPECT_EQ(out.error().detail(), text);
  }
}

TEST_F(LocalEngine, NothingToTranscribeIsAudioTooShort) {
  install("ggml-small.en.bin");
  auto empty = run({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), Kind::AudioTooShort);
  EXPECT_TRUE(slot()) << "the model is loaded before the sample check";
  EXPECT_EQ(fake->inferences, 0);

  for (auto segments : {std::vector<std::optional<std::string>>{std::string(" \n\u3000 ")},
                        std::vector<std::optional<std::string>>{}}) {
    fake->segments = segments;
    auto out = run();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), Kind::AudioTooShort);
  }
}

TEST_F(LocalEngine, ReusesTheLoadedModelAndReloadsWhenTheSettingChanges) {
  install("ggml-small.en.bin");
  install("ggml-tiny.en.bin");
  ASSERT_TRUE(run().ok());
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(fake->loads, 1);
  EXPECT_EQ(fake->states, 2) << "a fresh state per inference";

  configure("ggml-tiny.en.bin");
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(fake->loads, 2);
  EXPECT_EQ(fake->context_frees, 1) << "the old model is released";
  EXPECT_EQ(slot()->name, "ggml-tiny.en.bin");
}

TEST_F(LocalEngine, SlotStaysLockedForTheWholeInference) {
  install("ggml-small.en.bin");
  auto& cell = *engine.slot();
  bool slot_free_during_inference = true;
  fake->during_inference = [&] {
    slot_free_during_inference = std::async(std::launch::async, [&] {
                                   bool got = cell.mutex().try_lock();
                                   if (got) cell.mutex().unlock();
                                   return got;
                                 }).get();
  };
  ASSERT_TRUE(run().ok());
  EXPECT_FALSE(slot_free_during_inference);
}

class Dispatch : public LocalEngine {};

TEST_F(Dispatch, EmptyRecordingPerEngine) {
  testing::ScopedEnv no_key("GROQ_API_KEY", std::nullopt);
  auto local_missing = dispatch({}, false);
  ASSERT_FALSE(local_missing.ok());
  EXPECT_EQ(local_missing.error().kind(), Kind::ModelUnavailable);
  install("ggml-small.en.bin");
  auto local_present = dispatch({}, false);
  ASSERT_FALSE(local_present.ok());
  EXPECT_EQ(local_present.error().kind(), Kind::AudioTooShort);

  auto cloud_no_key = dispatch({}, true);
  ASSERT_FALSE(cloud_no_key.ok());
  EXPECT_EQ(cloud_no_key.error().display(), "Cloud API error: GROQ_API_KEY missing");
  testing::ScopedEnv key("GROQ_API_KEY", "k");
  auto cloud_key = dispatch({}, true);
  ASSERT_FALSE(cloud_key.ok());
  EXPECT_EQ(cloud_key.error().kind(), Kind::AudioTooShort);
}

TEST_F(Dispatch, LocalRunsOnTheBlockingPoolAndAnEscapedExceptionIsReported) {
  install("ggml-small.en.bin");
  std::thread::id caller = std::this_thread::get_id(), worker;
  fake->during_inference = [&] { worker = std::this_thread::get_id(); };
  auto ok = dispatch(std::vector<float>(20000, 0.1f), false);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().text, "Hello world.");
  EXPECT_NE(worker, caller);

  fake->during_inference = [] { throw std::runtime_error("boom"); };
  auto panic = dispatch(std::vector<float>(20000, 0.1f), false);
  ASSERT_FALSE(panic.ok());
  EXPECT_EQ(panic.error().display(), "Local inference failed: Task panic: boom");
  // The locks were released on the way out: the next call works.
  fake->during_inference = nullptr;
  EXPECT_TRUE(dispatch(std::vector<float>(20000, 0.1f), false).ok());
}

// The preload command: loads the configured model unless the slot holds it.
TEST_F(LocalEngine, PreloadLoadsOnlyWhatIsMissing) {
  install("ggml-small.en.bin");
  auto& runtime = app.app->runtime();
  ASSERT_TRUE(preload_local_engine(runtime, engine, "ggml-small.en.bin").ok());
  EXPECT_EQ(fake->loads, 1);
  EXPECT_TRUE(preload_local_engine(runtime, engine, "ggml-small.en.bin").ok());
  EXPECT_EQ(fake->loads, 1);

  auto missing = preload_local_engine(runtime, engine, "GGML-small.en.bin");  // exact names only
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Local whisper model is not available: Model file not found at ", 0), 0u)
      << missing.error();
  EXPECT_EQ(slot()->name, "ggml-small.en.bin");

  install("GGML-small.en.bin");
  EXPECT_TRUE(preload_local_engine(runtime, engine, "GGML-small.en.bin").ok());
  EXPECT_EQ(fake->loads, 2);
  EXPECT_EQ(slot()->name, "GGML-small.en.bin");
}

}  // namespace
}  // namespace zemti
