// Many emulated serial lines, each to its own simulated box, carried by one
// thread: the simulation of the scale benchmark, cheap enough to leave the
// machine to the program it measures.
//
// Each line is one pseudo-terminal: the host opens its slave, the loop holds
// the master (and keeps the slave open itself, so the host may open and
// close it at any time). The bytes the host writes are paced over the line
// in each direction (a PacedQueue each way) and reach a ScriptedBox in the
// loop; the box's answers go back the same way. Nothing wakes per byte: the
// loop takes and delivers the bytes of all lines in time slices of `tick_ns`
// (a few bytes each at 115200 bd), and wakes between slices only at the
// moment a box's block is complete or an answer's last byte is due, so
// every turnaround keeps its exact time. A line whose host is quiet costs
// nothing until the host writes (epoll tells).
#pragma once

#include <sys/resource.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/paced_queue.h"
#include "bench/scripted_box.h"

namespace stb::bench {

struct LoopConfig {
  std::uint32_t baud = 115200;       // 0: no rate limit
  std::int64_t latency_ns = 0;       // added to every byte, in each direction
  bool stepped = false;              // the drain of a UART's FIFO (see PacedQueue)
  std::int64_t tick_ns = 2'000'000;  // the time slice; 0: whenever there is room
};

// What the loop did, for the report.
struct LoopCounts {
  std::uint64_t wakeups = 0;  // returns from the wait
  std::uint64_t reads = 0;    // reads of a master that took bytes
  std::uint64_t writes = 0;   // writes to a master
  std::uint64_t to_box = 0;   // bytes delivered to the boxes
  std::uint64_t to_host = 0;  // bytes delivered to the hosts
};

class LineLoop {
 public:
  LineLoop(const LoopConfig& config, const HostScript& script);
  ~LineLoop();
  LineLoop(const LineLoop&) = delete;
  LineLoop& operator=(const LineLoop&) = delete;

  // Adds a line and its box. False (with errno) when the system refuses a
  // pseudo-terminal. Only before run().
  bool add_line();
  [[nodiscard]] std::size_t size() const { return lines_.size(); }
  // The slave the host of line `i` opens.
  [[nodiscard]] const std::string& path(std::size_t i) const;
  [[nodiscard]] const ScriptedBox& box(std::size_t i) const;

  // Every box sends its opening word at `at_ns` (the clock of now_ns()).
  // Only before run().
  void speak_at(std::int64_t at_ns) { speak_at_ns_ = at_ns; }

  // Carries the lines until stop() is called. False (with errno) when a
  // master fails.
  bool run();
  // Safe from any thread.
  void stop();

  // After run(): the loop thread's own CPU time, and what it did.
  [[nodiscard]] const rusage& usage() const { return usage_; }
  [[nodiscard]] const LoopCounts& counts() const { return counts_; }

 private:
  struct Line;
  bool service(Line& line, std::int64_t now);
  [[nodiscard]] static std::int64_t read_at(const Line& line, std::int64_t now);
  [[nodiscard]] std::int64_t wake_for(const Line& line, std::int64_t now) const;
  bool arm(Line& line) const;
  [[nodiscard]] std::int64_t next_slice_after(std::int64_t now) const;

  LoopConfig config_;
  const HostScript* script_;
  std::vector<std::unique_ptr<Line>> lines_;
  int epoll_ = -1;
  int stop_event_ = -1;
  std::int64_t speak_at_ns_ = 0;
  std::int64_t origin_ = 0;  // the grid of time slices starts here
  std::array<std::uint8_t, PacedQueue::capacity> chunk_{};  // what one read takes
  rusage usage_{};
  LoopCounts counts_{};
};

}  // namespace stb::bench
