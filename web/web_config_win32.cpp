// --web-config in the Windows build: refused, as no TLS library is packaged
// for it here; a reverse proxy in front of the station serves TLS and
// logins instead (docs/windows.md).

#include "web/session.h"

namespace stb::web {

struct WebConfig::Active {};
struct WebConfig::Impl {};

std::optional<WebSettings> parse_web_config(std::string_view, std::string& error) {
  error = "not supported in the Windows build";
  return std::nullopt;
}

std::shared_ptr<WebConfig> WebConfig::load(const std::string&, std::string& error) {
  error = "--web-config is not available in the Windows build (no TLS here): put a reverse proxy with TLS and "
          "logins in front of a station bound to 127.0.0.1 (see docs/windows.md)";
  return nullptr;
}

WebConfig::WebConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebConfig::~WebConfig() = default;
std::shared_ptr<const WebConfig::Active> WebConfig::active() const { return nullptr; }
std::string WebConfig::refresh() { return {}; }
bool uses_tls(const WebConfig::Active&) { return false; }
bool asks_login(const WebConfig::Active&) { return false; }
bool login_ok(const WebConfig::Active&, std::string_view) { return false; }
const std::vector<std::pair<std::string, std::string>>& extra_headers(const WebConfig::Active&) {
  static const std::vector<std::pair<std::string, std::string>> none;
  return none;
}

void start_tls_session(tcp::socket socket, Server::Impl&, const WebConfig::Active&) {
  beast::error_code ec;
  socket.close(ec);
}

}  // namespace stb::web
