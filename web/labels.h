// The /labels page: every port's label as a Code 128 barcode and as text,
// laid out to be printed on A4 or Letter and stuck on the fixtures, so that
// a scanner reads the port's label off its socket. Self-contained like the
// dashboard: inline styles, inline SVG, nothing fetched.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "station/run.h"

namespace stb::web {

struct PortLabel {
  std::string label;   // what the barcode holds and the text shows
  std::string device;  // the port as the command line names it
};

// The ports' labels, in command-line order: the one place the page takes
// them from.
std::vector<PortLabel> port_labels(const station::Run& run);

// The whole page, HTML, for the station named `station` (empty: none).
std::string labels_page(std::span<const PortLabel> labels, std::string_view station);

// One label drawn as a Code 128 symbol, an inline <svg> element whose
// viewBox is two units per module, quiet zones included. Empty `svg` and a
// `problem` when the text cannot be drawn (a character Code 128 has not);
// both empty in a build that draws no barcodes.
struct Barcode {
  std::string svg;
  std::string problem;
  double modules = 0;  // the symbol's width in modules, quiet zones included
};
Barcode code128(std::string_view text);
// False in a build without the barcode library (the Windows build): there
// the page shows the labels as text and says where barcodes are drawn.
bool draws_barcodes();

}  // namespace stb::web
