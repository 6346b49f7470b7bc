/*
 * Loads the image whole, checks it as dnlinfo would, hashes it and opens the log, all before any
 * port opens; a defective image or an unopenable log ends the run first. It then starts one Worker
 * per port on a common Shared, and polls the workers until every one has finished, redrawing the
 * live view when standard output is a live terminal. A first Ctrl-C only adds an event line; a
 * second one records the running downloads as interrupted, prints the summary and leaves the
 * process at once. The normal end joins every worker, prints the summary and returns the exit
 * status.
 */
#include "station/station.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/download_image.h"
#include "station/platform.h"
#include "station/sha256.h"
#include "station/view.h"
#include "station/worker.h"
#include "tools/common/cli.h"
#include "tools/dnlinfo/inspect.h"
#include "tools/dnlinfo/report.h"

#ifndef STB_VERSION
#define STB_VERSION "unknown"
#endif

namespace stb::station {

const std::string_view usage_text =
    "Usage: stbstation [options] IMAGE PORT...\n"
    "Flashes the image to a box on every port at once, as stbflash does on one.\n"
    "\n"
    "  --continuous      flash box after box: a port that has finished waits for\n"
    "                    the next box's opening word\n"
    "  --count N         with --continuous: stop after N downloads in all\n"
    "  --log FILE        append one JSON record per download to FILE\n"
    "  --station NAME    the station's name in the records (default: host name)\n"
    "  --operator NAME   the operator's name in the records\n"
    "  -h, --help        print this text and exit\n"
    "  --version         print the version and exit\n"
    "\n"
    "Ctrl-C once: no new downloads, running ones end; twice: end at once.\n"
    "Exit status: 0 when every download passed, 1 when one did not or the image\n"
    "is defective, 2 for a wrong command line.\n";

namespace {

// The codes start at 0x100, above any character value, so they cannot collide with a short
// option's letter; each following enumerator is one more.
enum : int { code_continuous = 0x100, code_count, code_log, code_station, code_operator };

// Only this program's own long options: each has a null flag, so getopt_long returns the code in
// its last field; --help and --version are not listed here.
constexpr option options[] = {
    {"continuous", no_argument, nullptr, code_continuous},
    {"count", required_argument, nullptr, code_count},
    {"log", required_argument, nullptr, code_log},
    {"station", required_argument, nullptr, code_station},
    {"operator", required_argument, nullptr, code_operator},
};

const cli::Program program{"stbstation", STB_VERSION, usage_text};

// The bytes the host sends in a whole healthy download of these records.
std::uint64_t wire_bytes_of(const dnlinfo::Report& report) {
  // Three tokens plus the file header, then per record its data header, the record and two tokens:
  // 3 + 2R tokens in all, so two records make seven.
  constexpr std::uint64_t token = link::token_size;
  std::uint64_t n = token + image::file_header_size + token;  // 2ACK3, the header, 2NXT3
  for (const dnlinfo::Record& r : report.records) {
    n += protocol::data_header_size + token + image::record_size(r.payload_length) + token;
  }
  return n + token;  // 2DIS3
}

// opened false means nothing was read; read_ok false means a read failed partway and bytes holds
// only what came before.
struct Image {
  std::vector<std::uint8_t> bytes;
  bool opened = false;
  bool read_ok = true;
};

// The whole image, read once through the same file access stbflash uses.
Image load(const char* path) {
  Image image;
  image::ImageFile file;
  if (!file.open(path)) {
    return image;
  }
  image.opened = true;
  // Only r.count bytes of each 64 KiB chunk are appended, and a count of zero is the end of the
  // file.
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    const image::ReadResult r = file.read(chunk);
    if (!r.ok) {
      image.read_ok = false;
      break;
    }
    if (r.count == 0) {
      break;
    }
    image.bytes.insert(image.bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(r.count));
  }
  file.close();
  return image;
}

void print_summary(Shared& shared, std::span<Worker> workers) {
  std::printf("\nsummary: %u passed, %u failed", shared.passed.load(), shared.failed.load());
  if (shared.interrupted.load() > 0) {
    std::printf(" (%u interrupted)", shared.interrupted.load());
  }
  std::printf("\n");
  for (const Worker& w : workers) {
    const Row row = w.row();
    // "none" for a port that took no box; otherwise the shown name of its last state, such as
    // "FAILED".
    const std::string_view last = row.box == 0 ? "none" : name(w.last_outcome());
    std::printf("  %.*s: %u %s, last %.*s", static_cast<int>(row.port.size()), row.port.data(), row.box,
                row.box == 1 ? "box" : "boxes", static_cast<int>(last.size()), last.data());
    // A port that would not open, and why: in a live view nothing else said so.
    RefusalText text{};
    const std::string_view refusal = refusal_text(w.refused(), text);
    if (!refusal.empty()) {
      std::printf(" (%.*s)", static_cast<int>(refusal.size()), refusal.data());
    }
    std::printf("\n");
  }
  if (shared.log_failed.load()) {
    std::fprintf(stderr, "stbstation: the log could not be written\n");
  }
  std::fflush(stdout);
}

int status_of(const Shared& shared) {
  // At least one download is needed: a run ended by Ctrl-C before any box arrived returns
  // exit_failed, as does a failed log with every download passed.
  const bool any = shared.passed.load() + shared.failed.load() > 0;
  return any && shared.failed.load() == 0 && !shared.log_failed.load() ? exit_all_passed : exit_failed;
}

// Rewrites its frame in place with terminal escapes; width_ starts at 4 and grows to the longest
// port name, so the rows line up.
class LiveView {
 public:
  LiveView(std::span<Worker> workers, bool colour) : workers_(workers), colour_(colour) {
    for (const Worker& w : workers) {
      width_ = std::max(width_, static_cast<int>(w.port().size()));
    }
  }

