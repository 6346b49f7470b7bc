/*
 * Builds what the end-to-end cases compare against: the bytes the host should put on the wire, the
 * console texts it should print, and scratch files for images. expected_wire walks the image block
 * by block: the header, then each record's descriptor and data, then the disconnect. A WireCut
 * repeats or ends one of those blocks. success_out joins the banner, one progress line per record
 * and the closing text.
 */
#include "tests/support/e2e.h"

#include <array>
#include <cstdio>
#include <filesystem>

namespace stb::e2e {

RunResult run_host(const std::vector<std::string>& args, const RunOptions& options) {
  return host().run(Program::stbflash, args, options);
}

sim::Image three_records() {
  const std::size_t sizes[] = {256, 5, 1000};
  return sim::numbered_image(3, sizes);
}

// If the temporary directory could not be made, its path is empty and files go to the system temp
// directory, where nothing removes them.
std::string scratch_dir() {
  // Removed with everything in it when the test process exits normally.
  static const harness::TempDir dir("stb-e2e");
  return dir.path().empty() ? std::filesystem::temp_directory_path().string() : dir.path();
}

std::string scratch_file(const std::string& name, const Bytes& bytes) {
  const std::string path = scratch_dir() + "/" + name;
  (void)sim::write_file(path, bytes);
  return path;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes expected_wire(const sim::Image& image, const WireCut& cut) {
  Bytes wire = text_bytes("2ACK3");
  // Appends one block with the host's "2NXT3" after it; false where the
  // wire ends.
  auto block = [&](sim::Phase phase, int record, const Bytes& bytes) {
    const bool per_record = phase == sim::Phase::descriptor || phase == sim::Phase::data;
    // Header and disconnect match on phase alone. The default cut's reports phase matches no
    // block, so the default cut yields the healthy wire, and copies of 0 drops the block entirely.
    const bool here = phase == cut.phase && (!per_record || record == cut.record);
    for (int k = 0; k < (here ? cut.copies : 1); ++k) {
      sim::append(wire, bytes);
    }
    if (here && cut.stops) {
      return false;
    }
    // The disconnect is the last block, so no 2NXT3 follows it.
    if (phase != sim::Phase::disconnect) {
      sim::append(wire, "2NXT3");
    }
    return true;
  };
  // For three records, a healthy wire is 2ACK3, the header and 2NXT3, then three groups of
  // descriptor, 2NXT3, record, 2NXT3, then 2DIS3.
  if (!block(sim::Phase::header, 0, sim::file_header_bytes(image))) {
    return wire;
  }
  for (std::size_t i = 0; i < image.records.size(); ++i) {
    const sim::Record& r = image.records[i];
    const int at = static_cast<int>(i);
    if (!block(sim::Phase::descriptor, at, sim::descriptor_bytes(static_cast<std::uint32_t>(r.payload.size()))) ||
        !block(sim::Phase::data, at, sim::record_bytes(r))) {
      return wire;
    }
  }
  (void)block(sim::Phase::disconnect, 0, text_bytes("2DIS3"));
  return wire;
}

Bytes healthy_wire(const sim::Image& image) { return expected_wire(image); }

std::string progress_line(std::uint16_t number, std::uint16_t count) {
  // (number + 1) * 100 / count, truncated; a count of 0 shows 0.
  const unsigned percent = count == 0 ? 0u : (number + 1u) * 100u / count;
  std::array<char, 64> line{};
  std::snprintf(line.data(), line.size(), "\r\t Program Downloading %3u%% ... ", percent);
  return line.data();
}

std::string progress(const sim::Image& image, std::size_t records) {
  std::string out;
  // Stops at the image's last record even if more records are asked for.
  for (std::size_t i = 0; i < records && i < image.records.size(); ++i) {
    out += progress_line(image.records[i].number, image.count);
  }
  return out;
}

std::string success_out(const sim::Image& image) {
  return std::string(text::banner) + progress(image, image.records.size()) + std::string(text::done_tail);
}

namespace text {
std::string cannot_open_image(const std::string& path) { return "\n\tCan't open input file " + path + "\n"; }

std::string cannot_open_port(const std::string& port) {
  return "\n\tCan't open serial port [" + port + "]\n" +
         "\t\tPlease check if the com port has the following parameters.\n"
         "\t\tBaudrate  : 115200bps\n"
         "\t\tParity    : no parity\n"
         "\t\tDatabyte  : 8 bit/data\n"
         "\t\tStop bit  : 1\n";
}

std::string retries(Retry kind, std::string_view reply, int first, int last) {
  std::string all;
  const std::string shown(reply);
  // If first is above last, the result is empty. Only the descriptor message shows the counter k;
  // both opening-word messages show the reply and the counter, and the header and record messages
  // show the reply alone.
  for (int k = first; k <= last; ++k) {
    switch (kind) {
      case Retry::opening_word_wrong:
        all += "\n 1-1) error = " + shown + "\n 1-6) retry = " + std::to_string(k) + "\n";
        break;
      case Retry::opening_word_short:
        all += "\n 1-2) error = " + shown + "\n 1-6) retry = " + std::to_string(k) + "\n";
        break;
      case Retry::header:
        all += "\n 2-3) read ack error = " + shown;
        break;
      case Retry::descriptor:
        all += "\n 3-3) DN_DATA_HEADER no data (" + std::to_string(k) + ")";
        break;
      case Retry::record:
        all += "\n 4-3) no ack (" + shown + ")";
        break;
    }
  }
  return all;
}
}  // namespace text

}  // namespace stb::e2e
