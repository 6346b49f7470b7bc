// The answer to a request head: framing first (a request whose length two
// readers could read two ways ends here), then the name it was sent to, the
// login, the method, and the path.

#include "web/route.h"

#include <algorithm>
#include <cctype>

namespace stb::web {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host of a Host field without its port; IPv6 without its brackets.
// Empty when it is not host[:port].
std::string_view host_part(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return {};
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || rest.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
      return {};
    }
    return host.substr(1, close - 1);
  }
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (host.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) {
      return {};
    }
    host = host.substr(0, colon);
  }
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);  // the root of the DNS: the same name
  }
  return host;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

Answer refusal(int status, std::string_view why, bool head = false) {
  Answer a;
  a.status = status;
  a.body = std::string(why);
  a.head = head;
  a.close = true;
  return a;
}

}  // namespace

HostNames::HostNames(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::string_view n = name;
    if (n.size() >= 2 && n.front() == '[' && n.back() == ']') {
      n = n.substr(1, n.size() - 2);
    }
    std::string l = lower(n);
    if (!l.empty() && std::find(names_.begin(), names_.end(), l) == names_.end()) {
      names_.push_back(std::move(l));
    }
  }
}

bool HostNames::allows(std::string_view host) const {
  const std::string_view name = host_part(trimmed(host));
  if (name.empty()) {
    return false;
  }
  return std::find(names_.begin(), names_.end(), lower(name)) != names_.end();
}

Answer route(const RequestHead& request, const Site& site) {
  const bool get = request.method == "GET";
  const bool head = request.method == "HEAD";
  // Transfer-Encoding: a GET or HEAD has no body to encode, and any coding
  // but a lone "chunked" leaves the length to guesswork.
  if (!request.transfer_encodings.empty() &&
      (get || head || request.transfer_encodings.size() != 1 || lower(trimmed(request.transfer_encodings[0])) != "chunked")) {
    return refusal(400, "bad request: Transfer-Encoding\n");
  }
  if (request.hosts.size() > 1 || (request.version >= 11 && request.hosts.empty())) {
    return refusal(400, "bad request: one Host field is needed\n", head);
  }
  if (!request.hosts.empty() && !site.names.allows(request.hosts.front())) {
    return refusal(421, "this server does not answer to that name\n", head);
  }
  if (!request.authorized) {
    Answer a = refusal(401, "a login is needed\n", head);
    a.close = !request.keep_alive;
    a.fields.emplace_back("WWW-Authenticate", R"(Basic realm="stbstation", charset="UTF-8")");
    return a;
  }
  if (!get && !head) {
    Answer a = refusal(405, "only GET and HEAD\n");
    a.fields.emplace_back("Allow", "GET, HEAD");
    return a;
  }
  if (request.body) {
    return refusal(413, "a request here carries no body\n", head);
  }
  std::string_view path = request.target;
  path = path.substr(0, path.find('?'));
  Answer a;
  a.head = head;
  a.close = !request.keep_alive;
  if (path == "/") {
    a.body = std::string(site.page);
    a.type = "text/html; charset=utf-8";
  } else if (path == "/api/status") {
    a.body = site.content.status();
    a.type = "application/json";
  } else if (path == "/api/records") {
    a.body = site.content.records();
    a.type = "application/json";
  } else if (path == "/metrics") {
    a.body = site.content.metrics();
    a.type = "text/plain; version=0.0.4; charset=utf-8";
  } else if (path == "/labels") {
    a.body = site.content.labels();
    a.type = "text/html; charset=utf-8";
  } else if (path == "/events") {
    a.type = "text/event-stream";
    // The events run until the station ends; the close marks their end.
    a.close = true;
    a.stream = !head;
  } else {
    a.status = 404;
    a.body = "not found\n";
  }
  return a;
}

}  // namespace stb::web
