// /api/status and /api/records: the station as JSON, made of a snapshot.

#include <cmath>
#include <cstdio>

#include "station/view.h"
#include "web/parts.h"

namespace stb::web {
namespace {

// The length of the well-formed UTF-8 character of two to four bytes at the
// front of `text`, or 0 when there is none.
std::size_t utf8_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

class Out {
 public:
  explicit Out(std::string& s) : s_(s) {}
  Out& raw(std::string_view text) {
    s_.append(text);
    return *this;
  }
  Out& key(std::string_view k) {
    comma();
    json_string(s_, k);
    s_ += ':';
    fresh_ = true;  // the value follows without a comma
    return *this;
  }
  Out& str(std::string_view text) {
    comma();
    json_string(s_, text);
    return *this;
  }
  Out& str_or_null(std::string_view text) { return text.empty() ? null() : str(text); }
  Out& null() {
    comma();
    s_ += "null";
    return *this;
  }
  Out& boolean(bool b) {
    comma();
    s_ += b ? "true" : "false";
    return *this;
  }
  Out& count(std::uint64_t n) {
    comma();
    s_ += std::to_string(n);
    return *this;
  }
  Out& number(double x) {
    if (!std::isfinite(x)) {
      return null();
    }
    comma();
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.10g", x);
    s_ += text.data();
    return *this;
  }
  Out& number_or_null(std::optional<double> x) { return x ? number(*x) : null(); }
  Out& open(char c) {
    comma();
    s_ += c;
    fresh_ = true;
    return *this;
  }
  Out& close(char c) {
    s_ += c;
    fresh_ = false;
    return *this;
  }
  // A JSON text as it is, as one value.
  Out& value(std::string_view json) {
    comma();
    s_.append(json);
    return *this;
  }

