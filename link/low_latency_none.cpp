// Systems without a low-latency switch for serial drivers: the port keeps
// whatever latency its driver has.

#include "link/low_latency.h"

namespace stb::link {

LatencyState request_low_latency(int /*fd*/) { return {}; }
void restore_latency(int /*fd*/, const LatencyState& /*state*/) {}

}  // namespace stb::link
