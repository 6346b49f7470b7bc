#include "sim/scanner.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace stb::sim {

bool Scanner::type(std::string_view bytes) {
  const int fd = adapter_.line_for_box();
  if (fd < 0) {
    return false;
  }
  // The master is non-blocking: wait for room as a real scanner's UART
  // would wait for its line.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) <= 0) {
      break;
    }
  }
  ::close(fd);
  return done == bytes.size();
}

}  // namespace stb::sim
