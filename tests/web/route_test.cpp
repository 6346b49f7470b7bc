// What the web server answers to a request head, without a socket: the
// framing it refuses, the names it answers to, the login it asks for.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/route.h"

namespace stb::web {
namespace {

// Every method returns a fixed string, so a served body can be compared with exactly what the
// content gave.
struct Fixed final : Content {
  std::string status() override { return R"({"s":1})"; }
  std::string records() override { return "[]"; }
  std::string metrics() override { return "m 1\n"; }
  std::string labels() override { return "<p>labels</p>"; }
};

// One row of the table: a request head, and the status and close flag route must give for it.
struct Case {
  const char* what;
  RequestHead head;
  int status;
  bool close;
};

// The baseline head: a GET of target with one Host field naming a listed name with a port; rows
// change one thing from it, so a failing row points at that thing.
RequestHead get(std::string_view target = "/api/status") {
  RequestHead h;
  h.method = "GET";
  h.target = target;
  h.hosts = {"127.0.0.1:8520"};
  return h;
}

// Applies change to a copy of h, by default the baseline, so each row states only what differs.
template <class F>
RequestHead with(F change, RequestHead h = get()) {
  change(h);
  return h;
}

TEST(Route, RefusesUnclearFramingForeignNamesAndMissingLogins) {
  Fixed content;
  // The rows below check that a name matches only as a whole, regardless of case and of a trailing
  // root dot, and that IPv6 must be in brackets.
  const HostNames names({"localhost", "127.0.0.1", "[::1]", "line-3.plant.example"});
  const Site site{names, "<html>", content};
  // Builds a head with these Transfer-Encoding field values and method. Only a single chunked
  // field on a POST is framed clearly enough to reach the method check and get 405; every other
  // coding or combination is 400 with the connection closed.
  const auto te = [](std::vector<std::string_view> values, std::string_view method = "GET") {
    return with([&](RequestHead& h) {
      h.method = method;
      h.transfer_encodings = values;
    });
  };
  // Sets the Host field values and the HTTP version (11 for 1.1, 10 for 1.0); only HTTP/1.1
  // requires exactly one Host field.
  const auto host = [](std::vector<std::string_view> values, unsigned version = 11) {
    return with([&](RequestHead& h) {
      h.hosts = values;
      h.version = version;
    });
  };
  // The rows also fix the order of checks: framing before method, and Host before login, so a
  // foreign name with a refused login is still 421. Refusals that leave the request in doubt close
  // the connection, while 401 and 404 keep it open.
  const Case cases[] = {
      {"plain GET", get(), 200, false},
      {"chunked on a GET", te({"chunked"}), 400, true},
      {"chunked on a HEAD", te({"chunked"}, "HEAD"), 400, true},
      {"xchunked", te({"xchunked"}, "POST"), 400, true},
      {"gzip", te({"gzip"}, "POST"), 400, true},
      {"identity", te({"identity"}, "POST"), 400, true},
      {"chunked, gzip", te({"chunked, gzip"}, "POST"), 400, true},
      {"gzip, chunked", te({"gzip, chunked"}, "POST"), 400, true},
      {"chunked twice", te({"chunked", "chunked"}, "POST"), 400, true},
      {"empty coding", te({""}, "POST"), 400, true},
      {"lone chunked on a POST: framed, but not allowed", te({"chunked"}, "POST"), 405, true},
      {"foreign name", host({"attacker.example"}), 421, true},
      {"foreign name with our port", host({"attacker.example:8520"}), 421, true},
      {"a name that ends like ours", host({"evil-localhost"}), 421, true},
      {"our name inside a longer one", host({"127.0.0.1.attacker.example"}), 421, true},
      {"port not digits", host({"127.0.0.1:80x"}), 421, true},
      {"no Host on HTTP/1.1", host({}), 400, true},
      {"two Host fields", host({"127.0.0.1", "localhost"}), 400, true},
      {"no Host on HTTP/1.0", host({}, 10), 200, false},
      {"localhost in capitals", host({"LOCALHOST:8520"}), 200, false},
      {"IPv6 loopback", host({"[::1]:8520"}), 200, false},
      {"IPv6 without brackets", host({"::1"}), 421, true},
      {"an added name, root dot", host({"Line-3.plant.example."}), 200, false},
      {"login refused", with([](RequestHead& h) { h.authorized = false; }), 401, false},
      {"foreign name before the login", with([](RequestHead& h) {
         h.authorized = false;
         h.hosts = {"attacker.example"};
       }),
       421, true},
      {"POST", with([](RequestHead& h) { h.method = "POST"; }), 405, true},
      {"a body on a GET", with([](RequestHead& h) { h.body = true; }), 413, true},
      {"unknown path", get("/etc/passwd"), 404, false},
      {"query ignored", get("/metrics?x=1"), 200, false},
      {"Connection: close honoured", with([](RequestHead& h) { h.keep_alive = false; }), 200, true},
  };
  // None of these heads streams; only /events does, tested below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = route(c.head, site);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.close, c.close);
    EXPECT_FALSE(a.stream);
    const auto field = [&](std::string_view name) {
      for (const auto& [n, v] : a.fields) {
        if (n == name) {
          return std::string(v);
        }
      }
      return std::string();
    };
    // Refusals that must carry a header: 401 names the Basic scheme and realm, and 405 lists the
    // allowed methods.
    if (a.status == 401) {
      EXPECT_EQ(field("WWW-Authenticate"), R"(Basic realm="stbstation", charset="UTF-8")");
    }
    if (a.status == 405) {
      EXPECT_EQ(field("Allow"), "GET, HEAD");
    }
  }
}

TEST(Route, ServesEachPathWithItsTypeAndHeadWithoutABody) {
  Fixed content;
  const HostNames names({"127.0.0.1"});
  const Site site{names, "<html>", content};
  struct Path {
    const char* target;
    std::string body;
    std::string_view type;
  };
  const Path paths[] = {
      {"/", "<html>", "text/html; charset=utf-8"},
      {"/api/status", R"({"s":1})", "application/json"},
      {"/api/records", "[]", "application/json"},
      {"/metrics", "m 1\n", "text/plain; version=0.0.4; charset=utf-8"},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.target);
    const Answer a = route(get(p.target), site);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, p.body);
    EXPECT_EQ(a.type, p.type);
    // The same target with HEAD: the answer is marked head but keeps the body, so its length is
    // known.
    const Answer h = route(with([](RequestHead& r) { r.method = "HEAD"; }, get(p.target)), site);
    EXPECT_TRUE(h.head);
    EXPECT_EQ(h.body, p.body) << "HEAD knows the length a GET would get";
  }
  // /events is the one streaming answer; closing the connection ends it, and a HEAD of it does not
  // stream.
  const Answer events = route(get("/events"), site);
  EXPECT_TRUE(events.stream);
  EXPECT_TRUE(events.close) << "the close marks the end of the events";
  EXPECT_EQ(events.type, "text/event-stream");
  EXPECT_FALSE(route(with([](RequestHead& r) { r.method = "HEAD"; }, get("/events")), site).stream);
}

}  // namespace
}  // namespace stb::web
