// What the station needs from the system, one source file per platform:
// the host name, the interrupt key, the terminal, why a port was refused, the
// adapter behind a port and a log file that survives a power cut.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "link/os_error.h"
#include "station/record.h"

namespace stb::station {

// The computer's name; empty when the system does not tell.
std::string_view host_name(std::array<char, 256>& text);

// From now on each Ctrl-C (or SIGTERM, or a console close) adds one to
// `count` instead of ending the process.
void catch_interrupts(std::atomic<int>& count);

// True when standard output is a terminal that takes cursor movements and
// colours (on Windows: once virtual-terminal mode has been switched on).
bool live_terminal();

// Why the system refused a port, in its own words for a person ("Permission
// denied"); a port another downloader has locked is "held by another program".
std::string_view reason(const OsError& error, std::array<char, 256>& text);
// True when the refusal means the device is not there: an adapter unplugged.
bool is_missing(const OsError& error);

// The USB adapter behind a serial port; not known for other ports.
Adapter adapter_of(const char* port);

// A log file opened for appending; every line is on the disk before
// append() returns.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool open(const char* path);
  // Writes the whole line in one call, then flushes it to the disk.
  bool append(std::string_view line);

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace stb::station
