// A plain HTTP client for the tests, over POSIX sockets: it sends exactly the
// bytes a case gives, well formed or not, and reads what comes back.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace stb::http_test {

class Connection {
 public:
  explicit Connection(int port);  // to 127.0.0.1
  // From the loopback address `from` ("127.0.0.7"), with a receive buffer
  // of this many bytes (0: the system's).
  Connection(int port, const char* from, int receive_buffer = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  // False when the server has closed the connection (or reset it).
  bool send(std::string_view bytes);
  // What arrives until the server closes or `limit` passes; `closed` tells
  // which.
  std::string read_until_closed(std::chrono::milliseconds limit, bool& closed);
  // What arrives until `marker` has come, the close, or `limit`.
  std::string read_until(std::string_view marker, std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

struct Response {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // A header's value; empty when it is not there.
  [[nodiscard]] std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The status line, the headers and what follows them.
Response parse_response(const std::string& raw);

// One request on a connection of its own, the answer read to the close.
Response request(int port, std::string_view method, std::string_view path);

}  // namespace stb::http_test
