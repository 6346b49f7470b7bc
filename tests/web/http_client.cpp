/*
 * Opens TCP connections to the loopback port under test, writes raw bytes through them and
 * collects the reply, then splits a reply into status, lower-cased headers and body. A Connection
 * owns one socket; its constructor leaves fd_ at -1 on any failure, so callers check ok() before
 * sending. Both readers poll with what remains of a single deadline, so a slow server cannot
 * stretch a read past its limit. request() ties these together: one connection per request,
 * Connection: close, a read to the close, then parse_response.
 */
#include "tests/web/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace stb::http_test {

// Delegates with no source address, so the bind step is skipped and the kernel picks the local
// address.
Connection::Connection(int port) : Connection(port, nullptr) {}

Connection::Connection(int port, const char* from, int receive_buffer) {
  // SOCK_CLOEXEC keeps the socket out of processes the tests start with exec, such as the station
  // under test.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    return;
  }
  // Set before connect so the size is already in effect when the handshake runs.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // Binding to a chosen loopback address makes the server see that address as the peer; the port
  // in at stays 0, so the kernel still picks the local port.
  if (from != nullptr) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &at.sin_addr);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  // Always the IPv4 loopback; only the port varies.
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect closes the socket and leaves fd_ at -1, so ok() is false and the destructor
  // has nothing to close.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Loops because send may take only part of the buffer; each round drops what was taken.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE, which would
// end the test process.
bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero or an error other than EINTR means the peer closed or reset; the rest stays unsent.
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Example: with a 20 s limit and a server that answers and closes after 1 s, this returns after
// about 1 s with closed true; a server that stays silent makes it return after 20 s with closed
// false.
std::string Connection::read_until_closed(std::chrono::milliseconds limit, bool& closed) {
  closed = false;
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed each round so the total wait never exceeds limit, however many polls run.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return got;
    }
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again; the check above ends the loop once no
    // time is left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      closed = true;  // the end, or a reset
      return got;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// Stops as soon as marker appears anywhere in what has arrived, so bytes past the marker can be
// returned too; a close or error ends the read with no flag, unlike read_until_closed.
std::string Connection::read_until(std::string_view marker, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // EINTR is not retried here; any failure or close returns what arrived so far.
    if (n <= 0) {
      break;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Returns status 0 with no headers unless raw starts with an HTTP/1.1 or HTTP/1.0 status line and
// holds a complete head ending in a blank line. Example: the status line HTTP/1.1 404 Not Found,
// one header Content-Length: 0 and the blank line give status 404, headers {content-length: 0} and
// an empty body.
Response parse_response(const std::string& raw) {
  Response r;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if ((raw.compare(0, 9, "HTTP/1.1 ") != 0 && raw.compare(0, 9, "HTTP/1.0 ") != 0) || raw.size() < 12 || head_end == std::string::npos) {
    return r;
  }
  // The status digits sit at offsets 9 to 11, after the 9-byte version and space; the size check
  // ensures they exist.
  r.status = std::stoi(raw.substr(9, 3));
  // Header lines start after the status line's CRLF; each round takes one CRLF-ended line until
  // head_end.
  std::size_t at = raw.find("\r\n") + 2;
  while (at < head_end) {
    const std::size_t eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Lower-cased so Response::header finds a name however the server wrote it; a repeated name
    // keeps its last value.
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Spaces after the colon are skipped; trailing whitespace is kept.
    std::size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') {
      ++v;
    }
    r.headers[name] = line.substr(v);
    at = eol + 2;
  }
  // The body is everything after the blank line, with no Content-Length or chunked decoding.
  r.body = raw.substr(head_end + 4);
  return r;
}

Response request(int port, std::string_view method, std::string_view path) {
  Connection c(port);
  if (!c.ok()) {
    return {};
  }
  std::string text(method);
  // Connection: close makes the server end the connection after its answer, which is what
  // read_until_closed waits for.
  text.append(" ").append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (!c.send(text)) {
    return {};
  }
  bool closed = false;
  // The closed flag is not checked: a reply cut off by the 20 s limit is parsed as far as it goes,
  // and an incomplete head gives status 0.
  return parse_response(c.read_until_closed(std::chrono::seconds(20), closed));
}

}  // namespace stb::http_test
