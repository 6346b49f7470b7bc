// The write loop of a port whose every write call ends within its own
// time-out, taking what fits (the Windows port: COMMTIMEOUTS bound each
// WriteFile). The block goes over in calls of at most `per_call` bytes for as
// long as the port keeps taking bytes; the loop gives up after a whole stall
// time in which the port took none, at once when the port has gone away, and
// at once when the last write already gave up on a port that has taken
// nothing since. `stalled` carries that from one write to the next.
//
// `Calls` are the port's own (serial_port_win32.cpp) or a test's stand-in:
//   bool write(std::span<const std::uint8_t> bytes, std::size_t& written)
//       false when the call failed (the device is gone);
//   bool answers()           false once the device has gone away;
//   std::uint64_t now_ms()   a steady clock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace stb::link {

template <class Calls>
void write_in_calls(std::span<const std::uint8_t> bytes, std::size_t per_call, std::uint64_t stall_ms, bool& stalled,
                    Calls& calls) {
  std::size_t done = 0;
  std::uint64_t give_up_at = 0;  // 0: the port took bytes in the last call
  while (done < bytes.size()) {
    const std::size_t size = std::min(bytes.size() - done, std::max<std::size_t>(per_call, 1));
    const std::uint64_t call_start = calls.now_ms();
    std::size_t written = 0;
    if (!calls.write(bytes.subspan(done, size), written)) {
      return;  // a failing write means the device is gone
    }
    if (written > 0) {
      done += std::min(written, size);
      stalled = false;
      give_up_at = 0;
      continue;
    }
    if (!calls.answers()) {
      return;  // the device has gone away
    }
    if (stalled) {
      return;  // still taking nothing since the last write gave up
    }
    if (give_up_at == 0) {
      give_up_at = call_start + stall_ms;
    }
    if (calls.now_ms() >= give_up_at) {
      stalled = true;
      return;  // nobody looks at a failed write: it shows as a missing reply
    }
  }
}

}  // namespace stb::link
