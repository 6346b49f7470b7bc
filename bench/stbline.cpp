// stbline: an emulated serial cable between two pseudo-terminals.
//
//   stbline [--baud 115200] [--latency-ms 0] [--host-link PATH] [--box-link PATH]
//           [--drain continuous|stepped] [--stall-host-ms MS [--stall-after BYTES]]
//           [--host-device PATH]
//
// Prints "host <path>" and "box <path>" once the line is up, then carries
// bytes until it is interrupted. With the link options it also makes those
// symbolic links to the two slaves, so a script can name them in advance.
//
//   --drain continuous   bytes are taken from a writer as fast as the line
//                        frees room (the default)
//   --drain stepped      like a UART's 4,096-byte transmit FIFO: bytes are
//                        taken only once half of it has gone out (about
//                        every 180 ms at 115200 bd while the line is busy)
//   --stall-host-ms MS   takes nothing from the host's side for MS ms ...
//   --stall-after BYTES  ... once BYTES host bytes have been taken (default
//                        0: from the start); bytes in flight still go out
//   --host-device PATH   the host end is this existing terminal device (for
//                        example another program's pseudo-terminal) instead
//                        of a pseudo-terminal of stbline's own; its hang-up
//                        ends stbline with status 1

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "harness/line_emulator.h"
#include "bench/options.h"

namespace {

std::atomic<bool> stop_requested{false};

void on_signal(int) { stop_requested.store(true); }

constexpr const char* help_text =
    "Usage: stbline [--baud 115200] [--latency-ms 0] [--host-link PATH] [--box-link PATH]\n"
    "               [--drain continuous|stepped] [--stall-host-ms MS [--stall-after BYTES]]\n"
    "               [--host-device PATH]\n"
    "\n"
    "An emulated serial cable between two pseudo-terminals, paced at the baud rate.\n"
    "Prints \"host PATH\" and \"box PATH\" once the line is up, then carries bytes\n"
    "until interrupted.\n"
    "\n"
    "  --baud BD            line rate, 0 for none (default 115200)\n"
    "  --latency-ms MS      added to every byte, each way (default 0)\n"
    "  --host-link PATH     a symbolic link to the host end\n"
    "  --box-link PATH      a symbolic link to the box end\n"
    "  --drain continuous   take a writer's bytes as fast as the line frees room (default)\n"
    "  --drain stepped      take them like a UART's 4,096-byte transmit FIFO, only\n"
    "                       once half of it has gone out\n"
    "  --stall-host-ms MS   take nothing from the host's side for MS ms ...\n"
    "  --stall-after BYTES  ... once BYTES host bytes have been taken (default 0)\n"
    "  --host-device PATH   use this existing terminal device as the host end\n";

bool link_to(const std::optional<std::string>& link, const std::string& target) {
  if (!link) {
    return true;
  }
  (void)::unlink(link->c_str());  // a link left by an earlier run; absent is fine
  if (::symlink(target.c_str(), link->c_str()) != 0) {
    std::perror(link->c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace stb::bench;
  using namespace stb::harness;
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(help_text, stdout);
    return 0;
  }
  Options options;
  if (!options.parse(argc, argv, 1,
                     {"baud", "latency-ms", "host-link", "box-link", "drain", "stall-host-ms", "stall-after",
                      "host-device"})) {
    return 2;
  }
  const auto baud = options.number("baud", 115200);
  const auto latency = options.number("latency-ms", 0);
  const auto stall_ms = options.number("stall-host-ms", 0);
  const auto stall_after = options.number("stall-after", 0);
  const std::string drain = options.text("drain").value_or("continuous");
  if (drain != "continuous" && drain != "stepped") {
    std::fprintf(stderr, "--drain wants continuous or stepped, not %s\n", drain.c_str());
    return 2;
  }
  if (!baud || !latency || !stall_ms || !stall_after) {
    return 2;
  }
  LineConfig config;
  config.baud = static_cast<std::uint32_t>(*baud);
  config.latency_ns = ms_to_ns(*latency);
  config.drain = drain == "stepped" ? Drain::stepped : Drain::continuous;
  config.stall_host_ns = ms_to_ns(*stall_ms);
  config.stall_after = static_cast<std::uint64_t>(*stall_after);
  config.host_device = options.text("host-device").value_or("");
  LineEmulator line;
  if (!line.open(config)) {
    std::perror(config.host_device.empty() ? "pseudo-terminal" : config.host_device.c_str());
    return 1;
  }
  const auto host_link = options.text("host-link");
  const auto box_link = options.text("box-link");
  if (!link_to(host_link, line.path(Side::host)) || !link_to(box_link, line.path(Side::box))) {
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  std::printf("host %s\nbox %s\n", line.path(Side::host).c_str(), line.path(Side::box).c_str());
  std::fflush(stdout);
  const bool ok = line.run(stop_requested, nullptr);
  if (host_link) {
    (void)::unlink(host_link->c_str());  // best effort tidying
  }
  if (box_link) {
    (void)::unlink(box_link->c_str());
  }
  if (!ok) {
    std::perror("line");
    return 1;
  }
  return 0;
}
