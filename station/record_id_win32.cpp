// The secure random source on Windows: the system's preferred generator,
// through BCryptGenRandom.

#include <windows.h>
#include <bcrypt.h>

#include "station/record_id.h"

namespace stb::station {

bool secure_random(std::span<std::uint8_t> out) {
  return BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

}  // namespace stb::station
