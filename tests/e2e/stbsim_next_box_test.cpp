// stbsim --repeat behind a host that keeps the port open after the last
// report (a station flashing box after box) and behind one that closes it
// (stbflash): the first gets its next box within seconds, the second is
// served exactly as before.

#include <csignal>

#include <chrono>
#include <fstream>

#include "tests/support/fixture.h"

namespace stb::e2e {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

TEST(StbsimNextBox, HeldOpenLineGetsTheNextBoxClosedLineAsBefore) {
  const sim::Image image = three_records();
  const std::string fw = scratch_file(unique_name(".dnl"), sim::image_bytes(image));
  const std::string log = scratch_dir() + "/" + unique_name(".jsonl");

  // The default pause: nothing but --repeat, as a newcomer runs it.
  Process sim;
  ASSERT_TRUE(sim.start({STBSIM_PATH, "--repeat"}));
  const std::string ready = sim.read_line(10s);
  const std::string prefix = "stbsim: box ready on ";
  ASSERT_EQ(ready.rfind(prefix, 0), 0u) << ready;
  const std::string port = ready.substr(prefix.size(), ready.size() - prefix.size() - 1);

  // A host that closes the port after each download.
  EXPECT_EQ(run_host({fw, port}).status, 0);

  // A host that keeps it open: each next box comes two seconds after the
  // last report. A box that waited for the close instead would come only
  // after 30 s, each of the two: 60 s in all, past this deadline, which
  // leaves a loaded machine room for the three downloads themselves.
  RunOptions bounded;
  bounded.deadline = 50s;
  const RunResult station =
      host().run(Program::stbstation, {"--continuous", "--count", "3", "--log", log, fw, port}, bounded);
  EXPECT_FALSE(station.killed) << "the next box did not come within " << bounded.deadline.count() << " ms\n"
                               << station.out;
  EXPECT_EQ(station.status, 0) << station.out << station.err;
  std::ifstream records(log);
  std::size_t ok = 0;
  for (std::string line; std::getline(records, line);) {
    ok += line.find("\"outcome\":\"ok\"") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(ok, 3u);

  // And a closing host once more, after the station has let go.
  EXPECT_EQ(run_host({fw, port}).status, 0);

  sim.send_signal(SIGTERM);
  const RunResult box = sim.finish_within(10s);
  // Five downloads, each completed; only the two boxes the station kept
  // the line open after were handed on by the pause.
  EXPECT_EQ(count_of(box.err, "conversation ends: completed"), 5u) << box.err;
  EXPECT_EQ(count_of(box.err, "the host keeps the line open"), 2u) << box.err;
  EXPECT_EQ(box.err.find("problem"), std::string::npos) << box.err;
}

}  // namespace
}  // namespace stb::e2e
