/*
 * Gives each end-to-end case what its build takes. Under posix a device is its own path and a
 * program runs directly. Under wine a ComPort maps a COM port onto the device, the program runs
 * through wine, and file paths gain a Z: prefix. run builds that command line, runs it to its end
 * and folds CR LF out of both captured streams.
 */
#include "tests/support/host.h"

#include <array>
#include <cstdio>

#include "tests/support/wine_ports.h"

namespace stb::e2e {
namespace {

std::string without_crlf(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A CR is dropped only when an LF follows, so "a\r\nb\r" becomes "a\nb\r"; a lone CR stays.
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Defaulted here, where ComPort is a complete type, because destroying the unique_ptr needs its
// definition.
Host::Port::Port() = default;
Host::Port::~Port() = default;
Host::Port::Port(Port&&) noexcept = default;
Host::Port& Host::Port::operator=(Port&&) noexcept = default;

Host::Port Host::port(const std::string& device, const char* format, int number) const {
  Port p;
  if (!wine()) {
    p.name_ = device;
    return p;
  }
  p.com_ = std::make_unique<ComPort>(number != 0 ? number : com_number_for(device), device);
  // On failure the name stays empty and error() carries the ComPort's reason.
  if (!p.com_->ok()) {
    p.error_ = p.com_->error();
    return p;
  }
  std::array<char, 64> name{};
  // With "com%d" and number 13 the name is "com13".
  std::snprintf(name.data(), name.size(), format, p.com_->number());
  p.name_ = name.data();
  return p;
}

std::string Host::absent_port() const { return wine() ? "com250" : "/dev/no-such-port"; }

std::string Host::file(const std::string& path) const { return wine() ? "Z:" + path : path; }

std::vector<std::string> Host::command(Program program) const {
  const std::string& path = program == Program::stbflash ? programs_.stbflash : programs_.stbstation;
  if (wine()) {
    return {programs_.wine, path};
  }
  return {path};
}

harness::RunResult Host::run(Program program, const std::vector<std::string>& args,
                             const harness::RunOptions& options) const {
  std::vector<std::string> argv = command(program);
  argv.insert(argv.end(), args.begin(), args.end());
  harness::RunResult r = harness::run(argv, options);
  fold_line_ends(r);
  return r;
}

void Host::fold_line_ends(harness::RunResult& result) const {
  if (wine()) {
    result.out = without_crlf(result.out);
    result.err = without_crlf(result.err);
  }
}

}  // namespace stb::e2e
