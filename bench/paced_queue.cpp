#include "bench/paced_queue.h"

#include <algorithm>

namespace stb::bench {

std::size_t PacedQueue::take(std::span<const std::uint8_t> bytes, std::int64_t now_ns) {
  last_ns_ = std::max(last_ns_, now_ns);
  const std::size_t n = std::min(bytes.size(), room());
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (head_ + count_) % capacity;
    bytes_[at] = bytes[i];
    due_[at] = schedule_.take(last_ns_);
    ++count_;
  }
  return n;
}

std::span<const std::uint8_t> PacedQueue::due(std::int64_t now_ns) const {
  const std::size_t stretch = std::min(count_, capacity - head_);
  // Due times rise along the queue: the first byte not yet due ends it.
  const auto first = due_.begin() + static_cast<std::ptrdiff_t>(head_);
  const auto end = std::upper_bound(first, first + static_cast<std::ptrdiff_t>(stretch), now_ns);
  return {bytes_.data() + head_, static_cast<std::size_t>(end - first)};
}

std::int64_t PacedQueue::room_at(std::int64_t now_ns) const {
  if (room() >= takes_at_) {
    return now_ns;
  }
  // The room grows by one with every byte that reaches the far end.
  return due_time(takes_at_ - room() - 1);
}

void PacedQueue::pop(std::size_t n) {
  n = std::min(n, count_);
  head_ = (head_ + n) % capacity;
  count_ -= n;
}

}  // namespace stb::bench
