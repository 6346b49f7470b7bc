// A build without the barcode library (the Windows cross build: libzint is
// not packaged for it): no barcodes, and the page says so.

#include "web/labels.h"

namespace stb::web {

bool draws_barcodes() { return false; }

Barcode code128(std::string_view) { return {}; }

}  // namespace stb::web
