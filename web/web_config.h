// --web-config FILE: TLS and logins in the web configuration format the
// floor's Prometheus exporters read, so one file serves them all:
//
//   tls_server_config:
//     cert_file: station.crt
//     key_file: station.key
//     client_ca_file: clients.crt      # with client_auth_type
//     client_auth_type: RequireAndVerifyClientCert
//     min_version: TLS12
//   basic_auth_users:
//     alice: $2y$10$...                 # htpasswd -nBC 10 alice
//   http_server_config:
//     headers:
//       Strict-Transport-Security: max-age=31536000
//
// Files named in it are relative to its folder. Read with yaml-cpp, TLS by
// OpenSSL, bcrypt by libcrypt: on POSIX systems only (its own source file
// per platform); the Windows build refuses it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stb::web {

// The file's content, checked.
struct WebSettings {
  struct Tls {
    std::string cert_file;
    std::string key_file;
    std::string client_ca_file;
    std::string client_auth_type = "NoClientCert";
    std::string min_version = "TLS12";
  };
  std::optional<Tls> tls;
  std::vector<std::pair<std::string, std::string>> users;    // name, bcrypt hash
  std::vector<std::pair<std::string, std::string>> headers;  // added to every answer
};

// The text of a configuration file; nothing and "line N: reason" when it is
// not a good one. Paths stay as written.
std::optional<WebSettings> parse_web_config(std::string_view text, std::string& error);

class WebConfig {
 public:
  // Reads and checks the file, its certificates and key included; null and
  // "FILE: line N: reason" (or "FILE: reason") when they are not good.
  static std::shared_ptr<WebConfig> load(const std::string& path, std::string& error);
  ~WebConfig();
  WebConfig(const WebConfig&) = delete;
  WebConfig& operator=(const WebConfig&) = delete;

  // The settings in force, with what TLS needs made from them.
  struct Active;
  [[nodiscard]] std::shared_ptr<const Active> active() const;

  // Reads the file again when it, or a file it names, changed since the
  // last look: a renewed certificate then serves new connections. On a bad
  // file the settings in force stay; returns its reason (empty: none).
  std::string refresh();

  struct Impl;

 private:
  explicit WebConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What the server asks of the settings in force.
bool uses_tls(const WebConfig::Active& active);
bool asks_login(const WebConfig::Active& active);
// The Authorization field's value names a user with the right password;
// compared in constant time.
bool login_ok(const WebConfig::Active& active, std::string_view authorization);
const std::vector<std::pair<std::string, std::string>>& extra_headers(const WebConfig::Active& active);

}  // namespace stb::web
