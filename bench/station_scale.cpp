// station_scale: stbstation on N ports at once, each over its own emulated
// line to its own simulated box, one download of 64 KiB records per port.
// Prints one line of figures: each port's time and line efficiency, the
// station's CPU time, share of a core and peak memory, and the same CPU
// figures for the simulation beside them, so that a reader sees which of
// the two limits a row.
//
//   station_scale --station PATH --ports N [--records R] [--work DIR]
//                 [--baud B] [--latency-ms MS] [--drain continuous|stepped]
//                 [--sim loop|threads] [--tick-ms MS]
//   station_scale --stbflash PATH --ports N ...   the same with one stbflash
//                 per port, for comparison
//
// --sim loop (the default) carries every line and box in one event loop
// (bench/line_loop.h); --sim threads gives each line an emulator thread
// and each box a thread of its own (bench/line_emulator.h, sim/box.h), the
// simulation this benchmark used before. --baud 0 takes the pacing away:
// the station then runs as fast as it can, for its CPU per megabyte.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/clock.h"
#include "harness/line_emulator.h"
#include "bench/line_loop.h"
#include "bench/options.h"
#include "sim/box.h"
#include "sim/image_builder.h"
#include "harness/process.h"

namespace {

using namespace stb;

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
double cpu_of(const rusage& u) { return seconds_of(u.ru_utime) + seconds_of(u.ru_stime); }

double process_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return cpu_of(u);
}

// Every byte of one download's conversation, both ways, from the host's
// first 2ACK3 to the box's 2DVD3 (the opening word comes before the clock
// starts): the time it takes at the line rate is the ceiling.
std::uint64_t conversation_bytes(const bench::HostScript& script) {
  return script.bytes().size() + script.answers().size();
}

// The "seconds" and "outcome" of each record in the log.
struct Finished {
  double seconds = 0;
  bool ok = false;
};

std::vector<Finished> read_log(const std::string& path) {
  std::vector<Finished> all;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    Finished f;
    const auto at = line.find("\"seconds\":");
    if (at != std::string::npos) {
      f.seconds = std::strtod(line.c_str() + at + 10, nullptr);
    }
    f.ok = line.find("\"outcome\":\"ok\"") != std::string::npos;
    all.push_back(f);
  }
  return all;
}

// The peak resident memory of running programs, from /proc, read while they
// run: the resource usage of a child that ends counts the memory of the
// process it was forked from (this benchmark, with every line's queues) as
// its own, from before it started the program.
class PeakWatch {
 public:
  void watch(pid_t pid) {
    const std::lock_guard lock(mutex_);
    pids_.push_back(pid);
  }
  void start() {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
        for (const pid_t pid : pids_) {
          peak_kib_ = std::max(peak_kib_, high_water_kib(pid));
        }
      }
    });
  }
  // Stops the watch; the largest peak of any one program seen.
  long finish() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    return peak_kib_;
  }

 private:
  static long high_water_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmHWM:", 0) == 0) {
        return std::strtol(line.c_str() + 6, nullptr, 10);
      }
    }
    return 0;
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<pid_t> pids_;
  bool done_ = false;
  long peak_kib_ = 0;
  std::thread thread_;
};

struct SimSettings {
  std::uint32_t baud = 115200;
  std::int64_t latency_ns = 0;
  bool stepped = false;
  std::int64_t tick_ns = 2'000'000;
};

// The lines and boxes, however they are carried.
class Simulation {
 public:
  virtual ~Simulation() = default;
  // Makes `n` lines; false with a message on failure.
  virtual bool open(std::size_t n) = 0;
  [[nodiscard]] virtual std::string path(std::size_t i) const = 0;
  // The boxes say their opening words `after_ms` from now.
  virtual bool start(int after_ms) = 0;
  // Ends the simulation: how many boxes completed their download, with what
  // they saw amiss on stderr.
  virtual std::size_t finish() = 0;
  // The simulation's CPU time, after finish().
  [[nodiscard]] virtual double cpu_s() const = 0;
  [[nodiscard]] virtual std::string counts() const { return ""; }
};

