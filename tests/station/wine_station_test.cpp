// stbstation.exe under wine on three COM ports at once, each a simulated box
// on a pseudo-terminal: the Windows threads, ports, image file and log file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/box.h"
#include "sim/image_builder.h"
#include "tests/support/harness.h"
#include "tests/station/json.h"
#include "tests/windows/wine_ports.h"

namespace stb::station {
namespace {

using sim::Fault;
using sim::Phase;
using sim::Reply;

// Three boxes run at once. Box 0 is healthy, box 1 should end as burn_failed, and box 2 should
// succeed after one failed data attempt. The test checks the station's exit status and its JSON
// log line for each port.
TEST(WineStation, HealthyAndFailingBoxesOnThreeComPorts) {
  const harness::TempDir folder("stbstation-wine");
  ASSERT_NE(folder.path(), "");
  const std::string& dir = folder.path();
  const std::size_t sizes[] = {256, 5, 1000};
  const sim::Image image = sim::numbered_image(3, sizes);
  const std::string fw = dir + "/fw.dnl";
  ASSERT_TRUE(sim::write_file(fw, sim::image_bytes(image)));
  const std::string log = dir + "/boxes.jsonl";

  std::vector<sim::Settings> settings(3);
  settings[1].faults = {Fault{Phase::reports, sim::any, 1, 1, Reply::send("2ERR3")}};
  settings[2].faults = {Fault{Phase::data, 0, 1, 0, Reply::send("2ERR3")}};
  std::vector<std::unique_ptr<sim::Box>> boxes;
  std::vector<std::unique_ptr<windows_e2e::ComPort>> coms;
  // Indexes 0 to 6 are fixed, so the COM names appended below land at 7, 8 and 9 in box order,
  // which the names lookup relies on. The Z: prefix gives wine a drive path for the Unix files.
  std::vector<std::string> args{WINE_PATH, STBSTATION_EXE, "--log", "Z:" + log, "--station", "win-1", "Z:" + fw};
  for (sim::Settings& s : settings) {
    boxes.push_back(std::make_unique<sim::Box>(std::move(s)));
    ASSERT_TRUE(boxes.back()->open_pty());
    coms.push_back(
        std::make_unique<windows_e2e::ComPort>(windows_e2e::com_number_for(boxes.back()->path()), boxes.back()->path()));
    ASSERT_TRUE(coms.back()->ok()) << coms.back()->error();
    // Each box starts only after its COM mapping exists, and every box starts before the station
    // runs.
    boxes.back()->start();
    args.push_back("COM" + std::to_string(coms.back()->number()));
  }

  e2e::Process p;
  ASSERT_TRUE(p.start(args));
  const e2e::RunResult result = p.finish();
  // Status 1 is expected because box 1 fails.
  EXPECT_EQ(result.status, 1) << result.out << result.err;

  std::map<std::string, test::Json> by_port;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto json = test::parse_json(line);
    ASSERT_TRUE(json) << line;
    // A later line for the same port replaces an earlier one, so the size check below also catches
    // a port that was logged twice in place of another.
    by_port[(*json)["port"].text] = *json;
  }
  ASSERT_EQ(by_port.size(), 3u) << result.out;
  const std::string names[] = {args[7], args[8], args[9]};
  EXPECT_EQ(by_port[names[0]]["outcome"].text, "ok");
  EXPECT_EQ(by_port[names[1]]["outcome"].text, "burn_failed");
  EXPECT_EQ(by_port[names[1]]["message"].text, "6-4) flash burning failed");
  EXPECT_EQ(by_port[names[2]]["outcome"].text, "ok");
  EXPECT_EQ(by_port[names[2]]["failed_attempts"]["data"].number, 1);
  for (auto& [port, r] : by_port) {
    EXPECT_TRUE(r["adapter"].is_null());
    EXPECT_EQ(r["station"].text, "win-1");
  }
  for (int i = 0; i < 2; ++i) {
    // Waits up to 300 × 10 ms, which is 3 s, for each box to finish before stopping it. Box 2 is
    // not compared, because its wire holds a failed data attempt.
    for (int t = 0; t < 300 && !boxes[static_cast<std::size_t>(i)]->finished(); ++t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    boxes[static_cast<std::size_t>(i)]->stop();
    EXPECT_TRUE(boxes[static_cast<std::size_t>(i)]->wait().bytes() == e2e::healthy_wire(image)) << "the wire differs";
  }
}

}  // namespace
}  // namespace stb::station
