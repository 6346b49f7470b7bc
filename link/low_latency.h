// Asking a serial driver to hand on received bytes at once instead of
// holding them for a while (USB adapters hold them up to 16 ms by default,
// which a stop-and-wait download pays at every acknowledgement). Only some
// systems and drivers have such a switch; where there is none both calls do
// nothing.
#pragma once

namespace stb::link {

// The driver's setting before the request, for restore_latency().
struct LatencyState {
  bool changed = false;  // the request was granted and changed something
  int previous_flags = 0;
};

// Asks for low latency on the open descriptor. A driver that refuses (a
// pseudo-terminal, a port this user may not change) is left as it is.
LatencyState request_low_latency(int fd);
// Puts the driver's setting back as request_low_latency() found it.
void restore_latency(int fd, const LatencyState& state);

}  // namespace stb::link
