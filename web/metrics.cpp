// /metrics: the station in the Prometheus text format (version 0.0.4).
// Labels take only bounded values: outcomes, exchanges, states, the ports of
// the command line, the version and the image.

#include <chrono>
#include <cmath>
#include <cstdio>

#include "station/view.h"
#include "tools/common/json_writer.h"
#include "web/parts.h"

namespace stb::web {
namespace {

// Writes the text format into a borrowed string: family() puts a metric's HELP and TYPE lines,
// then sample() adds one line per series, so each caller keeps a family's samples right after its
// header.
class Metrics {
 public:
  // Keeps only a reference, so the string must outlive this object; metrics_text holds both in one
  // scope.
  explicit Metrics(std::string& s) : s_(s) {}

  // Name and help go in as given, unescaped, so each caller passes a fixed text with no line end
  // or backslash.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    s_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    s_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // name{k="v",...} value
  void sample(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              double value) {
    s_.append(name);
    // With no labels the braces are left out, and a sample reads as stbstation_bytes_sent_total
    // 42.
    if (labels.size() > 0) {
      s_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) {
          s_ += ',';
        }
        first = false;
        s_.append(k).append("=\"");
        label_value(v);
        s_ += '"';
      }
      s_ += '}';
    }
    s_ += ' ';
    number(value);
    s_ += '\n';
  }

 private:
  // Escaped as the format wants; a byte that is not part of a UTF-8
  // character becomes U+FFFD, as a label value must be UTF-8.
  void label_value(std::string_view v) {
    // Bytes of 0x80 and above start a UTF-8 character that json::utf8_character checks whole;
    // among the other bytes only backslash, double quote and line feed are escaped.
    for (std::size_t i = 0; i < v.size(); ++i) {
      const char c = v[i];
      if (static_cast<unsigned char>(c) >= 0x80) {
        const std::size_t length = json::utf8_character(v.substr(i));
        // A length of 0 is taken as no valid character at this byte: that one byte becomes one
        // U+FFFD and the loop goes on from the next byte, so three bad bytes give three.
        if (length == 0) {
          s_ += "\xEF\xBF\xBD";
        } else {
          s_.append(v.substr(i, length));
          // Skips the character's other bytes, less the one the loop adds: a 3-byte character at i
          // = 5 leaves i at 7, and the next round reads byte 8.
          i += length - 1;
        }
      } else if (c == '\\') {
        s_ += "\\\\";
      } else if (c == '"') {
        s_ += "\\\"";
      } else if (c == '\n') {
        s_ += "\\n";
      } else {
        s_ += c;
      }
    }
  }
  void number(double x) {
    // Infinities take the spellings the format uses, +Inf and -Inf.
    if (std::isinf(x)) {
      s_ += x > 0 ? "+Inf" : "-Inf";
      return;
    }
    std::array<char, 40> text{};
    // Whole numbers below 1e15 print with no fraction, 42.0 as 42; others get 17 significant
    // digits so the value reads back exactly, 0.1 as 0.10000000000000001. Forty bytes hold either
    // form.
    if (x == std::floor(x) && std::fabs(x) < 1e15) {
      std::snprintf(text.data(), text.size(), "%.0f", x);
    } else {
      std::snprintf(text.data(), text.size(), "%.17g", x);
    }
    s_ += text.data();
  }
  std::string& s_;
};

double as_double(std::uint64_t n) { return static_cast<double>(n); }

// The le label of a bucket: %g prints these bounds as plain integers, 5 as "5" and 3600 as "3600".
std::string bound_text(double b) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%g", b);
  return text.data();
}

// The finished downloads: by outcome, the failed attempts by exchange, the
// bytes sent and the good ones' times.
void write_downloads(Metrics& m, const Tally& t) {
  m.family("stbstation_downloads_total", "counter", "Downloads finished, by outcome.");
  // Each index is cast to its Outcome, so t.outcomes is indexed by the outcome's value and every
  // outcome gets a sample, zeros included.
  for (std::size_t i = 0; i < outcome_count; ++i) {
    m.sample("stbstation_downloads_total", {{"outcome", station::name(static_cast<Outcome>(i))}},
             as_double(t.outcomes[i]));
  }

  m.family("stbstation_failed_attempts_total", "counter",
           "Attempts of an exchange with a box that failed and were tried again or given up, by exchange.");
  for (std::size_t i = 0; i < exchange_count; ++i) {
    m.sample("stbstation_failed_attempts_total", {{"exchange", exchange_names[i]}}, as_double(t.failed_attempts[i]));
  }

  m.family("stbstation_bytes_sent_total", "counter", "Bytes sent to boxes in finished downloads.");
  m.sample("stbstation_bytes_sent_total", {}, as_double(t.bytes_sent));

  m.family("stbstation_download_seconds", "histogram", "Time of each good download, from the box's word to its verification.");
  // Buckets in the format are cumulative, each le counting every download up to its bound: with 2
  // downloads in the 5 s bucket and 3 in the 10 s one, le="5" shows 2 and le="10" shows 5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < duration_bounds.size(); ++i) {
    cumulative += t.duration_counts[i];
    m.sample("stbstation_download_seconds_bucket", {{"le", bound_text(duration_bounds[i])}}, as_double(cumulative));
  }
  // The last count, past 3600 s, joins only the +Inf bucket, whose total is also the _count, as
  // the format wants the two to match.
  cumulative += t.duration_counts.back();
  m.sample("stbstation_download_seconds_bucket", {{"le", "+Inf"}}, as_double(cumulative));
  m.sample("stbstation_download_seconds_sum", {}, t.duration_sum);
  m.sample("stbstation_download_seconds_count", {}, as_double(cumulative));
}

