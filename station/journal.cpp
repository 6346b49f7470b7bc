#include "station/journal.h"

#include <array>
#include <cstdio>

#include "station/monitor.h"
#include "station/view.h"

namespace stb::station {

void Journal::event(std::string_view port, std::string_view what) {
  if (live_) {
    return;
  }
  LineText text{};
  const std::string_view line = event_line(WallClock::now(), port, what, text);
  std::lock_guard guard(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Journal::write_record(const BoxRecord& r) {
  if (r.outcome == Outcome::ok) {
    passed.fetch_add(1);
  } else {
    failed.fetch_add(1);
    if (r.outcome == Outcome::interrupted) {
      interrupted.fetch_add(1);
    }
  }
  if (watcher_ != nullptr) {
    watcher_->recorded(r);
  }
  if (log_ != nullptr) {
    RecordText text{};
    if (!log_->append(format_record(r, text))) {
      log_failed = true;
    }
  }
  if (!live_) {
    std::array<char, 256> what{};
    if (r.outcome == Outcome::ok) {
      std::snprintf(what.data(), what.size(), "box %u: ok, %.1f s, %llu bytes", r.box, r.seconds,
                    static_cast<unsigned long long>(r.bytes_sent));
    } else {
      std::snprintf(what.data(), what.size(), "box %u: FAILED %.*s%s%.*s", r.box,
                    static_cast<int>(name(r.outcome).size()), name(r.outcome).data(), r.message.empty() ? "" : ": ",
                    static_cast<int>(r.message.size()), r.message.data());
    }
    LineText text{};
    const std::string_view line = event_line(r.end, r.port, what.data(), text);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

void Journal::finish(const BoxRecord& record, bool& running) {
  std::lock_guard guard(mutex_);
  running = false;
  if (!ended_) {
    write_record(record);
  }
}

std::unique_lock<std::mutex> Journal::end_at_once() {
  std::unique_lock guard(mutex_);
  ended_ = true;
  return guard;
}

}  // namespace stb::station