  void draw(const Shared& shared, double hours) {
    // Back to the top of the previous frame, then every line rewritten.
    if (lines_ > 0) {
      // Moves the cursor up over the previous frame; on the first frame lines_ is 0 and nothing
      // moves.
      std::printf("\x1b[%dA", lines_);
    }
    Totals totals{shared.passed.load(), shared.failed.load(), 0, hours};
    for (const Worker& w : workers_) {
      const State s = w.state();
      // Counts a port as running from connecting through verifying, which relies on the
      // enumerators' order in State.
      totals.running += s >= State::connecting && s <= State::verifying ? 1 : 0;
    }
    LineText text{};
    const std::string_view head = format_totals(totals, text);
    // "\r" starts at the first column and "\x1b[K" erases what is left of the line, so a shorter
    // line leaves nothing of the old one.
    std::printf("\r%.*s\x1b[K\n", static_cast<int>(head.size()), head.data());
    for (const Worker& w : workers_) {
      Row row = w.row();
      std::array<char, 256> why{};
      // A reason is shown only when the port's device is there but refused; why must live until
      // format_row has used row.refusal.
      if (row.state == State::missing && !is_missing(w.refused())) {
        row.refusal = reason(w.refused(), why);
      }
      const std::string_view line = format_row(row, width_, colour_, text);
      std::printf("\r%.*s\x1b[K\n", static_cast<int>(line.size()), line.data());
    }
    // The header line plus one line per port, the count the next frame moves up.
    lines_ = static_cast<int>(workers_.size()) + 1;
    std::fflush(stdout);
  }

 private:
  std::span<Worker> workers_;
  bool colour_;
  int width_ = 4;
  int lines_ = 0;
};

}  // namespace

Parsed parse_command_line(int argc, char** argv) {
  Parsed p;
  // Returns the text of a usage error for a bad value, nullopt when the option is taken.
  const cli::OnOption on_option = [&p](int code, const char* value) -> std::optional<std::string> {
    switch (code) {
      case code_continuous:
        p.options.continuous = true;
        break;
      case code_count: {
        const std::string_view digits = value;
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The whole text must be digits: "5x" stops early, "0" is no count, and a value beyond 64
        // bits fails in from_chars.
        if (ec != std::errc{} || end != digits.data() + digits.size() || n == 0) {
          // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "'" + string.
          std::string what(1, '\'');
          what.append(digits).append("' is not a count of downloads");
          return what;
        }
        p.options.count = n;
        break;
      }
      case code_log:
        p.options.log = value;
        break;
      case code_station:
        p.options.station = value;
        break;
      case code_operator:
        p.options.operator_ = value;
        break;
      default:
        break;
    }
    return std::nullopt;
  };
  const cli::Parsed parsed = cli::parse(program, argc, argv, options, on_option);
  // --help, --version or a wrong option has already been answered by cli::parse.
  if (parsed.exit_status) {
    p.exit_status = parsed.exit_status;
    return p;
  }
  const auto problem = [&p](std::string_view what) {
    p.exit_status = cli::usage_error(program, what);
    return p;
  };
  if (parsed.operands.empty()) {
    return problem("no image named");
  }
  // One operand is the image, so at least two are needed for one port.
  if (parsed.operands.size() < 2) {
    return problem("no port named");
  }
  if (p.options.count != 0 && !p.options.continuous) {
    return problem("--count needs --continuous");
  }
  // getopt_long has moved the operands to the end of argv, in their order.
  const std::span<const char* const> operands(argv + (argc - static_cast<int>(parsed.operands.size())),
                                              parsed.operands.size());
  p.options.image = operands.front();
  p.options.ports = operands.subspan(1);
  // Ports are compared as text, so the same name twice is refused.
  for (std::size_t i = 0; i < p.options.ports.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (std::strcmp(p.options.ports[i], p.options.ports[j]) == 0) {
        return problem("port '" + std::string(p.options.ports[i]) + "' is named twice");
      }
    }
  }
  return p;
}

