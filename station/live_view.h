// The live view on a terminal: the totals and one row per port, redrawn in
// place a few times a second.
#pragma once

#include <span>
#include <string>

#include "station/journal.h"
#include "station/view.h"
#include "station/worker.h"

namespace stb::station {

class LiveView {
 public:
  // `scanning`: the boxes' serials, the refused scans and what is typed.
  LiveView(const Run& run, std::span<Worker> workers, bool colour, const Scanning* scanning = nullptr)
      : run_(run), workers_(workers), colour_(colour), scanning_(scanning) {
    for (const Worker& w : workers) {
      width_ = std::max(width_, static_cast<int>(w.shown().size()));
    }
  }

  void draw(Journal& journal, double hours);

 private:
  const Run& run_;
  std::span<Worker> workers_;
  bool colour_;
  const Scanning* scanning_;
  std::uint64_t refusals_ = 0;  // refused scans already rung for
  int width_ = 4;
  int lines_ = 0;
  std::string frame_;
};


}  // namespace stb::station
