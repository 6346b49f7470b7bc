// Arbitrary bytes from a scanner, at arbitrary times: the scan reader must
// hand over only scans of at most 64 bytes, holding no control character
// and only whole UTF-8 characters, refuse everything else, and show every
// scan escaped as printable ASCII.
//
// Each input byte is a byte typed, unless it is 0xFE: then the next byte
// says how many tenths of a second pass before the byte after it.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "station/scan_reader.h"

namespace {

using namespace stb::station;

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

bool whole_utf8_no_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      return false;
    }
    std::size_t n = 1;
    if (c >= 0xF0) {
      n = 4;
    } else if (c >= 0xE0) {
      n = 3;
    } else if (c >= 0xC0) {
      n = 2;
    } else if (c >= 0x80) {
      return false;
    }
    if (i + n > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += n;
  }
  return true;
}

void check_scan(const Scan& scan) {
  check(scan.size <= max_scan_bytes);
  EscapedScan text{};
  const std::string_view shown = escaped(scan, text);
  check(shown.size() <= text.size());
  for (const char c : shown) {
    check(c >= 0x20 && c < 0x7F);
  }
  if (scan.good()) {
    check(scan.size > 0);
    check(whole_utf8_no_control(scan.text()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const bool typed : {false, true}) {
    ScanReader reader(typed);
    ScanReader::Clock::time_point now{};
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == 0xFE && i + 1 < size) {
        now += std::chrono::milliseconds(100) * data[++i];
        if (const auto scan = reader.expire(now)) {
          check(!scan->good());
          check_scan(*scan);
        }
        continue;
      }
      if (const auto scan = reader.take(data[i], now)) {
        check_scan(*scan);
      }
      check(reader.typing().size() <= max_scan_bytes);
    }
  }
  return 0;
}
