// web_cost: what the station's web server costs the boxes. stbstation on N
// ports at once, each over its own emulated 115200-baud line to its own
// simulated box, run without the web and with it (--http, D dashboards
// following /events and a scrape of /metrics and /api/status every second),
// the two runs taking turns. Prints one line per run: each port's line
// efficiency (the conversation's time at the line rate over its time) and
// the station's CPU time.
//
//   web_cost --station PATH [--ports 64] [--dashboards 16] [--records 4]
//            [--rounds 1] [--work DIR]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/options.h"
#include "harness/line_emulator.h"
#include "harness/process.h"
#include "sim/box.h"
#include "sim/image_builder.h"

namespace {

using namespace stb;
using namespace std::chrono_literals;

// Every byte of one download's conversation, both ways, from the host's
// first 2ACK3 to the box's 2DVD3: its time at the line rate is the ceiling.
std::uint64_t conversation_bytes(const sim::Image& image) {
  std::uint64_t host = 5 + sim::file_header_size + 5 + 5;
  for (const sim::Record& r : image.records) {
    host += sim::descriptor_size + 5 + sim::packet_header_size + r.payload.size() + sim::trailer_size + 5;
  }
  const std::uint64_t box = 5 * (1 + 1 + 2 * image.records.size() + 1 + 3);
  return host + box;
}

std::vector<double> good_seconds(const std::string& log) {
  std::vector<double> all;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("\"seconds\":");
    if (at != std::string::npos && line.find("\"outcome\":\"ok\"") != std::string::npos) {
      all.push_back(std::strtod(line.c_str() + at + 10, nullptr));
    }
  }
  return all;
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a request and reads until the server closes or `stop`; the bytes read.
std::uint64_t exchange(int port, const std::string& path, const std::atomic<bool>& stop) {
  const int fd = connect_to(port);
  if (fd < 0) {
    return 0;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::uint64_t got = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      got += static_cast<std::uint64_t>(n);
    }
  }
  ::close(fd);
  return got;
}

struct Run {
  bool web = false;
  std::size_t ok = 0;
  std::vector<double> efficiency;  // per port, sorted
  double cpu_s = 0;
  long peak_kib = 0;
  std::uint64_t event_bytes = 0;
  std::uint64_t scrapes = 0;
};

