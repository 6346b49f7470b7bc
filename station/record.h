// The record of one download: what the station writes to its log, one JSON
// object per line, and the outcome names the record and the event lines use.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/download.h"

namespace stb::station {

enum class Outcome : std::uint8_t {
  ok,
  port_unavailable,
  connection_failed,
  header_not_acknowledged,
  descriptor_not_acknowledged,
  data_not_acknowledged,
  disconnect_not_acknowledged,
  transfer_failed,
  burn_failed,
  verify_failed,
  port_lost,
  interrupted,
};
inline constexpr std::size_t outcome_count = 12;
static_assert(static_cast<std::size_t>(Outcome::interrupted) + 1 == outcome_count);

std::string_view name(Outcome outcome);

// The exchanges of a download, whose failed attempts a record counts under
// their names.
using protocol::Exchange;
using protocol::exchange_count;
using protocol::exchange_names;

// Failed attempts of each exchange over one download.
struct FailedAttempts {
  std::array<std::uint32_t, exchange_count> by_exchange{};

  std::uint32_t& operator[](Exchange exchange) { return by_exchange[static_cast<std::size_t>(exchange)]; }
  std::uint32_t operator[](Exchange exchange) const { return by_exchange[static_cast<std::size_t>(exchange)]; }
};

// A USB serial adapter as the system describes it; empty fields are unknown.
struct Adapter {
  bool known = false;
  std::array<char, 8> vendor_id{};
  std::array<char, 8> product_id{};
  std::array<char, 128> serial{};
  std::array<char, 512> path{};  // the stable by-path name
};

struct ImageInfo {
  std::string_view path;
  std::uint64_t size = 0;
  std::string_view sha256;
  std::size_t records = 0;
};

using WallClock = std::chrono::system_clock;

struct BoxRecord {
  std::array<char, 37> id{};   // a record id (station/record_id.h); empty: null
  std::string_view station;    // empty: null
  std::string_view operator_;  // empty: null
  std::string_view port;
  std::string_view label;   // the port's label; empty: the port's name
  const Adapter* adapter = nullptr;
  const ImageInfo* image = nullptr;
  std::uint32_t box = 0;
  std::string_view serial;  // scanned from the box's label; empty: null
  bool reflash = false;     // the serial had passed before
  WallClock::time_point start{};
  WallClock::time_point end{};
  double seconds = 0;
  std::uint64_t bytes_sent = 0;
  FailedAttempts failed{};
  Outcome outcome = Outcome::interrupted;
  std::string_view message;  // empty: null
  int status = 1;
};

// "2026-12-12T14:22:39.123Z"; the text is terminated.
using TimeText = std::array<char, 32>;
std::string_view utc_text(WallClock::time_point t, TimeText& text);

// One JSON object and a line end. Every name is cut to its first
// `max_name_bytes` (at a character boundary) and the text has room for all
// of them fully escaped, so a record always parses. Names are escaped as
// all the project's JSON is (tools/common/json_writer.h): a byte that is not
// part of a UTF-8 character reads back as U+FFFD.
inline constexpr std::size_t max_name_bytes = 512;
inline constexpr std::size_t record_strings = 16;  // more than a record has
using RecordText = std::array<char, record_strings * (6 * max_name_bytes + 2) + 1024>;
std::string_view format_record(const BoxRecord& record, RecordText& text);

// A console message as a record shows it: no tabs, line ends or spaces at
// either end.
std::string_view trim_message(std::string_view text);

}  // namespace stb::station
