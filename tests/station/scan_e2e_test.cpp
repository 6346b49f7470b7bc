// Scanning end to end: the station against simulated boxes on
// pseudo-terminals and simulated serial scanners typing scans into it.

#include <fstream>
#include <sstream>
#include <thread>

#include "sim/scanner.h"
#include "tests/station/station_fixture.h"

namespace stb::station {
namespace {

using namespace std::chrono_literals;

class Scans : public Station {
 protected:
  void TearDown() override {
    station_.stop();
    scanners_.clear();
    Station::TearDown();
  }

  // A scanner under a name in the test's folder, plugged in.
  sim::Scanner& add_scanner(bool plug = true) {
    scanners_.push_back(std::make_unique<sim::Scanner>(path("scanner" + std::to_string(scanners_.size()))));
    if (plug) {
      EXPECT_TRUE(scanners_.back()->plug()) << scanners_.back()->error();
    }
    return *scanners_.back();
  }

  // Types once the station has the scanner open.
  void type(sim::Scanner& scanner, const std::string& bytes) {
    ASSERT_TRUE(scanner.wait_until_opened(std::chrono::steady_clock::now() + 10s)) << scanner.link();
    ASSERT_TRUE(scanner.type(bytes));
  }

  void start(const std::vector<std::string>& args) {
    output_ = path("output.txt");
    RunOptions options;
    options.output_file = output_;
    options.deadline = 120s;
    ASSERT_TRUE(station_.start(station_command(args), options));
  }

