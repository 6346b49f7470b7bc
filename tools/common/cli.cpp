#include "tools/common/cli.h"

#include <algorithm>
#include <cstdio>

namespace stb::cli {
namespace {

enum : int { code_help = 'h', code_version = 0x7f00 };

// What is wrong with the option word getopt_long refused. Told from the
// word and the table rather than from the code alone: the C libraries do not
// agree on which code a value given to an option without one gets.
std::string what_is_wrong(const std::vector<option>& all, std::string_view word, int code) {
  if (!word.starts_with("--")) {
    const std::string shown = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : std::string(word);
    return code == ':' ? "option '" + shown + "' needs a value" : "unknown option '" + shown + "'";
  }
  const std::size_t equals = word.find('=');
  const std::string_view name = word.substr(2, equals == std::string_view::npos ? word.size() - 2 : equals - 2);
  const option* found = nullptr;
  int matches = 0;
  for (auto o = all.begin(); o != all.end() - 1; ++o) {
    const std::string_view candidate = o->name;
    if (candidate == name) {
      found = &*o;
      matches = 1;
      break;
    }
    if (!name.empty() && candidate.starts_with(name)) {
      found = &*o;
      ++matches;
    }
  }
  if (matches != 1) {
    return "unknown option '" + std::string(word) + "'";
  }
  const std::string full = std::string("--") + found->name;
  if (equals != std::string_view::npos && found->has_arg == no_argument) {
    return "option '" + full + "' takes no value";
  }
  return "option '" + full + "' needs a value";
}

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
  // 0, not 1: both C libraries then start afresh, forgetting a cluster of
  // short options an earlier parse left half read.
  optind = 0;
  // A leading ':' tells a missing value apart from an unknown option.
  for (int code; (code = getopt_long(argc, argv, ":h", all.data(), nullptr)) != -1;) {
    const char* word = argv[optind - 1];
    if (code == code_help) {
      std::fwrite(program.help.data(), 1, program.help.size(), stdout);
      std::fflush(stdout);
      parsed.exit_status = 0;
      return parsed;
    }
    if (code == code_version) {
      std::printf("%s %s\n", program.name, program.version);
      std::fflush(stdout);
      parsed.exit_status = 0;
      return parsed;
    }
    if (code == ':' || code == '?') {
      parsed.exit_status = usage_error(program, what_is_wrong(all, word, code));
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