// The ports: how many stand in each state, and each one's downloads and
// failures in a row.
void write_ports(Metrics& m, const Snapshot& snap) {
  const Tally& t = snap.tally;
  m.family("stbstation_ports", "gauge", "Ports in each state.");
  // Each port adds one to the slot of its state; states with no port still get a sample of 0, so
  // their series stay present.
  std::array<std::uint64_t, state_count> states{};
  for (const PortNow& p : snap.ports) {
    ++states[static_cast<std::size_t>(p.state)];
  }
  for (std::size_t i = 0; i < state_count; ++i) {
    m.sample("stbstation_ports", {{"state", station::key(static_cast<State>(i))}}, as_double(states[i]));
  }

  m.family("stbstation_port_downloads_total", "counter", "Downloads finished on each port, by outcome.");
  // Ports are paired by position; the loop stops at the shorter of the two lists, so neither is
  // read past its end.
  for (std::size_t p = 0; p < snap.ports.size() && p < t.ports.size(); ++p) {
    for (std::size_t i = 0; i < outcome_count; ++i) {
      m.sample("stbstation_port_downloads_total",
               {{"port", snap.ports[p].port}, {"outcome", station::name(static_cast<Outcome>(i))}},
               as_double(t.ports[p].downloads[i]));
    }
  }

  m.family("stbstation_port_consecutive_failures", "gauge", "Downloads that failed in a row on each port, up to now.");
  for (std::size_t p = 0; p < snap.ports.size() && p < t.ports.size(); ++p) {
    m.sample("stbstation_port_consecutive_failures", {{"port", snap.ports[p].port}},
             as_double(t.ports[p].consecutive_failures));
  }
}

// The scans by result and the scanners by whether each is open.
void write_scans(Metrics& m, const Snapshot& snap) {
  // By result only: a serial is never a label, it would make a series of
  // every box.
  m.family("stbstation_scans_total", "counter",
           "Scans read from the scanners, by result: bound to a port's box, waiting for a busy port, replacing a "
           "waiting serial, or refused.");
  // Only these four results are written, each read from snap.scans at the index of its enum value.
  for (const station::ScanResult result : {station::ScanResult::bound, station::ScanResult::waiting,
                                           station::ScanResult::replaced, station::ScanResult::refused}) {
    m.sample("stbstation_scans_total", {{"result", station::name(result)}},
             as_double(snap.scans[static_cast<std::size_t>(result)]));
  }

  m.family("stbstation_scanners", "gauge", "Serial scanners named on the command line, by whether each is open.");
  std::uint64_t open = 0;
  for (const Snapshot::Scanner& sc : snap.scanners) {
    open += sc.open ? 1 : 0;
  }
  m.sample("stbstation_scanners", {{"state", "open"}}, as_double(open));
  m.sample("stbstation_scanners", {{"state", "missing"}}, as_double(snap.scanners.size() - open));
}

// The station itself: its version, its image, its start and the logins it
// refused.
void write_station(Metrics& m, const Snapshot& snap) {
  m.family("stbstation_build_info", "gauge", "The station's version; always 1.");
  m.sample("stbstation_build_info", {{"version", snap.run.version}}, 1);

  m.family("stbstation_image_info", "gauge",
           "The image going into the boxes, and whether its SHA-256 was pinned with --expect-sha256; always 1.");
  m.sample("stbstation_image_info",
           {{"name", station::file_name(snap.run.image.path)}, {"sha256", snap.run.image.sha256},
            {"pinned", snap.run.pinned ? "true" : "false"}},
           1);

  m.family("stbstation_start_time_seconds", "gauge", "When the station started, in seconds since the Unix epoch.");
  // The wall-clock start, converted to seconds as a double, so the fraction of a second is kept.
  m.sample("stbstation_start_time_seconds", {},
           std::chrono::duration<double>(snap.run.started_wall.time_since_epoch()).count());

  m.family("stbstation_http_auth_failures_total", "counter", "Logins to the web server refused for a wrong name or password.");
  m.sample("stbstation_http_auth_failures_total", {}, as_double(snap.auth_failures));
}

}  // namespace

std::string metrics_text(const Snapshot& snap) {
  std::string s;
  // Room for the fixed families plus about 120 bytes for each per-port, per-outcome line; a longer
  // text simply grows the string.
  s.reserve(8192 + snap.ports.size() * outcome_count * 120);
  Metrics m(s);
  // Each writer emits whole families, so the samples of one family never interleave with
  // another's.
  write_downloads(m, snap.tally);
  write_ports(m, snap);
  write_scans(m, snap);
  write_station(m, snap);
  return s;
}

}  // namespace stb::web
