// The records of this run as the web shows them: the last thousand lines,
// exactly as the JSON Lines file has them, and what is counted from them.

#include <algorithm>

#include "web/parts.h"

namespace stb::web {

std::string adapter_text(const station::Adapter& a) {
  if (!a.known) {
    return {};
  }
  // A non-empty path wins; otherwise the text is "vendor:product", with " serial" added when there
  // is one.
  if (a.path[0] != '\0') {
    return a.path.data();
  }
  std::string text = std::string(a.vendor_id.data()) + ":" + a.product_id.data();
  if (a.serial[0] != '\0') {
    text.append(" ").append(a.serial.data());
  }
  return text;
}

Ledger::Ledger(std::vector<std::string> ports, std::vector<std::string> adapters) : names_(std::move(ports)) {
  tally_.ports.resize(names_.size());
  // Adapters beyond the port count are ignored, and missing ones leave that port's adapter empty.
  for (std::size_t i = 0; i < names_.size() && i < adapters.size(); ++i) {
    tally_.ports[i].adapter = std::move(adapters[i]);
  }
  ring_.reserve(records_kept);
}

void Ledger::add(const station::BoxRecord& r) {
  // Formatted before the lock: the same text the record file gets.
  station::RecordText text{};
  std::string_view line = station::format_record(r, text);
  // The stored line drops the record's trailing newline, if any.
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  auto kept = std::make_shared<const std::string>(line);
  const std::string adapter = r.adapter != nullptr ? adapter_text(*r.adapter) : std::string();
  // A port not in names_ gets the index names_.size(), which the port check below skips; only the
  // totals count it.
  const auto port = static_cast<std::size_t>(std::find(names_.begin(), names_.end(), r.port) - names_.begin());
  const auto outcome = static_cast<std::size_t>(r.outcome);
  const bool ok = r.outcome == Outcome::ok;
  const std::int64_t hour = std::chrono::floor<std::chrono::hours>(r.end).time_since_epoch().count();

  std::lock_guard guard(mutex_);
  // The ring grows to records_kept, then overwrites: next_ always names the slot after the newest,
  // which once the ring is full is the oldest.
  if (ring_.size() < records_kept) {
    ring_.push_back(std::move(kept));
  } else {
    ring_[next_] = std::move(kept);
  }
  next_ = (next_ + 1) % records_kept;

  Tally& t = tally_;
  ++t.outcomes[outcome];
  for (std::size_t i = 0; i < exchange_count; ++i) {
    t.failed_attempts[i] += r.failed.by_exchange[i];
  }
  t.bytes_sent += r.bytes_sent;
  if (ok) {
    // lower_bound picks the first bound not below the duration, so a duration equal to a bound
    // lands in that bound's bucket and one past every bound gets index duration_bounds.size();
    // only passed downloads are timed.
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(duration_bounds.begin(), duration_bounds.end(), r.seconds) - duration_bounds.begin());
    ++t.duration_counts[bucket];
    t.duration_sum += r.seconds;
  }
  // finished == 0 makes the first record set first_start whatever its value.
  if (t.finished == 0 || r.start < t.first_start) {
    t.first_start = r.start;
  }
  t.last_end = std::max(t.last_end, r.end);
  ++t.finished;
  HourTally& h = t.hourly[hour];
  ++(ok ? h.passed : h.failed);
  // Drops entries from the front of hourly until only hours_shown remain.
  while (t.hourly.size() > hours_shown) {
    t.hourly.erase(t.hourly.begin());
  }
  if (port < t.ports.size()) {
    PortTally& p = t.ports[port];
    ++p.downloads[outcome];
    // Any success resets the failure streak.
    p.consecutive_failures = ok ? 0 : p.consecutive_failures + 1;
    p.last = r.outcome;
    p.last_message = r.message;
    p.last_serial = r.serial;
    p.last_reflash = r.reflash;
    // A record without adapter details keeps the adapter known before.
    if (!adapter.empty()) {
      p.adapter = adapter;
    }
  }
}

void Ledger::copy(Tally& tally, std::vector<Line>& lines, std::size_t newest) const {
  lines.clear();
  std::lock_guard guard(mutex_);
  tally = tally_;
  const std::size_t n = std::min(newest, ring_.size());
  lines.reserve(n);
  // Walks back from the newest: with next_ at 0 after a wrap, i = 1 reads the last slot,
  // records_kept - 1.
  for (std::size_t i = 1; i <= n; ++i) {
    lines.push_back(ring_[(next_ + records_kept - i) % records_kept]);
  }
}

}  // namespace stb::web
