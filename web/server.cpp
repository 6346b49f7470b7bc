// The HTTP server: Boost.Beast reads every request and writes every answer;
// this file only decides what to answer. One thread runs it all (Asio's
// io_context), so nothing here needs a lock; the content comes from the
// station's snapshot, which never makes a port wait.

#include "web/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include "web/dashboard_page.h"  // generated from web/dashboard.html

namespace stb::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Frame = std::shared_ptr<const std::string>;

// Frames one status JSON as a server-sent event; with last, an end event follows in the same
// frame, so one write carries both. The frame is shared and const, so every client writes the same
// bytes.
Frame status_event(const std::string& json, bool last) {
  std::string text = "event: status\ndata: ";
  // One JSON text on one data line: it has no line end but the last.
  text.append(json.data(), json.empty() || json.back() != '\n' ? json.size() : json.size() - 1);
  text += "\n\n";
  if (last) {
    text += "event: end\ndata: {}\n\n";
  }
  return std::make_shared<const std::string>(std::move(text));
}

// A view over the page's bytes built into the program, without the array's last byte; a copy is
// made only when the page is answered.
std::string_view dashboard() {
  return {reinterpret_cast<const char*>(dashboard_bytes), sizeof dashboard_bytes - 1};
}

class Session;

}  // namespace

// The state of the server's one thread: acceptor, sessions, /events clients and the end of the
// run. Server::end reaches it only by posting finish() to the io_context.
struct Server::Impl {
  explicit Impl(const Limits& l) : limits(l) {}

  asio::io_context io{1};
  Limits limits;
  tcp::acceptor acceptor{io};
  asio::steady_timer ticker{io};
  asio::steady_timer retry{io};
  std::thread thread;
  Content* content = nullptr;
  // Weak pointers: each Session is kept alive by its own pending handlers, and this list only
  // counts and evicts them; dead entries are dropped in admit().
  std::list<std::weak_ptr<Session>> sessions;  // in the order they came
  // The /events clients: held here, as nothing else may be pending for
  // them between two events.
  std::vector<std::shared_ptr<Session>> streams;
  std::string last_status;
  Frame frame;  // the last status event sent
  bool ended = false;
  Frame end_frame;
  std::shared_ptr<std::promise<void>> all_told;
  // Sessions yet to write the end event, plus one for finish() itself; all_told is set when it
  // reaches 0.
  std::size_t to_tell = 0;

  void accept();
  void admit(tcp::socket socket);
  void tick();
  void broadcast(const std::shared_ptr<Session>& also);
  void subscribe(const std::shared_ptr<Session>& session);
  void finish(std::shared_ptr<std::promise<void>> done);
  void told_one();
};

namespace {

// A connection reads a head, answers, then reads again or closes; for /events it streams until the
// end event is out. Pending handlers hold shared_from_this(), so a session lives while one is
// queued.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The buffer's limit leaves 1024 bytes above the head limit; a head that outgrows either is
  // answered 431.
  Session(tcp::socket socket, Server::Impl& server)
      : stream_(std::move(socket)), server_(server), buffer_(server.limits.header_bytes + 1024) {}

  void start() { read_request(); }
  // Waiting for a request: the one to go when the connections are all taken.
  [[nodiscard]] bool idle() const { return phase_ == Phase::reading; }
  [[nodiscard]] bool closed() const { return phase_ == Phase::closed; }

  // A second call returns at once, so told_one() runs at most once per session; shutdown errors
  // are ignored, as the peer may be gone.
  void close() {
    if (phase_ == Phase::closed) {
      return;
    }
    // Read before phase_ changes: a session closed with its end event queued but not yet written
    // still counts as told, so the count in finish() reaches zero.
    const bool telling = last_ && !told_;
    phase_ = Phase::closed;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
    if (telling) {
      told_ = true;
      server_.told_one();
    }
  }

