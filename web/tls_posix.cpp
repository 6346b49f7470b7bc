// A connection over TLS: Asio's SSL stream on OpenSSL, with the context of
// the web settings in force when the connection came.

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "web/session.h"
#include "web/tls.h"

namespace stb::web {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <>
struct Handshake<TlsStream> {
  template <class Then>
  static void run(TlsStream& stream, Then&& then) {
    stream.async_handshake(asio::ssl::stream_base::server, std::forward<Then>(then));
  }
};

void start_tls_session(tcp::socket socket, Server::Impl& server, const WebConfig::Active& security) {
  beast::error_code ec;
  const asio::ip::address peer = socket.remote_endpoint(ec).address();
  // The session holds the settings, and so the context, while it lives.
  std::shared_ptr<const WebConfig::Active> held = server.security;
  auto link = std::make_shared<Session<TlsStream>>(server, held, beast::tcp_stream(std::move(socket)), *security.tls);
  link->peer = peer;
  server.links.push_back(link);
  link->start();
}

}  // namespace stb::web
