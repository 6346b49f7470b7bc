// One direction of an emulated serial line, for a simulation that carries
// many lines from one event loop: the bytes in flight, each with the time it
// reaches the far end, in a queue of `capacity` bytes like a UART's transmit
// buffer. The loop hands bytes over and takes out those that are due in time
// slices of its own choosing; when it does so does not change when a byte is
// due, only when the far end sees it.
//
// How bytes are taken from the writer is the drain:
// - continuous: whenever there is room, however little;
// - stepped: like a UART's FIFO, which asks for more only once half of it
//   has gone out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "harness/line_schedule.h"

namespace stb::bench {

class PacedQueue {
 public:
  static constexpr std::size_t capacity = 4096;
  static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

  // `stepped`: bytes are taken only once half of the queue is free.
  PacedQueue(std::uint32_t baud, std::int64_t latency_ns, bool stepped)
      : schedule_(baud, latency_ns), takes_at_(stepped ? capacity / 2 : 1) {}

  // How many bytes may be handed over now: the room, or 0 while the drain
  // waits for more of it.
  [[nodiscard]] std::size_t may_take() const { return room() >= takes_at_ ? room() : 0; }
  [[nodiscard]] std::size_t room() const { return capacity - count_; }
  [[nodiscard]] std::size_t size() const { return count_; }

  // Hands over bytes at `now_ns` (at most room(); the rest are not taken).
  // Times never go back: an earlier time counts as the latest one given.
  // Returns how many were taken.
  std::size_t take(std::span<const std::uint8_t> bytes, std::int64_t now_ns);

  // The oldest bytes that have reached the far end by `now_ns`, as one
  // stretch of the queue (the rest of them, past the end of the ring,
  // follow after pop()).
  [[nodiscard]] std::span<const std::uint8_t> due(std::int64_t now_ns) const;
  // When the `i`-th oldest byte in flight reaches the far end.
  [[nodiscard]] std::int64_t due_time(std::size_t i) const { return due_[(head_ + i) % capacity]; }
  // When may_take() is next above 0, as bytes reach the far end: at once
  // (`now_ns`) when it already is.
  [[nodiscard]] std::int64_t room_at(std::int64_t now_ns) const;
  // When the line has sent the last byte taken so far and would go idle
  // (its far end still sees it a latency later).
  [[nodiscard]] std::int64_t line_free_ns() const { return schedule_.line_free_ns(); }
  // When the oldest byte in flight reaches the far end; `never` when none.
  [[nodiscard]] std::int64_t next_due() const { return count_ == 0 ? never : due_[head_]; }
  // Removes the `n` oldest bytes (they have been delivered).
  void pop(std::size_t n);

 private:
  harness::LineSchedule schedule_;
  std::size_t takes_at_;
  std::int64_t last_ns_ = std::numeric_limits<std::int64_t>::min();
  std::array<std::uint8_t, capacity> bytes_{};
  std::array<std::int64_t, capacity> due_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace stb::bench
