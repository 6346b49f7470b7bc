// stbsim itself: the tool drives the real stbflash to success and to each
// named failure, through both executables.

#include "stb/version.h"
#include "tests/support/fixture.h"

namespace stb::e2e {
namespace {

// The simulator's and the host's results from one run.
struct ToolRun {
  RunResult sim;
  RunResult host;
};

// Starts stbsim, reads its port from the ready line and runs the host on the image over that port.
// It then collects stbsim's end. A failure before the host runs is reported to gtest and returns
// empty results.
ToolRun run_tool(std::vector<std::string> sim_args, const std::string& image) {
  ToolRun r;
  std::vector<std::string> argv{STBSIM_PATH};
  argv.insert(argv.end(), sim_args.begin(), sim_args.end());
  Process sim;
  if (!sim.start(argv)) {
    ADD_FAILURE() << "cannot start stbsim";
    return r;
  }
  const std::string ready = sim.read_line(std::chrono::seconds(10));
  const std::string prefix = "stbsim: box ready on ";
  if (ready.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "no ready line: " << ready;
    return r;
  }
  // Drops the prefix and trailing newline: "stbsim: box ready on /dev/pts/4\n" gives "/dev/pts/4".
  const std::string port = ready.substr(prefix.size(), ready.size() - prefix.size() - 1);
  r.host = run_host({image, port});
  // Called after the host has exited; stbsim's deadline counts from its own start.
  r.sim = sim.finish();
  return r;
}

// One stbsim setup and what each side must report for it.
struct ToolCase {
  const char* name;
  std::vector<std::string> args;
  std::string tail;  // the host's standard output after the banner and progress
  // Compared with the host's whole stderr. connection_failed also marks the case where no progress
  // and no saved payloads are expected.
  std::string_view err;
  int host_status;
  int sim_status;
};
// Lets gtest print a case by its name.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class Stbsim : public ::testing::TestWithParam<ToolCase> {};

TEST_P(Stbsim, DrivesTheHost) {
  const ToolCase& c = GetParam();
  const sim::Image image = three_records();
  const std::string path = scratch_file(unique_name(".dnl"), sim::image_bytes(image));
  const std::string saved = scratch_dir() + "/" + unique_name(".bin");
  std::vector<std::string> args = c.args;
  // --save is added to every case so the received payloads can be checked.
  args.insert(args.end(), {"--save", saved});
  const ToolRun r = run_tool(args, path);

  // Only a host that cannot connect skips progress and payload checks; among these cases that is
  // silent.
  const bool connects = c.err != text::connection_failed;
  EXPECT_EQ(r.host.out, std::string(text::banner) + (connects ? progress(image, 3) : "") + c.tail);
  EXPECT_EQ(r.host.err, c.err);
  EXPECT_EQ(r.host.status, c.host_status);
  EXPECT_EQ(r.sim.status, c.sim_status) << "signal " << r.sim.signal << (r.sim.killed ? ", killed" : "") << "\n"
                                        << r.sim.err;
  if (connects) {
    Bytes payloads;
    for (const sim::Record& rec : image.records) {
      sim::append(payloads, rec.payload);
    }
    // The saved file must hold the payloads back to back, in record order.
    EXPECT_TRUE(text_bytes(read_text(saved)) == payloads) << "--save did not write the payloads";
    // One log line per record received.
    for (int i = 0; i < 3; ++i) {
      // Record i must be logged with number i, which three_records is expected to match.
      EXPECT_NE(r.sim.err.find("<- record " + std::to_string(i) + ", number " + std::to_string(i)), std::string::npos)
          << r.sim.err;
    }
  }
}

// The host's output after progress when burning fails. verify_line adds burning's success before a
// failed verify.
const std::string burn_line = "done\n\t Flash Burning ... ";
const std::string verify_line = burn_line + "done\n\t Program Verifying ... ";

// Each case becomes a test named by its name field. Under silent, the host prints its opening-word
// retries and both sides exit with 1.
INSTANTIATE_TEST_SUITE_P(
    E2E, Stbsim,
    ::testing::Values(ToolCase{"healthy", {}, std::string(text::done_tail), "", 0, 0},
                      ToolCase{"reject_record_once", {"--fault", "reject-record-once"}, std::string(text::done_tail),
                               "", 0, 0},
                      ToolCase{"burn_fails", {"--fault", "burn-fails"}, burn_line + std::string(text::burning_failed),
                               "", 1, 0},
                      ToolCase{"verify_fails", {"--fault", "verify-fails"},
                               verify_line + std::string(text::verifying_failed), "", 1, 0},
                      ToolCase{"slow_burn", {"--fault", "slow-burn"}, std::string(text::done_tail), "", 0, 0},
                      ToolCase{"silent",
                               {"--fault", "silent"},
                               text::retries(text::Retry::opening_word_short, "", 0, 7),
                               text::connection_failed,
                               1,
                               1}),
    [](const auto& p) { return std::string(p.param.name); });

// Help and version must exit 0 with their text on stdout. Every bad argument list must exit 2,
// print nothing on stdout, and write exactly two stderr lines that start with "stbsim: " and end
// with the help hint.
TEST(StbsimTool, AnswersHelpVersionAndBadArguments) {
  Process help;
  ASSERT_TRUE(help.start({STBSIM_PATH, "--help"}));
  const RunResult h = help.finish();
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("Usage: stbsim [options] [PORT]\n", 0), 0u) << h.out;

  Process version;
  ASSERT_TRUE(version.start({STBSIM_PATH, "--version"}));
  const RunResult v = version.finish();
  EXPECT_EQ(v.out, std::string("stbsim ") + stb::version + "\n");
  EXPECT_EQ(v.status, 0);

  const std::vector<std::vector<std::string>> bad = {
      {"--fault", "melts"}, {"--bogus"}, {"-x"},       {"--save"}, {"--burn-ms", "soon"},
      {"--at", "7=silence"}, {"a", "b"},      {"--quiet=yes"}};
  for (const auto& args : bad) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> argv{STBSIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p;
    ASSERT_TRUE(p.start(argv));
    const RunResult r = p.finish();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("stbsim: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nTry 'stbsim --help'.\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  }
}

// A low-level script: the opening word misses a byte on the first attempt.
TEST(StbsimTool, ScriptedReplyReachesTheHost) {
  const sim::Image image = three_records();
  const std::string path = scratch_file(unique_name(".dnl"), sim::image_bytes(image));
  // The host must print the retry text for the wrong opening word before the three progress lines
  // and the normal done tail.
  const ToolRun r = run_tool({"--at", "1@1=send:2QX\\x003"}, path);
  EXPECT_EQ(r.host.out, std::string(text::banner) + text::retries(text::Retry::opening_word_wrong, "2QX", 0, 0) + progress(image, 3) +
                            std::string(text::done_tail));
  EXPECT_EQ(r.host.status, 0);
}

}  // namespace
}  // namespace stb::e2e
