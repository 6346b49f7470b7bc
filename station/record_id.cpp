// A record's id from the time and the system's secure random source.

#include "station/record_id.h"

namespace stb::station {

std::string_view format_id(std::uint64_t unix_ms, std::span<const std::uint8_t, id_random_bytes> random,
                           IdText& text) {
  std::array<std::uint8_t, 16> bytes{};
  // The low 48 bits of unix_ms go out big-endian; 0x0190a3c45e6f gives the bytes 01 90 a3 c4 5e
  // 6f, and any higher bits are dropped.
  for (std::size_t i = 0; i < 6; ++i) {
    bytes[i] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  }
  // The low nibble of random[0] and all of random[1] make the 12 bits after the version.
  bytes[6] = static_cast<std::uint8_t>(0x70 | (random[0] & 0x0F));  // version 7
  bytes[7] = random[1];
  // The low six bits of random[2] and random[3] to random[9] make the 62 bits after the variant.
  bytes[8] = static_cast<std::uint8_t>(0x80 | (random[2] & 0x3F));  // variant 10
  for (std::size_t i = 9; i < 16; ++i) {
    bytes[i] = random[i - 6];
  }
  constexpr std::string_view digits = "0123456789abcdef";
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout of 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text[at++] = '-';
    }
    text[at++] = digits[bytes[i] >> 4];
    text[at++] = digits[bytes[i] & 0x0F];
  }
  text[at] = '\0';
  return {text.data(), at};
}

std::string_view new_id(WallClock::time_point now, IdText& text) {
  std::array<std::uint8_t, id_random_bytes> random{};
  if (!secure_random(random)) {
    return {};
  }
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now).time_since_epoch().count();
  // A time before the epoch is written as 0 ms.
  return format_id(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), random, text);
}

}  // namespace stb::station
