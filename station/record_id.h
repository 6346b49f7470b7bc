// The id of a record: a UUID of version 7, unique across stations, ports and
// restarts. Its first 48 bits are the Unix time in milliseconds, so ids sort
// by the time they were made; 74 of the rest come from the system's secure
// random source. A record delivered twice to the floor's database is then
// the same row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "station/record.h"

namespace stb::station {

inline constexpr std::size_t id_random_bytes = 10;
inline constexpr std::size_t id_length = 36;
// "0190a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6d"; the text is terminated.
using IdText = std::array<char, id_length + 1>;

// The id's text for a time and ten random bytes: pure, allocates nothing.
// Of the random bytes, 12 bits fill the part after the version and 62 the
// part after the variant; the rest are not used.
std::string_view format_id(std::uint64_t unix_ms, std::span<const std::uint8_t, id_random_bytes> random,
                           IdText& text);

// Fills `out` from the system's secure random source (getrandom on Linux,
// BCryptGenRandom on Windows); false when the system refused, one source
// file per platform.
bool secure_random(std::span<std::uint8_t> out);

// A new id for a record made at `now`; empty when the system gave no
// random bytes (the record then says null).
std::string_view new_id(WallClock::time_point now, IdText& text);

}  // namespace stb::station
