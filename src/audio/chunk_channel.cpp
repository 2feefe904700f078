#include "audio/chunk_channel.hpp"

#include <semaphore.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace zemti {
namespace detail {

// Every queued chunk posts one token to the semaphore, and the sender's
// release posts one more; the receiver consumes one token per chunk it takes,
// so a token without a chunk behind it means the sender is gone.
struct ChunkRing {
  ChunkRing() { sem_init(&tokens, 0, 0); }
  ~ChunkRing() { sem_destroy(&tokens); }
  ChunkRing(const ChunkRing&) = delete;
  ChunkRing& operator=(const ChunkRing&) = delete;

  std::array<AudioChunk, kChunkChannelCapacity> slots;
  std::atomic<std::size_t> head{0};  // next slot to read (receiver)
  std::atomic<std::size_t> tail{0};  // next slot to write (sender)
  std::atomic<bool> receiver_alive{true};
  bool sender_gone = false;  // receiver side only: the release token was seen
  sem_t tokens;
};

}  // namespace detail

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

bool ChunkSender::try_send(AudioChunk&& chunk) noexcept {
  if (!ring_ || !ring_->receiver_alive.load(std::memory_order_acquire)) return false;
  const std::size_t t = ring_->tail.load(std::memory_order_relaxed);
  const std::size_t h = ring_->head.load(std::memory_order_acquire);
  if (t - h >= kChunkChannelCapacity) return false;
  ring_->slots[t % kChunkChannelCapacity] = std::move(chunk);
  ring_->tail.store(t + 1, std::memory_order_release);
  sem_post(&ring_->tokens);
  return true;
}

ChunkReceiver::~ChunkReceiver() { ring_->receiver_alive.store(false, std::memory_order_release); }

RecvStatus ChunkReceiver::take_after_token(AudioChunk& out) {
  const std::size_t h = ring_->head.load(std::memory_order_relaxed);
  const std::size_t t = ring_->tail.load(std::memory_order_acquire);
  if (h == t) {
    // The token was the sender's release; chunks always post before it.
    ring_->sender_gone = true;
    return RecvStatus::Disconnected;
  }
  out = std::move(ring_->slots[h % kChunkChannelCapacity]);
  ring_->slots[h % kChunkChannelCapacity] = AudioChunk{};
  ring_->head.store(h + 1, std::memory_order_release);
  return RecvStatus::Chunk;
}

RecvStatus ChunkReceiver::try_recv(AudioChunk& out) {
  if (ring_->sender_gone) return RecvStatus::Disconnected;
  while (sem_trywait(&ring_->tokens) != 0) {
    if (errno != EINTR) return RecvStatus::Empty;
  }
  return take_after_token(out);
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
  return take_after_token(out);
}

std::pair<ChunkSender, std::unique_ptr<ChunkReceiver>> make_chunk_channel() {
  auto ring = std::make_shared<detail::ChunkRing>();
  return {ChunkSender(ring), std::make_unique<ChunkReceiver>(ring)};
}

}  // namespace zemti
