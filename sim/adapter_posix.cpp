#include "sim/adapter.h"

#include "harness/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace stb::sim {
namespace {

std::string failed(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

}  // namespace

bool Adapter::plug() {
  if (plugged()) {
    return true;
  }
  // How opened() tells that the host has the port: see box_end.
  harness::PtyEnds ends;
  if (!harness::open_pty(harness::box_end, ends, error_)) {
    return false;
  }
  const int fd = ends.master;
  device_ = ends.path;
  if (::symlink(device_.c_str(), port_.c_str()) != 0) {
    error_ = failed("symlink");
    ::close(fd);
    return false;
  }
  master_ = fd;
  return true;
}

void Adapter::pull() {
  if (!plugged()) {
    return;
  }
  // The name first: once the line hangs up, the host looks for it at once.
  (void)::unlink(port_.c_str());
  ::close(master_);
  master_ = -1;
  device_.clear();
}

bool Adapter::opened() const {
  if (!plugged()) {
    return false;
  }
  pollfd p{master_, 0, 0};
  return ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

bool Adapter::wait_until_opened(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    if (opened()) {
      return true;
    }
    if (!plugged() || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    // The master keeps reporting the hang-up while no slave is open, so
    // poll() cannot wait for the change: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Adapter::line_for_box() const {
  return plugged() ? ::fcntl(master_, F_DUPFD_CLOEXEC, 0) : -1;
}

}  // namespace stb::sim
