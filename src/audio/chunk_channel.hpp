#pragma once
// The bounded chunk channel between the input stream's data callback and the
// audio worker: a single-producer ring of 64 chunks whose sample blocks are
// allocated when the channel is made. Sending converts straight into a block,
// never allocates, never blocks and takes no lock (atomics and a semaphore
// post), so it is safe on the audio thread. The receiver waits with a time-out
// that a waker can cut short.
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace zemti {

// The samples of one input buffer as 32-bit floats, interleaved frames.
using AudioChunk = std::vector<float>;

inline constexpr std::size_t kChunkChannelCapacity = 64;
// Samples one block of the ring holds (85 ms of 48 kHz stereo). A larger
// buffer is sent as several chunks in a row, all or none of them.
inline constexpr std::size_t kChunkBlockSamples = 8192;

enum class RecvStatus { Chunk, Timeout, Empty, Disconnected };

// What the worker reads chunks from.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Waits at most `timeout` for a chunk. Chunk, Timeout (also when woken early
  // by a ChunkWaker) or Disconnected (the sender is gone and nothing is queued).
  virtual RecvStatus recv_for(std::chrono::milliseconds timeout, AudioChunk& out) = 0;
  // Takes a queued chunk without waiting: Chunk, Empty or Disconnected.
  virtual RecvStatus try_recv(AudioChunk& out) = 0;
};

namespace detail {
struct ChunkRing;
}

class ChunkSender {
 public:
  // Converts `count` samples starting at `offset` of the source into `out`.
  using Fill = void (*)(const void* source, std::size_t offset, std::size_t count, float* out) noexcept;

  ChunkSender() = default;
  explicit ChunkSender(std::shared_ptr<detail::ChunkRing> ring) : ring_(std::move(ring)) {}
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender& operator=(ChunkSender&& other) noexcept;
  ChunkSender(const ChunkSender&) = delete;
  ChunkSender& operator=(const ChunkSender&) = delete;
  ~ChunkSender();

  // Queues `count` samples written by `fill` into the ring's own blocks unless
  // the ring lacks room or the receiver is gone; returns whether they were
  // queued. Never allocates, never blocks.
  bool try_send(const void* source, std::size_t count, Fill fill) noexcept;
  // The same for samples that are already floats.
  bool try_send(const AudioChunk& chunk) noexcept;

 private:
  void disconnect() noexcept;
  std::shared_ptr<detail::ChunkRing> ring_;
};

// Cuts the receiver's current or next wait short; the wait then answers Timeout
// unless a chunk is there. Safe from any thread, any number of times.
class ChunkWaker {
 public:
  ChunkWaker() = default;
  explicit ChunkWaker(std::shared_ptr<detail::ChunkRing> ring) : ring_(std::move(ring)) {}
  void wake() const noexcept;

 private:
  std::shared_ptr<detail::ChunkRing> ring_;
};

class ChunkReceiver final : public ChunkSource {
 public:
  explicit ChunkReceiver(std::shared_ptr<detail::ChunkRing> ring) : ring_(std::move(ring)) {}
  ChunkReceiver(const ChunkReceiver&) = delete;
  ChunkReceiver& operator=(const ChunkReceiver&) = delete;
  ~ChunkReceiver() override;

  RecvStatus recv_for(std::chrono::milliseconds timeout, AudioChunk& out) override;
  RecvStatus try_recv(AudioChunk& out) override;
  ChunkWaker waker() const { return ChunkWaker(ring_); }

 private:
  RecvStatus take_after_token(AudioChunk& out, RecvStatus on_wake);
  std::shared_ptr<detail::ChunkRing> ring_;
};

std::pair<ChunkSender, std::unique_ptr<ChunkReceiver>> make_chunk_channel();

}  // namespace zemti
