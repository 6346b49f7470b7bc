// run_station: prepares the run (the image read and checked, the journal,
// the log and the scans), starts one worker per port, supervises them while
// drawing the live view or letting the event lines speak, and finishes with
// the summary and the exit status.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "station/journal.h"
#include "station/live_view.h"
#include "station/monitor.h"
#include "station/outbox.h"
#include "station/platform.h"
#include "station/passed.h"
#include "station/run.h"
#include "station/scanning.h"
#include "station/station.h"
#include "station/view.h"
#include "station/worker.h"

namespace stb::station {
namespace {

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

int status_of(const Journal& journal) {
  const bool any = journal.passed.load() + journal.failed.load() > 0;
  return any && journal.failed.load() == 0 && !journal.log_failed() ? exit_all_passed : exit_failed;
}

// The ports' rows as a monitor reads them: off the workers and the scans.
class WorkerRows final : public Rows {
 public:
  WorkerRows(std::span<const Worker> workers, const Scanning& scanning) : workers_(workers), scanning_(scanning) {}
  [[nodiscard]] Row row(std::size_t port) const override { return workers_[port].row(); }
  [[nodiscard]] ScanView scans() const override { return scanning_.view(); }

 private:
  std::span<const Worker> workers_;
  const Scanning& scanning_;
};

// Everything the station holds while it runs, in the order it is built.
struct Station {
  Station(const Options& options_, std::unique_ptr<const Run> run_, Monitor* monitor_)
      : options(options_),
        run(std::move(run_)),
        monitor(monitor_),
        live(live_terminal()),
        colour(live && std::getenv("NO_COLOR") == nullptr),
        // Standard output holds up to 32 KiB of event lines beyond what its
        // reader takes; standard error a good many records, should the log
        // fail.
        outbox(Outbox::open(32 * 1024, 1024 * 1024)),
        journal(live, outbox, *run),
        pace(monitor),
        shared(options, *run, journal),
        scanning(options, *run, journal),
        workers(std::make_unique<Worker[]>(options.ports.size())),
        all(workers.get(), options.ports.size()),
        rows(all, scanning),
        view(*run, all, colour, &scanning) {}

  const Options& options;
  const std::unique_ptr<const Run> run;
  Monitor* const monitor;
  const bool live;
  const bool colour;
  Outbox& outbox;
  Journal journal;
  Pace pace;  // tells the monitor of each record after it
  Shared shared;
  Scanning scanning;
  std::atomic<int> reopens{0};  // SIGHUPs
  const std::unique_ptr<Worker[]> workers;
  const std::span<Worker> all;
  WorkerRows rows;
  LiveView view;
};

// The run built, the log opened and the serials that passed in it read, the
// signals caught: everything before the first port starts. Null when the
// station must not start; what stopped it has been said.
std::unique_ptr<Station> prepare(const Options& options, Monitor* monitor, const Environment& environment) {
  std::unique_ptr<const Run> run =
      prepare_run(options, environment.clock != nullptr ? *environment.clock : system_clocks());
  if (!run) {
    return nullptr;
  }
  auto station = std::make_unique<Station>(options, std::move(run), monitor);
  Journal& journal = station->journal;
  journal.watch(&station->pace);
  if (options.log != nullptr && !journal.open_log(options.log, environment.before_sync)) {
    Outbox::close(station->outbox, std::chrono::seconds(2));
    return nullptr;
  }
  if (options.log != nullptr) {
    read_passed(options.log, station->scanning);
  }
  station->shared.scanning = &station->scanning;
  catch_interrupts(station->shared.interrupts);
  // SIGHUP reopens the log (after logrotate has renamed it); without a log
  // it ends the station as it always would.
  if (options.log != nullptr) {
    catch_reopen(station->reopens);
  }
  return station;
}

// The ports started, the monitor told, the scans taken.
void start(Station& station) {
  if (station.monitor != nullptr) {
    station.monitor->started(*station.run, station.rows);
  }
  for (std::size_t i = 0; i < station.all.size(); ++i) {
    station.all[i].start(i, station.shared);
  }
  // Scans typed into the station's terminal only while the live view runs
  // there; a standard input that is not a terminal is never read.
  station.scanning.start(station.live);
  if (station.monitor != nullptr) {
    station.monitor->running();
  }
}

// The second Ctrl-C: every running download is recorded as interrupted, the
// summary follows, and the ports' threads end with the process; the lock
// stays held so no port writes a record of its own after these.
[[noreturn]] void end_at_once(Station& station) {
  Journal& journal = station.journal;
  const auto guard = journal.end_at_once();
  for (const Worker& w : station.all) {
    BoxRecord r;
    if (w.interrupted_record(r)) {
      journal.write_locked(r);
    }
  }
  if (station.live) {
    station.view.draw(journal, station.pace.hours());
  }
  station.scanning.stop();  // the terminal as it was
  print_summary(journal, station.all, true);
  if (station.monitor != nullptr) {
    station.monitor->ended();
  }
  std::_Exit(exit_failed);
}

// Until every port's work has ended: the live view redrawn, a Ctrl-C told,
// a second one ending the station at once, a SIGHUP reopening the log.
void supervise(Station& station) {
  Journal& journal = station.journal;
  int reopened = 0;
  bool told = false;
  for (;;) {
    if (std::all_of(station.all.begin(), station.all.end(), [](const Worker& w) { return w.finished(); })) {
      return;
    }
    const int interrupts = station.shared.interrupts.load();
    if (interrupts >= 2) {
      end_at_once(station);
    }
    // SIGHUP: logrotate has renamed the log; records go on in a new file
    // under its name, each whole in one file or the other. Unless it was the
    // terminal of the live view that hung up: that is a Ctrl-C.
    if (const int n = station.reopens.load(); n != reopened) {
      reopened = n;
      if (station.live && !live_terminal()) {
        station.shared.interrupts.fetch_add(1);
      } else {
        journal.reopen_log();
      }
    }
    if (interrupts == 1 && !told) {
      told = true;
      journal.event("station", "Ctrl-C: no new downloads, the running ones end; Ctrl-C again ends them at once");
    }
    if (station.live) {
      station.view.draw(journal, station.pace.hours());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(station.live ? 250 : 50));
  }
}

// The ports' threads joined, the last frame drawn, the monitor told, the
// summary printed; the exit status.
int finish(Station& station) {
  for (Worker& w : station.all) {
    w.join();
  }
  station.scanning.stop();
  if (station.live) {
    station.view.draw(station.journal, station.pace.hours());
  }
  if (station.monitor != nullptr) {
    station.monitor->ended();
  }
  print_summary(station.journal, station.all);
  return status_of(station.journal);
}

}  // namespace

int run_station(const Options& options, Monitor* monitor, const Environment& environment) {
  const std::unique_ptr<Station> station = prepare(options, monitor, environment);
  if (!station) {
    return exit_failed;
  }
  start(*station);
  supervise(*station);
  return finish(*station);
}

}  // namespace stb::station
