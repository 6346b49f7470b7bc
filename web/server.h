// The HTTP server of the station (Boost.Beast on Asio, one thread of its
// own): GET and HEAD of a handful of fixed paths, Server-Sent Events on
// /events, every client bounded in number, header size and time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "web/parts.h"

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

struct Limits {
  std::size_t connections = 128;       // beyond it the oldest idle one goes
  std::size_t header_bytes = 8 * 1024;
  std::chrono::milliseconds request{10'000};  // to send a whole request head, or idle between requests
  std::chrono::milliseconds write{10'000};    // for a client to take one answer or event
  std::chrono::milliseconds events{250};      // between two events of /events at the most
};

class Server {
 public:
  // Binds and listens; null and the system's reason when it cannot.
  static std::unique_ptr<Server> bind(const HostPort& where, const Limits& limits, std::string& error);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:8520/", with the port the system gave.
  [[nodiscard]] std::string url() const;
  // Starts answering, on a thread of its own.
  void run(Content& content);
  // The last status and an "end" event go to every /events client, which is
  // then closed; returns once they went out or after a second at most.
  void end();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How the listening socket is set up on this system (its own source file
// per platform): a restarted station binds its port again at once, and no
// other program can take it over.
// False when the system refused.
bool prepare_listener(std::uintptr_t native_socket);

}  // namespace stb::web
