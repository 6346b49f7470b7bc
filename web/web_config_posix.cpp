// --web-config on POSIX systems: the file read with yaml-cpp, TLS contexts
// made by OpenSSL (through Asio), bcrypt hashes checked by libcrypt.

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "web/tls.h"

namespace stb::web {

namespace fs = std::filesystem;

namespace {

// A check that failed, with the line of the node it concerns.
struct Bad {
  // The line is 1-based, as the messages show it.
  int line;
  std::string reason;
};

// yaml-cpp marks count lines from 0, hence the +1. The throw unwinds to parse_web_config, which
// turns it into "line N: reason".
[[noreturn]] void bad(const YAML::Node& node, std::string reason) { throw Bad{node.Mark().line + 1, std::move(reason)}; }

// key only names the field in the message. Maps, sequences and empty values are refused, so
// "cert_file:" with nothing after it fails here.
std::string text(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) {
    bad(node, key + " is not a text");
  }
  return node.Scalar();
}

// A null is accepted so that an empty section such as "basic_auth_users:" counts as having no
// entries.
void must_be_map(const YAML::Node& node, const std::string& what) {
  if (!node.IsMap() && !node.IsNull()) {
    bad(node, what + " is not a mapping");
  }
}

// A bcrypt hash as htpasswd -B writes it: $2y$10$ and 53 more characters.
bool bcrypt_hash(const std::string& hash) {
  // The length is 60: the 7 characters of "$2y$10$" plus 53. Only the dollar signs at 0, 3 and 6,
  // the '2' and the variant letter are checked; the cost digits are not.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') {
    return false;
  }
  return hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y';
}

constexpr std::string_view auth_types[] = {"NoClientCert", "RequestClientCert", "RequireAnyClientCert",
                                           "VerifyClientCertIfGiven", "RequireAndVerifyClientCert"};
constexpr std::string_view tls_versions[] = {"TLS10", "TLS11", "TLS12", "TLS13"};
// The fields a browser honours that the file may set.
constexpr std::string_view settable_headers[] = {"Strict-Transport-Security", "X-Content-Type-Options",
                                                 "X-Frame-Options", "X-XSS-Protection", "Content-Security-Policy"};

template <std::size_t N>
bool one_of(const std::string& s, const std::string_view (&set)[N]) {
  for (const std::string_view v : set) {
    if (s == v) {
      return true;
    }
  }
  return false;
}

