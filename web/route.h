// What the station's web server answers to a request head, decided without
// sockets: the session reads the head and writes the answer; route() says
// which answer. The names this server answers to are checked here too, so
// a page from another origin that resolves its own name to this machine
// (DNS rebinding) reads nothing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stb::web {

// What the server answers with; called on the server's thread only.
class Content {
 public:
  virtual std::string status() = 0;   // /api/status, also each event of /events
  virtual std::string records() = 0;  // /api/records
  virtual std::string metrics() = 0;  // /metrics
  virtual std::string labels() = 0;   // /labels, a whole HTML page

 protected:
  ~Content() = default;
};

// The names a request's Host may give, with or without a port: host names
// in any case, IPv4 addresses, IPv6 addresses in brackets.
class HostNames {
 public:
  explicit HostNames(const std::vector<std::string>& names);
  [[nodiscard]] bool allows(std::string_view host) const;
  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;  // lower case, IPv6 without brackets
};

// A request head as route() needs it.
struct RequestHead {
  std::string_view method;  // as sent: "GET"
  std::string_view target;
  unsigned version = 11;                              // 10: HTTP/1.0, 11: HTTP/1.1
  std::vector<std::string_view> hosts;                // every Host field's value
  std::vector<std::string_view> transfer_encodings;   // every Transfer-Encoding field's value
  bool body = false;        // a body is announced
  bool keep_alive = true;
  bool authorized = true;   // the login the web configuration asks for, when it asks
};

struct Answer {
  int status = 200;
  std::string body;
  std::string_view type = "text/plain; charset=utf-8";
  bool head = false;    // HEAD: the length a GET would get, without the body
  bool close = false;   // the connection ends after it
  bool stream = false;  // /events: the head now, its events as they come
  std::vector<std::pair<std::string_view, std::string_view>> fields;  // Allow, WWW-Authenticate
};

struct Site {
  const HostNames& names;
  std::string_view page;  // the dashboard
  Content& content;
};

Answer route(const RequestHead& request, const Site& site);

// The fields of every answer, refusals and streams included.
inline constexpr std::string_view content_security_policy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src data:; frame-ancestors 'none'";
inline constexpr std::pair<std::string_view, std::string_view> every_answer_fields[] = {
    {"Server", "stbstation"},
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", content_security_policy},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
};

}  // namespace stb::web
