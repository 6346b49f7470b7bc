// The listening socket on POSIX systems: SO_REUSEADDR, so a station that
// restarts binds its port again while the last run's connections linger in
// TIME_WAIT (it never lets two listeners share a port here).
#include <sys/socket.h>

#include "web/server.h"

namespace stb::web {

bool prepare_listener(std::uintptr_t native_socket) {
  const int on = 1;
  return ::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

}  // namespace stb::web