// An empty document gives default settings: no TLS, no users, no headers. A repeated
// tls_server_config replaces the earlier one, while users and headers accumulate.
WebSettings read_settings(const YAML::Node& root) {
  WebSettings out;
  if (root.IsNull()) {
    return out;
  }
  if (!root.IsMap()) {
    bad(root, "the file is not a mapping");
  }
  for (const auto& entry : root) {
    const std::string key = entry.first.Scalar();
    const YAML::Node& value = entry.second;
    if (key == "tls_server_config") {
      must_be_map(value, key);
      WebSettings::Tls tls;
      for (const auto& t : value) {
        const std::string k = t.first.Scalar();
        const YAML::Node& v = t.second;
        if (k == "cert_file") {
          tls.cert_file = text(v, k);
        } else if (k == "key_file") {
          tls.key_file = text(v, k);
        } else if (k == "client_ca_file") {
          tls.client_ca_file = text(v, k);
        } else if (k == "client_auth_type") {
          tls.client_auth_type = text(v, k);
          if (!one_of(tls.client_auth_type, auth_types)) {
            bad(v, "client_auth_type '" + tls.client_auth_type + "' is not one of NoClientCert, RequestClientCert, "
                   "RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert");
          }
        } else if (k == "min_version") {
          tls.min_version = text(v, k);
          if (!one_of(tls.min_version, tls_versions)) {
            bad(v, "min_version '" + tls.min_version + "' is not one of TLS10, TLS11, TLS12, TLS13");
          }
        } else {
          bad(t.first, "tls_server_config." + k + " is not supported here");
        }
      }
      // These are checked after the loop, since the fields may come in any order.
      if (tls.cert_file.empty() || tls.key_file.empty()) {
        bad(value, "tls_server_config needs cert_file and key_file");
      }
      const bool verifies = tls.client_auth_type == "VerifyClientCertIfGiven" ||
                            tls.client_auth_type == "RequireAndVerifyClientCert";
      if (verifies && tls.client_ca_file.empty()) {
        bad(value, "client_auth_type " + tls.client_auth_type + " needs client_ca_file");
      }
      // Only NoClientCert refuses a CA file. RequestClientCert and RequireAnyClientCert accept one
      // even though they do not verify.
      if (!verifies && !tls.client_ca_file.empty() && tls.client_auth_type == "NoClientCert") {
        bad(value, "client_ca_file needs a client_auth_type that verifies");
      }
      out.tls = std::move(tls);
    } else if (key == "basic_auth_users") {
      must_be_map(value, key);
      for (const auto& u : value) {
        const std::string name = u.first.Scalar();
        const std::string hash = text(u.second, "the hash of " + name);
        // login_ok splits the credentials at the first colon, so a colon in a name could never
        // match.
        if (name.empty() || name.find(':') != std::string::npos) {
          bad(u.first, "user name '" + name + "' is empty or holds a colon");
        }
        if (!bcrypt_hash(hash)) {
          bad(u.second, "the hash of " + name + " is not a bcrypt hash (htpasswd -nBC 10 " + name + ")");
        }
        out.users.emplace_back(name, hash);
      }
    } else if (key == "http_server_config") {
      must_be_map(value, key);
      for (const auto& h : value) {
        const std::string k = h.first.Scalar();
        if (k == "http2") {
          continue;  // HTTP/1.1 is what this server speaks in any case
        }
        if (k != "headers") {
          bad(h.first, "http_server_config." + k + " is not supported here");
        }
        must_be_map(h.second, "http_server_config.headers");
        for (const auto& field : h.second) {
          const std::string name = field.first.Scalar();
          if (!one_of(name, settable_headers)) {
            bad(field.first, "header " + name + " cannot be set here");
          }
          out.headers.emplace_back(name, text(field.second, name));
        }
      }
    } else {
      bad(entry.first, "unknown field " + key);
    }
  }
  return out;
}

struct Loaded {
  std::shared_ptr<const WebConfig::Active> active;
  // The modification times are taken at load, for changed to compare against.
  std::vector<std::pair<fs::path, fs::file_time_type>> files;  // the file and those it names, when read
};

// Only the earliest queued error is reported, and the queue is cleared so a later failure does not
// report a stale one. "not usable" is returned when OpenSSL queued nothing.
std::string openssl_reason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buffer[256] = {};
  ERR_error_string_n(e, buffer, sizeof buffer);
  return e == 0 ? "not usable" : buffer;
}

