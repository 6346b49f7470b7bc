// --web-config: bad files refused with their line and reason, logins checked
// against bcrypt hashes, and a file changed under a running server read
// again, the settings in force kept when the new one is bad.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "harness/process.h"
#include "web/web_config.h"

namespace stb::web {
namespace {

// htpasswd -nbBC 10 alice 'open sesame'
constexpr const char* alice = "$2y$10$UU4Q/YEiqIiDWiDmiMKDXeT8fs84sGCMwhmTSvO.GIUC.3rkYT9Ly";
// htpasswd -nbBC 4 bob pw
constexpr const char* bob = "$2y$04$g3QRPh7PXujnWxoQrL/KmOvtCoJDD8zCCKK4xFpHD5KNcGstAcAhS";

// Each row is a whole file and the exact message parse_web_config must give through its out
// parameter, starting with the file line the reason points at; the result is empty in every row.
TEST(WebConfigFile, ABadFileIsRefusedWithItsLineAndReason) {
  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad cases[] = {
      {"tls_server_config:\n  cert_file: a.crt\n  key_file: [\n", "line 4: end of sequence flow not found"},
      {"basic_auth_user:\n  alice: x\n", "line 1: unknown field basic_auth_user"},
      {"basic_auth_users:\n  alice: plain-text\n", "line 2: the hash of alice is not a bcrypt hash (htpasswd -nBC 10 alice)"},
      {"basic_auth_users:\n  alice: $1$abc$def\n", "line 2: the hash of alice is not a bcrypt hash (htpasswd -nBC 10 alice)"},
      {"basic_auth_users: [alice]\n", "line 1: basic_auth_users is not a mapping"},
      {"tls_server_config:\n  cert_file: a.crt\n", "line 2: tls_server_config needs cert_file and key_file"},
      {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  min_version: TLS14\n",
       "line 4: min_version 'TLS14' is not one of TLS10, TLS11, TLS12, TLS13"},
      {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  client_auth_type: Always\n",
       "line 4: client_auth_type 'Always' is not one of NoClientCert, RequestClientCert, RequireAnyClientCert, "
       "VerifyClientCertIfGiven, RequireAndVerifyClientCert"},
      {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  client_auth_type: RequireAndVerifyClientCert\n",
       "line 2: client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
      {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  cipher_suites: [x]\n",
       "line 4: tls_server_config.cipher_suites is not supported here"},
      {"http_server_config:\n  headers:\n    Set-Cookie: a=b\n", "line 3: header Set-Cookie cannot be set here"},
      {"- a\n- b\n", "line 1: the file is not a mapping"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(parse_web_config(c.text, error));
    EXPECT_EQ(error, c.error);
  }
}

// A file using every supported section parses. The test reads back TLS fields, the one user with
// its hash as written, and the one extra header; users and headers are kept as ordered lists.
TEST(WebConfigFile, AGoodFileAsExportersWriteIt) {
  std::string error;
  const auto s = parse_web_config(std::string("# the floor's file\n"
                                              "tls_server_config:\n"
                                              "  cert_file: station.crt\n"
                                              "  key_file: station.key\n"
                                              "  client_ca_file: ca.crt\n"
                                              "  client_auth_type: VerifyClientCertIfGiven\n"
                                              "  min_version: TLS13\n"
                                              "http_server_config:\n"
                                              "  http2: true\n"
                                              "  headers:\n"
                                              "    Strict-Transport-Security: max-age=31536000\n"
                                              "basic_auth_users:\n"
                                              "  alice: ") +
                                      alice + "\n",
                                  error);
  ASSERT_TRUE(s) << error;
  ASSERT_TRUE(s->tls);
  EXPECT_EQ(s->tls->cert_file, "station.crt");
  EXPECT_EQ(s->tls->client_auth_type, "VerifyClientCertIfGiven");
  EXPECT_EQ(s->tls->min_version, "TLS13");
  ASSERT_EQ(s->users.size(), 1u);
  EXPECT_EQ(s->users[0].second, alice);
  ASSERT_EQ(s->headers.size(), 1u);
  EXPECT_EQ(s->headers[0].first, "Strict-Transport-Security");
  EXPECT_TRUE(parse_web_config("", error)) << "an empty file: nothing asked";
}

TEST(WebConfigFile, LoginsAreCheckedAndAChangedFileIsReadAgain) {
  // Uses a real file so load and refresh go through the file system and its modification times.
  harness::TempDir dir("stb-web-config");
  const std::string path = dir.path() + "/web.yml";
  // when is static, so each call moves the time a further 2 s past the clock reading taken on the
  // first call; a 2 s step exceeds the coarsest common timestamp granularity.
  const auto write = [&](const std::string& text) {
    std::ofstream(path) << text;
    // A new modification time, however coarse the file system's clock.
    static auto when = std::filesystem::file_time_type::clock::now();
    when += std::chrono::seconds(2);
    std::filesystem::last_write_time(path, when);
  };
  write(std::string("basic_auth_users:\n  alice: ") + alice + "\n  bob: " + bob + "\n");
  std::string error;
  // load reads and parses the file once; active() returns the settings in force as a pointer,
  // compared below to show that a bad file leaves them in place.
  const auto config = WebConfig::load(path, error);
  ASSERT_TRUE(config) << error;
  auto active = config->active();
  // Users listed means a login is asked for; no tls_server_config means plain HTTP.
  EXPECT_TRUE(asks_login(*active));
  EXPECT_FALSE(uses_tls(*active));
  struct Login {
    std::string authorization;
    bool ok;
  };
  // The scheme name matches in any case but must be Basic; a credential with no colon, bad base64,
  // an empty credential or an empty field is refused.
  const Login logins[] = {
      {"Basic YWxpY2U6b3BlbiBzZXNhbWU=", true},   // alice:open sesame
      {"Basic YWxpY2U6b3BlbiBzZXNhbWU=", true},   // again, from what is known
      {"basic Ym9iOnB3", true},                   // bob:pw, the scheme in any case
      {"Basic YWxpY2U6b3BlbiBzZXNhbWY=", false},  // alice:open sesamf
      {"Basic Ym9iOm9wZW4gc2VzYW1l", false},      // bob with alice's password
      {"Basic bWFsbG9yeTpwdw==", false},          // mallory:pw
      {"Basic YWxpY2U=", false},                  // no colon
      {"Basic !!!!", false},
      {"Bearer YWxpY2U6b3BlbiBzZXNhbWU=", false},
      {"Basic ", false},
      {"", false},
  };
  for (const Login& l : logins) {
    SCOPED_TRACE(l.authorization);
    EXPECT_EQ(login_ok(*active, l.authorization), l.ok);
  }

  // Unchanged: nothing to say. Bad: the old settings stay, said once.
  EXPECT_EQ(config->refresh(), "");
  // refresh returns the path-prefixed message only the first time it sees this bad file, and an
  // empty string when nothing changed or the new file is good.
  write("basic_auth_users:\n  alice: nonsense\n");
  EXPECT_EQ(config->refresh(), path + ": line 2: the hash of alice is not a bcrypt hash (htpasswd -nBC 10 alice)");
  EXPECT_EQ(config->refresh(), "") << "a bad file is told once";
  // The same pointer: the rejected file did not replace the settings in force.
  EXPECT_EQ(config->active(), active);
  // Good again: in force.
  write(std::string("basic_auth_users:\n  bob: ") + bob + "\n");
  EXPECT_EQ(config->refresh(), "");
  // A good file replaces the settings whole, so a user missing from it can no longer log in.
  active = config->active();
  EXPECT_FALSE(login_ok(*active, "Basic YWxpY2U6b3BlbiBzZXNhbWU=")) << "alice is gone";
  EXPECT_TRUE(login_ok(*active, "Basic Ym9iOnB3"));

  // Files it names are checked at the start too.
  write("tls_server_config:\n  cert_file: none.crt\n  key_file: none.key\n");
  EXPECT_FALSE(WebConfig::load(path, error));
  EXPECT_EQ(error.rfind(path + ": cert_file none.crt: ", 0), 0u) << error;
  // A missing config file gives its path and "cannot be read".
  EXPECT_FALSE(WebConfig::load(dir.path() + "/missing.yml", error));
  EXPECT_EQ(error, dir.path() + "/missing.yml: cannot be read");
}

}  // namespace
}  // namespace stb::web
