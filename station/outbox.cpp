// The outbox's two writer threads and their queues: lines dropped and
// counted when a stream does not take them, frames replaced by the next.

#include "station/outbox.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "station/platform.h"

namespace stb::station {
namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Outbox& Outbox::open(std::size_t out_capacity, std::size_t err_capacity) {
  auto* outbox = new Outbox(out_capacity, err_capacity);
  outbox->out_.start();
  outbox->err_.start();
  return *outbox;
}

bool Outbox::drain(std::chrono::milliseconds stall) {
  // Standard error first: what is there (records not in the log) matters
  // most, and it may be read where standard output is not.
  const bool err = err_.drain(stall);
  const bool out = out_.drain(stall);
  return err && out;
}

bool Outbox::close(Outbox& outbox, std::chrono::milliseconds stall) {
  const bool written = outbox.drain(stall);
  outbox.out_.stop(written);
  outbox.err_.stop(written);
  if (!written) {
    // A writer waits on a stream nobody reads: it ends with the process,
    // and so does what it holds.
    return false;
  }
  delete &outbox;
  return true;
}

Outbox::Stream::Stream(bool error_stream, std::size_t capacity) : error_stream_(error_stream), capacity_(capacity) {
  // Everything allocated now: queueing a line never allocates.
  queued_.reserve(capacity);
  writing_text_.reserve(capacity);
  progress_ns_ = steady_ns();
}

void Outbox::Stream::start() {
  thread_ = std::thread([this] { run(); });
}

bool Outbox::Stream::put(std::string_view text, bool always) {
  {
    std::lock_guard lock(mutex_);
    if (!always && queued_.size() + text.size() > capacity_) {
      dropped.fetch_add(1);
      return false;
    }
    if (queued_.empty() && !writing_) {
      progress_ns_ = steady_ns();  // idle until now, not stalled
    }
    queued_.append(text);
    frame_at_ = std::string::npos;
  }
  wake_.notify_one();
  return true;
}

void Outbox::Stream::frame(std::string_view text, int lines) {
  {
    std::lock_guard lock(mutex_);
    if (frame_at_ != std::string::npos) {
      queued_.resize(frame_at_);  // never shown: this one takes its place
    }
    std::array<char, 16> up{};
    const int n = shown_lines_ > 0 ? std::snprintf(up.data(), up.size(), "\x1b[%dA", shown_lines_) : 0;
    if (queued_.size() + static_cast<std::size_t>(n) + text.size() > capacity_) {
      return;  // the terminal is not taking frames; a later one will do
    }
    if (queued_.empty() && !writing_) {
      progress_ns_ = steady_ns();
    }
    frame_at_ = queued_.size();
    frame_lines_ = lines;
    queued_.append(up.data(), static_cast<std::size_t>(n)).append(text);
  }
  wake_.notify_one();
}

bool Outbox::Stream::drain(std::chrono::milliseconds stall) {
  // A stream that had nothing to write for a while has not stalled: it is
  // given the whole time from now.
  const std::int64_t from = steady_ns();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queued_.empty() && !writing_) {
      return true;
    }
    const auto quiet = std::chrono::nanoseconds(steady_ns() - std::max(from, progress_ns_.load()));
    if (quiet >= stall) {
      return false;
    }
    done_.wait_for(lock, stall - quiet);
  }
}

void Outbox::Stream::stop(bool join) {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (join) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void Outbox::Stream::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queued_.empty(); });
    if (queued_.empty()) {
      break;  // stopped, and all written
    }
    writing_text_.swap(queued_);
    if (frame_at_ != std::string::npos) {
      shown_lines_ = frame_lines_;
      frame_at_ = std::string::npos;
    }
    writing_ = true;
    lock.unlock();
    // In pieces, so that a reader that takes anything at all is seen to.
    constexpr std::size_t piece = 4096;
    std::string_view rest = writing_text_;
    while (!rest.empty()) {
      const std::string_view part = rest.substr(0, piece);
      if (!write_console(error_stream_, part)) {
        // The stream is closed: what is left cannot go anywhere.
        dropped.fetch_add(static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n')));
        break;
      }
      progress_ns_ = steady_ns();
      rest.remove_prefix(part.size());
    }
    writing_text_.clear();
    lock.lock();
    writing_ = false;
    done_.notify_all();
  }
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), 1, ',');
  }
  return digits;
}

}  // namespace stb::station
