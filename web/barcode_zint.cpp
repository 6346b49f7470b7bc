// Code 128 barcodes drawn by libzint (Debian's libzint-dev): the library
// encodes the text and lays out the bars; this file only writes them as SVG.

#include <zint.h>

#include <array>
#include <cstdio>
#include <memory>

#include "web/labels.h"

namespace stb::web {
namespace {

struct SymbolDeleter {
  void operator()(zint_symbol* symbol) const { ZBarcode_Delete(symbol); }
};

// A coordinate of zint's, as short as it goes ("20", "2.5").
std::string number(float x) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%g", static_cast<double>(x));
  return text.data();
}

}  // namespace

bool draws_barcodes() { return true; }

Barcode code128(std::string_view text) {
  Barcode out;
  const std::unique_ptr<zint_symbol, SymbolDeleter> symbol(ZBarcode_Create());
  if (!symbol) {
    out.problem = "out of memory";
    return out;
  }
  symbol->symbology = BARCODE_CODE128;
  symbol->input_mode = UNICODE_MODE;  // UTF-8 in, as ISO 8859-1 in the symbol
  symbol->show_hrt = 0;               // the page prints the text itself, larger
  symbol->output_options |= BARCODE_QUIET_ZONES;
  const int status = ZBarcode_Encode_and_Buffer_Vector(
      symbol.get(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), 0);
  if (status >= ZINT_ERROR || symbol->vector == nullptr) {
    out.problem = symbol->errtxt;
    return out;
  }
  const zint_vector& v = *symbol->vector;
  // One path of every bar; the background is the label's own white.
  std::string bars;
  for (const zint_vector_rect* r = v.rectangles; r != nullptr; r = r->next) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
    // `"M" + std::string` in an optimised build.
    bars.append("M").append(number(r->x)).append(" ").append(number(r->y));
    bars.append("h").append(number(r->width)).append("v").append(number(r->height));
    bars.append("h-").append(number(r->width)).append("z");
  }
  out.modules = static_cast<double>(v.width) / 2;
  out.svg = "<svg class=\"code\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + number(v.width) + " " +
            number(v.height) + "\" preserveAspectRatio=\"none\" aria-hidden=\"true\"><path fill=\"#000\" d=\"" + bars +
            "\"/></svg>";
  return out;
}

}  // namespace stb::web
