// The station's standard output and standard error, written by a thread of
// their own so that nobody else ever waits for them: a port queues its event
// line and goes on with its box. When a stream does not take what is queued
// (a pipe nobody reads, a paused terminal, a stuck `| tee`), further lines
// are dropped and counted, never waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace stb::station {

class Outbox {
 public:
  // A running outbox; each stream holds up to that many bytes queued.
  static Outbox& open(std::size_t out_capacity, std::size_t err_capacity);
  // Waits until everything queued is written, or until a stream has taken
  // nothing for `stall`; then ends the writer. True when all was written.
  // Should the writer still be waiting on a stream, it is left to end with
  // the process.
  static bool close(Outbox& outbox, std::chrono::milliseconds stall);
  // The same wait, the writer left running: the process ends next, with
  // threads that may still queue lines.
  bool drain(std::chrono::milliseconds stall);

  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // A line for standard output, or for standard error; false (and counted)
  // when the stream's queue is full.
  bool out(std::string_view line);
  bool err(std::string_view line);
  // Text for standard output that is not dropped: the summary.
  void out_always(std::string_view text);
  // A frame of the live view, `lines` lines: it replaces a frame that has
  // not been written yet, and begins by moving the cursor back up over the
  // last frame written.
  void frame(std::string_view text, int lines);

  [[nodiscard]] std::uint64_t dropped_out() const { return dropped_out_.load(); }
  [[nodiscard]] std::uint64_t dropped_err() const { return dropped_err_.load(); }

 private:
  Outbox(std::size_t out_capacity, std::size_t err_capacity);
  ~Outbox() = default;
  void run();
  bool idle() const { return out_.empty() && err_.empty() && !writing_; }

  const std::size_t out_capacity_;
  const std::size_t err_capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::string out_;
  std::string err_;
  std::string out_writing_;
  std::string err_writing_;
  std::size_t frame_at_ = std::string::npos;  // where the frame not yet written begins in out_
  int frame_lines_ = 0;                       // its lines
  int shown_lines_ = 0;                       // the lines of the last frame handed to the writer
  bool writing_ = false;
  bool stop_ = false;
  std::atomic<std::int64_t> progress_ns_{0};  // steady time of the last bytes a stream took
  std::atomic<std::uint64_t> dropped_out_{0};
  std::atomic<std::uint64_t> dropped_err_{0};
  std::thread thread_;
};

// 1204 as "1,204".
std::string grouped(std::uint64_t n);

}  // namespace stb::station
