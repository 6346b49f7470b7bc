// --http ADDR:PORT taken apart.

#include <charconv>

#include "web/parts.h"

namespace stb::web {

std::optional<HostPort> split_address(std::string_view address) {
  // The last colon splits, so "[::1]:8080" leaves host "[::1]" and digits "8080".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view digits = address.substr(colon + 1);
  // Brackets are stripped only as a pair; an unbracketed host holding a colon, like "::1:8080", is
  // refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);  // an IPv6 address
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // IPv6 without brackets: where would the port be?
  }
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The port must be all digits and at most 65535; from_chars for unsigned refuses a sign, and
  // "host:" with no digits fails here.
  if (host.empty() || digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || port > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

}  // namespace stb::web
