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

// From now on each SIGHUP adds one to `count`: the log is to be reopened
// under its name (after logrotate has renamed it). Nothing on Windows.
void catch_reopen(std::atomic<int>& count);

// Writes all of `text` to standard output (or standard error): false when
// the stream refused it. It may wait as long as the stream's reader does.
bool write_console(bool error_stream, std::string_view text);

// The record file, opened for appending: several stations may append to one
// file, each line goes out in one write.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  OsError open(const char* path);
  // True when the file does not end with a line end: its last line was
  // torn (by a power cut during a write). An empty file is not torn.
  [[nodiscard]] bool torn() const;
  // Writes the whole line in one call. When only part of it could be
  // written (a full disk, a file-size limit), that part is taken off the
  // end again so that the file never holds half a line.
  OsError write(std::string_view line);
  // Flushes what was written to the disk (nothing to do on a pipe).
  OsError sync();

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace stb::station
