// web_cost: what the station's web server costs the boxes. stbstation on N
// ports at once, each over its own emulated 115200-baud line to its own
// simulated box (all lines in one event loop, bench/line_loop.h), run three
// ways in turn: without the web; with --http, D dashboards following
// /events and a scrape of /metrics and /api/status every second; and the
// same over TLS with a login (--web-config, a certificate made here with
// the openssl command). The clients are curl processes, so that the same
// TLS library speaks for them whatever the mode. Prints one line per run:
// each port's line efficiency (the conversation's time at the line rate
// over its time) and the station's CPU time.
//
//   web_cost --station PATH [--ports 64] [--dashboards 16] [--records 4]
//            [--rounds 1] [--work DIR]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/line_loop.h"
#include "bench/options.h"
#include "harness/clock.h"
#include "harness/process.h"
#include "sim/image_builder.h"

namespace {

using namespace stb;
using namespace std::chrono_literals;

enum class Mode { plain, web, tls };
const char* mode_name(Mode m) { return m == Mode::plain ? "plain" : m == Mode::web ? "web" : "tls"; }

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

bool run_tool(const std::vector<std::string>& argv) {
  harness::Process p;
  if (!p.start(argv)) {
    return false;
  }
  const harness::RunResult r = p.finish_within(60s);
  if (r.status != 0) {
    std::fprintf(stderr, "%s: %s", argv[0].c_str(), r.err.c_str());
  }
  return r.status == 0;
}

// A certificate for 127.0.0.1 (its own CA) and a web configuration with TLS
// and one login, in `work`.
bool make_tls(const std::string& work) {
  const std::string key = work + "/bench.key";
  const std::string cert = work + "/bench.crt";
  if (!run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                 "subjectAltName=IP:127.0.0.1"})) {
    return false;
  }
  // htpasswd -nbBC 10 bench bench
  std::ofstream(work + "/bench-web.yml")
      << "tls_server_config:\n  cert_file: bench.crt\n  key_file: bench.key\n"
         "basic_auth_users:\n  bench: $2y$10$CVndyTXgl6ZU6AE/tKgRi.Db0i8Nc39HeXYKkOtF2rz7/w9qAXhL.\n";
  return true;
}

struct Run {
  Mode mode = Mode::plain;
  std::size_t ok = 0;
  std::vector<double> efficiency;  // per port, sorted
  double cpu_s = 0;
  long peak_kib = 0;
  std::uint64_t scrapes = 0;
  std::uint64_t scrapes_failed = 0;
  double sim_cpu_s = 0;
};

