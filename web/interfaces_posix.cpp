// This machine's interface addresses on POSIX systems, from getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "web/server.h"

namespace stb::web {

std::vector<std::string> machine_addresses() {
  std::vector<std::string> out;
  ifaddrs* all = nullptr;
  // A failed getifaddrs gives an empty list.
  if (::getifaddrs(&all) != 0) {
    return out;
  }
  for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    // Entries without an address and interfaces that are down are skipped.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      // Families other than IPv4 and IPv6, such as link-layer entries, add nothing.
      continue;
    }
    // One interface can add several lines, one per address it carries, in getifaddrs order.
    out.emplace_back(text);
  }
  ::freeifaddrs(all);
  return out;
}

}  // namespace stb::web