  // An event for an /events client; a client still taking the last one
  // gets only the newest when it is done.
  void push(const Frame& frame, bool last) {
    // Once the end event is queued nothing more is taken, so no status can overtake it.
    if (phase_ != Phase::streaming || last_) {
      return;
    }
    last_ = last;
    // While a write is out only the newest frame waits: with A being written and B then C pushed,
    // C replaces B and B is never sent.
    if (writing_) {
      pending_ = frame;
      return;
    }
    write_event(frame);
  }

 private:
  enum class Phase { reading, answering, streaming, closed };

  void read_request() {
    phase_ = Phase::reading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.header_bytes));
    // The whole head within the time, however slowly it trickles in.
    stream_.expires_after(server_.limits.request);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (phase_ == Phase::closed) {
      return;
    }
    // End of stream, or an error outside Beast's HTTP category such as a timeout or a reset,
    // leaves nobody to answer; HTTP parse errors fall through to an answer below.
    if (ec == http::error::end_of_stream ||
        (ec && ec.category() != http::make_error_code(http::error::end_of_stream).category())) {
      close();  // gone, timed out or cut off: nobody to answer
      return;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      answer(http::status::request_header_fields_too_large, "request head too large\n", 11, false, true);
      return;
    }
    if (ec == http::error::body_limit) {
      answer(http::status::payload_too_large, "a request here carries no body\n", 11, false, true);
      return;
    }
    if (ec) {
      answer(http::status::bad_request, "bad request\n", 11, false, true);
      return;
    }
    const auto& request = parser_->get();
    const unsigned version = request.version();
    const bool head = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head) {
      answer(http::status::method_not_allowed, "only GET and HEAD\n", version, false, true, "GET, HEAD");
      return;
    }
    // The head is read but the parser is not done, so a body follows; it is refused and the
    // connection closed rather than read.
    if (!parser_->is_done()) {
      answer(http::status::payload_too_large, "a request here carries no body\n", version, head, true);
      return;
    }
    std::string_view path(request.target().data(), request.target().size());
    path = path.substr(0, path.find('?'));
    const bool close_after = !request.keep_alive();
    Content& content = *server_.content;
    if (path == "/") {
      answer(http::status::ok, std::string(dashboard()), version, head, close_after, {},
             "text/html; charset=utf-8");
    } else if (path == "/api/status") {
      answer(http::status::ok, content.status(), version, head, close_after, {}, "application/json");
    } else if (path == "/api/records") {
      answer(http::status::ok, content.records(), version, head, close_after, {}, "application/json");
    } else if (path == "/metrics") {
      answer(http::status::ok, content.metrics(), version, head, close_after, {},
             "text/plain; version=0.0.4; charset=utf-8");
    } else if (path == "/labels") {
      answer(http::status::ok, content.labels(), version, head, close_after, {}, "text/html; charset=utf-8");
    } else if (path == "/events") {
      // HEAD of /events gets the stream's head with no body and a close, as no events will follow.
      if (head) {
        answer(http::status::ok, {}, version, true, true, {}, "text/event-stream");
      } else {
        open_stream(version);
      }
    } else {
      answer(http::status::not_found, "not found\n", version, head, close_after);
    }
  }

  void answer(http::status status, std::string body, unsigned version, bool head, bool close_after,
              std::string_view allow = {}, std::string_view type = "text/plain; charset=utf-8") {
    phase_ = Phase::answering;
    auto response = std::make_shared<http::response<http::string_body>>(status, version);
    response->set(http::field::server, "stbstation");
    response->set(http::field::content_type, beast::string_view(type.data(), type.size()));
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    if (!allow.empty()) {
      response->set(http::field::allow, beast::string_view(allow.data(), allow.size()));
    }
    response->keep_alive(!close_after);
    // HEAD: the length a GET would get, and no body.
    response->content_length(body.size());
    if (!head) {
      response->body() = std::move(body);
    }
    stream_.expires_after(server_.limits.write);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response, close_after](beast::error_code ec, std::size_t) {
                        // A failed write or an answer marked close ends the connection; otherwise
                        // the same connection waits for its next request.
                        if (ec || close_after) {
                          self->close();
                          return;
                        }
                        self->read_request();
                      });
  }

  // The head goes out without a length and with keep-alive off, so the body runs until the close.
  // writing_ stays non-null meanwhile, so a push in that time would only become pending.
  void open_stream(unsigned version) {
    phase_ = Phase::streaming;
    struct Head {
      http::response<http::empty_body> response;
      http::response_serializer<http::empty_body> serializer{response};
    };
    // The response and its serializer live in one shared object, kept by the handler until the
    // head is written.
    auto head = std::make_shared<Head>();
    head->response.version(version);
    head->response.result(http::status::ok);
    head->response.set(http::field::server, "stbstation");
    head->response.set(http::field::content_type, "text/event-stream");
    head->response.set(http::field::cache_control, "no-store");
    head->response.set("X-Content-Type-Options", "nosniff");
    // The events run until the station ends; the close marks their end.
    head->response.keep_alive(false);
    writing_ = std::make_shared<const std::string>();
    stream_.expires_after(server_.limits.write);
    http::async_write_header(stream_, head->serializer,
                             [self = shared_from_this(), head](beast::error_code ec, std::size_t) {
                               self->writing_.reset();
                               if (ec) {
                                 self->close();
                                 return;
                               }
                               // Subscribing only once the head is out: subscribe() sends the
                               // current status at once, or the end event if the run has ended.
                               self->server_.subscribe(self);
                               self->next_event();
                             });
  }

  void write_event(const Frame& frame) {
    writing_ = frame;
    stream_.expires_after(server_.limits.write);
    asio::async_write(stream_, asio::buffer(*frame), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_.reset();
      if (ec) {
        self->close();
        return;
      }
      self->next_event();
    });
  }

  // Called after each write: a held frame goes next; with none held and the end event written, the
  // connection closes.
  void next_event() {
    if (phase_ != Phase::streaming) {
      return;
    }
    if (pending_) {
      Frame next = std::move(pending_);
      pending_.reset();
      write_event(next);
    } else if (last_) {
      close();
    }
  }

  beast::tcp_stream stream_;
  Server::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  Phase phase_ = Phase::reading;
  Frame writing_;
  Frame pending_;
  bool last_ = false;  // the end event is queued: close once it is out
  bool told_ = false;
};

}  // namespace

