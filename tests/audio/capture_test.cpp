// Device choice, the device list, stream start errors, the sample converters
// and the bounded chunk channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>

#include "audio/capture.hpp"
#include "audio/chunk_channel.hpp"
#include "audio/devices.hpp"
#include "audio/recorder.hpp"
#include "fake_audio.hpp"
#include "support/test_support.hpp"

// Counts the allocations made on this thread while `counting` is set.
namespace {
// Being thread_local means allocations made by other threads, such as those in the channel or in
// gtest, never count toward the test thread's total.
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

// Replacing the global operator new lets a test see any heap use at all. A zero-byte request still
// asks malloc for one byte, because new must return a distinct non-null pointer.
void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // the pair above and here is malloc/free
#endif
// Both the unsized and the sized delete are replaced so that every block from the malloc above
// goes back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace zemti {
namespace {

using testing::device;
using testing::FakeService;
using testing::LogCapture;

// Logger target that the captured messages are filtered by, so that only device-selection output
// is checked.
constexpr const char* kDevices = "zemti_lib::audio::devices";

TEST(SampleConverters, MapIntegerExtremesOntoTheFloatRange) {
  const std::vector<std::uint16_t> u{0, 32768, 65535};
  std::vector<float> out(3);
  convert_u16(u.data(), u.size(), out.data());
  // Unsigned samples are offset by 32768 and then divided by 32768: 0 gives -1, 32768 gives 0, and
  // 65535 gives 32767/32768.
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f}));

  const std::vector<std::int16_t> i{-32768, 0, 32767};
  convert_i16(i.data(), i.size(), out.data());
  // Signed samples are divided by 32768, so -32768 maps exactly to -1 and 32767 stays just below
  // 1.
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f}));
}

TEST(DataCallbacks, ConvertAndQueueWithoutAllocating) {
  auto [tx, rx] = make_chunk_channel();
  // 16384 / 32768 = 0.5, and the unsigned 49152 minus 32768 is also 16384, so both buffers should
  // read 0.5.
  const std::vector<std::int16_t> i16(960, 16384);
  const std::vector<std::uint16_t> u16(960, 49152);
  const std::vector<float> f32(2 * kChunkBlockSamples + 1, 0.25f);  // three blocks
  // Counting starts only after the input vectors are built, so only the callbacks themselves are
  // measured.
  counting = true;
  on_input_data_i16(tx, i16.data(), i16.size());
  on_input_data_u16(tx, u16.data(), u16.size());
  on_input_data_f32(tx, f32.data(), f32.size());
  // A null pointer with a count of zero still queues a chunk, the empty one expected last.
  on_input_data_f32(tx, nullptr, 0);
  counting = false;
  EXPECT_EQ(allocations, 0);

  AudioChunk got;
  std::vector<std::pair<std::size_t, float>> seen;
  while (rx->try_recv(got) == RecvStatus::Chunk) seen.emplace_back(got.size(), got.empty() ? 0.0f : got.back());
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, float>>{
                      {960, 0.5f}, {960, 0.5f}, {kChunkBlockSamples, 0.25f}, {kChunkBlockSamples, 0.25f},
                      {1, 0.25f}, {0, 0.0f}}));
}

TEST(ChunkChannel, DropsTheNewestChunkWhenFullUntilOneIsTaken) {
  auto [tx, rx] = make_chunk_channel();
  for (std::size_t i = 0; i < kChunkChannelCapacity; ++i) ASSERT_TRUE(tx.try_send({float(i)}));
  // When the channel is full the new chunk is refused and the queued ones stay.
  EXPECT_FALSE(tx.try_send({99.0f}));
  AudioChunk got;
  ASSERT_EQ(rx->try_recv(got), RecvStatus::Chunk);
  EXPECT_EQ(got, AudioChunk{0.0f});  // the queued ones are kept, oldest first
  EXPECT_TRUE(tx.try_send({64.0f}));
  // The last chunk read is the 64.0f sent above, so float(i) matches it on the final pass only
  // when kChunkChannelCapacity is 64.
  for (std::size_t i = 1; i <= kChunkChannelCapacity; ++i) {
    ASSERT_EQ(rx->try_recv(got), RecvStatus::Chunk);
    EXPECT_EQ(got, AudioChunk{float(i)});
  }
  EXPECT_EQ(rx->try_recv(got), RecvStatus::Empty);
  // An open channel with nothing queued gives Empty from try_recv but Timeout from recv_for.
  EXPECT_EQ(rx->recv_for(std::chrono::milliseconds(1), got), RecvStatus::Timeout);
}

