// The POSIX serial port's writes on a real pseudo-terminal whose far end
// drains in steps, stalls, or goes away.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link/serial_port.h"
#include "harness/pty.h"

namespace stb {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// The far end of the port: the master of a pseudo-terminal, read by hand.
class FarEnd : public stb::harness::PtyMaster {
 public:
  // Takes up to `limit` bytes that are waiting now.
  std::size_t take(std::vector<std::uint8_t>& into, std::size_t limit) const {
    std::size_t taken = 0;
    while (taken < limit) {
      pollfd p{fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) {
        break;
      }
      std::array<std::uint8_t, 4096> chunk{};
      const ssize_t n = ::read(fd(), chunk.data(), std::min(chunk.size(), limit - taken));
      if (n <= 0) {
        break;
      }
      into.insert(into.end(), chunk.begin(), chunk.begin() + n);
      taken += static_cast<std::size_t>(n);
    }
    return taken;
  }
};

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  return bytes;
}

// Writes the bytes 8 at a time, then the rest: the most calls a block can
// take, each meeting the full queue on its own.
void write_in_eights(link::SerialPort& port, const std::vector<std::uint8_t>& bytes) {
  const std::span<const std::uint8_t> all(bytes);
  for (std::size_t at = 0; at < all.size(); at += 8) {
    port.write(all.subspan(at, std::min<std::size_t>(8, all.size() - at)));
  }
}

// Writes the bytes in one call, as the download sends a record: the port
// takes what fits and the rest as the line drains.
void write_at_once(link::SerialPort& port, const std::vector<std::uint8_t>& bytes) {
  port.write(std::span<const std::uint8_t>(bytes));
}

class SerialWriteTest : public ::testing::Test {
 protected:
  void open_with_stall(std::uint32_t stall_ms) {
    ASSERT_FALSE(std::string(far.path()).empty());
    ASSERT_TRUE(port.open(far.path()));
    ASSERT_TRUE(port.configure_line());
    link::Timeouts timeouts;
    timeouts.write_stall_ms = stall_ms;
    port.set_timeouts(timeouts);
  }
  FarEnd far;
  link::SerialPort port;
};

// The far end takes 4 KiB and then nothing for 300 ms, again and again, as a
// UART does when its transmit FIFO empties in halves. Every pause is longer
// than one 8-byte write takes on the line, yet no byte may be lost: the
// port still takes bytes, only slowly; whether the block comes in one call
// or in eights.
TEST_F(SerialWriteTest, ALineThatDrainsInStepsLosesNothing) {
  struct Case {
    const char* how;
    void (*write)(link::SerialPort&, const std::vector<std::uint8_t>&);
  };
  const Case cases[] = {{"in one write", write_at_once}, {"8 bytes a write", write_in_eights}};
  open_with_stall(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const auto sent = pattern(40 * 1024 + 5);
    std::vector<std::uint8_t> received;
    std::atomic<bool> writing{true};
    std::thread drain([&] {
      while (writing.load()) {
        std::this_thread::sleep_for(milliseconds(300));
        far.take(received, 4096);
      }
    });
    c.write(port, sent);
    writing.store(false);
    drain.join();
    // The write has returned: whatever it took is in the queue now.
    far.take(received, sent.size());
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
  }
}

// Nobody takes anything: the write that meets the full queue gives up after
// the stall time, and the rest of the block gives up at once rather than
// waiting the stall time over for every 8 bytes. Once the far end takes
// bytes again, writes go through.
TEST_F(SerialWriteTest, AStalledPortGivesUpOnceAndThenAtOnceUntilItDrains) {
  // Bounds are in stall times, not tight figures: a busy machine slows the
  // thousands of refused writes, but waiting out the stall even for one of
  // them would show.
  constexpr long stall_ms = 1000;
  open_with_stall(stall_ms);
  const auto start = Clock::now();
  write_in_eights(port, pattern(64 * 1024));
  const long first_block_ms = ms_since(start);
  EXPECT_GE(first_block_ms, stall_ms - 10);
  EXPECT_LT(first_block_ms, 3 * stall_ms);

  const auto again = Clock::now();
  write_in_eights(port, pattern(64 * 1024));
  EXPECT_LT(ms_since(again), stall_ms);

  std::vector<std::uint8_t> received;
  while (far.take(received, 1 << 20) > 0) {
  }
  const std::size_t queued = received.size();
  EXPECT_GT(queued, 0U);
  EXPECT_LT(queued, 64U * 1024U);
  const std::string_view token = "2ACK3";
  port.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  far.take(received, 16);
  EXPECT_EQ(std::string(received.begin() + static_cast<long>(queued), received.end()), token);
}

TEST_F(SerialWriteTest, AVanishedFarEndEndsEveryWriteAtOnce) {
  open_with_stall(5000);
  far.close();
  const auto start = Clock::now();
  write_in_eights(port, pattern(64 * 1024));
  EXPECT_LT(ms_since(start), 500);
}

}  // namespace
}  // namespace stb
