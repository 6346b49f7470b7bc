// The event loop's lines with a host at the other end: a host played here,
// and the real programs. What is checked is the wire (each box receives the
// host's bytes exactly, and the host the box's answers in order) and the
// outcome; the only times checked are lower bounds, which a slow machine
// cannot break: no byte crosses faster than the line.
#include "bench/line_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "harness/clock.h"
#include "harness/process.h"

namespace stb::bench {
namespace {

constexpr std::int64_t ms = 1'000'000;

sim::Image small_image() {
  const std::size_t sizes[] = {1000, 40};
  return sim::numbered_image(2, sizes);
}

// Runs the loop on a thread of its own for the life of the object.
class Running {
 public:
  explicit Running(LineLoop& loop) : loop_(loop), thread_([this] { ok_ = loop_.run(); }) {}
  ~Running() { stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  bool stop() {
    if (thread_.joinable()) {
      loop_.stop();
      thread_.join();
    }
    return ok_;
  }

 private:
  LineLoop& loop_;
  bool ok_ = false;
  std::thread thread_;
};

// Reads from `fd` until `count` bytes have come or 10 s have passed.
std::string read_bytes(int fd, std::size_t count) {
  std::string got;
  const std::int64_t give_up = harness::now_ns() + 10'000 * ms;
  while (got.size() < count && harness::now_ns() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[256];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return got;
}

TEST(LineLoop, CarriesTheWholeConversationNoFasterThanTheLine) {
  const sim::Image image = small_image();
  const HostScript script(image);
  const std::int64_t line_ns = static_cast<std::int64_t>(script.bytes().size()) * 1'000'000'000 * 10 / 115200;
  const struct {
    const char* what;
    LoopConfig config;
  } cases[] = {
      {"continuous", {115200, 0, false, 2 * ms}},
      {"stepped, 5 ms of latency", {115200, 5 * ms, true, 2 * ms}},
      {"no time slices", {115200, 0, false, 0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    LineLoop loop(k.config, script);
    ASSERT_TRUE(loop.add_line());
    ASSERT_TRUE(loop.add_line());  // a second line whose host never comes
    const int host = ::open(loop.path(0).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host, 0);
    loop.speak_at(harness::now_ns());
    Running running(loop);
    EXPECT_EQ(read_bytes(host, opening_word.size()), opening_word);
    // The whole download in one write: the line takes it at its own pace.
    const std::int64_t start = harness::now_ns();
    ASSERT_EQ(::write(host, script.bytes().data(), script.bytes().size()),
              static_cast<ssize_t>(script.bytes().size()));
    EXPECT_EQ(read_bytes(host, script.answers().size()), script.answers());
    const std::int64_t took = harness::now_ns() - start;
    EXPECT_TRUE(running.stop());
    EXPECT_TRUE(loop.box(0).completed()) << loop.box(0).problem();
    EXPECT_FALSE(loop.box(1).completed());
    EXPECT_FALSE(loop.box(1).failed());
    EXPECT_GE(took, line_ns + k.config.latency_ns);
    EXPECT_EQ(loop.counts().to_box, script.bytes().size());
    EXPECT_EQ(loop.counts().to_host, 2 * opening_word.size() + script.answers().size());
    ::close(host);
  }
}

TEST(LineLoop, TheRealProgramsDownloadOverItsLinesByteForByte) {
  const sim::Image image = small_image();
  const HostScript script(image);
  harness::TempDir dir("stb-loop");
  const std::string image_path = dir.at("small.dnl");
  ASSERT_TRUE(sim::write_file(image_path, sim::image_bytes(image)));
  const struct {
    const char* what;
    std::size_t lines;
    std::vector<std::string> argv;  // the ports follow
  } cases[] = {
      {"stbflash", 1, {STBFLASH_PATH, image_path}},
      {"stbstation on three ports", 3,
       {STBSTATION_PATH, "--continuous", "--count", "3", "--log", dir.at("log.jsonl"), image_path}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    LineLoop loop({}, script);
    std::vector<std::string> argv = k.argv;
    for (std::size_t i = 0; i < k.lines; ++i) {
      ASSERT_TRUE(loop.add_line());
      argv.push_back(loop.path(i));
    }
    harness::Process program;
    ASSERT_TRUE(program.start(argv, harness::logged_to(dir.at("out.txt"))));
    loop.speak_at(harness::now_ns() + 300 * ms);
    Running running(loop);
    const harness::RunResult end = program.finish_within(std::chrono::seconds(60));
    EXPECT_TRUE(running.stop());
    EXPECT_EQ(end.status, 0) << harness::read_text(dir.at("out.txt"));
    for (std::size_t i = 0; i < k.lines; ++i) {
      EXPECT_TRUE(loop.box(i).completed()) << "line " << i << ": " << loop.box(i).problem();
    }
    EXPECT_EQ(loop.counts().to_box, k.lines * script.bytes().size());
  }
}

}  // namespace
}  // namespace stb::bench
