// soak: stbstation --continuous for a whole shift in a few minutes. Boxes
// keep coming on every port, drawn from a seeded random mix of the ways a
// box behaves on a real bench; USB adapters are pulled out in the middle of
// downloads and plugged in again. The program writes down what each box did
// and how the station's process stood (memory, descriptors, threads) as it
// went; check.py then holds the station's records and summary against that.
// Every port is labelled and has a scanner of its own: before a box says its
// opening word the operator scans the serial on the box's label, and the
// station answers no box before its serial is there; every record must hold
// its box's serial.
//
//   soak --station PATH --work DIR [--ports N] [--boxes N] [--seed N]
//        [--warmup N]
//
// In DIR: records.jsonl (the station's log), station.out and station.err,
// boxes.jsonl (one line per box: what it was meant to do, what it did, and
// the record that must match), samples.csv (the process every 200 ms) and
// run.json (the figures at start, after warm-up and at the end).
//
// Exit status 0 when the run went through (every box served or left as
// planned, the station ended when told); 1 when it did not; 2 for a wrong
// command line.

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/options.h"
#include "harness/process.h"
#include "sim/adapter.h"
#include "sim/box.h"
#include "sim/image_builder.h"
#include "sim/noisy_line.h"
#include "sim/scanner.h"
#include "tools/common/json_writer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using stb::sim::Phase;
using stb::sim::Piece;
using stb::sim::Reply;

// ---- the mix of boxes -------------------------------------------------------

enum class Kind {
  healthy,
  silent,              // never says a word; taken away again after a while
  burn_fails,
  verify_fails,
  rejects_once,        // answers one record with 2ERR3, then takes it again
  chatter,             // boot messages before its opening word
  pulled_in_transfer,  // the adapter comes out while the image goes over
  pulled_in_final,     // ... while the host waits for the reports
  noise_in_record,     // a byte of a record hit by noise on its way to the box
  noise_in_ack,        // a byte of the box's acknowledgement of a record hit
};

struct Share {
  Kind kind;
  const char* name;
  int weight;
};

constexpr Share mix[] = {
    {Kind::healthy, "healthy", 30},
    {Kind::silent, "silent", 6},
    {Kind::burn_fails, "burn_fails", 8},
    {Kind::verify_fails, "verify_fails", 8},
    {Kind::rejects_once, "rejects_once", 10},
    {Kind::chatter, "chatter", 12},
    {Kind::pulled_in_transfer, "pulled_in_transfer", 6},
    {Kind::pulled_in_final, "pulled_in_final_wait", 6},
    {Kind::noise_in_record, "noise_in_record", 7},
    {Kind::noise_in_ack, "noise_in_ack", 7},
};

const char* name_of(Kind kind) {
  for (const Share& s : mix) {
    if (s.kind == kind) {
      return s.name;
    }
  }
  return "?";
}

// Small, so that boxes come quickly, with records of different lengths (one
// not a multiple of 8).
stb::sim::Image soak_image() {
  const std::size_t sizes[] = {512, 3, 2048, 100};
  return stb::sim::numbered_image(4, sizes);
}

// The bytes the host sends in a healthy download.
std::uint64_t healthy_wire_bytes(const stb::sim::Image& image) {
  std::uint64_t n = 5 + stb::sim::file_header_size + 5;  // 2ACK3, header, 2NXT3
  for (const stb::sim::Record& r : image.records) {
    n += stb::sim::descriptor_size + 5 + stb::sim::packet_header_size + r.payload.size() + stb::sim::trailer_size + 5;
  }
  return n + 5;  // 2DIS3
}

std::uint64_t record_bytes(const stb::sim::Image& image, int record) {
  return stb::sim::packet_header_size + image.records[static_cast<std::size_t>(record)].payload.size() +
         stb::sim::trailer_size;
}

