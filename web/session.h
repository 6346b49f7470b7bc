// The server's inside, for its own source files: the listener's state
// (Server::Impl) and one connection (Session), over plain TCP or TLS alike.
// One thread runs it all (Asio's io_context), so nothing here needs a lock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <future>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "web/server.h"
#include "web/web_config.h"

namespace stb::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Frame = std::shared_ptr<const std::string>;
using Steady = std::chrono::steady_clock;

// A connection as the server holds it, whatever carries it.
class Link {
 public:
  virtual ~Link() = default;
  virtual void start() = 0;
  virtual void close() = 0;
  // Waiting for a request: the first to go when the connections are all taken.
  [[nodiscard]] bool idle() const { return phase == Phase::reading; }
  [[nodiscard]] bool closed() const { return phase == Phase::closed; }
  [[nodiscard]] bool streaming() const { return phase == Phase::streaming; }
  // The picture for a stream, unless it has not taken the last one yet or
  // had one too recently: it gets the newest at a later tick.
  virtual void offer(const Frame& frame, Steady::time_point now) = 0;
  // The last picture and the end: the stream closes once they are out.
  virtual void finish(const Frame& frame) = 0;

  enum class Phase { reading, answering, streaming, closed };
  Phase phase = Phase::reading;
  asio::ip::address peer;
};

struct Server::Impl {
  explicit Impl(const Limits& l) : limits(l) {}

  asio::io_context io{1};
  Limits limits;
  tcp::acceptor acceptor{io};
  asio::steady_timer ticker{io};
  asio::steady_timer retry{io};
  std::thread thread;
  Content* content = nullptr;
  std::optional<HostNames> names;
  std::string page;  // the dashboard, as served
  bool exposed = false;
  std::shared_ptr<WebConfig> config;
  std::shared_ptr<const WebConfig::Active> security;  // in force; null: plain HTTP, no login
  Steady::time_point config_looked{};
  std::list<std::weak_ptr<Link>> links;  // in the order they came
  std::list<std::shared_ptr<Link>> streams;  // the /events clients, oldest first
  std::string last_status;
  Frame frame;  // the newest status event
  bool ended = false;
  Frame end_frame;
  std::shared_ptr<std::promise<void>> all_told;
  std::size_t to_tell = 0;
  std::atomic<std::uint64_t> auth_failures{0};
  struct Failures {
    unsigned count = 0;
    Steady::time_point last{};
  };
  std::map<asio::ip::address, Failures> failures;  // refused logins by client address

  void accept();
  void admit(tcp::socket socket);
  void look_at_config();
  void tick();
  void subscribe(const std::shared_ptr<Link>& link);
  void finish(std::shared_ptr<std::promise<void>> done);
  void told_one();
  // A refused login from this address: how long its answer waits.
  std::chrono::milliseconds refused(const asio::ip::address& from, bool counted);
  void logged_in(const asio::ip::address& from);
};

Frame status_event(const std::string& json, bool last);

// A TLS connection (its own source file: the build without TLS has none).
void start_tls_session(tcp::socket socket, Server::Impl& server, const WebConfig::Active& security);

// What a stream does before its first request: nothing over plain TCP; the
// TLS file has its own.
template <class Stream>
struct Handshake;
template <>
struct Handshake<beast::tcp_stream> {
  template <class Then>
  static void run(beast::tcp_stream&, Then&& then) {
    then(beast::error_code{});
  }
};

