// Downloads over a line that drains like a UART: the far end takes the host's
// bytes in steps, as half of its 4,096-byte transmit FIFO empties, so the
// host's output queue stays full for about 180 ms at a time. A healthy line
// always drains, however long the steps: nothing may be lost. A line that
// takes nothing at all for longer than the host's patience costs that attempt
// and ends the download as a missing acknowledgement does. Runs on both
// builds: under wine the host end of the line is served as a COM port.

#include "tests/e2e/line_rig.h"

namespace stb::e2e {
namespace {

// Three records of the largest payload: 64 KiB each on the wire, several
// times what the pseudo-terminal and the FIFO hold together.
sim::Image three_full_records() {
  const std::size_t sizes[] = {65520};
  return sim::numbered_image(3, sizes);
}

LineRun stbflash_over(const sim::Image& image, const harness::LineConfig& config) {
  return run_over_line(sim::image_bytes(image), config, {}, [](const std::string& device, const std::string& file) {
    const Host::Port port = host().port(device);
    if (!port.ok()) {
      ADD_FAILURE() << port.error();
      return RunResult{};
    }
    return run_host({file, port.name()});
  });
}

TEST(SteppedLine, ThreeFullRecordsArriveByteForByte) {
  const sim::Image image = three_full_records();
  const LineRun r = stbflash_over(image, stepped_line());
  EXPECT_EQ(r.host.out, success_out(image));
  EXPECT_EQ(r.host.err, "");
  EXPECT_EQ(r.host.status, 0);
  EXPECT_TRUE(r.box.bytes() == healthy_wire(image))
      << "the wire differs: the box got " << r.box.bytes().size() << " bytes of " << healthy_wire(image).size();
  EXPECT_TRUE(r.box.problems.empty()) << r.box.problems.front();
  EXPECT_TRUE(r.line_ok);
}

// Host bytes before the middle of the second record.
std::size_t middle_of_second_record(const sim::Image& image) {
  Bytes before = text_bytes("2ACK3");
  sim::append(before, sim::file_header_bytes(image));
  sim::append(before, "2NXT3");
  sim::append(before, sim::descriptor_bytes(static_cast<std::uint32_t>(image.records[0].payload.size())));
  sim::append(before, "2NXT3");
  sim::append(before, sim::record_bytes(image.records[0]));
  sim::append(before, "2NXT3");
  sim::append(before, sim::descriptor_bytes(static_cast<std::uint32_t>(image.records[1].payload.size())));
  sim::append(before, "2NXT3");
  return before.size() + sim::record_bytes(image.records[1]).size() / 2;
}

// The line stops taking the host's bytes halfway through the second record
// and never again: every attempt's writes find the queue full with no
// progress, give up, and the missing acknowledgement is reported as when the
// box keeps silent. Waiting must sleep, not spin.
TEST(SteppedLine, StalledMidRecordEndsAsAMissingAcknowledgement) {
  if (host().wine()) {
    // Under wine the Windows build's WriteFile into a COM port whose line
    // takes nothing did not come back within minutes, write time-outs or
    // not: wine's limit, which a real Windows machine has to tell apart.
    GTEST_SKIP() << "wine does not end a COM port's stalled write";
  }
  const sim::Image image = three_full_records();
  harness::LineConfig line = stepped_line();
  line.stall_after = middle_of_second_record(image);
  line.stall_host_ns = std::int64_t{3600} * 1'000'000'000;  // the rest of the run
  const LineRun r = stbflash_over(image, line);

  std::string no_ack;
  for (int k = 0; k < 8; ++k) {
    no_ack += "\n 4-3) no ack (2ACK3)";
  }
  EXPECT_EQ(r.host.out, std::string(text::banner) + progress(image, 2) + no_ack);
  EXPECT_EQ(r.host.err, text::aborted);
  EXPECT_EQ(r.host.status, 1);
  EXPECT_FALSE(r.host.killed);
  const Bytes wire = healthy_wire(image);
  EXPECT_TRUE(r.box.bytes() == Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(line.stall_after)))
      << "the box got " << r.box.bytes().size() << " bytes, expected the first " << line.stall_after;
  EXPECT_LT(r.host_cpu_s, 3.0) << "the host spun while the line was stalled";
  EXPECT_TRUE(r.line_ok);
}

}  // namespace
}  // namespace stb::e2e
