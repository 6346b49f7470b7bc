// What the end-to-end cases share: runs the host program as a child process (see
// harness/process.h), in the build under test (host.h), against a simulated
// box; the console texts of the host that the cases compare against, and
// the bytes a download puts on the wire.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "harness/process.h"
#include "sim/box.h"
#include "sim/image_builder.h"
#include "tests/support/host.h"

namespace stb::e2e {

using sim::Bytes;

using harness::Process;
using harness::RunOptions;
using harness::RunResult;
using harness::read_text;

// Runs stbflash, in the build under test, with these arguments.
RunResult run_host(const std::vector<std::string>& args, const RunOptions& options = {});

// The image most cases download: three records numbered 0, 1, 2, count 3,
// of 256, 5 and 1,000 bytes.
sim::Image three_records();
// How long a box is given to see the host close the line once the host has
// ended: the box ends at once then; a host that never opened the line
// leaves it waiting until this passes.
inline constexpr std::chrono::milliseconds box_grace{3000};

// A fresh directory for this test process; files put there live until exit.
std::string scratch_dir();
// Writes bytes to a file in the scratch directory and returns its path.
std::string scratch_file(const std::string& name, const Bytes& bytes);

// Where a download's wire departs from a healthy one: the block of `phase`
// (for a descriptor or a record, the one of `record`) goes out `copies`
// times, and with `stops` the host sends nothing after those copies.
struct WireCut {
  sim::Phase phase = sim::Phase::reports;  // reports: no block departs
  int record = 0;
  int copies = 1;
  bool stops = false;
};
// Everything the host sends after the box's opening word: its "2ACK3", the
// image header, each record's descriptor and record, each acknowledged with
// "2NXT3", then "2DIS3".
Bytes expected_wire(const sim::Image& image, const WireCut& cut = {});
// Everything the host sends to a box that answers every block at once.
Bytes healthy_wire(const sim::Image& image);
// The whole standard output of a successful download of `image`.
std::string success_out(const sim::Image& image);
// The progress lines of the records, in order.
std::string progress(const sim::Image& image, std::size_t records);
// The progress line of one record.
std::string progress_line(std::uint16_t number, std::uint16_t count);

Bytes text_bytes(std::string_view text);

// The host's console texts.
namespace text {
inline constexpr std::string_view banner =
    "\n\t+-------------------------------------------------------------+\n"
    "\t|-- Downloading the firmware to the target stb via RS-232C. --|\n"
    "\t+-------------------------------------------------------------+\n";
inline constexpr std::string_view usage =
    "\n\tUsage : stbflash <filename> <com port> (example : stbflash file.dnl com1)\n";
inline constexpr std::string_view uart_failed = "\nUART initialization failed";
inline constexpr std::string_view connection_failed = "\n\tThe connetion failed.\n";
inline constexpr std::string_view stb_does_not_respond = "\n\tThe stb does not respond.\n";
inline constexpr std::string_view stb_dont_respond = "\n\tThe stb don't respond.\n";
inline constexpr std::string_view aborted = "\n\tConnection aborted due to communication problems.!\n";
inline constexpr std::string_view port_lost = "\n\tThe serial port was disconnected.\n";
inline constexpr std::string_view file_read_error = "\n\tFile read error.\n";
inline constexpr std::string_view file_header_format = "\n\tThe file header format is not correct.\n";
inline constexpr std::string_view packet_header_format = "\n\tThe packet header format is not correct.\n";
inline constexpr std::string_view done_tail =
    "done\n\t Flash Burning ... done\n\t Program Verifying ... done\n\t Firmware was downloaded successfully.\n";
inline constexpr std::string_view transferring_failed = "\n\t 6-2) firmware transferring failed";
inline constexpr std::string_view burning_failed = "\n\t 6-4) flash burning failed";
inline constexpr std::string_view verifying_failed = "\n\t 6-6) flash verifying failed";

std::string cannot_open_image(const std::string& path);

// The message each failed attempt of an exchange prints, for the attempts
// whose retry counter runs from `first` to `last`: `reply` is what the host
// read, as it shows it.
enum class Retry {
  opening_word_wrong,  // 1-1: a whole wrong word in the handshake
  opening_word_short,  // 1-2: a short or empty read in the handshake
  header,              // 2-3
  descriptor,          // 3-3, which shows the counter instead
  record,              // 4-3
};
std::string retries(Retry kind, std::string_view reply, int first, int last);
std::string cannot_open_port(const std::string& port);
}  // namespace text

}  // namespace stb::e2e
