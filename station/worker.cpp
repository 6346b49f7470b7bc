// One port's work: waits for a box, runs stbflash's conversation with it
// from the protocol code, follows it through the protocol's events and hands
// the journal its record; again, with --continuous, for the next box.

#include "station/worker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/driver.h"  // stbflash's exit statuses, which each record repeats
#include "station/record_id.h"
#include "station/view.h"

namespace stb::station {
namespace {

using std::chrono::milliseconds;

bool is_token(std::span<const std::uint8_t> bytes, std::string_view token) {
  return bytes.size() == token.size() && std::memcmp(bytes.data(), token.data(), token.size()) == 0;
}

// The station prints none of stbflash's console text: each record carries
// the message of where its download stopped, taken from the protocol.
class Silent final : public protocol::Console {
 public:
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

// The record's outcome for where the download stopped.
Outcome outcome_of(protocol::Failure failure) {
  switch (failure) {
    case protocol::Failure::none:
      return Outcome::ok;
    case protocol::Failure::connection:
      return Outcome::connection_failed;
    case protocol::Failure::header:
      return Outcome::header_not_acknowledged;
    case protocol::Failure::descriptor:
      return Outcome::descriptor_not_acknowledged;
    case protocol::Failure::data:
      return Outcome::data_not_acknowledged;
    case protocol::Failure::disconnect:
      return Outcome::disconnect_not_acknowledged;
    case protocol::Failure::burn:
      return Outcome::burn_failed;
    case protocol::Failure::verify:
      return Outcome::verify_failed;
    case protocol::Failure::port_lost:
      return Outcome::port_lost;
    case protocol::Failure::image:  // checked whole at the start; should the reader still fail
    case protocol::Failure::transfer:
      break;
  }
  return Outcome::transfer_failed;
}

}  // namespace

std::string_view refusal_text(const OsError& error, RefusalText& text) {
  if (!error.failed()) {
    return {};
  }
  std::array<char, 256> words{};
  const std::string_view why = reason(error, words);
  const int n = std::snprintf(text.data(), text.size(), "%s: %.*s", error.call, static_cast<int>(why.size()), why.data());
  return {text.data(), n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), text.size() - 1)};
}

// ---- Shared ---------------------------------------------------------------

bool Shared::accepting() const {
  return interrupts.load() == 0 && !journal.log_failed() &&
         (options.count == 0 || started.load() < options.count);
}

bool Shared::reserve() {
  if (interrupts.load() != 0 || journal.log_failed()) {
    return false;
  }
  const std::uint64_t n = started.fetch_add(1);
  return options.count == 0 || n < options.count;
}

// ---- Watcher --------------------------------------------------------------

void Watcher::reset() {
  answered_ = false;
  bytes_ = 0;
  record_ = 0;
  failure_ = protocol::Failure::none;
  for (auto& n : failed_) {
    n = 0;
  }
}

void Watcher::begins(protocol::Exchange exchange, std::uint32_t index) {
  switch (exchange) {
    case protocol::Exchange::connect:
      state_ = State::connecting;
      break;
    case protocol::Exchange::header:
      state_ = State::header;
      break;
    case protocol::Exchange::descriptor:
    case protocol::Exchange::data:
      record_ = index + 1;
      state_ = State::records;
      break;
    case protocol::Exchange::disconnect:
      state_ = State::finishing;
      break;
  }
}

void Watcher::attempt_failed(protocol::Exchange exchange) { ++failed_[static_cast<std::size_t>(exchange)]; }

void Watcher::sent(protocol::Exchange, std::size_t bytes) { bytes_ += bytes; }

void Watcher::reported(protocol::Report report) {
  if (report == protocol::Report::downloaded) {
    state_ = State::burning;
  } else if (report == protocol::Report::burnt) {
    state_ = State::verifying;
  }
}

FailedAttempts Watcher::failed() const {
  FailedAttempts f;
  for (std::size_t i = 0; i < protocol::exchange_count; ++i) {
    f.by_exchange[i] = failed_[i].load();
  }
  return f;
}

// ---- StationPort ----------------------------------------------------------

void StationPort::reset() {
  replay_ = false;
  lost_ = false;
  cancelled_ = false;
}

link::ReadResult StationPort::read(std::span<std::uint8_t> buffer) {
  if (replay_ && buffer.size() >= link::token_size) {
    replay_ = false;
    std::memcpy(buffer.data(), link::token_qxi.data(), link::token_size);
    return {true, link::token_size, false};
  }
  // Until the box's word is answered nothing has begun: after a Ctrl-C the
  // handshake gives up at once instead of waiting out its attempts.
  if (!watcher_.answered() && shared_ != nullptr && shared_->interrupts.load() != 0) {
    cancelled_ = true;
    return {false, 0, true};
  }
  const link::ReadResult r = inner_.read(buffer);
  if (r.lost) {
    lost_ = true;
  }
  return r;
}

// ---- Worker ---------------------------------------------------------------