TEST(ChunkChannel, DisconnectsOnlyAfterTheQueueIsDrained) {
  auto [tx, rx] = make_chunk_channel();
  ASSERT_TRUE(tx.try_send({1.0f}));
  ASSERT_TRUE(tx.try_send({}));  // an empty buffer is a chunk like any other
  { ChunkSender gone = std::move(tx); }
  AudioChunk got;
  EXPECT_EQ(rx->recv_for(std::chrono::milliseconds(10), got), RecvStatus::Chunk);
  EXPECT_EQ(rx->try_recv(got), RecvStatus::Chunk);
  EXPECT_TRUE(got.empty());
  // Disconnected is reported only once both queued chunks have been taken.
  EXPECT_EQ(rx->recv_for(std::chrono::milliseconds(10), got), RecvStatus::Disconnected);
  EXPECT_EQ(rx->try_recv(got), RecvStatus::Disconnected);
}

TEST(ChunkChannel, SenderFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_chunk_channel();
  // Dropping the receiver makes every later send fail.
  rx.reset();
  EXPECT_FALSE(tx.try_send({1.0f}));
}

TEST(ChunkChannel, WaitingReceiverWakesForAChunkFromAnotherThread) {
  auto [tx, rx] = make_chunk_channel();
  std::thread producer([&tx] {
    for (int i = 0; i < 1000; ++i) {
      while (!tx.try_send({float(i)})) std::this_thread::yield();
    }
    // The sender is destroyed when the thread body ends, and that disconnect ends the receiving
    // loop below.
    ChunkSender done = std::move(tx);
  });
  AudioChunk got;
  int expected = 0;
  while (true) {
    // The ten-second bound keeps a missed wakeup from hanging the test.
    RecvStatus s = rx->recv_for(std::chrono::seconds(10), got);
    if (s == RecvStatus::Disconnected) break;
    ASSERT_EQ(s, RecvStatus::Chunk);
    ASSERT_EQ(got, AudioChunk{float(expected)});
    ++expected;
  }
  producer.join();
  EXPECT_EQ(expected, 1000);
}

TEST(ChunkChannel, ABufferLargerThanABlockGoesAsConsecutiveChunksAllOrNone) {
  auto [tx, rx] = make_chunk_channel();
  AudioChunk big(2 * kChunkBlockSamples + 5);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = float(i);
  ASSERT_TRUE(tx.try_send(big));
  AudioChunk got, joined;
  std::vector<std::size_t> sizes;
  while (rx->try_recv(got) == RecvStatus::Chunk) {
    sizes.push_back(got.size());
    joined.insert(joined.end(), got.begin(), got.end());
  }
  // The buffer of 2 * kChunkBlockSamples + 5 samples splits into block, block and 5, and the
  // pieces join back to the original.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kChunkBlockSamples, kChunkBlockSamples, 5}));
  EXPECT_EQ(joined, big);

  // Room for two blocks only: the three-block buffer is refused whole.
  for (std::size_t i = 0; i + 2 < kChunkChannelCapacity; ++i) ASSERT_TRUE(tx.try_send({1.0f}));
  EXPECT_FALSE(tx.try_send(big));
  // kChunkBlockSamples + 1 samples need exactly two slots, which fills the channel.
  EXPECT_TRUE(tx.try_send(AudioChunk(kChunkBlockSamples + 1, 2.0f)));
  EXPECT_FALSE(tx.try_send({3.0f}));
}

