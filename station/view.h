// What the station shows: plain time-stamped event lines when nobody
// watches a terminal, and the rows of the live view when somebody does. Pure
// formatting, so both can be checked without a terminal.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "station/record.h"
#include "station/run.h"
#include "station/station.h"

namespace stb::station {

using LineText = std::array<char, 1024>;

// "2026-12-12T14:22:39.123Z /dev/ttyUSB0: box 3: download starts\n"
std::string_view event_line(WallClock::time_point at, std::string_view port, std::string_view what,
                            LineText& text);

// Where one port stands at one moment, as its worker counts it.
struct Progress {
  State state = State::starting;
  Outcome outcome = Outcome::ok;  // of the last download, for failed
  std::uint32_t box = 0;
  std::uint32_t record = 0;       // records sent or being sent, counted from 1
  std::uint32_t records = 0;      // records in the image
  std::uint64_t bytes_sent = 0;   // in this download
  std::uint64_t bytes_total = 0;  // everything the host sends in a whole download
  double seconds = 0;             // since this download started
  bool reflash = false;           // the running download's serial passed before
};

// One port as its row shows it.
struct Row : Progress {
  std::string_view port;     // its name in event lines
  std::string_view refusal;  // why a port will not open, when not simply missing
  std::string_view serial;   // of the box on the port, or of its next box
  std::string_view next;     // scanned while the port was busy
};

// The bytes the host still has to send, at the line rate.
double seconds_left(std::uint64_t bytes_sent, std::uint64_t bytes_total);

// The row: port, state, bar, rate, time left, elapsed, then the serial
// ("SN-4471 (reflash)  next: SN-4472") when there is one. Colour codes only
// when `colour`; `width` is the width of the port column.
std::string_view format_row(const Row& row, int width, bool colour, LineText& text);

struct Totals {
  std::uint32_t passed = 0;
  std::uint32_t failed = 0;
  std::uint32_t running = 0;
  double hours = 0;  // since the station started
};

// Boxes per hour over `hours`, the time the finished downloads took; "-"
// while there is none.
std::string_view format_totals(const Totals& totals, LineText& text);

// What goes into the boxes, and where: the line above the totals.
// "image fw.dnl  sha256 0123456789ab (pinned)  station bench-1  operator Ann"
std::string_view format_header(const Run& run, LineText& text);

// The file name of a path, either kind of slash.
std::string_view file_name(std::string_view path);

}  // namespace stb::station
