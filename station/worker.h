// One port of the station: its own thread, port, buffers and counters. It
// runs stbflash's conversation from the protocol code and follows it through
// the protocol's events, never changing a byte.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <thread>

#include "link/serial_port.h"
#include "protocol/download.h"
#include "station/clock.h"
#include "station/journal.h"
#include "station/platform.h"
#include "station/record.h"
#include "station/run.h"
#include "station/scanning.h"
#include "station/station.h"
#include "station/view.h"

namespace stb::station {

// What every port shares besides the run: the settings, the journal, the
// scans and the counts that end the run (the interrupts, the downloads
// started).
class Shared {
 public:
  Shared(const Options& options_, const Run& run_, Journal& journal_)
      : options(options_), run(run_), journal(journal_) {}

  const Options& options;
  const Run& run;
  Journal& journal;
  std::atomic<int> interrupts{0};
  std::atomic<std::uint64_t> started{0};
  Scanning* scanning = nullptr;  // the boxes' serials; set before the ports start

  // False once no new download may start: after the first Ctrl-C, when
  // --count downloads have started, or when a record could not be written.
  [[nodiscard]] bool accepting() const;
  // Takes one of the --count downloads; false when none is left.
  bool reserve();
};

// Follows one download through the protocol's events: where it stands, the
// record being sent, the bytes sent and the failed attempts of each
// exchange. Written by the port's thread, read by the view's.
class Watcher final : public protocol::Observer {
 public:
  explicit Watcher(std::atomic<State>& state) : state_(state) {}
  void reset();

  void begins(protocol::Exchange exchange, std::uint32_t index) override;
  void answered() override { answered_ = true; }
  void attempt_failed(protocol::Exchange exchange) override;
  void sent(protocol::Exchange exchange, std::size_t bytes) override;
  void reported(protocol::Report report) override;
  void stopped(protocol::Failure failure) override { failure_ = failure; }

  // The box's word was answered: the download runs until it ends.
  [[nodiscard]] bool answered() const { return answered_.load(); }
  [[nodiscard]] std::uint64_t bytes_sent() const { return bytes_.load(); }
  [[nodiscard]] std::uint32_t record() const { return record_.load(); }
  [[nodiscard]] protocol::Failure failure() const { return failure_.load(); }
  [[nodiscard]] FailedAttempts failed() const;

 private:
  std::atomic<State>& state_;
  std::atomic<bool> answered_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint32_t> record_{0};
  std::atomic<protocol::Failure> failure_{protocol::Failure::none};
  std::array<std::atomic<std::uint32_t>, protocol::exchange_count> failed_{};
};

// The port as the phases see it: it hands the handshake an opening word the
// station has already taken off the line, and after a Ctrl-C ends a
// handshake that has not begun yet at once instead of waiting out its
// attempts. Notes when the port has gone.
class StationPort final : public link::Port {
 public:
  StationPort(link::Port& inner, const Watcher& watcher) : inner_(inner), watcher_(watcher) {}
  void attach(const Shared& shared) { shared_ = &shared; }

  void reset();
  // The next read returns this opening word, as if it arrived now.
  void replay_opener() { replay_ = true; }

  link::ReadResult read(std::span<std::uint8_t> buffer) override;
  void write(std::span<const std::uint8_t> bytes) override { inner_.write(bytes); }

  [[nodiscard]] bool lost() const { return lost_; }
  [[nodiscard]] bool cancelled() const { return cancelled_; }

 private:
  link::Port& inner_;
  const Watcher& watcher_;
  const Shared* shared_ = nullptr;
  bool replay_ = false;
  bool lost_ = false;
  bool cancelled_ = false;
};

// Why a port would not open, with the call that failed: "open: Permission
// denied". Empty when nothing failed.
using RefusalText = std::array<char, 320>;
std::string_view refusal_text(const OsError& error, RefusalText& text);

class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The port's place on the command line: its device, label and name in
  // event lines are the run's.
  void start(std::size_t index, Shared& shared);
  void join();

  // For the view and for the end at once; read from another thread.
  [[nodiscard]] std::string_view port() const { return name_; }
  [[nodiscard]] std::string_view label() const { return label_; }
  [[nodiscard]] std::size_t index() const { return index_; }
  [[nodiscard]] std::string_view shown() const { return shown_; }
  // The running or last download's serial had passed before.
  [[nodiscard]] bool reflash() const { return reflash_.load(); }
  [[nodiscard]] State state() const { return state_.load(); }
  [[nodiscard]] Outcome last_outcome() const { return last_outcome_.load(); }
  [[nodiscard]] bool finished() const { return finished_.load(); }
  // Why the port last would not open; nothing once it is open.
  [[nodiscard]] OsError refused() const { return {refused_call_.load(), refused_code_.load()}; }
  Row row() const;
  // Under the journal's lock: the record of a download that is running, as
  // interrupted; false when none runs.
  bool interrupted_record(BoxRecord& record) const;

 private:
  void run();
  bool open_port();
  enum class Idle { opener, stop, lost };
  Idle wait_for_opener();
  // Waits for an opening word that may be answered: with --require-serial,
  // one said once the box's serial is there.
  Idle wait_for_named_box();
  // Opens the port, or says why not; false while it is not there.
  bool reach_port(bool& away);
  // Without --continuous, a port that will not open is its box's failure.
  void refuse_box();
  void download();
  void pause(std::chrono::milliseconds ms) const;
  [[nodiscard]] const Clock& clock() const { return *shared_->run.clock; }
  // The record of box `box`: the run's facts, the port's, the box's serial
  // and what the watcher counted, with this outcome and message; the caller
  // gives the times.
  BoxRecord record(std::uint32_t box, Outcome outcome, std::string_view message) const;

  const char* name_ = "";
  std::size_t index_ = 0;
  std::string_view label_;
  std::string_view shown_;
  SerialText box_serial_{};  // the running download's box, under the journal's lock
  std::atomic<bool> reflash_{false};  // of the running or last download
  Shared* shared_ = nullptr;
  std::thread thread_;
  link::SerialPort serial_;
  protocol::RunState buffers_{};
  Adapter adapter_{};
  std::atomic<State> state_{State::starting};
  std::atomic<Outcome> last_outcome_{Outcome::ok};
  std::atomic<bool> finished_{false};
  std::atomic<const char*> refused_call_{nullptr};
  std::atomic<int> refused_code_{0};
  std::atomic<std::uint32_t> box_{0};
  std::atomic<Steady::rep> started_steady_{0};
  std::atomic<WallClock::rep> started_wall_{0};
  bool running_ = false;  // under the journal's lock
  Watcher watcher_{state_};
  StationPort port_{serial_, watcher_};
};

}  // namespace stb::station
