// The station run in this process with clocks and a disk of the test's own:
// a wall clock that jumps, a record file whose flush is slow for one port,
// and one whose flush fails; and its web server telling the time by the
// station's clocks. Against simulated boxes on pseudo-terminals.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/box.h"
#include "sim/image_builder.h"
#include "station/monitor.h"
#include "station/station.h"
#include "tests/web/http_client.h"
#include "tests/station/box_stream.h"
#include "tests/station/json.h"
#include "harness/process.h"
#include "web/web.h"

namespace stb::station {
namespace {

using test::BoxStream;
using test::Json;
using namespace std::chrono_literals;

// The records of the file in the order written; a line that is not one
// fails the test.
std::vector<Json> records(const std::string& log) {
  std::vector<Json> all;
  const std::string text = harness::read_text(log);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    const auto json = test::parse_json(line);
    if (json) {
      all.push_back(*json);
    } else {
      ADD_FAILURE() << "not a record: " << line;
    }
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return all;
}

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(dir_.path(), "");
    const std::size_t sizes[] = {256, 5, 1000};
    const sim::Bytes image = sim::image_bytes(sim::numbered_image(3, sizes));
    image_ = dir_.write("fw.dnl", std::string(image.begin(), image.end()));
    log_ = dir_.at("boxes.jsonl");
  }

  // Runs the station on the ports until `count` downloads are done.
  int run(std::vector<std::string>& ports, std::uint64_t count, const Environment& environment,
          Monitor* monitor = nullptr) {
    std::vector<const char*> names;
    for (const std::string& p : ports) {
      names.push_back(p.c_str());
    }
    Options options;
    options.continuous = true;
    options.count = count;
    options.log = log_.c_str();
    options.station = "bench-1";
    options.image = image_.c_str();
    options.ports = names;
    return run_station(options, monitor, environment);
  }

  harness::TempDir dir_{"stb-clock"};
  std::string image_;
  std::string log_;
};

// A wall clock that jumps by an hour at every reading, back or forth.
class JumpingClock final : public Clock {
 public:
  explicit JumpingClock(int hours_per_reading) : step_(hours_per_reading) {}
  WallClock::time_point wall() const override {
    const int n = readings_.fetch_add(1) + 1;
    return WallClock::now() + std::chrono::hours(step_ * n);
  }

 private:
  const int step_;
  mutable std::atomic<int> readings_{0};
};

// `seconds` from the steady clock, `start` and `end` as the wall clock says;
// a port's records in the order of its boxes however the wall clock jumps.
TEST_F(InProcess, WallClockJumpsChangeNeitherDurationNorOrder) {
  for (const int step : {-1, +1}) {
    SCOPED_TRACE(step < 0 ? "the wall clock jumps back" : "the wall clock jumps forth");
    std::remove(log_.c_str());
    sim::Settings slow = BoxStream::settings();
    slow.burn_ms = 300;  // the jumps fall inside the download
    BoxStream box(slow);
    ASSERT_TRUE(box.open()) << box.error();
    box.start();
    std::vector<std::string> ports{box.path()};
    JumpingClock clock(step);
    Environment environment;
    environment.clock = &clock;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run(ports, 4, environment), 0);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    box.stop();

    const std::vector<Json> all = records(log_);
    ASSERT_EQ(all.size(), 4u);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Json& r = all[i];
      EXPECT_EQ(r["box"].number, static_cast<double>(i + 1)) << "the file holds the port's boxes in order";
      EXPECT_GE(r["seconds"].number, 0.3) << "at least the burn";
      EXPECT_LE(r["seconds"].number, elapsed) << "never an hour";
      // The times are the wall clock's, jumps and all.
      EXPECT_EQ(r["start"].text < r["end"].text, step > 0) << r["start"].text << " " << r["end"].text;
      if (i > 0) {
        EXPECT_EQ(all[i - 1]["start"].text < r["start"].text, step > 0);
      }
    }
  }
}