// One box as drawn: its kind and whatever its misbehaviour needs.
struct Plan {
  Kind kind = Kind::healthy;
  int gap_ms = 0;  // after the box before it left
  int opener_delay_ms = 0;
  int record = 0;              // the record a fault is about
  int step = 0;                // pulled in the final wait: before which report
  bool on_descriptor = false;  // pulled in transfer: at the descriptor, not the record
  int delay_ms = 0;            // pulled: how long after the block the adapter comes out
  int dwell_ms = 0;            // silent: how long it sits there
  int away_ms = 0;             // pulled: how long the adapter stays out
  std::string chatter;
  std::string garbled;     // noise in the acknowledgement: as it arrives
  std::size_t noise_at = 0;  // noise in a record: which byte the host sends, from 0
  std::uint8_t flip = 0;     // ... and its bits that flip
};

// Boot messages with pieces of tokens in them, never the opening word.
std::string draw_chatter(std::mt19937& rng) {
  static const char* const pieces[] = {"\r\nU-Boot 2019.07 ", "2QX", "2QXI", "QXI3", "22Q", "starting app ",
                                       "2ACK3", "\r\n", "boot: 3 ", "\x01", "2", "2DVD3", "3"};
  std::uniform_int_distribution<std::size_t> which(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(1, 8);
  for (;;) {
    std::string text;
    for (int i = count(rng); i > 0; --i) {
      text += pieces[which(rng)];
    }
    // Short enough that the box's log line still shows the word after it.
    if (text.size() <= 50 && text.find("2QXI3") == std::string::npos) {
      return text;
    }
  }
}

// Where noise hits a record on its way to the box: a byte of the length its
// header states, which the box holds against the record's descriptor. The
// host's bytes from the box's opening word on: 2ACK3, the image header,
// 2NXT3, then for each record its descriptor, 2NXT3, the record, 2NXT3.
std::size_t length_byte_of(const stb::sim::Image& image, int record, int which) {
  std::size_t at = 5 + stb::sim::file_header_size + 5;
  for (int i = 0; i < record; ++i) {
    at += stb::sim::descriptor_size + 5 + stb::sim::packet_header_size +
          image.records[static_cast<std::size_t>(i)].payload.size() + stb::sim::trailer_size + 5;
  }
  return at + stb::sim::descriptor_size + 5 + 8 + static_cast<std::size_t>(which);
}

Plan draw(std::mt19937& rng, const stb::sim::Image& image) {
  const int records = static_cast<int>(image.records.size());
  int total = 0;
  for (const Share& s : mix) {
    total += s.weight;
  }
  int pick = std::uniform_int_distribution<int>(0, total - 1)(rng);
  Plan p;
  for (const Share& s : mix) {
    if (pick < s.weight) {
      p.kind = s.kind;
      break;
    }
    pick -= s.weight;
  }
  const auto between = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  p.gap_ms = between(0, 150);
  p.opener_delay_ms = between(0, 100);
  p.record = between(0, records - 1);
  p.step = between(0, 2);
  p.on_descriptor = between(0, 1) == 1;
  p.delay_ms = between(0, 300);
  p.dwell_ms = between(200, 1200);
  p.away_ms = between(200, 2500);
  p.chatter = draw_chatter(rng);
  p.garbled = "2ACK3";
  const std::size_t at = static_cast<std::size_t>(between(0, 4));
  char noise = p.garbled[at];
  while (noise == p.garbled[at]) {
    noise = static_cast<char>(between(0, 255));
  }
  p.garbled[at] = noise;
  p.noise_at = length_byte_of(image, p.record, between(0, 3));
  p.flip = static_cast<std::uint8_t>(1u << between(0, 7));
  return p;
}

stb::sim::Settings settings_for(const Plan& p) {
  stb::sim::Settings s;
  s.settle_ms = 20;
  // A box whose serial the station has not read yet says its opening word
  // again soon.
  s.reopen_ms = 300;
  s.wait_ms = 20000;
  s.run_ms = 120000;
  s.opener_delay_ms = p.opener_delay_ms;
  // The adapter comes out a moment after the block: the line hangs up.
  const auto pull_after = [&p] { return Reply{{Piece{"", p.delay_ms, 0}}, true}; };
  switch (p.kind) {
    case Kind::healthy:
      break;
    case Kind::silent:
      s.faults.push_back({Phase::handshake, stb::sim::any, stb::sim::any, 0, Reply::silence()});
      s.reopen_ms = 600000;
      break;
    case Kind::burn_fails:
      s.burn_ms = p.delay_ms / 2;
      s.faults.push_back({Phase::reports, stb::sim::any, stb::sim::any, 1, Reply::send("2ERR3")});
      break;
    case Kind::verify_fails:
      s.verify_ms = p.delay_ms / 2;
      s.faults.push_back({Phase::reports, stb::sim::any, stb::sim::any, 2, Reply::send("2ERR3")});
      break;
    case Kind::rejects_once:
      s.faults.push_back({Phase::data, p.record, 1, 0, Reply::send("2ERR3")});
      break;
    case Kind::chatter:
      s.faults.push_back({Phase::handshake, stb::sim::any, 1, 0, Reply::send(p.chatter + "2QXI3")});
      break;
    case Kind::pulled_in_transfer:
      s.faults.push_back({p.on_descriptor ? Phase::descriptor : Phase::data, p.record, 1, 0, pull_after()});
      break;
    case Kind::pulled_in_final:
      s.done_delay_ms = 50;
      s.burn_ms = 50;
      s.faults.push_back({Phase::reports, stb::sim::any, 1, p.step, pull_after()});
      break;
    case Kind::noise_in_ack:
      s.faults.push_back({Phase::data, p.record, 1, 0, Reply::send(p.garbled)});
      break;
    case Kind::noise_in_record:
      break;  // a healthy box; the noise is on the line
  }
  return s;
}

// ---- what each box did ------------------------------------------------------

struct Served {
  int seq = 0;  // its place in the line of boxes on its port
  Plan plan;
  std::string serial;  // on its label; empty: not scanned (a silent box)
  bool opener = false;  // it said its opening word
  int box = 0;          // the station's number for it on its port (with an opener)
  stb::sim::Outcome outcome = stb::sim::Outcome::stopped;
  bool payloads_whole = false;
  bool noise_hit = false;  // noise in a record: the byte reached the box hit
  std::size_t problems = 0;
  std::string first_problem;
  double seconds = 0;
};

// A JSON text and its line end, written by the project's one writer into a
// buffer that grows until the text fits.
template <typename Write>
std::string json_line(const Write& write) {
  std::string buffer(512, '\0');
  for (;;) {
    stb::json::Writer w(buffer);
    write(w);
    w.line_end();
    if (!w.overflowed()) {
      return std::string(w.text());
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The record the station owes a box that said its word: the outcome, and
// for a pass the failed data attempts and the bytes sent. No outcome: the
// box did not do what it was drawn to do, so no record can be foretold.
struct Expected {
  std::string outcome;
  int data_failed = -1;  // -1: not looked at
  std::int64_t bytes = -1;
};

Expected expected_of(const Served& s, const stb::sim::Image& image) {
  using stb::sim::Outcome;
  const bool completed = s.outcome == Outcome::completed && s.problems == 0;
  const std::uint64_t healthy = healthy_wire_bytes(image);
  switch (s.plan.kind) {
    case Kind::healthy:
    case Kind::chatter:
      if (completed && s.payloads_whole) {
        return {"ok", 0, static_cast<std::int64_t>(healthy)};
      }
      break;
    case Kind::noise_in_record:
      // The box finds the record's length wrong, once, and says 2ERR3.
      if (s.outcome == Outcome::completed && s.problems == 1 && s.noise_hit && s.payloads_whole) {
        return {"ok", 1, static_cast<std::int64_t>(healthy + record_bytes(image, s.plan.record))};
      }
      break;
    case Kind::rejects_once:
    case Kind::noise_in_ack:
      // The record goes over a second time.
      if (completed && s.payloads_whole) {
        return {"ok", 1, static_cast<std::int64_t>(healthy + record_bytes(image, s.plan.record))};
      }
      break;
    case Kind::burn_fails:
      if (completed) {
        return {"burn_failed"};
      }
      break;
    case Kind::verify_fails:
      if (completed) {
        return {"verify_failed"};
      }
      break;
    case Kind::pulled_in_transfer:
    case Kind::pulled_in_final:
      if (s.outcome == Outcome::hung_up) {
        return {"port_lost"};
      }
      break;
    case Kind::silent:
      break;
  }
  return {};
}

std::string line_of(const Served& s, const std::string& port, const stb::sim::Image& image) {
  const Expected e = expected_of(s, image);
  return json_line([&](stb::json::Writer& w) {
    w.begin_object().key("port").string(port).key("seq").number(s.seq).key("kind").string(name_of(s.plan.kind));
    w.key("opener").boolean(s.opener).key("box");
    if (s.opener) {
      w.number(s.box);
    } else {
      w.null();
    }
    w.key("serial").string_or_null(s.serial).key("box_outcome").string(stb::sim::name(s.outcome));
    w.key("payloads_whole").boolean(s.payloads_whole).key("problems").number(s.problems);
    w.key("first_problem").string(s.first_problem).key("seconds").fixed(s.seconds, 6).key("expect");
    if (e.outcome.empty()) {
      w.null();
    } else {
      w.begin_object().key("outcome").string(e.outcome);
      if (e.data_failed >= 0) {
        w.key("data_failed").number(e.data_failed);
      }
      if (e.bytes >= 0) {
        w.key("bytes_sent").number(e.bytes);
      }
      w.end_object();
    }
    w.end_object();
  });
}

// ---- the station's process --------------------------------------------------

struct Sample {
  double at_s = 0;
  int done = 0;  // boxes gone in all
  long rss_kib = -1;
  int threads = -1;
  int fds = -1;
  int ports_open = -1;  // of them, on pseudo-terminals
};

Sample sample(pid_t pid) {
  Sample s;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      s.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    } else if (line.rfind("Threads:", 0) == 0) {
      s.threads = static_cast<int>(std::strtol(line.c_str() + 8, nullptr, 10));
    }
  }
  std::error_code ec;
  int fds = 0;
  int ports = 0;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    ++fds;
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec && target.string().rfind("/dev/pts/", 0) == 0) {
      ++ports;
    }
  }
  if (!ec) {
    s.fds = fds;
    s.ports_open = ports;
  }
  return s;
}

