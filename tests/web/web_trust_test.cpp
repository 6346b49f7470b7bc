// stbstation's web server among hostile neighbours: requests for another
// name or with an unclear length are refused and closed; every answer
// carries the fields that keep other origins out; streams, however many and
// however slow, never lock out a scrape or a new dashboard, never make the
// kernel hold much for them, and never get more than four pictures a
// second. The boxes download byte-exact meanwhile.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/box.h"
#include "sim/image_builder.h"
#include "tests/web/http_client.h"
#include "tests/support/e2e.h"

namespace stb::web {
namespace {

using namespace std::chrono_literals;
using http_test::Connection;

// The kernel's memory for TCP buffers, in bytes (/proc/net/sockstat's
// "mem", in pages).
long tcp_memory() {
  // On Linux the TCP line reads like "TCP: inuse N orphan N tw N alloc N mem N"; the number after
  // " mem " counts pages.
  std::ifstream in("/proc/net/sockstat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TCP:", 0) == 0) {
      const std::size_t at = line.find(" mem ");
      if (at != std::string::npos) {
        // stol stops at the end of the digits; the page count times the page size gives bytes,
        // e.g. 300 pages × 4096 = 1,228,800.
        return std::stol(line.substr(at + 5)) * ::sysconf(_SC_PAGESIZE);
      }
    }
  }
  // -1 when the file or its TCP memory field cannot be read; the test that uses this asserts on
  // it.
  return -1;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Each search resumes after the end of the previous match, so matches never overlap: "aaaa"
  // holds "aa" twice, not three times.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// One station with two simulated boxes, serving HTTP on a loopback port the kernel picks; each
// test talks to port_ and may stop the station itself.
class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two records of the largest payload and a small one, so each box's download carries a good
    // amount of data.
    const std::size_t sizes[] = {sim::max_payload, sim::max_payload, 4000};
    image_ = sim::numbered_image(3, sizes);
    const std::string fw = dir_.at("fw.dnl");
    ASSERT_TRUE(sim::write_file(fw, sim::image_bytes(image_)));
    sim::Settings settings;
    // 40 s of burn per box keeps the station running through the slow streaming tests.
    settings.burn_ms = 40'000;  // the station lives on for the slow cases
    // The Linux binary is run directly here; the box paths are appended after the firmware file.
    std::vector<std::string> args = {STBSTATION_PATH, "--http", "127.0.0.1:0", fw};
    // Each box is opened and started before the station is launched, and its pty path becomes a
    // port argument.
    for (int i = 0; i < 2; ++i) {
      boxes_.push_back(std::make_unique<sim::Box>(settings));
      ASSERT_TRUE(boxes_.back()->open_pty());
      boxes_.back()->start();
      args.push_back(boxes_.back()->path());
    }
    ASSERT_TRUE(station_.start(args));
    const std::string line = station_.read_line(10s);
    const std::string prefix = "stbstation: dashboard and metrics on http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // Same parse as the host test: the digits after the prefix are the chosen port.
    port_ = std::stoi(line.substr(prefix.size()));
  }

  void TearDown() override {
    station_.stop();
    // The boxes are stopped even when a test never waited for their downloads.
    for (auto& box : boxes_) {
      box->stop();
    }
  }

  // The downloads went on untouched: the station ends well, the wire exact.
  void downloads_exact() {
    for (auto& box : boxes_) {
      // Waits up to 6000 × 10 ms = 60 s per box for its download to finish, then compares the
      // bytes it received with the healthy wire.
      for (int i = 0; i < 6000 && !box->finished(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      box->stop();
      EXPECT_EQ(box->wait().bytes(), e2e::healthy_wire(image_)) << "byte-exact downloads meanwhile";
    }
  }

  // A request on a connection of its own, the answer read to the close.
  http_test::Response ask(const std::string& raw, bool& closed, const char* from = nullptr) {
    // `from` is the local address the connection binds to, letting tests speak from distinct
    // loopback addresses; nullptr keeps the default.
    Connection c(port_, from);
    EXPECT_TRUE(c.ok());
    c.send(raw);
    // Reads until the server closes or 10 s pass; `closed` tells which of the two happened.
    const std::string got = c.read_until_closed(10s, closed);
    return http_test::parse_response(got);
  }

  harness::TempDir dir_{"stbstation-trust"};
  sim::Image image_;
  std::vector<std::unique_ptr<sim::Box>> boxes_;
  harness::Process station_;
  int port_ = 0;
};

TEST_F(Trust, ForeignNamesAndUnclearLengthsAreRefusedAndEveryAnswerKeepsOtherOriginsOut) {
  struct Case {
    const char* what;
    std::string send;
    std::string status_line;  // how the answer starts
    bool closed;              // the connection closed after it
  };
  // A Host naming the loopback address with the station's port, which the server accepts.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // The version argument lets the same request be sent over HTTP/1.0.
  const auto get = [&](const std::string& path, const std::string& more = "", const char* version = "1.1") {
    return "GET " + path + " HTTP/" + version + "\r\n" + host + more + "\r\n";
  };
  // Well-formed requests are answered and the connection stays open. A foreign Host gets 421 and a
  // close, even with the right port. A missing Host is 400 on HTTP/1.1, but over HTTP/1.0 it is
  // answered as this machine. Every Transfer-Encoding tried, on any method or version and with or
  // without a Content-Length, gets 400 and a close.
  const Case cases[] = {
      {"the page", get("/"), "HTTP/1.1 200 OK", false},
      {"the status", get("/api/status"), "HTTP/1.1 200 OK", false},
      {"the records", get("/api/records"), "HTTP/1.1 200 OK", false},
      {"the metrics", get("/metrics"), "HTTP/1.1 200 OK", false},
      {"a path that is not there", get("/nothing"), "HTTP/1.1 404 Not Found", false},
      {"HEAD of the page", "HEAD / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK", false},
      {"PUT", "PUT / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
      {"a foreign name", "GET /api/records HTTP/1.1\r\nHost: attacker.example\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request", true},
      {"a foreign name with our port",
       "GET /api/records HTTP/1.1\r\nHost: rebind.example:" + std::to_string(port_) + "\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request", true},
      {"no Host", "GET /api/records HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"a foreign name over HTTP/1.0", "GET / HTTP/1.0\r\nHost: attacker.example\r\n\r\n",
       "HTTP/1.0 421 Misdirected Request", true},
      {"no Host over HTTP/1.0: this machine", "GET /api/status HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", true},
      {"chunked on a GET", get("/", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"xchunked", get("/", "Transfer-Encoding: xchunked\r\n"), "HTTP/1.1 400 Bad Request", true},
      {"gzip", get("/", "Transfer-Encoding: gzip\r\n"), "HTTP/1.1 400 Bad Request", true},
      {"identity", get("/", "Transfer-Encoding: identity\r\n"), "HTTP/1.1 400 Bad Request", true},
      {"chunked, gzip", get("/", "Transfer-Encoding: chunked, gzip\r\n"), "HTTP/1.1 400 Bad Request", true},
      {"two fields", get("/", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       "HTTP/1.1 400 Bad Request", true},
      {"with a Content-Length", get("/", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"on a POST", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request",
       true},
      {"over HTTP/1.0", get("/", "Transfer-Encoding: xchunked\r\n", "1.0"), "HTTP/1.0 400 Bad Request", true},
      {"a request smuggled behind it", get("/", "Transfer-Encoding: xchunked\r\n") + get("/api/records"),
       "HTTP/1.1 400 Bad Request", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn(port_);
    ASSERT_TRUE(conn.ok());
    conn.send(c.send);
    bool closed = false;
    // Kept open ones are read until the answer is whole, then left.
    const std::string raw = conn.read_until_closed(c.closed ? 10s : 1500ms, closed);
    // The status line plus its CRLF must open the raw answer.
    EXPECT_EQ(raw.rfind(c.status_line + "\r\n", 0), 0u) << raw.substr(0, 200);
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(count(raw, "HTTP/1."), 1u) << "one answer, nothing read as a next request";
    const http_test::Response r = http_test::parse_response(raw);
    // The same four protective headers come with every answer, errors included.
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
              "img-src data:; frame-ancestors 'none'");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
  // The stream's head too.
  Connection events(port_);
  events.send(get("/events"));
  const std::string head = events.read_until("\r\n\r\n", 10s);
  EXPECT_NE(head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("frame-ancestors 'none'"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos) << head;
  // A bind to loopback is no exposure: the page shows no warning.
  bool closed = false;
  const http_test::Response page = ask(get("/"), closed);
  // On a loopback bind the exposure warning is in the page but carries the hidden attribute.
  EXPECT_NE(page.body.find(R"(id="exposed" hidden)"), std::string::npos);

  station_.stop();
}

// Drains every connection it is given, as a live dashboard would.
class Readers {
 public:
  // Called from the test's thread while run works on its own; fresh_ is the hand-over, guarded by
  // mutex_.
  void add(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex_);
    fresh_.push_back(std::move(c));
  }
  // run checks the stop token on each pass, about every 50–60 ms, so the join returns soon after
  // the stop is requested.
  ~Readers() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  // The connections moved into `all` live until run returns, so every stream added stays open
  // until the Readers is destroyed.
  void run(const std::stop_token& stop) {
    std::vector<std::unique_ptr<Connection>> all;
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(mutex_);
        for (auto& c : fresh_) {
          all.push_back(std::move(c));
        }
        fresh_.clear();
      }
      std::vector<pollfd> fds;
      for (const auto& c : all) {
        fds.push_back({c->fd(), POLLIN, 0});
      }
      // With nothing to poll or nothing readable within 50 ms, it sleeps briefly and loops to pick
      // up new connections and check for a stop.
      if (fds.empty() || ::poll(fds.data(), fds.size(), 50) <= 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      char buffer[65536];
      for (const pollfd& p : fds) {
        if (p.revents != 0) {
          // Each readable socket is drained by up to 64 KiB per pass without blocking; the data is
          // thrown away.
          [[maybe_unused]] const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        }
      }
    }
  }
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> fresh_;
  // Declared last, so mutex_ and fresh_ are built before the thread starts calling run.
  std::jthread thread_{[this](const std::stop_token& stop) { run(stop); }};
};

TEST_F(Trust, StreamsThatReadOrNotNeverLockOutAScrapeOrANewDashboard) {
  // The kernel's count of TCP memory, in pages; an idle machine may hold
  // none at all.
  const long before = tcp_memory();
  // A negative value means the count could not be read at all, and the memory bound below would
  // mean nothing.
  ASSERT_GE(before, 0) << "/proc/net/sockstat has no TCP memory count";
  const std::string events = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Readers readers;
  // Even-numbered streams are never read, and their client side asks for a 4096-byte receive
  // buffer.
  std::vector<std::unique_ptr<Connection>> stuck;  // never read, with a small receive buffer
  long peak = 0;
  int scrapes = 0;
  int dashboards = 0;
  int seconds = 0;
  // Twenty-five client addresses, sixteen streams each, half of them
  // reading, opened over ten seconds; a scrape and a new dashboard every
  // second throughout.
  for (int second = 0; second < 14; ++second) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40 && second < 10; ++i) {
      const int n = second * 40 + i;
      const std::string from = "127.0.0." + std::to_string(10 + n % 25);
      auto c = std::make_unique<Connection>(port_, from.c_str(), n % 2 == 0 ? 4096 : 0);
      ASSERT_TRUE(c->ok()) << from;
      c->send(events);
      if (n % 2 == 0) {
        stuck.push_back(std::move(c));
      } else {
        readers.add(std::move(c));
      }
    }
    SCOPED_TRACE("second " + std::to_string(second));
    bool closed = false;
    // The scrape and the page come from addresses that none of the streams use.
    const http_test::Response scrape =
        ask("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", closed, "127.0.0.2");
    EXPECT_EQ(scrape.status, 200);
    scrapes += scrape.status == 200 && scrape.body.find("stbstation_build_info") != std::string::npos;
    const http_test::Response page =
        ask("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", closed, "127.0.0.3");
    // A new dashboard: its first event must arrive within 5 s and be a status event carrying a
    // JSON object.
    Connection dashboard(port_, "127.0.0.3");
    dashboard.send(events);
    // An event ends with a blank line, hence "\n\n".
    const std::string first = dashboard.read_until("\n\n", 5s);
    const bool live = first.find("event: status\ndata: {") != std::string::npos;
    EXPECT_TRUE(live) << first.substr(0, 300);
    dashboards += page.status == 200 && live;
    // The peak is the growth over the count taken before the streams opened.
    peak = std::max(peak, tcp_memory() - before);
    ++seconds;
    // sleep_until keeps each pass to one second from its start; a pass that ran long starts the
    // next at once.
    std::this_thread::sleep_until(start + 1s);
  }
  // Every pass's scrape and dashboard must have worked, not just most of them.
  EXPECT_EQ(scrapes, seconds);
  EXPECT_EQ(dashboards, seconds);
  // At most 64 streams live; one that does not read holds its socket's
  // capped send buffer (64 KiB asked, which Linux doubles) and fills its
  // client's 4 KiB receive buffer, so 64 of them hold 64 x (128 + 8) KiB
  // = 8.5 MiB. Stated bound, with room for the rest of this machine: 16 MiB.
  std::printf("[ measured ] peak TCP memory over the start: %.1f MiB\n", static_cast<double>(peak) / (1 << 20));
  // 16L << 20 is 16 MiB.
  EXPECT_LT(peak, 16L << 20);
  downloads_exact();
}

TEST_F(Trust, NewConnectionsDoNotSpeedUpAnOpenDashboard) {
  Connection dashboard(port_, "127.0.0.4");
  ASSERT_TRUE(dashboard.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The first status event shows the stream is live before the churn starts.
  ASSERT_NE(dashboard.read_until("\n\n", 5s).find("event: status"), std::string::npos);
  std::atomic<int> opened{0};
  std::jthread churn([&](const std::stop_token& stop) {
    // Twenty new subscribers a second, each from an address of its own.
    for (int i = 0; !stop.stop_requested(); ++i) {
      const std::string from = "127.0.1." + std::to_string(1 + i % 200);
      Connection c(port_, from.c_str());
      c.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      // Each subscriber waits up to 2 s for its first event, then closes as its Connection leaves
      // scope.
      c.read_until("\n\n", 2s);
      ++opened;
      std::this_thread::sleep_for(50ms);
    }
  });
  bool closed = false;
  const auto start = std::chrono::steady_clock::now();
  // No close is expected, so this returns after 5 s with everything the dashboard got meanwhile.
  const std::string got = dashboard.read_until_closed(5s, closed);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  churn.request_stop();
  churn.join();
  const std::size_t events = count(got, "event: status\n");
  std::printf("[ measured ] %zu events in %.1f s while %d subscribers came\n", events, took, opened.load());
  EXPECT_FALSE(closed);
  // Each round sleeps 50 ms, so 5 s allow at most about 100 rounds; 40 or more shows the churn
  // really ran.
  EXPECT_GE(opened.load(), 40) << "the churn ran";
  // One event is allowed on top of four a second: e.g. over 5.0 s, at most 21.
  EXPECT_LE(static_cast<double>(events), 4 * took + 1) << "four a second at most";
  EXPECT_GE(events, 5u) << "and live meanwhile";
  station_.stop();
}

}  // namespace
}  // namespace stb::web

namespace stb::web {
namespace {

// A bind to all addresses with one name added by --http-host. --continuous keeps the station
// running, and the port is a path never created, so no download takes place.
TEST(Exposed, ABindBeyondLoopbackWarnsAndAnswersTheMachinesNamesAndTheAddedOnes) {
  const harness::TempDir dir("stbstation-exposed");
  const std::size_t sizes[] = {256, 5, 1000};
  const std::string fw = dir.at("fw.dnl");
  ASSERT_TRUE(sim::write_file(fw, sim::image_bytes(sim::numbered_image(3, sizes))));
  harness::Process p;
  ASSERT_TRUE(p.start({STBSTATION_PATH, "--continuous", "--http", "0.0.0.0:0", "--http-host", "St4.Line2.Plant",
                       fw, dir.at("ttyNone")}));
  const std::string line = p.read_line(10s);
  const std::string prefix = "stbstation: dashboard and metrics on http://0.0.0.0:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  const int port = std::stoi(line.substr(prefix.size()));
  // Zeroed and passed one byte short, so the name stays NUL-terminated even if gethostname
  // truncates it.
  char me[256] = {};
  ASSERT_EQ(::gethostname(me, sizeof me - 1), 0);
  struct Case {
    std::string host;
    int status;
  };
  // Accepted: the loopback address, localhost with the port, the machine's own name, and the added
  // name in another letter case. Refused: a foreign name and the wildcard bind address itself.
  const Case cases[] = {
      {"127.0.0.1", 200},      {"localhost:" + std::to_string(port), 200}, {me, 200},
      {"st4.line2.plant", 200}, {"attacker.example", 421},                   {"0.0.0.0", 421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Connection conn(port);
    conn.send("GET / HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    bool closed = false;
    const http_test::Response r = http_test::parse_response(conn.read_until_closed(10s, closed));
    EXPECT_EQ(r.status, c.status);
    // Every page answered on this bind shows the warning, unhidden.
    if (r.status == 200) {
      EXPECT_NE(r.body.find(R"(<span id="exposed" class="exposed" role="alert">served to the network without TLS or passwords</span>)"),
                std::string::npos)
          << "the header says it out loud";
    }
  }
  // SIGINT ends the continuous run; the warning is then looked for in everything written to
  // stderr.
  p.send_signal(SIGINT);
  const harness::RunResult result = p.finish_within(20s);
  EXPECT_NE(result.err.find("stbstation: warning: http://0.0.0.0:" + std::to_string(port) +
                            "/ is served to the network without TLS or passwords; use --web-config on a network "
                            "that is not closed\n"),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace stb::web
