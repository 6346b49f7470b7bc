// stbflash.exe under wine over the line that drains like a UART: the far end
// takes bytes in steps as half of its 4,096-byte transmit FIFO empties, so
// WriteFile meets a full queue for about 180 ms at a time. Nothing may be
// lost. The host end of the line is served by wine as a COM port.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/line_rig.h"
#include "tests/windows/wine_ports.h"

namespace stb::windows_e2e {
namespace {

// A Windows program writes its line ends as CR LF when redirected.
std::string without_crlf(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
      out += s[i];
    }
  }
  return out;
}

TEST(WineSteppedLine, ThreeFullRecordsArriveByteForByte) {
  const std::size_t sizes[] = {65520};
  const sim::Image image = sim::numbered_image(3, sizes);
  std::string com_error;
  const e2e::LineRun r = e2e::run_over_line(
      sim::image_bytes(image), e2e::stepped_line(), {}, [&](const std::string& port, const std::string& file) {
        ComPort com(com_number_for(port), port);
        if (!com.ok()) {
          com_error = com.error();
          return e2e::RunResult{};
        }
        e2e::RunResult host = e2e::run_host({file, "com" + std::to_string(com.number())});
        host.out = without_crlf(host.out);
        host.err = without_crlf(host.err);
        return host;
      });
  ASSERT_EQ(com_error, "");
  EXPECT_EQ(r.host.out, e2e::success_out(image));
  EXPECT_EQ(r.host.err, "");
  EXPECT_EQ(r.host.status, 0);
  EXPECT_TRUE(r.box.bytes() == e2e::healthy_wire(image))
      << "the wire differs: the box got " << r.box.bytes().size() << " bytes of " << e2e::healthy_wire(image).size();
  EXPECT_TRUE(r.box.problems.empty()) << r.box.problems.front();
  EXPECT_TRUE(r.line_ok);
}

}  // namespace
}  // namespace stb::windows_e2e
