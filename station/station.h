// stbstation: flashes many boxes at once, one serial port each, with the
// same conversation stbflash has with one box, and keeps a record of every
// box. This header is the station's own interface: the command line, the
// state of a port as the view shows it, and the run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/os_error.h"
#include "station/clock.h"
#include "station/record.h"
#include "station/state.h"

namespace stb::station {

inline constexpr int exit_all_passed = 0;
inline constexpr int exit_failed = 1;  // a download failed, or the image is defective
inline constexpr int exit_usage = 2;

// A serial barcode scanner; with a label, every scan of it names that
// port's next box.
struct ScannerSpec {
  std::string device;
  std::string label;  // empty: not tied to a port
};

struct Options {
  bool continuous = false;
  std::uint64_t count = 0;  // with continuous: downloads in all; 0 is no limit
  const char* log = nullptr;
  const char* station = nullptr;   // null: the host name
  const char* operator_ = nullptr;
  const char* image = nullptr;
  const char* expect_sha256 = nullptr;  // 64 hex digits: the image must have this SHA-256
  const char* http = nullptr;           // ADDR:PORT to serve the dashboard and metrics on
  std::vector<const char*> http_hosts;  // more names the web server answers to
  const char* web_config = nullptr;     // TLS, logins and headers for the web server
  std::vector<const char*> ports;       // the devices
  std::vector<std::string_view> labels;  // one per port ("A1" of A1=/dev/ttyUSB0); empty: the device's name
  std::vector<ScannerSpec> scanners;
  std::uint32_t scanner_baud = 9600;
  const char* serial_pattern = nullptr;  // ECMAScript; a serial must match it whole
  bool require_serial = false;           // no box is answered before its serial is scanned
  bool once = false;                     // a serial that passed is refused, not flashed again
};

// The port's label: its own, or the device's name.
inline std::string_view label_of(const Options& options, std::size_t port) {
  return port < options.labels.size() && !options.labels[port].empty() ? options.labels[port]
                                                                        : std::string_view(options.ports[port]);
}

struct Parsed {
  // Set when the program ends here: --help and --version answered, or a
  // wrong command line reported on standard error (exit_usage).
  std::optional<int> exit_status;
  Options options;  // its ports point into argv
};

// Reads argv as the companion programs do; it may reorder argv, options
// first.
Parsed parse_command_line(int argc, char** argv);

extern const std::string_view usage_text;

// What a test may put in place of the system's own: the clocks, and a disk
// of its own, called between the write of each record and its flush: it
// may take its time (a slow disk) or fail (an error it returns stands for
// the flush's).
using DiskHook = std::function<OsError(std::string_view record)>;
struct Environment {
  const Clock* clock = nullptr;  // null: the system's clocks
  DiskHook before_sync;
};

class Monitor;  // station/monitor.h

// Runs the station; returns the exit status. `monitor`, when given, follows
// the run (the web server); `environment` is a test's.
int run_station(const Options& options, Monitor* monitor = nullptr, const Environment& environment = {});

}  // namespace stb::station
