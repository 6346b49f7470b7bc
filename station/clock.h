// The station's two clocks: the wall clock for the times a record and an
// event line show, the steady clock for every duration. A test hands the
// station clocks of its own (a wall clock that jumps) in their place.
#pragma once

#include <chrono>

#include "station/record.h"

namespace stb::station {

using Steady = std::chrono::steady_clock;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual WallClock::time_point wall() const { return WallClock::now(); }
  [[nodiscard]] virtual Steady::time_point steady() const { return Steady::now(); }
};

// The system's own clocks.
inline const Clock& system_clocks() {
  static const Clock clocks;
  return clocks;
}

}  // namespace stb::station
