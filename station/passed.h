// The serials that already passed, read once at the start from the record
// file the station appends to: a box flashed again is marked as a reflash
// (or, with --once, refused).
#pragma once

#include "station/scanning.h"

namespace stb::station {

// Every record of `path` whose download passed with a serial; a line that
// is not a whole record (a torn one) is passed over. Nothing when the file
// is not there yet.
void read_passed(const char* path, Scanning& scanning);

}  // namespace stb::station
