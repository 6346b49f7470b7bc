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
  stb::web::Serving how;
  how.address = parsed.options.http;
  how.hosts.assign(parsed.options.http_hosts.begin(), parsed.options.http_hosts.end());
  how.web_config = parsed.options.web_config;
  std::string why;
  const auto web = stb::web::serve(how, why);
  if (!web) {
    std::fprintf(stderr, "stbstation: cannot serve HTTP on %s: %s\n", parsed.options.http, why.c_str());
    return exit_usage;
  }
  std::printf("stbstation: dashboard and metrics on %s\n", web->url().c_str());
  std::fflush(stdout);
  if (web->unguarded()) {
    std::fprintf(stderr,
                 "stbstation: warning: %s is served to the network without TLS or passwords; "
                 "use --web-config on a network that is not closed\n",
                 web->url().c_str());
  }
  return run_station(parsed.options, web.get());
}