double cpu_of(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Run run_once(const std::string& station, std::size_t n, std::size_t dashboards, const bench::HostScript& script,
             const std::string& image_path, const std::string& work, Mode mode, int round) {
  Run run;
  run.mode = mode;
  const std::string log = work + "/" + mode_name(mode) + "-" + std::to_string(round) + ".jsonl";
  std::remove(log.c_str());

  bench::LineLoop loop({115200, 0, false, 2'000'000}, script);
  std::vector<std::string> argv{station, "--continuous", "--count", std::to_string(n), "--log", log};
  if (mode != Mode::plain) {
    argv.insert(argv.end(), {"--http", "127.0.0.1:0"});
  }
  if (mode == Mode::tls) {
    argv.insert(argv.end(), {"--web-config", work + "/bench-web.yml"});
  }
  argv.push_back(image_path);
  for (std::size_t i = 0; i < n; ++i) {
    if (!loop.add_line()) {
      std::perror("line");
      std::exit(1);
    }
    argv.push_back(loop.path(i));
  }
  harness::Process child;
  if (!child.start(argv, harness::RunOptions{})) {
    std::fprintf(stderr, "cannot start %s\n", station.c_str());
    std::exit(1);
  }
  std::string base;
  if (mode != Mode::plain) {
    const std::string first = child.read_line(10s);
    const auto at = first.find("http");
    if (at == std::string::npos) {
      std::fprintf(stderr, "no web address: %s\n", first.c_str());
      std::exit(1);
    }
    base = first.substr(at);
    while (!base.empty() && (base.back() == '/' || base.back() == '\n' || base.back() == '\r')) {
      base.pop_back();  // paths bring their own slash
    }
  }
  // The clients: dashboards that follow the events, and a scraper.
  std::vector<std::string> curl{"curl", "-sS", "-o", "/dev/null", "--max-time", "600"};
  if (mode == Mode::tls) {
    curl.insert(curl.end(), {"--cacert", work + "/bench.crt", "-u", "bench:bench"});
  }
  std::vector<std::unique_ptr<harness::Process>> followers;
  std::atomic<bool> clients_stop{false};
  std::atomic<bool> sampled{false};  // the station has ended
  std::thread scraper;
  if (mode != Mode::plain) {
    for (std::size_t d = 0; d < dashboards; ++d) {
      std::vector<std::string> a = curl;
      a.insert(a.end(), {"-N", base + "/events"});
      followers.push_back(std::make_unique<harness::Process>());
      followers.back()->start(a);
    }
    scraper = std::thread([&] {
      while (!clients_stop) {
        for (const char* path : {"/metrics", "/api/status"}) {
          std::vector<std::string> a = curl;
          a.insert(a.end(), {"-f", "--max-time", "5", base + path});
          harness::Process p;
          const bool ok = p.start(a) && p.finish_within(10s).status == 0;
          if (!sampled) {
            ++(ok ? run.scrapes : run.scrapes_failed);
          }
        }
        for (int i = 0; i < 10 && !clients_stop; ++i) {
          std::this_thread::sleep_for(100ms);
        }
      }
    });
  }
  // The boxes speak a moment after the station has started its ports.
  loop.speak_at(harness::now_ns() + 2'000'000'000);
  bool ran = false;
  std::thread carrier([&] { ran = loop.run(); });
  // The station's own resident memory, sampled: the peak that rusage gives
  // a child also counts the benchmark it was forked from.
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
  clients_stop = true;  // the scrapes after the station's end are not counted
  if (scraper.joinable()) {
    scraper.join();
  }
  for (auto& f : followers) {
    f->stop();
  }
  loop.stop();
  carrier.join();
  if (!ran) {
    std::perror("line loop");
  }

  const double ceiling =
      static_cast<double>(script.bytes().size() + script.answers().size()) * 10.0 / 115200.0;
  for (const double s : good_seconds(log)) {
    run.efficiency.push_back(100 * ceiling / s);
  }
  std::sort(run.efficiency.begin(), run.efficiency.end());
  run.ok = run.efficiency.size();
  run.cpu_s = cpu_of(exit.usage);
  run.sim_cpu_s = cpu_of(loop.usage());
  run.peak_kib = peak_kib;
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
  const bench::HostScript script(image);
  const std::string image_path = work + "/web_cost.dnl";
  if (!sim::write_file(image_path, sim::image_bytes(image)) || !make_tls(work)) {
    std::fprintf(stderr, "cannot write %s or make a certificate there\n", work.c_str());
    return 1;
  }
  bool all_ok = true;
  for (int round = 0; round < static_cast<int>(*rounds); ++round) {
    // Taking turns, each round in another order, so a machine that slows
    // down meanwhile weighs on all three.
    const Mode order[3][3] = {{Mode::plain, Mode::web, Mode::tls},
                              {Mode::tls, Mode::plain, Mode::web},
                              {Mode::web, Mode::tls, Mode::plain}};
    for (const Mode mode : order[round % 3]) {
      const Run r = run_once(*station, n, static_cast<std::size_t>(*dashboards), script, image_path, work, mode, round);
      all_ok = all_ok && r.ok == n && r.scrapes_failed == 0;
      std::printf(
          "%-5s ports=%zu ok=%zu/%zu dashboards=%zu eff_best=%.2f%% eff_median=%.2f%% eff_worst=%.2f%% cpu_s=%.2f "
          "rss_peak_kib=%ld scrapes=%llu scrapes_failed=%llu sim_cpu_s=%.2f\n",
          mode_name(mode), n, r.ok, n, mode == Mode::plain ? std::size_t{0} : static_cast<std::size_t>(*dashboards),
          r.efficiency.empty() ? 0 : r.efficiency.back(), median(r.efficiency),
          r.efficiency.empty() ? 0 : r.efficiency.front(), r.cpu_s, r.peak_kib,
          static_cast<unsigned long long>(r.scrapes), static_cast<unsigned long long>(r.scrapes_failed), r.sim_cpu_s);
      std::fflush(stdout);
    }
  }
  for (const char* f : {"/web_cost.dnl", "/bench.key", "/bench.crt", "/bench-web.yml"}) {
    std::remove((work + f).c_str());
  }
  return all_ok ? 0 : 1;
}
