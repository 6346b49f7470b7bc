// /api/status and /api/records: the station as JSON, made of a snapshot.

#include <algorithm>
#include <optional>

#include "station/view.h"
#include "tools/common/json_writer.h"
#include "web/parts.h"

namespace stb::web {
namespace {

// A JSON text written by the project's one writer into a buffer that grows
// until the text fits.
template <typename Write>
std::string written(Write&& write, std::size_t guess) {
  std::string buffer(guess, '\0');
  for (;;) {
    json::Writer w(buffer);
    write(w);
    if (w.done() || !w.overflowed()) {
      return std::string(w.text());
    }
    buffer.resize(buffer.size() * 2);
  }
}

void number_or_null(json::Writer& w, std::optional<double> x) {
  if (x) {
    w.number(*x);
  } else {
    w.null();
  }
}

bool active(State s) { return s >= State::connecting && s <= State::verifying; }

std::string utc(WallClock::time_point t) {
  station::TimeText text{};
  return std::string(station::utc_text(t, text));
}

// The run: who, with which image, since when.
void write_run(json::Writer& w, const Snapshot& snap) {
  w.key("station").string_or_null(snap.run.station);
  if (snap.run.operator_) {
    w.key("operator").string(*snap.run.operator_);
  } else {
    w.key("operator").null();
  }
  w.key("version").string(snap.run.version);
  w.key("image").begin_object();
  w.key("path").string(snap.run.image.path);
  w.key("name").string(station::file_name(snap.run.image.path));
  w.key("size").number(snap.run.image.size);
  w.key("sha256").string(snap.run.image.sha256);
  w.key("pinned").boolean(snap.run.pinned);
  w.key("records").number(static_cast<std::uint64_t>(snap.run.image.records));
  w.end_object();
  w.key("started").string(utc(snap.run.started_wall));
  // Whole seconds: the stream of updates sends only what changed.
  w.key("uptime_seconds").number(static_cast<std::uint64_t>(snap.uptime_seconds));
  w.key("ended").boolean(snap.ended);
}

// The boxes so far and the ports at work now.
void write_totals(json::Writer& w, const Snapshot& snap) {
  const Tally& t = snap.tally;
  const std::uint64_t passed = t.outcomes[static_cast<std::size_t>(Outcome::ok)];
  std::uint64_t running = 0;
  for (const PortNow& p : snap.ports) {
    running += active(p.state) ? 1 : 0;
  }
  w.key("totals").begin_object();
  w.key("passed").number(passed);
  w.key("failed").number(t.finished - passed);
  w.key("running").number(running);
  w.key("interrupted").number(t.outcomes[static_cast<std::size_t>(Outcome::interrupted)]);
  w.key("yield");
  number_or_null(w, t.finished == 0 ? std::nullopt
                                    : std::optional<double>(static_cast<double>(passed) /
                                                            static_cast<double>(t.finished)));
  w.key("boxes_per_hour");
  number_or_null(w, station::boxes_per_hour(t.finished, t.first_start, t.last_end));
  w.end_object();
}

// One port: where it stands now, and how its last download ended.
void write_port(json::Writer& w, const PortNow& p, const PortTally& pt) {
  const bool on = active(p.state);
  // Time left only while the image goes out.
  const bool sending = p.state == State::header || p.state == State::records;
  w.begin_object();
  w.key("port").string(p.port);
  w.key("label").string(p.label.empty() ? p.port : p.label);
  // The serial of the box on the port (or of its next box), and the one
  // scanned while it was busy.
  w.key("serial").string_or_null(p.serial);
  w.key("next_serial").string_or_null(p.next);
  w.key("reflash").boolean(on && p.reflash);
  w.key("state").string(station::key(p.state));
  w.key("record").number(p.record);
  w.key("records").number(p.records);
  w.key("bytes_sent").number(p.bytes_sent);
  w.key("bytes_total").number(p.bytes_total);
  w.key("bytes_per_second");
  number_or_null(w, on && p.seconds > 0 ? std::optional<double>(static_cast<double>(p.bytes_sent) / p.seconds)
                                        : std::nullopt);
  w.key("seconds_left");
  number_or_null(w, sending ? std::optional<double>(station::seconds_left(p.bytes_sent, p.bytes_total))
                            : std::nullopt);
  w.key("seconds");
  number_or_null(w, on ? std::optional<double>(p.seconds) : std::nullopt);
  w.key("box").number(p.box);
  w.key("adapter").string_or_null(pt.adapter);
  w.key("last");
  if (pt.last) {
    w.begin_object();
    w.key("outcome").string(station::name(*pt.last));
    w.key("message").string_or_null(pt.last_message);
    w.key("serial").string_or_null(pt.last_serial);
    w.key("reflash").boolean(pt.last_reflash);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

void write_ports(json::Writer& w, const Snapshot& snap) {
  const PortTally empty;
  w.key("ports").begin_array();
  for (std::size_t i = 0; i < snap.ports.size(); ++i) {
    write_port(w, snap.ports[i], i < snap.tally.ports.size() ? snap.tally.ports[i] : empty);
  }
  w.end_array();
}

// The scans by result, the last one refused, and the scanners.
void write_scans(json::Writer& w, const Snapshot& snap) {
  w.key("scans").begin_object();
  for (std::size_t i = 0; i < station::scan_result_count; ++i) {
    w.key(station::name(static_cast<station::ScanResult>(i))).number(snap.scans[i]);
  }
  w.key("last_refused").string_or_null(snap.last_refused);
  w.key("scanners").begin_array();
  for (const Snapshot::Scanner& sc : snap.scanners) {
    w.begin_object();
    w.key("device").string(sc.device);
    w.key("label").string_or_null(sc.label);
    w.key("open").boolean(sc.open);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// The failed downloads by outcome, those that happened only.
void write_failures(json::Writer& w, const Tally& t) {
  w.key("failures").begin_object();
  for (std::size_t i = 0; i < outcome_count; ++i) {
    if (i != static_cast<std::size_t>(Outcome::ok) && t.outcomes[i] > 0) {
      w.key(station::name(static_cast<Outcome>(i))).number(t.outcomes[i]);
    }
  }
  w.end_object();
}

// The last hours up to this one, oldest first, the empty ones too; none from
// before the station started.
void write_hourly(json::Writer& w, const Snapshot& snap) {
  const Tally& t = snap.tally;
  w.key("hourly").begin_array();
  const auto shown = static_cast<std::int64_t>(hours_shown);
  const std::int64_t now_hour = std::chrono::floor<std::chrono::hours>(snap.now).time_since_epoch().count();
  const std::int64_t start_hour = std::chrono::floor<std::chrono::hours>(snap.run.started_wall).time_since_epoch().count();
  std::int64_t first = std::max(start_hour, now_hour - shown + 1);
  if (!t.hourly.empty()) {
    first = std::min(first, std::max(t.hourly.begin()->first, now_hour - shown + 1));
  }
  for (std::int64_t h = first; h <= now_hour; ++h) {
    const auto it = t.hourly.find(h);
    w.begin_object();
    w.key("hour").string(utc(WallClock::time_point(std::chrono::hours(h))));
    w.key("passed").number(it == t.hourly.end() ? std::uint64_t{0} : it->second.passed);
    w.key("failed").number(it == t.hourly.end() ? std::uint64_t{0} : it->second.failed);
    w.end_object();
  }
  w.end_array();
}

// The newest records as the JSON Lines file holds them, as the members of an
// array.
void append_recent(std::string& s, const std::vector<Line>& recent) {
  for (std::size_t i = 0; i < recent.size() && i < recent_shown; ++i) {
    if (i > 0) {
      s += ',';
    }
    s += *recent[i];
  }
}

}  // namespace

std::string records_json(const std::vector<Line>& lines) {
  std::string s;
  std::size_t size = 2;
  for (const Line& l : lines) {
    size += l->size() + 2;
  }
  s.reserve(size);
  s += '[';
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      s += ",\n";
    }
    s += *lines[i];
  }
  s += "]\n";
  return s;
}

std::string status_json(const Snapshot& snap) {
  // Everything before "recent", then the records as they stand, then the
  // rest: two objects of the writer, joined around the records' own text.
  const std::string head = written(
      [&](json::Writer& w) {
        w.begin_object();
        write_run(w, snap);
        write_totals(w, snap);
        write_ports(w, snap);
        write_scans(w, snap);
        w.end_object();
      },
      4096 + snap.ports.size() * 640);
  const std::string tail = written(
      [&](json::Writer& w) {
        w.begin_object();
        write_failures(w, snap.tally);
        write_hourly(w, snap);
        w.end_object();
      },
      4096);

  std::string s;
  s.reserve(head.size() + tail.size() + snap.recent.size() * 800 + 16);
  s.append(head, 0, head.size() - 1);  // without its closing brace
  s += ",\"recent\":[";
  append_recent(s, snap.recent);
  s += "],";
  s.append(tail, 1);  // without its opening brace
  s += '\n';
  return s;
}

}  // namespace stb::web
