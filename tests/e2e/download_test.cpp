// The whole download, end to end: images of every shape, each phase failing,
// the completion reports and image defects. Runs on both builds (the Linux
// one on a pseudo-terminal, the Windows one under wine).

#include "tests/support/fixture.h"

namespace stb::e2e {
namespace {

using sim::Fault;
using sim::Phase;
using sim::Reply;

sim::Image with_records(std::vector<std::size_t> sizes, std::uint16_t count) {
  sim::Image image = sim::numbered_image(sizes.size(), sizes);
  image.count = count;
  return image;
}

void expect_clean_success(const Download& d, const sim::Image& image) {
  EXPECT_EQ(d.host.out, success_out(image));
  EXPECT_EQ(d.host.err, "");
  EXPECT_EQ(d.host.status, 0);
  EXPECT_TRUE(d.box.bytes() == healthy_wire(image)) << "the wire differs";
  EXPECT_EQ(d.box.outcome, sim::Outcome::completed) << name(d.box.outcome);
  EXPECT_TRUE(d.box.problems.empty()) << d.box.problems.front();
}

TEST(Download, ThreeRecordsEndWithTheFourLines) {
  const sim::Image image = three_records();
  const Download d = download(image);
  expect_clean_success(d, image);
  EXPECT_EQ(d.host.out, std::string(text::banner) +
                            "\r\t Program Downloading  33% ... \r\t Program Downloading  66% ... "
                            "\r\t Program Downloading 100% ... done\n"
                            "\t Flash Burning ... done\n"
                            "\t Program Verifying ... done\n"
                            "\t Firmware was downloaded successfully.\n");
  Bytes payloads;
  for (const sim::Record& r : image.records) {
    sim::append(payloads, r.payload);
  }
  EXPECT_TRUE(d.box.payloads == payloads);
}

struct ShapeCase {
  const char* name;
  sim::Image image;
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ImageShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ImageShape, EveryByteReachesTheBox) {
  const sim::Image& image = GetParam().image;
  expect_clean_success(download(image), image);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ImageShape,
    ::testing::Values(ShapeCase{"header_only", sim::Image{}},
                      ShapeCase{"empty_payload", with_records({0}, 1)},
                      ShapeCase{"five_byte_payload", with_records({5}, 1)},
                      ShapeCase{"largest_payload", with_records({65520}, 1)},
                      ShapeCase{"three_hundred_records", with_records({1, 8, 200, 4096, 0, 13}, 300)},
                      ShapeCase{"count_of_zero", with_records({10, 10}, 0)},
                      ShapeCase{"numbers_beyond_the_count", with_records({10, 10, 10}, 1)}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Download, ArgumentsAfterTheSecondAreIgnored) {
  const sim::Image image = three_records();
  const Download d = download(sim::image_bytes(image), {}, {}, {"extra", "words"});
  expect_clean_success(d, image);
}

const sim::Image three = three_records();

// A reply the host does not take costs one attempt, silently: the block is
// sent again whole and the download goes on. A late or slow reply is taken.
// (A wrong token for each block, and silence or a hang-up in every phase,
// are cells of the fault matrix.)
struct RetryCase {
  const char* name;
  Fault fault;
  int copies;  // how often the faulted block goes out
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class OneBadReply : public ::testing::TestWithParam<RetryCase> {};

TEST_P(OneBadReply, BlockIsSentAgainAndTheDownloadSucceeds) {
  const RetryCase& c = GetParam();
  const sim::Image image = three_records();
  const Download d = download(image, with_faults({c.fault}));
  EXPECT_EQ(d.host.out, success_out(image));
  EXPECT_EQ(d.host.err, "");
  EXPECT_EQ(d.host.status, 0);

  EXPECT_TRUE(d.box.bytes() == expected_wire(image, {c.fault.phase, c.fault.record, c.copies})) << "the wire differs";
  EXPECT_EQ(d.box.outcome, sim::Outcome::completed) << name(d.box.outcome);
  if (c.fault.phase == Phase::data) {
    const std::vector<Bytes> copies = d.box.copies_of_record(c.fault.record);
    ASSERT_EQ(copies.size(), static_cast<std::size_t>(c.copies));
    for (const Bytes& copy : copies) {
      EXPECT_TRUE(copy == sim::record_bytes(image.records[static_cast<std::size_t>(c.fault.record)]));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, OneBadReply,
    ::testing::Values(
        RetryCase{"record_rejected_once", {Phase::data, 1, 1, 0, Reply::send("2ERR3")}, 2},
        RetryCase{"record_acknowledged_late", {Phase::data, 0, 1, 0, Reply::delayed(4000, "2ACK3")}, 1},
        RetryCase{"descriptor_acknowledged_slowly", {Phase::descriptor, 0, 1, 0, Reply::trickle("2ACK3", 600)}, 1}),
    [](const auto& p) { return std::string(p.param.name); });

// The completion reports. The host waits for each as long as the box needs
// and sends nothing. (A report cut by a gap, a long silence before the
// reports and a hang-up while the flash burns are cells of the fault matrix.)
struct ReportCase {
  const char* name;
  std::vector<Fault> faults;
  int done_delay_ms;
  std::string tail;  // standard output after the last progress line
  std::string_view err;
  int status;
};
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

Fault report(int step, Reply r) { return {Phase::reports, sim::any, sim::any, step, std::move(r)}; }

class Reports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(Reports, HostFollowsTheBox) {
  const ReportCase& c = GetParam();
  const sim::Image image = three_records();
  sim::Settings settings = with_faults(c.faults);
  settings.done_delay_ms = c.done_delay_ms;
  const Download d = download(image, settings);
  EXPECT_EQ(d.host.out, std::string(text::banner) + progress(image, 3) + c.tail);
  EXPECT_EQ(d.host.err, c.err);
  EXPECT_EQ(d.host.status, c.status);
  EXPECT_TRUE(d.box.bytes() == healthy_wire(image)) << "the host sent something in phase 6";
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Reports,
    ::testing::Values(
        ReportCase{"out_of_order", {report(0, Reply::send("2DBD3"))}, 0, std::string(text::transferring_failed), "",
                   1},
        ReportCase{"burn_reported_wrong", {report(1, Reply::send("2ERR3"))}, 0,
                   "done\n\t Flash Burning ... " + std::string(text::burning_failed), "", 1},
        ReportCase{"verify_reported_wrong",
                   {report(2, Reply::send("2DLD3"))},
                   0,
                   "done\n\t Flash Burning ... done\n\t Program Verifying ... " + std::string(text::verifying_failed),
                   "",
                   1},
        // Both halves are dropped; the whole word that follows is taken.
        ReportCase{"split_by_a_gap_then_quiet",
                   {report(0, Reply{{{"2DL"}, {"D3", 3000}, {"2DLD3", 3000}}, false})},
                   0,
                   std::string(text::done_tail),
                   "",
                   0}),
    [](const auto& p) { return std::string(p.param.name); });

// Image defects end the run where the reader meets them, without a
// disconnect; the host sends nothing after.
struct DefectCase {
  const char* name;
  Bytes file;
  std::string_view err;
  Bytes wire;
  std::size_t progress_records;
};
void PrintTo(const DefectCase& c, std::ostream* os) { *os << c.name; }

class ImageDefect : public ::testing::TestWithParam<DefectCase> {};

TEST_P(ImageDefect, RunEndsWhereTheReaderMeetsIt) {
  const DefectCase& c = GetParam();
  const Download d = download(c.file);
  EXPECT_EQ(d.host.out, std::string(text::banner) + progress(three, c.progress_records));
  EXPECT_EQ(d.host.err, c.err);
  EXPECT_EQ(d.host.status, 1);
  EXPECT_TRUE(d.box.bytes() == c.wire) << "the wire differs";
}

// The wire of a run that ends before the host sends the block of `phase`
// (of record `record`).
Bytes wire_until(sim::Phase phase, int record = 0) { return expected_wire(three, {phase, record, 0, true}); }

std::vector<DefectCase> defect_cases() {
  std::vector<DefectCase> cases;
  const Bytes whole = sim::image_bytes(three);
  cases.push_back({"shorter_than_a_header", Bytes(whole.begin(), whole.begin() + 10), text::file_read_error,
                   wire_until(Phase::header), 0});
  Bytes swapped = whole;
  std::swap(swapped[0], swapped[1]);
  cases.push_back({"header_magic_swapped", swapped, text::file_header_format, wire_until(Phase::header), 0});
  Bytes bad_packet = whole;
  bad_packet[sim::file_header_size + sim::record_bytes(three.records[0]).size() + 1] = 'Y';
  cases.push_back({"packet_magic_wrong", bad_packet, text::packet_header_format, wire_until(Phase::descriptor, 1), 1});
  for (std::size_t extra : {1u, 2u, 5u, 11u}) {
    Bytes trailing = whole;
    sim::append(trailing, Bytes(extra, 0x5A));
    cases.push_back({extra == 1 ? "one_trailing_byte" : extra == 2 ? "two_trailing_bytes"
                                                    : extra == 5 ? "five_trailing_bytes"
                                                                 : "eleven_trailing_bytes",
                     trailing, text::file_read_error, wire_until(Phase::disconnect), 3});
  }
  cases.push_back({"payload_cut_short", Bytes(whole.begin(), whole.end() - 7), text::file_read_error,
                   wire_until(Phase::data, 2), 2});
  sim::Image too_long = three;
  too_long.records[1].stated_length = 65521;
  cases.push_back({"payload_longer_than_the_buffer", sim::image_bytes(too_long), text::packet_header_format,
                   wire_until(Phase::descriptor, 1), 1});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(E2E, ImageDefect, ::testing::ValuesIn(defect_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Both streams redirected into one file: the progress on standard output
// comes before the message on standard error.
TEST(ImageDefectInOneFile, ProgressComesBeforeTheMessage) {
  const DefectCase c = defect_cases()[2];  // packet_magic_wrong: after one record
  RunOptions together;
  together.output_file = scratch_dir() + "/" + unique_name(".out");
  const Download d = download(c.file, {}, together);
  EXPECT_EQ(d.host.out, std::string(text::banner) + progress(three, c.progress_records) + std::string(c.err));
  EXPECT_EQ(d.host.status, 1);
  EXPECT_TRUE(d.box.bytes() == c.wire) << "the wire differs";
}

}  // namespace
}  // namespace stb::e2e
