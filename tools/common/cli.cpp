#include "tools/common/cli.h"

#include <algorithm>
#include <cstdio>

namespace stb::cli {
namespace {

enum : int { code_help = 'h', code_version = 0x7f00 };

}  // namespace

int usage_error(const Program& program, std::string_view what) {
  std::fprintf(stderr, "%s: %.*s\nTry '%s --help'.\n", program.name, static_cast<int>(what.size()), what.data(),
               program.name);
  return usage_status;
}

Parsed parse(const Program& program, int argc, char** argv, std::span<const option> options,
             const OnOption& on_option) {
  std::vector<option> all(options.begin(), options.end());
  all.push_back({"help", no_argument, nullptr, code_help});
  all.push_back({"version", no_argument, nullptr, code_version});
  all.push_back({nullptr, 0, nullptr, 0});

  Parsed parsed;
  opterr = 0;  // the messages are ours
  optind = 1;
  // A leading ':' tells a missing value apart from an unknown option.
  for (int code; (code = getopt_long(argc, argv, ":h", all.data(), nullptr)) != -1;) {
    const char* word = argv[optind - 1];
    if (code == code_help) {
      std::fwrite(program.help.data(), 1, program.help.size(), stdout);
      parsed.exit_status = 0;
      return parsed;
    }
    if (code == code_version) {
      std::printf("%s %s\n", program.name, program.version);
      parsed.exit_status = 0;
      return parsed;
    }
    if (code == ':') {
      parsed.exit_status = usage_error(program, "option '" + std::string(word) + "' needs a value");
      return parsed;
    }
    if (code == '?') {
      const std::string_view given = word;
      const std::string shown =
          given.starts_with("--") || optopt == 0 ? std::string(given) : std::string("-") + static_cast<char>(optopt);
      const std::string_view name = given.substr(0, given.find('='));
      const bool known = given.starts_with("--") && name.size() < given.size() &&
                         std::any_of(all.begin(), all.end() - 1, [&](const option& o) { return name.substr(2) == o.name; });
      parsed.exit_status = usage_error(program, known ? "option '" + std::string(name) + "' takes no value"
                                                      : "unknown option '" + shown + "'");
      return parsed;
    }
    if (const std::optional<std::string> wrong = on_option(code, optarg)) {
      parsed.exit_status = usage_error(program, *wrong);
      return parsed;
    }
  }
  for (int i = optind; i < argc; ++i) {
    parsed.operands.push_back(argv[i]);
  }
  return parsed;
}

}  // namespace stb::cli