class LoopSimulation final : public Simulation {
 public:
  LoopSimulation(const SimSettings& s, const bench::HostScript& script)
      : loop_({s.baud, s.latency_ns, s.stepped, s.tick_ns}, script) {}
  bool open(std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) {
      if (!loop_.add_line()) {
        std::perror("line");
        return false;
      }
    }
    return true;
  }
  [[nodiscard]] std::string path(std::size_t i) const override { return loop_.path(i); }
  bool start(int after_ms) override {
    started_ = harness::now_ns();
    loop_.speak_at(started_ + std::int64_t{after_ms} * 1'000'000);
    thread_ = std::thread([this] { ran_ = loop_.run(); });
    return true;
  }
  std::size_t finish() override {
    loop_.stop();
    thread_.join();
    elapsed_ = static_cast<double>(harness::now_ns() - started_) / 1e9;
    if (!ran_) {
      std::perror("line loop");
    }
    std::size_t completed = 0;
    for (std::size_t i = 0; i < loop_.size(); ++i) {
      completed += loop_.box(i).completed() ? 1 : 0;
      if (!loop_.box(i).completed()) {
        std::fprintf(stderr, "box %zu (%s): %s\n", i + 1, loop_.path(i).c_str(),
                     loop_.box(i).failed() ? loop_.box(i).problem().c_str() : "download not finished");
      }
    }
    return ran_ ? completed : 0;
  }
  [[nodiscard]] double cpu_s() const override { return cpu_of(loop_.usage()); }
  [[nodiscard]] std::string counts() const override {
    const bench::LoopCounts& c = loop_.counts();
    char text[160];
    std::snprintf(text, sizeof text, " sim_wakeups_per_s=%.0f sim_reads_per_s=%.0f",
                  static_cast<double>(c.wakeups) / elapsed_, static_cast<double>(c.reads) / elapsed_);
    return text;
  }

 private:
  bench::LineLoop loop_;
  std::thread thread_;
  bool ran_ = false;
  std::int64_t started_ = 0;
  double elapsed_ = 1;
};

