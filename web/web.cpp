// The web server as the station's monitor: bound at the start, told of the
// run and handed the ports' rows, it keeps the ledger of the records and
// puts the run, the rows and the ledger together into a snapshot for each
// answer. Its times are the run's clock.

#include "web/web.h"

#include <atomic>

#include "station/platform.h"
#include "station/scanning.h"
#include "web/labels.h"
#include "web/server.h"
#include "web/web_config.h"

namespace stb::web {

// Impl is the Content the server calls back into for every answer. It keeps pointers to the run
// and the rows rather than copies, so both must outlive it.
struct Web::Impl final : Content {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The server's thread reads the rest: it ends first.
  ~Impl() { server.reset(); }

  std::unique_ptr<Server> server;
  // These stay null until started. The snapshot reads them without a check, which holds because
  // the server is handed this Content only in running.
  const station::Run* run = nullptr;
  const station::Rows* rows = nullptr;
  std::optional<Ledger> ledger;
  // This is false until running, so earlier snapshots read no rows and show an empty ScanView and
  // default progress.
  std::atomic<bool> ports_running{false};
  std::atomic<bool> ended{false};
  bool secured = false;

  // newest is how many recent records the ledger copies: status passes recent_shown, records
  // passes records_kept and metrics passes 0.
  Snapshot snapshot(std::size_t newest) {
    Snapshot s{*run};
    s.now = run->clock->wall();
    s.uptime_seconds = std::chrono::duration<double>(run->clock->steady() - run->started).count();
    s.ended = ended.load();
    const bool read_rows = ports_running.load();
    const station::ScanView scans = read_rows ? rows->scans() : station::ScanView{};
    s.scans = scans.counts;
    s.last_refused = scans.last_refusal;
    for (const auto& scanner : scans.scanners) {
      s.scanners.push_back({scanner.device, scanner.label, scanner.open});
    }
    s.ports.resize(run->ports.size());
    for (std::size_t i = 0; i < run->ports.size(); ++i) {
      PortNow& p = s.ports[i];
      p.port = run->ports[i].device;
      p.label = run->ports[i].label;
      // scans.ports can be shorter than run->ports, and is empty before running. serial and next
      // are then filled only for the indices it covers; with 4 run ports and an empty view, all
      // four keep only port and label.
      if (i < scans.ports.size()) {
        p.serial = scans.ports[i].serial;
        p.next = scans.ports[i].next;
      }
      if (read_rows) {
        // This assigns only the Progress base of PortNow, leaving port, label, serial and next as
        // set above.
        static_cast<station::Progress&>(p) = rows->row(i);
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
  std::string labels() override { return labels_page(port_labels(*run), run->station); }
};

Web::Web(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Web::~Web() = default;

void Web::started(const station::Run& run, const station::Rows& rows) {
  impl_->run = &run;
  impl_->rows = &rows;
  std::vector<std::string> names;
  std::vector<std::string> adapters;
  for (const station::RunPort& port : run.ports) {
    names.push_back(port.device);
    adapters.push_back(adapter_text(station::adapter_of(port.device.c_str())));
  }
  // The ledger takes names and adapters in run->ports order, so its indices match the ports. A
  // record that arrives before started finds no ledger and is dropped.
  impl_->ledger.emplace(std::move(names), std::move(adapters));
}

void Web::running() {
  // The flag is set before the server runs, so the first answers already read the rows.
  impl_->ports_running = true;
  impl_->server->run(*impl_);
}

void Web::recorded(const station::BoxRecord& record) {
  if (impl_->ledger) {
    impl_->ledger->add(record);
  }
}

void Web::ended() {
  impl_->ended = true;
  impl_->server->end();
}

std::string Web::url() const { return impl_->server->url(); }

bool Web::unguarded() const { return impl_->server->exposed() && !impl_->secured; }

// The address is checked first and the file loaded next, so a bad file fails before anything is
// bound. Securing the server comes last.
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
    // secured is computed once, from the settings in force at start.
    impl->secured = uses_tls(*active) || asks_login(*active);
    impl->server->secure(std::move(config));
  }
  return std::unique_ptr<Web>(new Web(std::move(impl)));
}

}  // namespace stb::web
