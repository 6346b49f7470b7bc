// make_raw as a program under test finds its port afterwards: the settings
// read back with tcgetattr from a pseudo-terminal's slave.
#include "harness/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace stb::harness {
namespace {

// The slave of a fresh pseudo-terminal, opened, as a cooked line would come
// from a terminal program: echo, line editing, signals, translation, parity,
// two stop bits, flow control both ways, waiting for carrier, 9600 bd.
class CookedPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(*far_.path(), '\0') << "no pseudo-terminal";
    fd_ = ::open(far_.path(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    termios t = settings();
    t.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    t.c_iflag |= ICRNL | IXON | IXOFF | IXANY;
    t.c_oflag |= OPOST;
    t.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    ASSERT_EQ(::cfsetispeed(&t, B9600), 0);
    ASSERT_EQ(::cfsetospeed(&t, B9600), 0);
    ASSERT_EQ(::tcsetattr(fd_, TCSANOW, &t), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] termios settings() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(fd_, &t), 0);
    return t;
  }

  PtyMaster far_;
  int fd_ = -1;
};

TEST_F(CookedPort, MakeRawLeavesEightBitsNoParityOneStopNoFlowControlNoCarrier) {
  ASSERT_TRUE(make_raw(fd_));
  const termios t = settings();
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0U);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | IXANY), 0U);
  EXPECT_EQ(t.c_oflag & OPOST, 0U);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0U);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(CookedPort, MakeRawSetsTheSpeedAskedForAndNoOther) {
  const struct {
    unsigned baud;
    bool ok;
    speed_t after;
  } cases[] = {
      {0, true, B9600},  // left as it was
      {115200, true, B115200},
      {230400, true, B230400},
      {19200, true, B19200},
      {12345, false, B19200},  // no such speed: refused, nothing changed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    errno = 0;
    EXPECT_EQ(make_raw(fd_, c.baud), c.ok);
    if (!c.ok) {
      EXPECT_EQ(errno, EINVAL);
    }
    const termios t = settings();
    EXPECT_EQ(::cfgetispeed(&t), c.after);
    EXPECT_EQ(::cfgetospeed(&t), c.after);
  }
}

}  // namespace
}  // namespace stb::harness
