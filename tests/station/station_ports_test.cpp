// stbstation on many ports at once, each box ending its own way. Runs on
// both builds: the Linux one on the boxes' pseudo-terminals, the Windows one
// under wine on COM ports mapped onto them.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "harness/pty.h"
#include "tests/station/station_fixture.h"

namespace stb::station {
namespace {

// What the box did to the wire, as the transcript shows it.
enum class Wire { healthy, record_0_twice, cut };

struct PortCase {
  const char* name;
  sim::Settings settings;
  Expected expected;
  Wire wire;
};

sim::Settings late_hang_up() {
  // A moment after reporting the download: a pty drops what its far end
  // has not read yet when it is hung up.
  sim::Settings late = with_faults({{Phase::reports, sim::any, 1, 1, Reply::hang_up_now()}});
  late.burn_ms = 1000;
  return late;
}

const std::string downloaded = "Firmware was downloaded successfully.";

std::vector<PortCase> port_cases() {
  return {
      {"healthy", {}, {"ok", downloaded, 0, {}}, Wire::healthy},
      {"burn", with_faults({{Phase::reports, sim::any, 1, 1, Reply::send("2ERR3")}}),
       {"burn_failed", "6-4) flash burning failed", 1, {}}, Wire::healthy},
      {"reject", with_faults({{Phase::data, 0, 1, 0, Reply::send("2ERR3")}}), {"ok", downloaded, 0, {0, 0, 0, 1, 0}},
       Wire::record_0_twice},
      {"pulled", with_faults({{Phase::data, 1, 1, 0, Reply::hang_up_now()}}),
       {"port_lost", "Connection aborted due to communication problems.!", 1, {0, 0, 0, 8, 0}}, Wire::cut},
      {"pulled_late", late_hang_up(), {"port_lost", "The serial port was disconnected.", 1, {}}, Wire::cut},
  };
}

TEST_F(Station, EachPortEndsItsOwnWay) {
  const sim::Image image = three_records();
  const Bytes bytes = sim::image_bytes(image);
  const std::string fw = image_file(bytes);
  const std::string log = path("boxes.jsonl");

  const std::vector<PortCase> cases = port_cases();
  std::vector<std::string> ports;
  for (const PortCase& c : cases) {
    ports.push_back(port_of(add_box(c.settings)));
  }
  const std::string missing = host().wine() ? host().absent_port() : path("no-such-port");
  std::vector<std::string> args{"--log", host().file(log), "--station", "bench-1", "--operator", "Ann", host().file(fw)};
  args.insert(args.end(), ports.begin(), ports.end());
  args.push_back(missing);
  // A port another downloader holds: its lock is taken here. (Wine lets a
  // second program open a COM port that another holds.)
  harness::PtyMaster other;
  int holder = -1;
  const std::string held = other.path();
  if (!host().wine()) {
    holder = ::open(other.path(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    args.push_back(held);
  }

  const RunResult result = run(args);
  if (holder >= 0) {
    ::close(holder);
  }
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_LT(result.seconds, 20) << "nobody waits for anybody";

  const auto by_port = records(log);
  const std::size_t refused = host().wine() ? 1 : 2;
  ASSERT_EQ(by_port.size(), cases.size() + refused) << e2e::read_text(log);
  for (const auto& [port, list] : by_port) {
    ASSERT_EQ(list.size(), 1u) << port;
    expect_common(list[0], host().file(fw), bytes, 3);
    EXPECT_EQ(list[0]["box"].number, 1);
  }
  const std::vector<sim::Transcript> t = transcripts();
  const Bytes wire = e2e::healthy_wire(image);
  int passed = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Json& r = by_port.at(ports[i])[0];
    expect_record(r, cases[i].expected);
    passed += cases[i].expected.status == 0 ? 1 : 0;
    if (cases[i].wire != Wire::cut) {
      EXPECT_EQ(r["bytes_sent"].number, static_cast<double>(t[i].bytes().size()));
    }
    switch (cases[i].wire) {
      case Wire::healthy:
        EXPECT_TRUE(t[i].bytes() == wire) << "the same bytes as stbflash";
        break;
      case Wire::record_0_twice:
        EXPECT_EQ(t[i].copies_of_record(0).size(), 2u);
        break;
      case Wire::cut:
        break;
    }
  }
  EXPECT_EQ(t[0].outcome, sim::Outcome::completed);
  expect_record(by_port.at(missing)[0], {"port_unavailable", "Can't open serial port [" + missing + "]", 1, {}});

  // One plain, time-stamped line per event, and the summary.
  EXPECT_NE(result.out.find(" " + ports[0] + ": box 1: download starts\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" " + ports[1] + ": box 1: FAILED burn_failed: 6-4) flash burning failed\n"),
            std::string::npos);
  const std::size_t failed = cases.size() - static_cast<std::size_t>(passed) + refused;
  EXPECT_NE(result.out.find("summary: " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << "no terminal, no escape codes";

  if (!host().wine()) {
    expect_record(by_port.at(held)[0], {"port_unavailable", "Can't open serial port [" + held + "]", 1, {}});
    // The record keeps stbflash's message; the event line says why.
    EXPECT_NE(result.out.find(missing + ": cannot open (open: No such file or directory)"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(held + ": cannot open (flock: held by another program)"), std::string::npos)
        << result.out;
    // The summary repeats it: in a live view nothing else would.
    EXPECT_NE(result.out.find("  " + held + ": 1 box, last port_unavailable (flock: held by another program)\n"),
              std::string::npos)
        << result.out;
  }
}

TEST_F(Station, AllPassedIsStatusZero) {
  const sim::Image image = three_records();
  const std::string fw = image_file(sim::image_bytes(image));
  const std::string a = port_of(add_box());
  const std::string b = port_of(add_box());
  const RunResult result = run({host().file(fw), a, b});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("summary: 2 passed, 0 failed"), std::string::npos) << result.out;
  for (const sim::Transcript& t : transcripts()) {
    EXPECT_EQ(t.bytes(), e2e::healthy_wire(image));
  }
}

}  // namespace
}  // namespace stb::station
