// A barcode scanner's scans, taken from the bytes it types: each scan is a
// line ended by CR, LF or CR LF. What a scanner sends is not trusted: a scan
// longer than 64 bytes, one holding control characters or bytes that are
// not UTF-8 (a burst of noise from a wrong bit rate reads as both), or a
// line never ended is refused, and shown only escaped. The reader allocates
// nothing: a scan is kept in a fixed buffer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace stb::station {

inline constexpr std::size_t max_scan_bytes = 64;
// A scanner types a whole scan in a few milliseconds: a line still open
// after this long is noise or a cut cable, and is given up.
inline constexpr std::chrono::milliseconds unended_scan_limit{2000};

// Why a scan was refused; none for a good one.
enum class ScanFault : std::uint8_t { none, too_long, control, not_utf8, unended };

// "longer than 64 bytes", "control character", "not UTF-8", "never ended".
std::string_view name(ScanFault fault);

struct Scan {
  ScanFault fault = ScanFault::none;
  std::array<char, max_scan_bytes> bytes{};  // its first bytes, as typed
  std::size_t size = 0;
  [[nodiscard]] std::string_view text() const { return {bytes.data(), size}; }
  [[nodiscard]] bool good() const { return fault == ScanFault::none; }
};

// A scan as it may be shown anywhere, whatever it holds: printable ASCII as
// it is, a backslash doubled, every other byte as \xNN; "..." after a scan
// that was cut.
using EscapedScan = std::array<char, 4 * max_scan_bytes + 8>;
std::string_view escaped(std::string_view scan, bool cut, EscapedScan& text);
inline std::string_view escaped(const Scan& scan, EscapedScan& text) {
  return escaped(scan.text(), scan.fault == ScanFault::too_long, text);
}

class ScanReader {
 public:
  using Clock = std::chrono::steady_clock;

  // `typed`: the scans come from a keyboard (a person may type and erase),
  // so a backspace takes the last byte back and a line is never given up.
  explicit ScanReader(bool typed = false) : typed_(typed) {}

  // One byte, received at `now`: a scan when it ends a line.
  std::optional<Scan> take(std::uint8_t byte, Clock::time_point now);
  // The line begun at least 2 s before `now` and not ended, refused; nothing
  // otherwise (and never for typed scans).
  std::optional<Scan> expire(Clock::time_point now);
  // When a line begun now is to be given up; nothing while none is begun.
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;

  // What has been typed of the line so far (its first 64 bytes).
  [[nodiscard]] std::string_view typing() const { return {line_.bytes.data(), line_.size}; }

 private:
  Scan finish();

  bool typed_;
  Scan line_{};
  bool open_ = false;      // a line has begun
  bool cut_ = false;       // it went past 64 bytes
  bool after_cr_ = false;  // the last byte was a CR: an LF now ends nothing
  Clock::time_point begun_{};
};

}  // namespace stb::station