// The simulation as it was: a thread per emulated line, a thread per box.
class ThreadSimulation final : public Simulation {
 public:
  explicit ThreadSimulation(const SimSettings& s) : settings_(s) {}
  bool open(std::size_t n) override {
    cpu_at_start_ = process_cpu();
    for (std::size_t i = 0; i < n; ++i) {
      lines_.push_back(std::make_unique<harness::LineEmulator>());
      harness::LineConfig config;
      config.baud = settings_.baud;
      config.latency_ns = settings_.latency_ns;
      config.drain = settings_.stepped ? harness::Drain::stepped : harness::Drain::continuous;
      if (!lines_.back()->open(config)) {
        std::perror("line emulator");
        return false;
      }
    }
    for (auto& line : lines_) {
      carriers_.emplace_back([this, l = line.get()] { l->run(stop_, nullptr); });
    }
    return true;
  }
  [[nodiscard]] std::string path(std::size_t i) const override { return lines_[i]->path(harness::Side::host); }
  bool start(int after_ms) override {
    for (auto& line : lines_) {
      sim::Settings s;
      s.opener_delay_ms = after_ms;
      s.settle_ms = 5;  // the box answers the host's 2ACK3 at once
      s.wait_ms = 120'000;
      boxes_.push_back(std::make_unique<sim::Box>(s));
      if (!boxes_.back()->open_device(line->path(harness::Side::box))) {
        std::fprintf(stderr, "box: %s\n", boxes_.back()->error().c_str());
        return false;
      }
      boxes_.back()->start();
    }
    return true;
  }
  std::size_t finish() override {
    for (auto& box : boxes_) {
      box->stop();
    }
    std::size_t completed = 0;
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
      const sim::Transcript t = boxes_[i]->wait();
      // Stopped once its reports are out: the host's close is not seen here.
      const bool done = t.problems.empty() && t.payloads.size() > 0;
      completed += done ? 1 : 0;
      for (std::size_t p = 0; p < t.problems.size() && p < 3; ++p) {
        std::fprintf(stderr, "box %zu (%s): %s\n", i + 1, path(i).c_str(), t.problems[p].c_str());
      }
    }
    stop_ = true;
    for (std::thread& t : carriers_) {
      t.join();
    }
    // Everything the process did beside the waits for the programs: the
    // emulators and the boxes.
    cpu_ = process_cpu() - cpu_at_start_;
    return completed;
  }
  [[nodiscard]] double cpu_s() const override { return cpu_; }

 private:
  SimSettings settings_;
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<harness::LineEmulator>> lines_;
  std::vector<std::thread> carriers_;
  std::vector<std::unique_ptr<sim::Box>> boxes_;
  double cpu_at_start_ = 0;
  double cpu_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  if (!options.parse(argc, argv, 1,
                     {"station", "stbflash", "ports", "records", "work", "baud", "latency-ms", "drain", "sim",
                      "tick-ms"})) {
    return 2;
  }
  const auto flash = options.text("stbflash");
  const auto program = flash ? flash : options.text("station");
  const auto ports = options.number("ports", 1);
  const auto records = options.number("records", 4);
  const auto baud = options.number("baud", 115200);
  const auto latency = options.number("latency-ms", 0);
  const auto tick = options.number("tick-ms", 2);
  const std::string work = options.text("work").value_or("/tmp");
  const std::string drain = options.text("drain").value_or("continuous");
  const std::string kind = options.text("sim").value_or("loop");
  if (!program || !ports || !records || !baud || !latency || !tick || *ports < 1 ||
      (drain != "continuous" && drain != "stepped") || (kind != "loop" && kind != "threads")) {
    std::fprintf(stderr, "usage: station_scale --station PATH --ports N [--records R] [--work DIR] [--baud B]\n"
                         "       [--latency-ms MS] [--drain continuous|stepped] [--sim loop|threads] [--tick-ms MS]\n");
    return 2;
  }
  const auto n = static_cast<std::size_t>(*ports);

  const std::size_t sizes[] = {sim::max_payload};
  const sim::Image image = sim::numbered_image(static_cast<std::size_t>(*records), sizes);
  const bench::HostScript script(image);
  const std::string tag = std::to_string(n) + (flash ? "-flash" : "");
  const std::string image_path = work + "/scale.dnl";
  const std::string log = work + "/scale-" + tag + ".jsonl";
  std::remove(log.c_str());
  if (!sim::write_file(image_path, sim::image_bytes(image))) {
    std::fprintf(stderr, "cannot write %s\n", image_path.c_str());
    return 1;
  }

  SimSettings settings;
  settings.baud = static_cast<std::uint32_t>(*baud);
  settings.latency_ns = bench::ms_to_ns(*latency);
  settings.stepped = drain == "stepped";
  settings.tick_ns = bench::ms_to_ns(*tick);
  std::unique_ptr<Simulation> simulation;
  if (kind == "loop") {
    simulation = std::make_unique<LoopSimulation>(settings, script);
  } else {
    simulation = std::make_unique<ThreadSimulation>(settings);
  }
  if (!simulation->open(n)) {
    return 1;
  }

  // The station: a port's download starts at its box's opening word, so
  // the time before it (the station starting its threads) is not counted;
  // the boxes speak a moment after the station has started. stbflash
  // instead finds the box's word waiting on its line.
  harness::RunResult exit;
  PeakWatch peaks;
  std::vector<Finished> flash_runs;
  double wall = 0;
  if (!flash) {
    std::vector<std::string> argv_station{*program, "--continuous", "--count", std::to_string(n), "--log", log,
                                          image_path};
    for (std::size_t i = 0; i < n; ++i) {
      argv_station.push_back(simulation->path(i));
    }
    harness::Process child;
    if (!child.start(argv_station, harness::logged_to(work + "/scale-" + tag + ".out"))) {
      std::fprintf(stderr, "cannot start %s\n", program->c_str());
      return 1;
    }
    peaks.watch(child.pid());
    peaks.start();
    const std::int64_t spoken = harness::now_ns() + 2'000'000'000;
    if (!simulation->start(2000)) {
      return 1;
    }
    exit = child.finish_within(std::chrono::minutes(10));
    // The share of a core is taken over the downloads, from the boxes'
    // opening words to the station's end.
    wall = static_cast<double>(exit.end_ns - spoken) / 1e9;
  } else {
    if (!simulation->start(0)) {
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the words are on the lines
    std::vector<std::unique_ptr<harness::Process>> flashers;
    std::vector<std::int64_t> started;
    for (std::size_t i = 0; i < n; ++i) {
      flashers.push_back(std::make_unique<harness::Process>());
      started.push_back(harness::now_ns());
      flashers.back()->start({*program, image_path, simulation->path(i)},
                             harness::logged_to(work + "/flash-" + std::to_string(i) + ".out"));
      peaks.watch(flashers.back()->pid());
    }
    peaks.start();
    // Waited for side by side, so each end time is its own.
    std::vector<harness::RunResult> ends(n);
    std::vector<std::thread> waiters;
    for (std::size_t i = 0; i < n; ++i) {
      waiters.emplace_back([&, i] { ends[i] = flashers[i]->finish_within(std::chrono::minutes(10)); });
    }
    for (std::thread& t : waiters) {
      t.join();
    }
    exit.status = 0;
    std::int64_t last_end = started.front();
    for (std::size_t i = 0; i < n; ++i) {
      const harness::RunResult& e = ends[i];
      const bool ok = e.exited() && e.status == 0;
      flash_runs.push_back({static_cast<double>(e.end_ns - started[i]) / 1e9, ok});
      last_end = std::max(last_end, e.end_ns);
      if (!ok) {
        exit.status = 1;
      }
      exit.usage.ru_utime.tv_sec += e.usage.ru_utime.tv_sec;
      exit.usage.ru_utime.tv_usec += e.usage.ru_utime.tv_usec;
      exit.usage.ru_stime.tv_sec += e.usage.ru_stime.tv_sec;
      exit.usage.ru_stime.tv_usec += e.usage.ru_stime.tv_usec;
    }
    wall = static_cast<double>(last_end - started.front()) / 1e9;
  }
  const long peak_kib = peaks.finish();
  const std::size_t boxes_done = simulation->finish();

  std::vector<Finished> done = flash ? flash_runs : read_log(log);
  std::vector<double> seconds;
  std::size_t ok = 0;
  for (const Finished& f : done) {
    seconds.push_back(f.seconds);
    ok += f.ok ? 1 : 0;
  }
  std::sort(seconds.begin(), seconds.end());
  const double line_s = *baud > 0 ? 10.0 / *baud : 0;
  const double ceiling = static_cast<double>(conversation_bytes(script)) * line_s;
  const double best = seconds.empty() ? 0 : seconds.front();
  const double worst = seconds.empty() ? 0 : seconds.back();
  const double median = seconds.empty() ? 0 : seconds[seconds.size() / 2];
  const double cpu = cpu_of(exit.usage);
  const double sim_cpu = simulation->cpu_s();
  const double megabytes = static_cast<double>(script.bytes().size() * n) / 1e6;  // sent by the hosts
  const auto pct = [&](double part, double whole) { return whole > 0 ? 100 * part / whole : 0; };
  std::printf(
      "program=%s sim=%s drain=%s baud=%.0f ports=%zu ok=%zu/%zu boxes=%zu/%zu status=%d ceiling_s=%.3f "
      "best_s=%.3f median_s=%.3f worst_s=%.3f eff_best=%.2f%% eff_median=%.2f%% eff_worst=%.2f%% "
      "wall_s=%.2f cpu_s=%.3f cpu_core=%.2f%% cpu_ms_per_mb=%.1f peak_kib=%ld "
      "sim_cpu_s=%.3f sim_core=%.2f%% bench_cpu_s=%.3f%s\n",
      flash ? "stbflash" : "stbstation", kind.c_str(), drain.c_str(), *baud, n, ok, n, boxes_done, n,
      exit.exited() ? exit.status : -1, ceiling, best, median, worst, pct(ceiling, best), pct(ceiling, median),
      pct(ceiling, worst), wall, cpu, pct(cpu, wall), 1000 * cpu / megabytes, peak_kib, sim_cpu,
      pct(sim_cpu, wall), process_cpu(), simulation->counts().c_str());
  return ok == n && boxes_done == n && exit.exited() && exit.status == 0 ? 0 : 1;
}
