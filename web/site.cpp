// The station as the web sees it: the run's fixed facts, the ledger of its
// records and the ports' state read from their workers, put together into a
// snapshot for each answer.

#include <atomic>

#include "station/platform.h"
#include "station/scanning.h"
#include "web/labels.h"
#include "web/server.h"
#include "web/web_config.h"
#include "web/web.h"

namespace stb::web {

// The Content the server calls: each answer builds a fresh Snapshot from the run's facts, the
// ledger and the workers, so nothing is cached between requests.
struct Web::Impl final : Content {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The server's thread reads the rest: it ends first.
  ~Impl() { server.reset(); }

  std::unique_ptr<Server> server;
  station::RunInfo info;
  std::optional<Ledger> ledger;
  // Atomic because snapshot() reads these flags on the server's thread while running() and ended()
  // set them.
  std::atomic<bool> ports_running{false};
  std::atomic<bool> ended{false};
  bool secured = false;

  // newest is how many recent records the ledger copies out: recent_shown for /api/status,
  // records_kept for /api/records, 0 for /metrics, which needs only the tally.
  Snapshot snapshot(std::size_t newest) {
    Snapshot s;
    s.station = info.station;
    s.operator_ = info.operator_;
    s.version = info.version;
    if (info.image != nullptr) {
      s.image_path = info.image->path;
      s.image_size = info.image->size;
      s.sha256 = info.image->sha256;
      s.image_records = info.image->records;
    }
    s.pinned = info.pinned;
    s.started = info.started_wall;
    s.now = WallClock::now();
    s.uptime_seconds = std::chrono::duration<double>(station::Steady::now() - info.started).count();
    s.ended = ended.load();
    s.ports.resize(info.ports.size());
    // Before running() the workers and the scanning are not read, so each port shows only its name
    // and label, and the scans stay empty.
    const bool read_workers = ports_running.load();
    const station::ScanView scans =
        read_workers && info.scanning != nullptr ? info.scanning->view() : station::ScanView{};
    s.scans = scans.counts;
    s.last_refused = scans.last_refusal;
    for (const auto& scanner : scans.scanners) {
      s.scanners.push_back({scanner.device, scanner.label, scanner.open});
    }
    for (std::size_t i = 0; i < info.ports.size(); ++i) {
      PortNow& p = s.ports[i];
      p.port = info.ports[i];
      // With fewer labels than ports, say 2 labels for 4 ports, ports 3 and 4 are labelled with
      // their own port names.
      p.label = i < info.labels.size() ? info.labels[i] : p.port;
      if (i < scans.ports.size()) {
        p.serial = scans.ports[i].serial;
        p.next = scans.ports[i].next;
      }
      if (read_workers && i < info.workers.size()) {
        const station::Row row = info.workers[i].row();
        p.state = row.state;
        p.box = row.box;
        p.record = row.record;
        p.records = row.records;
        p.bytes_sent = row.bytes_sent;
        p.bytes_total = row.bytes_total;
        p.seconds = row.seconds;
        p.reflash = row.reflash;
      }
    }
    if (ledger) {
      ledger->copy(s.tally, s.recent, newest);
    }
    s.auth_failures = server->auth_failures();
    return s;
  }

  std::string status() override { return status_json(snapshot(recent_shown)); }
  std::string records() override { return records_json(snapshot(records_kept).recent); }
  std::string metrics() override { return metrics_text(snapshot(0)); }
  std::string labels() override { return labels_page(port_labels(info), info.station); }
};

Web::Web(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Web::~Web() = default;

// The ledger gets one name and one adapter text per port, in port order; records that arrive
// before this are dropped by recorded() because there is no ledger yet.
void Web::started(const station::RunInfo& info) {
  impl_->info = info;
  std::vector<std::string> names;
  std::vector<std::string> adapters;
  for (const char* port : info.ports) {
    names.emplace_back(port);
    adapters.push_back(adapter_text(station::adapter_of(port)));
  }
  impl_->ledger.emplace(std::move(names), std::move(adapters));
}

// The flag goes up before the server starts, so even its first answer already reads the workers.
void Web::running() {
  impl_->ports_running = true;
  impl_->server->run(*impl_);
}

void Web::recorded(const station::BoxRecord& record) {
  if (impl_->ledger) {
    impl_->ledger->add(record);
  }
}

// Set before end() so that any status built from here on, the last event included, reports the run
// as ended.
void Web::ended() {
  impl_->ended = true;
  impl_->server->end();
}

std::string Web::url() const { return impl_->server->url(); }

// True when the server is exposed while the config asks for neither TLS nor a login.
bool Web::unguarded() const { return impl_->server->exposed() && !impl_->secured; }

// On every failure this returns null and leaves the reason in error; only the address check writes
// its own text, the other steps fill it themselves.
std::unique_ptr<Web> serve(const Serving& how, std::string& error) {
  const std::optional<HostPort> where = split_address(how.address);
  if (!where) {
    error = "not ADDR:PORT";
    return nullptr;
  }
  std::shared_ptr<WebConfig> config;
  if (how.web_config != nullptr) {
    config = WebConfig::load(how.web_config, error);
    if (!config) {
      return nullptr;
    }
  }
  auto impl = std::make_unique<Web::Impl>();
  impl->server = Server::bind(*where, how.hosts, Limits{}, error);
  if (!impl->server) {
    return nullptr;
  }
  if (config) {
    const auto active = config->active();
    // Judged once, from the settings active at start.
    impl->secured = uses_tls(*active) || asks_login(*active);
    impl->server->secure(std::move(config));
  }
  return std::unique_ptr<Web>(new Web(std::move(impl)));
}

}  // namespace stb::web