TEST(ChunkChannel, AWakeCutsAWaitShortButNeverHidesAChunkOrTheDisconnect) {
  auto [tx, rx] = make_chunk_channel();
  const ChunkWaker waker = rx->waker();
  AudioChunk got;
  const auto forever = std::chrono::hours(1);
  // A wake made before the wait makes that wait return Timeout at once, even with a one-hour
  // limit.
  waker.wake();
  EXPECT_EQ(rx->recv_for(forever, got), RecvStatus::Timeout);

  std::thread stopper([&waker] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waker.wake();
  });
  // This wait starts before the other thread's wake arrives 20 ms later, and the wake still cuts
  // it short.
  EXPECT_EQ(rx->recv_for(forever, got), RecvStatus::Timeout);
  stopper.join();

  waker.wake();
  ASSERT_TRUE(tx.try_send({7.0f}));
  waker.wake();
  { ChunkSender gone = std::move(tx); }
  // Two wakes, a chunk and the disconnect are all pending here. The chunk comes first, then one
  // Timeout for the two wakes together, and Disconnected comes last.
  EXPECT_EQ(rx->recv_for(forever, got), RecvStatus::Chunk);
  EXPECT_EQ(got, AudioChunk{7.0f});
  EXPECT_EQ(rx->try_recv(got), RecvStatus::Empty);
  EXPECT_EQ(rx->recv_for(forever, got), RecvStatus::Timeout);
  EXPECT_EQ(rx->recv_for(forever, got), RecvStatus::Disconnected);

  // Setting a recording's stop flag is such a wake.
  auto [tx2, rx2] = make_chunk_channel();
  // The stop cell holds the receiver's waker, so writing to it wakes a waiting recv_for.
  StopCell stop(false, rx2->waker());
  stop.write(true);
  EXPECT_TRUE(stop.read());
  EXPECT_EQ(rx2->recv_for(forever, got), RecvStatus::Timeout);
}

TEST(SelectInputDevice, ChoosesByExactNameElseTheDefault) {
  FakeService service;
  auto def = device("Default Mic");
  auto first = device("USB Mic");
  auto second = device("USB Mic");
  service.default_device = def;
  // The unnamed device can never match a name, and the two "USB Mic" entries are told apart by
  // pointer.
  service.devices = std::vector<AudioDevicePtr>{device(std::nullopt), first, second};

  auto select = [&](const std::optional<std::string>& preferred) {
    auto chosen = select_input_device(service, preferred);
    EXPECT_TRUE(chosen) << chosen.error();
    return chosen ? *chosen : nullptr;
  };
  {
    LogCapture logs;
    EXPECT_EQ(select("USB Mic"), first);  // first of two equal names
    EXPECT_EQ(select(std::nullopt), def);
    EXPECT_TRUE(logs.messages(std::string(kDevices)).empty());
  }
  // Matching is exact: a case change, a trailing space or an absent name each falls back to the
  // default with a warning.
  for (const char* miss : {"usb mic", "USB Mic ", "Gone"}) {
    LogCapture logs;
    EXPECT_EQ(select(miss), def) << miss;
    EXPECT_TRUE(logs.contains(log::Level::Warn,
                              fmt::format("Preferred microphone '{}' not found, falling back to default", miss)));
  }
  {
    LogCapture logs;
    // With no device list at all, the default is chosen without any log.
    service.devices.reset();  // the list cannot be obtained: default, silently
    EXPECT_EQ(select("USB Mic"), def);
    EXPECT_TRUE(logs.messages(std::string(kDevices)).empty());
  }
  // A default the service cannot be asked for: its reason.
  service.default_error = "the sound server did not answer within 3000 ms";
  auto unknown = select_input_device(service, "Gone");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), *service.default_error);
}

TEST(ListInputDevices, ReportsReadableDevicesAndMarksTheDefault) {
  FakeService service;
  service.default_device = device("B");
  // Of the four devices, the unnamed one and the one whose config query fails ("busy") are left
  // out, so the list has two entries.
  service.devices = std::vector<AudioDevicePtr>{
      device("A", 44100, 1), device(std::nullopt),
      std::make_shared<testing::FakeDevice>(std::string("Broken"), std::string("busy")),
      device("B", 48000, 2)};
  auto list = list_input_devices(service);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(dump_compact(input_device_to_json((*list)[0])),
            R"({"name":"A","is_default":false,"sample_rate":44100,"channels":1})");
  EXPECT_EQ(dump_compact(input_device_to_json((*list)[1])),
            R"({"name":"B","is_default":true,"sample_rate":48000,"channels":2})");

  // Without a default device only an empty name matches the empty default name.
  service.default_device = nullptr;
  service.devices = std::vector<AudioDevicePtr>{device("A"), device("")};
  list = list_input_devices(service);
  ASSERT_TRUE(list);
  EXPECT_FALSE((*list)[0].is_default);
  EXPECT_TRUE((*list)[1].is_default);

  // A default that cannot be asked for marks none but an empty name, as above.
  service.default_device = device("A");
  service.default_error = "no answer";
  list = list_input_devices(service);
  ASSERT_TRUE(list);
  EXPECT_FALSE((*list)[0].is_default);
  EXPECT_TRUE((*list)[1].is_default);

  service.devices.reset();
  list = list_input_devices(service);
  ASSERT_FALSE(list);
  // The service's reason is prefixed to say that enumeration failed.
  EXPECT_EQ(list.error(), "Failed to enumerate input devices: no sound server");
}

