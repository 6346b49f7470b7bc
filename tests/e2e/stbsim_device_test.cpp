// stbsim on a named serial device rather than a pty of its own: it cannot
// see the host close the port, so a download ends with the box's last
// report, and --repeat serves the next host on the same device.
//
// A null-modem cable stands in for the real thing: two pseudo-terminals
// whose box ends are joined by a thread. stbsim opens the slave of one as
// its device; stbflash opens the slave of the other.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <array>
#include <atomic>
#include <thread>

#include "harness/pty.h"
#include "tests/support/fixture.h"

namespace stb::e2e {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class NullModem {
 public:
  NullModem() {
    for (End& end : ends_) {
      // Raw before any program opens the slave (no echo of what crosses),
      // and held open here, so either program may come and go without the
      // cable seeing a hang-up, as with a real cable.
      harness::PtyOptions options;
      options.nonblocking = true;
      options.slave = harness::Slave::held;
      harness::PtyEnds pty;
      std::string error;
      if (!harness::open_pty(options, pty, error)) {
        return;
      }
      end.master = pty.master;
      end.slave = pty.held_slave;
      end.path = pty.path;
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
      return;
    }
    thread_ = std::thread([this] { carry(); });
  }
  ~NullModem() { unplug(); }
  NullModem(const NullModem&) = delete;
  NullModem& operator=(const NullModem&) = delete;

  [[nodiscard]] bool ready() const { return thread_.joinable(); }
  [[nodiscard]] const std::string& box_port() const { return ends_[0].path; }
  [[nodiscard]] const std::string& host_port() const { return ends_[1].path; }

  // Pulls the cable: both devices report the far end gone.
  void unplug() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (End& end : ends_) {
      for (int* fd : {&end.master, &end.slave}) {
        if (*fd >= 0) {
          ::close(*fd);
          *fd = -1;
        }
      }
    }
    for (int& fd : stop_) {
      if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
    }
  }

 private:
  struct End {
    int master = -1;
    int slave = -1;
    std::string path;
  };

  void carry() {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      std::array<pollfd, 3> p{{{ends_[0].master, POLLIN, 0}, {ends_[1].master, POLLIN, 0}, {stop_[0], POLLIN, 0}}};
      if (::poll(p.data(), p.size(), 1000) < 0 || p[2].revents != 0) {
        return;
      }
      for (std::size_t from = 0; from < 2; ++from) {
        if ((p[from].revents & POLLIN) == 0) {
          continue;
        }
        const ssize_t n = ::read(ends_[from].master, buffer.data(), buffer.size());
        for (ssize_t done = 0; n > 0 && done < n;) {
          const ssize_t w = ::write(ends_[1 - from].master, buffer.data() + done, static_cast<std::size_t>(n - done));
          if (w > 0) {
            done += w;
          } else {
            pollfd out{ends_[1 - from].master, POLLOUT, 0};
            ::poll(&out, 1, 10);
          }
        }
      }
    }
  }

  std::array<End, 2> ends_;
  int stop_[2] = {-1, -1};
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
