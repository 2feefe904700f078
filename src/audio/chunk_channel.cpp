#include "audio/chunk_channel.hpp"

#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace zemti {
namespace detail {

// Every queued chunk posts one token to the semaphore, every wake posts one,
// and the sender's release posts one more. The receiver consumes one token per
// chunk it takes; a token without a chunk behind it is a wake while wakes are
// counted, else the sender's release.
struct ChunkRing {
  ChunkRing() : samples(new float[kChunkChannelCapacity * kChunkBlockSamples]) { sem_init(&tokens, 0, 0); }
  ~ChunkRing() { sem_destroy(&tokens); }
  ChunkRing(const ChunkRing&) = delete;
  ChunkRing& operator=(const ChunkRing&) = delete;

  float* block(std::size_t index) { return samples.get() + (index % kChunkChannelCapacity) * kChunkBlockSamples; }

  std::unique_ptr<float[]> samples;  // the blocks, one after another
  std::array<std::size_t, kChunkChannelCapacity> sizes{};
  std::atomic<std::size_t> head{0};  // next block to read (receiver)
  std::atomic<std::size_t> tail{0};  // next block to write (sender)
  std::atomic<bool> receiver_alive{true};
  std::atomic<std::size_t> wakes{0};  // wake tokens posted and not yet consumed
  bool sender_gone = false;           // receiver side only: the release token was seen
  sem_t tokens;
};

}  // namespace detail

namespace {
void copy_floats(const void* source, std::size_t offset, std::size_t count, float* out) noexcept {
  std::memcpy(out, static_cast<const float*>(source) + offset, count * sizeof(float));
}
}  // namespace

ChunkSender& ChunkSender::operator=(ChunkSender&& other) noexcept {
  if (this != &other) {
    disconnect();
    ring_ = std::move(other.ring_);
  }
  return *this;
}

ChunkSender::~ChunkSender() { disconnect(); }

void ChunkSender::disconnect() noexcept {
  if (!ring_) return;
  sem_post(&ring_->tokens);
  ring_.reset();
}

bool ChunkSender::try_send(const void* source, std::size_t count, Fill fill) noexcept {
  if (!ring_ || !ring_->receiver_alive.load(std::memory_order_acquire)) return false;
  const std::size_t pieces = count == 0 ? 1 : (count + kChunkBlockSamples - 1) / kChunkBlockSamples;
  const std::size_t t = ring_->tail.load(std::memory_order_relaxed);
  const std::size_t h = ring_->head.load(std::memory_order_acquire);
  if (t - h + pieces > kChunkChannelCapacity) return false;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t offset = i * kChunkBlockSamples;
    const std::size_t n = std::min(kChunkBlockSamples, count - offset);
    if (n > 0) fill(source, offset, n, ring_->block(t + i));
    ring_->sizes[(t + i) % kChunkChannelCapacity] = n;
  }
  ring_->tail.store(t + pieces, std::memory_order_release);
  for (std::size_t i = 0; i < pieces; ++i) sem_post(&ring_->tokens);
  return true;
}

bool ChunkSender::try_send(const AudioChunk& chunk) noexcept {
  return try_send(chunk.data(), chunk.size(), copy_floats);
}

void ChunkWaker::wake() const noexcept {
  if (!ring_) return;
  ring_->wakes.fetch_add(1, std::memory_order_release);
  sem_post(&ring_->tokens);
}

ChunkReceiver::~ChunkReceiver() { ring_->receiver_alive.store(false, std::memory_order_release); }

RecvStatus ChunkReceiver::take_after_token(AudioChunk& out, RecvStatus on_wake) {
  const std::size_t h = ring_->head.load(std::memory_order_relaxed);
  const std::size_t t = ring_->tail.load(std::memory_order_acquire);
  if (h == t) {
    // Chunks post their tokens after they are in place, so this token is a
    // wake or the sender's release.
    if (ring_->wakes.load(std::memory_order_acquire) > 0) {
      ring_->wakes.fetch_sub(1, std::memory_order_relaxed);
      return on_wake;
    }
    ring_->sender_gone = true;
    return RecvStatus::Disconnected;
  }
  const float* block = ring_->block(h);
  out.assign(block, block + ring_->sizes[h % kChunkChannelCapacity]);
  ring_->head.store(h + 1, std::memory_order_release);
  return RecvStatus::Chunk;
}

RecvStatus ChunkReceiver::try_recv(AudioChunk& out) {
  if (ring_->sender_gone) return RecvStatus::Disconnected;
  while (sem_trywait(&ring_->tokens) != 0) {
    if (errno != EINTR) return RecvStatus::Empty;
  }
  return take_after_token(out, RecvStatus::Empty);
}

RecvStatus ChunkReceiver::recv_for(std::chrono::milliseconds timeout, AudioChunk& out) {
  if (ring_->sender_gone) return RecvStatus::Disconnected;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  deadline.tv_nsec += static_cast<long>(ns % 1'000'000'000);
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  while (sem_clockwait(&ring_->tokens, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno == ETIMEDOUT) return RecvStatus::Timeout;
    if (errno != EINTR) return RecvStatus::Timeout;
  }
  return take_after_token(out, RecvStatus::Timeout);
}

std::pair<ChunkSender, std::unique_ptr<ChunkReceiver>> make_chunk_channel() {
  auto ring = std::make_shared<detail::ChunkRing>();
  return {ChunkSender(ring), std::make_unique<ChunkReceiver>(ring)};
}

}  // namespace zemti
