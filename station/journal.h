// What the station keeps of its downloads: the tally, the record file and
// the time-stamped event lines. Every port hands it each finished download;
// the supervisor reads the tally for the view and the summary.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "station/platform.h"
#include "station/record.h"

namespace stb::station {

class RecordWatcher;  // station/monitor.h

class Journal {
 public:
  // `live`: a live view is drawn, so no event lines are printed. `log`:
  // the record file, or null for none.
  Journal(bool live, LogFile* log) : live_(live), log_(log) {}

  std::atomic<std::uint32_t> passed{0};
  std::atomic<std::uint32_t> failed{0};
  std::atomic<std::uint32_t> interrupted{0};
  std::atomic<bool> log_failed{false};

  // A time-stamped event line (without a live view).
  void event(std::string_view port, std::string_view what);
  // Writes the record unless the station has been ended at once; the tally
  // and the event line go with it. `running` is cleared under the same lock.
  void finish(const BoxRecord& record, bool& running);
  // The second Ctrl-C: from now on records of the ports are dropped, the
  // caller writes the interrupted ones while it holds the lock.
  std::unique_lock<std::mutex> end_at_once();
  void write_locked(const BoxRecord& record) { write_record(record); }

  // Held while a port's download starts and ends, and while the record of
  // an interrupted download is taken.
  std::mutex& lock() { return mutex_; }

  // Told of every record written, under the lock; set before the ports start.
  void watch(RecordWatcher* watcher) { watcher_ = watcher; }

 private:
  void write_record(const BoxRecord& record);
  const bool live_;
  LogFile* log_;
  std::mutex mutex_;
  bool ended_ = false;
  RecordWatcher* watcher_ = nullptr;
};

}  // namespace stb::station
