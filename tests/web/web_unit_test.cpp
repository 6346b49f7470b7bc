// The web server's pure pieces, without a socket: the ledger of records, the
// status JSON read back with a real JSON parser, the metrics text read back
// line by line as Prometheus reads it, and the --http address.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "web/parts.h"

namespace stb::web {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Whole hours since the epoch, so flooring t0 to the hour gives t0 itself, which the hourly counts
// below rely on.
const WallClock::time_point t0 = WallClock::time_point(std::chrono::hours(493'000));  // on the hour

station::ImageInfo image_info() {
  station::ImageInfo info;
  // The JSON's "name" is this path's last component.
  info.path = "/srv/fw/main-2.4.dnl";
  info.size = 1879;
  info.sha256 = "105f66617609d4e8bdd6d04d79f93dcac0e62c11ded805480d6b883d220a9c8b";
  info.records = 3;
  return info;
}

// A record of `port` ending at `end`, `seconds` long.
station::BoxRecord record(const char* port, std::uint32_t box, Outcome outcome, WallClock::time_point end,
                          double seconds, const station::ImageInfo& image) {
  station::BoxRecord r;
  r.station = "line-3";
  r.port = port;
  r.image = &image;
  r.box = box;
  r.end = end;
  // The start is the end minus `seconds`, converted to the clock's duration: end t0 + 10 min with
  // 25 s gives t0 + 9 min 35 s.
  r.start = end - std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(seconds));
  r.seconds = seconds;
  // 1000 + box lets totals be checked by sum: boxes 1 to 6 send 6000 + 21 bytes.
  r.bytes_sent = 1000 + box;
  // A good record has no failed data exchanges and any other has two; every record has one failed
  // connect.
  r.failed[station::Exchange::data] = outcome == Outcome::ok ? 0 : 2;
  r.failed[station::Exchange::connect] = 1;
  r.outcome = outcome;
  r.message = outcome == Outcome::ok ? "Firmware was downloaded successfully." : "";
  r.status = outcome == Outcome::ok ? 0 : 1;
  return r;
}

std::string line_of(const station::BoxRecord& r) {
  station::RecordText text{};
  std::string line(station::format_record(r, text));
  // Drops the final character, so the text compares equal to a ledger line.
  line.pop_back();
  return line;
}

TEST(Ledger, KeepsTheLastThousandRecordsNewestFirstAsTheFileHasThem) {
  const station::ImageInfo image = image_info();
  Ledger ledger({"A", "B"}, {"", ""});
  std::vector<std::string> lines;
  // records_kept + 5 records, alternating ports by box parity, each ending one second after the
  // one before.
  for (std::uint32_t box = 1; box <= records_kept + 5; ++box) {
    const station::BoxRecord r = record(box % 2 ? "A" : "B", box, Outcome::ok, t0 + std::chrono::seconds(box), 20, image);
    ledger.add(r);
    lines.push_back(line_of(r));
  }
  Tally tally;
  std::vector<Line> got;
  // copy writes at most the asked number of lines, newest first; the tally is filled from every
  // record whatever the count.
  ledger.copy(tally, got, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(*got[0], lines[lines.size() - 1]);
  EXPECT_EQ(*got[2], lines[lines.size() - 3]);
  ledger.copy(tally, got, 5000);
  ASSERT_EQ(got.size(), records_kept);
  // lines[5] is the sixth record added, the oldest still kept once five have been dropped.
  EXPECT_EQ(*got.back(), lines[5]) << "the oldest five are gone";
  EXPECT_EQ(tally.finished, records_kept + 5) << "the tally counts every record";
}

TEST(Ledger, CountsOutcomesPortsHoursAndGoodDownloadTimes) {
  const station::ImageInfo image = image_info();
  station::Adapter usb;
  usb.known = true;
  std::snprintf(usb.path.data(), usb.path.size(), "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
  // The second list gives each port's adapter as found at the start; port A has none there.
  Ledger ledger({"A", "B"}, {"", "0403:6001 FT1"});
  struct Case {
    const char* port;
    Outcome outcome;
    WallClock::time_point end;
    double seconds;
  };
  const Case cases[] = {
      {"A", Outcome::ok, t0 + 10min, 25},
      {"A", Outcome::burn_failed, t0 + 20min, 30},
      {"A", Outcome::burn_failed, t0 + 30min, 30},
      {"B", Outcome::ok, t0 + 70min, 7},  // the next hour
      {"B", Outcome::ok, t0 + 80min, 4000},  // past the last bound
      {"A", Outcome::port_lost, t0 + 90min, 3},
  };
  std::uint32_t box = 0;
  for (const Case& c : cases) {
    station::BoxRecord r = record(c.port, ++box, c.outcome, c.end, c.seconds, image);
    // Only port A's records carry the USB adapter.
    r.adapter = std::string_view(c.port) == "A" ? &usb : nullptr;
    ledger.add(r);
  }
  Tally t;
  std::vector<Line> lines;
  // A count of 0 fills the tally and no lines.
  ledger.copy(t, lines, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(t.outcomes[static_cast<std::size_t>(Outcome::ok)], 3u);
  EXPECT_EQ(t.outcomes[static_cast<std::size_t>(Outcome::burn_failed)], 2u);
  // Six records with one failed connect each give 6; three failed records with two failed data
  // exchanges each also give 6.
  EXPECT_EQ(t.failed_attempts[0], 6u) << "connect";
  EXPECT_EQ(t.failed_attempts[3], 6u) << "data";
  // 6 × 1000 plus boxes 1 + 2 + … + 6 = 21.
  EXPECT_EQ(t.bytes_sent, 6 * 1000u + 21);
  // The earliest start is the first case's end, t0 + 10 min, less its 25 s.
  EXPECT_EQ(t.first_start, t0 + 10min - 25s);
  EXPECT_EQ(t.last_end, t0 + 90min);
  // Good downloads only: 25 s in (20, 30], 7 s in (5, 10], 4000 s beyond.
  EXPECT_EQ(t.duration_counts[3], 1u);
  EXPECT_EQ(t.duration_counts[1], 1u);
  EXPECT_EQ(t.duration_counts.back(), 1u);
  // 25 + 7 + 4000 = 4032; the failed downloads are left out.
  EXPECT_DOUBLE_EQ(t.duration_sum, 4032);
  ASSERT_EQ(t.ports.size(), 2u);
  // After port A's good download come burn, burn and lost: three in a row.
  EXPECT_EQ(t.ports[0].consecutive_failures, 3u) << "burn, burn, lost after the good one";
  EXPECT_EQ(t.ports[1].consecutive_failures, 0u);
  EXPECT_EQ(t.ports[0].downloads[static_cast<std::size_t>(Outcome::burn_failed)], 2u);
  EXPECT_EQ(t.ports[0].last, Outcome::port_lost);
  EXPECT_EQ(t.ports[0].adapter, usb.path.data()) << "from the records";
  EXPECT_EQ(t.ports[1].adapter, "0403:6001 FT1") << "as found at the start";
  EXPECT_EQ(t.ports[1].last_message, "Firmware was downloaded successfully.");
  // Hours are keyed by their number since the epoch, so h0 + 1 is the next hour.
  const std::int64_t h0 = std::chrono::floor<std::chrono::hours>(t0).time_since_epoch().count();
  ASSERT_EQ(t.hourly.size(), 2u);
  // Hour h0 holds the ok at 10 min and the burns at 20 and 30; hour h0 + 1 the oks at 70 and 80
  // and the loss at 90.
  EXPECT_EQ(t.hourly.at(h0).passed, 1u);
  EXPECT_EQ(t.hourly.at(h0).failed, 2u);
  EXPECT_EQ(t.hourly.at(h0 + 1).passed, 2u);
  EXPECT_EQ(t.hourly.at(h0 + 1).failed, 1u);
}

// The run the snapshots are of, started at t0.
const station::Run& sample_run(const station::ImageInfo& image) {
  // Static, so the reference returned outlives the call; each call overwrites it. The quotes in
  // the station's name exercise escaping.
  static station::Run run;
  run.station = "line-3 \"west\"";
  run.version = "1.0.0";
  run.image = image;
  run.pinned = true;
  run.started_wall = t0;
  return run;
}

// Three ports: one sending, one connecting, one burning; two records.
Snapshot sample(const station::ImageInfo& image) {
  // The third port's name holds a quote and a backslash, to exercise escaping in JSON and in
  // metric labels.
  Ledger ledger({"/dev/ttyUSB0", "/dev/ttyUSB1", "COM\"3\\"}, {"", "", ""});
  // The ok download ran 1800 s ending at t0 + 30 min, so it started at t0; the failed one ended at
  // t0 + 60 min.
  ledger.add(record("/dev/ttyUSB0", 1, Outcome::ok, t0 + 30min, 1800, image));
  ledger.add(record("/dev/ttyUSB1", 1, Outcome::burn_failed, t0 + 60min, 600, image));
  Snapshot s(sample_run(image));
  s.now = t0 + 150min;
  s.uptime_seconds = 9000.7;
  const auto port = [](const char* name, State state, std::uint32_t box, std::uint64_t sent) {
    PortNow p;
    p.port = name;
    p.state = state;
    p.box = box;
    // Only a port in the records state has a current record, here 2 of 3.
    p.record = state == State::records ? 2 : 0;
    p.records = 3;
    p.bytes_sent = sent;
    p.bytes_total = 11'520;
    p.seconds = 2;
    return p;
  };
  s.ports = {port("/dev/ttyUSB0", State::records, 2, 5760), port("/dev/ttyUSB1", State::connecting, 2, 0),
             port("COM\"3\\", State::burning, 1, 11'520)};
  s.ports[0].label = "A1";
  s.ports[0].serial = "SN-4471";
  s.ports[0].next = "SN-4472";
  s.scans = {2, 5, 1, 1, 3};  // label, bound, waiting, replaced, refused
  s.last_refused = "\"SN-9\" refused: scan the port's label first";
  s.scanners = {{"/dev/ttyACM0", "A1", true}, {"/dev/ttyACM1", "", false}};
  // recent_shown caps how many record lines the snapshot carries.
  ledger.copy(s.tally, s.recent, recent_shown);
  return s;
}

TEST(StatusJson, HasEveryKeyOfThePageWithItsType) {
  const station::ImageInfo image = image_info();
  const Snapshot snap = sample(image);
  // parse throws on text that is not JSON, failing the test.
  const json j = json::parse(status_json(snap));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
            (std::set<std::string>{"station", "operator", "version", "image", "started", "uptime_seconds", "ended",
                                   "totals", "ports", "scans", "recent", "failures", "hourly"}));
  EXPECT_EQ(j["station"], "line-3 \"west\"");
  EXPECT_TRUE(j["operator"].is_null());
  EXPECT_EQ(j["image"], json::parse(R"({"path":"/srv/fw/main-2.4.dnl","name":"main-2.4.dnl","size":1879,
      "sha256":"105f66617609d4e8bdd6d04d79f93dcac0e62c11ded805480d6b883d220a9c8b","pinned":true,"records":3})"));
  EXPECT_EQ(j["started"], "2026-03-29T16:00:00.000Z");
  // 9000.7 s appears as 9000: the fraction is dropped, not rounded.
  EXPECT_EQ(j["uptime_seconds"], 9000);
  EXPECT_EQ(j["ended"], false);

  const json& totals = j["totals"];
  EXPECT_EQ(totals["passed"], 1);
  EXPECT_EQ(totals["failed"], 1);
  // All three ports are mid-download, so all three are running.
  EXPECT_EQ(totals["running"], 3);
  EXPECT_EQ(totals["interrupted"], 0);
  // One good download out of two finished.
  EXPECT_DOUBLE_EQ(totals["yield"].get<double>(), 0.5);
  // Two downloads from the first start (t0) to the last end (t0 + 60 min).
  EXPECT_DOUBLE_EQ(totals["boxes_per_hour"].get<double>(), 2.0);

  ASSERT_EQ(j["ports"].size(), 3u);
  const json& sending = j["ports"][0];
  EXPECT_EQ(sending["state"], "records");
  EXPECT_EQ(sending["record"], 2);
  EXPECT_EQ(sending["bytes_sent"], 5760);
  // 5760 bytes sent in 2 s give 2880 bytes a second.
  EXPECT_DOUBLE_EQ(sending["bytes_per_second"].get<double>(), 2880);
  EXPECT_DOUBLE_EQ(sending["seconds_left"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(sending["seconds"].get<double>(), 2);
  EXPECT_EQ(sending["last"], json::parse(R"({"outcome":"ok","message":"Firmware was downloaded successfully.",
      "serial":null,"reflash":false})"));
  EXPECT_EQ(sending["label"], "A1");
  EXPECT_EQ(sending["serial"], "SN-4471");
  EXPECT_EQ(sending["next_serial"], "SN-4472");
  // With no label the port's own name stands in.
  EXPECT_EQ(j["ports"][1]["label"], "/dev/ttyUSB1") << "a port without a label is its own";
  EXPECT_TRUE(j["ports"][1]["serial"].is_null());
  EXPECT_EQ(j["scans"], json::parse(R"({"label":2,"bound":5,"waiting":1,"replaced":1,"refused":3,
      "last_refused":"\"SN-9\" refused: scan the port's label first",
      "scanners":[{"device":"/dev/ttyACM0","label":"A1","open":true},{"device":"/dev/ttyACM1","label":null,"open":false}]})"));
  // Not sending yet, and done sending: no time left either way.
  EXPECT_TRUE(j["ports"][1]["seconds_left"].is_null());
  EXPECT_EQ(j["ports"][1]["last"], json::parse(R"({"outcome":"burn_failed","message":null,"serial":null,"reflash":false})"));
  EXPECT_TRUE(j["ports"][2]["seconds_left"].is_null());
  EXPECT_EQ(j["ports"][2]["port"], "COM\"3\\");
  // The third port has no record yet, so `last` is null.
  EXPECT_TRUE(j["ports"][2]["last"].is_null());
  EXPECT_TRUE(j["ports"][2]["adapter"].is_null());

  // The records as the JSON Lines file has them, newest first.
  ASSERT_EQ(j["recent"].size(), 2u);
  // Each recent entry is the ledger's line parsed, so the page gets the same fields as the file.
  EXPECT_EQ(j["recent"][0], json::parse(*snap.recent[0]));
  EXPECT_EQ(j["recent"][0]["outcome"], "burn_failed");
  // Only the failing outcomes that occurred are listed; the good one is not.
  EXPECT_EQ(j["failures"], json::parse(R"({"burn_failed":1})"));
  // From the start's hour to this one, oldest first, the empty ones too.
  ASSERT_EQ(j["hourly"].size(), 3u);
  EXPECT_EQ(j["hourly"][0], json::parse(R"({"hour":"2026-03-29T16:00:00.000Z","passed":1,"failed":0})"));
  EXPECT_EQ(j["hourly"][1], json::parse(R"({"hour":"2026-03-29T17:00:00.000Z","passed":0,"failed":1})"));
  EXPECT_EQ(j["hourly"][2], json::parse(R"({"hour":"2026-03-29T18:00:00.000Z","passed":0,"failed":0})"));
}

TEST(StatusJson, BeforeAnyRecordTheFiguresAreNull) {
  station::Run run;
  run.started_wall = t0;
  Snapshot snap(run);
  snap.now = t0;
  snap.ports.resize(1);
  // 0xFF is never valid UTF-8, and 0x01 is a control byte.
  snap.ports[0].port = "\xff\x01odd";  // not UTF-8, and a control byte
  snap.tally.ports.resize(1);
  const json j = json::parse(status_json(snap));
  // In the label the stray byte becomes U+FFFD's UTF-8 bytes while the control byte passes as it
  // is; in the JSON below it is escaped.
  EXPECT_NE(metrics_text(snap).find("{port=\"\xEF\xBF\xBD\x01odd\"}"), std::string::npos)
      << "a label value is UTF-8 whatever the port's name";
  EXPECT_TRUE(j["totals"]["yield"].is_null());
  EXPECT_TRUE(j["totals"]["boxes_per_hour"].is_null());
  EXPECT_TRUE(j["station"].is_null());
  EXPECT_EQ(j["failures"], json::object());
  EXPECT_EQ(j["ports"][0]["state"], "starting");
  EXPECT_EQ(j["ports"][0]["port"], "\ufffd\u0001odd") << "a stray byte as U+FFFD, a control escaped";
  // Started and now in the same hour: one entry.
  EXPECT_EQ(j["hourly"].size(), 1u);

  // No records give an empty array, not null.
  EXPECT_EQ(json::parse(records_json({})), json::array());
}

// One sample line of the text format.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

bool name_char(char c, bool first) {
  // A metric name is a letter, '_' or ':' followed by any of those or a digit.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// A metric or label name at the front of `text`, taken off it.
std::string take_name(std::string_view& text) {
  std::size_t n = 0;
  // Stops at the first character that cannot be in a name; the result is empty when the text does
  // not start with one.
  while (n < text.size() && name_char(text[n], n == 0)) {
    ++n;
  }
  std::string name(text.substr(0, n));
  text.remove_prefix(n);
  return name;
}

// One sample line: name{k="v",...} value; nothing when it is not one.
std::optional<Sample> parse_sample(std::string_view line) {
  Sample s;
  s.name = take_name(line);
  if (s.name.empty()) {
    return std::nullopt;
  }
  if (!line.empty() && line.front() == '{') {
    line.remove_prefix(1);
    while (!line.empty() && line.front() != '}') {
      const std::string key = take_name(line);
      // A label name may not hold ':' as a metric name may, and must be followed by ="; anything
      // else rejects the line.
      if (key.empty() || key.find(':') != std::string::npos || line.substr(0, 2) != "=\"") {
        return std::nullopt;
      }
      line.remove_prefix(2);
      std::string value;
      for (;;) {
        // A value that runs to the end of the line, or holds a raw newline, is rejected.
        if (line.empty() || line.front() == '\n') {
          return std::nullopt;
        }
        const char c = line.front();
        line.remove_prefix(1);
        if (c == '"') {
          break;
        }
        // Only the escapes \\, \" and \n are allowed, and each becomes the character it stands
        // for.
        if (c == '\\') {
          if (line.empty() || (line.front() != '\\' && line.front() != '"' && line.front() != 'n')) {
            return std::nullopt;
          }
          value += line.front() == 'n' ? '\n' : line.front();
          line.remove_prefix(1);
        } else {
          value += c;
        }
      }
      s.labels[key] = value;
      // The comma between labels is optional, so a trailing comma before '}' is accepted.
      if (!line.empty() && line.front() == ',') {
        line.remove_prefix(1);
      }
    }
    // No closing brace: not a sample.
    if (line.empty()) {
      return std::nullopt;
    }
    line.remove_prefix(1);
  }
  // The value must follow exactly one space.
  if (line.empty() || line.front() != ' ') {
    return std::nullopt;
  }
  line.remove_prefix(1);
  const std::string number(line);
  // "+Inf" maps straight to infinity.
  if (number == "+Inf") {
    s.value = HUGE_VAL;
    return s;
  }
  std::size_t used = 0;
  try {
    s.value = std::stod(number, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The whole number text must be used: "2002x" stops after four characters and is rejected.
  return used == number.size() && !number.empty() ? std::optional<Sample>(s) : std::nullopt;
}

// The text read as Prometheus reads it: every sample after the HELP and
// TYPE of its family, label values unescaped; a line that does not parse
// fails the test.
std::vector<Sample> parse_metrics(const std::string& text, std::map<std::string, std::string>& types) {
  std::vector<Sample> samples;
  std::set<std::string> helped;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // A last line without its newline fails here.
    EXPECT_NE(end, std::string::npos) << "every line ends";
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::string_view rest = line;
    if (line.rfind("# HELP ", 0) == 0) {
      rest.remove_prefix(7);
      const std::string name = take_name(rest);
      // A HELP line must have text after the name.
      EXPECT_TRUE(rest.size() > 1 && rest.front() == ' ') << line;
      helped.insert(name);
    } else if (line.rfind("# TYPE ", 0) == 0) {
      rest.remove_prefix(7);
      const std::string name = take_name(rest);
      const std::string type(rest.substr(rest.empty() ? 0 : 1));
      // A TYPE must come after the HELP of the same name.
      EXPECT_TRUE(helped.count(name)) << line;
      EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << line;
      types[name] = type;
    } else if (const std::optional<Sample> s = parse_sample(line)) {
      std::string family = s->name;
      // A histogram's suffix is removed only when the full name is not a family of its own:
      // stbstation_download_seconds_bucket belongs to stbstation_download_seconds.
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        if (!types.count(family) && family.ends_with(suffix)) {
          family.resize(family.size() - std::strlen(suffix));
        }
      }
      EXPECT_TRUE(types.count(family)) << "no TYPE before " << line;
      samples.push_back(*s);
    } else {
      ADD_FAILURE() << "not the text format: " << line;
    }
  }
  return samples;
}

double value_of(const std::vector<Sample>& samples, const std::string& name,
                const std::map<std::string, std::string>& labels = {}) {
  for (const Sample& s : samples) {
    // The labels must match exactly, none missing and none extra.
    if (s.name == name && s.labels == labels) {
      return s.value;
    }
  }
  // A missing sample fails the test and gives -1, which cannot match the counts compared.
  ADD_FAILURE() << "no " << name;
  return -1;
}

TEST(Metrics, EveryFamilyAsPrometheusNamesAndReadsIt) {
  const station::ImageInfo image = image_info();
  const Snapshot snap = sample(image);
  std::map<std::string, std::string> types;
  const std::vector<Sample> samples = parse_metrics(metrics_text(snap), types);
  // Exactly these thirteen families, each with its type.
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"stbstation_downloads_total", "counter"},
                                                       {"stbstation_failed_attempts_total", "counter"},
                                                       {"stbstation_bytes_sent_total", "counter"},
                                                       {"stbstation_download_seconds", "histogram"},
                                                       {"stbstation_ports", "gauge"},
                                                       {"stbstation_port_downloads_total", "counter"},
                                                       {"stbstation_port_consecutive_failures", "gauge"},
                                                       {"stbstation_build_info", "gauge"},
                                                       {"stbstation_image_info", "gauge"},
                                                       {"stbstation_scans_total", "counter"},
                                                       {"stbstation_scanners", "gauge"},
                                                       {"stbstation_start_time_seconds", "gauge"},
                                                       {"stbstation_http_auth_failures_total", "counter"}}));
  // From the sample's scan counts: 5 bound, 3 refused.
  EXPECT_EQ(value_of(samples, "stbstation_scans_total", {{"result", "bound"}}), 5);
  EXPECT_EQ(value_of(samples, "stbstation_scans_total", {{"result", "refused"}}), 3);
  // One scanner device is not open.
  EXPECT_EQ(value_of(samples, "stbstation_scanners", {{"state", "missing"}}), 1);
  EXPECT_EQ(value_of(samples, "stbstation_downloads_total", {{"outcome", "ok"}}), 1);
  EXPECT_EQ(value_of(samples, "stbstation_downloads_total", {{"outcome", "burn_failed"}}), 1);
  EXPECT_EQ(value_of(samples, "stbstation_downloads_total", {{"outcome", "port_lost"}}), 0) << "every outcome, from 0";
  // Data failures: 0 for the good record and 2 for the failed one; connect failures: 1 each.
  EXPECT_EQ(value_of(samples, "stbstation_failed_attempts_total", {{"exchange", "data"}}), 2);
  EXPECT_EQ(value_of(samples, "stbstation_failed_attempts_total", {{"exchange", "connect"}}), 2);
  // Boxes 1 and 1 on two ports: 1001 + 1001 would be wrong, so the value checks both records'
  // bytes, 2002 in all.
  EXPECT_EQ(value_of(samples, "stbstation_bytes_sent_total"), 2002);
  EXPECT_EQ(value_of(samples, "stbstation_ports", {{"state", "records"}}), 1);
  EXPECT_EQ(value_of(samples, "stbstation_ports", {{"state", "stopped"}}), 0);
  EXPECT_EQ(value_of(samples, "stbstation_port_downloads_total", {{"port", "/dev/ttyUSB1"}, {"outcome", "burn_failed"}}),
            1);
  // That port's only record failed.
  EXPECT_EQ(value_of(samples, "stbstation_port_consecutive_failures", {{"port", "/dev/ttyUSB1"}}), 1);
  EXPECT_EQ(value_of(samples, "stbstation_port_consecutive_failures", {{"port", "COM\"3\\"}}), 0)
      << "a port's name escaped in its label";
  EXPECT_EQ(value_of(samples, "stbstation_build_info", {{"version", "1.0.0"}}), 1);
  EXPECT_EQ(value_of(samples, "stbstation_image_info",
                     {{"name", "main-2.4.dnl"}, {"sha256", std::string(image.sha256)}, {"pinned", "true"}}),
            1);
  // The start time in seconds since the epoch.
  EXPECT_EQ(value_of(samples, "stbstation_start_time_seconds"),
            std::chrono::duration<double>(t0.time_since_epoch()).count());

  // The histogram: buckets that only grow, up to +Inf, which is the count.
  double last = 0;
  std::size_t buckets = 0;
  for (const Sample& s : samples) {
    if (s.name == "stbstation_download_seconds_bucket") {
      EXPECT_GE(s.value, last) << s.labels.at("le");
      last = s.value;
      ++buckets;
    }
  }
  // One bucket per bound plus the +Inf bucket.
  EXPECT_EQ(buckets, duration_bounds.size() + 1);
  EXPECT_EQ(value_of(samples, "stbstation_download_seconds_bucket", {{"le", "+Inf"}}), 1);
  // Only the good 1800 s download is counted; the failed 600 s one is not, so the 1200 s bucket
  // holds none.
  EXPECT_EQ(value_of(samples, "stbstation_download_seconds_bucket", {{"le", "1200"}}), 0) << "1800 s is above";
  EXPECT_EQ(value_of(samples, "stbstation_download_seconds_count"), 1);
  EXPECT_EQ(value_of(samples, "stbstation_download_seconds_sum"), 1800);

  // Bounded labels only: nothing names a box, a time or an operator.
  for (const Sample& s : samples) {
    for (const auto& [k, v] : s.labels) {
      EXPECT_TRUE(k == "outcome" || k == "exchange" || k == "state" || k == "port" || k == "version" || k == "name" ||
                  k == "sha256" || k == "pinned" || k == "le" || k == "result")
          << k;
      // No serial may appear in any label value.
      EXPECT_EQ(v.find("SN-"), std::string::npos) << "no serial in a label: " << k << "=" << v;
    }
  }
}

TEST(Address, HostAndPort) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, int>> want;
  };
  // Host and port are split at the last colon. An IPv6 host must be bracketed and loses its
  // brackets, so an unbracketed one is refused. The port must be digits from 0 to 65535, and an
  // empty host or port is refused.
  const Case cases[] = {
      {"127.0.0.1:8520", {{"127.0.0.1", 8520}}},
      {"localhost:8520", {{"localhost", 8520}}},
      {"0.0.0.0:80", {{"0.0.0.0", 80}}},
      {"[::]:8520", {{"::", 8520}}},
      {"[::1]:0", {{"::1", 0}}},
      {"::1:8520", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":8520", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:85x", std::nullopt},
      {"[]:8520", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = split_address(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->host, c.want->first) << c.text;
      EXPECT_EQ(got->port, c.want->second) << c.text;
    }
  }
}

}  // namespace
}  // namespace stb::web
