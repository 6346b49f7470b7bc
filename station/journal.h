// What the station keeps of its downloads: the tally, the record file and
// the time-stamped event lines. Every port hands it each finished download;
// the supervisor reads the tally for the view and the summary.
//
// Nothing here holds a port up for another: a record goes to the file in one
// write and is flushed to the disk by the port whose record it is, with no
// lock held; event lines are queued on the outbox and never waited for.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "station/clock.h"
#include "station/outbox.h"
#include "station/platform.h"
#include "station/record.h"
#include "station/run.h"

namespace stb::station {

class RecordWatcher;  // station/monitor.h

class Journal {
 public:
  // `live`: a live view is drawn, so no event lines are printed. Event
  // lines are stamped by the run's wall clock.
  Journal(bool live, Outbox& outbox, const Run& run) : live_(live), outbox_(outbox), clock_(*run.clock) {}

  std::atomic<std::uint32_t> passed{0};
  std::atomic<std::uint32_t> failed{0};
  std::atomic<std::uint32_t> interrupted{0};

  // Opens the record file for appending; a last line found torn (no line
  // end) is ended first, and said so. False when it cannot be opened (said
  // on standard error). `before_sync` runs between the write of each record
  // and its flush to the disk: a test's slow or failing disk.
  bool open_log(const char* path, std::function<OsError(std::string_view record)> before_sync = {});
  // Opens the file under its name again (logrotate has renamed it). A record
  // being written goes whole to the file it began in.
  void reopen_log();

  // Once a record could not be written (a full disk, a quota, a file-size
  // limit, an I/O error) no new download starts; the records from then on
  // go to standard error, each as the same line.
  [[nodiscard]] bool log_failed() const { return log_failed_.load(std::memory_order_acquire); }
  // Why: "write: No space left on device"; empty while nothing failed.
  [[nodiscard]] std::string_view log_problem() const;
  [[nodiscard]] const char* log_path() const { return log_path_; }
  // Records that are not in the file.
  [[nodiscard]] std::uint32_t unwritten() const { return unwritten_.load(); }

  // A time-stamped event line (without a live view).
  void event(std::string_view port, std::string_view what);
  // Counts the download and writes its record, unless the station has been
  // ended at once; returns once the record is on the disk (or on standard
  // error). `running`, when given, is cleared under the lock.
  void finish(const BoxRecord& record, bool* running = nullptr);
  // The second Ctrl-C: from now on records of the ports are dropped, the
  // caller writes the interrupted ones while it holds the lock.
  std::unique_lock<std::mutex> end_at_once();
  void write_locked(const BoxRecord& record);

  // Held while a port's download starts and ends, and while the record of
  // an interrupted download is taken; never while anything is written.
  std::mutex& lock() { return mutex_; }
  Outbox& outbox() { return outbox_; }

  // Told of every record, under the lock; set before the ports start.
  void watch(RecordWatcher* watcher) { watcher_ = watcher; }

 private:
  void count(const BoxRecord& record);
  void write_record(const BoxRecord& record);
  void save(std::string_view line);
  void fail(const OsError& error);
  // Ends a torn last line; false when even that cannot be written.
  bool end_torn_line(LogFile& file);
  std::shared_ptr<LogFile> current_file();

  const bool live_;
  Outbox& outbox_;
  const Clock& clock_;
  std::mutex mutex_;
  bool ended_ = false;
  RecordWatcher* watcher_ = nullptr;

  const char* log_path_ = nullptr;
  std::function<OsError(std::string_view)> before_sync_;
  std::mutex file_mutex_;  // held only to take or swap the pointer, or to set the problem
  std::shared_ptr<LogFile> file_;
  std::atomic<bool> log_failed_{false};
  std::array<char, 320> problem_{};  // set once, before log_failed_
  std::atomic<std::uint32_t> unwritten_{0};
};

}  // namespace stb::station
