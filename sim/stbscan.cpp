// stbscan: a barcode scanner in serial mode, simulated. It makes LINK a
// pseudo-terminal and types each scan into it, as a scanner on a USB CDC
// port does, for the station's tests and its demonstration.

#include <csignal>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "sim/scanner.h"
#include "stb/version.h"
#include "tools/common/cli.h"

namespace {

constexpr std::string_view help_text =
    "Usage: stbscan [--end cr|lf|crlf] [--gap MS] LINK [SCAN...]\n"
    "\n"
    "Plays a barcode scanner in serial mode: makes LINK a pseudo-terminal (the\n"
    "name is removed again at the end) and, once a program has it open, types\n"
    "each SCAN followed by the line end, one every MS milliseconds. Without SCAN\n"
    "it types each line of its standard input as a scan. It ends when the scans\n"
    "are typed, or on Ctrl-C.\n"
    "\n"
    "Options:\n"
    "  --end cr|lf|crlf  the line end after each scan (default crlf)\n"
    "  --gap MS          the time between two scans (default 500)\n"
    "  -h, --help        show this text\n"
    "  --version         show the version\n"
    "\n"
    "Exit status: 0 when every scan was typed, 1 when LINK could not be made or\n"
    "a scan not typed, 2 for bad arguments.\n";

volatile std::sig_atomic_t stopping = 0;
extern "C" void on_signal(int) { stopping = 1; }

enum : int { code_end = 0x100, code_gap };
constexpr option options[] = {
    {"end", required_argument, nullptr, code_end},
    {"gap", required_argument, nullptr, code_gap},
};

// Waits `ms` in slices, so that a Ctrl-C ends it soon; false once stopped.
bool pause(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (stopping == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return stopping == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const stb::cli::Program program{"stbscan", stb::version, help_text};
  // The defaults match the help text: CRLF after each scan and 500 ms between scans. Options may
  // overwrite them before any scan is typed.
  std::string end = "\r\n";
  int gap_ms = 500;
  const stb::cli::OnOption on_option = [&](int code, const char* value) -> std::optional<std::string> {
    const std::string_view v = value;
    if (code == code_end) {
      if (v == "cr") {
        end = "\r";
      } else if (v == "lf") {
        end = "\n";
      } else if (v == "crlf") {
        end = "\r\n";
      } else {
        return "--end takes cr, lf or crlf";
      }
    } else if (code == code_gap) {
      // from_chars takes a leading minus for an int, so a negative gap is refused on its own;
      // "250ms" stops at 'm' and fails the end check. Any gap accepted is therefore zero or more.
      const auto [last, ec] = std::from_chars(v.data(), v.data() + v.size(), gap_ms);
      if (ec != std::errc{} || last != v.data() + v.size() || gap_ms < 0) {
        return "'" + std::string(v) + "' is not a time in milliseconds";
      }
    }
    return std::nullopt;
  };
  const stb::cli::Parsed parsed = stb::cli::parse(program, argc, argv, options, on_option);
  if (parsed.exit_status) {
    return *parsed.exit_status;
  }
  if (parsed.operands.empty()) {
    return stb::cli::usage_error(program, "no LINK named");
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // With SIGPIPE ignored, a write to a line nobody reads comes back as an error that type()
  // reports. The process is not ended before it reaches pull().
  std::signal(SIGPIPE, SIG_IGN);

  // operands[0] is LINK; any further operands are the scans, typed in order.
  stb::sim::Scanner scanner(parsed.operands[0]);
  if (!scanner.plug()) {
    std::fprintf(stderr, "stbscan: cannot make %s: %s\n", parsed.operands[0], scanner.error().c_str());
    return 1;
  }
  std::printf("stbscan: scanner on %s\n", parsed.operands[0]);
  std::fflush(stdout);

  int status = 0;
  // A scan is typed only while a program has the scanner open, as nothing
  // reads a real one that nobody has opened.
  const auto type = [&](std::string_view scan) {
    // Waits in 100 ms slices so that a stop is seen between them. The loop has an empty body: it
    // leaves once the station has the line open or once stopping is set.
    while (stopping == 0 && !scanner.wait_until_opened(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
    }
    if (stopping != 0) {
      return false;
    }
    // A failed write only marks the exit status. The run goes on, and the next scan is still tried
    // after the gap.
    if (!scanner.type(std::string(scan) + end)) {
      std::fprintf(stderr, "stbscan: could not type a scan\n");
      status = 1;
    }
    // The gap follows every scan, the last one too. A false result, from a stop during the gap,
    // ends both loops below.
    return pause(gap_ms);
  };
  if (parsed.operands.size() > 1) {
    for (std::size_t i = 1; i < parsed.operands.size() && type(parsed.operands[i]); ++i) {
    }
  } else {
    // getline strips the newline, so each scan carries exactly the chosen line end. An empty input
    // line is typed as a line end alone.
    for (std::string line; stopping == 0 && std::getline(std::cin, line);) {
      if (!type(line)) {
        break;
      }
    }
  }
  // Reached after the last scan, at end of input or after a stop, so what plug() made is taken
  // down in every one of these cases.
  scanner.pull();
  return status;
}
