// What the program says of its arguments before a download starts: too few,
// an image that is not there, a port that is not there. Runs on both builds.

#include "tests/support/fixture.h"

namespace stb::e2e {
namespace {

TEST(FrontEnd, TooFewArgumentsGiveTheBannerThenTheUsage) {
  const std::vector<std::vector<std::string>> cases = {{}, {"file.dnl"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    const RunResult r = run_host(args);
    EXPECT_EQ(r.out, text::banner);
    EXPECT_EQ(r.err, text::usage);
    EXPECT_EQ(r.status, 1);
  }
}

TEST(FrontEnd, MissingImageIsReportedAndThePortIsNeverOpened) {
  const std::string missing = scratch_dir() + "/no-such-image.dnl";
  sim::Box box;
  ASSERT_TRUE(box.open_pty()) << box.error();
  const Host::Port port = host().port(box.path());
  ASSERT_TRUE(port.ok()) << port.error();
  box.start();
  const RunResult r = run_host({missing, port.name()});
  const sim::Transcript t = box.wait_for(std::chrono::milliseconds(200));
  EXPECT_EQ(r.out, text::banner);
  EXPECT_EQ(r.err, text::cannot_open_image(missing));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(t.host_opened);
  EXPECT_TRUE(t.reads.empty());
}

TEST(FrontEnd, UnknownPortGivesTheMessageBlock) {
  const std::string image = scratch_file(unique_name(".dnl"), sim::image_bytes(sim::Image{}));
  for (const std::string& port : {host().absent_port(), std::string("nosuchport")}) {
    SCOPED_TRACE(port);
    const RunResult r = run_host({image, port});
    EXPECT_EQ(r.out, text::banner);
    EXPECT_EQ(r.err, text::cannot_open_port(port));
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace stb::e2e