template <class Stream>
class Session final : public Link, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(Server::Impl& server, std::shared_ptr<const WebConfig::Active> security, Args&&... args)
      : stream_(std::forward<Args>(args)...),
        server_(server),
        security_(std::move(security)),
        buffer_(server.limits.header_bytes + 1024),
        delay_(server.io) {}

  void start() override {
    // The handshake, if the stream has one, within the time a request head has.
    beast::get_lowest_layer(stream_).expires_after(server_.limits.request);
    Handshake<Stream>::run(stream_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->close();
        return;
      }
      self->read_request();
    });
  }

  void close() override {
    if (phase == Phase::closed) {
      return;
    }
    const bool telling = last_ && !told_;
    phase = Phase::closed;
    delay_.cancel();
    auto& tcp_layer = beast::get_lowest_layer(stream_);
    beast::error_code ec;
    if (writing_) {
      // A client that does not take what was sent: reset, so the kernel
      // drops what it holds for it now rather than keep trying for minutes.
      tcp_layer.socket().set_option(asio::socket_base::linger(true, 0), ec);
    } else {
      tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    tcp_layer.close();
    if (telling) {
      told_ = true;
      server_.told_one();
    }
  }

  void offer(const Frame& frame, Steady::time_point now) override {
    if (phase != Phase::streaming || last_ || writing_ || frame == sent_) {
      return;
    }
    // A tick's timer may fire a little early: a twentieth of the interval
    // is allowed, never enough for a fifth frame in a second.
    if (sent_ && now - sent_at_ < server_.limits.events - server_.limits.events / 20) {
      return;
    }
    sent_ = frame;
    sent_at_ = now;
    write_event(frame);
  }

  void finish(const Frame& frame) override {
    if (phase != Phase::streaming || last_) {
      return;
    }
    last_ = true;
    if (writing_) {
      ending_ = frame;
      return;
    }
    write_event(frame);
  }

 private:
  void read_request() {
    phase = Phase::reading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.header_bytes));
    // The whole head within the time, however slowly it trickles in.
    beast::get_lowest_layer(stream_).expires_after(server_.limits.request);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (phase == Phase::closed) {
      return;
    }
    if (ec == http::error::end_of_stream ||
        (ec && ec.category() != http::make_error_code(http::error::end_of_stream).category())) {
      close();  // gone, timed out or cut off: nobody to answer
      return;
    }
    // Refusals in the request's version, as far as its line was read.
    const unsigned version = parser_->get().version() == 10 ? 10 : 11;
    const auto refuse = [&](int status, std::string_view why) {
      Answer a;
      a.status = status;
      a.body = std::string(why);
      a.close = true;
      write(std::move(a), version);
    };
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      refuse(431, "request head too large\n");
      return;
    }
    if (ec == http::error::body_limit) {
      refuse(413, "a request here carries no body\n");
      return;
    }
    if (ec) {
      refuse(400, "bad request\n");
      return;
    }
    const auto& request = parser_->get();
    RequestHead head;
    head.method = std::string_view(request.method_string().data(), request.method_string().size());
    head.target = std::string_view(request.target().data(), request.target().size());
    head.version = version;
    for (const auto& field : request) {
      const std::string_view value(field.value().data(), field.value().size());
      if (field.name() == http::field::host) {
        head.hosts.push_back(value);
      } else if (field.name() == http::field::transfer_encoding) {
        head.transfer_encodings.push_back(value);
      }
    }
    head.body = !parser_->is_done();
    head.keep_alive = request.keep_alive();
    bool login_tried = false;
    if (security_ && asks_login(*security_)) {
      const auto authorization = request.find(http::field::authorization);
      login_tried = authorization != request.end();
      head.authorized =
          login_tried && login_ok(*security_, std::string_view(authorization->value().data(), authorization->value().size()));
    }
    const Site site{*server_.names, server_.page, *server_.content};
    Answer answer = route(head, site);
    if (answer.status == 401) {
      const auto wait = server_.refused(peer, login_tried);
      if (wait.count() > 0) {
        // A guesser waits longer with every miss; the connection is held
        // meanwhile (it counts against the limits like any other).
        phase = Phase::answering;
        delay_.expires_after(wait);
        delay_.async_wait([self = this->shared_from_this(), a = std::move(answer), version](beast::error_code e) mutable {
          if (!e && !self->closed()) {
            self->write(std::move(a), version);
          }
        });
        return;
      }
    } else if (login_tried && answer.status < 400) {
      server_.logged_in(peer);
    }
    write(std::move(answer), version);
  }

  template <class Message>
  void set_fields(Message& m, const Answer& a) {
    for (const auto& [name, value] : every_answer_fields) {
      m.set(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
    }
    if (security_) {
      for (const auto& [name, value] : extra_headers(*security_)) {
        m.set(name, value);
      }
    }
    for (const auto& [name, value] : a.fields) {
      m.set(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
    }
    m.set(http::field::content_type, beast::string_view(a.type.data(), a.type.size()));
    m.keep_alive(!a.close);
  }

  void write(Answer a, unsigned version) {
    phase = Phase::answering;
    if (a.stream) {
      open_stream(a, version);
      return;
    }
    auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status), version);
    set_fields(*response, a);
    // HEAD: the length a GET would get, and no body.
    response->content_length(a.body.size());
    if (!a.head) {
      response->body() = std::move(a.body);
    }
    beast::get_lowest_layer(stream_).expires_after(server_.limits.write);
    const bool close_after = a.close;
    http::async_write(stream_, *response,
                      [self = this->shared_from_this(), response, close_after](beast::error_code ec, std::size_t) {
                        if (ec || close_after) {
                          self->close();
                          return;
                        }
                        self->read_request();
                      });
  }

  void open_stream(const Answer& a, unsigned version) {
    struct Head {
      http::response<http::empty_body> response;
      http::response_serializer<http::empty_body> serializer{response};
    };
    auto head = std::make_shared<Head>();
    head->response.version(version);
    head->response.result(http::status::ok);
    set_fields(head->response, a);
    writing_ = true;
    beast::get_lowest_layer(stream_).expires_after(server_.limits.write);
    http::async_write_header(stream_, head->serializer,
                             [self = this->shared_from_this(), head](beast::error_code ec, std::size_t) {
                               self->writing_ = false;
                               if (ec || self->closed()) {
                                 self->close();
                                 return;
                               }
                               self->phase = Phase::streaming;
                               self->server_.subscribe(self);
                             });
  }

  void write_event(const Frame& frame) {
    writing_ = true;
    // A stream that takes nothing for this long is gone.
    beast::get_lowest_layer(stream_).expires_after(server_.limits.write);
    asio::async_write(stream_, asio::buffer(*frame),
                      [self = this->shared_from_this(), frame](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec || self->closed()) {
                          self->close();
                          return;
                        }
                        if (self->ending_) {
                          Frame last = std::move(self->ending_);
                          self->ending_.reset();
                          self->write_event(last);
                        } else if (self->last_) {
                          self->close();
                        }
                      });
  }

  Stream stream_;
  Server::Impl& server_;
  std::shared_ptr<const WebConfig::Active> security_;  // as when the connection came
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  asio::steady_timer delay_;
  bool writing_ = false;
  Frame sent_;   // the last picture it was given
  Steady::time_point sent_at_{};
  Frame ending_;  // the end, after the picture it is taking
  bool last_ = false;  // the end is on its way: close once it is out
  bool told_ = false;
};

}  // namespace stb::web
