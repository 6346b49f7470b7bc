// Who follows the station from outside its terminal (the web server): told
// that the run has started and what it runs with, handed every record as it
// is written, and told when the run ends. It reads the ports' own state from
// the workers (atomics) whenever it likes; no port ever waits for it.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "station/record.h"
#include "station/worker.h"

namespace stb::station {

// Told of every record the journal writes, under the journal's lock: it
// must only copy what it needs and return.
class RecordWatcher {
 public:
  virtual void recorded(const BoxRecord& record) = 0;

 protected:
  ~RecordWatcher() = default;
};

// What the run is: fixed from its start to its end.
struct RunInfo {
  std::string_view station;    // empty: none
  std::string_view operator_;  // empty: none
  std::string_view version;
  const ImageInfo* image = nullptr;
  bool pinned = false;  // the image's SHA-256 was checked against --expect-sha256
  WallClock::time_point started_wall{};
  Steady::time_point started{};
  std::span<const char* const> ports;  // as the command line names them
  std::span<const std::string> labels; // in the same order
  std::span<const Worker> workers;     // in the same order
  const Scanning* scanning = nullptr;  // the boxes' serials and the scans
};

class Monitor : public RecordWatcher {
 public:
  // Before any port starts, so before the first record; `info` and what it
  // points to live until ended().
  virtual void started(const RunInfo& info) = 0;
  // Every port has started: their workers may be read from now on.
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
