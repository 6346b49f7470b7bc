// stbstation's web server end to end: the program with --http against
// simulated boxes on pseudo-terminals, asked over real sockets. What it
// answers agrees with the JSON Lines file; hostile clients get the right
// status or a closed connection while the downloads stay byte-exact.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim/box.h"
#include "sim/image_builder.h"
#include "station/sha256.h"
#include "tests/web/http_client.h"
#include "tests/support/e2e.h"

namespace stb::web {
namespace {

using nlohmann::json;
using sim::Bytes;
using namespace std::chrono_literals;
using http_test::Connection;
using http_test::request;

// Three records of 256, 5 and 1000 bytes, so each download is short.
sim::Image three_records() {
  const std::size_t sizes[] = {256, 5, 1000};
  return sim::numbered_image(3, sizes);
}

// The image's SHA-256 in station::hex text, the form the station prints and compares with
// --expect-sha256.
std::string hex_sha256(const Bytes& bytes) {
  station::DigestText t{};
  return std::string(station::hex(station::sha256(bytes), t));
}

// One JSON value per log line; a line that is not JSON throws from json::parse and fails the test.
std::vector<json> log_lines(const std::string& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(json::parse(line));
  }
  return lines;
}

// Counts the samples of the metrics text by name and labels, as written.
double metric(const std::string& text, const std::string& sample) {
  // The leading newline keeps the sample from matching the tail of a longer name. The value starts
  // after the newline, the name and one space: at + 1 + size + 1.
  const std::size_t at = text.find("\n" + sample + " ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << sample;
    return -1;
  }
  return std::stod(text.substr(at + sample.size() + 2));
}

// Owns the simulated boxes and the station process; TearDown stops every box and then the station,
// so a test that fails early leaves nothing running.
class Web : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& box : boxes_) {
      box->stop();
    }
    if (station_) {
      station_->stop();
    }
  }

  // unique_ptr keeps the returned reference valid as the vector grows; the box is started before
  // the station opens its port.
  sim::Box& add_box(sim::Settings settings = {}) {
    boxes_.push_back(std::make_unique<sim::Box>(std::move(settings)));
    sim::Box& box = *boxes_.back();
    EXPECT_TRUE(box.open_pty()) << box.error();
    box.start();
    return box;
  }

  // The box's transcript without waiting for a conversation.
  static sim::Transcript stopped(sim::Box& box) {
    box.stop();
    return box.wait();
  }

  // Waits up to 500 × 10 ms = 5 s for the box to finish its conversation, then stops it and
  // returns what passed on the wire.
  sim::Transcript transcript(sim::Box& box) {
    for (int i = 0; i < 500 && !box.finished(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    box.stop();
    return box.wait();
  }

  // Starts the station and returns the port it serves on, from its first line.
  int start(std::vector<std::string> args) {
    // Port 0 lets the system choose a free port; the station prints it on its first line, read
    // here as the digits after the prefix. Example: a line ending in :41873/ gives 41873, since
    // stoi stops at the first non-digit.
    args.insert(args.begin(), {STBSTATION_PATH, "--http", "127.0.0.1:0"});
    station_ = std::make_unique<harness::Process>();
    if (!station_->start(args)) {
      ADD_FAILURE() << "stbstation did not start";
      return 0;
    }
    const std::string line = station_->read_line(10s);
    const std::string prefix = "stbstation: dashboard and metrics on http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "first line: " << line;
      return 0;
    }
    return std::stoi(line.substr(prefix.size()));
  }

  // Each call opens its own connection, so it also shows that the station still accepts new
  // clients.
  json status(int port) {
    const http_test::Response r = request(port, "GET", "/api/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    return json::parse(r.body);
  }

  // Polls /api/status until `done` says so, at most 30 s.
  json status_when(int port, const std::function<bool(const json&)>& done) {
    json s;
    // 300 rounds of 100 ms; if done never holds, the last status is returned and the caller's
    // expectations fail on it.
    for (int i = 0; i < 300; ++i) {
      s = status(port);
      if (done(s)) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    return s;
  }

  harness::TempDir dir_{"stbstation-web"};
  std::vector<std::unique_ptr<sim::Box>> boxes_;
  std::unique_ptr<harness::Process> station_;
};

TEST_F(Web, WhatItServesAgreesWithTheRecords) {
  const sim::Image image = three_records();
  const Bytes bytes = sim::image_bytes(image);
  const std::string fw = dir_.at("fw.dnl");
  ASSERT_TRUE(sim::write_file(fw, bytes));
  const std::string log = dir_.at("boxes.jsonl");

  sim::Box& healthy = add_box();
  sim::Settings burn;
  // A fault in the reports phase makes the second box's burn fail.
  burn.faults = {{sim::Phase::reports, sim::any, 1, 1, sim::Reply::send("2ERR3")}};
  add_box(burn);
  sim::Settings slow;
  slow.burn_ms = 6000;  // the station lives on while the others are recorded
  sim::Box& slow_box = add_box(slow);
  // A port path that does not exist yields a port_unavailable record with no box behind it.
  const std::string missing = dir_.at("no-such-port");
  const std::vector<std::string> ports = {healthy.path(), boxes_[1]->path(), slow_box.path(), missing};
  // --expect-sha256 with the image's true hash pins it; the ports follow the image, and the status
  // keeps their order.
  std::vector<std::string> args = {"--log", log, "--station", "line-3", "--operator", "Ann", "--expect-sha256",
                                   hex_sha256(bytes), fw};
  args.insert(args.end(), ports.begin(), ports.end());
  const int port = start(args);
  ASSERT_NE(port, 0);

  // The stream of updates, open from the start.
  Connection events(port);
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(events.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  // Reads up to the first blank line of the event stream; the HTTP head ends in CRLF pairs, which
  // do not contain two bare newlines in a row.
  const std::string first = events.read_until("\n\n", 10s);
  EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Type: text/event-stream\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\n\r\nevent: status\ndata: {"), std::string::npos) << first;

  // Three recorded, the fourth burning for a while yet.
  const json s = status_when(port, [](const json& j) {
    return j["recent"].size() == 3 && j["ports"][2]["state"] == "burning";
  });
  EXPECT_EQ(s["station"], "line-3");
  EXPECT_EQ(s["operator"], "Ann");
  EXPECT_EQ(s["image"]["name"], "fw.dnl");
  EXPECT_EQ(s["image"]["sha256"], hex_sha256(bytes));
  EXPECT_EQ(s["image"]["pinned"], true);
  EXPECT_EQ(s["image"]["size"], bytes.size());
  EXPECT_EQ(s["ended"], false);
  ASSERT_EQ(s["ports"].size(), 4u);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(s["ports"][i]["port"], ports[i]) << "in command-line order";
  }
  EXPECT_EQ(s["ports"][0]["state"], "done");
  EXPECT_EQ(s["ports"][1]["state"], "failed");
  EXPECT_EQ(s["ports"][1]["last"]["outcome"], "burn_failed");
  EXPECT_EQ(s["ports"][1]["last"]["message"], "6-4) flash burning failed");
  EXPECT_EQ(s["ports"][2]["state"], "burning");
  EXPECT_TRUE(s["ports"][2]["seconds_left"].is_null()) << "sent: no time left to show";
  EXPECT_EQ(s["ports"][3]["last"]["outcome"], "port_unavailable");
  // yield is passed over finished records: 1 passed of 3 gives 1/3.
  EXPECT_EQ(s["totals"]["passed"], 1);
  EXPECT_EQ(s["totals"]["failed"], 2);
  EXPECT_EQ(s["totals"]["running"], 1);
  EXPECT_NEAR(s["totals"]["yield"].get<double>(), 1.0 / 3, 1e-9);
  EXPECT_EQ(s["failures"], json::parse(R"({"burn_failed":1,"port_unavailable":1})"));

  // /api/records: the file's records, newest first, the same objects.
  const std::vector<json> file = log_lines(log);
  ASSERT_EQ(file.size(), 3u);
  const json records = json::parse(request(port, "GET", "/api/records").body);
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i], file[2 - i]);
    EXPECT_EQ(s["recent"][i], file[2 - i]);
  }

  const http_test::Response m = request(port, "GET", "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(metric(m.body, R"(stbstation_downloads_total{outcome="ok"})"), 1);
  EXPECT_EQ(metric(m.body, R"(stbstation_downloads_total{outcome="burn_failed"})"), 1);
  EXPECT_EQ(metric(m.body, R"(stbstation_downloads_total{outcome="port_unavailable"})"), 1);
  EXPECT_EQ(metric(m.body, R"(stbstation_ports{state="burning"})"), 1);
  // The bytes sent are the sum of the three records' bytes_sent, compared exactly as doubles.
  EXPECT_EQ(metric(m.body, "stbstation_bytes_sent_total"),
            file[0]["bytes_sent"].get<double>() + file[1]["bytes_sent"].get<double>() +
                file[2]["bytes_sent"].get<double>());
  EXPECT_EQ(metric(m.body, R"(stbstation_image_info{name="fw.dnl",sha256=")" + hex_sha256(bytes) +
                               R"(",pinned="true"})"),
            1);

  // The page itself, and HEAD of it: the same length, no body.
  const http_test::Response page = request(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // HEAD must announce the length of the GET body while sending none.
  const http_test::Response head = request(port, "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(page.body.size()));
  EXPECT_TRUE(head.body.empty());

  // The end: the last status, then "end", then the close.
  bool closed = false;
  // Reads the rest of the stream until the station ends, which waits on the slow box's 6 s burn.
  const std::string rest = events.read_until_closed(30s, closed);
  EXPECT_TRUE(closed);
  const std::size_t end = rest.rfind("event: end\ndata: {}\n\n");
  ASSERT_NE(end, std::string::npos) << rest.substr(rest.size() > 400 ? rest.size() - 400 : 0);
  // The end event "event: end", "data: {}" and the blank line is 21 bytes, so end + 21 equal to
  // the size means nothing followed it.
  EXPECT_EQ(end + 21, rest.size()) << "nothing after the end";
  const std::size_t last = rest.rfind("event: status\ndata: ", end);
  ASSERT_NE(last, std::string::npos);
  // The JSON starts after the 20 bytes of "event: status", a newline and "data: ", and runs to
  // end; the trailing blank line is whitespace json::parse accepts.
  const json final_status = json::parse(rest.substr(last + 20, end - last - 20));
  EXPECT_EQ(final_status["ended"], true);
  // The slow box has finished by now, so 2 passed and none are running.
  EXPECT_EQ(final_status["totals"]["passed"], 2);
  EXPECT_EQ(final_status["totals"]["running"], 0);

  const harness::RunResult result = station_->finish();
  // Exit status 1 here, where records failed; the next test, where all pass, expects 0.
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_EQ(transcript(healthy).bytes(), e2e::healthy_wire(image));
}

// A case of the table: what a client sends, and what it must get: a status,
// or (0) the connection closed without one.
struct Hostile {
  const char* what;
  std::string send;
  std::vector<int> statuses;  // any of these; 0 is a close without an answer
};

TEST_F(Web, HostileClientsGetARefusalAndTheDownloadsStayExact) {
  // Two records of sim::max_payload and one of 4000 bytes, so the downloads overlap the whole
  // table.
  const std::size_t sizes[] = {sim::max_payload, sim::max_payload, 4000};
  const sim::Image image = sim::numbered_image(3, sizes);
  const std::string fw = dir_.at("fw.dnl");
  ASSERT_TRUE(sim::write_file(fw, sim::image_bytes(image)));
  sim::Settings settings;
  settings.opener_delay_ms = 500;
  settings.burn_ms = 20'000;  // the station lives on past the slow cases
  std::vector<std::string> args{fw};
  for (int i = 0; i < 2; ++i) {
    args.push_back(add_box(settings).path());
  }
  const int port = start(args);
  ASSERT_NE(port, 0);

  // Where the server may refuse either with a status or by closing before answering, both are
  // accepted; 0 is what parse_response gives for an empty or unreadable reply.
  const Hostile cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n", {400, 0}},
      {"request line without a version", "GET /\r\n\r\n", {400, 0}},
      {"header over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(20'000, 'a') + "\r\n\r\n", {431, 0}},
      {"many headers over the limit", "GET / HTTP/1.1\r\n" + [] {
         std::string h;
         for (int i = 0; i < 1000; ++i) {
           h += "X-" + std::to_string(i) + ": v\r\n";
         }
         return h;
       }() + "\r\n",
       {431, 0}},
      {"path traversal", "GET /../../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", {404}},
      {"path traversal, encoded", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", {404}},
      {"POST", "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc", {405}},
      {"PUT", "PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", {405}},
      {"DELETE", "DELETE /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", {405}},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", {405}},
      {"TRACE", "TRACE / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", {405}},
      {"absurd Content-Length", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       {400, 0}},
      {"huge Content-Length", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\n", {413, 0}},
      {"negative Content-Length", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n", {400, 0}},
      {"path not UTF-8", "GET /\xff\xfe\xc0\xaf HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", {404, 400}},
      {"NUL in the path", std::string("GET /api") + '\0' + "status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", {400, 0}},
      {"unknown path", "GET /api/status/../../metrics2 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", {404}},
      {"binary noise", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", {400, 0}},
  };

  // Hundreds of idle connections, and a client that sends four bytes a
  // second, all the while the table runs and the boxes download.
  std::vector<std::unique_ptr<Connection>> idle;
  // 300 connections that never send anything, held open to the end of the test; ok() is not
  // checked for them.
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Connection>(port));
  }
  Connection trickle(port);
  ASSERT_TRUE(trickle.ok());
  std::atomic<bool> trickle_cut{false};
  const auto trickle_began = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> trickle_lasted{};
  // Sends a head one byte every 250 ms and never the blank line that would end it, so only the
  // server's time limit can stop it.
  std::jthread trickler([&](const std::stop_token& stop) {
    const std::string slow = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'a');
    for (const char c : slow) {
      if (stop.stop_requested()) {
        return;
      }
      // A failed send is the first sign that the server closed the connection, and the time is
      // taken then. A send into a freshly closed connection can still succeed, which is why the
      // bounds below leave some room.
      if (!trickle.send(std::string(1, c))) {
        trickle_lasted = std::chrono::steady_clock::now() - trickle_began;
        trickle_cut = true;
        return;
      }
      std::this_thread::sleep_for(250ms);
    }
  });

  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn(port);
    ASSERT_TRUE(conn.ok());
    conn.send(c.send);  // the server may close before all of it is taken
    bool closed = false;
    const std::string raw = conn.read_until_closed(15s, closed);
    // Each case gets a fresh connection and is read until the server closes it, within 15 s.
    EXPECT_TRUE(closed) << "the connection is closed after a refusal";
    const http_test::Response r = http_test::parse_response(raw);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r.status), c.statuses.end())
        << "status " << r.status << ": " << raw.substr(0, 200);
    if (r.status == 405) {
      EXPECT_EQ(r.header("allow"), "GET, HEAD");
    }
  }
  // A good client still gets its answer: the idle ones do not lock it out.
  EXPECT_EQ(status(port)["ports"].size(), 2u);

  // The trickling client is cut off once the time allowed for a request
  // head (10 s) is up, long before it finishes (25 s), by the server and
  // not by the station ending: the station still answers afterwards.
  trickler.join();
  EXPECT_TRUE(trickle_cut);
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(trickle_lasted.load());
  EXPECT_GE(lasted, 9500ms) << "cut off before the head's time was up";
  EXPECT_LE(lasted, 13s) << "not cut off when the head's time was up";
  EXPECT_EQ(status(port)["ports"].size(), 2u) << "the station still serves after the cut";

  // Exit status 0: both boxes finished their downloads despite the load.
  const harness::RunResult result = station_->finish();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  for (auto& box : boxes_) {
    EXPECT_EQ(transcript(*box).bytes(), e2e::healthy_wire(image)) << "byte-exact downloads meanwhile";
  }
}

