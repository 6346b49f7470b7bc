// The station's texts for people: event lines, the live view's rows, its
// totals and its header line.

#include "station/view.h"

#include <algorithm>
#include <cstdio>

#include "link/serial_port.h"

namespace stb::station {
namespace {

// snprintf returns the length it would have written, so a truncated line is cut back to the buffer
// size less its terminating zero. For example, n = 1500 gives a view of the first 1023 chars. A
// negative return, an encoding error, gives an empty view.
std::string_view finish(LineText& text, int n) {
  if (n < 0) {
    return {};
  }
  return {text.data(), std::min(static_cast<std::size_t>(n), text.size() - 1)};
}

// "1:05" or "1:02:05".
void clock_text(double seconds, std::array<char, 16>& out) {
  // Capped at 999 hours: a column has a width.
  const auto s = static_cast<unsigned>(std::clamp(seconds + 0.5, 0.0, 3599999.0));
  // Adding 0.5 before truncating rounds to whole seconds, so 64.6 s becomes 65 and reads "1:05".
  // 3725 s reaches this branch and reads "1:02:05".
  if (s >= 3600) {
    std::snprintf(out.data(), out.size(), "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(out.data(), out.size(), "%u:%02u", s / 60, s % 60);
  }
}

// The number of bar cells; the bar's array holds one more char for the terminating zero.
constexpr int bar_width = 20;

}  // namespace

// The string_views need not end in a zero, so each one is printed with %.*s and its own length.
std::string_view event_line(WallClock::time_point at, std::string_view port, std::string_view what,
                            LineText& text) {
  TimeText t{};
  const std::string_view stamp = utc_text(at, t);
  return finish(text, std::snprintf(text.data(), text.size(), "%.*s %.*s: %.*s\n", static_cast<int>(stamp.size()),
                                    stamp.data(), static_cast<int>(port.size()), port.data(),
                                    static_cast<int>(what.size()), what.data()));
}

// Each byte costs ten bits on the line, so 1000 bytes left take 10000 / baud_rate seconds. Sent
// beyond the total counts as nothing left instead of wrapping around.
double seconds_left(std::uint64_t bytes_sent, std::uint64_t bytes_total) {
  // 8 data bits framed by a start and a stop bit.
  const std::uint64_t left = bytes_total > bytes_sent ? bytes_total - bytes_sent : 0;
  return static_cast<double>(left) * 10.0 / link::baud_rate;
}

std::string_view format_row(const Row& row, int width, bool colour, LineText& text) {
  // The state as the table names it, unless the row has more to say.
  std::array<char, 64> state{};
  // The state's plain name is the default; the cases below may overwrite it.
  const std::string_view shown = name(row.state);
  std::snprintf(state.data(), state.size(), "%.*s", static_cast<int>(shown.size()), shown.data());
  const char* paint = "";
  switch (row.state) {
    case State::records: {
      // A zero total shows 0% instead of dividing by zero, and a count past the total is capped at
      // 100. For example, 512 of 2048 bytes shows 25%.
      const unsigned percent = row.bytes_total == 0
                                   ? 0u
                                   : static_cast<unsigned>(std::min<std::uint64_t>(
                                         100, row.bytes_sent * 100 / row.bytes_total));
      std::snprintf(state.data(), state.size(), "record %u of %u %3u%%", row.record, row.records, percent);
      break;
    }
    case State::failed:
      std::snprintf(state.data(), state.size(), "%.*s %.*s", static_cast<int>(shown.size()), shown.data(),
                    static_cast<int>(name(row.outcome).size()), name(row.outcome).data());
      paint = "\x1b[31m";
      break;
    case State::held:
      paint = "\x1b[33m";
      break;
    case State::done:
      paint = "\x1b[32m";
      break;
    case State::missing:
      // A port that is there but refused says why: a technician can act on
      // "Permission denied"; the column keeps its width.
      if (!row.refusal.empty()) {
        // The refusal is cut to 26 chars, the width of the state column.
        std::snprintf(state.data(), state.size(), "%.*s",
                      static_cast<int>(std::min<std::size_t>(26, row.refusal.size())), row.refusal.data());
      }
      paint = "\x1b[33m";
      break;
    default:
      break;
  }
  // This relies on the State order: every state from connecting to verifying counts as a download
  // in progress and shows rate and elapsed time.
  const bool active = row.state >= State::connecting && row.state <= State::verifying;
  std::array<char, bar_width + 1> bar{};
  // For example, 1536 of 2048 bytes fills 15 of 20 cells: fifteen '#' then five '.'.
  const auto filled = row.bytes_total == 0
                          ? 0
                          : static_cast<int>(std::min<std::uint64_t>(bar_width, row.bytes_sent * bar_width / row.bytes_total));
  for (int i = 0; i < bar_width; ++i) {
    bar[static_cast<std::size_t>(i)] = i < filled ? '#' : '.';
  }
  std::array<char, 16> rate{};
  std::array<char, 16> left{};
  std::array<char, 16> elapsed{};
  // Time left only while the image goes out: before, nothing is known of
  // the line; after, the box is working.
  const bool sending = row.state == State::header || row.state == State::records;
  if (active) {
    std::snprintf(rate.data(), rate.size(), "%.0f B/s",
                  row.seconds > 0 ? static_cast<double>(row.bytes_sent) / row.seconds : 0.0);
    if (sending) {
      clock_text(seconds_left(row.bytes_sent, row.bytes_total), left);
    }
    clock_text(row.seconds, elapsed);
  }
  // The reset code follows only a colour that was actually set. Without colour, paint is cleared
  // too, so no escape reaches the line and the 26-wide padding counts only visible chars.
  const char* plain = colour && paint[0] != '\0' ? "\x1b[0m" : "";
  if (!colour) {
    paint = "";
  }
  int n = std::snprintf(text.data(), text.size(), "%-*.*s box %-4u %s%-26s%s [%s] %10s  %4s %7s  %7s", width,
                        static_cast<int>(row.port.size()), row.port.data(), row.box, paint, state.data(), plain,
                        bar.data(), rate.data(), sending ? "left" : "", left.data(), elapsed.data());
  // at clamps the write position to the buffer's last char, so after truncation each further
  // snprintf only writes its zero. n keeps adding the full lengths, and finish clamps the view.
  if (n > 0 && !row.serial.empty()) {
    const auto at = std::min(static_cast<std::size_t>(n), text.size() - 1);
    n += std::snprintf(text.data() + at, text.size() - at, "  %.*s%s", static_cast<int>(std::min<std::size_t>(row.serial.size(), 64)),
                       row.serial.data(), row.reflash ? " (reflash)" : "");
  }
  if (n > 0 && !row.next.empty()) {
    const auto at = std::min(static_cast<std::size_t>(n), text.size() - 1);
    n += std::snprintf(text.data() + at, text.size() - at, "  next: %.*s",
                       static_cast<int>(std::min<std::size_t>(row.next.size(), 64)), row.next.data());
  }
  return finish(text, n);
}

std::string_view format_totals(const Totals& totals, LineText& text) {
  // Only the first char is '-' and the rest are zero, so the text reads "-" unless hours is above
  // zero.
  std::array<char, 32> per_hour{'-'};
  if (totals.hours > 0) {
    // For example, 30 passed and 10 failed over 2 hours print "20".
    std::snprintf(per_hour.data(), per_hour.size(), "%.0f", (totals.passed + totals.failed) / totals.hours);
  }
  return finish(text, std::snprintf(text.data(), text.size(), "passed %u  failed %u  running %u  boxes/hour %s",
                                    totals.passed, totals.failed, totals.running, per_hour.data()));
}

std::string_view file_name(std::string_view path) {
  // Without a slash the whole path is the name; a path ending in a slash gives an empty name.
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view format_header(const Run& run, LineText& text) {
  const std::string_view image = file_name(run.image.path);
  // substr stops at the string's end, so a digest shorter than 12 chars is shown whole.
  const std::string_view digits = run.image.sha256.substr(0, 12);
  const std::string_view op = run.operator_ ? std::string_view(*run.operator_) : std::string_view{};
  // Each free-text field is capped at 200 chars so that one long name cannot crowd the others out
  // of the 1024-char line. The "operator" label appears only with a name.
  return finish(text, std::snprintf(text.data(), text.size(), "image %.*s  sha256 %.*s %s  station %.*s%s%.*s",
                                    static_cast<int>(std::min<std::size_t>(image.size(), 200)), image.data(),
                                    static_cast<int>(digits.size()), digits.data(),
                                    run.pinned ? "(pinned)" : "(not pinned)",
                                    static_cast<int>(std::min<std::size_t>(run.station.size(), 200)), run.station.data(),
                                    op.empty() ? "" : "  operator ",
                                    static_cast<int>(std::min<std::size_t>(op.size(), 200)), op.data()));
}

}  // namespace stb::station