// A wall clock that stands still at 2031-05-05T10:00:00Z, and a steady
// clock that leaps a day ahead when told to.
class StillClock final : public Clock {
 public:
  WallClock::time_point wall() const override {
    return std::chrono::sys_days{std::chrono::year{2031} / 5 / 5} + std::chrono::hours(10);
  }
  Steady::time_point steady() const override { return Steady::now() + (leapt_.load() ? 24h : 0h); }
  void leap() { leapt_ = true; }

 private:
  std::atomic<bool> leapt_{false};
};

// The web server as the station's monitor, asked for /api/status just
// before it is told that the run has ended.
class AskingAtTheEnd final : public Monitor {
 public:
  AskingAtTheEnd(web::Web& web, StillClock& clock) : web_(web), clock_(clock) {}
  void started(const Run& run, const Rows& rows) override { web_.started(run, rows); }
  void running() override { web_.running(); }
  void recorded(const BoxRecord& record) override { web_.recorded(record); }
  void ended() override {
    clock_.leap();
    const std::string url = web_.url();  // http://127.0.0.1:PORT/
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    status = test::parse_json(http_test::request(port, "GET", "/api/status").body);
    web_.ended();
  }
  std::optional<Json> status;

 private:
  web::Web& web_;
  StillClock& clock_;
};

// The web's times are the station's: the start, the uptime and the hours
// all come from the clocks the station was given, not the system's.
TEST_F(InProcess, TheWebTellsTimeByTheStationsClocks) {
  BoxStream box;
  ASSERT_TRUE(box.open()) << box.error();
  box.start();
  std::vector<std::string> ports{box.path()};
  std::string why;
  web::Serving how;
  how.address = "127.0.0.1:0";
  const auto served = web::serve(how, why);
  ASSERT_NE(served, nullptr) << why;
  StillClock clock;
  AskingAtTheEnd monitor(*served, clock);
  Environment environment;
  environment.clock = &clock;
  EXPECT_EQ(run(ports, 1, environment, &monitor), 0);
  box.stop();

  ASSERT_TRUE(monitor.status.has_value()) << "/api/status answered";
  const Json& status = *monitor.status;
  EXPECT_EQ(status["started"].text, "2031-05-05T10:00:00.000Z");
  EXPECT_GE(status["uptime_seconds"].number, 24 * 3600) << "the station's steady clock, which leapt";
  EXPECT_LT(status["uptime_seconds"].number, 24 * 3600 + 600);
  ASSERT_EQ(status["hourly"].items.size(), 1u) << "the start's hour is the station's now";
  EXPECT_EQ(status["hourly"].items[0]["hour"].text, "2031-05-05T10:00:00.000Z");
  EXPECT_EQ(status["hourly"].items[0]["passed"].number, 1);
  EXPECT_TRUE(status["operator"].is_null()) << "none named";
  EXPECT_EQ(status["station"].text, "bench-1");
}

