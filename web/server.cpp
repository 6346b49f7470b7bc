// The listener and the streams: who gets in when the connections are all
// taken, how many /events clients there may be, and which picture each of
// them gets when. What each request is answered is route()'s; reading and
// writing is the session's (web/session.h).

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>

#include "web/dashboard_page.h"  // generated from web/dashboard.html
#include "web/session.h"

namespace stb::web {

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

namespace {

std::string dashboard(bool exposed) {
  std::string page(reinterpret_cast<const char*>(dashboard_bytes), sizeof dashboard_bytes - 1);
  if (exposed) {
    // The page hides its warning unless the server shows it.
    const std::string hidden = R"(id="exposed" hidden)";
    const std::size_t at = page.find(hidden);
    if (at != std::string::npos) {
      page.replace(at, hidden.size(), R"(id="exposed")");
    }
  }
  return page;
}

// The names a request may give: the loopback ones always; for a wider
// bind, the bound address, the machine's names and addresses too; and
// those the command line adds.
std::vector<std::string> served_names(const asio::ip::address& bound, const std::vector<std::string>& hosts,
                                      asio::io_context& io) {
  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  if (!bound.is_loopback()) {
    if (!bound.is_unspecified()) {
      names.push_back(bound.to_string());
    }
    beast::error_code ec;
    const std::string me = asio::ip::host_name(ec);
    if (!ec && !me.empty()) {
      names.push_back(me);
      tcp::resolver resolver(io);
      const auto found = resolver.resolve(me, "", tcp::resolver::canonical_name, ec);
      for (const auto& entry : found) {
        names.push_back(entry.host_name());
        names.push_back(entry.endpoint().address().to_string());
      }
    }
    if (bound.is_unspecified()) {
      for (std::string& address : machine_addresses()) {
        names.push_back(std::move(address));
      }
    }
  }
  names.insert(names.end(), hosts.begin(), hosts.end());
  return names;
}

}  // namespace

void Server::Impl::accept() {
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
  std::size_t live = 0;
  std::shared_ptr<Link> oldest_idle;
  std::shared_ptr<Link> oldest_busy;
  for (auto it = links.begin(); it != links.end();) {
    const std::shared_ptr<Link> l = it->lock();
    if (!l || l->closed()) {
      it = links.erase(it);
      continue;
    }
    ++live;
    if (!oldest_idle && l->idle()) {
      oldest_idle = l;
    }
    if (!oldest_busy && !l->idle() && !l->streaming()) {
      oldest_busy = l;
    }
    ++it;
  }
  if (live >= limits.connections) {
    // All taken: a client is never turned away. The one that has waited
    // longest without asking goes first, then the oldest stream (a
    // dashboard reconnects), and only then the oldest answer under way.
    std::shared_ptr<Link> victim = oldest_idle;
    if (!victim) {
      std::erase_if(streams, [](const std::shared_ptr<Link>& s) { return s->closed(); });
      victim = streams.empty() ? oldest_busy : streams.front();
    }
    if (victim) {
      victim->close();
    }
  }
  beast::error_code ec;
  // A small send buffer: a client that does not read holds little of the
  // kernel's memory; the newest picture waits here, never a queue there.
  socket.set_option(asio::socket_base::send_buffer_size(limits.send_buffer), ec);
  socket.set_option(tcp::no_delay(true), ec);
  const asio::ip::address peer = socket.remote_endpoint(ec).address();
  if (ec) {
    return;  // gone already
  }
  look_at_config();
  std::shared_ptr<Link> link;
  if (security && uses_tls(*security)) {
    start_tls_session(std::move(socket), *this, *security);
    return;
  }
  link = std::make_shared<Session<beast::tcp_stream>>(*this, security, std::move(socket));
  link->peer = peer;
  links.push_back(link);
  link->start();
}

void Server::Impl::look_at_config() {
  if (!config) {
    return;
  }
  // At most once a second, however many clients come.
  const auto now = Steady::now();
  if (now - config_looked < std::chrono::seconds(1)) {
    return;
  }
  config_looked = now;
  const std::string error = config->refresh();
  if (!error.empty()) {
    std::fprintf(stderr, "stbstation: %s; the web settings in force stay\n", error.c_str());
  }
  security = config->active();
}

void Server::Impl::tick() {
  ticker.expires_after(limits.events);
  ticker.async_wait([this](beast::error_code ec) {
    if (ec) {
      return;
    }
    std::erase_if(streams, [](const std::shared_ptr<Link>& s) { return s->closed(); });
    if (!ended && !streams.empty()) {
      std::string json = content->status();
      if (json != last_status || !frame) {
        last_status = std::move(json);
        frame = status_event(last_status, false);
      }
      const auto now = Steady::now();
      for (const auto& s : streams) {
        s->offer(frame, now);
      }
    }
    tick();
  });
}

// A new stream gets the current picture, alone: the others get it at their
// own next tick, at their own pace.
void Server::Impl::subscribe(const std::shared_ptr<Link>& link) {
  if (ended) {
    link->finish(end_frame);
    return;
  }
  std::erase_if(streams, [](const std::shared_ptr<Link>& s) { return s->closed(); });
  const auto same = [&](const std::shared_ptr<Link>& s) { return s->peer == link->peer; };
  if (static_cast<std::size_t>(std::count_if(streams.begin(), streams.end(), same)) >= limits.streams_per_address) {
    (*std::find_if(streams.begin(), streams.end(), same))->close();
    std::erase_if(streams, [](const std::shared_ptr<Link>& s) { return s->closed(); });
  }
  if (streams.size() >= limits.streams) {
    streams.front()->close();
    streams.pop_front();
  }
  streams.push_back(link);
  std::string json = content->status();
  if (json != last_status || !frame) {
    last_status = std::move(json);
    frame = status_event(last_status, false);
  }
  link->offer(frame, Steady::now());
}

void Server::Impl::finish(std::shared_ptr<std::promise<void>> done) {
  ended = true;
  all_told = std::move(done);
  end_frame = status_event(content->status(), true);
  std::vector<std::shared_ptr<Link>> live;
  for (const auto& s : streams) {
    if (!s->closed()) {
      live.push_back(s);
    }
  }
  streams.clear();
  to_tell = live.size() + 1;
  for (const auto& s : live) {
    s->finish(end_frame);
  }
  told_one();
}

void Server::Impl::told_one() {
  if (to_tell > 0 && --to_tell == 0 && all_told) {
    all_told->set_value();
    all_told.reset();
  }
}

std::chrono::milliseconds Server::Impl::refused(const asio::ip::address& from, bool counted) {
  if (!counted) {
    return std::chrono::milliseconds(0);  // no login tried yet: the browser asks for one
  }
  ++auth_failures;
  const auto now = Steady::now();
  if (failures.size() > 4096) {
    // Forget the quiet ones rather than grow without bound.
    std::erase_if(failures, [&](const auto& f) { return now - f.second.last > std::chrono::minutes(10); });
  }
  Failures& f = failures[from];
  if (now - f.last > std::chrono::minutes(10)) {
    f.count = 0;
  }
  f.last = now;
  f.count = std::min(f.count + 1, 6u);
  // 100 ms after the first miss, doubling to 3.2 s.
  return std::chrono::milliseconds(50) * (1u << f.count);
}

void Server::Impl::logged_in(const asio::ip::address& from) { failures.erase(from); }

std::unique_ptr<Server> Server::bind(const HostPort& where, const std::vector<std::string>& hosts,
                                     const Limits& limits, std::string& error) {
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
  std::vector<std::string> names = served_names(address, hosts, impl->io);
  if (where.host != "localhost" && !address.is_loopback() && !address.is_unspecified()) {
    names.push_back(where.host);  // the name it was bound by
  }
  impl->names.emplace(names);
  impl->exposed = !address.is_loopback();
  impl->page = dashboard(impl->exposed);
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
  const bool tls = impl_->security && uses_tls(*impl_->security);
  return (tls ? "https://" : "http://") + host + ":" + std::to_string(at.port()) + "/";
}

bool Server::exposed() const { return impl_->exposed; }

void Server::secure(std::shared_ptr<WebConfig> config) {
  impl_->security = config->active();
  impl_->config = std::move(config);
  impl_->config_looked = Steady::now();
  // With TLS or logins the page does not warn.
  impl_->page = dashboard(impl_->exposed && !uses_tls(*impl_->security) && !asks_login(*impl_->security));
}

std::uint64_t Server::auth_failures() const { return impl_->auth_failures.load(); }

void Server::run(Content& content) {
  impl_->content = &content;
  impl_->accept();
  impl_->tick();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

void Server::end() {
  if (!impl_->thread.joinable()) {
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> told = done->get_future();
  asio::post(impl_->io, [impl = impl_.get(), done] { impl->finish(done); });
  told.wait_for(std::chrono::seconds(1));
}

}  // namespace stb::web
