// The scan reader and the binding of scans to ports, without a port: each a
// table of what is typed or done, and what comes of it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "station/binding.h"
#include "station/scan_reader.h"
#include "station/view.h"

// Allocations of this program, counted while `counting` is set: the scan
// reader must make none.
namespace {
// Thread-local, so only allocations made on the thread that sets `counting` are counted, and work
// on other threads cannot spoil the count.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

// Replaces the global operator new for the whole test program, so every allocation, including
// those made inside the scan reader and the standard library, passes through here and can be
// counted.
void* operator new(std::size_t size) {
  if (counting) {
    ++allocations;
  }
  // A zero-byte request is raised to one byte because malloc(0) may lawfully return null, and that
  // null would then be taken for exhaustion and turned into bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// Through a pointer the compiler cannot see into: it would take the free()
// of what this operator new took from malloc() for a mismatch.
void (*volatile release)(void*) = std::free;
// Both the plain and the sized delete go back to free(), whichever of the two the compiler picks
// for a given object.
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace stb::station {
namespace {

using namespace std::chrono_literals;
using Time = ScanReader::Clock::time_point;

// What came of a scan: its fault's name and its text (escaped when refused).
std::string shown(const Scan& scan) {
  // A good scan is shown unescaped, so the expected strings hold UTF-8 such as "K\xC3\xBChl-7" as
  // raw bytes.
  if (scan.good()) {
    return "good:" + std::string(scan.text());
  }
  // The caller-owned buffer that escaped() writes into; the view it returns points into `text`, so
  // it is copied into a std::string before `text` goes out of scope.
  EscapedScan text{};
  return std::string(name(scan.fault)) + ":" + std::string(escaped(scan, text));
}

// Types `bytes` one a millisecond from t0, then lets `idle` pass.
std::vector<std::string> read_all(std::string_view bytes, std::chrono::milliseconds idle = 0ms, bool typed = false) {
  ScanReader reader(typed);
  std::vector<std::string> scans;
  // Times count from the clock's zero point, so only the gaps between bytes matter.
  Time now{};
  for (const char c : bytes) {
    // Byte n arrives at n ms, so "SN-4471" ends at 7 ms, and the final expire() lands at 2007 ms
    // with a 2000 ms idle or at 1997 ms with 1990 ms; the cases expect a give-up only in the
    // first.
    now += 1ms;
    if (const auto scan = reader.take(static_cast<std::uint8_t>(c), now)) {
      scans.push_back(shown(*scan));
    }
    // Polled after every byte as well, so a case that expects no give-up mid-stream would catch
    // one that came too early.
    if (const auto scan = reader.expire(now)) {
      scans.push_back(shown(*scan));
    }
  }
  // The one check after the last byte; any line still open then is given up only if `idle` is long
  // enough.
  if (const auto scan = reader.expire(now + idle)) {
    scans.push_back(shown(*scan));
  }
  return scans;
}

TEST(ScanReader, LinesEndsAndHostileScans) {
  // 64 bytes is the longest line accepted; the next case shows a 65th byte turns it into a refusal
  // cut at 64 with "...".
  const std::string sixty_four(64, '7');
  struct Case {
    const char* name;
    std::string bytes;
    std::chrono::milliseconds idle;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"CR, LF and CR LF each end a scan", "SN-1\rSN-2\nSN-3\r\nSN-4\r\n", 0ms,
       {"good:SN-1", "good:SN-2", "good:SN-3", "good:SN-4"}},
      {"empty lines are no scans", "\r\n\r\n\n\rA1\n\n", 0ms, {"good:A1"}},
      {"LF CR is two line ends, not one", "SN-1\n\rSN-2\r", 0ms, {"good:SN-1", "good:SN-2"}},
      {"64 bytes is a scan", sixty_four + "\r\n", 0ms, {"good:" + sixty_four}},
      {"65 bytes is refused, shown cut", sixty_four + "8\r\n", 0ms, {"longer than 64 bytes:" + sixty_four + "..."}},
      {"a control character", "SN\x1b[2J-1\r\n", 0ms, {"control character:SN\\x1b[2J-1"}},
      {"a NUL", std::string("SN\0" "1\n", 5), 0ms, {"control character:SN\\x001"}},
      {"a C1 control in UTF-8", "SN\xC2\x9B" "1\n", 0ms, {"control character:SN\\xc2\\x9b1"}},
      {"not UTF-8", "SN-\xff\xfe\n", 0ms, {"not UTF-8:SN-\\xff\\xfe"}},
      {"UTF-8 is a scan", "K\xC3\xBChl-7\n", 0ms, {"good:K\xC3\xBChl-7"}},
      {"a backslash shown doubled when refused", "a\\b\x01\n", 0ms, {"control character:a\\\\b\\x01"}},
      {"a line never ended, given up after 2 s", "SN-4471", 2000ms, {"never ended:SN-4471"}},
      {"a line not yet 2 s old is waited for", "SN-4471", 1990ms, {}},
      {"noise from a wrong bit rate, then a good scan",
       std::string("\xe0\x1c\xfc\x80\x00\xf8\x9e\r\x7f\xe6\xff\xf0\n", 13) + "SN-5\r\n", 0ms,
       {"not UTF-8:\\xe0\\x1c\\xfc\\x80\\x00\\xf8\\x9e", "control character:\\x7f\\xe6\\xff\\xf0", "good:SN-5"}},
      {"a long burst without a line end: refused for its length", std::string(300, '\xaa'), 2000ms,
       {"longer than 64 bytes:" + [] {
          std::string s;
          // The refusal shows the first 64 of the 300 bytes, each escaped as \xaa, followed by
          // "...".
          for (int i = 0; i < 64; ++i) s += "\\xaa";
          return s;
        }() + "..."}},
  };
  for (const Case& c : cases) {
    // Names the failing case in gtest's output, since every case shares the one EXPECT below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.bytes, c.idle), c.expected);
  }
}

TEST(ScanReader, AllocatesNothing) {
  ScanReader reader;
  std::string noise;
  // Because 37 is odd, any 256 consecutive values of i give every byte value once, so the 4096
  // bytes hold each value 16 times, CR, LF, NUL and controls included.
  for (int i = 0; i < 4096; ++i) {
    noise += static_cast<char>((i * 37 + 11) % 256);
  }
  // After the noise come a good scan, a 200-byte line that is refused for its length, and an
  // unfinished "SN-44" that is left for the final expire().
  noise += "SN-4471\r\n" + std::string(200, 'X') + "\r\nSN-44";
  Time now{};
  std::size_t scans = 0;
  // Reset just before counting starts, so the allocations made while building `noise` are not
  // charged to the reader.
  allocations = 0;
  counting = true;
  for (const char c : noise) {
    now += 1ms;
    scans += reader.take(static_cast<std::uint8_t>(c), now).has_value() ? 1 : 0;
    scans += reader.expire(now).has_value() ? 1 : 0;
  }
  // 3 s past the last byte is beyond the 2 s limit, so the unfinished "SN-44" is given up, which
  // leaves typing() empty.
  scans += reader.expire(now + 3s).has_value() ? 1 : 0;
  EscapedScan text{};
  const std::string_view shown = escaped(reader.typing(), false, text);
  // Counting is switched off before the EXPECT macros, which may allocate themselves.
  counting = false;
  EXPECT_EQ(allocations, 0u);
  // At least the good scan, the long line and the given-up "SN-44" come out, besides whatever
  // lines the noise happens to form.
  EXPECT_GT(scans, 3u);
  EXPECT_TRUE(shown.empty()) << "the last line given up";
}

TEST(ScanReader, TypedScansTakeBackspaceAndAreNeverGivenUp) {
  // With typing on, DEL (0x7f) erases the "x", so the scan becomes "SN-4471".
  EXPECT_EQ(read_all("SN-44x\x7f" "71\r", 0ms, true), std::vector<std::string>{"good:SN-4471"});
  // The backspace removes both bytes of the two-byte "\xC3\xBC", not just one byte, leaving "Ka".
  EXPECT_EQ(read_all("K\xC3\xBC\b" "a\n", 0ms, true), std::vector<std::string>{"good:Ka"}) << "a whole character";
  EXPECT_EQ(read_all("SN-4", 60s, true), std::vector<std::string>{}) << "a person types slowly";
  ScanReader reader(true);
  for (const char c : std::string_view("SN-4")) {
    (void)reader.take(static_cast<std::uint8_t>(c), Time{});
  }
  EXPECT_EQ(reader.typing(), "SN-4");
}

// ---- The binding ----------------------------------------------------------

// One step of a table: a scan from a source, or what a port does.
struct Step {
  // A scan step is checked against result, port and why; a begin step is checked against the
  // serial held in `text`; hold and the end steps are only performed.
  enum Kind { scan, hold, begin, end_passed, end_failed } kind = scan;
  std::size_t who = 0;  // the source of a scan, or the port
  std::string text;     // a scan
  // Expected: the scan's result and port, or the serial a download begins with.
  ScanResult result = ScanResult::bound;
  std::size_t port = no_port;
  std::string why;  // a refusal's reason
};

// Only scan steps fill in every field; the other helpers leave `result` at its default and `port`
// at no_port, and neither is read for those steps.
Step scan(std::size_t source, std::string text, ScanResult result, std::size_t port, std::string why = {}) {
  return {Step::scan, source, std::move(text), result, port, std::move(why)};
}
Step hold(std::size_t port) { return {Step::hold, port, {}, {}, no_port, {}}; }
// An empty `serial` expects begin() to give back nothing, as for a port that has no serial bound
// to it.
Step begin(std::size_t port, std::string serial) { return {Step::begin, port, std::move(serial), {}, no_port, {}}; }
Step passed(std::size_t port) { return {Step::end_passed, port, {}, {}, no_port, {}}; }
Step failed(std::size_t port) { return {Step::end_failed, port, {}, {}, no_port, {}}; }

struct BindCase {
  const char* name;
  std::vector<std::string> labels;
  // A source tied to a port sends every scan to that port, so even a label is taken as a serial,
  // as the tied-scanner case shows.
  std::vector<std::size_t> sources;  // each source's tied port, or no_port
  // Null means no serial pattern; otherwise it must match the whole scan, so "12x" is refused by
  // "[0-9]+".
  const char* pattern = nullptr;
  bool once = false;
  std::vector<Step> steps;
};

TEST(Binder, FromScanToBox) {
  using R = ScanResult;
  constexpr std::size_t none = no_port;
  // The refusal reason expected whenever a serial arrives while no port is selected for it.
  const std::string first(label_first);
  const BindCase cases[] = {
      {"label then serial", {"A1", "A2"}, {none},
       nullptr, false,
       {scan(0, "A2", R::label, 1), scan(0, "SN-1", R::bound, 1), begin(1, "SN-1"), begin(0, "")}},
      {"a label selects for one serial only", {"A1", "A2"}, {none},
       nullptr, false,
       {scan(0, "A1", R::label, 0), scan(0, "SN-1", R::bound, 0), scan(0, "SN-2", R::refused, none, first)}},
      {"a later label takes the place of an earlier", {"A1", "A2"}, {none},
       nullptr, false,
       {scan(0, "A1", R::label, 0), scan(0, "A2", R::label, 1), scan(0, "SN-1", R::bound, 1)}},
      {"each scanner selects for itself", {"A1", "A2"}, {none, none},
       nullptr, false,
       {scan(0, "A1", R::label, 0), scan(1, "A2", R::label, 1), scan(1, "SN-2", R::bound, 1),
        scan(0, "SN-1", R::bound, 0)}},
      {"a tied scanner names its port with every scan, a label too", {"A1", "A2"}, {1, none},
       nullptr, false,
       {scan(0, "SN-1", R::bound, 1), scan(0, "A1", R::replaced, 1), begin(1, "A1")}},
      {"a single port takes every serial", {"/dev/ttyUSB0"}, {none},
       nullptr, false,
       {scan(0, "SN-1", R::bound, 0), begin(0, "SN-1")}},
      {"the one port waiting for its serial", {"A1", "A2", "A3"}, {none},
       nullptr, false,
       {hold(2), scan(0, "SN-3", R::bound, 2), begin(2, "SN-3")}},
      {"two ports waiting: which one is not guessed", {"A1", "A2", "A3"}, {none},
       nullptr, false,
       {hold(0), hold(2), scan(0, "SN-3", R::refused, none, first)}},
      {"refused without a label", {"A1", "A2"}, {none},
       nullptr, false,
       {scan(0, "SN-1", R::refused, none, first)}},
      {"waiting while busy, then the next box's", {"A1", "A2"}, {none},
       nullptr, false,
       {scan(0, "A1", R::label, 0), scan(0, "SN-1", R::bound, 0), begin(0, "SN-1"), scan(0, "A1", R::label, 0),
        scan(0, "SN-2", R::waiting, 0), failed(0), begin(0, "SN-2"), passed(0), begin(0, "")}},
      {"replaced while busy and while idle", {"A1", "A2"}, {1},
       nullptr, false,
       {scan(0, "SN-1", R::bound, 1), scan(0, "SN-2", R::replaced, 1), begin(1, "SN-2"), scan(0, "SN-3", R::waiting, 1),
        scan(0, "SN-4", R::replaced, 1), passed(1), begin(1, "SN-4")}},
      {"a serial the pattern refuses; labels need not match it", {"A1", "A2"}, {none},
       "SN-[0-9]{4}", false,
       {scan(0, "A1", R::label, 0), scan(0, "SN-12", R::refused, none, "not a serial: it does not match --serial-pattern"),
        scan(0, "SN-1234", R::bound, 0)}},
      {"the pattern matches whole", {"A1"}, {none},
       "[0-9]+", false,
       {scan(0, "12x", R::refused, none, "not a serial: it does not match --serial-pattern"), scan(0, "12", R::bound, 0)}},
      {"with once, a serial that passed is refused, saying where", {"A1"}, {none},
       nullptr, true,
       {scan(0, "SN-1", R::bound, 0), begin(0, "SN-1"), passed(0), scan(0, "SN-1", R::refused, none,
                                                                        "SN-1 passed at 2026-12-13T10:42:07Z on st-7")}},
      {"with once, a serial that failed may come again", {"A1"}, {none},
       nullptr, true,
       {scan(0, "SN-1", R::bound, 0), begin(0, "SN-1"), failed(0), scan(0, "SN-1", R::bound, 0)}},
  };
  // Each case gets a fresh binder, so no labels, holds or passed serials carry over from one case
  // to the next.
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    BinderSettings settings;
    settings.labels = c.labels;
    if (c.pattern != nullptr) {
      settings.pattern.emplace(c.pattern, std::regex::ECMAScript);
    }
    settings.once = c.once;
    Binder binder(std::move(settings));
    // Sources are added in table order, so a step's `who` indexes `c.sources`.
    for (const std::size_t tied : c.sources) {
      binder.add_source(tied);
    }
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Counted from one, matching the step's position in the table.
      SCOPED_TRACE("step " + std::to_string(i + 1));
      switch (s.kind) {
        case Step::scan: {
          const Binding b = binder.scan(s.who, s.text);
          EXPECT_EQ(name(b.result), name(s.result)) << s.text;
          EXPECT_EQ(b.port, s.port) << s.text;
          EXPECT_EQ(b.why, s.why) << s.text;
          break;
        }
        case Step::hold:
          binder.hold(s.who, true);
          break;
        case Step::begin:
          EXPECT_EQ(binder.begin(s.who), s.text);
          break;
        case Step::end_passed:
          // The time and station given here come back in the refusal text when a serial that
          // passed is scanned again with `once` set.
          binder.end(s.who, Passed{"2026-12-13T10:42:07Z", "st-7"});
          break;
        case Step::end_failed:
          // A failure passes no Passed record, which is why, with `once` set, a failed serial may
          // be bound again.
          binder.end(s.who, std::nullopt);
          break;
      }
    }
  }
}

TEST(Binder, ReplacedSaysWhatItReplaced) {
  // One port, no pattern and `once` off; with a single port, a serial binds even though no label
  // was scanned.
  Binder binder({{"A1"}, std::nullopt, false});
  binder.add_source();
  (void)binder.scan(0, "SN-1");
  // The port is still idle and already holds SN-1, so SN-2 replaces it, and `replaced` names SN-1.
  const Binding b = binder.scan(0, "SN-2");
  EXPECT_EQ(b.result, ScanResult::replaced);
  EXPECT_EQ(b.replaced, "SN-1");
  EXPECT_EQ(binder.ports()[0].serial, "SN-2");
}

TEST(View, RowsShowTheSerialTheNextAndAHeldBox) {
  Row row;
  row.port = "A1 (/dev/ttyUSB0)";
  row.state = State::held;
  LineText text{};
  // A held row with no serial shows box 0 and asks for a scan, with no "next:" part.
  const std::string held(format_row(row, 17, false, text));
  EXPECT_NE(held.find("A1 (/dev/ttyUSB0) box 0    scan the box"), std::string::npos) << held;
  EXPECT_EQ(held.find("next:"), std::string::npos) << held;

  row.state = State::burning;
  row.serial = "SN-4471";
  row.reflash = true;
  row.next = "SN-4472";
  const std::string busy(format_row(row, 17, false, text));
  EXPECT_NE(busy.find("  SN-4471 (reflash)  next: SN-4472"), std::string::npos) << busy;
  // The queued serial is printed last, so the row ends with the final character of "SN-4472".
  EXPECT_EQ(busy.back(), '2') << "at the end of the row";
}

}  // namespace
}  // namespace stb::station