// Binds with port 0 and reads the chosen port back with getsockname, so the station can be pointed
// at an address already in use.
TEST_F(Web, AnAddressThatCannotBeServedEndsTheStartBeforeAnyBox) {
  // A port taken by another listener here.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t size = sizeof at;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&at), &size);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));

  const std::string fw = dir_.at("fw.dnl");
  ASSERT_TRUE(sim::write_file(fw, sim::image_bytes(three_records())));
  struct Case {
    std::string address;
    std::string says;
  };
  const Case cases[] = {
      {busy, "stbstation: cannot serve HTTP on " + busy + ": Address already in use\n"},
      // TEST-NET-1: an address of no interface here.
      {"192.0.2.1:8520", "stbstation: cannot serve HTTP on 192.0.2.1:8520: Cannot assign requested address\n"},
  };
  // Each address must end the run with exit status 2 and a message naming the address and the
  // system's reason, before any box's port is opened.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    sim::Box& box = add_box();
    harness::Process p;
    ASSERT_TRUE(p.start({STBSTATION_PATH, "--http", c.address, fw, box.path()}));
    const harness::RunResult r = p.finish();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.says);
    EXPECT_EQ(r.out, "");
    // stopped() returns at once rather than waiting out a conversation that never started.
    EXPECT_FALSE(stopped(box).host_opened) << "no box is touched";
  }
  ::close(taken);
}

