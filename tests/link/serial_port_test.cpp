// The POSIX serial port on a real pseudo-terminal: exclusive open and why
// an open is refused, the port left as found, line settings, and the read
// rule with small time-outs.

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "link/serial_port.h"
#include "harness/process.h"
#include "harness/pty.h"

namespace stb {
namespace {

using namespace std::string_literals;
using stb::OsError;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The box end of a pseudo-terminal.
class Pty : public stb::harness::PtyMaster {
 public:
  [[nodiscard]] int master() const { return fd(); }
  void send(std::string_view bytes) const { ASSERT_EQ(::write(fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  std::string receive() const {
    std::string got(256, '\0');
    const ssize_t n = ::read(fd(), got.data(), got.size());
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return got;
  }
  void close_master() { close(); }
};

// Small time-outs keep the read rule testable in well under a second.
constexpr link::Timeouts quick{100, 100, 10, 10};

struct Timed {
  link::ReadResult result;
  long ms;
};

Timed timed_read(link::SerialPort& port, std::span<std::uint8_t> buffer) {
  const auto start = Clock::now();
  const link::ReadResult r = port.read(buffer);
  return {r, static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count())};
}

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(std::string(pty.path()).empty());
    ASSERT_TRUE(port.open(pty.path()));
    ASSERT_TRUE(port.configure_line());
    port.set_timeouts(quick);
  }
  Pty pty;
  link::SerialPort port;
  std::array<std::uint8_t, 5> buffer{};
};

TEST_F(SerialPortTest, LineIsRawEightNoneOneAt115200WithoutFlowControl) {
  // Read back through the far end: the slave itself is held exclusively.
  const int fd = pty.master();
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B115200);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
  EXPECT_NE(t.c_cflag & CLOCAL, 0U);
  EXPECT_NE(t.c_cflag & CREAD, 0U);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP), 0U);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0U);
  EXPECT_EQ(t.c_oflag & OPOST, 0U);
}

TEST_F(SerialPortTest, SecondOpenOfAHeldPortFails) {
  link::SerialPort second;
  EXPECT_FALSE(second.open(pty.path()));
  port.close();
  EXPECT_TRUE(second.open(pty.path()));
}

TEST_F(SerialPortTest, ReadEndsAtTheCountAtTheGapOrAtTheTotal) {
  // All five at once: no waiting.
  pty.send("2ACK3");
  Timed t = timed_read(port, buffer);
  EXPECT_TRUE(t.result.ok);
  EXPECT_EQ(t.result.count, 5U);
  EXPECT_LT(t.ms, 250);

  // Two bytes, then nothing: the gap ends the read about 100 ms later.
  pty.send("2A");
  t = timed_read(port, buffer);
  EXPECT_TRUE(t.result.ok);
  EXPECT_EQ(t.result.count, 2U);
  EXPECT_GE(t.ms, 100);
  EXPECT_LT(t.ms, 450);

  // Nothing at all: the total, 100 ms a byte, ends it.
  t = timed_read(port, buffer);
  EXPECT_TRUE(t.result.ok);
  EXPECT_EQ(t.result.count, 0U);
  EXPECT_FALSE(t.result.lost);
  EXPECT_GE(t.ms, 500);
  EXPECT_LT(t.ms, 1500);
}

TEST_F(SerialPortTest, BytesTrickledUnderTheGapAreGatheredUntilTheTotal) {
  // A gap four times the trickle's pace: a loaded machine only delays the
  // sender's bytes a little, never by hundreds of milliseconds.
  port.set_timeouts({400, 400, 10, 10});
  std::thread box([this] {
    for (const char c : std::string("2ACK3")) {
      std::this_thread::sleep_for(milliseconds(100));
      pty.send(std::string(1, c));
    }
  });
  const Timed t = timed_read(port, buffer);
  box.join();
  EXPECT_EQ(t.result.count, 5U);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "2ACK3");
}

TEST_F(SerialPortTest, LostFarEndFailsAtOnceEveryTime) {
  pty.send("2A");
  pty.close_master();
  for (int i = 0; i < 3; ++i) {
    const Timed t = timed_read(port, buffer);
    EXPECT_FALSE(t.result.ok);
    EXPECT_TRUE(t.result.lost);
    EXPECT_LT(t.ms, 250);
  }
}

TEST_F(SerialPortTest, WritesArriveWholeAndInOrder) {
  const std::string block = "\x55\xAA\x00\x01\x02\x03\r\n\x11\x13"s;
  port.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
  EXPECT_EQ(pty.receive(), block);  // no translation, no flow-control bytes eaten
}

// The user nobody: root passes TIOCEXCL and every permission, so what an
// ordinary user meets is tried in a child that has become one.
constexpr uid_t ordinary_id = 65534;

