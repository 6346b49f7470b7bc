// station_scale: stbstation on N ports at once, each over its own emulated
// 115200-baud line to its own simulated box, one 64 KiB-record download per
// port. Prints one line of figures: each port's time and line efficiency,
// the station's CPU time and peak memory.
//
//   station_scale --station PATH --ports N [--records R] [--work DIR]
//                 [--latency-ms MS] [--drain continuous|stepped]
//   station_scale --stbflash PATH --ports N ...   the same with one stbflash
//                 per port, for comparison

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/clock.h"
#include "harness/line_emulator.h"
#include "bench/options.h"
#include "sim/box.h"
#include "sim/image_builder.h"
#include "harness/process.h"

namespace {

using namespace stb;

// Every byte of one download's conversation, both ways, from the host's
// first 2ACK3 to the box's 2DVD3 (the opening word comes before the clock
// starts): the time it takes at the line rate is the ceiling.
std::uint64_t conversation_bytes(const sim::Image& image) {
  std::uint64_t host = 5 + sim::file_header_size + 5 + 5;  // 2ACK3, header, 2NXT3, 2DIS3
  for (const sim::Record& r : image.records) {
    host += sim::descriptor_size + 5 + sim::packet_header_size + r.payload.size() + sim::trailer_size + 5;
  }
  const std::uint64_t box = 5 * (1 + 1 + 2 * image.records.size() + 1 + 3);  // 2NXT3, ACKs, reports
  return host + box;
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

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  if (!options.parse(argc, argv, 1, {"station", "stbflash", "ports", "records", "work", "latency-ms", "drain"})) {
    return 2;
  }
  const auto flash = options.text("stbflash");
  const auto station = flash ? flash : options.text("station");
  const auto ports = options.number("ports", 1);
  const auto records = options.number("records", 4);
  const auto latency = options.number("latency-ms", 0);
  const std::string work = options.text("work").value_or("/tmp");
  const std::string drain = options.text("drain").value_or("continuous");
  if (!station || !ports || !records || !latency || *ports < 1 || (drain != "continuous" && drain != "stepped")) {
    std::fprintf(stderr, "usage: station_scale --station PATH --ports N [--records R] [--work DIR]\n");
    return 2;
  }
  const auto n = static_cast<std::size_t>(*ports);

  const std::size_t sizes[] = {sim::max_payload};
  const sim::Image image = sim::numbered_image(static_cast<std::size_t>(*records), sizes);
  const std::string image_path = work + "/scale.dnl";
  const std::string log = work + "/scale-" + std::to_string(n) + ".jsonl";
  std::remove(log.c_str());
  if (!sim::write_file(image_path, sim::image_bytes(image))) {
    std::fprintf(stderr, "cannot write %s\n", image_path.c_str());
    return 1;
  }

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<harness::LineEmulator>> lines;
  std::vector<std::thread> carriers;
  std::vector<std::unique_ptr<sim::Box>> boxes;
  std::vector<std::string> argv_station{*station, "--continuous", "--count", std::to_string(n), "--log", log,
                                        image_path};
  for (std::size_t i = 0; i < n; ++i) {
    lines.push_back(std::make_unique<harness::LineEmulator>());
    harness::LineConfig config;
    config.latency_ns = bench::ms_to_ns(*latency);
    config.drain = drain == "stepped" ? harness::Drain::stepped : harness::Drain::continuous;
    if (!lines.back()->open(config)) {
      std::perror("line emulator");
      return 1;
    }
    argv_station.push_back(lines.back()->path(harness::Side::host));
  }
  for (auto& line : lines) {
    carriers.emplace_back([&stop, l = line.get()] { l->run(stop, nullptr); });
  }
  // Continuous mode: a port's download starts at its box's opening word,
  // so the time before it (the station starting its threads) is not
  // counted; the boxes speak a moment after the station has started.
  // stbflash instead finds the box's word waiting on its line.
  harness::Process child;
  if (!flash && !child.start(argv_station, harness::logged_to(work + "/scale-" + std::to_string(n) + ".out"))) {
    std::fprintf(stderr, "cannot start %s\n", station->c_str());
    return 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    sim::Settings s;
    s.opener_delay_ms = flash ? 0 : 2000;
    s.settle_ms = 5;  // the box answers the host's 2ACK3 at once
    s.wait_ms = 120'000;
    boxes.push_back(std::make_unique<sim::Box>(s));
    if (!boxes.back()->open_device(lines[i]->path(harness::Side::box))) {
      std::fprintf(stderr, "box: %s\n", boxes.back()->error().c_str());
      return 1;
    }
    boxes.back()->start();
  }
  harness::RunResult exit;
  std::vector<Finished> flash_runs;
  if (flash) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the words are on the lines
    std::vector<std::unique_ptr<harness::Process>> flashers;
    std::vector<std::int64_t> started;
    for (std::size_t i = 0; i < n; ++i) {
      flashers.push_back(std::make_unique<harness::Process>());
      started.push_back(harness::now_ns());
      flashers.back()->start({*flash, image_path, lines[i]->path(harness::Side::host)},
                             harness::logged_to(work + "/flash-" + std::to_string(i) + ".out"));
    }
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
    for (std::size_t i = 0; i < n; ++i) {
      const harness::RunResult& e = ends[i];
      const bool ok = e.exited() && e.status == 0;
      flash_runs.push_back({static_cast<double>(e.end_ns - started[i]) / 1e9, ok});
      if (!ok) {
        exit.status = 1;
      }
      exit.usage.ru_utime.tv_sec += e.usage.ru_utime.tv_sec;
      exit.usage.ru_utime.tv_usec += e.usage.ru_utime.tv_usec;
      exit.usage.ru_stime.tv_sec += e.usage.ru_stime.tv_sec;
      exit.usage.ru_stime.tv_usec += e.usage.ru_stime.tv_usec;
      exit.usage.ru_maxrss += e.usage.ru_maxrss;  // the sum of the processes' peaks
    }
  } else {
    exit = child.finish_within(std::chrono::minutes(10));
  }
  for (auto& box : boxes) {
    box->stop();
  }
  // What the boxes saw amiss, for a run that failed.
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const sim::Transcript t = boxes[i]->wait();
    for (std::size_t p = 0; p < t.problems.size() && p < 3; ++p) {
      std::fprintf(stderr, "box %zu (%s): %s\n", i + 1, lines[i]->path(harness::Side::host).c_str(),
                   t.problems[p].c_str());
    }
  }
  stop = true;
  for (std::thread& t : carriers) {
    t.join();
  }

  std::vector<Finished> done = read_log(log);
  if (flash) {
    done = flash_runs;
  }
  std::vector<double> seconds;
  std::size_t ok = 0;
  for (const Finished& f : done) {
    seconds.push_back(f.seconds);
    ok += f.ok ? 1 : 0;
  }
  std::sort(seconds.begin(), seconds.end());
  const double ceiling = static_cast<double>(conversation_bytes(image)) * 10.0 / 115200.0;
  const double worst = seconds.empty() ? 0 : seconds.back();
  const double median = seconds.empty() ? 0 : seconds[seconds.size() / 2];
  const double cpu = static_cast<double>(exit.usage.ru_utime.tv_sec + exit.usage.ru_stime.tv_sec) +
                     static_cast<double>(exit.usage.ru_utime.tv_usec + exit.usage.ru_stime.tv_usec) / 1e6;
  std::printf(
      "drain=%s ports=%zu ok=%zu/%zu status=%d ceiling_s=%.3f best_s=%.3f median_s=%.3f worst_s=%.3f "
      "eff_best=%.2f%% eff_median=%.2f%% eff_worst=%.2f%% cpu_s=%.2f peak_kib=%ld\n",
      drain.c_str(), n, ok, n, exit.exited() ? exit.status : -1, ceiling, seconds.empty() ? 0 : seconds.front(), median, worst,
      seconds.empty() ? 0 : 100 * ceiling / seconds.front(),
      median > 0 ? 100 * ceiling / median : 0, worst > 0 ? 100 * ceiling / worst : 0, cpu, exit.usage.ru_maxrss);
  return ok == n && exit.exited() && exit.status == 0 ? 0 : 1;
}
