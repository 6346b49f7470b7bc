// This machine's interface addresses on Windows: its resolver lists them
// all under the host name, which the server looks up already.
#include "web/server.h"

namespace stb::web {

std::vector<std::string> machine_addresses() { return {}; }

}  // namespace stb::web
