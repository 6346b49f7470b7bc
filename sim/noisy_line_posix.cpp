/*
 * Relays bytes between the host's descriptor and one end of a Unix socket pair, whose other end
 * the box takes. A thread started by start() does the relaying and XORs the chosen byte of the
 * host's stream. stop() writes to a pipe and joins the thread. hit_ is the only state read from
 * other threads.
 */
#include "sim/noisy_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace stb::sim {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Writes all of it to a non-blocking descriptor; false when the other side
// has gone or stops taking bytes for seconds.
bool write_all(int fd, const std::uint8_t* bytes, std::size_t n) {
  // Counts 100 ms polls that end with no room. After more than 50, about five seconds, the write
  // gives up.
  int stalls = 0;
  while (n > 0) {
    const ssize_t w = ::write(fd, bytes, n);
    if (w > 0) {
      bytes += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) == 0 && ++stalls > 50) {
      return false;
    }
  }
  return true;
}

}  // namespace

NoisyLine::~NoisyLine() {
  stop();
  close_fd(host_);
  close_fd(box_);
  close_fd(box_end_);
  close_fd(stop_[0]);
  close_fd(stop_[1]);
}

bool NoisyLine::start() {
  int pair[2] = {-1, -1};
  if (host_ < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    return false;
  }
  box_ = pair[0];
  box_end_ = pair[1];
  // On failure, box_ and box_end_ stay open until the destructor closes them.
  if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return false;
  }
  (void)::fcntl(host_, F_SETFL, ::fcntl(host_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { relay(); });
  return true;
}

int NoisyLine::box_end() {
  // Handed out once: later calls return -1, and the destructor no longer closes it.
  const int fd = box_end_;
  box_end_ = -1;
  return fd;
}

void NoisyLine::stop() {
  // A second call, as from the destructor, writes another byte and finds the thread already
  // joined.
  if (stop_[1] >= 0) {
    const char b = 1;
    (void)!::write(stop_[1], &b, 1);
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

void NoisyLine::relay() {
  // Locates `at_` across reads. For example, with at_ = 5000, a first read of 4096 bytes misses,
  // and a second read of 1000 bytes flips buffer[904].
  std::size_t sent = 0;  // bytes from the host passed on so far
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    pollfd p[3] = {{host_, POLLIN, 0}, {box_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // The one-second timeout only bounds the wait. EINTR falls through to checks of the revents.
    if (::poll(p, 3, 1000) < 0 && errno != EINTR) {
      return;
    }
    if ((p[0].revents & POLLIN) != 0) {
      const ssize_t n = ::read(host_, buffer.data(), buffer.size());
      if (n > 0) {
        const auto count = static_cast<std::size_t>(n);
        if (at_ >= sent && at_ < sent + count) {
          buffer[at_ - sent] ^= flip_;
          hit_ = true;
        }
        sent += count;
        if (!write_all(box_, buffer.data(), count)) {
          return;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return;
      }
    } else if ((p[0].revents & (POLLHUP | POLLERR)) != 0) {
      return;
    }
    if ((p[1].revents & POLLIN) != 0) {
      const ssize_t n = ::read(box_, buffer.data(), buffer.size());
      if (n > 0) {
        if (!write_all(host_, buffer.data(), static_cast<std::size_t>(n))) {
          return;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return;
      }
    } else if ((p[1].revents & (POLLHUP | POLLERR)) != 0) {
      return;
    }
    // On stop, the box's pending bytes are forwarded until read() returns none (EAGAIN) or fails,
    // then the relay ends. Host bytes after that stay unread.
    if (p[2].revents != 0) {
      // What the box said before it let go still reaches the host.
      for (;;) {
        const ssize_t n = ::read(box_, buffer.data(), buffer.size());
        if (n <= 0 || !write_all(host_, buffer.data(), static_cast<std::size_t>(n))) {
          return;
        }
      }
    }
  }
}

}  // namespace stb::sim
