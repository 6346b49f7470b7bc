// One port of the station: its own thread, port, buffers and counters. It
// runs stbflash's conversation from the protocol code, watched through a
// port and a console that count and remember, never changing a byte.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "link/serial_port.h"
#include "protocol/download.h"
#include "station/platform.h"
#include "station/record.h"
#include "station/station.h"
#include "station/view.h"

namespace stb::station {

using Steady = std::chrono::steady_clock;

// What every port shares: the settings, the image, the journal and the
// interrupt count. The image bytes are read once; each port reads its own
// position over them.
class Shared {
 public:
  Shared(const Options& options_, std::span<const std::uint8_t> image_, const ImageInfo& info_,
         std::uint64_t wire_bytes_, std::string_view station_name_, bool live_, LogFile* log)
      : options(options_), image(image_), info(info_), wire_bytes(wire_bytes_), station_name(station_name_),
        live(live_), log_(log) {}

  const Options& options;
  const std::span<const std::uint8_t> image;
  const ImageInfo& info;
  const std::uint64_t wire_bytes;  // everything the host sends in one whole download
  const std::string_view station_name;
  const bool live;                 // a live view is drawn: no event lines
  std::atomic<int> interrupts{0};
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint32_t> passed{0};
  std::atomic<std::uint32_t> failed{0};
  std::atomic<std::uint32_t> interrupted{0};
  std::atomic<bool> log_failed{false};

  // False once no new download may start: after the first Ctrl-C, or when
  // --count downloads have started.
  [[nodiscard]] bool accepting() const;
  // Takes one of the --count downloads; false when none is left.
  bool reserve();

  // A time-stamped event line (without a live view).
  void event(std::string_view port, std::string_view what);
  // Writes the record unless the station has been ended at once; the tally
  // and the event line go with it. `running` is cleared under the same lock.
  void finish(const BoxRecord& record, bool& running);
  // The second Ctrl-C: from now on records of the ports are dropped, the
  // caller writes the interrupted ones.
  std::unique_lock<std::mutex> end_at_once();

  // Writes a record while end_at_once()'s lock is held.
  void write_locked(const BoxRecord& record) { write_record(record); }

  std::mutex& lock() { return mutex_; }

 private:
  void write_record(const BoxRecord& record);
  LogFile* log_;
  std::mutex mutex_;
  bool ended_ = false;
};

// Sees every byte the phases write and every read, counts them and tells
// the attempts apart by the buffer they come from. It can also hand the
// handshake an opening word the station has already taken off the line.
class CountingPort final : public link::Port {
 public:
  CountingPort(link::Port& inner, const protocol::RunState& buffers) : inner_(inner), buffers_(buffers) {}
  void attach(const Shared& shared) { shared_ = &shared; }

  void reset();
  // The next read returns this opening word, as if it arrived now.
  void replay_opener() { replay_ = true; }

  link::ReadResult read(std::span<std::uint8_t> buffer) override;
  void write(std::span<const std::uint8_t> bytes) override;

  // The box's word was answered: the download runs until it ends.
  [[nodiscard]] bool accepted() const { return accepted_.load(); }
  [[nodiscard]] bool lost() const { return lost_; }
  [[nodiscard]] bool cancelled() const { return cancelled_; }
  [[nodiscard]] std::uint64_t bytes_sent() const { return bytes_.load(); }
  [[nodiscard]] std::uint32_t record() const { return record_.load(); }
  FailedAttempts failed(std::uint32_t connect_failures, bool disconnected) const;

 private:
  enum Kind { none, header, descriptor, data, disconnect, kinds };
  link::Port& inner_;
  const protocol::RunState& buffers_;
  const Shared* shared_ = nullptr;
  bool replay_ = false;
  bool lost_ = false;
  bool cancelled_ = false;
  Kind current_ = none;
  std::atomic<bool> accepted_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint32_t> record_{0};
  std::array<std::atomic<std::uint32_t>, kinds> attempts_{};
  std::array<std::atomic<std::uint32_t>, kinds> confirmed_{};
};

// Keeps the last message stbflash would have printed and follows the box
// through burn and verify.
class RecordingConsole final : public protocol::Console {
 public:
  explicit RecordingConsole(std::atomic<State>& state) : state_(state) {}
  void reset() { length_ = 0; }
  void out(std::string_view text) override;
  void err(std::string_view text) override { keep(text); }
  [[nodiscard]] std::string_view last() const { return trim_message({text_.data(), length_}); }

 private:
  void keep(std::string_view text);
  std::atomic<State>& state_;
  std::array<char, 160> text_{};
  std::size_t length_ = 0;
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

  void start(const char* port, Shared& shared);
  void join();

  // For the view and for the end at once; read from another thread.
  [[nodiscard]] std::string_view port() const { return name_; }
  [[nodiscard]] State state() const { return state_.load(); }
  [[nodiscard]] Outcome last_outcome() const { return last_outcome_.load(); }
  [[nodiscard]] bool finished() const { return finished_.load(); }
  // Why the port last would not open; nothing once it is open.
  [[nodiscard]] OsError refused() const { return {refused_call_.load(), refused_code_.load()}; }
  Row row() const;
  // Under the shared lock: the record of a download that is running, as
  // interrupted; false when none runs.
  bool interrupted_record(BoxRecord& record) const;

 private:
  void run();
  bool open_port();
  enum class Idle { opener, stop, lost };
  Idle wait_for_opener();
  void download();
  void pause(std::chrono::milliseconds ms) const;
  BoxRecord base_record() const;

  const char* name_ = "";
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
  bool running_ = false;  // under the shared lock
  std::atomic<std::uint32_t> connect_failures_{0};
  CountingPort counting_{serial_, buffers_};
  RecordingConsole console_{state_};
};

}  // namespace stb::station