  [[nodiscard]] std::string output() const {
    std::ifstream in(output_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits until the station's output holds `text` (`times` times).
  bool wait_for(const std::string& text, int times = 1, std::chrono::milliseconds limit = 20s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string out = output();
      int n = 0;
      for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
        ++n;
      }
      if (n >= times) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  RunResult finish() {
    RunResult r = station_.finish_within(60s);
    r.out = output();
    return r;
  }

  harness::Process station_;
  std::string output_;
  std::vector<std::unique_ptr<sim::Scanner>> scanners_;
};

// A box that, while the host stays silent, says its opening word again
// soon: a held box is answered soon after its serial is scanned.
sim::Settings eager_box() {
  sim::Settings s;
  s.reopen_ms = 300;
  return s;
}

TEST_F(Scans, RequireSerialSendsNothingBeforeTheScan) {
  const sim::Image image = three_records();
  const Bytes bytes = sim::image_bytes(image);
  const std::string fw = image_file(bytes);
  const std::string log = path("boxes.jsonl");
  std::atomic<int> received{0};
  sim::Settings settings = eager_box();
  settings.log = [&received](std::string_view line) {
    if (line.substr(0, 3) == "<- ") {
      ++received;
    }
  };
  sim::Box& box = add_box(settings);
  sim::Scanner& scanner = add_scanner();
  start({"--require-serial", "--scanner", scanner.link(), "--log", log, "--station", "bench-1", "--operator", "Ann",
         fw, box.path()});
  ASSERT_TRUE(wait_for(box.path() + ": scan the box")) << output();
  // The box has said its opening word several times over by now.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(received.load(), 0) << "nothing to the box before its serial";
  type(scanner, "SN-4471\r\n");
  const RunResult result = finish();
  EXPECT_EQ(result.status, 0) << result.out;
  const sim::Transcript t = box.wait_for(e2e::box_grace);
  EXPECT_EQ(t.bytes(), e2e::healthy_wire(image)) << "from the host's 2ACK3 on, stbflash's bytes";

  const auto by_port = records(log);
  ASSERT_EQ(by_port.count(box.path()), 1u);
  const Json& r = by_port.at(box.path()).front();
  EXPECT_EQ(r["serial"].text, "SN-4471");
  EXPECT_EQ(r["label"].text, box.path());
  EXPECT_FALSE(r["reflash"].boolean);
  expect_record(r, {"ok", "Firmware was downloaded successfully.", 0, {}});
  EXPECT_NE(result.out.find(box.path() + ": serial SN-4471"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(box.path() + ": box 1: download starts, serial SN-4471"), std::string::npos) << result.out;
}

// ---- The table of scan cases ----------------------------------------------

// What a case does, in order: type bytes on a scanner, pull it out or plug
// it back, or wait for the station to say something. In texts, {A1} stands
// for the port labelled A1 as the event lines name it.
struct Act {
  enum Kind { type, pull, plug, wait } kind;
  std::size_t scanner = 0;
  std::string text;
};
Act type(std::size_t scanner, std::string bytes) { return {Act::type, scanner, std::move(bytes)}; }
Act pull(std::size_t scanner) { return {Act::pull, scanner, {}}; }
Act plug(std::size_t scanner) { return {Act::plug, scanner, {}}; }
Act wait(std::string text) { return {Act::wait, 0, std::move(text)}; }

struct ScanCase {
  const char* name;
  std::vector<std::string> labels;    // one port each
  std::vector<std::string> scanners;  // "": untied; else the label it is tied to
  std::vector<std::string> options;
  std::vector<Act> acts;
  std::map<std::string, std::string> serials;  // by label: the record's serial
  std::vector<std::string> said;               // in the output, in any order
  int burn_ms = 0;
};

// Named by its name in the test's list.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

const std::string refused_first = "refused: scan the port's label first";

const ScanCase scan_cases[] = {
    {"LabelThenSerial", {"A1", "A2"}, {""}, {},
     {type(0, "A2\r\n"), type(0, "SN-2\r\n"), type(0, "A1\r"), type(0, "SN-1\n")},
     {{"A1", "SN-1"}, {"A2", "SN-2"}},
     {"{A2}: label scanned", "{A2}: serial SN-2", "{A1}: serial SN-1"}},
    {"TiedScanner", {"A1", "A2"}, {"", "A2"}, {},
     {type(1, "SN-2\r\n"), type(0, "A1\r\n"), type(0, "SN-1\r\n")},
     {{"A1", "SN-1"}, {"A2", "SN-2"}},
     {"{A2}: serial SN-2"}},
    {"SinglePort", {"A1"}, {""}, {},
     {type(0, "SN-1\r\n")},
     {{"A1", "SN-1"}},
     {"{A1}: serial SN-1"}},
    {"TheOneWaitingPort", {"A1", "A2"}, {""}, {},
     {wait("{A1}: scan the box"), wait("{A2}: scan the box"), type(0, "A1\r\n"),
      type(0, "SN-1\r\n"), type(0, "SN-2\r\n")},
     {{"A1", "SN-1"}, {"A2", "SN-2"}},
     {"{A2}: serial SN-2"}},
    {"RefusedWithoutALabel", {"A1", "A2"}, {""}, {},
     {wait("{A1}: scan the box"), wait("{A2}: scan the box"), type(0, "SN-9\r\n"), wait(refused_first),
      type(0, "A1\r\n"), type(0, "SN-1\r\n"), type(0, "SN-2\r\n")},
     {{"A1", "SN-1"}, {"A2", "SN-2"}},
     {"\"SN-9\" " + refused_first}},
    {"WaitingWhileBusyThenReplaced", {"A1"}, {""}, {},
     {type(0, "SN-1\r\n"), wait("download starts, serial SN-1"), type(0, "SN-2\r\n"), wait("{A1}: next: SN-2"),
      type(0, "SN-3\r\n")},
     {{"A1", "SN-1"}},
     {"{A1}: next: SN-2", "{A1}: serial SN-3 replaces SN-2"}, 3000},
    {"PatternRefused", {"A1"}, {""}, {"--serial-pattern", "SN-[0-9]{4}"},
     {type(0, "SN-12\r\n"), wait("\"SN-12\" refused"), type(0, "SN-1234\r\n")},
     {{"A1", "SN-1234"}},
     {"\"SN-12\" refused: not a serial: it does not match --serial-pattern"}},
    {"HostileScans", {"A1"}, {""}, {},
     {type(0, "SN\x1b[2J-1\r\n"), type(0, std::string(70, 'X') + "\r\n"), type(0, "SN-\xff\xfe\r\n"),
      type(0, std::string("\xe0\x1c\xfc\x80\x00\xf8\x9e\x7f\xe6\r", 10)), type(0, "SN-4"),
      wait("\"SN-4\" refused: never ended"), type(0, "\r\nSN-5\r\n")},
     {{"A1", "SN-5"}},
     {"\"SN\\x1b[2J-1\" refused: control character", "\"" + std::string(64, 'X') + "...\" refused: longer than 64 bytes",
      "\"SN-\\xff\\xfe\" refused: not UTF-8", "refused: control character",
      "\"SN-4\" refused: never ended"}},
    {"UnplugAndBack", {"A1", "A2"}, {""}, {},
     {type(0, "A2\r\n"), wait("label scanned"), pull(0), wait("scanner0: unplugged"), plug(0), wait("scanner0: back"),
      type(0, "SN-2\r\n"), type(0, "A1\r\n"), type(0, "SN-1\r\n")},
     {{"A1", "SN-1"}, {"A2", "SN-2"}},
     {"scanner0: unplugged", "scanner0: back"}},
};

class ScanTable : public Scans, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanTable, BindsEachSerialToItsBox) {
  const ScanCase& c = GetParam();
  const std::string fw = image_file(sim::image_bytes(three_records()));
  const std::string log = path("boxes.jsonl");
  std::vector<std::string> args = {"--require-serial", "--log", log};
  std::map<std::string, std::string> shown;
  for (const std::string& label : c.labels) {
    sim::Settings settings = eager_box();
    settings.burn_ms = c.burn_ms;
    const std::string device = add_box(settings).path();
    shown["{" + label + "}"] = label + " (" + device + ")";
    args.push_back(label + "=" + device);
  }
  for (const std::string& tied : c.scanners) {
    const sim::Scanner& s = add_scanner();
    args.insert(args.begin(), {"--scanner", tied.empty() ? s.link() : s.link() + "=" + tied});
  }
  args.insert(args.begin(), c.options.begin(), c.options.end());
  args.insert(args.end() - static_cast<std::ptrdiff_t>(c.labels.size()), fw);
  const auto named = [&shown](std::string text) {
    for (const auto& [key, value] : shown) {
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  };
  start(args);
  for (const Act& a : c.acts) {
    switch (a.kind) {
      case Act::type:
        type(*scanners_[a.scanner], a.text);
        // As a person scans: one after another, not all in one burst.
        std::this_thread::sleep_for(100ms);
        break;
      case Act::pull:
        scanners_[a.scanner]->pull();
        break;
      case Act::plug:
        ASSERT_TRUE(scanners_[a.scanner]->plug());
        break;
      case Act::wait:
        ASSERT_TRUE(wait_for(named(a.text))) << named(a.text) << "\n" << output();
        break;
    }
  }
  const RunResult result = finish();
  EXPECT_EQ(result.status, 0) << result.out;
  std::map<std::string, std::string> serials;
  for (const auto& [port, list] : records(log)) {
    for (const Json& r : list) {
      serials[r["label"].text] = r["serial"].is_null() ? "null" : r["serial"].text;
    }
  }
  EXPECT_EQ(serials, c.serials) << result.out;
  for (const std::string& text : c.said) {
    EXPECT_NE(result.out.find(named(text)), std::string::npos) << named(text) << "\n" << result.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanTable, ::testing::ValuesIn(scan_cases),
                         [](const ::testing::TestParamInfo<ScanCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace stb::station

namespace stb::station {
namespace {

// A scanner in keyboard mode types into the station's own terminal: the
// line being typed is shown under the rows, and Enter makes it a scan.
TEST_F(Scans, KeyboardScansOnTheStationsTerminal) {
  const std::string fw = image_file(sim::image_bytes(three_records()));
  const std::string log = path("boxes.jsonl");
  const std::string box = add_box(eager_box()).path();
  // `script` gives the station a pseudo-terminal for its standard input and
  // output, and passes on what the shell types into it, slowly enough for
  // the view to show the typing line.
  const std::string command = "env -u NO_COLOR TERM=xterm " + std::string(STBSTATION_PATH) +
                              " --require-serial --log " + log + " " + fw + " A1=" + box;
  const RunResult result = harness::run(harness::shell(
      "(sleep 1; printf 'A\\001B\\r'; sleep 0.6; printf 'SN-'; sleep 0.8; printf '4471'; sleep 0.8; printf '\\r';"
      " sleep 5) | script -qefc '" +
      command + "' /dev/null"));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("scan> SN-4471"), std::string::npos) << result.out;
  // A refused scan is shown under the rows, escaped, with the bell.
  EXPECT_NE(result.out.find("scan \"A\\x01B\" refused: control character\a"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("scan the box"), std::string::npos) << "the row before the scan: " << result.out;
  const auto by_port = records(log);
  ASSERT_EQ(by_port.count(box), 1u);
  EXPECT_EQ(by_port.at(box).front()["serial"].text, "SN-4471");
  EXPECT_EQ(by_port.at(box).front()["label"].text, "A1");
}

}  // namespace
}  // namespace stb::station

namespace stb::station {
namespace {

// A serial that passed earlier in the same record file flashes again as a
// reflash; with --once it is refused, saying where and when it passed.
TEST_F(Scans, AFlashedSerialAgainIsAReflashOrRefused) {
  const std::string fw = image_file(sim::image_bytes(three_records()));
  const std::string log = path("boxes.jsonl");
  const auto station_run = [&](std::vector<std::string> scans, std::vector<std::string> options) {
    sim::Box& box = add_box(eager_box());
    sim::Scanner& scanner = add_scanner();
    std::vector<std::string> args = {"--require-serial", "--scanner", scanner.link(), "--log", log, "--station",
                                     "st-7"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {fw, "A1=" + box.path()});
    start(args);
    for (const std::string& scan : scans) {
      type(scanner, scan + "\r\n");
      std::this_thread::sleep_for(200ms);
    }
    const RunResult r = finish();
    scanners_.clear();
    return r;
  };
  RunResult first = station_run({"SN-4471"}, {});
  EXPECT_EQ(first.status, 0) << first.out;
  RunResult again = station_run({"SN-4471"}, {});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("download starts, serial SN-4471 (reflash)"), std::string::npos) << again.out;
  RunResult once = station_run({"SN-4471", "SN-4472"}, {"--once"});
  EXPECT_EQ(once.status, 0) << once.out;

  std::vector<Json> list;  // in the order of the file
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto json = test::parse_json(line);
    ASSERT_TRUE(json) << line;
    list.push_back(*json);
  }
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0]["reflash"].boolean);
  EXPECT_EQ(list[1]["serial"].text, "SN-4471");
  EXPECT_TRUE(list[1]["reflash"].boolean);
  EXPECT_EQ(list[2]["serial"].text, "SN-4472") << "the refused serial bound to nothing";
  // "2026-12-13T10:42:07.123Z" said to the second.
  const std::string end = list[1]["end"].text;
  const std::string passed = "\"SN-4471\" refused: SN-4471 passed at " + end.substr(0, 19) + "Z on st-7";
  EXPECT_NE(once.out.find(passed), std::string::npos) << passed << "\n" << once.out;
}

}  // namespace
}  // namespace stb::station
