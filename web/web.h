// The station on the web: a dashboard page, /api/status, /api/records,
// /events (Server-Sent Events) and /metrics (Prometheus), read-only, served
// from a snapshot of the ports' own state so that no port waits for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "station/monitor.h"

namespace stb::web {

struct Serving {
  // ADDR:PORT ("127.0.0.1:8520", "localhost:8520", "[::]:8520"; port 0: one
  // the system chooses).
  std::string_view address;
  // Names requests may give besides this machine's own.
  std::vector<std::string> hosts;
  // The web configuration file (TLS, logins, headers); null: none.
  const char* web_config = nullptr;
};

class Web final : public station::Monitor {
 public:
  ~Web();
  Web(const Web&) = delete;
  Web& operator=(const Web&) = delete;

  void started(const station::Run& run, const station::Rows& rows) override;
  void running() override;
  void recorded(const station::BoxRecord& record) override;
  void ended() override;

  // Where it listens: "http://127.0.0.1:8520/".
  [[nodiscard]] std::string url() const;
  // Served beyond this machine without TLS or logins: worth a warning.
  [[nodiscard]] bool unguarded() const;

  struct Impl;

 private:
  explicit Web(std::unique_ptr<Impl> impl);
  friend std::unique_ptr<Web> serve(const Serving& how, std::string& error);
  std::unique_ptr<Impl> impl_;
};


// Binds where `how` says; answering starts with the run. Null, and the
// reason, when the address cannot be served or the web configuration is
// not a good one.
std::unique_ptr<Web> serve(const Serving& how, std::string& error);

}  // namespace stb::web
