// The Windows port's write loop (link/write_loop.h) against a stand-in for
// the communications calls: a line that stalls, drains in steps, or goes
// away. A pseudo-terminal under wine cannot stall a COM port's writes, so
// this is where the stalled-line path is shown. Each call of the stand-in
// takes the time a bounded WriteFile takes, n * 10 + 10 ms, on its own clock.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "link/write_loop.h"

namespace stb {
namespace {

constexpr std::uint64_t stall_ms = 2000;
constexpr std::size_t per_call = 199;  // (2000 - 10) / 10, as the port works it out

// The far end: how many bytes each call takes in turn (the last entry
// repeats); gone from call `gone_at` on (0: never).
struct StandIn {
  std::vector<std::size_t> takes;
  std::size_t gone_at = 0;
  bool fails_when_gone = true;  // WriteFile fails; else it takes nothing

  std::uint64_t clock = 1'000'000;
  std::size_t calls = 0;
  std::vector<std::uint8_t> wire;

  bool write(std::span<const std::uint8_t> bytes, std::size_t& written) {
    ++calls;
    const bool gone = gone_at != 0 && calls >= gone_at;
    const std::size_t can = takes.empty() ? bytes.size() : takes[std::min(calls, takes.size()) - 1];
    written = gone ? 0 : std::min(can, bytes.size());
    wire.insert(wire.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(written));
    // A call that took everything returns as the bytes are queued; one that
    // met the full queue waits out its whole time-out.
    clock += written == bytes.size() ? 1 : bytes.size() * 10 + 10;
    return !(gone && fails_when_gone);
  }
  [[nodiscard]] bool answers() const { return gone_at == 0 || calls < gone_at; }
  [[nodiscard]] std::uint64_t now_ms() const { return clock; }
};

std::vector<std::uint8_t> block(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  return bytes;
}

TEST(WriteLoop, ALineThatDrainsInStepsTakesTheWholeBlock) {
  // Calls that take all they are given, then some that meet the full queue
  // and take part of it, again and again.
  StandIn line;
  line.takes = {199, 199, 50, 120, 199, 1, 199};
  const auto sent = block(64 * 1024 + 5);
  bool stalled = false;
  link::write_in_calls(sent, per_call, stall_ms, stalled, line);
  EXPECT_EQ(line.wire, sent);
  EXPECT_FALSE(stalled);
}

TEST(WriteLoop, AStallShorterThanTheStallTimeIsWaitedOut) {
  // A token of 5 bytes: calls of 60 ms that take nothing, three of them,
  // then the queue has room.
  StandIn line;
  line.takes = {0, 0, 0, 5};
  const auto token = block(5);
  bool stalled = false;
  link::write_in_calls(token, per_call, stall_ms, stalled, line);
  EXPECT_EQ(line.wire, token);
  EXPECT_FALSE(stalled);
}

TEST(WriteLoop, AStalledLineGivesUpOnceAfterTheStallTimeThenAtOnce) {
  struct Case {
    const char* what;
    std::size_t size;
    std::uint64_t call_ms;  // what one call that takes nothing lasts
  };
  const Case cases[] = {{"a record: calls of 199 bytes, 2 s each", 64 * 1024, 2000},
                        {"a token: calls of 5 bytes, 60 ms each", 5, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandIn line;
    line.takes = {0};
    const auto sent = block(c.size);
    bool stalled = false;
    const std::uint64_t start = line.clock;
    link::write_in_calls(sent, per_call, stall_ms, stalled, line);
    EXPECT_TRUE(stalled);
    EXPECT_TRUE(line.wire.empty());
    // It waited out the stall time, and no more than one call beyond it.
    EXPECT_GE(line.clock - start, stall_ms);
    EXPECT_LE(line.clock - start, stall_ms + c.call_ms);

    // The next block meets the same full queue: it gives up after one call.
    const std::size_t calls = line.calls;
    link::write_in_calls(sent, per_call, stall_ms, stalled, line);
    EXPECT_EQ(line.calls, calls + 1);
    EXPECT_TRUE(stalled);

    // Once the port takes bytes again, writes go through whole.
    line.takes = {199};
    line.calls = 0;
    const auto token = block(5);
    link::write_in_calls(token, per_call, stall_ms, stalled, line);
    EXPECT_EQ(line.wire, token);
    EXPECT_FALSE(stalled);
  }
}

TEST(WriteLoop, APortThatGoesAwayEndsTheWriteAtOnce) {
  struct Case {
    const char* how;
    bool fails;
  };
  for (const Case c : {Case{"the call fails", true}, Case{"the call takes nothing, the port is gone", false}}) {
    SCOPED_TRACE(c.how);
    StandIn line;
    line.takes = {199};
    line.gone_at = 3;
    line.fails_when_gone = c.fails;
    bool stalled = false;
    link::write_in_calls(block(64 * 1024), per_call, stall_ms, stalled, line);
    EXPECT_EQ(line.calls, 3U);
    EXPECT_EQ(line.wire.size(), 2 * per_call);
    EXPECT_FALSE(stalled) << "gone is not stalled: the next write tries again";
  }
}

}  // namespace
}  // namespace stb
