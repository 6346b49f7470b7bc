// Drawing the live view: the header, the totals, a row per port and what
// the scanners and the log have to say, as one frame for the outbox.

#include "station/live_view.h"

#include <array>
#include <cstdio>

#include "station/view.h"

namespace stb::station {

void LiveView::draw(Journal& journal, double hours) {
    // Every line rewritten; the outbox moves the cursor back to the top of
    // the frame before, and never lets the terminal hold up a port.
    std::string& frame = frame_;
    frame.clear();
    Totals totals{journal.passed.load(), journal.failed.load(), 0, hours};
    for (const Worker& w : workers_) {
      const State s = w.state();
      totals.running += s >= State::connecting && s <= State::verifying ? 1 : 0;
    }
    LineText text{};
    const std::string_view what = format_header(run_, text);
    frame.append("\r").append(what).append("\x1b[K\n");
    const std::string_view head = format_totals(totals, text);
    frame.append("\r").append(head).append("\x1b[K\n");
    const ScanView scans = scanning_ != nullptr ? scanning_->view() : ScanView{};
    for (const Worker& w : workers_) {
      Row row = w.row();
      if (w.index() < scans.ports.size()) {
        const PortSerials& serials = scans.ports[w.index()];
        row.serial = serials.serial;
        row.next = serials.next;
      }
      std::array<char, 256> why{};
      if (row.state == State::missing && !is_missing(w.refused())) {
        row.refusal = reason(w.refused(), why);
      }
      const std::string_view line = format_row(row, width_, colour_, text);
      frame.append("\r").append(line).append("\x1b[K\n");
    }
    lines_ = static_cast<int>(workers_.size()) + 2;
    // Scanners that are not there, the last refused scan (with the bell when
    // it is new) and the line being typed.
    for (const ScanView::Scanner& s : scans.scanners) {
      if (!s.open) {
        frame.append("\rscanner ").append(s.device).append(": ").append(s.problem.empty() ? "missing" : s.problem);
        frame.append("\x1b[K\n");
        ++lines_;
      }
    }
    if (!scans.last_refusal.empty()) {
      frame.append("\rscan ").append(scans.last_refusal);
      if (scans.refusals != refusals_) {
        refusals_ = scans.refusals;
        frame.append("\a");
      }
      frame.append("\x1b[K\n");
      ++lines_;
    }
    if (scans.keyboard && !scans.typing.empty()) {
      frame.append("\rscan> ").append(scans.typing).append("\x1b[K\n");
      ++lines_;
    }
    // A log that cannot be written stops the station: say why under the rows.
    if (journal.log_failed()) {
      const std::string_view problem = journal.log_problem();
      frame.append("\rlog: cannot be written (").append(problem).append("): no new downloads, ");
      const std::uint32_t n = journal.unwritten();
      frame.append(std::to_string(n)).append(n == 1 ? " record" : " records").append(" on standard error\x1b[K\n");
      ++lines_;
    }
    // A frame shorter than the last (a typed line just ended) leaves nothing
    // of the last below it.
    frame.append("\x1b[J");
    journal.outbox().frame(frame, lines_);
  }

}  // namespace stb::station
