// Which build a test program runs its cases against: compiled once for each
// (tests/CMakeLists.txt), with the programs' paths.
#include "tests/support/host.h"

namespace stb::e2e {

const Host& host() {
  static const Host chosen(STB_HOST_WINE ? Host::Build::wine : Host::Build::posix,
                           {STB_HOST_STBFLASH, STB_HOST_STBSTATION, STB_HOST_WINE_PROGRAM});
  return chosen;
}

}  // namespace stb::e2e
