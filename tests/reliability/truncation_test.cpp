// Every prefix of a small valid image, read from a real file and sent to a
// healthy box: a cut on a record boundary is a complete download of the
// records before it; any other cut ends with "File read error." at the
// record it falls in, after exactly the records before it went out whole.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/healthy_box.h"
#include "tests/support/fakes.h"
#include "tests/support/fixture.h"

namespace stb {
namespace {

TEST(Truncation, EveryPrefixOfAnImage) {
  // Payloads of 5, 0 and 11 bytes: records of 21, 16 and 27 bytes, so the
  // sweep covers a record sent in 8-byte writes plus a shorter one, an empty
  // payload, and a record that is a multiple of 8 long.
  const std::size_t sizes[] = {5, 0, 11};
  const sim::Image image = sim::numbered_image(3, sizes);
  const sim::Bytes file = sim::image_bytes(image);
  std::vector<std::size_t> starts;
  std::size_t at = sim::file_header_size;
  for (const sim::Record& r : image.records) {
    starts.push_back(at);
    at += sim::record_bytes(r).size();
  }
  starts.push_back(at);

  const harness::TempDir dir("stb-cut");
  ASSERT_NE(dir.path(), "");
  int complete = 0;
  for (std::size_t cut = 0; cut <= file.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(file.size()));

    // What the cut should do, from the layout alone.
    std::size_t whole = 0;          // records wholly before the cut
    bool descriptor_sent = false;   // the cut falls in the body of the next record
    for (std::size_t i = 0; i < image.records.size(); ++i) {
      if (cut >= starts[i + 1]) {
        whole = i + 1;
      } else {
        descriptor_sent = cut >= starts[i] + image::packet_header_size;
        break;
      }
    }
    const bool boundary = cut == sim::file_header_size || (whole > 0 && cut == starts[whole]);

    sim::Bytes wire;
    std::string out = e2e::progress(image, whole);
    if (boundary) {
      sim::Image sent = image;  // the records before the cut, and the header as it stands
      sent.records.resize(whole);
      wire = e2e::expected_wire(sent);
      out += "done\n\t Flash Burning ... done\n\t Program Verifying ... done";
    } else if (cut < sim::file_header_size) {
      wire = e2e::expected_wire(image, {sim::Phase::header, 0, 0, true});
    } else {
      const auto next = descriptor_sent ? sim::Phase::data : sim::Phase::descriptor;
      wire = e2e::expected_wire(image, {next, static_cast<int>(whole), 0, true});
    }

    const std::string path =
        dir.write("image.dnl", std::string_view(reinterpret_cast<const char*>(file.data()), cut));
    image::ImageFile source;
    ASSERT_TRUE(source.open(path.c_str()));
    reliability::HealthyBox box;
    testing::FakeConsole console;
    static protocol::RunState state;
    state = {};
    protocol::Session session{box, source, console, state};

    EXPECT_EQ(protocol::download(session), boundary);
    EXPECT_EQ(box.sent(), e2e::as_text(wire));
    EXPECT_EQ(console.out_text, out);
    EXPECT_EQ(console.err_text, boundary ? "" : "\n\tFile read error.\n");
    complete += boundary ? 1 : 0;
  }
  EXPECT_EQ(complete, 4);  // the header alone, then after each of the three records
}

}  // namespace
}  // namespace stb