void write_sample(stb::json::Writer& w, const Sample& s) {
  w.begin_object().key("at_s").fixed(s.at_s, 6).key("boxes_done").number(s.done).key("rss_kib").number(s.rss_kib);
  w.key("threads").number(s.threads).key("fds").number(s.fds).key("ports_open").number(s.ports_open).end_object();
}

// ---- one port: its adapter and its line of boxes ---------------------------

struct Port {
  std::string label;
  std::unique_ptr<stb::sim::Adapter> adapter;
  std::unique_ptr<stb::sim::Scanner> scanner;  // tied to the port
  std::vector<Plan> plans;
  std::vector<Served> served;
  int openers = 0;
  std::string trouble;  // why this port's line of boxes stopped early
};

// The operator scans the box's label as it is cabled; a silent box is taken
// away again without a scan, as it never gets a record.
bool scan_label(Port& port, Served& s) {
  if (s.plan.kind == Kind::silent) {
    return true;
  }
  s.serial = "SN-" + port.label + "-" + std::to_string(s.seq);
  if (!port.scanner->type(s.serial + "\r\n")) {
    port.trouble = "the scanner could not type box " + std::to_string(s.seq) + "'s serial";
    return false;
  }
  return true;
}

// The box's conversation with the station on the port's line, to its end;
// what the box did goes into `s`. False (with the port's trouble) when the
// port could not give the box a line.
bool converse(Port& port, Served& s, const stb::sim::Bytes& payloads) {
  const Plan& plan = s.plan;
  auto opener = std::make_shared<std::atomic<bool>>(false);
  stb::sim::Settings settings = settings_for(plan);
  // The box tells each reply it sends; its opening word is among them.
  settings.log = [opener](std::string_view line) {
    if (line.rfind("-> ", 0) == 0 && line.find("2QXI3") != std::string_view::npos) {
      *opener = true;
    }
  };
  const auto started = Clock::now();
  stb::sim::Transcript t;
  {
    int fd = port.adapter->line_for_box();
    if (fd < 0) {
      port.trouble = "no line for box " + std::to_string(s.seq);
      return false;
    }
    // Outlives the box's conversation: the box lets go of its end first.
    std::unique_ptr<stb::sim::NoisyLine> noisy;
    if (plan.kind == Kind::noise_in_record) {
      noisy = std::make_unique<stb::sim::NoisyLine>(fd, plan.noise_at, plan.flip);
      if (!noisy->start()) {
        port.trouble = "no noisy line for box " + std::to_string(s.seq);
        return false;
      }
      fd = noisy->box_end();
    }
    stb::sim::Box box(std::move(settings));
    box.adopt(fd);
    box.start();
    if (plan.kind == Kind::silent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(plan.dwell_ms));
      box.stop();
    }
    t = box.wait();
    s.noise_hit = noisy != nullptr && noisy->hit();
  }
  s.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  s.opener = opener->load();
  if (s.opener) {
    s.box = ++port.openers;
  }
  s.outcome = t.outcome;
  s.payloads_whole = t.payloads == payloads;
  s.problems = t.problems.size();
  if (!t.problems.empty()) {
    s.first_problem = t.problems.front();
  }
  return true;
}

