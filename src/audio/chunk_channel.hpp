#pragma once
// The bounded chunk channel between the input stream's data callback and the
// audio worker: a single-producer ring of 64 chunks. Sending never blocks and
// takes no lock (atomics and a semaphore post), so it is safe on the audio
// thread. The receiver waits with a time-out.
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace zemti {

// The samples of one input buffer as 32-bit floats, interleaved frames.
using AudioChunk = std::vector<float>;

inline constexpr std::size_t kChunkChannelCapacity = 64;

enum class RecvStatus { Chunk, Timeout, Empty, Disconnected };

// What the worker reads chunks from.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Waits at most `timeout` for a chunk. Chunk, Timeout or Disconnected (the
  // sender is gone and nothing is queued).
  virtual RecvStatus recv_for(std::chrono::milliseconds timeout, AudioChunk& out) = 0;
  // Takes a queued chunk without waiting: Chunk, Empty or Disconnected.
  virtual RecvStatus try_recv(AudioChunk& out) = 0;
};

namespace detail {
struct ChunkRing;
}

class ChunkSender {
 public:
  ChunkSender() = default;
  explicit ChunkSender(std::shared_ptr<detail::ChunkRing> ring) : ring_(std::move(ring)) {}
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender& operator=(ChunkSender&& other) noexcept;
  ChunkSender(const ChunkSender&) = delete;
  ChunkSender& operator=(const ChunkSender&) = delete;
  ~ChunkSender();

  // Queues the chunk unless the ring is full or the receiver is gone; returns
  // whether it was queued. Never blocks; a refused chunk is simply released.
  bool try_send(AudioChunk&& chunk) noexcept;

 private:
  void disconnect() noexcept;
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

 private:
  RecvStatus take_after_token(AudioChunk& out);
  std::shared_ptr<detail::ChunkRing> ring_;
};

std::pair<ChunkSender, std::unique_ptr<ChunkReceiver>> make_chunk_channel();

}  // namespace zemti
