// The station's scanners at work: a thread per serial scanner (and one for
// the station's own terminal, when a scanner in keyboard mode types into
// it) reads scans, and the binder turns each into a port's serial. A
// scanner that is missing or unplugged is shown and opened again, as a port
// is; it never holds a port up. The ports take their box's serial here when
// a download starts, and the views read what every port has.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "station/binding.h"
#include "station/record.h"
#include "station/scan_reader.h"
#include "station/run.h"
#include "station/station.h"

namespace stb::station {

class Journal;

// A serial as a record holds it.
struct SerialText {
  std::array<char, max_scan_bytes> bytes{};
  std::size_t size = 0;
  [[nodiscard]] std::string_view text() const { return {bytes.data(), size}; }
};

// What the views show of the scanning.
struct ScanView {
  std::vector<PortSerials> ports;
  std::array<std::uint64_t, scan_result_count> counts{};  // scans by result
  std::uint64_t refusals = 0;  // counts[refused], for the bell
  std::string last_refusal;    // "\"SN 4471\" refused: scan the port's label first"
  struct Scanner {
    std::string device;
    std::string label;  // the port it is tied to; empty: none
    bool open = false;
    std::string problem;  // why it is not open
  };
  std::vector<Scanner> scanners;
  bool keyboard = false;  // scans are read from the terminal
  std::string typing;     // what is being typed there, escaped
};

class Scanning {
 public:
  // The ports' labels and their names in event lines are the run's.
  Scanning(const Options& options, const Run& run, Journal& journal);
  ~Scanning();
  Scanning(const Scanning&) = delete;
  Scanning& operator=(const Scanning&) = delete;

  // Serials that passed earlier in this record file.
  void add_passed(std::string serial, Passed passed);

  // Starts the scanners' threads; `keyboard`: read scans from the terminal.
  void start(bool keyboard);
  void stop();

  // A download starts on the port: its box's serial, and whether that
  // serial passed before.
  void begin(std::size_t port, SerialText& serial, bool& reflash);
  // It ended at `end`; `ok` when it passed.
  void end(std::size_t port, bool ok, WallClock::time_point end, std::string_view station);
  void hold(std::size_t port, bool held);
  [[nodiscard]] bool has_serial(std::size_t port) const;

  // A scan from a source, as a scanner's thread hands it over (for tests).
  void scanned(std::size_t source, const Scan& scan);

  [[nodiscard]] ScanView view() const;

 private:
  struct Source;
  void run_scanner(Source& source);
  void run_keyboard(Source& source);
  void event(std::string_view who, const std::string& what);

  const Options& options_;
  const Run& run_;
  Journal& journal_;
  mutable std::mutex mutex_;
  Binder binder_;
  std::array<std::uint64_t, scan_result_count> counts_{};
  std::string last_refusal_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::string typing_;
  bool keyboard_ = false;
  std::atomic<bool> stop_{false};
};

// std::regex, ECMAScript; false when the pattern is not one.
bool valid_pattern(const char* pattern);

}  // namespace stb::station
