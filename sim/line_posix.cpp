// The box's line on POSIX systems: a pseudo-terminal master or a tty device.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim/line.h"

#include "harness/pty.h"

namespace stb::sim {
namespace {

int poll_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1000));
}

std::string failed(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

}  // namespace

Line::Line() {
  // If the pipe cannot be made, both ends stay -1. poll() ignores a negative descriptor, so stop()
  // then relies on its flag alone, which a wait sees when its poll() next times out.
  if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    stop_pipe_[0] = stop_pipe_[1] = -1;
  }
}

Line::~Line() {
  hang_up();
  for (int& fd : stop_pipe_) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

bool Line::open_pty() {
  // How wait_for_host() tells that the host has the port: see box_end.
  harness::PtyEnds ends;
  if (!harness::open_pty(harness::box_end, ends, error_)) {
    return false;
  }
  path_ = ends.path;
  fd_ = ends.master;
  pty_master_ = true;
  return true;
}

bool Line::open_device(const std::string& path) {
  // O_NONBLOCK makes read() and write() return EAGAIN instead of blocking, so every wait goes
  // through poll() with a deadline.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error_ = failed("open");
    return false;
  }
  if (!harness::make_raw(fd, 115200)) {
    error_ = failed("tcsetattr");
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  pty_master_ = false;
  return true;
}

void Line::adopt(int fd) {
  // Any line already open is closed first. The descriptor is made non-blocking for the same read
  // and write loops, and is treated as a non-pty line, so wait_for_host() is ready at once.
  hang_up();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  fd_ = fd;
  pty_master_ = false;
}

Wait Line::wait_for_host(Clock::time_point deadline) {
  if (fd_ < 0) {
    return Wait::gone;
  }
  if (!pty_master_) {
    return Wait::ready;
  }
  for (;;) {
    if (stopping()) {
      return Wait::stopped;
    }
    pollfd p{fd_, POLLIN, 0};
    // A zero-timeout poll() that reports no POLLHUP means the host has the slave open.
    if (::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0) {
      return Wait::ready;
    }
    if (Clock::now() >= deadline) {
      return Wait::timeout;
    }
    // The master keeps reporting the hang-up while no slave is open, so
    // poll() cannot sleep here: look again shortly.
    const auto nap = Clock::now() + std::chrono::milliseconds(2);
    // Sleeps on the stop pipe alone, for at most 2 ms, so stop() wakes it at once.
    pollfd p2{stop_pipe_[0], POLLIN, 0};
    (void)::poll(&p2, 1, poll_ms(nap));
  }
}

Wait Line::read(std::span<std::uint8_t> buffer, std::size_t& count, Clock::time_point deadline) {
  count = 0;
  for (;;) {
    if (fd_ < 0) {
      return Wait::gone;
    }
    if (stopping()) {
      return Wait::stopped;
    }
    // The read() comes before any poll(), so bytes the host wrote before closing are returned
    // before the hang-up is reported.
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) {
      count = static_cast<std::size_t>(n);
      return Wait::ready;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return Wait::gone;  // EIO on a master whose slave closed; end of file elsewhere
    }
    if (Clock::now() >= deadline) {
      return Wait::timeout;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int r = ::poll(p, 2, poll_ms(deadline));
    // A hang-up or error with no pending input means the host has gone. Otherwise the loop reads
    // again, and stop and the deadline are checked at its top.
    if (r > 0 && (p[0].revents & POLLIN) == 0 && (p[0].revents & (POLLHUP | POLLERR)) != 0) {
      return Wait::gone;
    }
  }
}

bool Line::write(std::span<const std::uint8_t> bytes) {
  // The five-second bound covers the whole write, not each chunk.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (fd_ < 0 || stopping()) {
      return false;
    }
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    (void)::poll(&p, 1, poll_ms(deadline));
  }
  return true;
}

Wait Line::pause(std::chrono::milliseconds ms) {
  const auto deadline = Clock::now() + ms;
  for (;;) {
    if (stopping()) {
      return Wait::stopped;
    }
    if (fd_ < 0) {
      return Wait::gone;
    }
    if (Clock::now() >= deadline) {
      return Wait::ready;
    }
    // No events asked on the line: poll() still reports its hang-up.
    pollfd p[2] = {{fd_, 0, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A wake-up from the stop pipe leads back to the loop top, which returns stopped.
    if (::poll(p, 2, poll_ms(deadline)) > 0 && (p[0].revents & POLLHUP) != 0) {
      return Wait::gone;
    }
  }
}

void Line::hang_up() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Line::stop() {
  // The flag is set before the byte is written, so a wait woken by the pipe finds it set. The byte
  // is never read, so the pipe stays readable and later polls return at once.
  stop_requested_.store(true);
  if (stop_pipe_[1] >= 0) {
    const char b = 1;
    (void)!::write(stop_pipe_[1], &b, 1);
  }
}

}  // namespace stb::sim
