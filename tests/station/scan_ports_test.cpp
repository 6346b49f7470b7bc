// A serial scanner on either build: the Linux one reads a pseudo-terminal,
// the Windows one under wine a COM port mapped onto it, through the same
// communications calls the box's port uses.

#include <thread>

#include "sim/scanner.h"
#include "tests/station/station_fixture.h"

namespace stb::station {
namespace {

using namespace std::chrono_literals;

TEST_F(Station, SerialScannerOnEitherBuild) {
  const std::string fw = image_file(sim::image_bytes(three_records()));
  const std::string log = path("boxes.jsonl");
  sim::Settings eager;
  eager.reopen_ms = 300;  // says its word again soon while the host is silent
  sim::Box& box = add_box(eager);
  const std::string port = port_of(box);
  // Missing when the station starts: shown, and waited for.
  sim::Scanner scanner(path("scanner"));
  ports_.push_back(host().port(scanner.link(), "COM%d"));
  ASSERT_TRUE(ports_.back().ok()) << ports_.back().error();
  const std::string scanner_port = ports_.back().name();

  Process station;
  RunOptions options;
  options.output_file = path("output.txt");
  options.deadline = 120s;
  ASSERT_TRUE(station.start(station_command({"--require-serial", "--scanner", scanner_port, "--log", host().file(log),
                                             host().file(fw), "A1=" + port}),
                            options));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(scanner.plug()) << scanner.error();
  ASSERT_TRUE(scanner.wait_until_opened(std::chrono::steady_clock::now() + 30s)) << "the station opens it once back";
  ASSERT_TRUE(scanner.type("SN-4471\r\n"));
  RunResult result = station.finish_within(60s);
  host().fold_line_ends(result);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("scanner " + scanner_port + ": missing"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("scanner " + scanner_port + ": back"), std::string::npos) << result.out;

  const auto by_port = records(log);
  ASSERT_EQ(by_port.count(port), 1u) << result.out;
  const Json& r = by_port.at(port).front();
  EXPECT_EQ(r["serial"].text, "SN-4471");
  EXPECT_EQ(r["label"].text, "A1");
  EXPECT_EQ(r["outcome"].text, "ok");
}

}  // namespace
}  // namespace stb::station
