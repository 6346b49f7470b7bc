// The command line of the companion programs: GNU-style options parsed by
// getopt_long (glibc and mingw-w64 both have it), --help and --version
// answered alike, and a wrong command line reported alike, as
// "prog: what is wrong" then "Try 'prog --help'." on standard error, with
// exit status 2.
#pragma once

#include <getopt.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stb::cli {

inline constexpr int usage_status = 2;

struct Program {
  const char* name;
  const char* version;
  std::string_view help;  // all that --help prints
};

// Told each of the program's own options as it comes: getopt_long's code
// and the value (null for an option without one). Returns what is wrong
// with it, or nothing.
using OnOption = std::function<std::optional<std::string>(int code, const char* value)>;

struct Parsed {
  std::optional<int> exit_status;     // set when the program ends here
  std::vector<const char*> operands;  // the words that are not options
};

// Reads argv: the program's own `options` (long ones; no terminating entry)
// and --help (-h) and --version, which it answers itself.
Parsed parse(const Program& program, int argc, char** argv, std::span<const option> options,
             const OnOption& on_option);

// Reports a wrong command line; returns the status to exit with.
int usage_error(const Program& program, std::string_view what);

}  // namespace stb::cli
