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
  LiveView(std::span<Worker> workers, bool colour, const Header& header)
      : workers_(workers), colour_(colour), header_(header) {
    for (const Worker& w : workers) {
      width_ = std::max(width_, static_cast<int>(w.port().size()));
    }
  }

  void draw(Journal& journal, double hours);

 private:
  std::span<Worker> workers_;
  bool colour_;
  Header header_;
  int width_ = 4;
  int lines_ = 0;
  std::string frame_;
};


}  // namespace stb::station
