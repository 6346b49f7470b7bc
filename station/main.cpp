// stbstation [options] IMAGE PORT...: flashes a box on every port at once.

#include <cstdio>
#include <span>

#include "station/station.h"

#ifndef STB_VERSION
#define STB_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  using namespace stb::station;
  const auto arguments = argc > 1 ? std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1))
                                  : std::span<const char* const>();
  const Parsed parsed = parse_command_line(arguments);
  switch (parsed.command) {
    case Command::help:
      std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
      return exit_all_passed;
    case Command::version:
      std::fputs("stbstation " STB_VERSION "\n", stdout);
      return exit_all_passed;
    case Command::usage_error:
      std::fprintf(stderr, "stbstation: %s\nTry 'stbstation --help' for more information.\n", parsed.problem.data());
      return exit_usage;
    case Command::run:
      break;
  }
  return run_station(parsed.options);
}
