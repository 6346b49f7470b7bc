// A download over the emulated serial line: the simulated box at one end of
// the line emulator, the host program at the other, the line carried by a
// thread of the test process.
//
// The box listens on the line's box end as on any serial device: it cannot
// see the host open or close the port, so it sends its opening word at once
// (it waits in the host end's input until the host opens the port) and is
// stopped once the host has exited.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "harness/line_emulator.h"
#include "tests/support/e2e.h"

namespace stb::e2e {

struct LineRun {
  RunResult host;
  sim::Transcript box;
  bool line_ok = false;     // the emulator carried bytes until stopped
  double host_cpu_s = 0;    // user and system time of the host command
};

inline double children_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `run_host_on(host_end_path, image_path)` against a box with
// `settings` over a line with `config`, the image file holding `file`.
template <typename RunHostOn>
LineRun run_over_line(const sim::Bytes& file, const harness::LineConfig& config, sim::Settings settings,
                      RunHostOn run_host_on) {
  LineRun run;
  const harness::TempDir dir("stb-line");
  const std::string image = dir.path() + "/image.dnl";
  if (dir.path().empty() || !sim::write_file(image, file)) {
    ADD_FAILURE() << "cannot write the image under /tmp";
    return run;
  }
  harness::LineEmulator line;
  if (!line.open(config)) {
    ADD_FAILURE() << "the line emulator cannot open its pseudo-terminals";
    return run;
  }
  sim::Box box(std::move(settings));
  if (!box.open_device(line.path(harness::Side::box))) {
    ADD_FAILURE() << "the box cannot open its end: " << box.error();
    return run;
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> carried{true};
  std::thread carrier([&] { carried = line.run(stop, nullptr); });
  box.start();

  const double cpu_before = children_cpu_s();
  run.host = run_host_on(line.path(harness::Side::host), image);
  run.host_cpu_s = children_cpu_s() - cpu_before;

  // Everything the host sent has reached the box by the time the host has
  // its last answer; a short grace covers the last bytes in flight.
  run.box = box.wait_for(std::chrono::milliseconds(300));
  stop = true;
  carrier.join();
  run.line_ok = carried;
  return run;
}

inline harness::LineConfig stepped_line() {
  harness::LineConfig c;
  c.drain = harness::Drain::stepped;
  return c;
}

}  // namespace stb::e2e
