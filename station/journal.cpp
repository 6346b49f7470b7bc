// The journal: counts each finished download, writes its record to the log
// and its event line to standard output, and keeps the log going through a
// rotation or a failing disk.

#include "station/journal.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "station/monitor.h"
#include "station/view.h"

namespace stb::station {

bool Journal::open_log(const char* path, std::function<OsError(std::string_view)> before_sync) {
  log_path_ = path;
  before_sync_ = std::move(before_sync);
  auto file = std::make_shared<LogFile>();
  const OsError error = file->open(path);
  if (error.failed()) {
    std::array<char, 256> why{};
    std::fprintf(stderr, "stbstation: can't open log file %s (%s)\n", path, reason(error, why).data());
    return false;
  }
  if (!end_torn_line(*file)) {
    return true;  // said; the station starts nothing
  }
  std::lock_guard guard(file_mutex_);
  file_ = std::move(file);
  return true;
}

bool Journal::end_torn_line(LogFile& file) {
  if (!file.torn()) {
    return true;
  }
  // A power cut during a write left half a record without its line end:
  // the next record must not be glued to it. The broken line stays as it
  // is, on a line of its own.
  OsError error = file.write("\n");
  if (!error.failed()) {
    error = file.sync();
  }
  if (error.failed()) {
    fail(error);
    return false;
  }
  std::array<char, 640> text{};
  std::snprintf(text.data(), text.size(),
                "stbstation: the last line of %s was torn (no line end); it is ended there, and every record "
                "from now on stands on a line of its own\n",
                log_path_);
  outbox_.err(text.data());
  return true;
}

void Journal::reopen_log() {
  if (log_path_ == nullptr || log_failed()) {
    return;
  }
  auto file = std::make_shared<LogFile>();
  const OsError error = file->open(log_path_);
  if (error.failed()) {
    // Records must not go on into a file that logrotate may compress or
    // remove next: the log counts as failed.
    fail(error);
    return;
  }
  if (!end_torn_line(*file)) {
    return;
  }
  {
    std::lock_guard guard(file_mutex_);
    file_.swap(file);
  }
  // The old file closes when the last record being written to it is done.
  file.reset();
  std::array<char, 600> what{};
  std::snprintf(what.data(), what.size(), "log reopened: %s", log_path_);
  event("station", what.data());
}

std::shared_ptr<LogFile> Journal::current_file() {
  std::lock_guard guard(file_mutex_);
  return file_;
}

std::string_view Journal::log_problem() const {
  return log_failed() ? std::string_view(problem_.data()) : std::string_view{};
}

void Journal::fail(const OsError& error) {
  {
    // Not the journal's lock: the end at once writes records holding it.
    std::lock_guard guard(file_mutex_);
    if (log_failed_.load()) {
      return;
    }
    std::array<char, 256> why{};
    const std::string_view words = reason(error, why);
    std::snprintf(problem_.data(), problem_.size(), "%s: %.*s", error.call, static_cast<int>(words.size()),
                  words.data());
    log_failed_.store(true, std::memory_order_release);
  }
  std::array<char, 1024> what{};
  std::snprintf(what.data(), what.size(),
                "the log %s cannot be written (%s): no new downloads; the running ones end, and records not in the "
                "log go to standard error",
                log_path_, problem_.data());
  event("station", what.data());
  std::snprintf(what.data(), what.size(),
                "stbstation: the log %s cannot be written (%s); the records not in it follow, one per line\n",
                log_path_, problem_.data());
  outbox_.err(what.data());
}

void Journal::event(std::string_view port, std::string_view what) {
  if (live_) {
    return;
  }
  LineText text{};
  outbox_.out(event_line(clock_.wall(), port, what, text));
}

void Journal::count(const BoxRecord& r) {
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
}

void Journal::save(std::string_view line) {
  if (!log_failed()) {
    const std::shared_ptr<LogFile> file = current_file();
    OsError error = file->write(line);
    if (!error.failed()) {
      if (before_sync_) {
        error = before_sync_(line);
      }
      if (!error.failed()) {
        error = file->sync();
      }
    }
    if (!error.failed()) {
      return;
    }
    fail(error);
  }
  unwritten_.fetch_add(1);
  outbox_.err(line);
}

void Journal::write_record(const BoxRecord& r) {
  if (log_path_ != nullptr) {
    RecordText text{};
    save(format_record(r, text));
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
    outbox_.out(event_line(r.end, r.port, what.data(), text));
  }
}

void Journal::finish(const BoxRecord& record, bool* running) {
  {
    std::lock_guard guard(mutex_);
    if (running != nullptr) {
      *running = false;
    }
    if (ended_) {
      return;
    }
    count(record);
  }
  // No lock held: another port's slow disk never holds this one up.
  write_record(record);
}

std::unique_lock<std::mutex> Journal::end_at_once() {
  std::unique_lock guard(mutex_);
  ended_ = true;
  return guard;
}

void Journal::write_locked(const BoxRecord& record) {
  count(record);
  write_record(record);
}

}  // namespace stb::station