// After a box whose adapter came out: the adapter stays out a while, then
// goes back in and waits for the station to open it again.
bool replug(Port& port, const Served& s) {
  if (s.plan.kind != Kind::pulled_in_transfer && s.plan.kind != Kind::pulled_in_final) {
    return true;
  }
  port.adapter->pull();
  std::this_thread::sleep_for(std::chrono::milliseconds(s.plan.away_ms));
  if (!port.adapter->plug() || !port.adapter->wait_until_opened(Clock::now() + 30s)) {
    port.trouble = "adapter not back in use after box " + std::to_string(s.seq) + " " + port.adapter->error();
    return false;
  }
  return true;
}

// The port's line of boxes, one after the other, until the last has gone,
// the port is in trouble or `stop` (the station has gone).
void serve(Port& port, const stb::sim::Bytes& payloads, std::atomic<int>& done, const std::atomic<bool>& stop) {
  int seq = 0;
  for (const Plan& plan : port.plans) {
    if (stop.load()) {
      port.trouble = "stopped early: the station has gone";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(plan.gap_ms));
    Served s;
    s.seq = ++seq;
    s.plan = plan;
    if (!scan_label(port, s) || !converse(port, s, payloads)) {
      return;
    }
    port.served.push_back(s);
    const bool back = replug(port, s);
    done.fetch_add(1);
    if (!back) {
      return;
    }
  }
}

