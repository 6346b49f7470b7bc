// The scanner's serial port and the station's own terminal on POSIX
// systems: termios for the line, poll() for the waits.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "station/scanner_port.h"

namespace stb::station {
namespace {

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

constexpr std::pair<std::uint32_t, speed_t> speeds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

bool speed_of(std::uint32_t baud, speed_t& speed) {
  for (const auto& [rate, code] : speeds) {
    if (rate == baud) {
      speed = code;
      return true;
    }
  }
  return false;
}

// Waits for bytes on `fd` and takes them; a hang-up or an error of the
// device is a scanner gone.
ScannerRead read_fd(int fd, std::span<std::uint8_t> buffer, int wait_ms) {
  ScannerRead r;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, wait_ms);
  if (ready < 0) {
    r.lost = errno != EINTR;
    return r;
  }
  if (ready == 0) {
    return r;
  }
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n > 0) {
    r.count = static_cast<std::size_t>(n);
    return r;
  }
  // Zero bytes after poll said readable: the far end hung up.
  r.lost = n == 0 || (errno != EAGAIN && errno != EINTR);
  return r;
}

termios saved_terminal{};

}  // namespace

bool scanner_baud_supported(std::uint32_t baud) {
  speed_t speed{};
  return speed_of(baud, speed);
}

ScannerPort::~ScannerPort() { close(); }

bool ScannerPort::open(const char* name, std::uint32_t baud) {
  close();
  error_ = {};
  // Read only, and never this program's controlling terminal. No lock: a
  // scanner only talks, and nothing goes to it.
  const int fd = ::open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error_ = {"open", errno};
    return false;
  }
  speed_t speed = B9600;
  (void)speed_of(baud, speed);  // the command line took only rates listed there
  // From scratch: raw bytes, 8N1, no flow control, modem lines ignored.
  termios line{};
  line.c_cflag = CS8 | CREAD | CLOCAL;
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  if (::cfsetispeed(&line, speed) != 0 || ::cfsetospeed(&line, speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &line) != 0) {
    error_ = {"tcsetattr", errno};
    ::close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

void ScannerPort::close() {
  if (is_open()) {
    ::close(fd_of(handle_));  // nothing to do if this fails
    handle_ = invalid_handle;
  }
}

ScannerRead ScannerPort::read(std::span<std::uint8_t> buffer, int wait_ms) {
  if (!is_open()) {
    return {0, true};
  }
  return read_fd(fd_of(handle_), buffer, wait_ms);
}

bool KeyboardInput::open() {
  if (open_ || ::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
    return open_;
  }
  // Each key as it comes, not echoed (the view shows the line being typed);
  // ISIG stays on, so Ctrl-C is still the interrupt.
  termios keys = saved_terminal;
  keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) {
    return false;
  }
  open_ = true;
  return true;
}

void KeyboardInput::close() {
  if (open_) {
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);  // the terminal as it was; nothing else to do
    open_ = false;
  }
}

ScannerRead KeyboardInput::read(std::span<std::uint8_t> buffer, int wait_ms) {
  if (!open_) {
    return {0, true};
  }
  return read_fd(STDIN_FILENO, buffer, wait_ms);
}

}  // namespace stb::station