// On failure active stays null and error is set. files still lists what was looked at up to that
// point, which refresh uses to tell a bad file only once.
Loaded load_file(const std::string& path, std::string& error) {
  Loaded out;
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read";
    return out;
  }
  std::stringstream content;
  content << in.rdbuf();
  std::error_code ec;
  // The error code is ignored, so a missing time is stored as the value last_write_time returns on
  // error, and changed still compares it like any other.
  out.files.emplace_back(path, fs::last_write_time(path, ec));
  std::optional<WebSettings> settings = parse_web_config(content.str(), error);
  if (!settings) {
    error = path + ": " + error;
    return out;
  }
  auto active = std::make_shared<WebConfig::Active>();
  const fs::path folder = fs::path(path).parent_path();
  const auto file = [&](const std::string& name) {
    // Relative names resolve against the configuration file's folder: station.crt named in
    // conf/web.yml becomes conf/station.crt.
    const fs::path p = fs::path(name).is_absolute() ? fs::path(name) : folder / name;
    out.files.emplace_back(p, fs::last_write_time(p, ec));
    return p.string();
  };
  if (settings->tls) {
    namespace ssl = boost::asio::ssl;
    const WebSettings::Tls& t = *settings->tls;
    // The context is shared so that sessions keep theirs alive after a refresh replaces the
    // settings.
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    const auto fail = [&](const std::string& what, const std::string& name) {
      error = path + ": " + what + " " + name + ": " + openssl_reason();
      return out;
    };
    const std::string cert = file(t.cert_file);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
      return fail("cert_file", t.cert_file);
    }
    const std::string key = file(t.key_file);
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return fail("key_file", t.key_file);
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return fail("key_file", t.key_file + " does not match " + t.cert_file);
    }
    // This array is index-aligned with tls_versions. Parsing guarantees min_version is one of
    // those, so exactly one index matches.
    const int versions[] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
    for (std::size_t i = 0; i < std::size(tls_versions); ++i) {
      if (t.min_version == tls_versions[i]) {
        SSL_CTX_set_min_proto_version(ctx, versions[i]);
      }
    }
    if (!t.client_ca_file.empty()) {
      const std::string ca = file(t.client_ca_file);
      // The name list is what the server advertises to clients as acceptable issuers; the verify
      // locations are what actually checks their chains.
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str());
      if (names == nullptr || SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
        return fail("client_ca_file", t.client_ca_file);
      }
      SSL_CTX_set_client_CA_list(ctx, names);
    }
    const std::string& type = t.client_auth_type;
    // The mapping is: NoClientCert to NONE, RequestClientCert and VerifyClientCertIfGiven to PEER,
    // and RequireAnyClientCert and RequireAndVerifyClientCert to PEER plus FAIL_IF_NO_PEER_CERT.
    int mode = SSL_VERIFY_NONE;
    if (type != "NoClientCert") {
      mode = SSL_VERIFY_PEER;
    }
    if (type == "RequireAnyClientCert" || type == "RequireAndVerifyClientCert") {
      mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    const bool verifies = type == "VerifyClientCertIfGiven" || type == "RequireAndVerifyClientCert";
    // Asked for but not verified: any certificate will do.
    const SSL_verify_cb any = [](int, X509_STORE_CTX*) { return 1; };
    SSL_CTX_set_verify(ctx, mode, verifies ? nullptr : any);
    // With peer verification on, OpenSSL refuses to resume sessions that lack a session id
    // context.
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("stbstation"), 10);
    active->tls = std::move(context);
  }
  active->settings = std::move(*settings);
  out.active = std::move(active);
  return out;
}