void Server::Impl::accept() {
  // operation_aborted means the acceptor was closed or cancelled, and the loop stops; other errors
  // wait 100 ms before the next accept.
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) {
      return;
    }
    if (ec) {
      // Out of descriptors, say: try again in a moment, not in a loop.
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](beast::error_code e) {
        if (!e) {
          accept();
        }
      });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void Server::Impl::admit(tcp::socket socket) {
  // One pass drops dead and closed entries, counts the live ones and finds the oldest idle one.
  // With a limit of 2 and both streaming, a new socket is closed at once; with one reading, that
  // one goes instead.
  std::size_t live = 0;
  std::shared_ptr<Session> oldest_idle;
  for (auto it = sessions.begin(); it != sessions.end();) {
    const std::shared_ptr<Session> s = it->lock();
    if (!s || s->closed()) {
      it = sessions.erase(it);
      continue;
    }
    ++live;
    if (!oldest_idle && s->idle()) {
      oldest_idle = s;
    }
    ++it;
  }
  if (live >= limits.connections) {
    // All taken: the client that has waited longest without asking goes,
    // so idle connections cannot lock everybody out.
    if (!oldest_idle) {
      beast::error_code ec;
      socket.close(ec);
      return;
    }
    oldest_idle->close();
  }
  auto session = std::make_shared<Session>(std::move(socket), *this);
  sessions.push_back(session);
  session->start();
}

void Server::Impl::tick() {
  // Fires every limits.events; after the end it rearms but sends nothing, and stops when a wait
  // reports an error.
  ticker.expires_after(limits.events);
  ticker.async_wait([this](beast::error_code ec) {
    if (ec) {
      return;
    }
    if (!ended) {
      broadcast(nullptr);
    }
    tick();
  });
}

