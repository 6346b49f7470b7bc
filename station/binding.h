// From scan to box: which port a scanned serial belongs to. Ports have
// labels; a scan equal to a label selects that port, and the next scan from
// the same scanner names that port's next box. A scanner tied to a port, or
// a station with one port, names that port's box with every scan. A serial
// with no port selected goes to the one port whose box is waiting for its
// serial, or is refused. A port in the middle of a download keeps the
// serial as its next; a later scan for it replaces the one waiting.
//
// Pure: no thread, no clock, no port. The station guards it with a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/serial_pattern.h"

namespace stb::station {

// What a scan did: selected a port by its label, became a port's serial,
// waits as the next serial of a port that is busy, replaced a serial that
// was waiting, or was refused.
enum class ScanResult : std::uint8_t { label, bound, waiting, replaced, refused };
inline constexpr std::size_t scan_result_count = 5;
static_assert(static_cast<std::size_t>(ScanResult::refused) + 1 == scan_result_count);
std::string_view name(ScanResult result);

inline constexpr std::size_t no_port = static_cast<std::size_t>(-1);

struct Binding {
  ScanResult result = ScanResult::refused;
  std::size_t port = no_port;
  std::string serial;    // what was scanned (a good scan)
  std::string replaced;  // the serial it took the place of
  std::string why;       // refused: why, for a person
};

// Where a serial passed: when ("2026-12-13T10:42:07Z") and at which station.
struct Passed {
  std::string at;
  std::string station;
};

// "SN-4471 passed at 2026-12-13T10:42:07Z on st-7".
std::string passed_text(std::string_view serial, const Passed& passed);

inline constexpr std::string_view label_first = "scan the port's label first";

// One port's serials: the one its box has (or its next box gets, while no
// download runs) and the one scanned while it was busy.
struct PortSerials {
  std::string label;
  std::string serial;
  std::string next;
  bool busy = false;  // a download runs
  bool held = false;  // its box said its opening word and waits for a serial
};

struct BinderSettings {
  std::vector<std::string> labels;       // one per port
  std::shared_ptr<const SerialPattern> pattern;  // a serial must match it whole; null: any
  bool once = false;                     // a serial that passed is refused
};

class Binder {
 public:
  explicit Binder(BinderSettings settings);

  // A scanner (or the keyboard); `tied`: the port every scan of it names.
  std::size_t add_source(std::size_t tied = no_port);

  // A good scan from `source`.
  Binding scan(std::size_t source, std::string_view text);

  // The port's box said its opening word with no serial to go with it
  // (true), or the port stopped waiting (false).
  void hold(std::size_t port, bool held);
  [[nodiscard]] bool has_serial(std::size_t port) const { return !ports_[port].serial.empty(); }

  // A download starts on the port: the serial of its box (empty: none).
  const std::string& begin(std::size_t port);
  // It ended; `passed` with when and where, for a serial that passed. The
  // serial that waited becomes the port's.
  void end(std::size_t port, const std::optional<Passed>& passed);

  // Serials that passed before, in this run or an earlier one.
  void add_passed(std::string serial, Passed passed);
  [[nodiscard]] const Passed* passed(std::string_view serial) const;

  [[nodiscard]] const std::vector<PortSerials>& ports() const { return ports_; }
  // The port a source has selected by its label, if any.
  [[nodiscard]] std::size_t selected(std::size_t source) const { return sources_[source].selected; }

 private:
  struct Source {
    std::size_t tied = no_port;
    std::size_t selected = no_port;
  };
  std::size_t port_labelled(std::string_view text) const;
  std::size_t only_held() const;
  Binding refuse(std::string why, std::string_view text) const;

  BinderSettings settings_;
  std::vector<PortSerials> ports_;
  std::vector<Source> sources_;
  std::map<std::string, Passed, std::less<>> passed_;
};

}  // namespace stb::station
