// The station's standard output and standard error, each written by a
// thread of its own so that nobody else ever waits for them: a port queues
// its event line and goes on with its box. When a stream does not take what
// is queued (a pipe nobody reads, a paused terminal, a stuck `| tee`),
// further lines are dropped and counted, never waited for.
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
  // nothing for `stall`; then ends the writers. True when all was written.
  // Should a writer still be waiting on its stream, the outbox is left to
  // end with the process.
  static bool close(Outbox& outbox, std::chrono::milliseconds stall);
  // The same wait, the writers left running: the process ends next, with
  // threads that may still queue lines.
  bool drain(std::chrono::milliseconds stall);

  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // A line for standard output, or for standard error; false (and counted)
  // when the stream's queue is full.
  bool out(std::string_view line) { return out_.put(line, false); }
  bool err(std::string_view line) { return err_.put(line, false); }
  // Text for standard output that is not dropped: the summary.
  void out_always(std::string_view text) { out_.put(text, true); }
  // A frame of the live view, `lines` lines: it replaces a frame that has
  // not been written yet, and begins by moving the cursor back up over the
  // last frame written.
  void frame(std::string_view text, int lines) { out_.frame(text, lines); }

  [[nodiscard]] std::uint64_t dropped_out() const { return out_.dropped.load(); }
  [[nodiscard]] std::uint64_t dropped_err() const { return err_.dropped.load(); }

 private:
  // One stream and the thread that writes it.
  class Stream {
   public:
    Stream(bool error_stream, std::size_t capacity);
    void start();
    bool put(std::string_view text, bool always);
    void frame(std::string_view text, int lines);
    // Until all is written (true) or nothing was taken for `stall`.
    bool drain(std::chrono::milliseconds stall);
    // Ends the thread once all is written: joined when `join`.
    void stop(bool join);

    std::atomic<std::uint64_t> dropped{0};

   private:
    void run();

    const bool error_stream_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::string queued_;
    std::string writing_text_;
    std::size_t frame_at_ = std::string::npos;  // where the frame not yet written begins
    int frame_lines_ = 0;                       // its lines
    int shown_lines_ = 0;                       // the lines of the last frame handed to the writer
    bool writing_ = false;
    bool stop_ = false;
    std::atomic<std::int64_t> progress_ns_{0};  // steady time the stream last took bytes
    std::thread thread_;
  };

  Outbox(std::size_t out_capacity, std::size_t err_capacity) : out_(false, out_capacity), err_(true, err_capacity) {}
  ~Outbox() = default;

  Stream out_;
  Stream err_;
};

// 1204 as "1,204".
std::string grouped(std::uint64_t n);

}  // namespace stb::station
