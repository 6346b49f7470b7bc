// run_station: reads and checks the image once, starts one worker per port,
// draws the live view or lets the event lines speak, and ends with the
// summary.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "image/download_image.h"
#include "station/journal.h"
#include "station/live_view.h"
#include "station/monitor.h"
#include "station/platform.h"
#include "station/sha256.h"
#include "station/station.h"
#include "station/view.h"
#include "station/worker.h"
#include "stb/version.h"
#include "tools/dnlinfo/inspect.h"
#include "tools/dnlinfo/report.h"

namespace stb::station {
namespace {

// The bytes the host sends in a whole healthy download of these records.
std::uint64_t wire_bytes_of(const dnlinfo::Report& report) {
  constexpr std::uint64_t token = link::token_size;
  std::uint64_t n = token + image::file_header_size + token;  // 2ACK3, the header, 2NXT3
  for (const dnlinfo::Record& r : report.records) {
    n += protocol::data_header_size + token + image::record_size(r.payload_length) + token;
  }
  return n + token;  // 2DIS3
}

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

void print_summary(const Journal& journal, std::span<Worker> workers) {
  std::printf("\nsummary: %u passed, %u failed", journal.passed.load(), journal.failed.load());
  if (journal.interrupted.load() > 0) {
    std::printf(" (%u interrupted)", journal.interrupted.load());
  }
  std::printf("\n");
  for (const Worker& w : workers) {
    const Row row = w.row();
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
  if (journal.log_failed.load()) {
    std::fprintf(stderr, "stbstation: the log could not be written\n");
  }
  std::fflush(stdout);
}

bool same_digest(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

int status_of(const Journal& journal) {
  const bool any = journal.passed.load() + journal.failed.load() > 0;
  return any && journal.failed.load() == 0 && !journal.log_failed.load() ? exit_all_passed : exit_failed;
}

}  // namespace

int run_station(const Options& options, Monitor* monitor) {
  const Image image = load(options.image);
  if (!image.opened) {
    std::fprintf(stderr, "stbstation: Can't open input file %s\n", options.image);
    return exit_failed;
  }
  // Checked whole before any port opens: a defective image starts nothing,
  // and the station says what dnlinfo would.
  image::MemorySource check(image.bytes);
  const dnlinfo::Report report = dnlinfo::inspect(check);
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
  info.sha256 = hex(sha256(image.bytes), digest);
  info.records = report.records.size();
  // The firmware the line expects, or nothing reaches any box.
  const bool pinned = options.expect_sha256 != nullptr;
  if (pinned && !same_digest(info.sha256, options.expect_sha256)) {
    std::fprintf(stderr,
                 "stbstation: %s is not the expected image; nothing was sent\n"
                 "  its SHA-256: %.*s\n"
                 "  expected:    %s\n",
                 options.image, static_cast<int>(info.sha256.size()), info.sha256.data(), options.expect_sha256);
    return exit_failed;
  }

  LogFile log;
  if (options.log != nullptr && !log.open(options.log)) {
    std::fprintf(stderr, "stbstation: can't open log file %s\n", options.log);
    return exit_failed;
  }
  std::array<char, 256> host{};
  const std::string_view station_name = options.station != nullptr ? options.station : host_name(host);
  const bool live = live_terminal();
  const bool colour = live && std::getenv("NO_COLOR") == nullptr;

  Journal journal(live, options.log != nullptr ? &log : nullptr);
  Pace pace(monitor);
  journal.watch(&pace);
  Shared shared(options, image.bytes, info, wire_bytes_of(report), station_name, journal);
  catch_interrupts(shared.interrupts);

  const auto workers = std::make_unique<Worker[]>(options.ports.size());
  const std::span<Worker> all(workers.get(), options.ports.size());
  if (monitor != nullptr) {
    RunInfo run;
    run.station = station_name;
    run.operator_ = options.operator_ != nullptr ? options.operator_ : "";
    run.version = stb::version;
    run.image = &info;
    run.pinned = pinned;
    run.started_wall = WallClock::now();
    run.started = Steady::now();
    run.ports = options.ports;
    run.workers = all;
    monitor->started(run);
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i].start(options.ports[i], shared);
  }
  if (monitor != nullptr) {
    monitor->running();
  }
  LiveView view(all, colour, {info.path, info.sha256, pinned, station_name, options.operator_});
  // Finished downloads over the time they took.
  const auto hours = [&pace] { return pace.hours(); };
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
      const auto guard = journal.end_at_once();
      for (const Worker& w : all) {
        BoxRecord r;
        if (w.interrupted_record(r)) {
          journal.write_locked(r);
        }
      }
      if (live) {
        view.draw(journal, hours());
      }
      print_summary(journal, all);
      std::fflush(nullptr);
      if (monitor != nullptr) {
        monitor->ended();
      }
      std::_Exit(exit_failed);
    }
    if (interrupts == 1 && !told) {
      told = true;
      journal.event("station", "Ctrl-C: no new downloads, the running ones end; Ctrl-C again ends them at once");
    }
    if (live) {
      view.draw(journal, hours());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(live ? 250 : 50));
  }
  for (Worker& w : all) {
    w.join();
  }
  if (live) {
    view.draw(journal, hours());
  }
  if (monitor != nullptr) {
    monitor->ended();
  }
  print_summary(journal, all);
  return status_of(journal);
}

}  // namespace stb::station
