// The listening socket on Windows: SO_EXCLUSIVEADDRUSE, so no other program
// can bind the station's port beside it (Windows' SO_REUSEADDR would let it).
#include <winsock2.h>

#include "web/server.h"

namespace stb::web {

bool prepare_listener(std::uintptr_t native_socket) {
  const BOOL on = TRUE;
  return ::setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

}  // namespace stb::web