// ---- the command line ---------------------------------------------------------

struct Config {
  std::string station;
  std::string work;
  int ports = 16;
  int boxes = 2000;
  unsigned seed = 1;
  int warmup = 0;  // boxes gone before memory counts
};

int usage() {
  std::fprintf(stderr,
               "soak: wrong command line\n"
               "Usage: soak --station PATH --work DIR [--ports N] [--boxes N] [--seed N] [--warmup N]\n");
  return 2;
}

// The option as a whole number of at least `least`; `fallback` when absent.
std::optional<int> whole(const stb::bench::Options& options, std::string_view name, int fallback, int least) {
  const auto n = options.number(name, fallback);
  if (!n || *n != std::floor(*n) || *n < least || *n > 1e9) {
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

std::optional<Config> parse_command_line(int argc, char** argv) {
  stb::bench::Options options;
  if (!options.parse(argc, argv, 1, {"station", "work", "ports", "boxes", "seed", "warmup"})) {
    return std::nullopt;
  }
  const auto station = options.text("station");
  const auto work = options.text("work");
  const auto ports = whole(options, "ports", 16, 1);
  const auto boxes = whole(options, "boxes", 2000, 1);
  const auto seed = whole(options, "seed", 1, 0);
  const auto warmup = whole(options, "warmup", -1, -1);  // -1: a tenth of the boxes
  if (!station || station->empty() || !work || work->empty() || !ports || !boxes || !seed || !warmup) {
    return std::nullopt;
  }
  Config c{*station, *work, *ports, *boxes, static_cast<unsigned>(*seed), *warmup};
  if (c.warmup < 0) {
    c.warmup = std::max(c.boxes / 10, c.ports);
  }
  return c;
}

// ---- before the shift ---------------------------------------------------------

// What the run is made of: the image, the ports and their boxes, the files.
struct Shift {
  Config config;
  std::string work;  // absolute
  stb::sim::Image image = soak_image();
  stb::sim::Bytes payloads;  // every record's, in order: what a whole download leaves
  std::string firmware;
  std::string records;  // the station's log
  std::vector<Port> ports;
};

// Writes the image and draws every box. The boxes of the ports are drawn in
// turn from one seeded sequence: the same seed gives the same boxes in the
// same places.
bool prepare(Shift& shift) {
  std::filesystem::create_directories(shift.config.work);
  shift.work = std::filesystem::absolute(shift.config.work).string();
  shift.firmware = shift.work + "/fw.dnl";
  if (!stb::sim::write_file(shift.firmware, stb::sim::image_bytes(shift.image))) {
    std::fprintf(stderr, "soak: cannot write %s\n", shift.firmware.c_str());
    return false;
  }
  for (const stb::sim::Record& r : shift.image.records) {
    stb::sim::append(shift.payloads, r.payload);
  }
  shift.records = shift.work + "/records.jsonl";
  std::filesystem::remove(shift.records);
  std::mt19937 rng(shift.config.seed);
  shift.ports.resize(static_cast<std::size_t>(shift.config.ports));
  for (int b = 0; b < shift.config.boxes; ++b) {
    shift.ports[static_cast<std::size_t>(b % shift.config.ports)].plans.push_back(draw(rng, shift.image));
  }
  return true;
}

// Plugs in every port's adapter and scanner, under names in the work folder.
bool plug_in(Shift& shift) {
  for (std::size_t i = 0; i < shift.ports.size(); ++i) {
    Port& p = shift.ports[i];
    char name[32];
    std::snprintf(name, sizeof name, "P%02zu", i);
    p.label = name;
    std::snprintf(name, sizeof name, "/ttySOAK%02zu", i);
    std::filesystem::remove(shift.work + name);
    p.adapter = std::make_unique<stb::sim::Adapter>(shift.work + name);
    std::snprintf(name, sizeof name, "/scanSOAK%02zu", i);
    std::filesystem::remove(shift.work + name);
    p.scanner = std::make_unique<stb::sim::Scanner>(shift.work + name);
    if (!p.adapter->plug() || !p.scanner->plug()) {
      std::fprintf(stderr, "soak: cannot plug in %s: %s%s\n", p.adapter->port().c_str(), p.adapter->error().c_str(),
                   p.scanner->error().c_str());
      return false;
    }
  }
  return true;
}

// stbstation --continuous on every port, each with its label and scanner.
std::vector<std::string> station_command(const Shift& shift) {
  std::vector<std::string> argv{shift.config.station, "--continuous", "--require-serial", "--log", shift.records,
                                "--station", "soak"};
  for (const Port& p : shift.ports) {
    argv.push_back("--scanner");
    argv.push_back(p.scanner->link() + "=" + p.label);
  }
  argv.push_back(shift.firmware);
  for (const Port& p : shift.ports) {
    argv.push_back(p.label + "=" + p.adapter->port());
  }
  return argv;
}

bool start_station(stb::harness::Process& station, const Shift& shift) {
  stb::harness::RunOptions options;
  options.output_file = shift.work + "/station.out";
  options.error_file = shift.work + "/station.err";
  options.deadline = std::chrono::hours(24 * 365);  // ended by the soak, never by a deadline
  if (!station.start(station_command(shift), options)) {
    std::fprintf(stderr, "soak: cannot start %s\n", shift.config.station.c_str());
    return false;
  }
  return true;
}

// False when the station has not opened every port and scanner in 30 s.
bool wait_until_opened(const Shift& shift) {
  bool ok = true;
  for (const Port& p : shift.ports) {
    if (!p.adapter->wait_until_opened(Clock::now() + 30s) || !p.scanner->wait_until_opened(Clock::now() + 30s)) {
      std::fprintf(stderr, "soak: the station did not open %s or its scanner\n", p.adapter->port().c_str());
      ok = false;
    }
  }
  return ok;
}

// ---- during the shift ---------------------------------------------------------

// Looks at the station's process now and every 200 ms on a thread of its own.
class Sampler {
 public:
  Sampler(pid_t pid, Clock::time_point t0, const std::atomic<int>& done) : pid_(pid), t0_(t0), done_(done) {}
  ~Sampler() { stop(); }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  [[nodiscard]] Sample now() const {
    Sample s = sample(pid_);
    s.at_s = std::chrono::duration<double>(Clock::now() - t0_).count();
    s.done = done_.load();
    return s;
  }
  void start() {
    thread_ = std::thread([this] {
      while (running_.load()) {
        const Sample s = now();
        {
          std::lock_guard guard(lock_);
          samples_.push_back(s);
        }
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  // Every sample taken; read once stopped.
  const std::vector<Sample>& stop() {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
    return samples_;
  }

 private:
  pid_t pid_;
  Clock::time_point t0_;
  const std::atomic<int>& done_;
  std::atomic<bool> running_{true};
  std::mutex lock_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

// True once the child has ended; it is left to the Process to collect.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Every port's line of boxes, each on a thread of its own, until all have
// gone or the station ends by itself (false).
bool serve_all(Shift& shift, const stb::harness::Process& station, std::atomic<int>& done) {
  std::vector<std::thread> feeders;
  std::atomic<int> feeders_done{0};
  std::atomic<bool> station_gone{false};
  for (Port& p : shift.ports) {
    feeders.emplace_back([&p, &shift, &done, &feeders_done, &station_gone] {
      serve(p, shift.payloads, done, station_gone);
      feeders_done.fetch_add(1);
    });
  }
  int shown = -1;
  while (feeders_done.load() < static_cast<int>(feeders.size())) {
    const int n = done.load();
    if (n / 250 != shown) {
      shown = n / 250;
      std::fprintf(stderr, "soak: %d of %d boxes\n", n, shift.config.boxes);
    }
    std::this_thread::sleep_for(100ms);
    if (!station_gone.load() && has_ended(station.pid())) {
      std::fprintf(stderr, "soak: the station ended by itself\n");
      station_gone = true;
    }
  }
  for (std::thread& f : feeders) {
    f.join();
  }
  return !station_gone.load();
}

// The boxes that said their opening word, on all ports; false when a port's
// line of boxes stopped early.
bool count_openers(const Shift& shift, int& openers) {
  bool ok = true;
  openers = 0;
  for (const Port& p : shift.ports) {
    openers += p.openers;
    if (!p.trouble.empty()) {
      std::fprintf(stderr, "soak: %s: %s\n", p.adapter->port().c_str(), p.trouble.c_str());
      ok = false;
    }
  }
  return ok;
}

std::size_t lines_in(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
  }
  return n;
}

// The shift is over: every adapter is in, every box has gone. Gives the
// station the time to write its last records, then looks at it once more,
// until its descriptors and threads are back where they started (5 s at
// the most).
Sample settle(const Shift& shift, const Sampler& sampler, const Sample& start, int openers, bool ok) {
  const auto settle_by = Clock::now() + 30s;
  while (ok && lines_in(shift.records) < static_cast<std::size_t>(openers) && Clock::now() < settle_by) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);
  Sample end = sampler.now();
  for (int i = 0; ok && i < 50 && (end.fds != start.fds || end.threads != start.threads); ++i) {
    std::this_thread::sleep_for(100ms);
    end = sampler.now();
  }
  return end;
}

// One Ctrl-C: no new downloads, and none is running; the station prints its
// summary and ends. Its exit status, or 128 + the signal that ended it;
// false in `ok` when it had to be killed.
int stop_station(stb::harness::Process& station, bool& ok) {
  station.send_signal(SIGINT);
  const stb::harness::RunResult r = station.finish_within(60s);
  if (r.killed) {
    std::fprintf(stderr, "soak: the station did not end within a minute of Ctrl-C\n");
    ok = false;
    return 128 + SIGKILL;
  }
  return r.exited() ? r.status : 128 + r.signal;
}

// ---- after the shift ----------------------------------------------------------

void write_boxes(const Shift& shift) {
  std::ofstream boxes(shift.work + "/boxes.jsonl");
  for (const Port& p : shift.ports) {
    for (const Served& s : p.served) {
      boxes << line_of(s, p.adapter->port(), shift.image);
    }
  }
}

// The station's memory over the shift.
struct Memory {
  Sample warm;  // the first sample once the warm-up's boxes have gone
  long peak_kib = 0;
  long peak_after_warmup_kib = 0;
};

// Writes every sample as a line of samples.csv; the memory they show.
Memory write_samples(const Shift& shift, const std::vector<Sample>& samples, const Sample& start, const Sample& end) {
  Memory m;
  m.peak_kib = std::max(start.rss_kib, end.rss_kib);
  m.peak_after_warmup_kib = end.rss_kib;
  std::ofstream csv(shift.work + "/samples.csv");
  csv << "seconds,boxes_done,rss_kib,threads,fds,ports_open\n";
  for (const Sample& s : samples) {
    csv << s.at_s << ',' << s.done << ',' << s.rss_kib << ',' << s.threads << ',' << s.fds << ',' << s.ports_open
        << '\n';
    m.peak_kib = std::max(m.peak_kib, s.rss_kib);
    if (s.done >= shift.config.warmup) {
      if (m.warm.rss_kib < 0) {
        m.warm = s;
      }
      m.peak_after_warmup_kib = std::max(m.peak_after_warmup_kib, s.rss_kib);
    }
  }
  return m;
}

// How the run went, for check.py.
struct Figures {
  int openers = 0;
  double seconds = 0;
  int station_status = -1;
  bool went_through = false;
  Sample start;
  Sample end;
  Memory memory;
  std::size_t samples = 0;
};

void write_run(const Shift& shift, const Figures& o) {
  const Config& c = shift.config;
  std::ofstream(shift.work + "/run.json") << json_line([&](stb::json::Writer& w) {
    w.begin_object().key("seed").number(c.seed).key("ports").number(c.ports).key("boxes").number(c.boxes);
    w.key("warmup").number(c.warmup).key("openers").number(o.openers).key("seconds").fixed(o.seconds, 3);
    w.key("station_status").number(o.station_status).key("went_through").boolean(o.went_through);
    write_sample(w.key("start"), o.start);
    write_sample(w.key("warm"), o.memory.warm);
    write_sample(w.key("end"), o.end);
    w.key("peak_rss_kib").number(o.memory.peak_kib);
    w.key("peak_rss_after_warmup_kib").number(o.memory.peak_after_warmup_kib);
    w.key("image_records").number(shift.image.records.size()).key("samples").number(o.samples);
    w.end_object();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const auto config = parse_command_line(argc, argv);
  if (!config) {
    return usage();
  }
  Shift shift;
  shift.config = *config;
  if (!prepare(shift) || !plug_in(shift)) {
    return 1;
  }
  const auto t0 = Clock::now();
  stb::harness::Process station;
  if (!start_station(station, shift)) {
    return 1;
  }
  Figures o;
  bool ok = wait_until_opened(shift);
  // Every worker waits for its first box: the process as it starts the shift.
  std::this_thread::sleep_for(300ms);
  std::atomic<int> done{0};
  Sampler sampler(station.pid(), t0, done);
  o.start = sampler.now();
  sampler.start();
  if (ok) {
    ok = serve_all(shift, station, done);
  }
  ok = count_openers(shift, o.openers) && ok;
  o.end = settle(shift, sampler, o.start, o.openers, ok);
  const std::vector<Sample>& samples = sampler.stop();
  o.station_status = stop_station(station, ok);
  o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  o.went_through = ok;
  o.samples = samples.size();
  write_boxes(shift);
  o.memory = write_samples(shift, samples, o.start, o.end);
  write_run(shift, o);
  std::fprintf(stderr, "soak: %d boxes on %d ports in %.0f s; the station ended with status %d\n", shift.config.boxes,
               shift.config.ports, o.seconds, o.station_status);
  return ok ? 0 : 1;
}