 private:
  void comma() {
    if (!fresh_) {
      s_ += ',';
    }
    fresh_ = false;
  }
  std::string& s_;
  bool fresh_ = true;
};

bool active(State s) { return s >= State::connecting && s <= State::verifying; }

std::string utc(WallClock::time_point t) {
  station::TimeText text{};
  return std::string(station::utc_text(t, text));
}

}  // namespace

std::string_view state_key(State state) {
  switch (state) {
    case State::starting: return "starting";
    case State::missing: return "missing";
    case State::waiting: return "waiting";
    case State::connecting: return "connecting";
    case State::header: return "header";
    case State::records: return "records";
    case State::finishing: return "finishing";
    case State::burning: return "burning";
    case State::verifying: return "verifying";
    case State::done: return "done";
    case State::failed: return "failed";
    case State::stopped: return "stopped";
  }
  return "starting";
}

void json_string(std::string& out, std::string_view text) {
  // As the records write names: UTF-8 passes as it is; control bytes and
  // bytes that are not part of a UTF-8 character are escaped one by one.
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto u = static_cast<unsigned char>(text[i]);
    const std::size_t length = u >= 0x80 ? utf8_length(text.substr(i)) : 1;
    if (length > 1) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    if (u == '"' || u == '\\') {
      out += '\\';
      out += text[i];
    } else if (u < 0x20 || u == 0x7F || u >= 0x80) {
      std::array<char, 8> esc{};
      std::snprintf(esc.data(), esc.size(), "\\u%04x", u);
      out += esc.data();
    } else {
      out += text[i];
    }
    ++i;
  }
  out += '"';
}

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
  std::string s;
  s.reserve(4096 + snap.ports.size() * 400 + snap.recent.size() * 700);
  Out o(s);
  const Tally& t = snap.tally;
  o.open('{');
  o.key("station").str_or_null(snap.station);
  o.key("operator").str_or_null(snap.operator_);
  o.key("version").str(snap.version);
  o.key("image").open('{');
  o.key("path").str(snap.image_path);
  o.key("name").str(station::file_name(snap.image_path));
  o.key("size").count(snap.image_size);
  o.key("sha256").str(snap.sha256);
  o.key("pinned").boolean(snap.pinned);
  o.key("records").count(snap.image_records);
  o.close('}');
  o.key("started").str(utc(snap.started));
  // Whole seconds: the stream of updates sends only what changed.
  o.key("uptime_seconds").count(static_cast<std::uint64_t>(snap.uptime_seconds));
  o.key("ended").boolean(snap.ended);

  const std::uint64_t passed = t.outcomes[static_cast<std::size_t>(Outcome::ok)];
  const std::uint64_t failed = t.finished - passed;
  std::uint64_t running = 0;
  for (const PortNow& p : snap.ports) {
    running += active(p.state) ? 1 : 0;
  }
  o.key("totals").open('{');
  o.key("passed").count(passed);
  o.key("failed").count(failed);
  o.key("running").count(running);
  o.key("interrupted").count(t.outcomes[static_cast<std::size_t>(Outcome::interrupted)]);
  o.key("yield").number_or_null(t.finished == 0 ? std::nullopt
                                                 : std::optional<double>(static_cast<double>(passed) /
                                                                         static_cast<double>(t.finished)));
  o.key("boxes_per_hour").number_or_null(station::boxes_per_hour(t.finished, t.first_start, t.last_end));
  o.close('}');

  o.key("ports").open('[');
  for (std::size_t i = 0; i < snap.ports.size(); ++i) {
    const PortNow& p = snap.ports[i];
    const PortTally empty;
    const PortTally& pt = i < t.ports.size() ? t.ports[i] : empty;
    const bool on = active(p.state);
    const bool sending = p.state == State::header || p.state == State::records;
    o.open('{');
    o.key("port").str(p.port);
    o.key("state").str(state_key(p.state));
    o.key("record").count(p.record);
    o.key("records").count(p.records);
    o.key("bytes_sent").count(p.bytes_sent);
    o.key("bytes_total").count(p.bytes_total);
    o.key("bytes_per_second")
        .number_or_null(on && p.seconds > 0 ? std::optional<double>(static_cast<double>(p.bytes_sent) / p.seconds)
                                            : std::nullopt);
    o.key("seconds_left").number_or_null(sending ? std::optional<double>(station::seconds_left(p.bytes_sent,
                                                                                              p.bytes_total))
                                                 : std::nullopt);
    o.key("seconds").number_or_null(on ? std::optional<double>(p.seconds) : std::nullopt);
    o.key("box").count(p.box);
    o.key("adapter").str_or_null(pt.adapter);
    o.key("last");
    if (pt.last) {
      o.open('{');
      o.key("outcome").str(station::name(*pt.last));
      o.key("message").str_or_null(pt.last_message);
      o.close('}');
    } else {
      o.null();
    }
    o.close('}');
  }
  o.close(']');

  o.key("recent").open('[');
  for (std::size_t i = 0; i < snap.recent.size() && i < recent_shown; ++i) {
    o.value(*snap.recent[i]);
  }
  o.close(']');

  o.key("failures").open('{');
  for (std::size_t i = 0; i < outcome_count; ++i) {
    if (i != static_cast<std::size_t>(Outcome::ok) && t.outcomes[i] > 0) {
      o.key(station::name(static_cast<Outcome>(i))).count(t.outcomes[i]);
    }
  }
  o.close('}');

  // The last hours up to this one, oldest first, the empty ones too; none
  // from before the station started.
  o.key("hourly").open('[');
  const std::int64_t now_hour = std::chrono::floor<std::chrono::hours>(snap.now).time_since_epoch().count();
  const std::int64_t start_hour = std::chrono::floor<std::chrono::hours>(snap.started).time_since_epoch().count();
  std::int64_t first = std::max(start_hour, now_hour - static_cast<std::int64_t>(hours_shown) + 1);
  if (!t.hourly.empty()) {
    first = std::min(first, std::max(t.hourly.begin()->first, now_hour - static_cast<std::int64_t>(hours_shown) + 1));
  }
  for (std::int64_t h = first; h <= now_hour; ++h) {
    const auto it = t.hourly.find(h);
    o.open('{');
    o.key("hour").str(utc(WallClock::time_point(std::chrono::hours(h))));
    o.key("passed").count(it == t.hourly.end() ? 0 : it->second.passed);
    o.key("failed").count(it == t.hourly.end() ? 0 : it->second.failed);
    o.close('}');
  }
  o.close(']');
  o.close('}');
  s += '\n';
  return s;
}

}  // namespace stb::web
