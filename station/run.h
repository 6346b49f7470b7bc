// One run of the station: the image it flashes, the ports it flashes it on,
// who runs it, and the clocks it keeps time by. Built once at the start,
// before any port opens, and never changed afterwards: the ports, the
// journal, the live view, the records and the web all read it, from any
// thread, without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/clock.h"
#include "station/record.h"
#include "station/station.h"

namespace stb::station {

struct RunPort {
  std::string device;  // as the command line names it
  std::string label;   // its own label, or the device's name
  std::string shown;   // in event lines: "A1 (/dev/ttyUSB0)", or the device alone
};

struct Run {
  Run() = default;
  // `image` points into the run's own strings: it stays where it is built.
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  std::vector<std::uint8_t> bytes;  // the whole image, read once
  ImageInfo image;                  // its path, size, SHA-256 and records
  std::uint64_t wire_bytes = 0;     // everything the host sends in one whole download
  bool pinned = false;              // its SHA-256 was checked against --expect-sha256
  std::string station;              // --station, or the host's name
  std::optional<std::string> operator_;  // nobody named: none
  std::string_view version;
  std::vector<RunPort> ports;  // in command-line order
  WallClock::time_point started_wall{};
  Steady::time_point started{};
  const Clock* clock = &system_clocks();

  std::string path_text;    // what image.path shows
  std::string sha256_text;  // what image.sha256 shows
};

// Reads the image whole and checks it, then builds the run. A defective
// image, one that cannot be read, or one that is not the expected one is
// said on standard error, as dnlinfo would, and gives null: nothing starts.
std::unique_ptr<const Run> prepare_run(const Options& options, const Clock& clock);

}  // namespace stb::station
