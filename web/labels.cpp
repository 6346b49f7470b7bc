// The /labels page, written whole on the server: a sheet of cut-out labels
// measured in millimetres, which fit both A4 and Letter (186 mm by 255 mm
// inside 12 mm margins), and a paper choice for the print dialog.

#include "web/labels.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace stb::web {
namespace {

// A module of a short label's barcode: wide enough for any scanner. A long
// label's barcode is narrowed to the label's width.
constexpr double module_mm = 0.5;
// Inside a label of half the sheet's width; beyond either, a label takes a
// whole row.
constexpr double half_width_mm = 80;
// A label longer than this many bytes takes a whole row even when its barcode would fit the half
// width; size() counts bytes, not characters.
constexpr std::size_t half_width_chars = 16;

// Millimetres for a style: "38.5mm".
std::string mm(double x) {
  std::array<char, 32> text{};
  // %.2f always gives two decimals: 38.5 becomes "38.50mm".
  std::snprintf(text.data(), text.size(), "%.2fmm", x);
  return text.data();
}

// Text into HTML, as text: names come from the command line.
std::string html(std::string_view text) {
  // Escapes the five characters that end text or a quoted attribute, so a port name like a<b&c
  // shows as typed both in the figcaption and in the data-label attribute.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The head stops before <title>, which labels_page appends; the page-size style element carries an
// id so the script in tail can rewrite its @page rule, and the Content-Security-Policy allows only
// inline script and style and data: images, so the page loads nothing.
constexpr std::string_view head = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy"
      content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:">
<meta name="color-scheme" content="light">
<link rel="icon" href="data:,">
<style id="page-size">@page { size: A4; margin: 12mm; }</style>
<style>
  /* Everything is in this page: a factory network has no internet. Black on
     white whatever the screen's theme, as the labels will be printed. */
  * { box-sizing: border-box; }
  body { margin: 0; padding: 1rem; background: #e4e7ec; color: #14171c;
         font-family: system-ui, "DejaVu Sans", "Segoe UI", sans-serif; }
  header { display: flex; flex-wrap: wrap; gap: .5rem 1.5rem; align-items: baseline; margin: 0 auto 1rem;
           max-width: 215.9mm; }
  h1 { font-size: 1.6rem; margin: 0; }
  header .who { color: #4d5562; }
  header .tools { margin-left: auto; display: flex; gap: .8rem; align-items: baseline; }
  .note { max-width: 215.9mm; margin: 0 auto 1rem; padding: .5rem .8rem; background: #fde6d2; color: #6b3300;
          border-left: .4rem solid #9a4a00; }
  .paper { background: #fff; width: 210mm; min-height: 297mm; padding: 12mm; margin: 0 auto;
           box-shadow: 0 1px 6px rgba(0, 0, 0, .25); }
  body[data-paper="letter"] .paper { width: 215.9mm; min-height: 279.4mm; }
  .sheet { display: grid; grid-template-columns: repeat(2, 88mm); gap: 6mm 10mm; align-items: start; width: 186mm; }
  .label { display: flex; flex-direction: column; align-items: center; gap: 1.5mm; margin: 0; padding: 4mm 4mm 3mm;
           border: .3mm dashed #8a9099; break-inside: avoid; page-break-inside: avoid; min-width: 0; }
  .label.wide { grid-column: 1 / -1; }
  .label .where { align-self: stretch; font-size: 3mm; color: #4d5562; }
  .label .bars { max-width: 100%; }
  .label svg.code { display: block; width: 100%; height: 14mm; }
  .label .text { font: 700 8mm/1.1 ui-monospace, "DejaVu Sans Mono", Consolas, monospace; text-align: center;
                 overflow-wrap: anywhere; max-width: 100%; }
  .label.wide .text { font-size: 5.5mm; }
  .label .device { font: 3mm/1.2 ui-monospace, "DejaVu Sans Mono", Consolas, monospace; color: #4d5562;
                   overflow-wrap: anywhere; max-width: 100%; text-align: center; }
  .label .problem { font-size: 3mm; color: #b3261e; text-align: center; }
  @media print {
    body { background: #fff; padding: 0; }
    header, .note { display: none; }
    body[data-paper] .paper { width: auto; min-height: 0; padding: 0; margin: 0; box-shadow: none; }
  }
</style>
)";

// Begins by closing the sheet and paper divs that labels_page leaves open around the labels; its
// script expects the #paper select and #print button written in the header.
constexpr std::string_view tail = R"(</div>
</div>
<script>
  // The paper the print dialog starts with; the labels fit on either.
  const paper = document.getElementById('paper');
  paper.addEventListener('change', () => {
    document.getElementById('page-size').textContent = '@page { size: ' + paper.value + '; margin: 12mm; }';
    document.body.dataset.paper = paper.value;
  });
  document.getElementById('print').addEventListener('click', () => window.print());
</script>
</body>
</html>
)";

void add_label(std::string& page, const PortLabel& port, std::string_view station) {
  const Barcode code = code128(port.label);
  // Wide when the barcode at 0.5 mm a module passes 80 mm or the text passes 16 bytes: 170 modules
  // give 85 mm, so wide; 100 modules give 50 mm, and an 8-byte label stays half width. With no
  // barcode drawn, modules is 0 and only the length decides.
  const bool wide = code.modules * module_mm > half_width_mm || port.label.size() > half_width_chars;
  page += wide ? "<figure class=\"label wide\"" : "<figure class=\"label\"";
  page += " data-label=\"" + html(port.label) + "\">\n";
  if (!station.empty()) {
    page += "<div class=\"where\">" + html(station) + "</div>\n";
  }
  // No svg means a build without barcodes or a text the encoder refused; the label then shows only
  // text, plus the problem line below in the second case.
  if (!code.svg.empty()) {
    // The barcode's width at the module size, narrowed to the label's.
    page += "<div class=\"bars\" style=\"width:" + mm(code.modules * module_mm) + "\">" + code.svg + "</div>\n";
  }
  page += "<figcaption class=\"text\">" + html(port.label) + "</figcaption>\n";
  // The device line appears only when it differs from the label, so a port labelled with its own
  // device name shows that name once.
  if (port.device != port.label) {
    page += "<div class=\"device\">" + html(port.device) + "</div>\n";
  }
  if (!code.problem.empty()) {
    page += "<div class=\"problem\">no barcode: " + html(code.problem) + "</div>\n";
  }
  page += "</figure>\n";
}

}  // namespace

// One entry per run port, in the run's order, label and device copied as they are.
std::vector<PortLabel> port_labels(const station::Run& run) {
  std::vector<PortLabel> out;
  out.reserve(run.ports.size());
  for (const station::RunPort& port : run.ports) {
    out.push_back({port.label, port.device});
  }
  return out;
}

std::string labels_page(std::span<const PortLabel> labels, std::string_view station) {
  std::string page(head);
  // With no station name the title falls back to stbstation.
  page += "<title>" + (station.empty() ? std::string("stbstation") : html(station)) + ": port labels</title>\n";
  page += "</head>\n<body data-paper=\"a4\">\n<header>\n<h1>Port labels</h1>\n";
  if (!station.empty()) {
    page += "<span class=\"who\">station <strong>" + html(station) + "</strong></span>\n";
  }
  // Counts entries, with the singular for exactly one: "1 port", "0 ports", "3 ports".
  page += "<span class=\"who\">" + std::to_string(labels.size()) + (labels.size() == 1 ? " port" : " ports") +
          "</span>\n";
  page +=
      "<span class=\"tools\"><label>Paper <select id=\"paper\"><option value=\"a4\">A4</option>"
      "<option value=\"letter\">Letter</option></select></label> <button id=\"print\" type=\"button\">Print"
      "</button> <a href=\"/\">dashboard</a></span>\n</header>\n";
  if (!draws_barcodes()) {
    page +=
        "<p class=\"note\" role=\"note\">Barcodes need the Linux build of stbstation: this build shows the labels "
        "as text only.</p>\n";
  }
  // These two divs stay open through the loop and are closed by the start of tail.
  page += "<div class=\"paper\">\n<div class=\"sheet\">\n";
  for (const PortLabel& label : labels) {
    add_label(page, label, station);
  }
  page += tail;
  return page;
}

}  // namespace stb::web
