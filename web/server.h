// The HTTP server of the station (Boost.Beast on Asio, one thread of its
// own): GET and HEAD of a handful of fixed paths, Server-Sent Events on
// /events, every client bounded in number, header size and time, and
// monitoring never locked out by streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "web/parts.h"
#include "web/route.h"

namespace stb::web {

struct Limits {
  std::size_t connections = 128;         // beyond it the oldest idle one goes, else the oldest stream
  std::size_t streams = 64;              // /events clients in all
  std::size_t streams_per_address = 8;   // from one client address: beyond it its oldest stream goes
  std::size_t header_bytes = 8 * 1024;
  int send_buffer = 64 * 1024;           // each socket's send buffer, in bytes
  std::chrono::milliseconds request{10'000};  // to send a whole request head, or idle between requests
  std::chrono::milliseconds write{10'000};    // for a client to take one answer or event
  std::chrono::milliseconds events{250};      // between two events of one stream at the least
};

class WebConfig;

class Server {
 public:
  // Binds and listens; null and the system's reason when it cannot.
  // `hosts`: the names requests may give besides the loopback ones and,
  // for a bind beyond loopback, the machine's own.
  static std::unique_ptr<Server> bind(const HostPort& where, const std::vector<std::string>& hosts,
                                      const Limits& limits, std::string& error);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:8520/", with the port the system gave; https with TLS.
  [[nodiscard]] std::string url() const;
  // Bound beyond the loopback interface.
  [[nodiscard]] bool exposed() const;
  // TLS and logins from this configuration, read again when its file
  // changes; before run().
  void secure(std::shared_ptr<WebConfig> config);
  // Starts answering, on a thread of its own.
  void run(Content& content);
  // The last status and an "end" event go to every /events client, which is
  // then closed; returns once they went out or after a second at most.
  void end();
  // Logins refused so far.
  [[nodiscard]] std::uint64_t auth_failures() const;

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

// This machine's addresses on its interfaces, as text (its own source file
// per platform); empty where the system's resolver lists them under the
// host name already.
std::vector<std::string> machine_addresses();

}  // namespace stb::web
