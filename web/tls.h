// The settings in force with the TLS context made of them: for the source
// files that use OpenSSL (POSIX builds only).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <array>
#include <memory>
#include <set>

#include "web/web_config.h"

namespace stb::web {

struct WebConfig::Active {
  WebSettings settings;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
  // The logins checked already, as SHA-256 of name and password: a bcrypt
  // check takes tens of milliseconds, too long for every scrape.
  mutable std::set<std::array<unsigned char, 32>> known;
};

}  // namespace stb::web
