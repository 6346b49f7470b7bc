// SHA-256 of the image, so a record says exactly which image went into a box.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace stb::station {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  Digest finish();

 private:
  void block(const std::uint8_t* p);
  std::array<std::uint32_t, 8> state_{};
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

Digest sha256(std::span<const std::uint8_t> bytes);

// 64 lower-case hex digits and a terminating zero.
using DigestText = std::array<char, 65>;
std::string_view hex(const Digest& digest, DigestText& text);

}  // namespace stb::station
