#include "station/worker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/driver.h"  // stbflash's exit statuses, which each record repeats
#include "station/view.h"

namespace stb::station {
namespace {

using std::chrono::milliseconds;

bool is_token(std::span<const std::uint8_t> bytes, std::string_view token) {
  return bytes.size() == token.size() && std::memcmp(bytes.data(), token.data(), token.size()) == 0;
}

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
  return interrupts.load() == 0 && (options.count == 0 || started.load() < options.count);
}

bool Shared::reserve() {
  if (interrupts.load() != 0) {
    return false;
  }
  const std::uint64_t n = started.fetch_add(1);
  return options.count == 0 || n < options.count;
}

void Shared::event(std::string_view port, std::string_view what) {
  if (live) {
    return;
  }
  LineText text{};
  const std::string_view line = event_line(WallClock::now(), port, what, text);
  std::lock_guard guard(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Shared::write_record(const BoxRecord& r) {
  if (r.outcome == Outcome::ok) {
    passed.fetch_add(1);
  } else {
    failed.fetch_add(1);
    if (r.outcome == Outcome::interrupted) {
      interrupted.fetch_add(1);
    }
  }
  if (log_ != nullptr) {
    RecordText text{};
    if (!log_->append(format_record(r, text))) {
      log_failed = true;
    }
  }
  if (!live) {
    std::array<char, 256> what{};
    if (r.outcome == Outcome::ok) {
      std::snprintf(what.data(), what.size(), "box %u: ok, %.1f s, %llu bytes", r.box, r.seconds,
                    static_cast<unsigned long long>(r.bytes_sent));
    } else {
      std::snprintf(what.data(), what.size(), "box %u: FAILED %.*s%s%.*s", r.box,
                    static_cast<int>(name(r.outcome).size()), name(r.outcome).data(), r.message.empty() ? "" : ": ",
                    static_cast<int>(r.message.size()), r.message.data());
    }
    LineText text{};
    const std::string_view line = event_line(r.end, r.port, what.data(), text);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

void Shared::finish(const BoxRecord& record, bool& running) {
  std::lock_guard guard(mutex_);
  running = false;
  if (!ended_) {
    write_record(record);
  }
}

std::unique_lock<std::mutex> Shared::end_at_once() {
  std::unique_lock guard(mutex_);
  ended_ = true;
  return guard;
}

// ---- CountingPort ---------------------------------------------------------

void CountingPort::reset() {
  replay_ = false;
  lost_ = false;
  cancelled_ = false;
  current_ = none;
  accepted_ = false;
  bytes_ = 0;
  record_ = 0;
  for (std::size_t k = 0; k < kinds; ++k) {
    attempts_[k] = 0;
    confirmed_[k] = 0;
  }
}

link::ReadResult CountingPort::read(std::span<std::uint8_t> buffer) {
  if (replay_ && buffer.size() >= link::token_size) {
    replay_ = false;
    std::memcpy(buffer.data(), link::token_qxi.data(), link::token_size);
    return {true, link::token_size, false};
  }
  // Until the box's word is answered nothing has begun: after a Ctrl-C the
  // handshake gives up at once instead of waiting out its attempts.
  if (!accepted_ && shared_ != nullptr && shared_->interrupts.load() != 0) {
    cancelled_ = true;
    return {false, 0, true};
  }
  const link::ReadResult r = inner_.read(buffer);
  if (r.lost) {
    lost_ = true;
  }
  return r;
}

void CountingPort::write(std::span<const std::uint8_t> bytes) {
  bytes_ += bytes.size();
  if (bytes.data() == buffers_.header.data()) {
    // The header buffer holds the image header first, then each descriptor.
    current_ = bytes.size() > 0 && bytes[0] == image::file_magic_0 ? header : descriptor;
    ++attempts_[current_];
  } else if (bytes.data() == buffers_.transmit.data()) {
    current_ = data;
    ++attempts_[current_];
    record_ = static_cast<std::uint32_t>(confirmed_[data].load()) + 1;
  } else if (is_token(bytes, link::token_nxt)) {
    if (current_ != none) {
      ++confirmed_[current_];
    }
  } else if (is_token(bytes, link::token_ack)) {
    accepted_ = true;
  } else if (is_token(bytes, link::token_dis)) {
    current_ = disconnect;
    ++attempts_[current_];
  }
  inner_.write(bytes);
}

FailedAttempts CountingPort::failed(std::uint32_t connect_failures, bool disconnected) const {
  FailedAttempts f;
  f.connect = connect_failures;
  f.header = attempts_[header] - confirmed_[header];
  f.descriptor = attempts_[descriptor] - confirmed_[descriptor];
  f.data = attempts_[data] - confirmed_[data];
  const std::uint32_t dis = attempts_[disconnect];
  f.disconnect = disconnected && dis > 0 ? dis - 1 : dis;
  return f;
}

// ---- RecordingConsole -----------------------------------------------------

void RecordingConsole::out(std::string_view text) {
  if (text == "\n\t Flash Burning ... ") {
    state_ = State::burning;
    return;
  }
  if (text == "\n\t Program Verifying ... ") {
    state_ = State::verifying;
    return;
  }
  if (text == "done" || text.starts_with("\r\t Program Downloading")) {
    return;
  }
  keep(text);
}

void RecordingConsole::keep(std::string_view text) {
  length_ = std::min(text.size(), text_.size());
  std::memcpy(text_.data(), text.data(), length_);
}

// ---- Worker ---------------------------------------------------------------

void Worker::start(const char* port, Shared& shared) {
  name_ = port;
  shared_ = &shared;
  counting_.attach(shared);
  adapter_ = adapter_of(port);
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
  while (shared_->accepting() || (!continuous && box_ == 0)) {
    if (!serial_.is_open()) {
      if (!open_port()) {
        const OsError error = refused();
        RefusalText why_text{};
        const std::string_view why = refusal_text(error, why_text);
        std::array<char, 360> what{};
        if (!continuous) {
          std::snprintf(what.data(), what.size(), "cannot open (%.*s)", static_cast<int>(why.size()), why.data());
          shared_->event(name_, what.data());
          BoxRecord r = base_record();
          box_ = 1;
          r.box = 1;
          r.start = r.end = WallClock::now();
          r.outcome = Outcome::port_unavailable;
          std::array<char, 600> message{};
          std::snprintf(message.data(), message.size(), "Can't open serial port [%s]", name_);
          r.message = message.data();
          last_outcome_ = r.outcome;
          state_ = State::failed;
          bool none = false;
          shared_->finish(r, none);
          break;
        }
        if (!away) {
          std::snprintf(what.data(), what.size(), "%s (%.*s)", is_missing(error) ? "adapter missing" : "cannot open",
                        static_cast<int>(why.size()), why.data());
          shared_->event(name_, what.data());
          away = true;
        }
        state_ = State::missing;
        pause(milliseconds(1000));
        continue;
      }
      if (away) {
        // Perhaps another adapter in the same socket; the record of an
        // interrupted download reads it under the same lock.
        const Adapter adapter = adapter_of(name_);
        {
          std::lock_guard guard(shared_->lock());
          adapter_ = adapter;
        }
        shared_->event(name_, "adapter back");
        away = false;
      }
    }
    counting_.reset();
    if (continuous) {
      state_ = State::waiting;
      const Idle idle = wait_for_opener();
      if (idle == Idle::lost) {
        shared_->event(name_, "adapter lost");
        serial_.close();
        away = true;
        continue;
      }
      if (idle == Idle::stop || !shared_->reserve()) {
        break;
      }
      counting_.replay_opener();
    } else {
      shared_->reserve();
    }
    download();
    if (!continuous) {
      break;
    }
    if (counting_.lost()) {
      shared_->event(name_, "adapter lost");
      serial_.close();
      away = true;
    }
  }
  if (state_ != State::failed && state_ != State::done) {
    state_ = State::stopped;
  }
  finished_ = true;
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

BoxRecord Worker::base_record() const {
  BoxRecord r;
  r.station = shared_->station_name;
  r.operator_ = shared_->options.operator_ == nullptr ? std::string_view{} : shared_->options.operator_;
  r.port = name_;
  r.adapter = &adapter_;
  r.image = &shared_->info;
  r.box = box_;
  r.status = app::exit_failure;
  return r;
}

void Worker::download() {
  const std::uint32_t box = ++box_;
  const auto steady_start = Steady::now();
  const auto wall_start = WallClock::now();
  {
    std::lock_guard guard(shared_->lock());
    running_ = true;
    started_steady_ = steady_start.time_since_epoch().count();
    started_wall_ = wall_start.time_since_epoch().count();
  }
  std::array<char, 64> what{};
  std::snprintf(what.data(), what.size(), "box %u: download starts", box);
  shared_->event(name_, what.data());
  state_ = State::connecting;

  // Every buffer starts zeroed, as in a fresh stbflash.
  buffers_.reply.fill(0);
  buffers_.retries = 0;
  buffers_.header.fill(0);
  buffers_.packet_header.fill(0);
  buffers_.transmit.fill(0);
  buffers_.packet_count = 0;
  buffers_.packet_number = 0;
  buffers_.payload_length = 0;
  buffers_.failure = protocol::Failure::none;
  console_.reset();
  image::MemorySource source(shared_->image);
  protocol::Session session{counting_, source, console_, buffers_};

  bool disconnected = false;
  connect_failures_ = 0;
  const bool connected = protocol::connect(session);
  connect_failures_ = buffers_.retries;
  if (connected) {
    state_ = State::records;
    if (protocol::transfer_image(session)) {
      state_ = State::finishing;
      disconnected = protocol::disconnect(session);
      if (disconnected) {
        protocol::await_completion(session);
      }
    }
  }
  // The phases note where they stopped; none noted means verified.
  Outcome outcome = outcome_of(buffers_.failure);
  if (outcome != Outcome::ok && counting_.lost()) {
    outcome = Outcome::port_lost;
  }
  std::string_view message = console_.last();
  if (outcome == Outcome::ok) {
    message = trim_message(protocol::success_line);
  } else if (counting_.cancelled()) {
    outcome = Outcome::interrupted;
    message = {};
  }

  BoxRecord r = base_record();
  r.box = box;
  r.start = wall_start;
  r.end = WallClock::now();
  r.seconds = std::chrono::duration<double>(Steady::now() - steady_start).count();
  r.bytes_sent = counting_.bytes_sent();
  r.failed = counting_.failed(connect_failures_, disconnected);
  r.outcome = outcome;
  r.message = message;
  r.status = outcome == Outcome::ok ? app::exit_success : app::exit_failure;
  last_outcome_ = outcome;
  state_ = outcome == Outcome::ok ? State::done : State::failed;
  shared_->finish(r, running_);
}

bool Worker::interrupted_record(BoxRecord& r) const {
  if (!running_) {
    return false;
  }
  r = base_record();
  r.start = WallClock::time_point(WallClock::duration(started_wall_.load()));
  r.end = WallClock::now();
  r.seconds = std::chrono::duration<double>(Steady::now() - Steady::time_point(Steady::duration(started_steady_.load())))
                  .count();
  r.bytes_sent = counting_.bytes_sent();
  r.failed = counting_.failed(counting_.accepted() ? connect_failures_.load() : 0u, false);
  r.outcome = Outcome::interrupted;
  r.message = {};
  r.status = app::exit_failure;
  return true;
}

Row Worker::row() const {
  Row row;
  row.port = name_;
  row.state = state_.load();
  row.outcome = last_outcome_.load();
  row.box = box_.load();
  row.record = counting_.record();
  row.records = static_cast<std::uint32_t>(shared_->info.records);
  row.bytes_sent = counting_.bytes_sent();
  row.bytes_total = shared_->wire_bytes;
  const auto started = Steady::time_point(Steady::duration(started_steady_.load()));
  row.seconds = std::chrono::duration<double>(Steady::now() - started).count();
  return row;
}

}  // namespace stb::station
