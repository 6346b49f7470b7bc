// The far end of a fresh pseudo-terminal, owned: where a unit test plays the
// box by hand against a serial port opened on path().
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace stb::harness {

class PtyMaster {
 public:
  PtyMaster() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (fd_ >= 0 && ::grantpt(fd_) == 0 && ::unlockpt(fd_) == 0) {
      path_ = ::ptsname(fd_);
    }
  }
  ~PtyMaster() { close(); }
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  // Empty when no pseudo-terminal could be had.
  [[nodiscard]] const char* path() const { return path_.c_str(); }
  [[nodiscard]] int fd() const { return fd_; }
  // Hangs up on the serial side.
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace stb::harness
