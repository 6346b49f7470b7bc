// A serial cable between two pseudo-terminals, for benchmarks and tests.
//
// The emulator creates two pseudo-terminals, the host end and the box end,
// and holds their masters. Whatever a program writes to one slave reaches
// the other slave no faster than the set baud rate and a fixed latency after
// each byte's stop bit, independently in each direction (full duplex). Each
// direction holds at most `queue_capacity` bytes in flight, like a UART's
// transmit buffer; once it is full the emulator stops taking bytes and the
// writer's own pseudo-terminal buffer fills up and blocks it.
//
// It also keeps the slaves open itself, so that either program may open and
// close its end at any time without the other end seeing a hang-up.
//
// Two ways to take bytes from a writer:
// - continuous: whenever the direction has room, byte by byte as it frees;
// - stepped: like a UART's transmit FIFO of `queue_capacity` bytes, which
//   asks for more only once half of it has gone out; at 115200 bd a writer
//   that keeps the line busy then meets a full output queue for about 180 ms
//   at a time.
// The host's side can also be held stalled (nothing taken from it) for a
// while, starting once a given number of its bytes have been taken; bytes
// already in flight still go out.
//
// The host end may be an existing terminal device (another program's
// pseudo-terminal, a serial port) instead of a pseudo-terminal of its own;
// a hang-up there ends the line.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "harness/line_schedule.h"

namespace stb::harness {

enum class Side { host, box };

enum class Drain { continuous, stepped };

struct LineConfig {
  std::uint32_t baud = 115200;  // 0: no rate limit
  std::int64_t latency_ns = 0;  // added to every byte, in each direction
  Drain drain = Drain::continuous;
  std::int64_t stall_host_ns = 0;     // 0: the host's side never stalls
  std::uint64_t stall_after = 0;      // host bytes taken before the stall starts
  std::string host_device;            // empty: a pseudo-terminal of its own
};

// Told about every byte that crosses the line, from the emulator's thread.
// Times are those of now_ns(), taken right after the read or write.
class LineObserver {
 public:
  // `bytes` were taken from the slave of side `from`.
  virtual void taken(Side from, std::span<const std::uint8_t> bytes, std::int64_t at_ns) = 0;
  // `bytes` that side `from` sent were handed to the other side's slave.
  virtual void delivered(Side from, std::span<const std::uint8_t> bytes, std::int64_t at_ns) = 0;

 protected:
  LineObserver() = default;
  ~LineObserver() = default;
  LineObserver(const LineObserver&) = default;
  LineObserver& operator=(const LineObserver&) = default;
};

class LineEmulator {
 public:
  static constexpr std::size_t queue_capacity = 4096;

  LineEmulator() = default;
  ~LineEmulator();
  LineEmulator(const LineEmulator&) = delete;
  LineEmulator& operator=(const LineEmulator&) = delete;

  // Creates both pseudo-terminals (or opens the host device), in raw mode.
  // False (with errno) when the system refuses one.
  bool open(const LineConfig& config);
  // The path of a side's slave, for the program at that end to open.
  [[nodiscard]] const std::string& path(Side side) const;

  // Carries bytes until `stop` becomes true (checked at least every 50 ms).
  // The observer may be null. False when a master fails in a way that ends
  // the line: any error of a master, or a hang-up of the host device (the
  // held slaves rule out a hang-up of a pseudo-terminal of its own).
  bool run(const std::atomic<bool>& stop, LineObserver* observer);

 private:
  struct Direction;
  struct End {
    int master = -1;  // the pseudo-terminal's master, or the host device
    int held_slave = -1;
    std::string path;
  };
  std::array<End, 2> ends_{};
  LineConfig config_{};
};

}  // namespace stb::harness
