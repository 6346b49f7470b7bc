// The boxes' serials: the scanners' and the terminal's threads, the scans
// bound to ports, and what each port's download and the views read of them.

#include "station/scanning.h"

#include <chrono>

#include "station/journal.h"
#include "station/platform.h"
#include "station/scanner_port.h"

namespace stb::station {
namespace {

using std::chrono::milliseconds;

// How long a scanner's read waits, and how often one that is missing is
// tried again: as a port's adapter is.
constexpr int read_wait_ms = 100;
// The wait between attempts to open a missing scanner; run_scanner sleeps it in 100 ms slices so
// that stop() is never held up by more than about one slice.
constexpr milliseconds reopen_every{1000};

// The binder's labels are pushed in run.ports order, so a port index the binder returns is also an
// index into run.ports; scanned() relies on this when it names run_.ports[b.port].
BinderSettings settings_of(const Options& options, const Run& run) {
  BinderSettings s;
  for (const RunPort& port : run.ports) {
    s.labels.push_back(port.label);
  }
  s.pattern = SerialPattern::compile(options.serial_pattern);  // the command line refused a bad one
  s.once = options.once;
  return s;
}

// Wraps the escaped scan in double quotes. When `cut` is set, the "..." lands inside them: a
// 70-byte scan shows its first 64 bytes followed by ...".
std::string quoted(std::string_view scan, bool cut) {
  EscapedScan text{};
  std::string q = "\"";
  q.append(escaped(scan, cut, text)).append("\"");
  return q;
}

// "2026-12-13T10:42:07Z": to the second, as a person says when.
std::string second_text(WallClock::time_point t) {
  TimeText text{};
  std::string s(utc_text(std::chrono::floor<std::chrono::seconds>(t), text));
  const std::size_t dot = s.find('.');
  return dot == std::string::npos ? s : s.substr(0, dot) + "Z";
}

}  // namespace

// Compiles the pattern only to see whether it compiles; the result is dropped.
bool valid_pattern(const char* pattern) { return SerialPattern::compile(pattern) != nullptr; }

struct Scanning::Source {
  std::string device;  // empty: the keyboard
  std::string label;
  std::size_t index = 0;  // the binder's
  bool open = false;      // under the mutex
  std::string problem;    // under the mutex
  std::thread thread;
};

Scanning::Scanning(const Options& options, const Run& run, Journal& journal)
    : options_(options), run_(run), journal_(journal), binder_(settings_of(options, run)) {
  for (const ScannerSpec& spec : options.scanners) {
    auto source = std::make_unique<Source>();
    source->device = spec.device;
    source->label = spec.label;
    // A scanner with an empty label is tied to no port. When several ports share its label, the
    // last one wins.
    std::size_t tied = no_port;
    for (std::size_t i = 0; i < run.ports.size(); ++i) {
      if (!spec.label.empty() && run.ports[i].label == spec.label) {
        tied = i;
      }
    }
    // The binder's index is kept so that scanned() can find this Source again from the index
    // alone.
    source->index = binder_.add_source(tied);
    sources_.push_back(std::move(source));
  }
}

Scanning::~Scanning() { stop(); }

// Held under the mutex because scanner threads may be inside binder_ at the same moment.
void Scanning::add_passed(std::string serial, Passed passed) {
  std::lock_guard guard(mutex_);
  binder_.add_passed(std::move(serial), std::move(passed));
}

// The keyboard source comes after every command-line scanner and is tied to no port. Each thread
// keeps a reference to its Source, which sits behind a unique_ptr and so stays where it is.
void Scanning::start(bool keyboard) {
  if (keyboard) {
    auto source = std::make_unique<Source>();
    source->index = binder_.add_source();
    sources_.push_back(std::move(source));
  }
  for (auto& source : sources_) {
    Source& s = *source;
    s.thread = s.device.empty() ? std::thread([this, &s] { run_keyboard(s); }) : std::thread([this, &s] { run_scanner(s); });
  }
}

// Each thread checks stop_ once per loop, and reads wait at most 100 ms, so every join returns
// soon after.
void Scanning::stop() {
  stop_ = true;
  for (auto& source : sources_) {
    if (source->thread.joinable()) {
      source->thread.join();
    }
  }
}

void Scanning::event(std::string_view who, const std::string& what) { journal_.event(who, what); }

void Scanning::run_scanner(Source& source) {
  const std::string who = "scanner " + source.device;
  ScannerPort port;
  ScanReader reader;
  // `away` makes "missing" or "cannot open" appear once per absence rather than once a second, and
  // triggers "back" when the scanner returns.
  bool away = false;
  std::array<std::uint8_t, 256> bytes{};
  while (!stop_.load()) {
    if (!port.is_open()) {
      if (!port.open(source.device.c_str(), options_.scanner_baud)) {
        std::array<char, 256> words{};
        const OsError error = port.last_error();
        std::string problem = is_missing(error) ? "missing" : std::string(error.call) + ": " + std::string(reason(error, words));
        if (!away) {
          event(who, is_missing(error) ? std::string("missing") : "cannot open (" + problem + ")");
          away = true;
        }
        {
          std::lock_guard guard(mutex_);
          source.open = false;
          source.problem = std::move(problem);
        }
        for (auto waited = milliseconds(0); waited < reopen_every && !stop_.load(); waited += milliseconds(100)) {
          std::this_thread::sleep_for(milliseconds(100));
        }
        continue;
      }
      {
        std::lock_guard guard(mutex_);
        source.open = true;
        source.problem.clear();
      }
      if (away) {
        event(who, "back");
        away = false;
      }
      // A fresh reader drops any half line from before the scanner was lost, so it cannot join the
      // first scan after reopening.
      reader = ScanReader{};
    }
    const ScannerRead r = port.read(bytes, read_wait_ms);
    // One timestamp serves the whole batch; a batch read at once counts as received at once.
    const auto now = ScanReader::Clock::now();
    for (std::size_t i = 0; i < r.count; ++i) {
      if (const auto scan = reader.take(bytes[i], now)) {
        scanned(source.index, *scan);
      }
    }
    // Checked after every read, even one that returned nothing, so an open line is refused about 2
    // s after it began, give or take one 100 ms wait.
    if (const auto scan = reader.expire(now)) {
      scanned(source.index, *scan);
    }
    if (r.lost) {
      port.close();
      event(who, "unplugged");
      away = true;
      std::lock_guard guard(mutex_);
      source.open = false;
      source.problem = "missing";
    }
  }
}

// If standard input is not a terminal, or on Windows, this returns at once: keyboard_ stays false
// and the views show no keyboard.
void Scanning::run_keyboard(Source& source) {
  KeyboardInput keys;
  if (!keys.open()) {
    return;
  }
  {
    std::lock_guard guard(mutex_);
    keyboard_ = true;
    source.open = true;
  }
  ScanReader reader(true);
  std::array<std::uint8_t, 64> bytes{};
  while (!stop_.load()) {
    const ScannerRead r = keys.read(bytes, read_wait_ms);
    if (r.lost) {
      break;
    }
    const auto now = ScanReader::Clock::now();
    for (std::size_t i = 0; i < r.count; ++i) {
      if (const auto scan = reader.take(bytes[i], now)) {
        scanned(source.index, *scan);
      }
    }
    EscapedScan text{};
    // Published after every read, so the views see the line as it is typed, at most 64 bytes of
    // it.
    const std::string_view typed = escaped(reader.typing(), false, text);
    std::lock_guard guard(mutex_);
    typing_.assign(typed);
  }
  // The terminal is restored before keyboard_ is cleared.
  keys.close();
  std::lock_guard guard(mutex_);
  keyboard_ = false;
  typing_.clear();
}

// Only good scans reach the binder. Any other fault becomes a refusal named after it, and it is
// still counted and written to the journal.
void Scanning::scanned(std::size_t source, const Scan& scan) {
  const std::string shown = quoted(scan.text(), scan.fault == ScanFault::too_long);
  Binding b;
  if (scan.good()) {
    std::lock_guard guard(mutex_);
    b = binder_.scan(source, scan.text());
  } else {
    b.result = ScanResult::refused;
    b.why = name(scan.fault);
  }
  std::string who;
  std::string what;
  {
    std::lock_guard guard(mutex_);
    // counts_ is indexed by result; view() reads refusals from the same array.
    ++counts_[static_cast<std::size_t>(b.result)];
    if (b.result == ScanResult::refused) {
      last_refusal_ = shown + " refused: " + b.why;
    }
    const Source* from = nullptr;
    for (const auto& s : sources_) {
      if (s->index == source) {
        from = s.get();
      }
    }
    // A source that is not found, or that has no device, is named "keyboard".
    who = from == nullptr || from->device.empty() ? std::string("keyboard") : "scanner " + from->device;
  }
  // The journal is written after the lock is released.
  switch (b.result) {
    case ScanResult::label:
      event(run_.ports[b.port].shown, "label scanned: the next serial is this port's");
      break;
    case ScanResult::bound:
      event(run_.ports[b.port].shown, "serial " + b.serial);
      break;
    case ScanResult::waiting:
      event(run_.ports[b.port].shown, "next: " + b.serial);
      break;
    case ScanResult::replaced:
      event(run_.ports[b.port].shown, "serial " + b.serial + " replaces " + b.replaced);
      break;
    case ScanResult::refused:
      event(who, shown + " refused: " + b.why);
      break;
  }
}

void Scanning::begin(std::size_t port, SerialText& serial, bool& reflash) {
  std::lock_guard guard(mutex_);
  const std::string& s = binder_.begin(port);
  // The serial is cut to the 64 bytes a SerialText holds. An empty serial never counts as a
  // reflash.
  serial.size = std::min(s.size(), serial.bytes.size());
  std::copy_n(s.begin(), serial.size, serial.bytes.begin());
  reflash = serial.size > 0 && binder_.passed(s) != nullptr;
}

void Scanning::end(std::size_t port, bool ok, WallClock::time_point end, std::string_view station) {
  std::lock_guard guard(mutex_);
  std::optional<Passed> passed;
  if (ok) {
    // Only a passing download records Passed, with its end time to the second and the station; a
    // failure hands the binder nothing.
    passed = Passed{second_text(end), std::string(station)};
  }
  binder_.end(port, passed);
}

void Scanning::hold(std::size_t port, bool held) {
  std::lock_guard guard(mutex_);
  binder_.hold(port, held);
}

bool Scanning::has_serial(std::size_t port) const {
  std::lock_guard guard(mutex_);
  return binder_.has_serial(port);
}

// Everything is copied under one lock, so ports, counts and the last refusal agree with one
// another. The keyboard appears only through `keyboard` and `typing`, not in `scanners`.
ScanView Scanning::view() const {
  ScanView v;
  std::lock_guard guard(mutex_);
  v.ports = binder_.ports();
  v.counts = counts_;
  v.refusals = counts_[static_cast<std::size_t>(ScanResult::refused)];
  v.last_refusal = last_refusal_;
  for (const auto& s : sources_) {
    if (!s->device.empty()) {
      v.scanners.push_back({s->device, s->label, s->open, s->problem});
    }
  }
  v.keyboard = keyboard_;
  v.typing = typing_;
  return v;
}

}  // namespace stb::station