TEST_F(Web, AnImageOtherThanTheExpectedOneStartsNothing) {
  const Bytes bytes = sim::image_bytes(three_records());
  const std::string fw = dir_.at("fw.dnl");
  ASSERT_TRUE(sim::write_file(fw, bytes));
  // Well-formed by length and digits, but not the image's hash.
  const std::string other(64, 'a');
  sim::Box& box = add_box();
  harness::Process p;
  ASSERT_TRUE(p.start({STBSTATION_PATH, "--expect-sha256", other, fw, box.path()}));
  const harness::RunResult r = p.finish();
  // A mismatch is exit status 1, with both digests in the message.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "stbstation: " + fw + " is not the expected image; nothing was sent\n  its SHA-256: " +
                       hex_sha256(bytes) + "\n  expected:    " + other + "\n");
  EXPECT_FALSE(stopped(box).host_opened) << "no byte reaches any box";

  // Not a SHA-256 at all: a wrong command line.
  harness::Process q;
  // A value that is not 64 hex digits is a usage error, exit status 2, unlike the mismatch's 1.
  ASSERT_TRUE(q.start({STBSTATION_PATH, "--expect-sha256", "12ab", fw, box.path()}));
  const harness::RunResult wrong = q.finish();
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("'12ab' is not a SHA-256 (64 hex digits)"), std::string::npos) << wrong.err;
}

}  // namespace
}  // namespace stb::web
