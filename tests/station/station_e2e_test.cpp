// stbstation end to end on Linux: the program itself against simulated
// boxes, one pseudo-terminal each, several at once. The cases the Windows
// build runs as well are in station_ports_test.cpp.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/station/station_fixture.h"

namespace stb::station {
namespace {

using namespace std::chrono_literals;

// On a terminal (script(1) gives the station one): rows redrawn in place a
// few times a second instead of event lines, in colour unless NO_COLOR is set.
TEST_F(Station, LiveViewOnATerminal) {
  const std::string fw = image_file(sim::image_bytes(three_records()));
  for (const bool no_color : {false, true}) {
    SCOPED_TRACE(no_color ? "NO_COLOR set" : "colour");
    sim::Settings slow;
    slow.burn_ms = 1500;  // long enough for several redraws
    const std::string good = add_box(slow).path();
    const std::string bad = add_box(with_faults({{Phase::reports, sim::any, 1, 1, Reply::send("2ERR3")}})).path();
    const std::string command = std::string(no_color ? "NO_COLOR=1" : "env -u NO_COLOR") + " TERM=xterm " +
                                STBSTATION_PATH + " " + fw + " " + good + " " + bad;
    const RunResult result = harness::run(harness::shell("script -qefc '" + command + "' /dev/null"));
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    const std::string& out = result.out;
    EXPECT_NE(out.find("\x1b[4A"), std::string::npos) << "header, totals and two rows redrawn in place: " << out;
    EXPECT_NE(out.find("image fw.dnl  sha256 " + hex_sha256(sim::image_bytes(three_records())).substr(0, 12) +
                       " (not pinned)  station "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("FAILED burn_failed"), std::string::npos) << out;
    EXPECT_NE(out.find("done"), std::string::npos) << out;
    EXPECT_NE(out.find("summary: 1 passed, 1 failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("download starts"), std::string::npos) << "no event lines on a terminal";
    // Red for the failed row, green for the finished one.
    EXPECT_EQ(out.find("\x1b[31m") != std::string::npos, !no_color) << out;
    EXPECT_EQ(out.find("\x1b[32m") != std::string::npos, !no_color) << out;
    TearDown();
  }
}

// Slow: the silent box costs the handshake all its 10-second attempts.
TEST_F(Station, SilentBoxSlowsNobody) {
  const sim::Image image = three_records();
  const Bytes bytes = sim::image_bytes(image);
  const std::string fw = image_file(bytes);
  const std::string log = path("boxes.jsonl");
  const std::string silent =
      add_box(with_faults({{Phase::handshake, sim::any, sim::any, 0, Reply::silence()}})).path();
  const std::string healthy = add_box().path();
  const RunResult result = run({"--log", log, "--station", "bench-1", "--operator", "Ann", fw, silent, healthy});
  EXPECT_EQ(result.status, 1);
  const auto by_port = records(log);
  ASSERT_EQ(by_port.size(), 2u);
  expect_common(by_port.at(silent)[0], fw, bytes, 3);
  expect_record(by_port.at(silent)[0], {"connection_failed", "The connetion failed.", 1, {8, 0, 0, 0, 0}});
  // Its eight attempts of 10 s each, and not much more.
  EXPECT_GE(by_port.at(silent)[0]["seconds"].number, 79);
  EXPECT_LE(by_port.at(silent)[0]["seconds"].number, 95);
  expect_record(by_port.at(healthy)[0], {"ok", "Firmware was downloaded successfully.", 0, {}});
  EXPECT_LT(by_port.at(healthy)[0]["seconds"].number, 5);
  // The healthy port's end is told when it happens, not at the end.
  const auto ok_line = result.out.find(healthy + ": box 1: ok");
  const auto silent_line = result.out.find(silent + ": box 1: FAILED");
  ASSERT_NE(ok_line, std::string::npos) << result.out;
  ASSERT_NE(silent_line, std::string::npos) << result.out;
  EXPECT_LT(ok_line, silent_line) << result.out;
}

TEST_F(Station, DefectiveImageStartsNothing) {
  Bytes bytes = sim::image_bytes(three_records());
  bytes.resize(bytes.size() - 3);  // the last record is cut short
  const std::string fw = image_file(bytes);
  const std::string log = path("boxes.jsonl");
  sim::Box& box = add_box();
  const RunResult result = run({"--log", log, fw, box.path()});
  EXPECT_EQ(result.status, 1);
  // What dnlinfo says of it.
  EXPECT_NE(result.err.find("defect"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("File read error."), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("verdict  stbflash stops there"), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(log));
  box.stop();
  EXPECT_FALSE(box.wait().host_opened);
}

// Names from the command line that are not UTF-8 reach the log as a parser
// reads them: each stray byte as U+FFFD, the rest as given.
TEST_F(Station, OddNamesReadBackFromTheLog) {
  const std::string fw = image_file(sim::image_bytes(three_records()));
  const std::string log = path("boxes.jsonl");
  const std::string missing = path("no-such-\xFF-port");
  const RunResult result = run({"--log", log, "--station", "line\xFF\x80" "3", "--operator",
                                "Ann \"night\" C:\\ \x1b[31m\xC0\xAF", fw, missing});
  EXPECT_EQ(result.status, 1);
  const std::string fffd = "\xEF\xBF\xBD";
  const auto by_port = records(log);
  ASSERT_EQ(by_port.size(), 1u) << result.out;
  const auto it = by_port.find(path("no-such-" + fffd + "-port"));
  ASSERT_NE(it, by_port.end()) << by_port.begin()->first;
  const Json& r = it->second.at(0);
  EXPECT_EQ(r["outcome"].text, "port_unavailable");
  EXPECT_EQ(r["station"].text, "line" + fffd + fffd + "3");
  EXPECT_EQ(r["operator"].text, "Ann \"night\" C:\\ \x1b[31m" + fffd + fffd);
}

TEST_F(Station, WrongCommandLineIsStatusTwo) {
  EXPECT_EQ(run({}).status, 2);
  const RunResult wrong = run({"--count", "2", "fw.dnl", "COM3"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err, "stbstation: --count needs --continuous\nTry 'stbstation --help'.\n");
  const RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: stbstation [options] IMAGE PORT..."), std::string::npos);
}

// ---- Continuous mode --------------------------------------------------------

// What a box prints while it boots: bits of the opening word among them.
const std::string chatter = std::string("\r\nU-Boot 2QX 2QXI\x00 booting 22QXI\r\nstarting app 2ACK3\r\n", 54);

TEST_F(Station, ContinuousServesBoxAfterBox) {
  const sim::Image image = three_records();
  const Bytes bytes = sim::image_bytes(image);
  const std::string fw = image_file(bytes);
  const std::string log = path("boxes.jsonl");

  // One port; three boxes in turn, each booting with chatter before its
  // opening word, each leaving the line quiet when it is done.
  sim::Settings settings = with_faults({{Phase::handshake, sim::any, 1, 0, Reply::send(chatter + "2QXI3")}});
  settings.wait_ms = 1500;
  settings.opener_delay_ms = 300;
  sim::Box& box = add_box(settings, false);
  std::vector<sim::Transcript> served;
  std::thread boxes([&] {
    for (int i = 0; i < 3; ++i) {
      served.push_back(box.run());
    }
  });
  const RunResult result =
      run({"--continuous", "--count", "3", "--log", log, "--station", "bench-1", "--operator", "Ann", fw, box.path()});
  boxes.join();
  EXPECT_EQ(result.status, 0) << result.out << result.err;

  const auto by_port = records(log);
  ASSERT_EQ(by_port.count(box.path()), 1u);
  const auto& list = by_port.at(box.path());
  ASSERT_EQ(list.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    expect_common(list[static_cast<std::size_t>(i)], fw, bytes, 3);
    EXPECT_EQ(list[static_cast<std::size_t>(i)]["box"].number, i + 1);
    expect_record(list[static_cast<std::size_t>(i)], {"ok", "Firmware was downloaded successfully.", 0, {}});
  }
  ASSERT_EQ(served.size(), 3u);
  for (const sim::Transcript& t : served) {
    EXPECT_EQ(t.bytes(), e2e::healthy_wire(image)) << "from the host's 2ACK3 on, stbflash's bytes";
  }
  EXPECT_NE(result.out.find(box.path() + ": box 3: ok"), std::string::npos) << result.out;
}

// Waits until the first event line holds `text` (the harness reads the
// first line only).
bool first_line_holds(Process& p, const std::string& text, std::string& seen) {
  seen = p.read_line(10s);
  return seen.find(text) != std::string::npos;
}

// Waits until the log holds `n` lines.
bool wait_for_records(const std::string& log, std::size_t n) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(log);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
      ++lines;
    }
    if (lines >= n) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(Station, ContinuousReopensAPulledAdapter) {
  const sim::Image image = three_records();
  const Bytes bytes = sim::image_bytes(image);
  const std::string fw = image_file(bytes);
  const std::string log = path("boxes.jsonl");
  // The port's name stays; the device behind it goes and comes back, as a
  // by-path name does when an adapter is pulled out and plugged in again.
  const std::string port = path("ttyUSB0");
  const std::string first = add_box(with_faults({{Phase::data, 1, 1, 0, Reply::hang_up_now()}})).path();
  const std::string second = add_box().path();
  std::filesystem::create_symlink(first, port);

  Process p;
  ASSERT_TRUE(p.start(station_command({"--continuous", "--count", "2", "--log", log, fw, port})));
  ASSERT_TRUE(wait_for_records(log, 1));
  std::filesystem::remove(port);
  std::filesystem::create_symlink(second, port);
  const RunResult result = p.finish();
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_NE(result.out.find(port + ": adapter lost"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(port + ": adapter back"), std::string::npos) << result.out;
  const auto by_port = records(log);
  ASSERT_EQ(by_port.count(port), 1u);
  const auto& list = by_port.at(port);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["outcome"].text, "port_lost");
  EXPECT_EQ(list[1]["outcome"].text, "ok");
  EXPECT_EQ(list[1]["box"].number, 2);
  EXPECT_EQ(transcripts()[1].bytes(), e2e::healthy_wire(image));
}

// Starts the station and returns its process id, read from a file the
// shell writes before it becomes the station.
int start_station(Process& p, const std::vector<std::string>& argv, const std::string& pid_file) {
  std::vector<std::string> sh{"/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", pid_file};
  sh.insert(sh.end(), argv.begin(), argv.end());
  if (!p.start(sh)) {
    return -1;
  }
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(pid_file);
    int pid = 0;
    if (in >> pid && pid > 0) {
      return pid;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST_F(Station, CtrlCOnceLetsTheRunningDownloadEnd) {
  const sim::Image image = three_records();
  const std::string fw = image_file(sim::image_bytes(image));
  const std::string log = path("boxes.jsonl");
  sim::Settings slow;
  slow.burn_ms = 2000;
  const std::string busy = add_box(slow).path();
  sim::Settings later;
  later.opener_delay_ms = 60'000;  // this port stays idle
  const std::string idle = add_box(later).path();

  Process p;
  const int pid = start_station(p, station_command({"--continuous", "--log", log, fw, busy, idle}), path("pid"));
  ASSERT_GT(pid, 0);
  std::string seen;
  ASSERT_TRUE(first_line_holds(p, busy + ": box 1: download starts", seen)) << seen;
  ::kill(pid, SIGINT);
  const RunResult result = p.finish();
  EXPECT_EQ(result.status, 0) << seen << result.out << result.err;
  EXPECT_NE((seen + result.out).find("Ctrl-C"), std::string::npos);
  const auto by_port = records(log);
  ASSERT_EQ(by_port.size(), 1u) << "the idle port starts nothing";
  EXPECT_EQ(by_port.at(busy)[0]["outcome"].text, "ok");
  EXPECT_NE(result.out.find("  " + idle + ": 0 boxes, last none\n"), std::string::npos) << result.out;
  EXPECT_EQ(transcripts()[0].bytes(), e2e::healthy_wire(image));
}

TEST_F(Station, CtrlCTwiceEndsAtOnce) {
  const sim::Image image = three_records();
  const std::string fw = image_file(sim::image_bytes(image));
  const std::string log = path("boxes.jsonl");
  sim::Settings slow;
  slow.burn_ms = 60'000;
  // The box says "2DLD3" once the whole image is in; then it burns for a
  // minute, and the record counts every byte. (Shared: the box outlives
  // this function's frame.)
  const auto burning = std::make_shared<std::atomic<bool>>(false);
  slow.log = [burning](std::string_view line) {
    if (line.starts_with("-> 2DLD3")) {
      *burning = true;
    }
  };
  const std::string busy = add_box(slow).path();

  Process p;
  const int pid = start_station(p, station_command({"--log", log, fw, busy}), path("pid"));
  ASSERT_GT(pid, 0);
  std::string seen;
  ASSERT_TRUE(first_line_holds(p, busy + ": box 1: download starts", seen)) << seen;
  for (int i = 0; i < 3000 && !*burning; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(*burning) << "the box never had the whole image";
  ::kill(pid, SIGINT);
  // The second Ctrl-C once the station has told of the first.
  ASSERT_TRUE(p.wait_for_output("Ctrl-C again", 10s)) << "the first Ctrl-C is not told";
  ::kill(pid, SIGINT);
  const RunResult result = p.finish();
  EXPECT_EQ(result.status, 1);
  EXPECT_LT(result.seconds, 10);
  EXPECT_NE(result.out.find("summary: 0 passed, 1 failed (1 interrupted)"), std::string::npos) << result.out;
  const auto by_port = records(log);
  ASSERT_EQ(by_port.size(), 1u);
  const Json& r = by_port.at(busy)[0];
  EXPECT_EQ(r["outcome"].text, "interrupted");
  EXPECT_TRUE(r["message"].is_null());
  EXPECT_EQ(r["status"].number, 1);
  EXPECT_EQ(r["box"].number, 1);
  EXPECT_EQ(r["bytes_sent"].number, static_cast<double>(e2e::healthy_wire(image).size()));
}

}  // namespace
}  // namespace stb::station
