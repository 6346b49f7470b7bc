// What only the Windows build under wine is asked here: the COM port's
// names, and the time-outs and the lost port as the Win32 calls meet them
// (the Linux build meets the same as cells of the fault matrix). Every other
// end-to-end case runs on both builds (tests/e2e).
//
// Not here: exclusive access. Wine lets a second program open a COM port
// that another holds (it does not enforce share mode 0 on ports), so that
// case runs only in the Linux suite.
#include "tests/support/fixture.h"

namespace stb::e2e {
namespace {

using sim::Fault;
using sim::Phase;
using sim::Reply;

// The same port, named in either case or in the device namespace form;
// COM5 is used by this case alone.
TEST(WineDownload, ComNameInAnyCaseReachesThePort) {
  const std::size_t sizes[] = {5};
  const sim::Image one = sim::numbered_image(1, sizes);
  for (const char* format : {"com%d", "COM%d", "\\\\.\\COM%d"}) {
    SCOPED_TRACE(format);
    const Download d = download(sim::image_bytes(one), {}, {}, {}, format, 5);
    EXPECT_EQ(d.host.out, success_out(one));
    EXPECT_EQ(d.host.status, 0);
    EXPECT_TRUE(d.box.bytes() == healthy_wire(one)) << "the wire differs";
  }
}

// The real time-outs of the port: each of the eight reads of the opening
// word gives up after 10 seconds.
TEST(WineDownload, SilentBoxCostsEightTenSecondWaits) {
  sim::Settings silent = with_faults({Fault{Phase::handshake, sim::any, sim::any, 0, Reply::silence()}});
  silent.reopen_ms = 1'000'000;
  const Download d = download(three_records(), silent);
  EXPECT_EQ(d.host.out, std::string(text::banner) + text::retries(text::Retry::opening_word_short, "", 0, 7));
  EXPECT_EQ(d.host.err, text::connection_failed);
  EXPECT_EQ(d.host.status, 1);
  EXPECT_TRUE(d.box.bytes().empty());
  EXPECT_GE(d.host.seconds, 80.0);
  EXPECT_LT(d.host.seconds, 95.0);
}

// The box goes away while the host waits for the burn report: the read
// comes back empty and the port no longer answers, so the wait ends.
TEST(WineDownload, LostPortEndsTheFinalWait) {
  const sim::Image three = three_records();
  const Download d =
      download(three, with_faults({Fault{Phase::reports, sim::any, sim::any, 1, Reply{{{"", 300}}, true}}}));
  EXPECT_EQ(d.host.out, std::string(text::banner) + progress(three, 3) + "done\n\t Flash Burning ... ");
  EXPECT_EQ(d.host.err, text::port_lost);
  EXPECT_EQ(d.host.status, 1);
  EXPECT_TRUE(d.box.bytes() == healthy_wire(three)) << "the wire differs";
  EXPECT_LT(d.host.seconds, 30.0);
}

}  // namespace
}  // namespace stb::e2e
