/*
 * Maps wine COM ports onto pseudo-terminals by writing a registry value and a dosdevices link, and
 * removes both when the ComPort is destroyed. Registry changes run wine's reg tool as a child
 * through run_wine.
 */
#include "tests/support/wine_ports.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "harness/process.h"

namespace stb::e2e {
namespace {

constexpr const char* ports_key = "HKLM\\Software\\Wine\\Ports";

bool run_wine(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"wine"};
  argv.insert(argv.end(), args.begin(), args.end());
  harness::Process p;
  if (!p.start(argv)) {
    return false;
  }
  // True only when the child starts and then exits with status 0.
  return p.finish().status == 0;
}

}  // namespace

std::string wine_prefix() {
  if (const char* prefix = std::getenv("WINEPREFIX"); prefix != nullptr && *prefix != '\0') {
    return prefix;
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.wine";
}

int com_number_for(const std::string& pty_path) {
  const std::string prefix = "/dev/pts/";
  if (pty_path.rfind(prefix, 0) != 0) {
    return 0;
  }
  // /dev/pts/3 gives 13; any path outside /dev/pts/ gives 0.
  return 10 + std::atoi(pty_path.c_str() + prefix.size());
}

ComPort::ComPort(int number, const std::string& target)
    : number_(number), link_(wine_prefix() + "/dosdevices/com" + std::to_string(number)) {
  const std::string name = "COM" + std::to_string(number);
  if (!run_wine({"reg", "add", ports_key, "/v", name, "/t", "REG_SZ", "/d", target, "/f"})) {
    error_ = "wine reg add " + name + " failed";
    return;
  }
  (void)::unlink(link_.c_str());
  // A leftover link at that path would make symlink fail, so the unlink before it clears the way.
  if (::symlink(target.c_str(), link_.c_str()) != 0) {
    error_ = "symlink " + link_ + ": " + std::strerror(errno);
    return;
  }
  // Set only once both the registry value and the link are in place.
  ok_ = true;
}

ComPort::~ComPort() {
  (void)::unlink(link_.c_str());
  (void)run_wine({"reg", "delete", ports_key, "/v", "COM" + std::to_string(number_), "/f"});
}

}  // namespace stb::e2e
