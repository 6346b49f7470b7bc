// Who follows the station from outside its terminal (the web server): told
// that the run has started and what it runs with, handed every record as it
// is written, and told when the run ends. It reads the ports' rows whenever
// it likes (off the ports' own atomics); no port ever waits for it.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "station/record.h"
#include "station/run.h"
#include "station/scanning.h"
#include "station/view.h"

namespace stb::station {

// Told of every record the journal writes, under the journal's lock: it
// must only copy what it needs and return.
class RecordWatcher {
 public:
  virtual void recorded(const BoxRecord& record) = 0;

 protected:
  ~RecordWatcher() = default;
};

// The ports as they stand, read from any thread once they run.
class Rows {
 public:
  // The port's row, in command-line order; its serials are the scans'.
  [[nodiscard]] virtual Row row(std::size_t port) const = 0;
  // The boxes' serials, the scanners and the scans.
  [[nodiscard]] virtual ScanView scans() const = 0;

 protected:
  ~Rows() = default;
};

class Monitor : public RecordWatcher {
 public:
  // Before any port starts, so before the first record; `run` and `rows`
  // live until ended().
  virtual void started(const Run& run, const Rows& rows) = 0;
  // Every port has started: the rows may be read from now on.
  virtual void running() = 0;
  // The run is over: no record follows. Returns once watchers were told.
  virtual void ended() = 0;

 protected:
  ~Monitor() = default;
};

// Boxes per hour: finished downloads over the time they took, from the
// first one's start to the last one's end; none until that time is there.
inline std::optional<double> boxes_per_hour(std::uint64_t finished, WallClock::time_point first_start,
                                            WallClock::time_point last_end) {
  const double hours = std::chrono::duration<double>(last_end - first_start).count() / 3600.0;
  if (finished == 0 || hours <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(finished) / hours;
}

// The pace of the run for the live view, and the next watcher (the web's)
// told after it.
class Pace final : public RecordWatcher {
 public:
  explicit Pace(RecordWatcher* next) : next_(next) {}
  void recorded(const BoxRecord& record) override {
    const auto start = record.start.time_since_epoch().count();
    const auto end = record.end.time_since_epoch().count();
    if (finished_.load() == 0 || start < first_start_.load()) {
      first_start_ = start;
    }
    if (end > last_end_.load()) {
      last_end_ = end;
    }
    finished_.fetch_add(1);
    if (next_ != nullptr) {
      next_->recorded(record);
    }
  }
  // The time the finished downloads took, first start to last end.
  [[nodiscard]] double hours() const {
    if (finished_.load() == 0) {
      return 0;
    }
    return std::chrono::duration<double>(WallClock::duration(last_end_.load() - first_start_.load())).count() / 3600.0;
  }

 private:
  RecordWatcher* next_;
  std::atomic<std::uint64_t> finished_{0};
  std::atomic<WallClock::rep> first_start_{0};
  std::atomic<WallClock::rep> last_end_{0};
};

}  // namespace stb::station
