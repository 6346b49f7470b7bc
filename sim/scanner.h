// A barcode scanner in serial mode, simulated: a pseudo-terminal under a
// name of the test's choosing (as sim/adapter.h makes one for a port) whose
// far end types scans, each followed by its line end. It can be unplugged
// and plugged back like a USB scanner.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "sim/adapter.h"

namespace stb::sim {

class Scanner {
 public:
  // `link`: the name the station opens; nothing may exist there yet.
  explicit Scanner(std::string link) : adapter_(std::move(link)) {}

  // Plugs it in (a fresh pseudo-terminal under the name) or pulls it out.
  bool plug() { return adapter_.plug(); }
  void pull() { adapter_.pull(); }
  // Waits until the station has the scanner open.
  bool wait_until_opened(std::chrono::steady_clock::time_point deadline) const {
    return adapter_.wait_until_opened(deadline);
  }

  // Types the bytes as they are: a scan and its line end, or anything else.
  // False when it is not plugged in or the bytes could not all be written.
  bool type(std::string_view bytes);

  [[nodiscard]] const std::string& link() const { return adapter_.port(); }
  [[nodiscard]] const std::string& error() const { return adapter_.error(); }

 private:
  Adapter adapter_;
};

}  // namespace stb::sim