void Worker::start(std::size_t index, Shared& shared) {
  const RunPort& port = shared.run.ports[index];
  name_ = port.device.c_str();
  index_ = index;
  label_ = port.label;
  shown_ = port.shown;
  shared_ = &shared;
  port_.attach(shared);
  adapter_ = adapter_of(name_);
  thread_ = std::thread([this] { run(); });
}

void Worker::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Worker::pause(milliseconds ms) const {
  // In slices, so a Ctrl-C is seen soon.
  const auto end = Steady::now() + ms;
  while (Steady::now() < end && shared_->interrupts.load() == 0) {
    std::this_thread::sleep_for(milliseconds(100));
  }
}

bool Worker::open_port() {
  if (!serial_.open(name_)) {
    const OsError error = serial_.last_error();
    refused_code_ = error.code;
    refused_call_ = error.call;
    return false;
  }
  refused_call_ = nullptr;
  refused_code_ = 0;
  // As stbflash: a line setting the port rejects does not stop the download.
  (void)serial_.configure_line();
  serial_.set_timeouts();
  return true;
}

void Worker::run() {
  const bool continuous = shared_->options.continuous;
  bool away = false;  // the adapter was reported missing or lost
  // Without --continuous each port flashes its one box even after a Ctrl-C
  // (the handshake then gives up at once), but not once the log has failed.
  while (shared_->accepting() || (!continuous && box_ == 0 && !shared_->journal.log_failed())) {
    if (!serial_.is_open() && !reach_port(away)) {
      if (!continuous) {
        refuse_box();
        break;
      }
      state_ = State::missing;
      pause(milliseconds(1000));
      continue;
    }
    port_.reset();
    watcher_.reset();
    if (continuous || shared_->options.require_serial) {
      state_ = State::waiting;
      const Idle idle = wait_for_named_box();
      if (idle == Idle::lost) {
        shared_->journal.event(shown_, "adapter lost");
        serial_.close();
        away = true;
        continue;
      }
      if (idle == Idle::stop || !shared_->reserve()) {
        break;
      }
      port_.replay_opener();
    } else {
      shared_->reserve();
    }
    download();
    if (!continuous) {
      break;
    }
    if (port_.lost()) {
      shared_->journal.event(shown_, "adapter lost");
      serial_.close();
      away = true;
    }
  }
  if (state_ != State::failed && state_ != State::done) {
    state_ = State::stopped;
  }
  finished_ = true;
}

bool Worker::reach_port(bool& away) {
  if (!open_port()) {
    // Said once while it stays away; without --continuous the record says it.
    if (shared_->options.continuous && !away) {
      const OsError error = refused();
      RefusalText why_text{};
      const std::string_view why = refusal_text(error, why_text);
      std::array<char, 360> what{};
      std::snprintf(what.data(), what.size(), "%s (%.*s)", is_missing(error) ? "adapter missing" : "cannot open",
                    static_cast<int>(why.size()), why.data());
      shared_->journal.event(shown_, what.data());
      away = true;
    }
    return false;
  }
  if (away) {
    // Perhaps another adapter in the same socket; the record of an
    // interrupted download reads it under the same lock.
    const Adapter adapter = adapter_of(name_);
    {
      std::lock_guard guard(shared_->journal.lock());
      adapter_ = adapter;
    }
    shared_->journal.event(shown_, "adapter back");
    away = false;
  }
  return true;
}

void Worker::refuse_box() {
  RefusalText why_text{};
  const std::string_view why = refusal_text(refused(), why_text);
  std::array<char, 360> what{};
  std::snprintf(what.data(), what.size(), "cannot open (%.*s)", static_cast<int>(why.size()), why.data());
  shared_->journal.event(shown_, what.data());
  box_ = 1;
  std::array<char, 600> message{};
  std::snprintf(message.data(), message.size(), "Can't open serial port [%s]", name_);
  BoxRecord r = record(1, Outcome::port_unavailable, message.data());
  r.start = r.end = clock().wall();
  last_outcome_ = r.outcome;
  state_ = State::failed;
  shared_->journal.finish(r);
}

Worker::Idle Worker::wait_for_named_box() {
  bool held = false;
  for (;;) {
    const Idle idle = wait_for_opener();
    if (idle != Idle::opener || !shared_->options.require_serial || shared_->scanning == nullptr ||
        shared_->scanning->has_serial(index_)) {
      if (held) {
        shared_->scanning->hold(index_, false);
      }
      return idle;
    }
    // Nothing is sent to a box before its serial is there; the box says its
    // opening word again while the host stays silent, and that one is
    // answered once the serial is scanned.
    if (!held) {
      held = true;
      state_ = State::held;
      shared_->scanning->hold(index_, true);
      shared_->journal.event(shown_, "scan the box");
    }
  }
}

