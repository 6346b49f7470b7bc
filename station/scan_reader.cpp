// Bytes to scans: lines cut at CR, LF or CR LF, the ones not to be trusted
// refused, allocating nothing.

#include "station/scan_reader.h"

#include <cstdio>

#include "tools/common/json_writer.h"

namespace stb::station {
namespace {

constexpr std::uint8_t cr = '\r';
constexpr std::uint8_t lf = '\n';

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

ScanFault fault_of(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (is_control(c)) {
        return ScanFault::control;
      }
      ++i;
      continue;
    }
    const std::size_t n = json::utf8_character(text.substr(i));
    if (n == 0) {
      return ScanFault::not_utf8;
    }
    // The C1 controls, U+0080 to U+009F, are control characters too.
    if (n == 2 && static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      return ScanFault::control;
    }
    i += n;
  }
  return ScanFault::none;
}

}  // namespace

std::string_view name(ScanFault fault) {
  switch (fault) {
    case ScanFault::none: return "good";
    case ScanFault::too_long: return "longer than 64 bytes";
    case ScanFault::control: return "control character";
    case ScanFault::not_utf8: return "not UTF-8";
    case ScanFault::unended: return "never ended";
  }
  return "good";
}

std::string_view escaped(std::string_view scan, bool cut, EscapedScan& text) {
  std::size_t n = 0;
  constexpr char digits[] = "0123456789abcdef";
  for (const char ch : scan.substr(0, max_scan_bytes)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      text[n++] = '\\';
      text[n++] = '\\';
    } else if (c >= 0x20 && c < 0x7F) {
      text[n++] = ch;
    } else {
      text[n++] = '\\';
      text[n++] = 'x';
      text[n++] = digits[c >> 4];
      text[n++] = digits[c & 0xF];
    }
  }
  if (cut) {
    for (const char c : std::string_view("...")) {
      text[n++] = c;
    }
  }
  return {text.data(), n};
}

Scan ScanReader::finish() {
  Scan scan = line_;
  if (cut_) {
    scan.fault = ScanFault::too_long;
  } else if (scan.fault == ScanFault::none) {
    scan.fault = fault_of(scan.text());
  }
  line_ = Scan{};
  open_ = false;
  cut_ = false;
  return scan;
}

std::optional<Scan> ScanReader::take(std::uint8_t byte, Clock::time_point now) {
  const bool after_cr = after_cr_;
  after_cr_ = byte == cr;
  if (byte == cr || byte == lf) {
    // CR LF is one line end; an empty line is no scan.
    if ((byte == lf && after_cr) || !open_) {
      return std::nullopt;
    }
    return finish();
  }
  // A terminal sends NUL for Ctrl-Space, and some at the end of their
  // input: no part of a scan a person types.
  if (typed_ && byte == 0) {
    return std::nullopt;
  }
  if (typed_ && (byte == 0x08 || byte == 0x7F)) {
    if (line_.size > 0 && !cut_) {
      // Back over a whole character, continuation bytes and all.
      do {
        --line_.size;
      } while (line_.size > 0 && (static_cast<unsigned char>(line_.bytes[line_.size]) & 0xC0) == 0x80);
    }
    open_ = line_.size > 0 || cut_;
    return std::nullopt;
  }
  if (!open_) {
    open_ = true;
    begun_ = now;
  }
  if (line_.size < line_.bytes.size()) {
    line_.bytes[line_.size++] = static_cast<char>(byte);
  } else {
    cut_ = true;
  }
  return std::nullopt;
}

std::optional<ScanReader::Clock::time_point> ScanReader::deadline() const {
  if (!open_ || typed_) {
    return std::nullopt;
  }
  return begun_ + unended_scan_limit;
}

std::optional<Scan> ScanReader::expire(Clock::time_point now) {
  const auto when = deadline();
  if (!when || now < *when) {
    return std::nullopt;
  }
  // A long line is refused for its length, whether it ended or not.
  const bool cut = cut_;
  Scan scan = finish();
  if (!cut) {
    scan.fault = ScanFault::unended;
  }
  return scan;
}

}  // namespace stb::station