Run run_once(const std::string& station, std::size_t n, std::size_t dashboards, const sim::Image& image,
             const std::string& image_path, const std::string& work, bool web, int round) {
  Run run;
  run.web = web;
  const std::string tag = std::string(web ? "web" : "plain") + "-" + std::to_string(round);
  const std::string log = work + "/" + tag + ".jsonl";
  std::remove(log.c_str());

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<harness::LineEmulator>> lines;
  std::vector<std::thread> carriers;
  std::vector<std::string> argv{station, "--continuous", "--count", std::to_string(n), "--log", log};
  if (web) {
    argv.insert(argv.end(), {"--http", "127.0.0.1:0"});
  }
  argv.push_back(image_path);
  for (std::size_t i = 0; i < n; ++i) {
    lines.push_back(std::make_unique<harness::LineEmulator>());
    if (!lines.back()->open(harness::LineConfig{})) {
      std::perror("line emulator");
      std::exit(1);
    }
    argv.push_back(lines.back()->path(harness::Side::host));
  }
  for (auto& line : lines) {
    carriers.emplace_back([&stop, l = line.get()] { l->run(stop, nullptr); });
  }
  harness::Process child;
  if (!child.start(argv, harness::RunOptions{})) {
    std::fprintf(stderr, "cannot start %s\n", station.c_str());
    std::exit(1);
  }
  int port = 0;
  if (web) {
    const std::string first = child.read_line(10s);
    const auto at = first.rfind(':');
    port = at == std::string::npos ? 0 : std::atoi(first.c_str() + at + 1);
    if (port == 0) {
      std::fprintf(stderr, "no web address: %s\n", first.c_str());
      std::exit(1);
    }
  }
  // The clients: dashboards that follow the events, and a scraper.
  std::atomic<bool> clients_stop{false};
  std::atomic<std::uint64_t> event_bytes{0};
  std::atomic<std::uint64_t> scrapes{0};
  std::vector<std::thread> clients;
  if (web) {
    for (std::size_t d = 0; d < dashboards; ++d) {
      clients.emplace_back([&] { event_bytes += exchange(port, "/events", clients_stop); });
    }
    clients.emplace_back([&] {
      while (!clients_stop) {
        exchange(port, "/metrics", clients_stop);
        exchange(port, "/api/status", clients_stop);
        ++scrapes;
        for (int i = 0; i < 10 && !clients_stop; ++i) {
          std::this_thread::sleep_for(100ms);
        }
      }
    });
  }
  std::vector<std::unique_ptr<sim::Box>> boxes;
  for (std::size_t i = 0; i < n; ++i) {
    sim::Settings s;
    s.opener_delay_ms = 2000;  // after the station has started its ports
    s.settle_ms = 5;
    s.wait_ms = 120'000;
    boxes.push_back(std::make_unique<sim::Box>(s));
    if (!boxes.back()->open_device(lines[i]->path(harness::Side::box))) {
      std::fprintf(stderr, "box: %s\n", boxes.back()->error().c_str());
      std::exit(1);
    }
    boxes.back()->start();
  }
  // The station's own resident memory, sampled: the peak that rusage gives
  // a child also counts the benchmark it was forked from.
  std::atomic<bool> sampled{false};
  long peak_kib = 0;
  std::thread sampler([&] {
    const std::string status = "/proc/" + std::to_string(child.pid()) + "/status";
    while (!sampled) {
      std::ifstream in(status);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
          peak_kib = std::max(peak_kib, std::atol(line.c_str() + 6));
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // The output is read while it runs: a pipe that fills would stop it.
  const harness::RunResult exit = child.finish_within(std::chrono::minutes(10));
  sampled = true;
  sampler.join();
  clients_stop = true;
  for (std::thread& t : clients) {
    t.join();
  }
  for (auto& box : boxes) {
    box->stop();
    box->wait();
  }
  stop = true;
  for (std::thread& t : carriers) {
    t.join();
  }

  const double ceiling = static_cast<double>(conversation_bytes(image)) * 10.0 / 115200.0;
  for (const double s : good_seconds(log)) {
    run.efficiency.push_back(100 * ceiling / s);
  }
  std::sort(run.efficiency.begin(), run.efficiency.end());
  run.ok = run.efficiency.size();
  run.cpu_s = static_cast<double>(exit.usage.ru_utime.tv_sec + exit.usage.ru_stime.tv_sec) +
              static_cast<double>(exit.usage.ru_utime.tv_usec + exit.usage.ru_stime.tv_usec) / 1e6;
  run.peak_kib = peak_kib;
  run.event_bytes = event_bytes;
  run.scrapes = scrapes;
  std::remove(log.c_str());
  return run;
}

double median(const std::vector<double>& v) { return v.empty() ? 0 : v[v.size() / 2]; }

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  if (!options.parse(argc, argv, 1, {"station", "ports", "dashboards", "records", "rounds", "work"})) {
    return 2;
  }
  const auto station = options.text("station");
  const auto ports = options.number("ports", 64);
  const auto dashboards = options.number("dashboards", 16);
  const auto records = options.number("records", 4);
  const auto rounds = options.number("rounds", 1);
  const std::string work = options.text("work").value_or(".");
  if (!station || !ports || !dashboards || !records || !rounds || *ports < 1) {
    std::fprintf(stderr, "usage: web_cost --station PATH [--ports N] [--dashboards D] [--records R] [--rounds K]\n");
    return 2;
  }
  const auto n = static_cast<std::size_t>(*ports);
  const std::size_t sizes[] = {sim::max_payload};
  const sim::Image image = sim::numbered_image(static_cast<std::size_t>(*records), sizes);
  const std::string image_path = work + "/web_cost.dnl";
  if (!sim::write_file(image_path, sim::image_bytes(image))) {
    std::fprintf(stderr, "cannot write %s\n", image_path.c_str());
    return 1;
  }
  bool all_ok = true;
  std::vector<Run> runs;
  for (int round = 0; round < static_cast<int>(*rounds); ++round) {
    // Taking turns, so a machine that slows down meanwhile weighs on both.
    for (const bool web : {round % 2 == 1, round % 2 == 0}) {
      const Run r = run_once(*station, n, static_cast<std::size_t>(*dashboards), image, image_path, work, web, round);
      all_ok = all_ok && r.ok == n;
      std::printf(
          "%-5s ports=%zu ok=%zu/%zu dashboards=%zu eff_best=%.2f%% eff_median=%.2f%% eff_worst=%.2f%% cpu_s=%.2f "
          "rss_peak_kib=%ld event_kib=%.0f scrapes=%llu\n",
          web ? "web" : "plain", n, r.ok, n, web ? static_cast<std::size_t>(*dashboards) : std::size_t{0},
          r.efficiency.empty() ? 0 : r.efficiency.back(), median(r.efficiency),
          r.efficiency.empty() ? 0 : r.efficiency.front(), r.cpu_s, r.peak_kib,
          static_cast<double>(r.event_bytes) / 1024, static_cast<unsigned long long>(r.scrapes));
      std::fflush(stdout);
      runs.push_back(r);
    }
  }
  std::remove(image_path.c_str());
  return all_ok ? 0 : 1;
}
