// The web server's pieces, for its own files and its tests: what it counts
// from the records, the snapshot of the station it answers from, and the
// pure texts made of a snapshot (the status JSON, the Prometheus metrics).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/binding.h"
#include "station/monitor.h"
#include "station/view.h"
#include "station/record.h"
#include "station/run.h"
#include "station/station.h"

namespace stb::web {

using station::exchange_count;
using station::exchange_names;
using station::Outcome;
using station::outcome_count;
using station::State;
using station::state_count;
using station::WallClock;

// Upper bounds, in seconds, of the histogram of good downloads' times.
inline constexpr std::array<double, 13> duration_bounds = {5, 10, 20, 30, 45, 60, 90, 120, 180, 300, 600, 1200, 3600};
inline constexpr std::size_t records_kept = 1000;
inline constexpr std::size_t recent_shown = 20;
inline constexpr std::size_t hours_shown = 24;

// One record as the JSON Lines file holds it, without the line end.
using Line = std::shared_ptr<const std::string>;

struct PortTally {
  std::array<std::uint64_t, outcome_count> downloads{};
  std::uint64_t consecutive_failures = 0;
  std::optional<Outcome> last;  // of the last record
  std::string last_message;     // empty: none
  std::string last_serial;      // of the last record; empty: none
  bool last_reflash = false;
  std::string adapter;          // empty: none known
};

struct HourTally {
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
};

// Everything counted from the records of this run.
struct Tally {
  std::array<std::uint64_t, outcome_count> outcomes{};
  std::array<std::uint64_t, exchange_count> failed_attempts{};
  std::uint64_t bytes_sent = 0;
  std::array<std::uint64_t, duration_bounds.size() + 1> duration_counts{};  // per bucket, the last +Inf
  double duration_sum = 0;
  std::uint64_t finished = 0;
  WallClock::time_point first_start{};
  WallClock::time_point last_end{};
  std::vector<PortTally> ports;                  // in command-line order
  std::map<std::int64_t, HourTally> hourly;      // by hours since the epoch, the last ones only
};

// The records ring and the tally, fed by the ports' threads (under the
// journal's lock) and copied by the server's thread; the lock is held only
// to add a record or to copy.
class Ledger {
 public:
  Ledger(std::vector<std::string> ports, std::vector<std::string> adapters);
  void add(const station::BoxRecord& record);
  // The tally and the newest `newest` records, newest first.
  void copy(Tally& tally, std::vector<Line>& lines, std::size_t newest) const;

 private:
  std::vector<std::string> names_;
  mutable std::mutex mutex_;
  Tally tally_;
  std::vector<Line> ring_;
  std::size_t next_ = 0;
};

// A port at the moment of the snapshot: where it stands, as its row says,
// with the run's names for it and the scans' serials.
struct PortNow : station::Progress {
  std::string port;    // as the command line names it
  std::string label;
  std::string serial;  // of the box on the port, or of its next box; empty: none
  std::string next;    // scanned while the port was busy; empty: none
};

struct Snapshot {
  explicit Snapshot(const station::Run& run_) : run(run_) {}

  const station::Run& run;  // the station, the operator, the image, the start
  WallClock::time_point now{};   // by the run's clock
  double uptime_seconds = 0;
  bool ended = false;
  std::vector<PortNow> ports;
  // Scans by result (station::ScanResult), the last one refused, the
  // scanners and whether each is there.
  std::array<std::uint64_t, station::scan_result_count> scans{};
  std::string last_refused;  // empty: none
  struct Scanner {
    std::string device;
    std::string label;
    bool open = false;
  };
  std::vector<Scanner> scanners;
  Tally tally;
  std::vector<Line> recent;  // newest first
  std::uint64_t auth_failures = 0;  // logins the web server refused
};

// The adapter as a short text: its stable path, or its USB ids and serial.
std::string adapter_text(const station::Adapter& adapter);

// /api/status.
std::string status_json(const Snapshot& snapshot);
// /api/records: a JSON array of the lines, in their order.
std::string records_json(const std::vector<Line>& lines);
// /metrics, the Prometheus text format 0.0.4.
std::string metrics_text(const Snapshot& snapshot);

// "127.0.0.1:8520", "localhost:8520", "[::]:8520": the host and the port;
// nothing when it is not ADDR:PORT.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> split_address(std::string_view address);

}  // namespace stb::web