int run_station(const Options& options) {
  const Image image = load(options.image);
  // An image that will not open is a failed run, not a usage error.
  if (!image.opened) {
    std::fprintf(stderr, "stbstation: Can't open input file %s\n", options.image);
    return exit_failed;
  }
  // Checked whole before any port opens: a defective image starts nothing,
  // and the station says what dnlinfo would.
  image::MemorySource check(image.bytes);
  const dnlinfo::Report report = dnlinfo::inspect(check);
  // A failed read still prints dnlinfo's report of what was read, then the read error.
  if (!image.read_ok || !report.sends_whole()) {
    const std::string text = dnlinfo::text_report(report, options.image);
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (!image.read_ok) {
      std::fprintf(stderr, "stbstation: reading %s failed\n", options.image);
    }
    return exit_failed;
  }
  DigestText digest{};
  ImageInfo info;
  info.path = options.image;
  info.size = image.bytes.size();
  // hex writes the 64 digits into digest and returns a view of it.
  info.sha256 = hex(sha256(image.bytes), digest);
  info.records = report.records.size();

  LogFile log;
  if (options.log != nullptr && !log.open(options.log)) {
    std::fprintf(stderr, "stbstation: can't open log file %s\n", options.log);
    return exit_failed;
  }
  std::array<char, 256> host{};
  const std::string_view station_name = options.station != nullptr ? options.station : host_name(host);
  const bool live = live_terminal();
  // Colour only on a live terminal, and never when NO_COLOR is set at all, even to an empty value.
  const bool colour = live && std::getenv("NO_COLOR") == nullptr;

  Shared shared(options, image.bytes, info, wire_bytes_of(report), station_name, live,
                options.log != nullptr ? &log : nullptr);
  // Each Ctrl-C is counted in shared.interrupts, which the loop below reads.
  catch_interrupts(shared.interrupts);

  // One worker per port in an array sized once, so the span below stays valid while their threads
  // run.
  const auto workers = std::make_unique<Worker[]>(options.ports.size());
  const std::span<Worker> all(workers.get(), options.ports.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i].start(options.ports[i], shared);
  }

  LiveView view(all, colour);
  const auto started = Steady::now();
  // Elapsed hours for the totals line: 90 minutes gives 1.5.
  const auto hours = [&] { return std::chrono::duration<double>(Steady::now() - started).count() / 3600.0; };
  bool told = false;
  for (;;) {
    bool all_finished = true;
    for (const Worker& w : all) {
      all_finished = all_finished && w.finished();
    }
    if (all_finished) {
      break;
    }
    const int interrupts = shared.interrupts.load();
    if (interrupts >= 2) {
      // End at once: every running download is recorded as interrupted, the
      // summary follows, and the ports' threads end with the process; the
      // lock stays held so no port writes a record of its own after these.
      const auto guard = shared.end_at_once();
      for (const Worker& w : all) {
        BoxRecord r;
        if (w.interrupted_record(r)) {
          shared.write_locked(r);
        }
      }
      if (live) {
        view.draw(shared, hours());
      }
      print_summary(shared, all);
      std::fflush(nullptr);
      // _Exit runs no destructors and joins no threads, so all output is flushed just before it.
      std::_Exit(exit_failed);
    }
    // told keeps the notice to one event line however often the loop passes.
    if (interrupts == 1 && !told) {
      told = true;
      shared.event("station", "Ctrl-C: no new downloads, the running ones end; Ctrl-C again ends them at once");
    }
    if (live) {
      view.draw(shared, hours());
    }
    // A frame every 250 ms on a terminal; otherwise 50 ms, to notice the end or a Ctrl-C sooner.
    std::this_thread::sleep_for(std::chrono::milliseconds(live ? 250 : 50));
  }
  // Every worker has finished by now, so joining does not wait on a download.
  for (Worker& w : all) {
    w.join();
  }
  if (live) {
    view.draw(shared, hours());
  }
  print_summary(shared, all);
  return status_of(shared);
}

}  // namespace stb::station
