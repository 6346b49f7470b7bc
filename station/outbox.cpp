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

Outbox::Outbox(std::size_t out_capacity, std::size_t err_capacity)
    : out_capacity_(out_capacity), err_capacity_(err_capacity) {
  // Everything allocated now: queueing a line never allocates.
  out_.reserve(out_capacity);
  out_writing_.reserve(out_capacity);
  err_.reserve(err_capacity);
  err_writing_.reserve(err_capacity);
  progress_ns_ = steady_ns();
}

Outbox& Outbox::open(std::size_t out_capacity, std::size_t err_capacity) {
  auto* outbox = new Outbox(out_capacity, err_capacity);
  outbox->thread_ = std::thread([outbox] { outbox->run(); });
  return *outbox;
}

bool Outbox::drain(std::chrono::milliseconds stall) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (idle()) {
      return true;
    }
    const auto quiet = std::chrono::nanoseconds(steady_ns() - progress_ns_.load());
    if (quiet >= stall) {
      return false;
    }
    done_.wait_for(lock, stall - quiet);
  }
}

bool Outbox::close(Outbox& outbox, std::chrono::milliseconds stall) {
  const bool written = outbox.drain(stall);
  {
    std::lock_guard lock(outbox.mutex_);
    outbox.stop_ = true;
  }
  outbox.wake_.notify_all();
  if (!written) {
    // The writer waits on a stream nobody reads: it ends with the process,
    // and so does what it holds.
    outbox.thread_.detach();
    return false;
  }
  outbox.thread_.join();
  delete &outbox;
  return true;
}

bool Outbox::out(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    if (out_.size() + line.size() > out_capacity_) {
      dropped_out_.fetch_add(1);
      return false;
    }
    out_.append(line);
    frame_at_ = std::string::npos;
  }
  wake_.notify_one();
  return true;
}

bool Outbox::err(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    if (err_.size() + line.size() > err_capacity_) {
      dropped_err_.fetch_add(1);
      return false;
    }
    err_.append(line);
  }
  wake_.notify_one();
  return true;
}

void Outbox::out_always(std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    out_.append(text);
    frame_at_ = std::string::npos;
  }
  wake_.notify_one();
}

void Outbox::frame(std::string_view text, int lines) {
  {
    std::lock_guard lock(mutex_);
    if (frame_at_ != std::string::npos) {
      out_.resize(frame_at_);  // never shown: this one takes its place
    }
    std::array<char, 16> up{};
    const int n = shown_lines_ > 0 ? std::snprintf(up.data(), up.size(), "\x1b[%dA", shown_lines_) : 0;
    if (out_.size() + static_cast<std::size_t>(n) + text.size() > out_capacity_) {
      return;  // the terminal is not taking frames; a later one will do
    }
    frame_at_ = out_.size();
    frame_lines_ = lines;
    out_.append(up.data(), static_cast<std::size_t>(n)).append(text);
  }
  wake_.notify_one();
}

void Outbox::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !out_.empty() || !err_.empty(); });
    if (out_.empty() && err_.empty()) {
      break;  // stopped, and all written
    }
    out_writing_.swap(out_);
    err_writing_.swap(err_);
    if (frame_at_ != std::string::npos) {
      shown_lines_ = frame_lines_;
      frame_at_ = std::string::npos;
    }
    writing_ = true;
    lock.unlock();
    // In pieces, so that a reader that takes anything at all is seen to.
    constexpr std::size_t piece = 4096;
    for (const bool error_stream : {true, false}) {
      std::string_view rest = error_stream ? err_writing_ : out_writing_;
      while (!rest.empty()) {
        const std::string_view part = rest.substr(0, piece);
        if (!write_console(error_stream, part)) {
          // The stream is closed: what is left cannot go anywhere.
          const auto lines = static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n'));
          (error_stream ? dropped_err_ : dropped_out_).fetch_add(lines);
          break;
        }
        progress_ns_ = steady_ns();
        rest.remove_prefix(part.size());
      }
    }
    out_writing_.clear();
    err_writing_.clear();
    lock.lock();
    writing_ = false;
    done_.notify_all();
  }
  writing_ = false;
  done_.notify_all();
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), 1, ',');
  }
  return digits;
}

}  // namespace stb::station
