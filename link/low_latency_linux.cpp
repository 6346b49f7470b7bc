// Low latency through the serial flags of Linux drivers (the 8250 family and
// the USB serial drivers; ftdi_sio turns it into a 1 ms latency timer).

#include <linux/serial.h>
#include <sys/ioctl.h>

#include "link/low_latency.h"

namespace stb::link {

LatencyState request_low_latency(int fd) {
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) {
    return {};  // no serial driver behind it (a pseudo-terminal)
  }
  if ((serial.flags & ASYNC_LOW_LATENCY) != 0) {
    return {};  // already on: nothing to put back
  }
  const int previous = serial.flags;
  // Every other field goes back exactly as read, so an ordinary user (who
  // may change only this flag and a few like it) is not refused for them.
  serial.flags |= ASYNC_LOW_LATENCY;
  if (::ioctl(fd, TIOCSSERIAL, &serial) != 0) {
    return {};
  }
  return {true, previous};
}

void restore_latency(int fd, const LatencyState& state) {
  if (!state.changed) {
    return;
  }
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) {
    return;  // the device has gone; nothing to put back
  }
  // Only the bit this program set goes back; anything another program
  // changed meanwhile stays.
  serial.flags = (serial.flags & ~ASYNC_LOW_LATENCY) | (state.previous_flags & ASYNC_LOW_LATENCY);
  (void)::ioctl(fd, TIOCSSERIAL, &serial);
}

}  // namespace stb::link
