// stbstation [options] IMAGE PORT...: flashes a box on every port at once.
// The station's library and its web server meet here, and only here.

#include <cstdio>
#include <string>

#include "station/station.h"
#include "web/web.h"

int main(int argc, char** argv) {
  using namespace stb::station;
  const Parsed parsed = parse_command_line(argc, argv);
  if (parsed.exit_status) {
    return *parsed.exit_status;
  }
  if (parsed.options.http == nullptr) {
    return run_station(parsed.options);
  }
  // Bound before anything else happens: an address that cannot be served
  // ends the start before any box is touched.
  std::string why;
  const auto web = stb::web::serve(parsed.options.http, why);
  if (!web) {
    std::fprintf(stderr, "stbstation: cannot serve HTTP on %s: %s\n", parsed.options.http, why.c_str());
    return exit_usage;
  }
  std::printf("stbstation: dashboard and metrics on %s\n", web->url().c_str());
  std::fflush(stdout);
  return run_station(parsed.options, web.get());
}
