#include "station/live_view.h"

#include <array>
#include <cstdio>

#include "station/view.h"

namespace stb::station {

void LiveView::draw(const Journal& journal, double hours) {
    // Back to the top of the previous frame, then every line rewritten.
    if (lines_ > 0) {
      std::printf("\x1b[%dA", lines_);
    }
    Totals totals{journal.passed.load(), journal.failed.load(), 0, hours};
    for (const Worker& w : workers_) {
      const State s = w.state();
      totals.running += s >= State::connecting && s <= State::verifying ? 1 : 0;
    }
    LineText text{};
    const std::string_view what = format_header(header_, text);
    std::printf("\r%.*s\x1b[K\n", static_cast<int>(what.size()), what.data());
    const std::string_view head = format_totals(totals, text);
    std::printf("\r%.*s\x1b[K\n", static_cast<int>(head.size()), head.data());
    for (const Worker& w : workers_) {
      Row row = w.row();
      std::array<char, 256> why{};
      if (row.state == State::missing && !is_missing(w.refused())) {
        row.refusal = reason(w.refused(), why);
      }
      const std::string_view line = format_row(row, width_, colour_, text);
      std::printf("\r%.*s\x1b[K\n", static_cast<int>(line.size()), line.data());
    }
    lines_ = static_cast<int>(workers_.size()) + 2;
    std::fflush(stdout);
  }

}  // namespace stb::station
