// stbsim on a named serial device rather than a pty of its own: it cannot
// see the host close the port, so a download ends with the box's last
// report, and --repeat serves the next host on the same device.
//
// A null-modem cable stands in for the real thing: the line emulator with
// no rate limit, whose two pseudo-terminals it holds open, so that either
// program may come and go without the cable seeing a hang-up. stbsim opens
// the slave of one as its device; stbflash opens the slave of the other.

#include <atomic>
#include <memory>
#include <thread>

#include "harness/line_emulator.h"
#include "tests/support/fixture.h"

namespace stb::e2e {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class NullModem {
 public:
  NullModem() {
    harness::LineConfig config;
    config.baud = 0;
    if (!line_->open(config)) {
      return;
    }
    box_port_ = line_->path(harness::Side::box);
    host_port_ = line_->path(harness::Side::host);
    thread_ = std::thread([this] { (void)line_->run(stop_, nullptr); });
  }
  ~NullModem() { unplug(); }
  NullModem(const NullModem&) = delete;
  NullModem& operator=(const NullModem&) = delete;

  [[nodiscard]] bool ready() const { return thread_.joinable(); }
  [[nodiscard]] const std::string& box_port() const { return box_port_; }
  [[nodiscard]] const std::string& host_port() const { return host_port_; }

  // Pulls the cable: both devices report the far end gone.
  void unplug() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    line_.reset();
  }

 private:
  std::unique_ptr<harness::LineEmulator> line_ = std::make_unique<harness::LineEmulator>();
  std::string box_port_;
  std::string host_port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Starts stbsim on the box end of the cable; false when it did not come up.
bool start_box(Process& sim, const NullModem& cable, std::vector<std::string> args) {
  std::vector<std::string> argv{STBSIM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(cable.box_port());
  // Well short of the box's 30-s wait for a host that owes it a block.
  RunOptions options;
  options.deadline = std::chrono::seconds(20);
  if (!sim.start(argv, options)) {
    return false;
  }
  return sim.read_line(std::chrono::seconds(10)) == "stbsim: box ready on " + cable.box_port() + "\n";
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(StbsimOnADevice, DownloadEndsWithTheLastReport) {
  NullModem cable;
  ASSERT_TRUE(cable.ready());
  const sim::Image image = three_records();
  const std::string path = scratch_file(unique_name(".dnl"), sim::image_bytes(image));
  Process sim;
  ASSERT_TRUE(start_box(sim, cable, {}));

  const RunResult host = run_host({path, cable.host_port()});
  EXPECT_EQ(host.out, success_out(image));
  EXPECT_EQ(host.status, 0);

  // The box ends on its own, at once, and content: not 30 s later on a
  // time-out. The cable stays plugged in throughout.
  const auto host_done = Clock::now();
  const RunResult box = sim.finish();
  EXPECT_LT(Clock::now() - host_done, milliseconds(5000));
  EXPECT_EQ(box.status, 0) << box.err;
  EXPECT_EQ(count_of(box.err, "conversation ends: completed"), 1U) << box.err;
  EXPECT_EQ(box.err.find("timed out"), std::string::npos) << box.err;
}

TEST(StbsimOnADevice, RepeatServesTheNextHostAndStopsWhenTheDeviceGoes) {
  NullModem cable;
  ASSERT_TRUE(cable.ready());
  const sim::Image image = three_records();
  const std::string path = scratch_file(unique_name(".dnl"), sim::image_bytes(image));
  Process sim;
  ASSERT_TRUE(start_box(sim, cable, {"--repeat"}));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const RunResult host = run_host({path, cable.host_port()});
    EXPECT_EQ(host.out, success_out(image));
    EXPECT_EQ(host.status, 0);
  }
  // A pulled cable ends it rather than leaving it spinning on a dead line.
  cable.unplug();
  const auto unplugged = Clock::now();
  const RunResult box = sim.finish();
  EXPECT_LT(Clock::now() - unplugged, milliseconds(5000));
  EXPECT_FALSE(box.killed);
  EXPECT_EQ(count_of(box.err, "conversation ends: completed"), 2U) << box.err;
  EXPECT_EQ(box.err.find("timed out"), std::string::npos) << box.err;
}

}  // namespace
}  // namespace stb::e2e
