// stbstation --http on either build (tests/support/host.h): the Linux
// program, and the Windows one under wine, where Windows' sockets serve the
// same page, status and metrics while a box on a COM port is flashed.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim/box.h"
#include "sim/image_builder.h"
#include "tests/web/http_client.h"
#include "tests/support/e2e.h"
#include "tests/support/host.h"

namespace stb::web {
namespace {

using namespace std::chrono_literals;

// The slow burn keeps the box in the burning state long enough to poll the status, fetch the page
// and scrape the metrics while a download is live. The final wire check then shows that serving
// HTTP left the download byte-exact.
TEST(WebOnEitherBuild, AnswersOverHttpWhileABoxIsFlashed) {
  const e2e::Host& host = e2e::host();
  const harness::TempDir folder("stbstation-web-host");
  // An empty path means the temporary folder could not be made, and every file below would land in
  // the wrong place.
  ASSERT_NE(folder.path(), "");
  const std::size_t sizes[] = {256, 5, 1000};
  // The count passed to numbered_image matches the three sizes listed, one record per size.
  const sim::Image image = sim::numbered_image(3, sizes);
  const std::string fw = folder.at("fw.dnl");
  ASSERT_TRUE(sim::write_file(fw, sim::image_bytes(image)));

  sim::Settings slow;
  slow.burn_ms = 8000;  // the station lives on while it is asked
  sim::Box box(slow);
  ASSERT_TRUE(box.open_pty());
  // host.port turns the pty's path into a name the program of this build can open; the "COM%d"
  // pattern is the shape of that name where a COM-style name is needed, and com.error() says why a
  // mapping failed.
  const e2e::Host::Port com = host.port(box.path(), "COM%d");
  ASSERT_TRUE(com.ok()) << com.error();
  box.start();
  const std::string port_name = com.name();

  std::vector<std::string> args = host.command(e2e::Program::stbstation);
  // Port 0 lets the system pick a free port, which is read back from the station's first line;
  // host.file turns the firmware path into one the build can open.
  args.insert(args.end(), {"--http", "127.0.0.1:0", host.file(fw), port_name});
  harness::Process p;
  ASSERT_TRUE(p.start(args));
  // The first line of output announces the listening address; the 60 s wait allows for a slow
  // start.
  const std::string line = p.read_line(60s);
  const std::string prefix = "stbstation: dashboard and metrics on http://127.0.0.1:";
  // rfind with position 0 can only match at the start, so this is a starts-with test.
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // stoi reads the digits after the prefix and stops at the first non-digit, so "…:41733/" gives
  // 41733.
  const int port = std::stoi(line.substr(prefix.size()));

  // The box burning: its download is in the status and the page answers.
  nlohmann::json status;
  // Polls up to 200 times at 100 ms, about 20 s, for the first port to reach burning; if it never
  // does, the loop just ends and the expectations below report the last status seen.
  for (int i = 0; i < 200; ++i) {
    // parse throws on a body that is not JSON, which fails the test.
    status = nlohmann::json::parse(http_test::request(port, "GET", "/api/status").body);
    if (status["ports"][0]["state"] == "burning") {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status["ports"][0]["port"], port_name);
  EXPECT_EQ(status["ports"][0]["state"], "burning");
  // The status names the image by its file name alone, not by the full path given on the command
  // line.
  EXPECT_EQ(status["image"]["name"], "fw.dnl");
  const http_test::Response page = http_test::request(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  // /metrics in the text format, every family there.
  const http_test::Response metrics = http_test::request(port, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // The trailing space after the name keeps a family from being matched by a longer name that
  // starts with it.
  for (const char* family : {"stbstation_downloads_total", "stbstation_failed_attempts_total",
                             "stbstation_bytes_sent_total", "stbstation_download_seconds", "stbstation_ports",
                             "stbstation_port_downloads_total", "stbstation_port_consecutive_failures",
                             "stbstation_build_info", "stbstation_image_info", "stbstation_start_time_seconds"}) {
    EXPECT_NE(metrics.body.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
  // The newlines on both sides pin the whole sample line, so another value such as 10, or extra
  // labels, cannot pass.
  EXPECT_NE(metrics.body.find("\nstbstation_ports{state=\"burning\"} 1\n"), std::string::npos) << metrics.body;
  // No download has finished while the box burns, yet this port's ok counter is already there,
  // reading 0.
  EXPECT_NE(metrics.body.find("\nstbstation_port_downloads_total{port=\"" + port_name + "\",outcome=\"ok\"} 0\n"),
            std::string::npos)
      << metrics.body;
  // A method that only reads is served on /metrics; a DELETE gets 405.
  EXPECT_EQ(http_test::request(port, "DELETE", "/metrics").status, 405);

  // The station is not continuous, so it ends after its one download; status 0 is expected for
  // that download.
  const harness::RunResult result = p.finish();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  box.stop();
  EXPECT_TRUE(box.wait().bytes() == e2e::healthy_wire(image)) << "the wire differs";
}

}  // namespace
}  // namespace stb::web

namespace stb::web {
namespace {

// A configuration file that is read but cannot be used must stop the start with status 2 and
// nothing on standard output.
TEST(WebOnEitherBuild, AWebConfigurationThatCannotBeUsedEndsTheStartWithStatus2) {
  const e2e::Host& host = e2e::host();
  const harness::TempDir folder("stbstation-web-config");
  const std::size_t sizes[] = {256};
  const std::string fw = folder.at("fw.dnl");
  ASSERT_TRUE(sim::write_file(fw, sim::image_bytes(sim::numbered_image(1, sizes))));
  const std::string config = folder.write("web.yml", "basic_auth_users:\n  ann: plain\n");
  std::vector<std::string> args = host.command(e2e::Program::stbstation);
  // The port is one with no box, so the only error expected is the one about the configuration.
  args.insert(args.end(), {"--http", "127.0.0.1:0", "--web-config", host.file(config), host.file(fw),
                           host.absent_port()});
  harness::Process p;
  ASSERT_TRUE(p.start(args));
  const harness::RunResult r = p.finish_within(60s);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // Windows has no TLS library here: it says so and points to a proxy.
  const std::string says = host.wine() ? "--web-config is not available in the Windows build"
                                       : "web.yml: line 2: the hash of ann is not a bcrypt hash";
  EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
}

}  // namespace
}  // namespace stb::web