// Opens `path` with a SerialPort as an ordinary user (in a child process
// when this one runs as root) and tells why it was refused; no call named
// when it opened. Nothing when root cannot become that user here.
std::optional<OsError> open_as_ordinary_user(const char* path) {
  if (::geteuid() != 0) {
    link::SerialPort port;
    port.open(path);
    return port.last_error();
  }
  // The child reports the index of the failing call (0: none, 1: open,
  // 2: flock, 3: the switch of user failed) and the error through a pipe.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    int report[2] = {3, 0};
    if (::setgroups(0, nullptr) == 0 && ::setgid(ordinary_id) == 0 && ::setuid(ordinary_id) == 0) {
      link::SerialPort port;
      port.open(path);
      const OsError e = port.last_error();
      report[0] = !e.failed() ? 0 : std::strcmp(e.call, "open") == 0 ? 1 : 2;
      report[1] = e.code;
    }
    (void)!::write(pipe_fds[1], report, sizeof report);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int report[2] = {3, 0};
  const bool got = pid > 0 && ::read(pipe_fds[0], report, sizeof report) == static_cast<ssize_t>(sizeof report);
  ::close(pipe_fds[0]);
  if (pid > 0) {
    ::waitpid(pid, nullptr, 0);
  }
  if (!got || report[0] == 3) {
    return std::nullopt;
  }
  constexpr const char* calls[] = {nullptr, "open", "flock"};
  return OsError{calls[report[0]], report[1]};
}

std::string shown(const OsError& e) {
  return e.failed() ? std::string(e.call) + ": " + std::strerror(e.code) : "no error";
}

bool same(const OsError& a, const OsError& b) {
  return a.failed() == b.failed() && a.code == b.code && (!a.failed() || std::strcmp(a.call, b.call) == 0);
}

TEST_F(SerialPortTest, HeldPortRefusesAnOrdinaryUserUntilClosedWhileTheFarEndStaysOpen) {
  // grantpt gave the slave to us alone; let the ordinary user at it.
  ASSERT_EQ(::chmod(pty.path(), 0666), 0);
  const auto held = open_as_ordinary_user(pty.path());
  if (!held) {
    GTEST_SKIP() << "cannot act as an ordinary user here";
  }
  EXPECT_TRUE(same(*held, {"open", EBUSY})) << shown(*held);

  // The box end stays open throughout, as a simulator on the far end would
  // keep it: the port must be left as it was found all the same.
  port.close();
  const auto after = open_as_ordinary_user(pty.path());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->failed()) << shown(*after);

  // Opening again, as this process, works and holds the port again.
  ASSERT_TRUE(port.open(pty.path()));
  EXPECT_FALSE(port.last_error().failed());
  const auto again = open_as_ordinary_user(pty.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(same(*again, {"open", EBUSY})) << shown(*again);
}

TEST_F(SerialPortTest, OpenClosesTheEarlierHandleFirst) {
  Pty other;
  ASSERT_TRUE(port.open(other.path()));
  // The first port is free again: another program may lock it.
  link::SerialPort second;
  EXPECT_TRUE(second.open(pty.path())) << shown(second.last_error());
}

TEST(SerialPort, RefusalKeepsTheCallAndTheError) {
  Pty pty;
  // Another program's advisory lock on the port, without TIOCEXCL: what root
  // meets when a downloader already holds the port.
  const int holder = ::open(pty.path(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  const harness::TempDir dir("stb-port");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the ordinary user may look in
  const std::string forbidden = dir.write("forbidden-port", "");
  ASSERT_EQ(::chmod(forbidden.c_str(), 0), 0);

  struct Case {
    const char* what;
    const char* path;
    OsError expected;
  };
  const Case cases[] = {
      {"missing", "/dev/no-such-port", {"open", ENOENT}},
      {"locked", pty.path(), {"flock", EWOULDBLOCK}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    link::SerialPort port;
    EXPECT_FALSE(port.open(c.path));
    EXPECT_FALSE(port.is_open());
    EXPECT_TRUE(same(port.last_error(), c.expected)) << shown(port.last_error());
  }
  // Not permitted: only an ordinary user is refused a file it may not write.
  const auto denied = open_as_ordinary_user(forbidden.c_str());
  ::close(holder);
  if (!denied) {
    GTEST_SKIP() << "cannot act as an ordinary user here";
  }
  EXPECT_TRUE(same(*denied, {"open", EACCES})) << shown(*denied);
}

TEST(SerialPort, DeviceThatIsNoTerminal) {
  // An empty file stands in for /dev/null, which the end-to-end suite uses
  // and which would be locked by whichever runs first.
  const harness::TempDir dir("stb-port");
  link::SerialPort port;
  ASSERT_TRUE(port.open(dir.write("not-a-tty", "").c_str()));
  EXPECT_FALSE(port.configure_line());
  EXPECT_TRUE(same(port.last_error(), {"tcsetattr", ENOTTY})) << shown(port.last_error());
  port.set_timeouts(quick);
  std::array<std::uint8_t, 5> buffer{};
  const link::ReadResult r = port.read(buffer);  // end of file at once
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.count, 0U);
}

}  // namespace
}  // namespace stb
