// A USB serial adapter on the bench, as the host sees it: a port name that
// stays (like /dev/serial/by-path/...) and a device behind it that can be
// pulled out and plugged in again. Boxes come and go on it one after another
// while it stays plugged in, as boxes are cabled to an adapter in turn.
//
// Behind the name is a fresh pseudo-terminal each time the adapter is
// plugged in: the name is a symbolic link to its slave. Pulling it out
// removes the name first and then closes the master, so the host's open port
// hangs up and the name is gone when the host tries it again, as with a
// real adapter; no later pseudo-terminal that happens to get the same number
// can be reached through the old name.
#pragma once

#include <chrono>
#include <string>

namespace stb::sim {

class Adapter {
 public:
  // `port` is the name the host opens; nothing may exist there yet.
  explicit Adapter(std::string port) : port_(std::move(port)) {}
  ~Adapter() { pull(); }
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Plugs it in: a fresh pseudo-terminal appears under the port's name.
  // False with error() when it cannot.
  bool plug();
  // Pulls it out: the name goes, then the host's port hangs up.
  void pull();
  [[nodiscard]] bool plugged() const { return master_ >= 0; }

  // Waits until the host has the port open; false when the deadline passed
  // first or the adapter is not plugged in.
  bool wait_until_opened(std::chrono::steady_clock::time_point deadline) const;
  // True while the host has the port open.
  [[nodiscard]] bool opened() const;

  // A descriptor of the box's end of the line for one box (Box::adopt takes
  // it); -1 when not plugged in. The line stays up when the box lets its
  // descriptor go: only pull() hangs it up.
  [[nodiscard]] int line_for_box() const;

  [[nodiscard]] const std::string& port() const { return port_; }
  // The pseudo-terminal behind the name while plugged in.
  [[nodiscard]] const std::string& device() const { return device_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::string port_;
  std::string device_;
  std::string error_;
  int master_ = -1;
};

}  // namespace stb::sim