// The status to every /events client when it changed; to `also` in any case.
void Server::Impl::broadcast(const std::shared_ptr<Session>& also) {
  // Closed clients are dropped first; with none left, the status is not even built.
  std::erase_if(streams, [](const std::shared_ptr<Session>& s) { return s->closed(); });
  if (streams.empty()) {
    return;
  }
  std::string json = content->status();
  // !frame covers the first call, when last_status is still empty and could equal the new status.
  if (json != last_status || !frame) {
    last_status = std::move(json);
    frame = status_event(last_status, false);
    for (const auto& s : streams) {
      s->push(frame, false);
    }
  } else if (also) {
    also->push(frame, false);
  }
}

void Server::Impl::subscribe(const std::shared_ptr<Session>& session) {
  if (ended) {
    session->push(end_frame, true);
    return;
  }
  streams.push_back(session);
  broadcast(session);
}

void Server::Impl::finish(std::shared_ptr<std::promise<void>> done) {
  // Runs on the server's thread. to_tell counts each open stream plus one that this call's own
  // told_one() releases, so the promise is set even with no streams: with 2 streams, 3, then 2
  // here, then 1 and 0 as each closes.
  ended = true;
  all_told = std::move(done);
  end_frame = status_event(content->status(), true);
  std::vector<std::shared_ptr<Session>> live;
  for (const auto& s : streams) {
    if (!s->closed()) {
      live.push_back(s);
    }
  }
  streams.clear();
  to_tell = live.size() + 1;
  for (const auto& s : live) {
    s->push(end_frame, true);
  }
  told_one();
}

void Server::Impl::told_one() {
  if (to_tell > 0 && --to_tell == 0 && all_told) {
    all_told->set_value();
    all_told.reset();
  }
}

std::unique_ptr<Server> Server::bind(const HostPort& where, const Limits& limits, std::string& error) {
  auto impl = std::make_unique<Impl>(limits);
  beast::error_code ec;
  // "localhost" is this machine; any other name is looked up.
  const std::string host = where.host == "localhost" ? "127.0.0.1" : where.host;
  auto address = asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(impl->io);
    const auto found = resolver.resolve(host, std::to_string(where.port), ec);
    if (ec || found.empty()) {
      error = ec ? ec.message() : "no address";
      return nullptr;
    }
    address = found.begin()->endpoint().address();
  }
  const tcp::endpoint endpoint(address, where.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // The socket option goes on between open and bind, as it must precede bind to take effect; its
  // failure is reported as operation_not_supported.
  if (!ec && !prepare_listener(static_cast<std::uintptr_t>(impl->acceptor.native_handle()))) {
    ec = asio::error::operation_not_supported;
  }
  if (!ec) {
    impl->acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    error = ec.message();
    return nullptr;
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_->thread.joinable()) {
    impl_->io.stop();
    impl_->thread.join();
  }
}

std::string Server::url() const {
  beast::error_code ec;
  const tcp::endpoint at = impl_->acceptor.local_endpoint(ec);
  const std::string address = at.address().to_string();
  const std::string host = at.address().is_v6() ? "[" + address + "]" : address;
  return "http://" + host + ":" + std::to_string(at.port()) + "/";
}

void Server::run(Content& content) {
  // The first accept and tick are queued before the thread starts, so io.run() has work and does
  // not return at once.
  impl_->content = &content;
  impl_->accept();
  impl_->tick();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

void Server::end() {
  // Without run() there is nothing to end. Otherwise the caller waits at most one second for every
  // stream to get its end event; the io_context runs on until the destructor stops it.
  if (!impl_->thread.joinable()) {
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> told = done->get_future();
  asio::post(impl_->io, [impl = impl_.get(), done] { impl->finish(done); });
  told.wait_for(std::chrono::seconds(1));
}

}  // namespace stb::web
