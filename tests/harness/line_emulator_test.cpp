// How the line emulator takes a writer's bytes: continuously, in FIFO steps,
// around a stall of the host's side; and with an existing device as the host
// end.
#include "harness/line_emulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "harness/clock.h"
#include "harness/pty.h"

namespace stb::harness {
namespace {

struct Take {
  std::size_t bytes;
  std::int64_t at_ns;
  std::size_t in_flight;  // host bytes taken and not yet delivered, before this take
};

// Every take from the host's side. Read only after the line has stopped.
class Takes : public LineObserver {
 public:
  std::vector<Take> host;
  void taken(Side from, std::span<const std::uint8_t> bytes, std::int64_t at_ns) override {
    if (from == Side::host) {
      host.push_back({bytes.size(), at_ns, in_flight_});
      in_flight_ += bytes.size();
    }
  }
  void delivered(Side from, std::span<const std::uint8_t> bytes, std::int64_t) override {
    if (from == Side::host) {
      in_flight_ -= bytes.size();
    }
  }

  // Gaps between two takes of at least `ns`.
  [[nodiscard]] std::size_t gaps_of(std::int64_t ns) const {
    std::size_t n = 0;
    for (std::size_t i = 1; i < host.size(); ++i) {
      n += host[i].at_ns - host[i - 1].at_ns >= ns ? 1 : 0;
    }
    return n;
  }

 private:
  std::size_t in_flight_ = 0;
};

// Writes `sent` into the host end as fast as it is taken and reads the box
// end until as many bytes have come out (or 20 s have passed).
std::vector<std::uint8_t> carry(const LineConfig& config, const std::vector<std::uint8_t>& sent, Takes& takes) {
  LineEmulator line;
  if (!line.open(config)) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  std::atomic<bool> stop{false};
  std::thread carrier([&] { (void)line.run(stop, &takes); });
  const int host = ::open(line.path(Side::host).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const int box = ::open(line.path(Side::box).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  make_raw(host);
  make_raw(box);
  std::vector<std::uint8_t> got;
  std::size_t written = 0;
  const std::int64_t end = now_ns() + 20'000'000'000;
  while (got.size() < sent.size() && now_ns() < end) {
    std::array<pollfd, 2> fds{{{box, POLLIN, 0}, {host, written < sent.size() ? short{POLLOUT} : short{0}, 0}}};
    ::poll(fds.data(), fds.size(), 50);
    if (written < sent.size()) {
      // 8-byte writes, as the downloader makes them.
      const ssize_t n = ::write(host, sent.data() + written, std::min<std::size_t>(8, sent.size() - written));
      written += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    std::array<std::uint8_t, 4096> buffer{};
    const ssize_t n = ::read(box, buffer.data(), buffer.size());
    if (n > 0) {
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
  }
  ::close(host);
  ::close(box);
  stop = true;
  carrier.join();
  return got;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  return v;
}

constexpr std::int64_t ms = 1'000'000;

TEST(LineEmulator, SteppedDrainTakesHalfTheFifoAtATime) {
  LineConfig config;
  config.drain = Drain::stepped;
  const auto sent = pattern(24 * 1024);
  Takes takes;
  EXPECT_TRUE(carry(config, sent, takes) == sent);
  // Bytes are taken only while half of the FIFO is free; once the writer is
  // ahead of the line it waits for each half (2,048 bytes, 178 ms at
  // 115200 bd) to go out: 20 KiB beyond the first fill make some ten steps.
  for (const Take& t : takes.host) {
    EXPECT_LE(t.in_flight, LineEmulator::queue_capacity / 2);
  }
  EXPECT_GE(takes.gaps_of(170 * ms), 5u);
}

TEST(LineEmulator, ContinuousDrainTakesBytesAsRoomFrees) {
  const auto sent = pattern(8 * 1024);
  Takes takes;
  EXPECT_TRUE(carry(LineConfig{}, sent, takes) == sent);
  // Once the queue is full, each take is the few bytes that went out since:
  // the line takes bytes while more than half of the FIFO is still in
  // flight, which the stepped drain never does. Counted, not timed, so a
  // loaded machine cannot fail it.
  std::size_t takes_over_half = 0;
  for (const Take& t : takes.host) {
    takes_over_half += t.in_flight > LineEmulator::queue_capacity / 2 ? 1 : 0;
  }
  EXPECT_GE(takes_over_half, 2u);
}

TEST(LineEmulator, StalledHostSideTakesNothingForTheSetTime) {
  LineConfig config;
  config.stall_after = 1000;
  config.stall_host_ns = 400 * ms;
  const auto sent = pattern(3000);
  Takes takes;
  EXPECT_TRUE(carry(config, sent, takes) == sent);
  std::size_t before = 0;
  std::size_t i = 0;
  for (; i < takes.host.size() && before < config.stall_after; ++i) {
    before += takes.host[i].bytes;
  }
  EXPECT_EQ(before, config.stall_after) << "a take ran past the start of the stall";
  ASSERT_LT(i, takes.host.size());
  EXPECT_GE(takes.host[i].at_ns - takes.host[i - 1].at_ns, 400 * ms);
}

TEST(LineEmulator, ExistingDeviceServesAsTheHostEndUntilItHangsUp) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  LineConfig config;
  config.host_device = ::ptsname(master);
  LineEmulator line;
  ASSERT_TRUE(line.open(config));
  EXPECT_EQ(line.path(Side::host), config.host_device);
  std::atomic<bool> stop{false};
  std::atomic<bool> ran_ok{true};
  std::atomic<bool> ended{false};
  std::thread carrier([&] {
    ran_ok = line.run(stop, nullptr);
    ended = true;
  });
  const int box = ::open(line.path(Side::box).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  make_raw(box);
  const char word[] = "2ACK3";
  ASSERT_EQ(::write(master, word, 5), 5);
  std::array<char, 5> got{};
  std::size_t n = 0;
  while (n < got.size()) {
    const ssize_t r = ::read(box, got.data() + n, got.size() - n);
    ASSERT_GT(r, 0);
    n += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(std::string(got.data(), 5), "2ACK3");
  // The program that owned the device goes away: the line ends by itself.
  ::close(master);
  for (int i = 0; i < 100 && !ended; ++i) {
    ::usleep(10'000);
  }
  EXPECT_TRUE(ended);
  stop = true;
  carrier.join();
  EXPECT_FALSE(ran_ok);
  ::close(box);
}

}  // namespace
}  // namespace stb::harness
