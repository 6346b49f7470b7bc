// run_station: reads and checks the image once, starts one worker per port,
// draws the live view or lets the event lines speak, and ends with the
// summary.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "image/download_image.h"
#include "station/journal.h"
#include "station/live_view.h"
#include "station/monitor.h"
#include "station/outbox.h"
#include "station/platform.h"
#include "station/passed.h"
#include "station/scanning.h"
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

// The summary, as one text for the outbox.
std::string summary_text(const Journal& journal, std::span<Worker> workers, std::uint64_t lost_lines) {
  std::string text;
  std::array<char, 1024> line{};
  std::snprintf(line.data(), line.size(), "\nsummary: %u passed, %u failed", journal.passed.load(),
                journal.failed.load());
  text += line.data();
  if (journal.interrupted.load() > 0) {
    std::snprintf(line.data(), line.size(), " (%u interrupted)", journal.interrupted.load());
    text += line.data();
  }
  text += "\n";
  for (const Worker& w : workers) {
    const Row row = w.row();
    const std::string_view last = row.box == 0 ? "none" : name(w.last_outcome());
    std::snprintf(line.data(), line.size(), "  %.*s: %u %s, last %.*s", static_cast<int>(row.port.size()),
                  row.port.data(), row.box, row.box == 1 ? "box" : "boxes", static_cast<int>(last.size()),
                  last.data());
    text += line.data();
    // A port that would not open, and why: in a live view nothing else said so.
    RefusalText refused{};
    const std::string_view refusal = refusal_text(w.refused(), refused);
    if (!refusal.empty()) {
      text.append(" (").append(refusal).append(")");
    }
    text += "\n";
  }
  if (journal.log_failed()) {
    const std::uint32_t n = journal.unwritten();
    std::snprintf(line.data(), line.size(), "  log %s: cannot be written (%.*s); %u %s on standard error\n",
                  journal.log_path(), static_cast<int>(journal.log_problem().size()), journal.log_problem().data(),
                  n, n == 1 ? "record is" : "records are");
    text += line.data();
  }
  if (lost_lines > 0) {
    text.append("  ").append(grouped(lost_lines)).append(" event lines could not be written\n");
  }
  return text;
}

// The summary and what went wrong with the output, then the outbox closed
// (at once: only drained): a standard output nobody reads is given up on
// after a while.
void print_summary(Journal& journal, std::span<Worker> workers, bool at_once = false) {
  Outbox& outbox = journal.outbox();
  const std::uint64_t lost = outbox.dropped_out();
  outbox.out_always(summary_text(journal, workers, lost));
  if (journal.log_failed()) {
    std::string text = "stbstation: the log could not be written (";
    text.append(journal.log_problem()).append(")\n");
    outbox.err(text);
  }
  if (lost > 0) {
    outbox.err("stbstation: " + grouped(lost) + " event lines could not be written\n");
  }
  if (const std::uint64_t n = outbox.dropped_err(); n > 0) {
    // Standard error did not take them either: say so where it may be seen.
    outbox.out_always("  " + grouped(n) + " lines of standard error could not be written\n");
  }
  if (at_once) {
    outbox.drain(std::chrono::seconds(2));
  } else {
    Outbox::close(outbox, std::chrono::seconds(2));
  }
}

bool same_digest(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

int status_of(const Journal& journal) {
  const bool any = journal.passed.load() + journal.failed.load() > 0;
  return any && journal.failed.load() == 0 && !journal.log_failed() ? exit_all_passed : exit_failed;
}

}  // namespace

int run_station(const Options& options, Monitor* monitor, const Environment& environment) {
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

  std::array<char, 256> host{};
  const std::string_view station_name = options.station != nullptr ? options.station : host_name(host);
  const bool live = live_terminal();
  const bool colour = live && std::getenv("NO_COLOR") == nullptr;

  // Standard output holds up to 32 KiB of event lines beyond what its
  // reader takes; standard error a good many records, should the log fail.
  Outbox& outbox = Outbox::open(32 * 1024, 1024 * 1024);
  Journal journal(live, outbox, environment.clock != nullptr ? *environment.clock : system_clocks());
  Pace pace(monitor);
  journal.watch(&pace);
  if (options.log != nullptr && !journal.open_log(options.log, environment.before_sync)) {
    Outbox::close(outbox, std::chrono::seconds(2));
    return exit_failed;
  }
  Shared shared(options, image.bytes, info, wire_bytes_of(report), station_name, journal);
  // Each port's label, and its name in the event lines: "A1 (/dev/ttyUSB0)"
  // when it has a label of its own.
  std::vector<std::string> labels;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < options.ports.size(); ++i) {
    const std::string_view label = label_of(options, i);
    labels.emplace_back(label);
    shown.push_back(label == options.ports[i] ? std::string(label)
                                              : std::string(label) + " (" + options.ports[i] + ")");
  }
  Scanning scanning(options, labels, shown, journal);
  if (options.log != nullptr) {
    read_passed(options.log, scanning);
  }
  shared.scanning = &scanning;
  catch_interrupts(shared.interrupts);
  // SIGHUP reopens the log (after logrotate has renamed it); without a log
  // it ends the station as it always would.
  std::atomic<int> reopens{0};
  if (options.log != nullptr) {
    catch_reopen(reopens);
  }
  int reopened = 0;

  const auto workers = std::make_unique<Worker[]>(options.ports.size());
  const std::span<Worker> all(workers.get(), options.ports.size());
  if (monitor != nullptr) {
    RunInfo run;
    run.station = station_name;
    run.operator_ = options.operator_ != nullptr ? options.operator_ : "";
    run.version = stb::version;
    run.image = &info;
    run.pinned = pinned;
    run.started_wall = journal.clock().wall();
    run.started = journal.clock().steady();
    run.ports = options.ports;
    run.labels = labels;
    run.workers = all;
    run.scanning = &scanning;
    monitor->started(run);
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i].start(i, options.ports[i], labels[i], shown[i], shared);
  }
  // Scans typed into the station's terminal only while the live view runs
  // there; a standard input that is not a terminal is never read.
  scanning.start(live);
  if (monitor != nullptr) {
    monitor->running();
  }
  LiveView view(all, colour, {info.path, info.sha256, pinned, station_name, options.operator_}, &scanning);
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
      scanning.stop();  // the terminal as it was
      print_summary(journal, all, true);
      if (monitor != nullptr) {
        monitor->ended();
      }
      std::_Exit(exit_failed);
    }
    // SIGHUP: logrotate has renamed the log; records go on in a new file
    // under its name, each whole in one file or the other. Unless it was the
    // terminal of the live view that hung up: that is a Ctrl-C.
    if (const int n = reopens.load(); n != reopened) {
      reopened = n;
      if (live && !live_terminal()) {
        shared.interrupts.fetch_add(1);
      } else {
        journal.reopen_log();
      }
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
  scanning.stop();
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
