// Opening a pseudo-terminal for the far end of a serial line (pty.h).
#include "harness/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace stb::harness {
namespace {

// Records the failing call and strerror(errno) before closing anything, because close() may change
// errno. Then it closes whichever descriptors are open and empties the path, so the caller is left
// holding nothing. It always returns false, so callers can return its result directly.
bool failed(const char* call, std::string& error, PtyEnds& ends) {
  error = std::string(call) + ": " + std::strerror(errno);
  for (int* fd : {&ends.held_slave, &ends.master}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
  ends.path.clear();
  return false;
}

// Accepts only the six listed rates. For example, 115200 maps to B115200, while 4800 gives false
// with errno EINVAL, and make_raw passes that on.
bool speed_of(unsigned baud, speed_t& speed) {
  static constexpr std::pair<unsigned, speed_t> speeds[] = {
      {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};
  for (const auto& [rate, code] : speeds) {
    if (rate == baud) {
      speed = code;
      return true;
    }
  }
  errno = EINVAL;
  return false;
}

}  // namespace

bool make_raw(int fd, unsigned baud) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    return false;
  }
  ::cfmakeraw(&t);
  // CLOCAL ignores the modem lines, so there is no carrier to wait for. CREAD enables the
  // receiver. Clearing CSTOPB and PARENB gives one stop bit and no parity.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With VMIN 1 and VTIME 0, a read returns as soon as one byte is there, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (baud != 0) {
    speed_t speed{};
    if (!speed_of(baud, speed) || ::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) {
      return false;
    }
  }
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

bool open_pty(const PtyOptions& options, PtyEnds& ends, std::string& error) {
  // Resetting first means failed() never closes descriptors left over from an earlier call.
  ends = PtyEnds{};
  ends.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | (options.nonblocking ? O_NONBLOCK : 0));
  if (ends.master < 0) {
    return failed("posix_openpt", error, ends);
  }
  // The slave path cannot be opened until grantpt and unlockpt have both succeeded.
  if (::grantpt(ends.master) != 0 || ::unlockpt(ends.master) != 0) {
    return failed("grantpt/unlockpt", error, ends);
  }
  const char* name = ::ptsname(ends.master);
  if (name == nullptr) {
    return failed("ptsname", error, ends);
  }
  ends.path = name;
  if (options.raw && !make_raw(ends.master)) {
    return failed("tcsetattr", error, ends);
  }
  if (options.slave != Slave::untouched) {
    // O_NONBLOCK keeps the open from waiting on the line. In the touched case, closing it right
    // away leaves the master reporting a hang-up until a program opens the slave.
    const int slave = ::open(ends.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave < 0) {
      return failed("open slave", error, ends);
    }
    if (options.slave == Slave::held) {
      ends.held_slave = slave;
    } else {
      ::close(slave);
    }
  }
  return true;
}

PtyMaster::PtyMaster() {
  PtyOptions options;
  // The terminal is left as it comes, and the slave stays untouched by default.
  options.raw = false;
  std::string error;
  (void)open_pty(options, ends_, error);  // path() is empty on failure
}

void PtyMaster::close() {
  // Setting each descriptor to -1 makes a later call, such as the one from the destructor, close
  // nothing twice.
  for (int* fd : {&ends_.held_slave, &ends_.master}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

}  // namespace stb::harness