// Any difference counts, including an older time or a file that has become unreadable.
bool changed(const Loaded& loaded) {
  for (const auto& [p, when] : loaded.files) {
    std::error_code ec;
    if (fs::last_write_time(p, ec) != when) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<WebSettings> parse_web_config(std::string_view content, std::string& error) {
  try {
    return read_settings(YAML::Load(std::string(content)));
  } catch (const Bad& b) {
    error = "line " + std::to_string(b.line) + ": " + b.reason;
  } catch (const YAML::Exception& e) {
    error = "line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
  }
  return std::nullopt;
}

// path is kept for every reload. loaded holds the last good settings and their file times.
struct WebConfig::Impl {
  std::string path;
  Loaded loaded;
  std::vector<std::pair<fs::path, fs::file_time_type>> bad_seen;  // a bad file is told once
};

std::shared_ptr<WebConfig> WebConfig::load(const std::string& path, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->loaded = load_file(path, error);
  if (!impl->loaded.active) {
    return nullptr;
  }
  return std::shared_ptr<WebConfig>(new WebConfig(std::move(impl)));
}

WebConfig::WebConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebConfig::~WebConfig() = default;

std::shared_ptr<const WebConfig::Active> WebConfig::active() const { return impl_->loaded.active; }

// When nothing changed, this returns empty at once. A good file replaces the settings and clears
// bad_seen. A bad one leaves the old settings, so changed stays true and every call rereads the
// file until it is good. The same bad file times then return empty, so each bad version is
// reported once.
std::string WebConfig::refresh() {
  if (!changed(impl_->loaded)) {
    return {};
  }
  std::string error;
  Loaded fresh = load_file(impl_->path, error);
  if (fresh.active) {
    impl_->loaded = std::move(fresh);
    impl_->bad_seen.clear();
    return {};
  }
  if (fresh.files == impl_->bad_seen) {
    return {};
  }
  impl_->bad_seen = fresh.files;
  return error;
}

bool uses_tls(const WebConfig::Active& active) { return active.tls != nullptr; }

bool asks_login(const WebConfig::Active& active) { return !active.settings.users.empty(); }

const std::vector<std::pair<std::string, std::string>>& extra_headers(const WebConfig::Active& active) {
  return active.settings.headers;
}

bool login_ok(const WebConfig::Active& active, std::string_view authorization) {
  constexpr std::string_view scheme = "Basic ";
  // The scheme is matched without regard to case. The 1024-byte bound keeps the decoding and
  // hashing small.
  if (authorization.size() <= scheme.size() || authorization.size() > 1024 ||
      !std::equal(scheme.begin(), scheme.end(), authorization.begin(),
                  [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                  })) {
    return false;
  }
  std::string_view encoded = authorization.substr(scheme.size());
  while (!encoded.empty() && encoded.front() == ' ') {
    encoded.remove_prefix(1);
  }
  // Only padded base64 is taken; its length is always a multiple of 4.
  if (encoded.empty() || encoded.size() % 4 != 0) {
    return false;
  }
  // Every 4 characters decode to 3 bytes: for example, 8 characters give 6 bytes.
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  if (n < 0) {
    return false;
  }
  std::size_t length = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as output. "YWI6Yw==" (ab:c) yields 6, and its two '='
  // bring the length to 4.
  for (std::size_t i = encoded.size(); i > 0 && encoded[i - 1] == '=' && length > 0; --i) {
    --length;  // the padding decodes to zero bytes that are not there
  }
  decoded.resize(length);
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    return false;
  }
  const std::string name = decoded.substr(0, colon);
  const std::string password = decoded.substr(colon + 1);

  std::array<unsigned char, 32> digest{};
  // The digest covers the whole "name:password" text, so a hit skips bcrypt. The cache belongs to
  // this Active, so new settings from a refresh start with an empty one.
  SHA256(reinterpret_cast<const unsigned char*>(decoded.data()), decoded.size(), digest.data());
  if (active.known.count(digest) != 0) {
    return true;
  }
  // An unknown name costs the same time as a known one.
  static const std::string stand_in = "$2y$10$abcdefghijklmnopqrstuu5Ug3zz4Ss/tKF0I4nHrCXMDKqZbh2Ka";
  const std::string* hash = &stand_in;
  bool known_name = false;
  // The loop runs over the whole list without breaking, so the time does not depend on the user's
  // position; the last entry with the name wins.
  for (const auto& [user, h] : active.settings.users) {
    if (user == name) {
      hash = &h;
      known_name = true;
    }
  }
  // crypt_data is large, so it is allocated on the heap rather than the stack.
  auto data = std::make_unique<crypt_data>();
  const char* made = crypt_rn(password.c_str(), hash->c_str(), data.get(), sizeof *data);
  // The length is compared first so that CRYPTO_memcmp never reads past the produced string; the
  // comparison itself takes constant time.
  const bool same = made != nullptr && std::strlen(made) == hash->size() &&
                    CRYPTO_memcmp(made, hash->data(), hash->size()) == 0;
  // known_name is required so that a password matching the fixed hash used for unknown names still
  // fails.
  if (same && known_name) {
    active.known.insert(digest);
    return true;
  }
  return false;
}

}  // namespace stb::web
