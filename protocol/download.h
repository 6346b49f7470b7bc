// The download conversation with the box, phase by phase: the handshake, the
// image header, each record's DN_DATA_HEADER and the record itself, the
// disconnect and the three completion reports. Also the pure pieces the phases
// are built from: CRC-32, the descriptor, the progress figure and the way a
// reply is shown in messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "image/download_image.h"
#include "link/serial_port.h"

namespace stb::protocol {

// Every exchange of phases 1 to 5 gives up when its counter of failed
// attempts reaches this: eight attempts in all.
inline constexpr std::uint8_t retry_limit = 8;

// Where messages go. `out` is standard output (banner, steps, progress,
// completion); `err` is standard error (every failure that ends the run).
class Console {
 public:
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;

 protected:
  Console() = default;
  ~Console() = default;
  Console(const Console&) = default;
  Console& operator=(const Console&) = default;
};

// ---- CRC-32 and DN_DATA_HEADER ------------------------------------------

inline constexpr std::size_t data_header_size = 14;
using DataHeader = std::array<std::uint8_t, data_header_size>;

// The standard CRC-32 (reflected 0xEDB88320, init and final XOR 0xFFFFFFFF).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// The 14-byte descriptor of a record: 0x02, L, ~L, 0x00, CRC-32 of bytes 0-9.
// Built over the header buffer, which held the DN_FILE_HEADER before.
void build_data_header(const image::PacketHeader& packet_header, DataHeader& header);

// ---- Console texts --------------------------------------------------------

// The progress figure: (number + 1) * 100 / count, truncated; 0 when the
// count is 0.
int progress_percent(std::uint16_t packet_number, std::uint16_t packet_count);

// The reply buffer as a message shows it: up to its first zero byte, every
// byte outside 0x20-0x7E written as \xNN so the box cannot drive the terminal.
using ReplyText = std::array<char, 4 * link::token_size + 1>;
std::string_view format_reply(const link::ReplyBuffer& reply, ReplyText& text);

// ---- The download ---------------------------------------------------------

// Where a download stopped, kept beside the message the phase printed, so a
// caller can tell the ends apart without reading the console.
enum class Failure : std::uint8_t {
  none,
  connection,  // the handshake ran out of attempts
  header,      // the image header was not acknowledged
  descriptor,  // a record's descriptor was not acknowledged
  data,        // a record was not acknowledged
  disconnect,  // the end of the image was not acknowledged
  image,       // the image file could not be read or is defective
  transfer,    // the box reported the transfer failed
  burn,        // the box reported burning failed
  verify,      // the box reported verifying failed
  port_lost,   // the port went away while the box was working
};

// Everything that lives for the whole run, fixed in size: the buffers and
// the counters of the phases. Every buffer starts zeroed.
struct RunState {
  link::ReplyBuffer reply{};
  std::uint8_t retries = 0;
  image::FileHeader header{};  // the DN_FILE_HEADER, then each DN_DATA_HEADER
  image::PacketHeader packet_header{};
  image::RecordBuffer transmit{};
  std::uint16_t packet_count = 0;
  std::uint16_t packet_number = 0;
  std::uint32_t payload_length = 0;
  Failure failure = Failure::none;  // set by the phase that gave up
};

// The exchanges, in the order a download runs them: the handshake, the image
// header, each record's descriptor and the record itself, the disconnect.
// Their names are the ones the station's records and metrics show; a table
// of them has exchange_count entries, indexed by the enum.
enum class Exchange : std::uint8_t { connect, header, descriptor, data, disconnect };
inline constexpr std::size_t exchange_count = 5;
static_assert(static_cast<std::size_t>(Exchange::disconnect) + 1 == exchange_count);
inline constexpr std::array<std::string_view, exchange_count> exchange_names = {"connect", "header", "descriptor",
                                                                                "data", "disconnect"};
constexpr std::string_view name(Exchange exchange) { return exchange_names[static_cast<std::size_t>(exchange)]; }

// What happens in a download, told as it happens to whoever watches it (the
// station counts, draws and records from these alone). Every method does
// nothing unless overridden; the calls come from the download's own thread.
enum class Report : std::uint8_t { downloaded, burnt, verified };

class Observer {
 public:
  // An exchange begins; `index` counts the records (and their descriptors)
  // from 0, and is 0 for the others.
  virtual void begins(Exchange exchange, std::uint32_t index) {
    (void)exchange;
    (void)index;
  }
  // The box's opening word was answered: from here on the download runs
  // until it ends.
  virtual void answered() {}
  // One attempt of the exchange failed (each one counted, the last too), or
  // the exchange was confirmed.
  virtual void attempt_failed(Exchange exchange) { (void)exchange; }
  virtual void confirmed(Exchange exchange) { (void)exchange; }
  // Bytes the phases handed to the port, tokens included.
  virtual void sent(Exchange exchange, std::size_t bytes) {
    (void)exchange;
    (void)bytes;
  }
  // The box reported a stage of its work done.
  virtual void reported(Report report) { (void)report; }
  // The download has ended: where it stopped, or Failure::none when the box
  // reported the flash verified.
  virtual void stopped(Failure failure) { (void)failure; }

 protected:
  Observer() = default;
  ~Observer() = default;
  Observer(const Observer&) = default;
  Observer& operator=(const Observer&) = default;
};

// The watcher of a download nobody watches (stbflash's).
class Unobserved final : public Observer {};
inline Unobserved unobserved;

struct Session {
  link::Port& port;
  image::Source& image;
  Console& console;
  RunState& state;
  Observer& observer = unobserved;
};

// The message a phase prints when the download stops at `failure`, as
// printed (line ends and tabs included); empty for none, and for image,
// whose message depends on what is wrong with the image.
std::string_view message(Failure failure);

// Phase 1: waits for the box's opening word and completes the handshake.
bool connect(Session& session);
// Reads the image header and sends it (phase 2), then every record with its
// descriptor (phases 3 and 4) until the image ends.
bool transfer_image(Session& session);
// Phase 5: tells the box the image has ended.
bool disconnect(Session& session);
// Phase 6: follows the box through download, burn and verify, with no time
// limit. True when the box reported the flash verified.
bool await_completion(Session& session);

// All phases in order, printing every message on the way, then tells the
// observer where the download stopped. True when the
// firmware was downloaded, burnt and verified: the caller then closes the
// file, then the port, and prints the success line.
bool download(Session& session);

// The success line, printed once the handles are closed.
inline constexpr std::string_view success_line = "\n\t Firmware was downloaded successfully.\n";

}  // namespace stb::protocol