TEST(StartRecorder, FailuresReturnTheirTextAndLeaveNothingOpen) {
  struct Case {
    const char* what;
    AudioDevicePtr def;
    std::optional<std::string> build_error, play_error;
    std::string expected;
    std::optional<std::string> default_error = {};
  };
  const std::vector<Case> cases = {
      {"no device", nullptr, {}, {}, "No input device available"},
      {"no default to ask for", nullptr, {}, {}, "No input device available: no sound server (Connection refused)",
       "no sound server (Connection refused)"},
      {"config", std::make_shared<testing::FakeDevice>(std::string("M"), std::string("gone")), {}, {},
       "Failed to get default input config: gone"},
      {"I32", device("M", 48000, 2, SampleFormat::I32), {}, {}, "Unsupported sample format: I32"},
      {"F64", device("M", 48000, 2, SampleFormat::F64), {}, {}, "Unsupported sample format: F64"},
      {"0 channels", device("M", 48000, 0), {}, {},
       "Failed to get default input config: the device reports 0 channels"},
      {"0 Hz", device("M", 0, 2), {}, {},
       "Failed to get default input config: the device reports a sample rate of 0 Hz"},
      {"build", device("M"), std::string("busy"), {}, "Failed to build input stream: busy"},
      {"play", device("M"), {}, std::string("denied"), "Failed to start stream: denied"},
  };
  for (const auto& c : cases) {
    FakeService service;
    service.default_device = c.def;
    service.default_error = c.default_error;
    service.build_error = c.build_error;
    service.play_error = c.play_error;
    LogCapture logs;
    auto handle = start_recorder(service, std::nullopt);
    ASSERT_FALSE(handle) << c.what;
    EXPECT_EQ(handle.error(), c.expected) << c.what;
    // streams_alive staying at 0 shows that no failure path leaves a stream open.
    EXPECT_EQ(service.streams_alive.load(), 0) << c.what;
  }
}

TEST(StartCapture, LogsTheDeviceAndFormat) {
  FakeService service;
  auto [tx, rx] = make_chunk_channel();
  LogCapture logs;
  // A device without a name is logged as "<unknown>".
  auto capture = start_capture(service, *device(std::nullopt, 44100, 1, SampleFormat::I16), std::move(tx));
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ(capture->sample_rate, 44100u);
  EXPECT_EQ(capture->channels, 1u);
  EXPECT_EQ(service.last_config.sample_rate, 44100u);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Using input device: <unknown>"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Input format: 44100 Hz, 1 channels, I16"));

  // The I16 callback converts and queues; a stream error is only logged.
  ASSERT_TRUE(service.deliver(std::vector<std::int16_t>{-32768, 16384}));
  // A stream error is only logged: the chunk delivered before it is still queued.
  service.report_error("device unplugged");
  AudioChunk got;
  ASSERT_EQ(rx->try_recv(got), RecvStatus::Chunk);
  // -32768 maps to -1 and 16384 to 0.5, as in the converter test.
  EXPECT_EQ(got, (AudioChunk{-1.0f, 0.5f}));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Audio stream error: device unplugged"));
  capture->stream.reset();
  // Destroying the stream releases the sender it was given, so the receiver then sees
  // Disconnected.
  EXPECT_EQ(rx->try_recv(got), RecvStatus::Disconnected);
}

}  // namespace
}  // namespace zemti