// One port's record takes long to reach the disk: that port waits for it
// before it takes its next box, the other port does not wait at all.
TEST_F(InProcess, AnotherPortsSlowDiskHoldsNobody) {
  BoxStream slow_box;
  BoxStream fast_box;
  ASSERT_TRUE(slow_box.open()) << slow_box.error();
  ASSERT_TRUE(fast_box.open()) << fast_box.error();
  slow_box.start();
  fast_box.start();
  std::vector<std::string> ports{slow_box.path(), fast_box.path()};
  const std::string slow_port = "\"port\":\"" + slow_box.path() + "\"";

  struct Sync {
    std::chrono::system_clock::time_point begins;
    std::chrono::system_clock::time_point ends;
  };
  std::mutex mutex;
  std::vector<Sync> slow_syncs;
  std::vector<std::chrono::system_clock::time_point> fast_syncs;
  Environment environment;
  environment.before_sync = [&](std::string_view line) {
    const auto now = std::chrono::system_clock::now();
    if (line.find(slow_port) == std::string_view::npos) {
      std::lock_guard guard(mutex);
      fast_syncs.push_back(now);
      return OsError{};
    }
    std::this_thread::sleep_for(2500ms);  // a disk that takes its time
    std::lock_guard guard(mutex);
    slow_syncs.push_back({now, std::chrono::system_clock::now()});
    return OsError{};
  };
  EXPECT_EQ(run(ports, 14, environment), 0) << "every box passed";
  slow_box.stop();
  fast_box.stop();

  ASSERT_GE(slow_syncs.size(), 2u);
  // The fast port's records went to the disk while the slow one's waited.
  const Sync first = slow_syncs.front();
  const auto during = std::count_if(fast_syncs.begin(), fast_syncs.end(),
                                    [&](auto t) { return t > first.begins && t < first.ends; });
  EXPECT_GE(during, 1) << "the fast port went on during the slow port's flush";
  // The slow port's next box began only once its record was on the disk.
  std::vector<Json> slow_records;
  for (const Json& r : records(log_)) {
    if (r["port"].text == slow_box.path()) {
      slow_records.push_back(r);
    }
  }
  ASSERT_EQ(slow_records.size(), slow_syncs.size());
  for (std::size_t i = 1; i < slow_records.size(); ++i) {
    TimeText synced{};
    EXPECT_GE(slow_records[i]["start"].text, std::string(utc_text(slow_syncs[i - 1].ends, synced)))
        << "box " << i + 1 << " began before box " << i << "'s record was on the disk";
  }
}

// The disk fails in the middle of the shift (an I/O error on the flush): no
// new download starts, and every record whose flush failed is on standard
// error as well, the same line, so that none is lost.
TEST_F(InProcess, FlushFailsWithAnIoError) {
  auto boxes = test::box_streams(2);
  std::vector<std::string> ports;
  for (const auto& b : boxes) {
    ports.push_back(b->path());
  }
  std::atomic<int> flushes{0};
  Environment environment;
  environment.before_sync = [&](std::string_view) {
    return flushes.fetch_add(1) < 3 ? OsError{} : OsError{"fsync", EIO};
  };
  // Standard error into a file for the while.
  const std::string err_file = dir_.at("stderr");
  const int saved = ::dup(STDERR_FILENO);
  const int to_file = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(to_file, 0);
  ::dup2(to_file, STDERR_FILENO);
  ::close(to_file);
  const int status = run(ports, 30, environment);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  for (auto& b : boxes) {
    b->stop();
  }
  EXPECT_EQ(status, 1);

  const std::string err = harness::read_text(err_file);
  EXPECT_NE(err.find("stbstation: the log " + log_ + " cannot be written (fsync: Input/output error)"),
            std::string::npos)
      << err;
  std::vector<std::string> err_records;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = err.find('\n', at);
    if (err[at] == '{') {
      err_records.push_back(err.substr(at, end - at));
    }
    at = end == std::string::npos ? err.size() : end + 1;
  }
  const std::string text = harness::read_text(log_);
  std::vector<std::string> in_file;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    in_file.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  ASSERT_GE(in_file.size(), 4u) << "three flushed, then the one whose flush failed";
  ASSERT_GE(err_records.size(), in_file.size() - 3);
  for (std::size_t i = 3; i < in_file.size(); ++i) {
    EXPECT_NE(std::find(err_records.begin(), err_records.end(), in_file[i]), err_records.end())
        << "a record not known to be on the disk is on standard error too: " << in_file[i];
  }
  // Every download has its record in one place or the other, none started
  // after the failure but those already running.
  std::set<std::string> all(in_file.begin(), in_file.end());
  all.insert(err_records.begin(), err_records.end());
  EXPECT_LE(all.size(), 3u + ports.size() * 2) << "no new downloads once the log failed";
  std::map<std::string, std::vector<int>> boxes_of;
  for (const std::string& line : all) {
    const auto r = test::parse_json(line);
    ASSERT_TRUE(r) << line;
    boxes_of[(*r)["port"].text].push_back(static_cast<int>((*r)["box"].number));
  }
  for (auto& [port, list] : boxes_of) {
    std::sort(list.begin(), list.end());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i], static_cast<int>(i) + 1) << port;
    }
  }
}

}  // namespace
}  // namespace stb::station