Worker::Idle Worker::wait_for_opener() {
  // One byte at a time: whatever follows the opening word belongs to the
  // handshake and stays on the line for it.
  std::array<std::uint8_t, link::token_size> window{};
  std::size_t seen = 0;
  while (shared_->accepting()) {
    std::array<std::uint8_t, 1> byte{};
    const link::ReadResult r = serial_.read(byte);
    if (r.lost) {
      return Idle::lost;
    }
    if (r.count == 0) {
      continue;
    }
    std::copy(window.begin() + 1, window.end(), window.begin());
    window.back() = byte[0];
    seen = std::min(seen + 1, window.size());
    if (seen == window.size() && is_token(window, link::token_qxi)) {
      return Idle::opener;
    }
  }
  return Idle::stop;
}

BoxRecord Worker::record(std::uint32_t box, Outcome outcome, std::string_view message) const {
  const Run& run = shared_->run;
  BoxRecord r;
  new_id(clock().wall(), r.id);
  r.station = run.station;
  r.operator_ = run.operator_ ? std::string_view(*run.operator_) : std::string_view{};
  r.port = name_;
  r.label = label_;
  r.adapter = &adapter_;
  r.image = &run.image;
  r.box = box;
  if (running_) {
    r.serial = box_serial_.text();
    r.reflash = reflash_.load();
  }
  r.bytes_sent = watcher_.bytes_sent();
  r.failed = watcher_.failed();
  r.outcome = outcome;
  r.message = message;
  r.status = outcome == Outcome::ok ? app::exit_success : app::exit_failure;
  return r;
}

void Worker::download() {
  const std::uint32_t box = ++box_;
  // The duration from the steady clock: a wall clock set back or forth
  // during the download changes the times shown, never the seconds.
  const auto steady_start = clock().steady();
  const auto wall_start = clock().wall();
  {
    std::lock_guard guard(shared_->journal.lock());
    if (shared_->scanning != nullptr) {
      bool reflash = false;
      shared_->scanning->begin(index_, box_serial_, reflash);
      reflash_ = reflash;
    }
    running_ = true;
    started_steady_ = steady_start.time_since_epoch().count();
    started_wall_ = wall_start.time_since_epoch().count();
  }
  std::array<char, 160> what{};
  const std::string_view serial = box_serial_.text();
  if (serial.empty()) {
    std::snprintf(what.data(), what.size(), "box %u: download starts", box);
  } else {
    std::snprintf(what.data(), what.size(), "box %u: download starts, serial %.*s%s", box,
                  static_cast<int>(serial.size()), serial.data(), reflash_.load() ? " (reflash)" : "");
  }
  shared_->journal.event(shown_, what.data());
  state_ = State::connecting;

  // Every buffer starts zeroed, as in a fresh stbflash.
  buffers_ = protocol::RunState{};
  image::MemorySource source(shared_->run.bytes);
  Silent console;
  protocol::Session session{port_, source, console, buffers_, watcher_};
  protocol::download(session);

  // The download told where it stopped; none means verified.
  const protocol::Failure failure = watcher_.failure();
  Outcome outcome = outcome_of(failure);
  if (outcome != Outcome::ok && port_.lost()) {
    outcome = Outcome::port_lost;
  }
  std::string_view message = trim_message(protocol::message(failure));
  if (outcome == Outcome::ok) {
    message = trim_message(protocol::success_line);
  } else if (port_.cancelled()) {
    outcome = Outcome::interrupted;
    message = {};
  }

  BoxRecord r = record(box, outcome, message);
  r.start = wall_start;
  r.end = clock().wall();
  r.seconds = std::chrono::duration<double>(clock().steady() - steady_start).count();
  last_outcome_ = outcome;
  state_ = outcome == Outcome::ok ? State::done : State::failed;
  shared_->journal.finish(r, &running_);
  if (shared_->scanning != nullptr) {
    shared_->scanning->end(index_, outcome == Outcome::ok, r.end, shared_->run.station);
  }
}

bool Worker::interrupted_record(BoxRecord& r) const {
  if (!running_) {
    return false;
  }
  r = record(box_.load(), Outcome::interrupted, {});
  r.start = WallClock::time_point(WallClock::duration(started_wall_.load()));
  r.end = clock().wall();
  r.seconds = std::chrono::duration<double>(clock().steady() -
                                            Steady::time_point(Steady::duration(started_steady_.load())))
                  .count();
  return true;
}

Row Worker::row() const {
  Row row;
  row.port = shown_;
  row.reflash = reflash_.load();
  row.state = state_.load();
  row.outcome = last_outcome_.load();
  row.box = box_.load();
  row.record = watcher_.record();
  row.records = static_cast<std::uint32_t>(shared_->run.image.records);
  row.bytes_sent = watcher_.bytes_sent();
  row.bytes_total = shared_->run.wire_bytes;
  const auto started = Steady::time_point(Steady::duration(started_steady_.load()));
  row.seconds = std::chrono::duration<double>(clock().steady() - started).count();
  return row;
}

}  // namespace stb::station
