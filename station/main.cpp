// stbstation [options] IMAGE PORT...: flashes a box on every port at once.

#include "station/station.h"

int main(int argc, char** argv) {
  using namespace stb::station;
  const Parsed parsed = parse_command_line(argc, argv);
  if (parsed.exit_status) {
    return *parsed.exit_status;
  }
  return run_station(parsed.options);
}
